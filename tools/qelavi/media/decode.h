// Pictures of recorded frames: an H.264 or H.265 frame can only be decoded
// from the key frame before it, so the decoder is given every frame from that
// key frame on, in recorded order, and the last one's picture is encoded as
// a JPEG.
#ifndef QELAVI_MEDIA_DECODE_H_
#define QELAVI_MEDIA_DECODE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "media/muxer.h"

namespace qelavi::media {

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // width * height * 3 bytes, top row first
};

// Decodes `count` frames from a key frame (frame 0) on, in recorded order,
// and returns the picture of the last one. Frames are fetched one at a
// time, so a long run after a key frame is never held in memory at once:
// fetch(i, &data, error) gives frame i, or false (with *error set) to stop.
// Empty frames (gaps in a recording) are passed over. False, with a reason,
// when the decoder refuses the frames or gives no picture for the last one.
using FrameFetch = std::function<bool(std::size_t index, std::vector<std::uint8_t>* data,
                                      std::string* error)>;
bool DecodeLast(VideoCodec codec, std::size_t count, const FrameFetch& fetch, Picture* out,
                std::string* error);

// The picture as a baseline JPEG (4:2:0) of the given quality, 1 to 100.
bool EncodeJpeg(const Picture& p, int quality, std::vector<std::uint8_t>* jpeg, std::string* error);

}  // namespace qelavi::media

#endif  // QELAVI_MEDIA_DECODE_H_
