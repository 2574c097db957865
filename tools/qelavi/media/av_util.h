// What the muxer and the decoder share of libavcodec: codec ids and error
// texts. Internal to media/.
#ifndef QELAVI_MEDIA_AV_UTIL_H_
#define QELAVI_MEDIA_AV_UTIL_H_

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <string>

#include "media/muxer.h"

namespace qelavi::media {

inline std::string AvError(int code) {
  char b[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, b, sizeof b);
  return b;
}

// libavformat's and libavcodec's own messages (estimated durations, a
// damaged slice concealed) stay off stderr: every failure comes back to the
// caller as a result with its reason, which the tool prints as one line.
inline void QuietLibav() {
  if (av_log_get_level() > AV_LOG_FATAL) av_log_set_level(AV_LOG_FATAL);
}

inline AVCodecID VideoCodecId(VideoCodec c) {
  switch (c) {
    case VideoCodec::kH264: return AV_CODEC_ID_H264;
    case VideoCodec::kHevc: return AV_CODEC_ID_HEVC;
    case VideoCodec::kMjpeg: return AV_CODEC_ID_MJPEG;
    case VideoCodec::kMpeg4: return AV_CODEC_ID_MPEG4;
  }
  return AV_CODEC_ID_NONE;
}

}  // namespace qelavi::media

#endif  // QELAVI_MEDIA_AV_UTIL_H_
