// The video codecs a recording can hold, named from the FOURCC of its video
// stream. Every piece that has to tell codecs apart (the camera sources, the
// containers going out, the live feeds of the web page) asks here, so that
// they all agree on which tags mean what.
#ifndef QELAVI_CODEC_VIDEO_CODEC_H_
#define QELAVI_CODEC_VIDEO_CODEC_H_

#include <cstdint>
#include <optional>

namespace qelavi {

enum class VideoCodec { kH264, kHevc, kMjpeg, kMpeg4 };

// The codec of a FOURCC, in any letter case: "H264" and "AVC1" H.264;
// "HEVC", "H265" and "HVC1" H.265; "MJPG" MJPEG; the MPEG-4 Part 2 tags
// "FMP4", "MP4V", "XVID", "DIVX" and "DX50". Nothing for anything else.
std::optional<VideoCodec> VideoCodecFromFourCC(std::uint32_t fourcc);

// The FOURCC a recording of this codec carries: "H264", "HEVC", "MJPG",
// "FMP4".
std::uint32_t FourCCOf(VideoCodec c);

const char* VideoCodecName(VideoCodec c);  // "H.264", "H.265", "MJPEG", "MPEG-4 video"

}  // namespace qelavi

#endif  // QELAVI_CODEC_VIDEO_CODEC_H_
