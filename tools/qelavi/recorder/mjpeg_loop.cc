// The MJPEG loop: images from an MJPEG file or the test pattern recorded by
// the capture loop, paced in real time, into the segments the recorder
// service names.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "capture/image_sources.h"
#include "capture/loop.h"
#include "recorder/camera_loop.h"

namespace qelavi::recorder {

namespace {

// How often the recorder's stop is looked at and the status passed on.
constexpr auto kWatchEvery = std::chrono::milliseconds(50);

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Adapts a CaptureLoop to the CameraLoop interface. Run blocks its caller for the whole recording,
// while a second thread carries the stop flag in and the status out.
class MjpegLoop : public CameraLoop {
 public:
  using Factory = std::function<std::unique_ptr<FrameSource>()>;
  explicit MjpegLoop(Factory source) : source_(std::move(source)) {}

  void Run(const CameraConfig& cam, const std::atomic<bool>& stop, CameraHost& host) override {
    since_ = NowSeconds();
    // Stays null until the loop is built, so a line logged before that goes out without a status.
    // Declared before the loop because the log callback refers to it.
    CaptureLoop* rec = nullptr;
    CaptureOptions o;
    o.segmentSeconds = cam.segmentSeconds;
    o.shareCamera = cam.number;
    o.audio = false;
    o.images.fps = cam.rate;
    o.images.store = &host;
    o.makeSource = source_;
    // NextSegmentPath creates the file and SegmentOpened marks it open, in that order, so the
    // service counts it as busy from creation to close.
    o.pathFor = [&](int, std::int64_t, std::string*) {
      std::string path = host.NextSegmentPath();
      host.SegmentOpened(path);
      return path;
    };
    o.log = [&](const std::string& line) {
      host.Log(line);
      if (rec) Report(host, rec->Status());
    };
    o.discard = [&](const std::string& path) { host.Discard(path); };
    o.segmentClosed = [&](const CaptureSegment& s) {
      host.SegmentClosed(s.path, s.frames, s.bytes);
    };
    if (cam.audio) host.Log("the source has no audio; recording video only");
    CaptureLoop loop(std::move(o));
    rec = &loop;
    std::mutex mu;
    std::condition_variable wake;
    bool done = false;
    std::thread watch([&] {
      std::unique_lock<std::mutex> lock(mu);
      // done is read under mu, but the lock is released while reporting, so the end of Run need
      // not wait for the host to get it.
      while (!done) {
        if (stop) loop.Stop();
        lock.unlock();
        Report(host, loop.Status());
        lock.lock();
        wake.wait_for(lock, kWatchEvery, [&] { return done; });
      }
    });
    loop.Run();
    {
      // Set under mu so that the watcher cannot miss the wake-up between testing done and going to
      // sleep.
      std::lock_guard<std::mutex> lock(mu);
      done = true;
    }
    wake.notify_all();
    // The watcher uses loop, so it must have ended before loop is destroyed; the report after it
    // is then the final one.
    watch.join();
    Report(host, loop.Status());
  }

 private:
  void Report(CameraHost& host, const qelavi::CaptureStatus& s) {
    CameraStatus out;
    if (s.state != CaptureState::kConnecting) out.state = CaptureStateName(s.state);
    out.lastError = s.lastError;
    out.inputFps = s.inputFps;
    out.frames = s.framesWritten;
    out.bytes = s.bytesWritten;
    out.dropped = s.framesDropped;
    // Counts the segment being written too: 3 with a path set is reported as 4.
    out.segments = s.segments + (s.segment.empty() ? 0 : 1);
    out.segment = s.segment;
    out.segmentBytes = s.segmentBytes;
    out.since = since_;
    host.Report(out);
  }

  Factory source_;
  std::int64_t since_ = 0;
};

}  // namespace

std::unique_ptr<CameraLoop> MakeMjpegLoop(const CameraConfig& camera, std::string* why) {
  const std::string& s = camera.source;
  if (s == "pattern" || s.rfind("pattern:", 0) == 0) {
    int w = 320, h = 240;
    // "pattern:" is 8 characters, so "pattern:640x480" is scanned from "640x480"; with nothing
    // after the colon the size stays 320x240.
    if (s.size() > 8 && (std::sscanf(s.c_str() + 8, "%dx%d", &w, &h) != 2 || w < 16 || h < 16 ||
                         w > 4096 || h > 4096 || w % 2 || h % 2)) {
      *why = "pattern size must be WIDTHxHEIGHT, even, 16 to 4096";
      return nullptr;
    }
    const int number = camera.number;
    // Captures copies, as the factory is called later, when camera may be gone.
    return std::make_unique<MjpegLoop>([w, h, number] { return MakePatternFrameSource(w, h, number); });
  }
  std::string path = s.rfind("file:", 0) == 0 ? s.substr(5) : s;
  return std::make_unique<MjpegLoop>([path] { return MakeMjpegFileFrameSource(path); });
}

std::unique_ptr<CameraLoop> MakeCameraLoop(const CameraConfig& camera, std::string* why) {
  const std::string& s = camera.source;
  auto endsWith = [&](const char* ext) {
    std::size_t n = std::strlen(ext);
    return s.size() > n && s.compare(s.size() - n, n, ext) == 0;
  };
  // A URL ending in .mjpeg goes to the camera input, while file:clip.mjpeg has no "://" and is
  // read here as a file.
  if (s == "pattern" || s.rfind("pattern:", 0) == 0 ||
      (s.find("://") == std::string::npos && (endsWith(".mjpeg") || endsWith(".mjpg"))))
    return MakeMjpegLoop(camera, why);
  return MakeCameraInputLoop(camera, why);
}

}  // namespace qelavi::recorder
