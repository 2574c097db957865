// An independent reader of the recordings the writers finish, written from
// the file layout (not from the writers' code), for the tests to check what
// reached the disk:
//
//   0     "RIFF" size "AVI "
//   12    "LIST" size "hdrl" ...          the 2048-byte header
//   2036  "LIST" size "movi"
//   2048  the frames' chunks, each padded to an even length with a zero
//   ...   "idx1" size, 16 bytes an entry (offsets from the "movi" type)
//   ...   extra chunks up to the end of the RIFF form, never padded
//   ...   an optional trailer after the RIFF form, which ends the file
//
// Every structural fault is an error with a reason; nothing of the layout is
// taken on trust.
#ifndef QEL_TESTS_SUPPORT_AVI_CHECK_H_
#define QEL_TESTS_SUPPORT_AVI_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/riff_layout.h"

namespace qeltest {

// Where the fields of the header are. The RIFF form and the main header
// (avih) sit at fixed offsets; each stream has a stream list (LIST "strl":
// strh, then strf) whose fields sit at fixed offsets from the list's start;
// the video stream's list comes first, at 88, the private-data stream's
// after it, at 212 unless extra video data lengthens the video format.
namespace avi {
constexpr std::size_t kHdrlListOffset = 12;
constexpr std::size_t kHdrlSizeOffset = 16;
constexpr std::size_t kHdrlTypeOffset = 20;  // "hdrl"; the hdrl size counts from here
constexpr std::size_t kAvihOffset = 24;      // "avih"
constexpr std::size_t kAvihSizeOffset = 28;
constexpr std::size_t kAvihSize = 56;
constexpr std::size_t kAvihMicroSecPerFrameOffset = 32;
constexpr std::size_t kAvihMaxBytesPerSecOffset = 36;
constexpr std::size_t kAvihFlagsOffset = 44;
constexpr std::size_t kAvihTotalFramesOffset = 48;
constexpr std::size_t kAvihStreamsOffset = 56;
constexpr std::size_t kAvihSuggestedBufferSizeOffset = 60;
constexpr std::size_t kAvihWidthOffset = 64;
constexpr std::size_t kAvihHeightOffset = 68;

// Within a stream list, from its "LIST".
constexpr std::size_t kStrlSizeInList = 4;
constexpr std::size_t kStrlTypeInList = 8;  // "strl"
constexpr std::size_t kStrhInList = 12;     // "strh"
constexpr std::size_t kStrhSizeInList = 16;
constexpr std::size_t kStrhSize = 56;
constexpr std::size_t kStrhTypeInList = 20;     // "vids", "auds", "txts"
constexpr std::size_t kStrhHandlerInList = 24;  // the codec's FOURCC
constexpr std::size_t kStrhScaleInList = 40;
constexpr std::size_t kStrhRateInList = 44;
constexpr std::size_t kStrhLengthInList = 52;
constexpr std::size_t kStrhSuggestedBufferSizeInList = 56;
constexpr std::size_t kStrhQualityInList = 60;
constexpr std::size_t kStrhSampleSizeInList = 64;
constexpr std::size_t kStrhFrameRightInList = 72;   // 16 bits
constexpr std::size_t kStrhFrameBottomInList = 74;  // 16 bits
constexpr std::size_t kStrfInList = 76;             // "strf"
constexpr std::size_t kStrfSizeInList = 80;
constexpr std::size_t kStrfDataInList = 84;

// Within a strf's BITMAPINFOHEADER (video) or WAVEFORMATEX (audio).
using namespace riff;

// The video stream's list and its fields.
constexpr std::size_t kVideoStrlOffset = 88;
constexpr std::size_t kVideoStrlSizeOffset = kVideoStrlOffset + kStrlSizeInList;
constexpr std::size_t kVideoStrhTypeOffset = kVideoStrlOffset + kStrhTypeInList;
constexpr std::size_t kVideoStrhHandlerOffset = kVideoStrlOffset + kStrhHandlerInList;
constexpr std::size_t kVideoStrhScaleOffset = kVideoStrlOffset + kStrhScaleInList;
constexpr std::size_t kVideoStrhRateOffset = kVideoStrlOffset + kStrhRateInList;
constexpr std::size_t kVideoStrhLengthOffset = kVideoStrlOffset + kStrhLengthInList;
constexpr std::size_t kVideoStrhSuggestedBufferSizeOffset =
    kVideoStrlOffset + kStrhSuggestedBufferSizeInList;
constexpr std::size_t kVideoStrhFrameRightOffset = kVideoStrlOffset + kStrhFrameRightInList;
constexpr std::size_t kVideoStrhFrameBottomOffset = kVideoStrlOffset + kStrhFrameBottomInList;
constexpr std::size_t kVideoStrfSizeOffset = kVideoStrlOffset + kStrfSizeInList;
constexpr std::size_t kVideoStrfOffset = kVideoStrlOffset + kStrfDataInList;  // 172
constexpr std::size_t kVideoStrfWidthOffset = kVideoStrfOffset + kBiWidthInFormat;
constexpr std::size_t kVideoStrfHeightOffset = kVideoStrfOffset + kBiHeightInFormat;
constexpr std::size_t kVideoStrfCompressionOffset = kVideoStrfOffset + kBiCompressionInFormat;
constexpr std::size_t kVideoStrfSizeImageOffset = kVideoStrfOffset + kBiSizeImageInFormat;
// Extra video data (type 0) follows the BITMAPINFOHEADER.
constexpr std::size_t kVideoExtraOffset = kVideoStrfOffset + kBitmapInfoSize;  // 212

// The private-data stream's list (the second stream) in a plain header.
constexpr std::size_t kDataStrlOffset = 212;
constexpr std::size_t kDataStrhLengthOffset = kDataStrlOffset + kStrhLengthInList;  // 264
// The list after it (audio, or GPS without audio) in a plain header.
constexpr std::size_t kThirdStrlOffset = 300;
constexpr std::size_t kAudioStrhLengthOffset = kThirdStrlOffset + kStrhLengthInList;  // 352
// The JUNK chunk that fills a two-stream header up to the movi list.
constexpr std::size_t kTwoStreamJunkOffset = 300;

constexpr std::size_t kMoviListOffset = 2036;  // "LIST"
constexpr std::size_t kMoviSizeOffset = 2040;
constexpr std::size_t kMoviTypeOffset = 2044;  // "movi"; idx1 offsets count from here
constexpr std::size_t kHeaderSize = 2048;      // the first frame chunk
constexpr std::size_t kIndexEntrySize = 16;
constexpr std::uint32_t kIndexKeyFrame = 0x10;
}  // namespace avi

struct AviChunk {
  std::string id;
  std::uint32_t offset = 0;  // file offset of the chunk header
  std::uint32_t size = 0;
  Bytes payload;
};

struct AviIndexEntry {
  std::string id;
  std::uint32_t flags = 0;
  std::uint32_t offset = 0;  // from the "movi" type at 2044
  std::uint32_t length = 0;
};

struct AviLayout {
  std::string error;  // empty when the file is a finished recording
  Bytes bytes;        // the whole file
  std::uint64_t length = 0;
  std::uint32_t riffSize = 0;
  std::uint32_t moviSize = 0;
  std::vector<AviChunk> movi;
  std::uint32_t idx1Offset = 0;  // file offset of the idx1 header
  std::uint32_t idx1Size = 0;
  std::vector<AviIndexEntry> idx1;
  std::vector<AviChunk> extras;
  bool hasTrailer = false;
  AviChunk trailer;

