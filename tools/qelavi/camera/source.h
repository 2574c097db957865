// A camera as libavformat reads it: an rtsp://, http://, udp:// or tcp://
// URL, a file, or "-" for standard input (any container libavformat
// recognises). CameraSource opens it, describes its video and the audio a
// recording can carry, and hands out their packets as the camera sent them:
// video copied byte for byte except that H.264 and H.265 come out as Annex B
// with the parameter sets in front of every key frame.
//
// One CameraSource belongs to one thread; Stop() alone may be called from
// any thread, and makes a blocked Open() or Next() return promptly.
#ifndef QELAVI_CAMERA_SOURCE_H_
#define QELAVI_CAMERA_SOURCE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/annexb.h"

namespace qelavi {

struct CameraSourceOptions {
  std::string url;            // URL, file path, or "-" for standard input
  std::string rtspTransport;  // "", "tcp" or "udp"
  double timeoutSeconds = 5;  // no packet for this long: Next() reports a stall
  // Steady-clock time (nanoseconds of std::chrono::steady_clock) at which a
  // blocked Open() or Next() gives up as if stopped; 0: never.
  std::int64_t stopAtSteadyNs = 0;
  // Standard input: bytes already taken from it (to tell its format) that
  // come before the rest.
  std::vector<std::uint8_t> stdinPrefix;
  // libavformat's own warnings and errors while it reads this source, one
  // line each ("tcp: Connection to ... failed: ..."), the password of the
  // URL masked; they never reach stderr. Unset: they are dropped.
  std::function<void(const std::string&)> log;
};

struct CameraVideo {
  VideoCodec codec = VideoCodec::kH264;
  std::uint32_t fourcc = 0;  // "H264", "HEVC", "MJPG", "FMP4"
  std::string codecName;     // "H.264", "H.265", "MJPEG", "MPEG-4 Part 2"
  int width = 0, height = 0;
  // Frames per second as rate / scale, and where the figure came from.
  std::uint32_t rate = 25, scale = 1;
  std::string rateFrom;
};

struct CameraAudio {
  bool present = false;
  // The WAVEFORMATEX (18 bytes, little-endian) followed by its cbSize bytes,
  // as SetFormat takes it.
  std::vector<std::uint8_t> waveFormat;
  std::string description;  // "G.711 A-law, 1 ch, 8000 Hz"
};

struct CameraPacket {
  bool video = true;
  bool key = false;
  std::vector<std::uint8_t> data;
  bool hasPts = false;      // ptsUs and dtsUs hold times (the source gave one of them)
  bool ptsGuessed = false;  // the source gave none; the recorder filled it in
  bool hasDts = false;      // the source gave the decoding time
  std::int64_t ptsUs = 0;   // presentation time of the source, microseconds
  // Decoding time: packets come in decoding order, and a camera that sends
  // B-frames sends a frame before others it is shown after. ptsUs when the
  // source gives none (an RTSP session's first frames of such a camera,
  // before libavformat has seen enough of them to tell).
  std::int64_t dtsUs = 0;
  std::int64_t arrivalUs = 0;  // wall clock (UTC microseconds) when it was read
  std::int64_t durationUs = 0;  // audio: the block's length in time, 0 when unknown
  int width = 0, height = 0;    // video key frames: the size they declare (0: unknown)
};

class CameraSource {
 public:
  CameraSource();
  ~CameraSource();
  CameraSource(const CameraSource&) = delete;
  CameraSource& operator=(const CameraSource&) = delete;

  // Connects and reads the stream's description. On failure *error says why
  // (without naming the source).
  bool Open(const CameraSourceOptions& o, std::string* error);
  const CameraVideo& video() const { return video_; }
  const CameraAudio& audio() const { return audio_; }
  // A line about an audio stream the recording leaves out, or "".
  const std::string& audioLeftOut() const { return audioLeftOut_; }
  // A network source, which is retried when it fails; files and standard
  // input end at their end.
  bool live() const { return live_; }
  // Wall clock (UTC microseconds) when Open() started.
  std::int64_t openedUs() const { return openedUs_; }

  enum class Result { kPacket, kEnd, kStalled, kFailed, kStopped };
  // The next video or audio packet. kEnd: the stream ended; kStalled: no
  // packet for the timeout; kFailed: a read error (in *error).
  Result Next(CameraPacket* p, std::string* error);

  void Stop();

  // Where libavformat's lines about this source go (source.cc).
  struct LogSink;

 private:
  struct Av;
  static int Interrupted(void* self);
  static int ReadStdin(void* self, std::uint8_t* buf, int size);
  void Arm(double seconds);
  bool SetUpVideo(std::string* error);
  void SetUpAudio();
  bool FinishVideo(CameraPacket* p);

  // Before av_: libavformat may still speak while av_ closes.
  std::unique_ptr<LogSink> sink_;
  std::unique_ptr<Av> av_;
  CameraVideo video_;
  CameraAudio audio_;
  std::string audioLeftOut_;
  std::string masked_;
  bool live_ = false;
  std::int64_t openedUs_ = 0;
  double timeout_ = 5;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> deadlineNs_{0};  // steady clock; 0: none
  std::atomic<bool> timedOut_{false};
  std::int64_t stopAtNs_ = 0;
  std::vector<std::uint8_t> stdinPrefix_;
  std::size_t stdinPrefixUsed_ = 0;
  std::unique_ptr<ParameterSets> sets_;
};

// Nanoseconds of std::chrono::steady_clock, the clock of stopAtSteadyNs.
std::int64_t SteadyNowNs();

// The URL with the password of its user information replaced by "***"
// (rtsp://admin:***@10.0.0.5/stream); anything else unchanged.
std::string MaskCredentials(const std::string& url);
// True for the URL schemes retried on failure (rtsp, rtsps, http, https,
// udp, tcp, rtp, srt, rtmp).
bool IsNetworkSource(const std::string& url);
// True when libavformat has an input protocol of this name ("rtsp",
// "http", "file", ...): a URL of that scheme can be opened at all.
bool InputTakesScheme(const std::string& scheme);

}  // namespace qelavi

#endif  // QELAVI_CAMERA_SOURCE_H_
