#include "capture/salvage.h"

#include <algorithm>
#include <filesystem>

#include "recording/avi_file.h"

namespace qelavi {

namespace fs = std::filesystem;

namespace {
// Below this much free space a failed write is taken for a full disk; room
// is made until this much is free.
constexpr std::uint64_t kRoomBytes = std::uint64_t{4} << 20;
}  // namespace

bool ClosedCleanly(const std::string& path) {
  FileReader r;
  std::string error;
  std::uint32_t riff = 0;
  if (!r.Open(path, &error) || !r.ReadLE32(4, &riff) || riff == 0) return false;
  if (r.size() == std::uint64_t{riff} + 8) return true;
  // Bytes after the RIFF form: a checksum trailer, or the stale end of a
  // last buffer that was never cut off. Only the whole walk tells.
  AviFile f;
  return ParseAvi(r, path, &f, &error) && f.closedCleanly;
}

Salvage SalvageSegment(SegmentStore& store, const std::string& path, std::uint64_t frames,
                       std::uint64_t* framesWritten, std::uint64_t* framesDropped,
                       std::uint64_t* bytes) {
  std::error_code ec;
  fs::space_info space = fs::space(fs::path(path).parent_path(), ec);
  const bool full = !ec && space.available < kRoomBytes;
  bool room = true;
  if (full) {
    store.Log("disk full while writing " + path);
    room = store.MakeRoom(kRoomBytes);
  }
  std::uint64_t kept = 0;
  if (frames) store.Repair(path, &kept);
  else store.Discard(path);
  // Frames still in the writer's buffer when it failed are lost.
  const std::uint64_t lost = frames - std::min(frames, kept);
  *framesWritten -= std::min(*framesWritten, lost);
  *framesDropped += lost;
  *bytes = fs::file_size(path, ec);
  if (ec) *bytes = 0;
  store.SegmentClosed(path, frames - lost, *bytes);
  if (!full) return Salvage::kFailed;
  return room ? Salvage::kFull : Salvage::kStop;
}

}  // namespace qelavi
