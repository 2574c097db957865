// CaptureLoop: one camera recorded through the library's writer, packet
// for packet, for as long as it is asked to: the loop behind
// `qelavi record --input URL` and of every camera of the recorder service
// (the test pattern and MJPEG files as CaptureImages says), one per camera
// on a thread of its own. Its frames come from a FrameSource
// (capture/frame_source.h), its times from a CaptureClock.
//
// What it writes, per segment file: the camera's video with its own key
// flags (FOURCC H264, HEVC, MJPG or FMP4; H.264 and H.265 as Annex B with the
// parameter sets before every key frame), the audio a recording can carry
// (PCM, G.711, AAC), and as each frame's private data the 64-byte time
// record of recording/frame_time.h (with the presentation offset of a frame
// that is shown after frames decoded after it). A gap in the camera's
// decoding timestamps of more than 1.5 frame intervals is filled with
// zero-length frames flagged as gaps, so that the file's frame timeline
// keeps to the wall clock. Every segment
// starts at a key frame; a new one begins at the first key frame after
// segmentSeconds, when the frame size changes, before a file would pass
// maxSegmentBytes, and after every reconnection.
//
// A network source that fails or sends nothing for the time-out closes the
// segment and is connected again after 1 s, 2 s, 4 s ... up to
// retryMaxSeconds; once it is back, "reconnected after N s" says how long
// no frame came. A file or standard input ends the recording at its end.
// Only Stop(), the duration or a failed write end a network recording.
// libavformat's own warnings about the source come through `log` too.
//
// Thread safety: Run() on one thread; Stop() and Status() from any thread.
// Instances share nothing.
#ifndef QELAVI_CAPTURE_LOOP_H_
#define QELAVI_CAPTURE_LOOP_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "camera/source.h"
#include "capture/clock.h"
#include "capture/frame_source.h"
#include "capture/salvage.h"
#include "recording/frame_time.h"

