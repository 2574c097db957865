/*
 * Turns a recorder's Status into text and back, and decides when a camera's old error may go.
 * StatusJson and ParseStatusJson are two halves of one format, so a key renamed, added or dropped
 * in one must change in the other. The two tables lay out the same Status for a person, sharing
 * the helpers for sizes, file names and local time. LastErrorExpiry alone keeps state between
 * calls; it edits one camera's CameraStatus in place.
 */
#include "recorder/status.h"

#include <nlohmann/json.hpp>

#include <ctime>

namespace qelavi::recorder {

namespace {

using nlohmann::json;

// Divides by 1024 until the value drops below it: 1536 gives "1.5 KiB", while 1000 stays the exact
// "1000 B". Rounding comes after the unit is chosen, so 1048575 prints as "1024.0 KiB".
std::string Size(std::uint64_t n) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  int u = 0;
  // The bound of 4 keeps u inside units; larger values stay in TiB, such as "2048.0 TiB".
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  if (u == 0) std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
  else std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

std::string Base(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string LocalTimeText(std::int64_t t) {
  if (t <= 0) return "-";
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  // localtime_r fills the caller's tm, where localtime would share one static buffer between
  // threads.
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return buf;
}

void LastErrorExpiry::Apply(CameraStatus* s, Clock::time_point now) {
  // Any break in the run takes this report as the new baseline. cleanRun_ starts false, so the
  // first report lands here too, and a frame count below the baseline means the counter started
  // over.
  if (s->state != "recording" || !cleanRun_ || s->lastError != error_ || s->frames < frames_) {
    // Storing false for another state makes the next "recording" report restart the clock, even
    // with the same error.
    cleanRun_ = s->state == "recording";
    since_ = now;
    error_ = s->lastError;
    frames_ = s->frames;
    return;
  }
  // Time alone is not enough: with a baseline of 100 frames and a clean time of 60 s, a report at
  // 60 s clears the error at 101 frames but not at 100. error_ keeps the text, so later reports
  // that still carry it are cleared as well.
  if (now - since_ >= clean_ && s->frames > frames_) s->lastError.clear();
}

std::string StatusJson(const Status& s) {
  json cams = json::array();
  for (const CameraEntry& c : s.cameras) {
    // The library makes an object of a brace list only if each entry is a pair that starts with a
    // string. The rate is rounded to two decimals, 24.987 to 24.99.
    cams.push_back({{"name", c.name},
                    {"number", c.number},
                    {"source", c.source},
                    {"state", c.status.state},
                    {"last_error", c.status.lastError},
                    {"input_fps", std::round(c.status.inputFps * 100) / 100},
                    {"frames", c.status.frames},
                    {"bytes", c.status.bytes},
                    {"dropped", c.status.dropped},
                    {"segments", c.status.segments},
                    {"segment", c.status.segment},
                    {"since", c.status.since}});
  }
  json j = {{"updated", s.updated},
            {"pid", s.pid},
            {"config", s.config},
            {"storage",
             {{"directory", s.directory},
              {"used_bytes", s.usedBytes},
              {"files", s.files},
              {"free_bytes", s.freeBytes},
              {"disk_bytes", s.diskBytes}}},
            {"cameras", cams}};
  return j.dump(2) + "\n";
}

bool ParseStatusJson(const std::string& text, Status* out, std::string* error) {
  try {
    json j = json::parse(text);
    // Filled locally and moved to *out at the end, so a missing key or wrong type, which at() and
    // get() throw on, leaves the caller's Status untouched.
    Status s;
    s.updated = j.at("updated").get<std::int64_t>();
    s.pid = j.at("pid").get<int>();
    s.config = j.at("config").get<std::string>();
    const json& st = j.at("storage");
    s.directory = st.at("directory").get<std::string>();
    s.usedBytes = st.at("used_bytes").get<std::uint64_t>();
    s.files = st.at("files").get<std::uint64_t>();
    s.freeBytes = st.at("free_bytes").get<std::uint64_t>();
    s.diskBytes = st.at("disk_bytes").get<std::uint64_t>();
    for (const json& c : j.at("cameras")) {
      CameraEntry e;
      e.name = c.at("name").get<std::string>();
      e.number = c.at("number").get<int>();
      e.source = c.at("source").get<std::string>();
      e.status.state = c.at("state").get<std::string>();
      e.status.lastError = c.at("last_error").get<std::string>();
      e.status.inputFps = c.at("input_fps").get<double>();
      e.status.frames = c.at("frames").get<std::uint64_t>();
      e.status.bytes = c.at("bytes").get<std::uint64_t>();
      e.status.dropped = c.at("dropped").get<std::uint64_t>();
      e.status.segments = c.at("segments").get<std::uint64_t>();
      e.status.segment = c.at("segment").get<std::string>();
      e.status.since = c.at("since").get<std::int64_t>();
      s.cameras.push_back(std::move(e));
    }
    *out = std::move(s);
    return true;
  } catch (const json::exception& e) {
    *error = e.what();
    return false;
  }
}

std::string StatusTable(const Status& s, std::int64_t now) {
  std::string out;
  char line[512];
  std::snprintf(line, sizeof line, "%-16s %6s  %-12s %6s %10s %10s %7s  %s\n", "CAMERA", "NUMBER",
                "STATE", "FPS", "FRAMES", "WRITTEN", "DROPPED", "SEGMENT");
  out += line;
  for (const CameraEntry& c : s.cameras) {
    // Widths repeat those of the heading above and must change with them. The strings from Size
    // and Base are temporaries that live until this call ends, so their c_str() must not be kept.
    std::snprintf(line, sizeof line, "%-16s %6d  %-12s %6.1f %10llu %10s %7llu  %s\n",
                  c.name.c_str(), c.number, c.status.state.c_str(), c.status.inputFps,
                  static_cast<unsigned long long>(c.status.frames), Size(c.status.bytes).c_str(),
                  static_cast<unsigned long long>(c.status.dropped),
                  c.status.segment.empty() ? "-" : Base(c.status.segment).c_str());
    out += line;
    if (!c.status.lastError.empty() && c.status.state != "recording")
      out += "    last error: " + c.status.lastError + "\n";
  }
  out += "storage " + s.directory + ": " + Size(s.usedBytes) + " in " + std::to_string(s.files) +
         " files, " + Size(s.freeBytes) + " free of " + Size(s.diskBytes) + "\n";
  // With updated at 997 and now at 1000 this says "3 s ago"; both must be seconds since 1970.
  out += "updated " + LocalTimeText(s.updated) + " (" + std::to_string(now - s.updated) +
         " s ago) by pid " + std::to_string(s.pid) + "\n";
  return out;
}

std::string StoppedTable(const Status& s) {
  std::string out;
  char line[512];
  std::snprintf(line, sizeof line, "%-16s %6s  %-12s %s\n", "CAMERA", "NUMBER", "STATE",
                "LAST SEGMENT");
  out += line;
  for (const CameraEntry& c : s.cameras) {
    // The stored state is only what the recorder last wrote, so fixed text replaces it.
    std::snprintf(line, sizeof line, "%-16s %6d  %-12s %s\n", c.name.c_str(), c.number,
                  "not running", c.status.segment.empty() ? "-" : Base(c.status.segment).c_str());
    out += line;
    if (!c.status.lastError.empty()) out += "    last error: " + c.status.lastError + "\n";
  }
  return out;
}

}  // namespace qelavi::recorder
