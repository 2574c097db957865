// Reading recordings: the AVI files of both writers and the WAV files of the
// WAV recorder and of the writer's audio-only mode. Pure parsing of the bytes
// on disk; nothing here writes. The bytes come through a FileReader
// (file_reader.h); the AVI parse is avi_parse.cc, the WAV parse
// wav_parse.cc, the recording mark avi_mark.cc.
#ifndef QELAVI_AVI_FILE_H_
#define QELAVI_AVI_FILE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/qel_types.h"
#include "recording/file_reader.h"

namespace qelavi {

// Offsets of the fixed recording layout: the movi list header always sits at
// 2036, its "movi" type at 2044 (the base of every idx1 offset), and the first
// chunk at 2048.
constexpr std::uint64_t kMoviListOffset = 2036;
constexpr std::uint64_t kMoviTypeOffset = 2044;
constexpr std::uint64_t kMoviDataOffset = 2048;
constexpr std::uint32_t kAviifKeyframe = 0x10;
constexpr std::uint32_t kMarkInterval = 300;
constexpr std::uint32_t kMarkVersion = 0x00010005;

// Fields of the main header, by their names in the format.
constexpr std::uint64_t kAvihTotalFramesOffset = 48;
constexpr std::uint64_t kRiffSizeOffset = 4;
constexpr std::uint64_t kMoviSizeOffset = 2040;
// Inside a strh payload.
constexpr std::uint64_t kStrhScale = 20;
constexpr std::uint64_t kStrhRate = 24;
constexpr std::uint64_t kStrhLength = 32;

struct Chunk {
  FOURCC id = 0;
  std::uint64_t offset = 0;  // file offset of the 8-byte header
  std::uint32_t size = 0;    // payload length, pad byte not counted
  std::uint64_t PayloadOffset() const { return offset + 8; }
  std::uint64_t End(bool padded) const { return offset + 8 + size + (padded ? (size & 1u) : 0); }
};

struct IndexEntry {
  FOURCC id = 0;
  std::uint32_t flags = 0;
  std::uint32_t offset = 0;  // chunk header offset minus 2044
  std::uint32_t length = 0;
  bool operator==(const IndexEntry&) const = default;
};

enum class StreamKind { kVideo, kPrivateData, kAudio, kGps, kOther };

struct Stream {
  StreamKind kind = StreamKind::kOther;
  FOURCC type = 0;
  FOURCC handler = 0;
  std::uint64_t strhOffset = 0;  // file offset of the strh payload
  std::uint32_t scale = 0, rate = 0, length = 0, suggestedBuffer = 0, sampleSize = 0;
  std::vector<std::uint8_t> format;  // strf payload
  // Video (BITMAPINFOHEADER)
  std::int32_t width = 0, height = 0;
  std::uint16_t bitCount = 0;
  FOURCC compression = 0;
  // Audio (WAVEFORMATEX)
  std::uint16_t formatTag = 0, channels = 0, blockAlign = 0, bitsPerSample = 0, cbSize = 0;
  std::uint32_t samplesPerSec = 0, avgBytesPerSec = 0;
};

struct Frame {
  std::size_t video = 0;  // indices into AviFile::movi
  std::size_t data = 0;
  bool key = false;
};

struct Mark {
  std::uint32_t interval = 0, version = 0, counter = 0;
  std::vector<std::uint8_t> bytes;  // the whole payload, "mark" included
};

struct AviFile {
  std::string path;
  std::uint64_t fileSize = 0;
  std::uint32_t riffSize = 0;
  // avih
  std::uint32_t microSecPerFrame = 0, maxBytesPerSec = 0, avihFlags = 0, totalFrames = 0,
                streamsDeclared = 0, width = 0, height = 0;
  std::vector<Stream> streams;
  int videoStream = -1, dataStream = -1, audioStream = -1, gpsStream = -1;
  std::uint64_t junkOffset = 0;
  std::uint32_t junkSize = 0;
  std::uint32_t moviSize = 0;  // as stored at 2040

