// export: a wall-clock range of a camera's recordings as one MP4 or Matroska
// file. The frames are copied as recorded, from the key frame at or before
// the range's start, with the audio recorded between them; the segments are
// joined on the wall clock, so the output's timeline is the camera's.
#include <cstdio>
#include <filesystem>
#include <memory>

#include "media/recorded.h"
#include "recording/wall_index.h"
#include "support/os.h"
#include "tool.h"

namespace qelavi {

// Whatever can be refused is checked before any output is created; then the frames are copied. The
// two times select segments from the recordings' indexes, TracksOf describes the streams, and one
// muxer takes the segments in turn. A segment names its recording by position, so recs and indexes
// are filled in step and must keep the same order. Bad options return kExitUsage, and later
// failures return kExitFail.
int RunExport(const ExportOptions& o) {
  std::int64_t from = 0, to = 0;
  std::string error;
  // Evaluation stops at the first time that does not parse, so error describes that one.
  if (!ParseWallTime(o.from, &from, &error) || !ParseWallTime(o.to, &to, &error)) {
    Error("export: " + error);
    return kExitUsage;
  }
  // Equal times are refused too, as the range would be empty.
  if (to <= from) {
    Error("export: --to " + o.to + " is not after --from " + o.from);
    return kExitUsage;
  }
  std::optional<media::Container> container = media::ContainerFromPath(o.output);
  // MPEG-TS is a container the path lookup can return, so it has to be excluded separately from
  // unknown endings.
  if (!container || *container == media::Container::kMpegTs) {
    Error("export: " + o.output + ": the output must end in .mp4 or .mkv");
    return kExitUsage;
  }

  // Held by pointer so that each recording stays at its address while the vector grows; indexes
  // points into these objects, and moving the unique_ptr does not move what it owns.
  std::vector<std::unique_ptr<media::OpenedRecording>> recs;
  std::vector<const WallClockIndex*> indexes;
  for (const std::string& path : o.files) {
    auto rec = media::OpenedRecording::Open(path, &error);
    if (!rec) {
      Error("export: " + error);
      return kExitFail;
    }
    // Without capture times a recording has no place on the wall clock and cannot be matched to
    // the range.
    if (!rec->index.hasTimes()) {
      Error("export: " + path + ": its frames carry no capture times (not a camera recording)");
      return kExitFail;
    }
    indexes.push_back(&rec->index);
    recs.push_back(std::move(rec));
  }

  std::vector<Segment> segments = SegmentsCovering(indexes, from, to);
  if (segments.empty()) {
    std::string spans;
    // Empty recordings are skipped because they have no first or last time to print.
    for (const WallClockIndex* x : indexes) {
      if (x->empty()) continue;
      spans += (spans.empty() ? "" : ", ") + FormatWallTime(x->firstUs()) + " to " +
               FormatWallTime(x->lastUs());
    }
    Error("export: nothing recorded from " + FormatWallTime(from) + " to " + FormatWallTime(to) +
          (spans.empty() ? std::string(": the files hold no frames")
                         : "; the files cover " + spans));
    return kExitFail;
  }

  media::VideoTrack video;
  std::optional<media::AudioTrack> audio;
  std::string note;
  // The recording of the earliest listed segment sets the tracks the output is created with.
  const AviFile& head = recs[segments.front().recording]->file;
  if (!media::TracksOf(head, &video, &audio, &note, &error)) {
    Error("export: " + error);
    return kExitFail;
  }
  // The muxer gets a single video track, so every segment must share its codec and picture size. A
  // 1920x1080 recording followed by a 1280x720 one is refused here, before the partial file
  // exists.
  for (const Segment& s : segments) {
    media::VideoTrack v;
    std::optional<media::AudioTrack> a;
    std::string n;
    if (!media::TracksOf(recs[s.recording]->file, &v, &a, &n, &error)) {
      Error("export: " + error);
      return kExitFail;
    }
    if (v.codec != video.codec || v.width != video.width || v.height != video.height) {
      Error("export: " + recs[s.recording]->file.path + " holds " + media::VideoCodecName(v.codec) +
            " " + std::to_string(v.width) + "x" + std::to_string(v.height) + ", " + head.path +
            " " + media::VideoCodecName(video.codec) + " " + std::to_string(video.width) + "x" +
            std::to_string(video.height) + "; one file cannot hold both");
      return kExitFail;
    }
  }
  if (!note.empty()) std::fprintf(stderr, "qelavi: export: %s\n", note.c_str());

  if (!o.overwrite) {
    std::error_code ec;
    if (std::filesystem::exists(o.output, ec)) {
      Error("export: " + o.output + " exists; give -y (--overwrite) to replace it");
      return kExitFail;
    }
  }
  // Written beside its name and renamed over it once whole: an export that
  // fails part-way (a recording that cannot be read, a full disk) leaves no
  // half-written file, and an earlier file of that name as it was.
  const std::string partial = o.output + ".part";
  // A null audio pointer asks for an output with video only.
  auto mux = media::Muxer::ToFile(partial, *container, video, audio ? &*audio : nullptr, &error);
  if (!mux) {
    std::remove(partial.c_str());
    Error("export: " + error);
    return kExitFail;
  }
  if (!mux->audioLeftOut().empty())
    std::fprintf(stderr, "qelavi: export: %s; it is left out (.mkv takes it)\n",
                 mux->audioLeftOut().c_str());
  for (const Segment& s : segments) {
    if (!media::WriteFrames(*mux, *recs[s.recording], s.firstFrame, s.lastFrame, &error)) {
      // The muxer is destroyed before the file is removed, so nothing it does on destruction comes
      // after the removal.
      mux.reset();
      std::remove(partial.c_str());
      Error("export: " + error);
      return kExitFail;
    }
  }
  if (!mux->Finish(&error)) {
    mux.reset();
    std::remove(partial.c_str());
    Error("export: " + o.output + ": " + error);
    return kExitFail;
  }
  std::error_code ec;
  // Both names are in the same directory, so this is a rename within one file system and not a
  // copy. The muxer is still alive because the summary below reads its counts and times.
  std::filesystem::rename(partial, o.output, ec);
  if (ec) {
    std::remove(partial.c_str());
    Error("export: " + o.output + ": " + ec.message());
    return kExitFail;
  }
  std::printf("%s: %llu frames (%s %dx%d)%s from %zu recording%s, %s to %s\n", o.output.c_str(),
              static_cast<unsigned long long>(mux->videoPackets()),
              media::VideoCodecName(video.codec), video.width, video.height,
              mux->hasAudio() ? (" and " + std::to_string(mux->audioPackets()) + " audio blocks").c_str()
                              : "",
              segments.size(), segments.size() == 1 ? "" : "s",
              FormatWallTime(mux->firstTimeUs()).c_str(), FormatWallTime(mux->lastTimeUs()).c_str());
  return kExitOk;
}

}  // namespace qelavi
