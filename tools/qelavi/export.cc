// export: a wall-clock range of a camera's recordings as one MP4 or Matroska
// file. The frames are copied as recorded, from the key frame at or before
// the range's start, with the audio recorded between them; the segments are
// joined on the wall clock, so the output's timeline is the camera's.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "catalog/lookup.h"
#include "media/recorded.h"
#include "recording/wall_index.h"
#include "support/messages.h"
#include "tool.h"

namespace qelavi {

namespace {

// A stretch of the range without a picture: the camera was away, the
// recorder down, or the source paused (gap frames).
struct Gap {
  // Both ends are wall-clock microseconds: fromUs is when the last picture went off show, or the
  // range's start, and toUs is the next picture's time, or the range's end.
  std::int64_t fromUs = 0, toUs = 0;
};

// Shorter pauses are a camera's hiccups, not holes a viewer would look for.
constexpr std::int64_t kReportedGapUs = 1000000;

// Walks the segments in the order given, carrying one running end of picture across them, so a
// hole between two recordings is found the same way as one inside a recording. With a 40 ms frame
// interval, frames at 10.000 s and 12.500 s give a gap from 10.040 to 12.500; a second frame at
// 10.900 leaves only 0.860 s and is not reported.
std::vector<Gap> GapsOf(const std::vector<const WallClockIndex*>& indexes,
                        const std::vector<Segment>& segments, std::int64_t from, std::int64_t to) {
  std::vector<Gap> out;
  // Where the picture before ends: when its frame stops being on show.
  std::int64_t shownUntil = from;
  for (const Segment& s : segments) {
    const WallClockIndex& x = *indexes[s.recording];
    // lastFrame is inclusive, hence <= rather than <.
    for (std::size_t i = s.firstFrame; i <= s.lastFrame; ++i) {
      const TimedFrame& f = x.frames()[i];
      // Gap frames leave shownUntil alone, so a pause made of many of them comes out as one gap,
      // measured up to the next frame with a picture.
      if (f.gap) continue;
      // Frames between the opening key frame and the range's start make this difference negative;
      // the signed type keeps them from counting as a gap.
      if (f.wallUs - shownUntil >= kReportedGapUs) out.push_back({shownUntil, f.wallUs});
      // The maximum keeps the mark from moving back, both for frames before the range's start and
      // where one segment overlaps the one before.
      shownUntil = std::max(shownUntil, f.wallUs + x.frameIntervalUs());
    }
  }
  // The stretch after the last picture has no later frame to close it, so the range's end does.
  if (to - shownUntil >= kReportedGapUs) out.push_back({shownUntil, to});
  return out;
}

// Below ten seconds one decimal is kept, above that whole seconds rounded half up: 2460000 gives
// "2.5" and 12500000 gives "13". The rounding expects a length that is not negative.
std::string GapSeconds(std::int64_t us) {
  char b[32];
  if (us < 10000000) std::snprintf(b, sizeof b, "%.1f", static_cast<double>(us) / 1e6);
  else std::snprintf(b, sizeof b, "%lld", static_cast<long long>((us + 500000) / 1000000));
  return b;
}

}  // namespace

// The files of --dir/--camera, or a usage error when the command line names
// both files and a storage directory, or neither.
int StoreFormUsage(const char* command, const std::string& dir, const std::string& camera,
                   bool files, const char* fileWord) {
  // Either option alone already counts as the storage form, so --dir with files is reported as a
  // mix of the two forms, and --dir without files reaches the last check, which asks for the pair.
  const bool store = !dir.empty() || !camera.empty();
  if (store && files) {
    Error(std::string(command) + ": give " + fileWord + " or --dir with --camera, not both");
    return kExitUsage;
  }
  if (!store && !files) {
    Error(std::string(command) + ": give " + fileWord + ", or --dir and --camera");
    return kExitUsage;
  }
  if (store && (dir.empty() || camera.empty())) {
    Error(std::string(command) + ": --dir and --camera go together");
    return kExitUsage;
  }
  return kExitOk;
}

// The camera's rows in the store's catalog, brought up to date first; an
// error (already reported) when the camera has none.
bool StoreCameraRows(const char* command, const std::string& givenDir, const std::string& camera,
                     std::string* dir, std::vector<catalog::Row>* rows) {
  *dir = givenDir;
  while (dir->size() > 1 && dir->back() == '/') dir->pop_back();
  // Holds the rows of all cameras, not just the one asked for, because the error below lists the
  // names that do exist.
  std::vector<catalog::Row> all;
  std::string note, error;
  Progress progress;
  const bool ok = catalog::CurrentRows(
      *dir, &all, &note, &error, [&](std::size_t done, std::size_t total) {
        if (progress.enabled())
          progress.Update(std::string(command) + ": catalog: " + std::to_string(done) + " of " +
                          std::to_string(total) + " files");
      });
  // Ends the progress line on success and failure alike, before a message is printed.
  progress.Done();
  if (!ok) {
    Error(std::string(command) + ": catalog of " + *dir + ": " + error);
    return false;
  }
  // A note does not stop the command; it goes to stderr, apart from the results on stdout.
  if (!note.empty()) std::fprintf(stderr, "qelavi: %s: %s\n", command, note.c_str());
  *rows = catalog::CameraRows(all, camera);
  if (rows->empty()) {
    std::string names;
    for (const std::string& n : catalog::CameraNames(all)) names += (names.empty() ? "" : ", ") + n;
    Error(std::string(command) + ": " + *dir + " holds no recordings of camera " + camera +
          (names.empty() ? std::string(" (it holds no recordings)") : " (its cameras: " + names + ")"));
    return false;
  }
  return true;
}

// Checks run from cheap to costly: the command line first (kExitUsage), then the catalog, the
// recordings and their formats (kExitFail). The output side is touched only after all of them
// pass, so a refused export writes no output.
int RunExport(const ExportOptions& given) {
  if (int usage = StoreFormUsage("export", given.dir, given.camera, !given.files.empty(), "FILE");
      usage != kExitOk)
    return usage;
  // A copy, because the storage form fills in the file list itself. That list is empty at that
  // point, since files together with --dir were refused above.
  ExportOptions o = given;
  std::int64_t from = 0, to = 0;
  std::string error;
  if (!ParseWallTime(o.from, &from, &error) || !ParseWallTime(o.to, &to, &error)) {
    Error("export: " + error);
    return kExitUsage;
  }
  // The end is exclusive, so equal times would be an empty range and are refused too.
  if (to <= from) {
    Error("export: --to " + o.to + " is not after --from " + o.from);
    return kExitUsage;
  }
  std::optional<media::Container> container = media::ContainerFromPath(o.output);
  // MPEG-TS is a container the path can name, but not one this command writes.
  if (!container || *container == media::Container::kMpegTs) {
    Error("export: " + o.output + ": the output must end in .mp4 or .mkv");
    return kExitUsage;
  }
  if (!o.dir.empty()) {
    // The files the file form would be given: the camera's recordings that
    // overlap the range, in time order.
    std::string dir;
    std::vector<catalog::Row> rows;
    if (!StoreCameraRows("export", o.dir, o.camera, &dir, &rows)) return kExitFail;
    for (const catalog::Row& r : catalog::Overlapping(rows, from, to))
      o.files.push_back(dir + "/" + r.path);
    // Rows exist for the camera but none overlaps the range, so the message tells what span they
    // do cover.
    if (o.files.empty()) {
      std::int64_t first = 0, last = 0;
      std::size_t withFrames = 0;
      for (const catalog::Row& r : rows) {
        // A row without frames has no span to add, though it still counts in the number of
        // recordings reported.
        if (r.frames == 0) continue;
        // The first row with frames is taken as it is; otherwise the initial zero would win every
        // minimum. Rows of 100 to 200 and 300 to 400 give 100 to 400, whatever holes lie between.
        first = withFrames == 0 ? r.firstUs : std::min(first, r.firstUs);
        last = withFrames == 0 ? r.lastUs : std::max(last, r.lastUs);
        ++withFrames;
      }
      const std::size_t n = rows.size();
      const std::string which = "the " + std::to_string(n) + " recording" + (n == 1 ? "" : "s") +
                                " of camera " + o.camera;
      Error("export: nothing recorded from " + FormatWallTime(from) + " to " + FormatWallTime(to) +
            "; " + which +
            (withFrames == 0 ? std::string(n == 1 ? " holds no frames" : " hold no frames")
                             : (n == 1 ? " covers " : " cover ") + FormatWallTime(first) +
                                   " to " + FormatWallTime(last)));
      return kExitFail;
    }
  }

  // The two vectors run in parallel: a segment's recording number is a position in both. recs owns
  // the recordings and must outlive the pointers in indexes.
  std::vector<std::unique_ptr<media::OpenedRecording>> recs;
  std::vector<const WallClockIndex*> indexes;
  for (const std::string& path : o.files) {
    auto rec = media::OpenedRecording::Open(path, &error);
    if (!rec) {
      Error("export: " + error);
      return kExitFail;
    }
    // Without capture times a file cannot be placed on the wall clock, so one such file ends the
    // whole export.
    if (!rec->index.hasTimes()) {
      Error("export: " + path + ": its frames carry no capture times (not a camera recording)");
      return kExitFail;
    }
    // The pointer survives the move below, which hands over ownership but leaves the recording
    // where it is on the heap.
    indexes.push_back(&rec->index);
    recs.push_back(std::move(rec));
  }

  std::vector<Segment> segments = SegmentsCovering(indexes, from, to);
  if (segments.empty()) {
    // A summary, not a list: a month of segments would fill the screen.
    std::int64_t first = 0, last = 0;
    std::size_t withFrames = 0;
    for (const WallClockIndex* x : indexes) {
      if (x->empty()) continue;
      first = withFrames == 0 ? x->firstUs() : std::min(first, x->firstUs());
      last = withFrames == 0 ? x->lastUs() : std::max(last, x->lastUs());
      ++withFrames;
    }
    const std::size_t n = indexes.size();
    Error("export: nothing recorded from " + FormatWallTime(from) + " to " + FormatWallTime(to) +
          (withFrames == 0 ? std::string(n == 1 ? ": the file holds no frames"
                                                : ": the files hold no frames")
                           : "; " + (n == 1 ? std::string("the file covers ")
                                            : "the " + std::to_string(n) + " files cover ") +
                                 FormatWallTime(first) + " to " + FormatWallTime(last)));
    return kExitFail;
  }
  std::vector<Gap> gaps = GapsOf(indexes, segments, from, to);

  media::VideoTrack video;
  std::optional<media::AudioTrack> audio;
  std::string note;
  // The output's tracks come from the first recording that contributes frames, which need not be
  // the first file given.
  const AviFile& head = recs[segments.front().recording]->file;
  if (!media::TracksOf(head, &video, &audio, &note, &error)) {
    Error("export: " + error);
    return kExitFail;
  }
  for (const Segment& s : segments) {
    media::VideoTrack v;
    std::optional<media::AudioTrack> a;
    std::string n;
    if (!media::TracksOf(recs[s.recording]->file, &v, &a, &n, &error)) {
      Error("export: " + error);
      return kExitFail;
    }
    // One video track has one codec and picture size, so 1920x1080 followed by 1280x720 is
    // refused. Checking every segment before the muxer opens means a mismatch in the last one does
    // not cost a long copy first.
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
  // The container is passed explicitly because the temporary name ends in .part and no longer
  // shows it.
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
      // The muxer is destroyed before its file is deleted, so it is done with the file by then.
      mux.reset();
      std::remove(partial.c_str());
      Error("export: " + error);
      return kExitFail;
    }
  }
  // The file counts as whole only once this succeeds, so the rename must come after it.
  if (!mux->Finish(&error)) {
    mux.reset();
    std::remove(partial.c_str());
    Error("export: " + o.output + ": " + error);
    return kExitFail;
  }
  std::error_code ec;
  // Both names are in the same directory, so this is a plain rename rather than a copy. If it
  // fails, only the partial file is removed.
  std::filesystem::rename(partial, o.output, ec);
  if (ec) {
    std::remove(partial.c_str());
    Error("export: " + o.output + ": " + ec.message());
    return kExitFail;
  }
  // mux is kept until here because the summary reads its counts and times. The recording count is
  // the number of segments, so files outside the range are not in it.
  std::printf("%s: %llu frames (%s %dx%d)%s from %zu recording%s, %s to %s\n", o.output.c_str(),
              static_cast<unsigned long long>(mux->videoPackets()),
              media::VideoCodecName(video.codec), video.width, video.height,
              mux->hasAudio() ? (" and " + std::to_string(mux->audioPackets()) + " audio blocks").c_str()
                              : "",
              segments.size(), segments.size() == 1 ? "" : "s",
              FormatWallTime(mux->firstTimeUs()).c_str(), FormatWallTime(mux->lastTimeUs()).c_str());
  // Gaps are information, not failure: the exit code stays kExitOk.
  for (const Gap& g : gaps)
    std::printf("  gap of %s s from %s to %s\n", GapSeconds(g.toUs - g.fromUs).c_str(),
                FormatWallTime(g.fromUs).c_str(), FormatWallTime(g.toUs).c_str());
  return kExitOk;
}

