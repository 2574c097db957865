// What the qelavi tests share: the tool itself, run through the shell, and
// the few reads of a closed recording they compare its output against.
#ifndef QEL_TESTS_TOOL_TEST_UTIL_H_
#define QEL_TESTS_TOOL_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/avi_check.h"
#include "support/bytes.h"
#include "support/test_env.h"

namespace tooltest {

using Bytes = std::vector<std::uint8_t>;

inline const std::string kTool = QEL_BINARY_DIR "/tools/qelavi";

// Runs `qelavi ARGS` through the shell; stderr joins *out unless merge is false.
inline int Tool(const std::string& args, std::string* out = nullptr, bool merge = true) {
  return qeltest::RunCommand(qeltest::ShellQuote(kTool) + " " + args, out, merge);
}

// `qelavi info --json FILE`, parsed; discarded (and a failure) when it fails.
inline nlohmann::json InfoJson(const std::string& file) {
  std::string out;
  EXPECT_EQ(Tool("info --json " + qeltest::ShellQuote(file), &out, false), 0) << out;
  return nlohmann::json::parse(out, nullptr, false);
}

// The number of the recording's audio stream as its header has it, or -1.
// Players are asked for the audio by this number, not as "the first audio
// stream": ffprobe guesses the codec of the private-data (and GPS) stream
// from its content, and one time stamp in it that reads as an MPEG audio
// frame header makes that stream "mp3" audio, ahead of the real one.
inline int AudioStreamIndex(const std::string& file) {
  const nlohmann::json j = InfoJson(file);
  if (!j.is_object() || !j.contains("streams")) return -1;
  for (const nlohmann::json& s : j["streams"])
    if (s.value("kind", "") == "audio") return s.value("index", -1);
  return -1;
}

// Waits (bounded) until the file holds at least `bytes`.
inline bool WaitForLength(const std::string& path, std::uint64_t bytes) {
  for (int i = 0; i < 6000; ++i) {
    if (qeltest::FileLength(path) >= bytes) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// `qelavi record FILE` running for minutes in real time, once its first
// buffer is on the disk; SIGINT (Kill(2)) ends it with a proper close.
inline qeltest::Child StartLongRecording(const std::string& file) {
  qeltest::Child rec = qeltest::Child::Spawn(
      {kTool, "record", file, "--realtime", "--rate", "120", "-n", "100000", "--size", "160x120"},
      "/dev/null", "/dev/null");
  if (!WaitForLength(file, 4096)) ADD_FAILURE() << file << " did not grow";
  return rec;
}

inline std::uint32_t LE32(const Bytes& b, std::size_t at) { return qeltest::Le32(b, at); }
inline std::string Id(const Bytes& b, std::size_t at) { return qeltest::IdAt(b, at); }

// Payloads of a closed recording whose idx1 entries carry one of `ids`, in
// index order (an entry that points past the end of the file is left out).
inline std::vector<Bytes> IndexedPayloads(const Bytes& f, const std::vector<std::string>& ids) {
  namespace avi = qeltest::avi;
  std::vector<Bytes> out;
  if (f.size() < avi::kHeaderSize) return out;
  const std::size_t idx = avi::kMoviTypeOffset + LE32(f, avi::kMoviSizeOffset);
  if (idx + 8 > f.size() || Id(f, idx) != "idx1") return out;
  const std::uint32_t n = LE32(f, idx + 4) / avi::kIndexEntrySize;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::size_t e = idx + 8 + avi::kIndexEntrySize * i;
    if (e + avi::kIndexEntrySize > f.size()) break;
    const std::string id = Id(f, e);
    bool wanted = false;
    for (const std::string& w : ids) wanted = wanted || id == w;
    if (!wanted) continue;
    const std::size_t at = avi::kMoviTypeOffset + LE32(f, e + 8) + 8;
    const std::size_t len = LE32(f, e + 12);
    if (at + len > f.size()) continue;
    out.emplace_back(f.begin() + static_cast<std::ptrdiff_t>(at),
                     f.begin() + static_cast<std::ptrdiff_t>(at + len));
  }
  return out;
}

// Video payloads of a closed recording, in frame order.
inline std::vector<Bytes> VideoPayloads(const Bytes& f) {
  return IndexedPayloads(f, {"00db", "00dc"});
}

}  // namespace tooltest

#endif  // QEL_TESTS_TOOL_TEST_UTIL_H_
