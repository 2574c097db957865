// Recordings on the wall clock: which frame was captured when, from the time
// record each camera frame carries in its private data (frame_time.h).
// `info`, `export`, `snapshot --time` and the HTTP server's playback look
// frames up here.
//
//   WallClockIndex idx;
//   if (!WallClockIndex::Load("cam4-20261225-041500.avi", &idx, nullptr, &error)) ...
//   if (idx.hasTimes()) {
//     auto key = idx.KeyFrameAtOrBefore(t);   // where a decoder starts to show t
//     auto shown = idx.FrameAt(t);            // the frame on show at t
//   }
//
// For a camera's segments: SegmentsCovering(indexes, from, to) gives, per
// file, the frames to play for [from, to), the first one a key frame.
#ifndef QELAVI_RECORDING_WALL_INDEX_H_
#define QELAVI_RECORDING_WALL_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "recording/avi_file.h"

namespace qelavi {

struct TimedFrame {
  // Its time in decoding order (the order frames are stored), UTC
  // microseconds since 1970; for a camera without B-frames its capture time.
  std::int64_t wallUs = 0;
  // Shown this long after wallUs (a B-frame, or a frame B-frames come
  // before); 0 for most frames.
  std::int64_t ptsOffsetUs = 0;
  bool key = false;
  bool gap = false;  // a zero-length frame standing for a pause of the source
};

class WallClockIndex {
 public:
  // Reads the time record of every complete frame of a parsed recording.
  // A recording whose first frame has no time record (the test pattern, an
  // MJPEG stream) gives an index without times: hasTimes() is false and the
  // frames are placed at their nominal rate from 0. A later frame without a
  // record is placed one frame interval after the one before it; times never
  // run backwards (a frame stamped before its predecessor is moved up to it).
  // False only when the file cannot be read.
  bool Build(FileReader& r, const AviFile& f, std::string* error);
  // Opens, parses and indexes a recording; the parsed file goes to *file
  // when given. False (with the reason) for a file that is not a recording.
  static bool Load(const std::string& path, WallClockIndex* out, AviFile* file, std::string* error);

  const std::string& path() const { return path_; }
  bool hasTimes() const { return hasTimes_; }
  bool empty() const { return frames_.empty(); }
  std::size_t size() const { return frames_.size(); }
  const std::vector<TimedFrame>& frames() const { return frames_; }
  std::int64_t TimeOf(std::size_t frame) const { return frames_[frame].wallUs; }
  // When the frame is shown: TimeOf plus its presentation offset.
  std::int64_t ShownAt(std::size_t frame) const {
    return frames_[frame].wallUs + frames_[frame].ptsOffsetUs;
  }
  std::int64_t frameIntervalUs() const { return intervalUs_; }
  // Time of the first and last frame; the end is one frame interval after
  // the last (when the last frame stops being on show). 0 when empty.
  std::int64_t firstUs() const { return frames_.empty() ? 0 : frames_.front().wallUs; }
  std::int64_t lastUs() const { return frames_.empty() ? 0 : frames_.back().wallUs; }
  std::int64_t endUs() const { return frames_.empty() ? 0 : frames_.back().wallUs + intervalUs_; }

  // The frame on show at t: the last frame captured at or before t that
  // holds a picture (gap frames are passed over). Nothing before the first
  // frame or from endUs() on.
  std::optional<std::size_t> FrameAt(std::int64_t t) const;
  // The last key frame captured at or before t: where a decoder starts to
  // reach the picture at t. Nothing before the first key frame.
  std::optional<std::size_t> KeyFrameAtOrBefore(std::int64_t t) const;
  // The first key frame captured at or after t; nothing when none is.
  std::optional<std::size_t> KeyFrameAtOrAfter(std::int64_t t) const;
  // The key frame at or before the given frame; nothing when none is.
  std::optional<std::size_t> KeyFrameBefore(std::size_t frame) const;

 private:
  // Frames captured at or before t, as a count.
  std::size_t CountAtOrBefore(std::int64_t t) const;
  std::string path_;
  std::vector<TimedFrame> frames_;
  std::vector<std::size_t> keys_;
  std::int64_t intervalUs_ = 0;
  bool hasTimes_ = false;
};

// The part of one recording that a wall-clock range needs: frames first to
// last (inclusive, first a key frame) of indexes[recording].
struct Segment {
  std::size_t recording = 0;
  std::size_t firstFrame = 0;
  std::size_t lastFrame = 0;
};

// The frames of a camera's recordings that cover [fromUs, toUs), in time
// order: the first segment starts at the key frame at or before fromUs
// (or at the first key frame, when the range starts before the recording),
// each later one at its first key frame after what the one before has shown;
// the last frame of the last segment is the last frame captured before toUs.
// Recordings without time records are ignored. Empty when no frame lies in
// the range.
std::vector<Segment> SegmentsCovering(const std::vector<const WallClockIndex*>& indexes,
                                      std::int64_t fromUs, std::int64_t toUs);

// Wall-clock times as people write them: "2026-12-25T04:15:00",
// "2026-12-25 04:15:00.250", with an optional zone ("Z", "+01:00", "-0500";
// without one, the local time of the zone TZ names), or "@1766636100.25"
// (seconds since 1970). False, with the reason, for anything else, and for
// a local time the clocks skip.
bool ParseWallTime(const std::string& text, std::int64_t* us, std::string* error);
// "2026-12-25T04:15:00.250000Z": UTC with microseconds, which ParseWallTime
// reads back.
std::string FormatWallTime(std::int64_t us);

}  // namespace qelavi

#endif  // QELAVI_RECORDING_WALL_INDEX_H_
