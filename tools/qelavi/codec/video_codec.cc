/*
 * Translates between FOURCC tags, codecs and display names; several tags read as one codec but
 * each codec has a single tag going out, so XVID comes back as FMP4.
 */
#include "codec/video_codec.h"

namespace qelavi {

namespace {

// The FOURCC in upper case: the tags are written either way by different
// encoders and muxers.
std::uint32_t Upper(std::uint32_t fourcc) {
  std::uint32_t out = 0;
  for (int i = 0; i < 4; ++i) {
    // Byte by byte from the low end: "h264", 0x34363268, becomes 0x34363248, the digits untouched.
    std::uint32_t c = (fourcc >> (8 * i)) & 0xFF;
    if (c >= 'a' && c <= 'z') c -= 32;
    out |= c << (8 * i);
  }
  return out;
}

// The first character lands in the lowest byte. Going through unsigned char keeps a character
// above 0x7F from spreading its sign into the higher bytes. s must hold at least four characters.
constexpr std::uint32_t Tag(const char* s) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}

}  // namespace

std::optional<VideoCodec> VideoCodecFromFourCC(std::uint32_t fourcc) {
  struct Entry {
    const char* tag;
    VideoCodec codec;
  };
  static const Entry kTags[] = {
      {"H264", VideoCodec::kH264},  {"AVC1", VideoCodec::kH264},  {"HEVC", VideoCodec::kHevc},
      {"H265", VideoCodec::kHevc},  {"HVC1", VideoCodec::kHevc},  {"MJPG", VideoCodec::kMjpeg},
      {"FMP4", VideoCodec::kMpeg4}, {"MP4V", VideoCodec::kMpeg4}, {"XVID", VideoCodec::kMpeg4},
      {"DIVX", VideoCodec::kMpeg4}, {"DX50", VideoCodec::kMpeg4},
  };
  // Only the input is folded, so table entries must be in upper case to match at all.
  const std::uint32_t upper = Upper(fourcc);
  for (const Entry& e : kTags)
    if (upper == Tag(e.tag)) return e.codec;
  return std::nullopt;
}

std::uint32_t FourCCOf(VideoCodec c) {
  switch (c) {
    case VideoCodec::kH264: return Tag("H264");
    case VideoCodec::kHevc: return Tag("HEVC");
    case VideoCodec::kMjpeg: return Tag("MJPG");
    case VideoCodec::kMpeg4: return Tag("FMP4");
  }
  return 0;
}

const char* VideoCodecName(VideoCodec c) {
  switch (c) {
    case VideoCodec::kH264: return "H.264";
    case VideoCodec::kHevc: return "H.265";
    case VideoCodec::kMjpeg: return "MJPEG";
    case VideoCodec::kMpeg4: return "MPEG-4 video";
  }
  return "video";
}

}  // namespace qelavi
