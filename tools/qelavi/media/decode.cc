/*
 * Decodes a run of compressed frames to get the picture of the last one, and compresses such a
 * picture to JPEG. DecodeLast pulls the frames one by one through the caller's fetch function,
 * feeds them to libavcodec and passes the matching output to ToRgb; the Picture this fills has the
 * layout EncodeJpeg expects. No state is kept between calls, and failures return false with the
 * reason in *error.
 */
#include "media/decode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <turbojpeg.h>

#include <cstring>
#include <memory>

#include "media/av_util.h"

namespace qelavi::media {

namespace {

// libav's free functions take the address of a pointer and null it, so these deleters pass the
// address of their own copy.
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Source and target have the same size, so only the pixel format changes.
bool ToRgb(const AVFrame* f, Picture* out, std::string* error) {
  SwsContext* sws = sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format),
                                   f->width, f->height, AV_PIX_FMT_RGB24,
                                   SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
                                   nullptr, nullptr);
  if (!sws) {
    *error = "cannot convert the decoded picture's pixel format";
    return false;
  }
  out->width = f->width;
  out->height = f->height;
  // Three bytes per pixel without row padding: 320x240 takes 230400 bytes. The casts keep the
  // product out of int arithmetic.
  out->rgb.assign(static_cast<std::size_t>(f->width) * static_cast<std::size_t>(f->height) * 3, 0);
  std::uint8_t* dst[1] = {out->rgb.data()};
  int stride[1] = {f->width * 3};
  sws_scale(sws, f->data, f->linesize, 0, f->height, dst, stride);
  sws_freeContext(sws);
  return true;
}

}  // namespace

// Decoding starts at index 0, so that frame should be decodable on its own; later ones may depend
// on those before.
bool DecodeLast(VideoCodec codec, std::size_t count, const FrameFetch& fetch, Picture* out,
                std::string* error) {
  QuietLibav();
  const AVCodec* dec = avcodec_find_decoder(VideoCodecId(codec));
  if (!dec) {
    *error = std::string("this libavcodec has no ") + VideoCodecName(codec) + " decoder";
    return false;
  }
  std::unique_ptr<AVCodecContext, CodecFree> ctx(avcodec_alloc_context3(dec));
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
  if (!ctx || !frame || !pkt) {
    *error = "out of memory";
    return false;
  }
  // Must be set before opening; one thread avoids the output delay of frame threading.
  ctx->thread_count = 1;
  int r = avcodec_open2(ctx.get(), dec, nullptr);
  if (r < 0) {
    *error = std::string("cannot open the ") + VideoCodecName(codec) + " decoder: " + AvError(r);
    return false;
  }
  // Frames carry their position as timestamp, so the picture of the last
  // one is found even when the decoder reorders or delays its output.
  if (count == 0) {
    *error = "no frame data to decode";
    return false;
  }
  const std::int64_t last = static_cast<std::int64_t>(count - 1);
  bool found = false;
  auto drain = [&]() -> bool {
    for (;;) {
      // EAGAIN means the decoder wants more input and EOF that it is fully flushed; both end the
      // loop normally.
      const int rr = avcodec_receive_frame(ctx.get(), frame.get());
      if (rr == AVERROR(EAGAIN) || rr == AVERROR_EOF) return true;
      if (rr < 0) {
        *error = "decoding failed: " + AvError(rr);
        return false;
      }
      // With count 5 the wanted timestamp is 4; earlier pictures are decoded only as references
      // and dropped.
      if (frame->best_effort_timestamp == last || frame->pts == last) {
        if (!ToRgb(frame.get(), out, error)) return false;
        found = true;
      }
      av_frame_unref(frame.get());
    }
  };
  std::vector<std::uint8_t> f;
  for (std::size_t i = 0; i < count; ++i) {
    if (!fetch(i, &f, error)) return false;
    // An empty frame is skipped, but its index still counts, so later timestamps keep matching
    // positions.
    if (f.empty()) {
      if (i + 1 == count) {
        *error = "the last frame holds no picture";
        return false;
      }
      continue;
    }
    av_packet_unref(pkt.get());
    // This allocation includes the zeroed padding libavcodec may read past the data, which the
    // vector lacks.
    if (av_new_packet(pkt.get(), static_cast<int>(f.size())) < 0) {
      *error = "out of memory";
      return false;
    }
    std::memcpy(pkt->data, f.data(), f.size());
    pkt->pts = pkt->dts = static_cast<std::int64_t>(i);
    if (i == 0) pkt->flags |= AV_PKT_FLAG_KEY;
    r = avcodec_send_packet(ctx.get(), pkt.get());
    // A damaged frame in between is the decoder's to conceal; only the
    // picture asked for has to come out.
    if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_INVALIDDATA) {
      *error = "decoding failed: " + AvError(r);
      return false;
    }
    // Emptying the output after each packet leaves the decoder ready to accept the next.
    if (!drain()) return false;
  }
  // A null packet starts the flush, releasing pictures held back for reordering, possibly the
  // wanted one.
  avcodec_send_packet(ctx.get(), nullptr);
  if (!drain()) return false;
  if (!found) {
    *error = std::string("the ") + VideoCodecName(codec) + " decoder gave no picture for the frame";
    return false;
  }
  return true;
}

bool EncodeJpeg(const Picture& p, int quality, std::vector<std::uint8_t>* jpeg, std::string* error) {
  // tjCompress2 gets no buffer length, so a mismatch here would make it read out of bounds.
  if (p.width <= 0 || p.height <= 0 ||
      p.rgb.size() != static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height) * 3) {
    *error = "no picture to encode";
    return false;
  }
  tjhandle tj = tjInitCompress();
  if (!tj) {
    *error = "cannot start the JPEG encoder";
    return false;
  }
  // A null buffer makes TurboJPEG allocate the output, which tjFree must release.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  const int r = tjCompress2(tj, p.rgb.data(), p.width, 0, p.height, TJPF_RGB, &buf, &size,
                            TJSAMP_420, quality, TJFLAG_ACCURATEDCT);
  // The error text is read before the handle is destroyed.
  if (r != 0) {
    *error = std::string("JPEG encoding failed: ") + tjGetErrorStr2(tj);
    if (buf) tjFree(buf);
    tjDestroy(tj);
    return false;
  }
  jpeg->assign(buf, buf + size);
  tjFree(buf);
  tjDestroy(tj);
  return true;
}

}  // namespace qelavi::media
