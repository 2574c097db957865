// Hostile input for the recorder service: the body of the recorder_config
// fuzz target, shared with tests/recorder_fuzz_regression_test.cc.
#ifndef QEL_FUZZ_RECORDER_CASES_H_
#define QEL_FUZZ_RECORDER_CASES_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "recorder/config.h"

namespace qelfuzz {

// ---- Target: the recorder's config loader ---------------------------------
//
// Input: the text of a config file. Checks: a refusal comes with at least one
// line, each naming the file and a line ("rec.toml:N: ..."); an acceptance
// with none, a storage directory and a status file, and cameras that each
// have a name, a number and a source, no name or number twice, no negative
// keep time and a positive segment length; the same text gives the same
// answer again; masking a camera's source twice is masking it once.
inline std::string RecorderConfigCase(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = "rec.toml";
  qelavi::recorder::Config cfg;
  std::vector<std::string> errors;
  const bool ok = qelavi::recorder::ParseConfig(text, path, &cfg, &errors);
  if (!ok) {
    if (errors.empty()) return "refused without a reason";
    for (const std::string& e : errors)
      if (e.compare(0, path.size() + 1, path + ":") != 0 || e.size() <= path.size() + 1 ||
          e[path.size() + 1] < '0' || e[path.size() + 1] > '9')
        return "a reason that names no line of the file: " + e;
  } else {
    if (!errors.empty()) return "accepted with reasons against it: " + errors.front();
    if (cfg.storage.directory.empty()) return "accepted without a storage directory";
    if (cfg.storage.statusFile.empty()) return "accepted without a status file";
    std::set<std::string> names;
    std::set<int> numbers;
    for (const qelavi::recorder::CameraConfig& c : cfg.cameras) {
      if (c.name.empty() || c.source.empty() || c.number < 0)
        return "a camera without its name, number or source";
      if (!names.insert(c.name).second) return "camera name '" + c.name + "' twice";
      if (!numbers.insert(c.number).second) return "camera number " + std::to_string(c.number) + " twice";
      if (c.keepDays < 0) return "a negative keep time";
      if (!(c.segmentSeconds > 0)) return "a segment length that is not positive";
      const std::string masked = qelavi::recorder::MaskSource(c.source);
      if (qelavi::recorder::MaskSource(masked) != masked) return "masking a source twice changes it";
    }
  }
  qelavi::recorder::Config again;
  std::vector<std::string> errorsAgain;
  if (qelavi::recorder::ParseConfig(text, path, &again, &errorsAgain) != ok || errorsAgain != errors)
    return "the same text gave another answer";
  if (ok && (again.storage != cfg.storage || again.cameras.size() != cfg.cameras.size()))
    return "the same text gave another config";
  return "";
}

}  // namespace qelfuzz

#endif  // QEL_FUZZ_RECORDER_CASES_H_
