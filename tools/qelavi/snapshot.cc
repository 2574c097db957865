// snapshot: one frame of a recording as an image file.
#include <fstream>

#include "recording/avi_file.h"
#include "support/os.h"
#include "tool.h"

namespace qelavi {

int RunSnapshot(const SnapshotOptions& o) {
  FileReader r;
  std::string error, why;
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
  std::int64_t n = o.frame < 0 ? count + o.frame : o.frame;
  if (count == 0 || n < 0 || n >= count) {
    Error(o.file + ": no frame " + std::to_string(o.frame) + " (the recording has " +
          std::to_string(count) + " frames)");
    return kExitFail;
  }
  const Chunk& c = f.movi[f.frames[static_cast<std::size_t>(n)].video];
  bool ok = false;
  std::vector<std::uint8_t> payload = r.ReadBytes(c.PayloadOffset(), c.size, &ok);
  if (!ok) {
    Error(o.file + ": cannot read frame " + std::to_string(n));
    return kExitFail;
  }
  if (!IsJpeg(payload)) {
    Error(o.file + ": frame " + std::to_string(n) + " is '" +
          FourCCString(f.streams[0].compression) +
          "' data, not a JPEG image; snapshots need an MJPEG recording");
    return kExitFail;
  }
  if (o.output == "-") {
    if (os::IsTerminal(1)) {
      Error("snapshot: refusing to write an image to a terminal");
      return kExitUsage;
    }
    std::fwrite(payload.data(), 1, payload.size(), stdout);
    return std::fflush(stdout) == 0 ? kExitOk : kExitFail;
  }
  std::ofstream out(o.output, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(payload.data()),
            static_cast<std::streamsize>(payload.size()));
  out.close();
  if (!out) {
    Error("cannot write " + o.output);
    return kExitFail;
  }
  std::printf("%s: frame %lld (%zu bytes) of %s\n", o.output.c_str(), static_cast<long long>(n),
              payload.size(), o.file.c_str());
  return kExitOk;
}

}  // namespace qelavi
