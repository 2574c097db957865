// Recordings into containers: the tracks a recording's header describes,
// and its frames with the audio recorded between them, placed on the wall
// clock, written into a Muxer. What `export` does with a camera's segments,
// and what the HTTP server's playback does with one range of them.
//
//   std::vector<std::unique_ptr<OpenedRecording>> recs = ...;  // OpenedRecording::Open
//   auto segments = SegmentsCovering(indexes_of(recs), from, to);
//   VideoTrack v; std::optional<AudioTrack> a;
//   TracksOf(recs[segments[0].recording]->file, &v, &a, &error);
//   auto mux = Muxer::ToSink(sink, Container::kFragmentedMp4, v, a ? &*a : nullptr, &error);
//   for (const Segment& s : segments)
//     WriteFrames(*mux, *recs[s.recording], s.firstFrame, s.lastFrame, &error);
//   mux->Finish(&error);
#ifndef QELAVI_MEDIA_RECORDED_H_
#define QELAVI_MEDIA_RECORDED_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/muxer.h"
#include "recording/avi_file.h"
#include "recording/wall_index.h"

namespace qelavi::media {

// A recording opened for reading its frames: the parsed file, its reader and
// its wall-clock index.
struct OpenedRecording {
  FileReader reader;
  AviFile file;
  WallClockIndex index;
  // Null, with the reason, for a file that is not a recording.
  static std::unique_ptr<OpenedRecording> Open(const std::string& path, std::string* error);
  // The same for the file `relative` names beneath `root`, reached without
  // following a link (FileReader::OpenBeneath).
  static std::unique_ptr<OpenedRecording> OpenBeneath(const std::string& root,
                                                      const std::string& relative,
                                                      std::string* error);
  // Parses the file again as it is now, through the descriptor it was
  // opened with: a recording being written has grown.
  bool Reread(std::string* error);

 private:
  bool Parse(std::string* error);
  std::string path_;
};

// The video track of a recording and its audio track when it has audio a
// container can take (PCM, G.711, AAC). False for video other than H.264,
// H.265, MJPEG or MPEG-4. *audioNote says why audio was left out, if it was.
bool TracksOf(const AviFile& f, VideoTrack* video, std::optional<AudioTrack>* audio,
              std::string* audioNote, std::string* error);

// Writes frames first to last (inclusive) of the recording into the muxer at
// their wall-clock times, in the order they are stored (decoding order), each
// shown at its presentation time, and the audio chunks stored between them at the
// times their sample counts give (the audio starts with the frame before
// the recording's first audio chunk). Gap frames carry no data and are
// passed over. False on a read or write error.
bool WriteFrames(Muxer& mux, OpenedRecording& rec, std::size_t first, std::size_t last,
                 std::string* error);

}  // namespace qelavi::media

#endif  // QELAVI_MEDIA_RECORDED_H_
