// What becomes of a segment file its writer gave up on, in a write or in
// its close: a full disk makes room by deleting the oldest finished
// recordings, and the file is finished as a repair would finish it (or
// removed when no frame of it reached the disk).
#ifndef QELAVI_CAPTURE_SALVAGE_H_
#define QELAVI_CAPTURE_SALVAGE_H_

#include <cstdint>
#include <string>

namespace qelavi {

// Whoever keeps a recording's segment files. Every call is thread-safe.
class SegmentStore {
 public:
  virtual ~SegmentStore() = default;
  // One line on the log.
  virtual void Log(const std::string& line) = 0;
  // Removes a segment file that holds no frame, if the store created it.
  virtual void Discard(const std::string& path) = 0;
  // The segment is finished with `frames` frames and `bytes` bytes.
  virtual void SegmentClosed(const std::string& path, std::uint64_t frames,
                             std::uint64_t bytes) = 0;
  // Deletes the oldest finished recordings until `bytes` are free. False
  // when nothing is left to delete.
  virtual bool MakeRoom(std::uint64_t bytes) = 0;
  // Finishes a segment whose writer could not close it; *framesKept tells
  // how many of its frames reached the disk.
  virtual bool Repair(const std::string& path, std::uint64_t* framesKept) = 0;
};

// A recording its writer closed: the RIFF size is set (the close rewrites
// the header after everything else reached the disk) and the file ends where
// a closed one ends. Reads the header alone for a file of the usual length.
bool ClosedCleanly(const std::string& path);

enum class Salvage {
  kFull,    // the disk was full; room was made and recording goes on
  kFailed,  // the write failed for another reason
  kStop,    // the disk is full and nothing is left to delete
};
// A segment whose writer gave up on it with `frames` written into it. On a
// full disk the oldest finished recordings make room; the file is then
// finished (or discarded when it holds no frame) and reported closed.
// Frames that never reached the disk move from *framesWritten to
// *framesDropped; *bytes is the file's length after.
Salvage SalvageSegment(SegmentStore& store, const std::string& path, std::uint64_t frames,
                       std::uint64_t* framesWritten, std::uint64_t* framesDropped,
                       std::uint64_t* bytes);

}  // namespace qelavi

#endif  // QELAVI_CAPTURE_SALVAGE_H_
