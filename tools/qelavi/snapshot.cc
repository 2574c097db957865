// snapshot: one frame of a recording as an image file. An MJPEG frame is its
// own JPEG; an H.264, H.265 or MPEG-4 frame is decoded from the key frame
// before it and encoded as a JPEG.
#include <fstream>
#include <memory>

#include "catalog/lookup.h"
#include "media/decode.h"
#include "media/muxer.h"
#include "recording/avi_file.h"
#include "recording/wall_index.h"
#include "support/messages.h"
#include "support/terminal.h"
#include "tool.h"

namespace qelavi {

namespace {

// Used only when a decoded picture is encoded; a payload that is already a JPEG goes out with its
// bytes unchanged.
constexpr int kSnapshotQuality = 92;

// Goes from the frame number through the frame table to the chunk that holds its picture, then
// reads that chunk's payload. `n` is not checked here: it must be below f.frames.size().
bool ReadVideo(FileReader& r, const AviFile& f, std::size_t n, std::vector<std::uint8_t>* out) {
  const Chunk& c = f.movi[f.frames[n].video];
  bool ok = false;
  *out = r.ReadBytes(c.PayloadOffset(), c.size, &ok);
  return ok;
}

}  // namespace

// Picks the recording, then the frame, then gets a JPEG into `payload` and writes it out. Bad
// arguments return kExitUsage; a recording or frame that cannot be served returns kExitFail.
int RunSnapshot(const SnapshotOptions& given) {
  if (int usage = StoreFormUsage("snapshot", given.dir, given.camera, !given.file.empty(), "FILE");
      usage != kExitOk)
    return usage;
  // A copy, because the catalog lookup fills in `file` and the caller's options are const.
  SnapshotOptions o = given;
  std::string error, why;
  if (!o.dir.empty()) {
    // A frame number counts within one file, so it cannot choose among a camera's recordings; only
    // a time can.
    if (o.time.empty()) {
      Error("snapshot: --dir and --camera take --time, not a frame number");
      return kExitUsage;
    }
    std::int64_t t = 0;
    // Parsed before the catalog is touched, so a mistyped time is a usage error whatever state the
    // store is in.
    if (!ParseWallTime(o.time, &t, &error)) {
      Error("snapshot: " + error);
      return kExitUsage;
    }
    // The recording the frame on show at t is in; in a gap the one after
    // it, whose times the error below then names.
    std::string dir;
    std::vector<catalog::Row> rows;
    if (!StoreCameraRows("snapshot", o.dir, o.camera, &dir, &rows)) return kExitFail;
    // From here on both forms of the command are the same: o.file names one recording.
    o.file = dir + "/" + catalog::RecordingAt(rows, t)->path;
  }
  FileReader r;
  if (!r.Open(o.file, &error)) {
    Error(error);
    return kExitFail;
  }
  if (DetectKind(r, &why) != FileKind::kAvi) {
    Error(o.file + ": " + (why.empty() ? "not an AVI recording" : why));
    return kExitFail;
  }
  AviFile f;
  if (!ParseAvi(r, o.file, &f, &error)) {
    Error(o.file + ": " + error);
    return kExitFail;
  }
  const std::int64_t count = static_cast<std::int64_t>(f.frames.size());
  WallClockIndex index;
  if (!index.Build(r, f, &error)) {
    Error(error);
    return kExitFail;
  }
  // A negative number counts from the end: with 250 frames, -1 becomes 249, while -251 becomes -1
  // and is refused below. With --time this value is replaced.
  std::int64_t n = o.frame < 0 ? count + o.frame : o.frame;
  // Runs for both forms. With --dir the same text is parsed a second time, now to find the frame
  // inside the recording the catalog chose.
  if (!o.time.empty()) {
    std::int64_t t = 0;
    if (!ParseWallTime(o.time, &t, &error)) {
      Error("snapshot: " + error);
      return kExitUsage;
    }
    if (!index.hasTimes()) {
      Error(o.file + ": its frames carry no capture times; give --frame instead of --time");
      return kExitFail;
    }
    std::optional<std::size_t> at = index.FrameAt(t);
    if (!at) {
      Error(o.file + ": no frame at " + FormatWallTime(t) + "; the recording covers " +
            FormatWallTime(index.firstUs()) + " to " + FormatWallTime(index.lastUs()));
      return kExitFail;
    }
    n = static_cast<std::int64_t>(*at);
  } else if (count == 0 || n < 0 || n >= count) {
    // Names the number as the user typed it, not the one counted from the end.
    Error(o.file + ": no frame " + std::to_string(o.frame) + " (the recording has " +
          std::to_string(count) + " frames)");
    return kExitFail;
  }
  // Both branches above leave `n` as a valid index, which ReadVideo relies on.
  const std::size_t frame = static_cast<std::size_t>(n);
  std::vector<std::uint8_t> payload;
  if (!ReadVideo(r, f, frame, &payload)) {
    Error(o.file + ": cannot read frame " + std::to_string(n));
    return kExitFail;
  }
  const Stream& v = f.streams[static_cast<std::size_t>(f.videoStream < 0 ? 0 : f.videoStream)];
  std::string how;
  // The payload's own bytes decide, not the stream's codec tag: a JPEG skips decoding altogether.
  if (!IsJpeg(payload)) {
    std::optional<media::VideoCodec> codec = media::VideoCodecFromFourCC(v.compression);
    // An MJPEG tag here means the payload was not a JPEG after all, so there is nothing to hand to
    // a decoder.
    if (!codec || *codec == media::VideoCodec::kMjpeg) {
      Error(o.file + ": frame " + std::to_string(n) + " is '" + FourCCString(v.compression) +
            "' data, not a picture this tool decodes (MJPEG, H.264, H.265, MPEG-4 video)");
      return kExitFail;
    }
    if (payload.empty()) {
      Error(o.file + ": frame " + std::to_string(n) + " is a gap in the recording (no picture)");
      return kExitFail;
    }
    // Frames of these codecs build on earlier ones, so decoding has to start at a key frame and
    // run up to the wanted one.
    std::optional<std::size_t> key = index.KeyFrameBefore(frame);
    if (!key) {
      Error(o.file + ": frame " + std::to_string(n) + " has no key frame before it to decode from");
      return kExitFail;
    }
    const std::size_t first = *key;
    // The decoder numbers its frames from 0 at the key frame. With key frame 50 and wanted frame
    // 57 it is given a count of 8, and i = 7 reads frame 57.
    auto fetch = [&](std::size_t i, std::vector<std::uint8_t>* data, std::string* why) {
      if (ReadVideo(r, f, first + i, data)) return true;
      *why = "cannot read frame " + std::to_string(first + i);
      return false;
    };
    media::Picture picture;
    // Encoding runs only when decoding succeeded, and it replaces the compressed video in
    // `payload` with the JPEG. After this block `payload` is the image to write in either case.
    if (!media::DecodeLast(*codec, frame - first + 1, fetch, &picture, &error) ||
        !media::EncodeJpeg(picture, kSnapshotQuality, &payload, &error)) {
      Error(o.file + ": frame " + std::to_string(n) + ": " + error);
      return kExitFail;
    }
    // Stays empty for a frame that was its own JPEG, so the closing line then gives just the size.
    how = std::string(media::VideoCodecName(*codec)) + " decoded from key frame " +
          std::to_string(*key) + ", ";
  }
  // Returns before the closing line is printed, since that line also goes to stdout and would end
  // up in the image.
  if (o.output == "-") {
    if (os::IsTerminal(1)) {
      Error("snapshot: refusing to write an image to a terminal");
      return kExitUsage;
    }
    std::fwrite(payload.data(), 1, payload.size(), stdout);
    return std::fflush(stdout) == 0 ? kExitOk : kExitFail;
  }
  // Opened only once the image is ready, so a frame that cannot be read or decoded leaves an
  // existing output file as it was.
  std::ofstream out(o.output, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(payload.data()),
            static_cast<std::streamsize>(payload.size()));
  out.close();
  // One test covers open, write and close: a failure in any of them stays set in the stream's
  // state.
  if (!out) {
    Error("cannot write " + o.output);
    return kExitFail;
  }
  std::string when;
  // The frame's own time from the index, which can differ from the time asked for.
  if (index.hasTimes()) when = " at " + FormatWallTime(index.TimeOf(frame));
  std::printf("%s: frame %lld%s (%s%zu bytes) of %s\n", o.output.c_str(), static_cast<long long>(n),
              when.c_str(), how.c_str(), payload.size(), o.file.c_str());
  return kExitOk;
}

// The option table keeps raw pointers into the shared options, and the action captures the
// shared_ptr, so they outlive this function for as long as the action exists. --time excludes
// --frame because RunSnapshot would let the time win.
cli::Command SnapshotCommand() {
  auto o = std::make_shared<SnapshotOptions>();
  return {
      "snapshot",
      "Write one frame as an image",
      {
          {"FILE", &o->file, "AVI recording (closed or still growing); or --dir and --camera"},
          {"--dir", &o->dir,
           "A storage directory: its catalog (brought up to date first) finds the camera's "
           "recording at --time"},
          {"--camera", &o->camera, "The camera's name, with --dir"},
          {"-f,--frame", &o->frame, "Frame number (default 0; negative counts from the end)"},
          cli::Option(
              "-t,--time", &o->time,
              "The frame on show at this wall-clock time "
              "(YYYY-MM-DDTHH:MM:SS[.ffffff][Z|+HH:MM], local time unless a zone is given) of a camera "
              "recording")
              .Excludes("--frame"),
          cli::Option("-o,--output", &o->output, "Image file to write (.jpg)").Required(),
      },
      [o](const std::string&) { return RunSnapshot(*o); }};
}

}  // namespace qelavi