  std::vector<Chunk> movi;        // every complete chunk found in movi, in file order
  std::uint64_t moviEnd = 0;      // end of the last complete chunk (pad included)
  std::string moviStop;           // why the walk ended
  std::vector<Frame> frames;      // video chunk + its private-data chunk
  std::vector<std::size_t> audio; // indices into movi
  std::vector<std::size_t> gps;
  std::size_t keyFrames = 0;
  std::uint64_t audioBytes = 0;
  std::vector<std::size_t> strayChunks;  // video without data, data without video

  bool hasIdx1 = false;
  bool idx1Complete = false;
  Chunk idx1;
  std::vector<IndexEntry> index;

  std::uint64_t logicalEnd = 0;  // riffSize + 8 when the RIFF size is set
  std::vector<Chunk> extras;     // after idx1, unpadded
  bool hasTrailer = false;
  Chunk trailer;
  std::optional<Mark> mark;
  std::uint64_t expectedLength = 0;  // length a finished file would have

  bool finished = false;  // the RIFF size is set: the header claims a close
  bool closedCleanly = false;
  std::vector<std::string> problems;  // anything inconsistent
  // Damage to the header's structure (streams, JUNK filler): nothing a
  // writer's interrupted close leaves, and nothing a repair mends.
  std::vector<std::string> headerProblems;
  std::vector<std::string> notes;     // harmless peculiarities worth showing
};

struct WavFile {
  std::string path;
  std::uint64_t fileSize = 0;
  std::uint32_t riffSize = 0;
  std::uint16_t formatTag = 0, channels = 0, blockAlign = 0, bitsPerSample = 0, cbSize = 0;
  std::uint32_t samplesPerSec = 0, avgBytesPerSec = 0;
  std::vector<std::uint8_t> extraFormat;
  std::uint32_t factValue = 0;
  bool hasFact = false;
  Chunk data;
  std::uint64_t audioBytes = 0;  // bytes of the data chunk that hold audio
  bool hasStartTime = false;
  std::string startTime;  // the 17-digit text
  std::uint32_t info1 = 0, info2 = 0, startTimeTag = 0;
  std::vector<Chunk> extras;
  bool hasTrailer = false;
  Chunk trailer;
  std::uint64_t logicalEnd = 0;
  bool closedCleanly = false;
  std::vector<std::string> problems;
  std::vector<std::string> notes;
};

enum class FileKind { kAvi, kWav, kUnknown };

// Looks at the first 12 bytes. `why` says what was found for kUnknown.
FileKind DetectKind(FileReader& r, std::string* why);

// Parses an AVI recording. False (with error) only for files that are not a
// recording of this layout at all; damage is reported in problems.
bool ParseAvi(FileReader& r, const std::string& path, AviFile* out, std::string* error);
// The header and its streams and, for a closed recording, the idx1 that the
// movi size points at, without walking movi: what a listing needs of a file
// that may hold hours of frames. movi and frames stay empty; the caller
// checks idx1 against the chunks it names. False as for ParseAvi.
bool ParseAviHeader(FileReader& r, const std::string& path, AviFile* out, std::string* error);
bool ParseWav(FileReader& r, const std::string& path, WavFile* out, std::string* error);

// The idx1 entries a writer's close would produce for these chunks: every
// frame pair in order, then the audio entries, then the GPS entries.
std::vector<IndexEntry> ExpectedIndex(const AviFile& f);

// Recomputes the recording mark from the frames' chunks as stored in the
// file. Empty on a read error.
std::vector<std::uint8_t> ComputeMark(FileReader& r, const AviFile& f, std::string* error);

std::string FourCCString(FOURCC id);  // printable, "\x01" style escapes
// The same text held in place, for printing many without an allocation.
struct FourCCText {
  char text[17];  // each of the 4 bytes takes at most 4 characters; NUL-terminated
};
FourCCText FourCCChars(FOURCC id);
std::string PrintableText(const char* bytes, std::size_t count);  // the same for any bytes
bool IsJpeg(const std::vector<std::uint8_t>& bytes);

}  // namespace qelavi

#endif  // QELAVI_AVI_FILE_H_
