// Where a capture loop's frames come from. A FrameSource is one camera's
// stream, opened once per connection: it describes the video (and the audio
// a recording can carry) and hands out packets in decoding order, each with
// its times and the wall clock of its arrival.
//
// Open(), Next() and the accessors belong to the loop's thread; Stop() may
// be called from any thread and makes a blocked Open() or Next() return
// promptly.
#ifndef QELAVI_CAPTURE_FRAME_SOURCE_H_
#define QELAVI_CAPTURE_FRAME_SOURCE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "camera/source.h"

namespace qelavi {

class FrameSource {
 public:
  using Result = CameraSource::Result;
  virtual ~FrameSource() = default;
  // Connects and reads the stream's description; on failure *error says why
  // (without naming the source).
  virtual bool Open(const CameraSourceOptions& o, std::string* error) = 0;
  virtual const CameraVideo& video() const = 0;
  virtual const CameraAudio& audio() const = 0;
  // A line about an audio stream the recording leaves out, or "".
  virtual const std::string& audioLeftOut() const = 0;
  // A network source: connected again when it fails; anything else ends at
  // its end.
  virtual bool live() const = 0;
  // Wall clock (UTC microseconds) when Open() started.
  virtual std::int64_t openedUs() const = 0;
  // The next video or audio packet. kEnd: the stream ended; kStalled: no
  // packet for the time-out; kFailed: a read error (in *error).
  virtual Result Next(CameraPacket* p, std::string* error) = 0;
  virtual void Stop() = 0;
};

// A camera as libavformat reads it (camera/source.h): a network URL, a file
// of any container, or standard input.
std::unique_ptr<FrameSource> MakeCameraFrameSource();

}  // namespace qelavi

#endif  // QELAVI_CAPTURE_FRAME_SOURCE_H_