// The option table holds raw pointers into the shared options, and the action's captured
// shared_ptr keeps them alive after this function returns. Capturing a plain reference instead
// would leave them dangling.
cli::Command ExportCommand() {
  auto o = std::make_shared<ExportOptions>();
  return {"export",
          "Join a camera's recordings over a wall-clock range into one MP4 or Matroska file, "
          "copied without re-encoding",
          {
              {"FILE", &o->files, "The camera's AVI recordings (segments); or --dir and --camera"},
              {"--dir", &o->dir,
               "A storage directory: its catalog (brought up to date first) finds the camera's "
               "recordings in the range"},
              {"--camera", &o->camera, "The camera's name, with --dir"},
              cli::Option(
                  "--from", &o->from,
                  "Start: YYYY-MM-DDTHH:MM:SS[.ffffff][Z|+HH:MM] (local time unless a zone is given); the "
                  "output starts at the key frame at or before it")
                  .Required(),
              cli::Option("--to", &o->to, "End (exclusive), in the same form").Required(),
              cli::Option("-o,--output", &o->output, "Output file: .mp4 or .mkv").Required(),
              {"-y,--overwrite", &o->overwrite, "Replace the output when it exists"},
          },
          [o](const std::string&) { return RunExport(*o); }};
}

}  // namespace qelavi
