// The MJPEG loop: frames from an MJPEG file or the test pattern, paced in real
// time, written through the recording writer with a time record per frame.
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <thread>

#include "camera/mjpeg.h"
#include "capture/image_sources.h"
#include "capture/writer.h"
#include "recorder/camera_loop.h"
#include "recording/frame_time.h"

namespace qelavi::recorder {

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr auto kRetry = std::chrono::seconds(2);

std::int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class MjpegLoop : public CameraLoop {
 public:
  explicit MjpegLoop(std::unique_ptr<FrameSource> source) : source_(std::move(source)) {}

  void Run(const CameraConfig& cam, const std::atomic<bool>& stop, CameraHost& host) override {
    status_.since = NowUs() / 1000000;
    CaptureWriter writer(cam.number);
    if (!writer.ok()) {
      Fail(host, "the recording writer cannot start");
      return;
    }
    if (cam.audio) host.Log("the source has no audio; recording video only");
    const double fps = cam.rate;
    const auto rate = static_cast<std::uint32_t>(std::llround(fps * 1000.0));
    const auto period = std::chrono::duration<double>(1.0 / fps);
    const auto segmentLength = std::chrono::duration<double>(cam.segmentSeconds);
    std::vector<std::uint8_t> data(kFrameTimeSize);
    CameraPacket image;
    std::string error;
    bool sourceOpen = false;
    std::uint32_t sequence = 0;
    std::uint64_t n = 0;  // frames since the pacing clock started
    Clock::time_point start = Clock::now(), segmentStart{};
    std::deque<Clock::time_point> recent;
    bool failed = false;

    while (!stop) {
      if (!sourceOpen) {
        if (!source_->Open(CameraSourceOptions{}, &error)) {
          Trouble(host, "reconnecting", error);
          if (!Wait(stop, kRetry)) break;
          continue;
        }
        sourceOpen = true;
        sequence = 0;
      }
      if (source_->Next(&image, &error) != FrameSource::Result::kPacket) {
        sourceOpen = false;
        if (!error.empty()) {
          Trouble(host, "reconnecting", error);
          if (!Wait(stop, kRetry)) break;
        } else if (sequence == 0) {
          Trouble(host, "reconnecting", "the source holds no image");
          if (!Wait(stop, kRetry)) break;
        }
        continue;  // a file read to its end starts again: a loop
      }
      const std::vector<std::uint8_t>& jpeg = image.data;
      int w = 0, h = 0;
      if (!JpegSize(jpeg, &w, &h) || w % 2 || h % 2) {
        ++status_.dropped;
        continue;
      }
      if (open_ && (w != width_ || h != height_ ||
                    Clock::now() - segmentStart >= segmentLength)) {
        if (!Close(writer, host)) {
          failed = true;
          break;
        }
      }
      if (!open_) {
        if (!OpenSegment(writer, host, w, h, rate)) {
          failed = true;
          if (!Wait(stop, kRetry)) break;
          continue;
        }
        segmentStart = Clock::now();
      }
      // Real-time pacing; a source that falls behind by more than a second
      // is not made to catch up.
      auto due = start + std::chrono::duration_cast<Clock::duration>(period * n);
      auto now = Clock::now();
      if (now - due > std::chrono::seconds(1)) {
        start = now;
        n = 0;
      } else {
        std::this_thread::sleep_until(due);
      }
      ++n;
      FrameTime t;
      t.wallUs = NowUs();
      t.flags = kFrameTimeNoPts;
      t.sequence = sequence++;
      EncodeFrameTime(t, data.data());
      if (!writer.Frame(true, jpeg, data.data(), data.size())) {
        ++status_.dropped;
        if (!WriteFailed(writer, host)) {
          failed = true;
          break;
        }
        continue;
      }
      ++status_.frames;
      ++segmentFrames_;
      if (failed || status_.state != "recording") {
        failed = false;
        status_.state = "recording";
        status_.lastError.clear();
        host.Log("receiving frames");
      }
      recent.push_back(Clock::now());
      while (!recent.empty() && recent.back() - recent.front() > std::chrono::seconds(2))
        recent.pop_front();
      if (recent.size() > 1)
        status_.inputFps = static_cast<double>(recent.size() - 1) /
                           std::chrono::duration<double>(recent.back() - recent.front()).count();
      status_.segmentBytes = writer.FileSize();
      status_.bytes = closedBytes_ + status_.segmentBytes;
      host.Report(status_);
    }
    Close(writer, host);
    if (status_.state != "failed") status_.state = "stopped";
    status_.inputFps = 0;
    host.Report(status_);
  }

 private:
  bool Wait(const std::atomic<bool>& stop, Clock::duration d) {
    auto until = Clock::now() + d;
    while (!stop && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !stop;
  }
  void Trouble(CameraHost& host, const std::string& state, const std::string& error) {
    if (status_.state != state || status_.lastError != error) host.Log(state + ": " + error);
    status_.state = state;
    status_.lastError = error;
    status_.inputFps = 0;
    host.Report(status_);
  }
  void Fail(CameraHost& host, const std::string& error) {
    host.Log("failed: " + error);
    status_.state = "failed";
    status_.lastError = error;
    host.Report(status_);
  }

  bool OpenSegment(CaptureWriter& writer, CameraHost& host, int w, int h, std::uint32_t rate) {
    path_ = host.NextSegmentPath();
    host.SegmentOpened(path_);
    if (!writer.Open(path_) || !writer.SetMjpegFormat(w, h, 1000, rate)) {
      writer.Close();
      // Only a file this recorder created goes: an open refused because
      // another writer holds the file leaves that writer's recording alone.
      host.Discard(path_);
      host.SegmentClosed(path_, 0, 0);
      Trouble(host, "failed", "cannot open " + path_ + " for recording");
      path_.clear();
      return false;
    }
    open_ = true;
    width_ = w;
    height_ = h;
    segmentFrames_ = 0;
    status_.segment = path_;
    status_.segmentBytes = 0;
    ++status_.segments;
    return true;
  }

  // Closes the segment. False when the camera has to stop.
  bool Close(CaptureWriter& writer, CameraHost& host) {
    if (!open_) return true;
    writer.Close();
    open_ = false;
    status_.segment.clear();
    status_.segmentBytes = 0;
    if (!ClosedCleanly(path_)) return Broken(host, path_);
    std::error_code ec;
    std::uint64_t bytes = fs::file_size(path_, ec);
    if (ec) bytes = 0;
    closedBytes_ += bytes;
    status_.bytes = closedBytes_;
    host.SegmentClosed(path_, segmentFrames_, bytes);
    return true;
  }

  bool WriteFailed(CaptureWriter& writer, CameraHost& host) {
    writer.Close();
    open_ = false;
    status_.segment.clear();
    status_.segmentBytes = 0;
    return Broken(host, path_);
  }

  bool Broken(CameraHost& host, const std::string& broken) {
    std::uint64_t bytes = 0;
    Salvage s = SalvageSegment(host, broken, segmentFrames_, &status_, &bytes);
    closedBytes_ += bytes;
    status_.bytes = closedBytes_;
    if (s == Salvage::kFailed) Trouble(host, "failed", "writing to " + broken + " failed");
    if (s != Salvage::kStop) return true;  // goes on in a new file
    Fail(host, "disk full and no finished recording left to delete; recording stopped");
    return false;
  }

  std::unique_ptr<FrameSource> source_;
  CameraStatus status_;
  bool open_ = false;
  std::string path_;
  int width_ = 0, height_ = 0;
  std::uint64_t segmentFrames_ = 0;
  std::uint64_t closedBytes_ = 0;
};

}  // namespace

std::unique_ptr<CameraLoop> MakeMjpegLoop(const CameraConfig& camera, std::string* why) {
  const std::string& s = camera.source;
  if (s == "pattern" || s.rfind("pattern:", 0) == 0) {
    int w = 320, h = 240;
    if (s.size() > 8 && (std::sscanf(s.c_str() + 8, "%dx%d", &w, &h) != 2 || w < 16 || h < 16 ||
                         w > 4096 || h > 4096 || w % 2 || h % 2)) {
      *why = "pattern size must be WIDTHxHEIGHT, even, 16 to 4096";
      return nullptr;
    }
    return std::make_unique<MjpegLoop>(MakePatternFrameSource(w, h, camera.number));
  }
  std::string path = s.rfind("file:", 0) == 0 ? s.substr(5) : s;
  return std::make_unique<MjpegLoop>(MakeMjpegFileFrameSource(path));
}

std::unique_ptr<CameraLoop> MakeCameraLoop(const CameraConfig& camera, std::string* why) {
  const std::string& s = camera.source;
  auto endsWith = [&](const char* ext) {
    std::size_t n = std::strlen(ext);
    return s.size() > n && s.compare(s.size() - n, n, ext) == 0;
  };
  if (s == "pattern" || s.rfind("pattern:", 0) == 0 ||
      (s.find("://") == std::string::npos && (endsWith(".mjpeg") || endsWith(".mjpg"))))
    return MakeMjpegLoop(camera, why);
  return MakeCameraInputLoop(camera, why);
}

}  // namespace qelavi::recorder
