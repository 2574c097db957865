/*
 * Helpers shared by the tool's commands: messages and a one-line progress display on stderr, byte
 * counts as text, and the parsing of extra chunks given as ID=TEXT or ID=@FILE. The progress
 * display remembers the width of its last line, so that the next update or the final clearing can
 * blank it out.
 */
#include <cstring>
#include <fstream>
#include <iterator>

#include "support/os.h"
#include "tool.h"

namespace qelavi {

void Error(const std::string& what) {
  std::fprintf(stderr, "qelavi: %s\n", what.c_str());
  std::fflush(stderr);
}

Progress::Progress() : enabled_(os::IsTerminal(2)) {}
Progress::~Progress() { Done(); }

void Progress::Update(const std::string& line) {
  if (!enabled_) return;
  std::string out = line;
  // A 15-character line after one of 20 gets 5 spaces, which wipe the old tail.
  if (out.size() < width_) out.append(width_ - out.size(), ' ');
  width_ = line.size();
  std::fprintf(stderr, "\r%s", out.c_str());
  std::fflush(stderr);
  shown_ = true;
}

void Progress::Done() {
  if (enabled_ && shown_) {
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(width_), "");
    std::fflush(stderr);
  }
  shown_ = false;
  width_ = 0;
}

std::string HumanBytes(std::uint64_t n) {
  char buf[32];
  // 10239 prints as "10239 B", 10240 as "10.0 KiB".
  if (n < 10 * 1024) std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
  else if (n < 10ull * 1024 * 1024) std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(n) / 1024.0);
  else std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(n) / (1024.0 * 1024.0));
  return buf;
}

bool ParseExtra(const std::string& text, ExtraChunk* out, std::string* error) {
  std::size_t eq = text.find('=');
  // Only the first '=' counts, so the text may hold more of them.
  if (eq != 4) {
    *error = "extra chunk '" + text + "': expected ID=TEXT or ID=@FILE with a 4-character ID";
    return false;
  }
  out->id = text.substr(0, 4);
  std::string value = text.substr(5);
  if (!value.empty() && value[0] == '@') {
    std::ifstream in(value.substr(1), std::ios::binary);
    if (!in) {
      *error = "extra chunk " + out->id + ": cannot read " + value.substr(1);
      return false;
    }
    out->payload.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    out->payload.assign(value.begin(), value.end());
  }
  return true;
}

bool ParseExtras(const std::vector<std::string>& texts, std::vector<ExtraChunk>* out,
                 std::string* error) {
  // On failure, chunks parsed before the bad one stay in *out.
  for (const std::string& text : texts) {
    ExtraChunk c;
    if (!ParseExtra(text, &c, error)) return false;
    out->push_back(std::move(c));
  }
  return true;
}

}  // namespace qelavi