namespace qelavi {

struct CaptureSegment {
  std::string path;
  std::uint64_t frames = 0;     // video frames, gap frames included
  std::uint64_t gapFrames = 0;  // zero-length frames standing for gaps
  std::uint64_t keyFrames = 0;
  std::uint64_t audioChunks = 0;
  std::uint64_t bytes = 0;      // length of the closed file
  double seconds = 0;           // frames at the recording's rate
  std::int64_t firstWallUs = 0, lastWallUs = 0;
  int width = 0, height = 0;
};

// Images without times of their own (the test pattern, MJPEG files) as the
// recorder service records them: each image is stamped with the wall clock
// when it is written, paced at the camera's rate (a source that falls
// behind by more than a second is not made to catch up), and segments are
// cut by the wall time they span or when the image size changes. A source
// that fails is opened again after a fixed wait, with "reconnecting: WHY"
// on the log when the trouble is new and "receiving frames" once images
// come again; one read to its end starts again from its beginning. A write
// that fails is salvaged through the store and recording goes on in a new
// file, unless the disk is full with nothing left to delete.
struct CaptureImages {
  double fps = 0;  // 0: the source's frames carry their own times
  double retrySeconds = 2;
  SegmentStore* store = nullptr;
};

struct CaptureOptions {
  CameraSourceOptions source;
  double segmentSeconds = 0;    // 0: one segment per connection
  double durationSeconds = 0;   // 0: until Stop(); network sources: wall clock,
                                // files: seconds of recording
  int shareCamera = -1;         // live sharing under this camera number; -1 none
  bool audio = true;            // copy the audio the recording can carry
  bool realtime = false;        // files: pace the packets by their timestamps
  std::uint64_t maxSegmentBytes = 0xFFFFFFFFull;  // a file never reaches this
  double retryFirstSeconds = 1, retryMaxSeconds = 10;
  // The path of segment n (counting from 1) whose first frame was captured
  // at firstWallUs; "" with *error set ends the recording.
  std::function<std::string(int n, std::int64_t firstWallUs, std::string* error)> pathFor;
  // One line for the user (no newline); the source's password is masked.
  std::function<void(const std::string&)> log;
  // Called after each segment is closed.
  std::function<void(const CaptureSegment&)> segmentClosed;
  // Called for a path from pathFor whose file holds no frame because the
  // writer refused its format; the file is removed when this is unset.
  std::function<void(const std::string& path)> discard;
  // Called with every camera frame once it is stored (gap frames are not),
  // with its time record: where analysis takes the pictures, decoding them
  // on its own. Runs on the loop's thread, so it must return quickly.
  std::function<void(const CameraPacket& frame, const FrameTime& time)> frameStored;
  // A new source for each connection; unset: the camera through libavformat.
  std::function<std::unique_ptr<FrameSource>()> makeSource;
  // The clocks of pacing, time-outs and retries; unset: the system's. The
  // end of the duration reaches the source as a time of this clock's steady
  // one, so the libavformat source wants the system's.
  CaptureClock* clock = nullptr;
  // Set: the source's frames are images recorded as CaptureImages says;
  // makeSource is called once and opened again as needed, and
  // segmentClosed also hears of a segment whose open was refused.
  CaptureImages images;
};

enum class CaptureState { kConnecting, kRecording, kReconnecting, kFailed, kStopped };
const char* CaptureStateName(CaptureState s);  // "connecting", "recording", ...

struct CaptureStatus {
  CaptureState state = CaptureState::kConnecting;
  std::string source;      // masked URL
  std::string lastError;   // the newest failure, "" when none
  std::string video;       // "H.264 1920x1080, 25 fps" once connected
  double inputFps = 0;     // video packets per second over the last second
  std::uint64_t framesWritten = 0;  // camera frames stored (gap frames not counted)
  std::uint64_t gapFrames = 0;
  std::uint64_t bytesWritten = 0;   // logical length of all segments so far
  std::uint64_t framesDropped = 0;  // frames not stored (before a key frame)
  std::uint64_t reconnects = 0;
  std::uint64_t segments = 0;       // segments closed
  std::string segment;              // the file being written, "" between files
  std::uint64_t segmentBytes = 0;   // logical length of that file so far
};

class CaptureLoop {
 public:
  explicit CaptureLoop(CaptureOptions o);
  ~CaptureLoop();
  CaptureLoop(const CaptureLoop&) = delete;
  CaptureLoop& operator=(const CaptureLoop&) = delete;

  // Records until stopped, the duration is reached, a file source ends, or a
  // write fails. True when it ended without a failure of its own (a file
  // source that could not be opened, a refused or failed write, or an
  // unusable first connection to a file count as failures).
  bool Run();
  void Stop();
  CaptureStatus Status() const;

 private:
  struct Connection;
  struct Writer;
  enum class End { kStopped, kSourceEnded, kRetry, kFatal };
  End RunConnection(FrameSource& src);
  bool RunImages();
  bool OpenImageSegment(int width, int height, std::uint32_t rate);
  // The writer holds a new segment: the loop's record of it and the status
  // start again. Takes mu_.
  void SegmentOpened(const std::string& path, std::int64_t wallUs, int width, int height,
                     bool withAudio);
  bool CloseImageSegment();
  bool ImageSegmentBroken(const std::string& path);
  void ImageTrouble(CaptureState s, const std::string& error);
  bool WaitRetry(double seconds);
  bool Stopped() const { return stop_.load(); }
  void Log(const std::string& line);
  void SetState(CaptureState s, const std::string& error = "");

  CaptureOptions o_;
  CaptureClock& clock_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;  // guards status_, source_ and the retry wait
  std::condition_variable wake_;
  CaptureStatus status_;
  FrameSource* source_ = nullptr;
  std::unique_ptr<Writer> writer_;
  int segmentNumber_ = 0;
  double recordedSeconds_ = 0;
  std::int64_t endSteadyNs_ = 0;
  // Wall clock (UTC microseconds) since when no frame came from a network
  // source that is being connected again; 0 while it delivers.
  std::int64_t outageSinceUs_ = 0;
  std::string lastLibavLine_;  // the run's thread only
};

}  // namespace qelavi

#endif  // QELAVI_CAPTURE_LOOP_H_