  bool ok() const { return error.empty(); }
  // A 32-bit field of the file (of the header, mostly).
  std::uint32_t H32(std::size_t offset) const { return Le32(bytes, offset); }
  Bytes Header() const {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(avi::kHeaderSize));
  }
};

// Where the movi list ends. The recording writer keeps the movi size in step
// with the chunks; the legacy writer leaves it as it was at its last header
// write (0 in a recording of audio alone), so its recordings are walked from
// 2048 up to the idx1 chunk instead.
enum class MoviEnd { kBySize, kAtIdx1 };

inline AviLayout CheckAvi(const Bytes& b, MoviEnd moviEnd = MoviEnd::kBySize) {
  AviLayout a;
  a.bytes = b;
  a.length = b.size();
  auto fail = [&](const std::string& why) {
    a.error = why;
    return a;
  };
  auto chunkAt = [&](std::uint64_t p) {
    AviChunk c;
    c.id = IdAt(b, p);
    c.offset = static_cast<std::uint32_t>(p);
    c.size = Le32(b, p + 4);
    return c;
  };
  auto payloadOf = [&](AviChunk* c) {
    c->payload.assign(b.begin() + static_cast<std::ptrdiff_t>(c->offset + 8),
                      b.begin() + static_cast<std::ptrdiff_t>(c->offset + 8 + std::uint64_t{c->size}));
  };
  if (b.size() < avi::kHeaderSize + 8) return fail("shorter than the header and idx1");
  if (IdAt(b, 0) != "RIFF" || IdAt(b, avi::kFormTypeOffset) != "AVI ")
    return fail("no RIFF AVI form");
  if (IdAt(b, avi::kHdrlListOffset) != "LIST" || IdAt(b, avi::kHdrlTypeOffset) != "hdrl")
    return fail("no hdrl list");
  if (IdAt(b, avi::kMoviListOffset) != "LIST" || IdAt(b, avi::kMoviTypeOffset) != "movi")
    return fail("no movi list at 2036");
  a.riffSize = Le32(b, avi::kRiffSizeOffset);
  a.moviSize = Le32(b, avi::kMoviSizeOffset);
  const std::uint64_t riffEnd = 8ull + a.riffSize;
  if (riffEnd > b.size()) return fail("RIFF size past the end of the file");
  const bool bySize = moviEnd == MoviEnd::kBySize;
  const std::uint64_t end = bySize ? std::uint64_t{avi::kMoviTypeOffset} + a.moviSize : riffEnd;

  std::uint64_t p = avi::kHeaderSize;
  while (p < end) {
    if (p + 8 > end) return fail("movi chunk header past the movi end");
    if (!bySize && IdAt(b, p) == "idx1") break;
    AviChunk c = chunkAt(p);
    const std::uint64_t pad = c.size & 1u;
    if (p + 8 + c.size + pad > end) return fail("movi chunk past the movi end");
    if (pad && b[p + 8 + c.size] != 0) return fail("pad byte not zero");
    payloadOf(&c);
    p += 8 + c.size + pad;
    a.movi.push_back(std::move(c));
  }
  if (bySize && p != end) return fail("movi chunks overrun the movi size");
  if (p + 8 > riffEnd || IdAt(b, p) != "idx1") return fail("no idx1 after movi");
  a.idx1Offset = static_cast<std::uint32_t>(p);
  a.idx1Size = Le32(b, p + 4);
  if (a.idx1Size % avi::kIndexEntrySize != 0 || p + 8 + a.idx1Size > riffEnd)
    return fail("bad idx1 size");
  for (std::uint32_t i = 0; i < a.idx1Size / avi::kIndexEntrySize; ++i) {
    const std::size_t e = p + 8 + avi::kIndexEntrySize * i;
    a.idx1.push_back({IdAt(b, e), Le32(b, e + 4), Le32(b, e + 8), Le32(b, e + 12)});
  }
  p += 8 + a.idx1Size;

  while (p < riffEnd) {
    if (p + 8 > riffEnd) return fail("extra chunk header past the RIFF end");
    AviChunk c = chunkAt(p);
    if (p + 8 + c.size > riffEnd) return fail("extra chunk past the RIFF end");
    payloadOf(&c);
    p += 8 + c.size;
    a.extras.push_back(std::move(c));
  }
  if (p != riffEnd) return fail("RIFF size does not end after the last chunk");

  if (b.size() > riffEnd) {
    if (b.size() < riffEnd + 8) return fail("partial trailer");
    a.hasTrailer = true;
    a.trailer = chunkAt(p);
    if (riffEnd + 8 + a.trailer.size != b.size()) return fail("file does not end after the trailer");
    payloadOf(&a.trailer);
  }
  return a;
}

}  // namespace qeltest

#endif  // QEL_TESTS_SUPPORT_AVI_CHECK_H_
