// record --input SOURCE for cameras: a network stream, a file or standard
// input in any container libavformat reads, copied into the recording
// through CaptureLoop. MJPEG byte streams (the first byte 0xFF) keep the
// splitter path of record.cc (told apart by libavformat's probe of the first
// 4 KiB, or a JPEG start among them when it knows nothing).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <streambuf>
#include <thread>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "capture/loop.h"
#include "capture/output.h"
#include "support/file_ops.h"
#include "support/messages.h"
#include "support/signals.h"
#include "support/terminal.h"
#include "tool.h"

namespace qelavi {

namespace {

// Standard input with the bytes looked at to tell its format put back in
// front.
class StdinBuf : public std::streambuf {
 public:
  std::vector<std::uint8_t> prefix;

 protected:
  int_type underflow() override {
    if (!prefix.empty()) {
      buf_.assign(prefix.begin(), prefix.end());
      prefix.clear();
    } else {
      buf_.resize(1 << 16);
      std::int64_t n = os::ReadSome(0, buf_.data(), buf_.size(), -1);
      if (n <= 0) return traits_type::eof();
      buf_.resize(static_cast<std::size_t>(n));
    }
    char* b = reinterpret_cast<char*>(buf_.data());
    setg(b, b, b + buf_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::vector<std::uint8_t> buf_;
};

StdinBuf& Stdin() {
  static StdinBuf buf;
  return buf;
}

std::string Stem(const std::filesystem::path& p) { return (p.parent_path() / p.stem()).string(); }
std::string Ext(const std::filesystem::path& p) {
  return p.extension().empty() ? std::string(".avi") : p.extension().string();
}

// Names the segments: OUT with strftime fields filled from the segment's
// first wall-clock time (local time), or the recording's numbered names
// (going on after the numbers already on the disk) when the recording may
// come in several segments. An existing file is replaced only with
// overwrite, and never while a writer holds it.
class SegmentNames {
 public:
  SegmentNames(std::string out, bool numbered, bool overwrite)
      : out_(std::move(out)), numbered_(numbered), overwrite_(overwrite) {
    if (numbered_ && out_.find('%') == std::string::npos)
      first_ = HighestSegment(OutputNames{out_, 1, true}, {0}) + 1;
  }
  std::string operator()(int n, std::int64_t wallUs, std::string* error) {
    std::string base;
    if (out_.find('%') != std::string::npos) {
      std::time_t t = static_cast<std::time_t>(wallUs / 1000000);
      std::tm tm{};
      localtime_r(&t, &tm);
      char buf[4096];
      std::size_t len = std::strftime(buf, sizeof buf, out_.c_str(), &tm);
      if (len == 0) {
        *error = "the file name " + out_ + " gives an empty name";
        return "";
      }
      base = std::string(buf, len);
    } else if (numbered_) {
      base = SegmentPath(OutputNames{out_, 1, true}, 0, first_ + n - 1);
    } else {
      base = SegmentPath(OutputNames{out_, 1, n > 1}, 0, n > 1 ? n : 0);
    }
    // Two segments that start in the same second share a name: the later
    // ones get -2, -3, ...
    std::string path = base;
    for (int k = 2; used_.count(path); ++k) path = Stem(base) + "-" + std::to_string(k) + Ext(base);
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
      if (!overwrite_) {
        *error = path + " exists; it is not overwritten (-y replaces it)";
        return "";
      }
      if (os::WriterHoldsLock(path)) {
        *error = path + " is being recorded by another writer";
        return "";
      }
      std::filesystem::remove(path, ec);  // the writer does not truncate
    }
    used_.insert(path);
    return path;
  }

 private:
  std::string out_;
  bool numbered_, overwrite_;
  int first_ = 1;
  std::set<std::string> used_;
};

}  // namespace

std::istream& RecordStdin() {
  static std::istream in(&Stdin());
  return in;
}

// The first bytes of the input are what libavformat recognises as a
// container or stream, or else hold a JPEG start (an MJPEG stream, maybe with
// bytes before its first image).
bool LooksLikeMjpeg(std::vector<std::uint8_t> head) {
  if (head.empty()) return true;  // nothing there: the MJPEG path says so
  const std::size_t size = head.size();
  head.resize(size + AVPROBE_PADDING_SIZE, 0);
  AVProbeData pd{};
  pd.filename = "";
  pd.buf = head.data();
  pd.buf_size = static_cast<int>(size);
  int score = AVPROBE_SCORE_RETRY;
  const AVInputFormat* f = av_probe_input_format2(&pd, 1, &score);
  if (f) {
    const std::string name = f->name;
    return name == "mjpeg" || name == "jpeg_pipe" || name == "mpjpeg";
  }
  for (std::size_t i = 0; i + 2 < size; ++i)
    if (head[i] == 0xFF && head[i + 1] == 0xD8 && head[i + 2] == 0xFF) return true;
  return false;
}

bool RecordInputIsMjpeg(const std::string& input) {
  if (IsNetworkSource(input)) return false;
  constexpr std::size_t kLook = 4096;
  if (input == "-") {
    StdinBuf& s = Stdin();
    while (s.prefix.size() < kLook) {
      std::uint8_t buf[kLook];
      const std::int64_t n = os::ReadSome(0, buf, kLook - s.prefix.size(), -1);
      if (n <= 0) break;
      s.prefix.insert(s.prefix.end(), buf, buf + n);
    }
    return LooksLikeMjpeg(s.prefix);
  }
  std::error_code ec;
  if (std::filesystem::is_directory(input, ec)) return true;
  std::ifstream f(input, std::ios::binary);
  if (!f) return true;  // missing: the MJPEG path says so
  std::vector<std::uint8_t> head(kLook);
  f.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(kLook));
  head.resize(static_cast<std::size_t>(f.gcount()));
  return LooksLikeMjpeg(std::move(head));
}

int RunCameraRecord(const RecordOptions& o) {
  if (o.cameras != 1 || o.writer != "v2" || o.gps || o.audio || o.frames >= 0 || o.mark ||
      !o.extras.empty()) {
    Error("record: with a camera input, --cameras, --writer, --gps, --audio, --frames, --mark and "
          "--extra do not apply (the camera's own audio is copied; use --duration)");
    return kExitUsage;
  }
  // libavformat's own lines could show a camera's password.
  av_log_set_level(AV_LOG_QUIET);

  CaptureOptions ro;
  ro.source.url = o.input;
  ro.source.rtspTransport = o.rtspTransport;
  ro.source.timeoutSeconds = o.timeoutSeconds;
  if (o.input == "-") ro.source.stdinPrefix = Stdin().prefix;
  ro.segmentSeconds = o.segmentSeconds;
  ro.durationSeconds = o.duration > 0 ? o.duration : 0;
  ro.shareCamera = o.camera;
  ro.audio = !o.noAudio;
  ro.realtime = o.realtime;
  if (o.maxSegmentBytes > 0) ro.maxSegmentBytes = o.maxSegmentBytes;
  if (std::string why = CheckOutputName(o.output); !why.empty()) {
    Error("record: " + why);
    return kExitUsage;
  }
  auto names = std::make_shared<SegmentNames>(
      o.output, o.segmentSeconds > 0 || IsNetworkSource(o.input), o.overwrite);
  ro.pathFor = [names](int n, std::int64_t wallUs, std::string* error) {
    return (*names)(n, wallUs, error);
  };
  ro.log = [](const std::string& line) { Error("record: " + line); };
  std::uint64_t segments = 0;
  ro.segmentClosed = [&segments](const CaptureSegment& s) {
    ++segments;
    std::string gaps = s.gapFrames ? " (" + std::to_string(s.gapFrames) + " gap)" : "";
    std::printf("%s: %llu frames%s, %.3f s, %llu bytes\n", s.path.c_str(),
                static_cast<unsigned long long>(s.frames), gaps.c_str(), s.seconds,
                static_cast<unsigned long long>(s.bytes));
    std::fflush(stdout);
  };

  os::InstallStopHandlers();
  CaptureLoop recorder(ro);
  std::atomic<bool> done{false};
  // Signals only set a flag; this turns it into a stop of the recorder,
  // which also ends a read that waits on the camera.
  std::thread watch([&] {
    while (!done.load()) {
      if (os::StopRequested()) {
        recorder.Stop();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const bool ok = recorder.Run();
  done.store(true);
  watch.join();
  const CaptureStatus st = recorder.Status();
  if (os::StopRequested()) Error("record: interrupted; the files written so far are closed");
  if (!ok) return kExitFail;
  if (segments == 0) {
    Error("record: nothing recorded from " + st.source +
          (st.lastError.empty() ? "" : " (" + st.lastError + ")"));
    return kExitFail;
  }
  return kExitOk;
}

}  // namespace qelavi
