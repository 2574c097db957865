// WAV files of the WAV recorder and of the writer's audio-only mode: the
// format, the audio, the start time and what follows the data chunk.
#include <algorithm>

#include "recording/avi_file.h"
#include "recording/riff_ids.h"

namespace qelavi {

using qel::GetLE16;
using qel::GetLE32;
using qel::MakeFourCC;
using riff::kList;
using riff::kRiff;
using riff::Num;

// Walks the chunks once from offset 12. Only a wrong RIFF/WAVE head or a missing or too short fmt
// chunk makes it fail; other damage is added to w.problems and the result is still true, so
// callers must look there too.
static bool ParseWavOf(FileReader& r, const std::string& path, WavFile* out, std::string* error) {
  WavFile& w = *out;
  w = WavFile{};
  w.path = path;
  w.fileSize = r.size();
  std::uint8_t head[12];
  if (!r.ReadAt(0, head, 12) || GetLE32(head) != kRiff || GetLE32(head + 8) != MakeFourCC("WAVE")) {
    *error = "not a WAV file";
    return false;
  }
  w.riffSize = GetLE32(head + 4);
  bool finished = w.riffSize != 0;
  // The size field leaves out the 8 bytes before the form type: a riffSize of 1036 puts the end of
  // the form at 1044. Zero marks a file that was never closed, and then the file's own size bounds
  // the walk.
  w.logicalEnd = finished ? std::uint64_t{w.riffSize} + 8 : w.fileSize;
  std::uint64_t end = std::min(w.logicalEnd, w.fileSize);
  std::uint64_t pos = 12;
  bool haveFmt = false, haveData = false;
  // The smaller of the two ends keeps a header that claims too much from sending the walk past the
  // file, and a chunk header needs 8 whole bytes.
  while (pos + 8 <= end) {
    std::uint32_t id = 0, size = 0;
    r.ReadLE32(pos, &id);
    r.ReadLE32(pos + 4, &size);
    std::uint64_t payload = pos + 8;
    if (id == MakeFourCC("fmt ")) {
      bool ok = false;
      // The size comes from the file, so the cap bounds what a damaged header can make this
      // allocate.
      std::vector<std::uint8_t> fmt = r.ReadBytes(payload, std::min<std::uint32_t>(size, 4096), &ok);
      if (!ok || fmt.size() < 16) {
        *error = "fmt chunk is cut off";
        return false;
      }
      w.formatTag = GetLE16(fmt.data());
      w.channels = GetLE16(fmt.data() + 2);
      w.samplesPerSec = GetLE32(fmt.data() + 4);
      w.avgBytesPerSec = GetLE32(fmt.data() + 8);
      w.blockAlign = GetLE16(fmt.data() + 12);
      w.bitsPerSample = GetLE16(fmt.data() + 14);
      // A plain 16-byte format has no cbSize; with 18 bytes or more, whatever follows cbSize is
      // kept as it is in extraFormat.
      if (fmt.size() >= 18) {
        w.cbSize = GetLE16(fmt.data() + 16);
        w.extraFormat.assign(fmt.begin() + 18, fmt.end());
      }
      haveFmt = true;
    } else if (id == MakeFourCC("fact")) {
      w.hasFact = true;
      r.ReadLE32(payload, &w.factValue);
    } else if (id == MakeFourCC("data")) {
      haveData = true;
      w.data = {id, pos, size};
      // No chunk can be located after a data chunk of unknown length, so the walk ends here.
      if (!finished || size == 0) {
        // An unfinished file: the audio runs to the end of what reached the disk.
        w.audioBytes = w.fileSize - payload;
        w.data.size = static_cast<std::uint32_t>(w.audioBytes);
        w.notes.push_back("the header sizes are zero: the recording was never closed");
        break;
      }
      w.audioBytes = size;
      if (payload + size > w.fileSize) w.problems.push_back("data chunk is cut off");
    } else if (id == kList && haveData) {
      std::uint8_t l[32] = {};
      if (size >= 124 && r.ReadAt(payload, l, 28) && GetLE32(l) == MakeFourCC("INFO") &&
          GetLE32(l + 4) == MakeFourCC("QXTZ")) {
        w.hasStartTime = true;
        w.startTimeTag = GetLE32(l + 12);
        w.info1 = GetLE32(l + 16);
        w.info2 = GetLE32(l + 20);
        // One byte longer than the 17 that are read, and zeroed, so the text is terminated even
        // when the field is full.
        char text[18] = {};
        r.ReadAt(payload + 24, text, 17);
        // Digits in a file of the recorder; whatever else is there shows
        // escaped, so text and JSON output stay valid.
        w.startTime = PrintableText(
            text, static_cast<std::size_t>(std::find(text, text + 17, '\0') - text));
      } else {
        w.extras.push_back({id, pos, size});
      }
    } else if (haveData) {
      w.extras.push_back({id, pos, size});
    }
    // After the data chunk the chunks lie unpadded; before it they are even.
    std::uint64_t next = payload + size;
    // haveData is already true for the data chunk itself, hence the second test: 1001 bytes of
    // audio are followed by one pad byte, while an odd chunk after them is not.
    if (!haveData || id == MakeFourCC("data")) next += size & 1u;
    // A data chunk that is too long was reported above against the file size; here it just ends
    // the loop.
    if (next > end && id != MakeFourCC("data")) {
      w.problems.push_back("chunk '" + FourCCString(id) + "' at " + Num(pos) +
                           " runs past the end of the RIFF form");
      break;
    }
    pos = next;
  }
  if (!haveFmt) {
    *error = "no fmt chunk";
    return false;
  }
  if (!haveData) w.problems.push_back("no data chunk");
  if (finished) {
    // A closed file may carry one LIST beyond the RIFF form. With logicalEnd at 1044 and a trailer
    // size of 100, the file should be 1044 + 8 + 100 = 1152 bytes long, and any other length is
    // reported.
    std::uint32_t tid = 0, tsize = 0;
    if (w.logicalEnd + 8 <= w.fileSize && r.ReadLE32(w.logicalEnd, &tid) && tid == kList &&
        r.ReadLE32(w.logicalEnd + 4, &tsize)) {
      w.hasTrailer = true;
      w.trailer = {tid, w.logicalEnd, tsize};
    }
    std::uint64_t want = w.logicalEnd + (w.hasTrailer ? 8 + std::uint64_t{w.trailer.size} : 0);
    if (w.logicalEnd > w.fileSize)
      w.problems.push_back("RIFF size says " + Num(w.logicalEnd) + " bytes, the file has " +
                           Num(w.fileSize));
    else if (want != w.fileSize)
      w.problems.push_back("file is " + Num(w.fileSize) + " bytes, a closed recording of this "
                           "content is " + Num(want));
  }
  w.closedCleanly = finished && w.problems.empty() && haveData;
  return true;
}

// ParseWavOf ignores the result of several reads, so the reader's failure state is checked once at
// the end. It overrides even a successful parse, and *out may then be partly filled.
bool ParseWav(FileReader& r, const std::string& path, WavFile* out, std::string* error) {
  // A failed read voids the answer (see DetectKind).
  FileReader::ReadAhead ahead(r);
  const bool ok = ParseWavOf(r, path, out, error);
  if (!r.failed()) return ok;
  *error = r.failure();
  return false;
}

}  // namespace qelavi
