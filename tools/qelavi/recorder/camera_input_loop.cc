// The camera input loop: a camera's stream (RTSP, HTTP, any container
// libavformat reads, a file read again from its start at its end) recorded by
// the capture loop, packet for packet, into the segments the recorder service
// names.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "capture/loop.h"
#include "recorder/camera_loop.h"

namespace qelavi::recorder {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRetry = std::chrono::seconds(5);
constexpr auto kReportEvery = std::chrono::milliseconds(200);

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class CameraInputLoop : public CameraLoop {
 public:
  void Run(const CameraConfig& cam, const std::atomic<bool>& stop, CameraHost& host) override {
    status_.since = NowSeconds();
    network_ = cam.source.find("://") != std::string::npos;
    const bool network = network_;
    while (!stop) {
      std::mutex mu;  // guards pending and broken, filled from the recorder's thread
      std::set<std::string> pending;
      std::vector<CaptureSegment> broken;
      CaptureOptions o;
      o.source.url = cam.source;
      o.segmentSeconds = cam.segmentSeconds;
      o.shareCamera = cam.number;
      o.audio = cam.audio;
      o.retryMaxSeconds = cam.reconnectMaxSeconds;
      o.retryFirstSeconds = std::min(o.retryFirstSeconds, o.retryMaxSeconds);
      o.realtime = true;  // a file plays as a camera would send it
      o.pathFor = [&](int, std::int64_t, std::string*) {
        std::string path = host.NextSegmentPath();
        host.SegmentOpened(path);
        std::lock_guard<std::mutex> lock(mu);
        pending.insert(path);
        return path;
      };
      o.log = [&](const std::string& line) { host.Log(line); };
      o.discard = [&](const std::string& path) { host.Discard(path); };
      o.segmentClosed = [&](const CaptureSegment& s) {
        {
          std::lock_guard<std::mutex> lock(mu);
          pending.erase(s.path);
          if (!ClosedCleanly(s.path)) {
            broken.push_back(s);
            return;
          }
        }
        host.SegmentClosed(s.path, s.frames, s.bytes);
      };
      const std::uint64_t framesBefore = doneFrames_;
      CaptureLoop rec(std::move(o));
      bool done = false;
      std::condition_variable wake;
      std::thread watch([&] {
        std::unique_lock<std::mutex> lock(mu);
        while (!done) {
          if (stop) rec.Stop();
          lock.unlock();
          Report(host, rec.Status());
          lock.lock();
          wake.wait_for(lock, kReportEvery, [&] { return done; });
        }
      });
      const bool ok = rec.Run();
      {
        std::lock_guard<std::mutex> lock(mu);
        done = true;
      }
      wake.notify_all();
      watch.join();
      const CameraStatus last = Report(host, rec.Status());
      Fold(last);

      // A path handed out for a file that never opened holds no frame.
      for (const std::string& p : pending) {
        std::uint64_t bytes = 0;
        SalvageSegment(host, p, 0, &status_, &bytes);
      }
      bool mustStop = false;
      for (const CaptureSegment& s : broken) {
        std::uint64_t bytes = 0;
        Salvage sv = SalvageSegment(host, s.path, s.frames, &status_, &bytes);
        if (sv == Salvage::kStop) mustStop = true;
      }
      doneFrames_ = status_.frames;
      doneDropped_ = status_.dropped;
      if (mustStop) {
        Fail(host, "disk full and no finished recording left to delete; recording stopped");
        return;
      }
      if (stop) break;
      // The file again from its start; one without a frame is not read in
      // a busy loop.
      if (ok && !network && doneFrames_ > framesBefore) continue;
      if (!broken.empty()) continue;  // room was made: a new file at once
      status_.state = "failed";
      status_.lastError = !last.lastError.empty() ? last.lastError
                          : ok                     ? "no frame in " + cam.source
                                                   : "the camera input ended";
      host.Log("failed: " + status_.lastError + "; trying again in 5 s");
      host.Report(status_);
      auto until = Clock::now() + kRetry;
      while (!stop && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    status_.state = status_.state == "failed" ? "failed" : "stopped";
    status_.inputFps = 0;
    status_.segment.clear();
    status_.segmentBytes = 0;
    host.Report(status_);
  }

 private:
  // The recorder's status over every run of the capture loop so far.
  CameraStatus Report(CameraHost& host, const qelavi::CaptureStatus& s) {
    CameraStatus out = status_;
    out.state = CaptureStateName(s.state);
    if (!s.lastError.empty()) out.lastError = s.lastError;
    // Frames per second over the last second or more, where the camera
    // recorder gives none (files paced by their times).
    const auto now = Clock::now();
    if (s.framesWritten < rateFrames_ || rateAt_ == Clock::time_point{}) {
      rateAt_ = now;
      rateFrames_ = s.framesWritten;
    } else if (now - rateAt_ >= std::chrono::seconds(1)) {
      fps_ = static_cast<double>(s.framesWritten - rateFrames_) /
             std::chrono::duration<double>(now - rateAt_).count();
      rateAt_ = now;
      rateFrames_ = s.framesWritten;
    }
    out.inputFps = s.state != CaptureState::kRecording ? 0 : s.inputFps > 0 ? s.inputFps : fps_;
    // A file read again from its start records on: its reopening is no
    // reconnection.
    if (!network_ && doneFrames_ > 0 && s.state == CaptureState::kConnecting)
      out.state = "recording";
    out.frames = doneFrames_ + s.framesWritten;
    out.bytes = doneBytes_ + s.bytesWritten;
    out.dropped = doneDropped_ + s.framesDropped;
    out.segments = doneSegments_ + s.segments + (s.segment.empty() ? 0 : 1);
    out.segment = s.segment;
    out.segmentBytes = s.segmentBytes;
    if (out.state == "recording") out.lastError = s.lastError;
    host.Report(out);
    return out;
  }
  void Fold(const CameraStatus& last) {
    doneFrames_ = last.frames;
    doneBytes_ = last.bytes;
    doneDropped_ = last.dropped;
    doneSegments_ = last.segments;
    status_.frames = doneFrames_;
    status_.bytes = doneBytes_;
    status_.dropped = doneDropped_;
    status_.segments = doneSegments_;
    status_.lastError = last.lastError;
    status_.state = last.state;
  }
  void Fail(CameraHost& host, const std::string& error) {
    host.Log("failed: " + error);
    status_.state = "failed";
    status_.lastError = error;
    status_.inputFps = 0;
    host.Report(status_);
  }

  CameraStatus status_;
  bool network_ = false;
  Clock::time_point rateAt_{};
  std::uint64_t rateFrames_ = 0;
  double fps_ = 0;
  std::uint64_t doneFrames_ = 0, doneBytes_ = 0, doneDropped_ = 0, doneSegments_ = 0;
};

}  // namespace

std::unique_ptr<CameraLoop> MakeCameraInputLoop(const CameraConfig&, std::string*) {
  return std::make_unique<CameraInputLoop>();
}

}  // namespace qelavi::recorder
