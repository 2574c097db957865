// What the camera recording tests read back from a recording, with the
// programs nobody here wrote: ffmpeg's packet checksums, ffprobe's key
// flags and frame counts, and the per-frame time records.
#ifndef QEL_TESTS_TOOL_CAMERA_TEST_UTIL_H_
#define QEL_TESTS_TOOL_CAMERA_TEST_UTIL_H_

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recording/frame_time.h"
#include "support/test_env.h"
#include "support/tool_test_util.h"

namespace cameratest {

using qeltest::RunCommand;
using qeltest::ShellQuote;
using tooltest::Bytes;

// A test that runs the built qelavi; skipped when it is not built.
class CameraToolTest : public qeltest::QelTest {
 protected:
  void SetUp() override {
    QelTest::SetUp();
    if (!qeltest::FileExists(tooltest::kTool)) GTEST_SKIP() << "qelavi is not built";
  }
};

// The segment files record printed on stdout ("PATH: N frames, ..."), in order.
inline std::vector<std::string> Segments(const std::string& out) {
  std::vector<std::string> files;
  std::istringstream in(out);
  static const std::regex line(R"(^(.*\.avi): \d+ frames.*bytes$)");
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) files.push_back(m[1]);
  }
  return files;
}

inline std::string Text(const std::string& path) {
  Bytes b = qeltest::ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

// Polls a condition (a file appearing, a line in a file) for at most
// timeoutMs.
inline bool WaitFor(const std::function<bool()>& cond, int timeoutMs = 60000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The MD5 of every packet of the first video stream, in order.
inline std::vector<std::string> VideoHashes(const std::string& file) {
  std::string out;
  RunCommand("ffmpeg -nostdin -v error -i " + ShellQuote(file) +
                 " -map 0:v:0 -c copy -f framemd5 - | grep -v '^#'", &out, false);
  std::vector<std::string> h;
  std::istringstream in(out);
  // stream, dts, pts, duration, size, hash[, side data]
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string f;
    for (int i = 0; i < 6 && std::getline(fields, f, ','); ++i) {
    }
    const std::size_t start = f.find_first_not_of(' ');
    if (start != std::string::npos) h.push_back(f.substr(start));
  }
  return h;
}

// The key flag of every packet of the first video stream, as ffprobe reads it.
inline std::vector<bool> VideoKeys(const std::string& file) {
  std::string out;
  RunCommand("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 " +
                 ShellQuote(file), &out, false);
  std::vector<bool> k;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) k.push_back(line[0] == 'K');
  return k;
}

// The -map of the recording's audio stream, by its number.
inline std::string AudioMap(const std::string& file) {
  return "0:" + std::to_string(tooltest::AudioStreamIndex(file));
}

// Decodes the whole file; "" when it decodes without a single error line,
// else what ffmpeg said.
inline std::string DecodeErrors(const std::string& file, const std::string& map = "0:v:0") {
  std::string out;
  int rc = RunCommand("ffmpeg -nostdin -v error -i " + ShellQuote(file) + " -map " + map +
                          " -f null - 2>&1", &out, false);
  return rc == 0 ? out : "exit " + std::to_string(rc) + ": " + out;
}

// "codec,packets,frames" of the first video stream: a segment that decodes
// from its first frame has as many frames as packets.
inline std::string VideoCounts(const std::string& file) {
  std::string out;
  RunCommand("ffprobe -v error -count_frames -count_packets -select_streams v:0 -show_entries "
             "stream=codec_name,nb_read_packets,nb_read_frames -of csv=p=0 " + ShellQuote(file),
             &out, false);
  while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
  return out;
}

struct TimeRecord {
  std::uint16_t flags;
  std::int64_t wallUs, ptsUs;
  std::uint32_t sequence;
  std::int64_t ptsOffsetUs;  // shown this long after wallUs
};

// The time records of a closed recording, in frame order, read through idx1.
inline std::vector<TimeRecord> TimeRecords(const std::string& file) {
  std::vector<TimeRecord> out;
  for (const Bytes& p : tooltest::IndexedPayloads(qeltest::ReadFileBytes(file), {"01db", "01dc"})) {
    const std::optional<qelavi::FrameTime> t = qelavi::DecodeFrameTime(p.data(), p.size());
    if (!t) continue;
    out.push_back({t->flags, t->wallUs, t->ptsUs, t->sequence, t->ptsOffsetUs});
  }
  return out;
}

// Decoding and presentation time (seconds) of each packet of the first
// video stream, as ffprobe reads them, in the order the file stores them.
struct PacketTime {
  double dts, pts;
};
inline std::vector<PacketTime> VideoPacketTimes(const std::string& file) {
  std::string out;
  RunCommand("ffprobe -v error -select_streams v:0 -show_entries packet=dts_time,pts_time "
             "-of csv=p=0 " + ShellQuote(file), &out, false);
  std::vector<PacketTime> t;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // ffprobe prints pts before dts whatever the order asked for.
    const std::size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    try {
      t.push_back({std::stod(line.substr(comma + 1)), std::stod(line.substr(0, comma))});
    } catch (const std::exception&) {
      t.push_back({-1e9, -1e9});
    }
  }
  return t;
}

// Where `part` sits inside `whole` as one contiguous run, or -1.
inline long FindRun(const std::vector<std::string>& whole, const std::vector<std::string>& part) {
  if (part.empty() || part.size() > whole.size()) return -1;
  for (std::size_t i = 0; i + part.size() <= whole.size(); ++i)
    if (std::equal(part.begin(), part.end(), whole.begin() + static_cast<long>(i)))
      return static_cast<long>(i);
  return -1;
}

}  // namespace cameratest

#endif  // QEL_TESTS_TOOL_CAMERA_TEST_UTIL_H_
