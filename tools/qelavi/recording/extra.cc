/*
 * Turns command-line arguments into four-character chunk IDs with payload bytes, taken from the
 * argument itself or from a file it names. ParseExtras runs ParseExtra on each argument in turn;
 * when one fails, the chunks parsed before it stay in the output.
 */
#include "recording/extra.h"

#include <fstream>
#include <iterator>
#include <utility>

namespace qelavi {

bool ParseExtra(const std::string& text, ExtraChunk* out, std::string* error) {
  std::size_t eq = text.find('=');
  // The first '=' decides: "note=a=b" has payload "a=b", and without one find returns npos, which
  // fails here too.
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
  for (const std::string& text : texts) {
    ExtraChunk c;
    if (!ParseExtra(text, &c, error)) return false;
    out->push_back(std::move(c));
  }
  return true;
}

}  // namespace qelavi
