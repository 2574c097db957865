#include "mjpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

namespace qelavi {

namespace {

// 3x5 digits, one row per 3 bits.
constexpr std::uint8_t kDigits[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};

constexpr std::uint8_t kBars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235},
                                      {16, 235, 16},   {235, 16, 235}, {235, 16, 16},
                                      {16, 16, 235},   {16, 16, 16}};

}  // namespace

TestPattern::TestPattern(int width, int height, int quality)
    : width_(width), height_(height), quality_(quality),
      rgb_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3) {
  tj_ = tjInitCompress();
}

TestPattern::~TestPattern() {
  if (tj_) tjDestroy(static_cast<tjhandle>(tj_));
}

void TestPattern::Draw(std::uint32_t n, int camera) {
  const int w = width_, h = height_;
  auto put = [&](int x, int y, const std::uint8_t* c) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    std::uint8_t* p = rgb_.data() + (static_cast<std::size_t>(y) * w + x) * 3;
    p[0] = c[0];
    p[1] = c[1];
    p[2] = c[2];
  };
  const int barWidth = std::max(1, w / 8);
  const int shift = static_cast<int>((n * 4u) % static_cast<std::uint32_t>(w));
  const int barsBottom = h * 2 / 3;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (y < barsBottom) {
        int bar = ((x + shift) / barWidth + camera) % 8;
        put(x, y, kBars[bar]);
      } else {
        // A grey ramp that moves the other way.
        std::uint8_t g = static_cast<std::uint8_t>(((x + w - shift) * 255 / w) & 0xFF);
        std::uint8_t c[3] = {g, g, g};
        put(x, y, c);
      }
    }
  }
  // Bouncing box.
  const int box = std::max(2, std::min(w, h) / 5);
  const int spanX = std::max(1, w - box), spanY = std::max(1, barsBottom - box);
  int bx = static_cast<int>((n * 3u) % (2u * spanX));
  int by = static_cast<int>((n * 2u) % (2u * spanY));
  if (bx >= spanX) bx = 2 * spanX - bx;
  if (by >= spanY) by = 2 * spanY - by;
  const std::uint8_t boxColour[3] = {static_cast<std::uint8_t>(40 + 60 * (camera % 4)), 20, 120};
  for (int y = by; y < by + box; ++y)
    for (int x = bx; x < bx + box; ++x) put(x, y, boxColour);
  // Frame number, large, on a black plate.
  char text[16];
  std::snprintf(text, sizeof text, "%u", n);
  const int digits = static_cast<int>(std::strlen(text));
  const int scale = std::max(1, h / 24);
  const int plateX = scale, plateY = h - 7 * scale;
  const std::uint8_t black[3] = {0, 0, 0}, white[3] = {255, 255, 255};
  for (int y = plateY; y < plateY + 7 * scale && y < h; ++y)
    for (int x = plateX; x < plateX + (digits * 4 + 1) * scale; ++x) put(x, y, black);
  for (int d = 0; d < digits; ++d) {
    const std::uint8_t* glyph = kDigits[text[d] - '0'];
    for (int row = 0; row < 5; ++row)
      for (int col = 0; col < 3; ++col)
        if (glyph[row] & (4 >> col))
          for (int yy = 0; yy < scale; ++yy)
            for (int xx = 0; xx < scale; ++xx)
              put(plateX + (1 + d * 4 + col) * scale + xx, plateY + (1 + row) * scale + yy, white);
  }
}

bool TestPattern::Encode(std::uint32_t n, int camera, std::vector<std::uint8_t>* jpeg,
                         std::string* error) {
  if (!tj_) {
    *error = "cannot start the JPEG encoder";
    return false;
  }
  Draw(n, camera);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(static_cast<tjhandle>(tj_), rgb_.data(), width_, 0, height_, TJPF_RGB, &out,
                  &size, TJSAMP_420, quality_, TJFLAG_FASTDCT) != 0) {
    *error = std::string("JPEG encoding failed: ") + tjGetErrorStr2(static_cast<tjhandle>(tj_));
    if (out) tjFree(out);
    return false;
  }
  jpeg->assign(out, out + size);
  tjFree(out);
  return true;
}

bool JpegSize(const std::vector<std::uint8_t>& jpeg, int* width, int* height) {
  tjhandle h = tjInitDecompress();
  if (!h) return false;
  int sub = 0, cs = 0;
  bool ok = tjDecompressHeader3(h, jpeg.data(), static_cast<unsigned long>(jpeg.size()), width,
                                height, &sub, &cs) == 0;
  tjDestroy(h);
  return ok;
}

bool MjpegSplitter::Fill() {
  if (eof_) return false;
  if (start_ > 0 && start_ >= end_ / 2) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  const std::size_t kChunk = readSize_;
  if (capacity_ - end_ < kChunk) {
    // Room for one more read; the bytes past end_ are never looked at, so
    // the new room is not cleared.
    const std::size_t want = std::max(capacity_ * 2, end_ + kChunk);
    std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[want]);
    if (end_) std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    capacity_ = want;
  }
  in_.read(reinterpret_cast<char*>(buf_.get() + end_), kChunk);
  const std::size_t got = static_cast<std::size_t>(in_.gcount());
  end_ += got;
  // A read that comes back short has met the end of the stream (or failed):
  // the next one would return nothing.
  if (got < kChunk) eof_ = true;
  return got > 0;
}

bool MjpegSplitter::Byte(std::size_t at, std::uint8_t* b) {
  if (at >= kMaxImageBytes) {
    // No camera frame is this large: a stream that never ends its image
    // would otherwise be held in memory whole.
    tooLarge_ = true;
    return false;
  }
  while (start_ + at >= end_)
    if (!Fill()) return false;
  *b = buf_[start_ + at];
  return true;
}

bool MjpegSplitter::FindFF(std::size_t* q) {
  for (;;) {
    if (*q >= kMaxImageBytes) {
      tooLarge_ = true;
      return false;
    }
    if (start_ + *q >= end_) {
      if (!Fill()) return false;
      continue;
    }
    const std::size_t from = start_ + *q;
    const std::size_t limit = std::min(end_, start_ + kMaxImageBytes);
    const void* ff = std::memchr(buf_.get() + from, 0xFF, limit - from);
    if (ff) {
      *q = static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - buf_.get()) - start_;
      return true;
    }
    *q = limit - start_;
  }
}

bool MjpegSplitter::Next(std::vector<std::uint8_t>* jpeg, std::string* error) {
  for (;;) {
    // Find the start-of-image marker: bytes up to the next FF are skipped
    // at once.
    std::uint8_t a = 0, b = 0;
    if (!Byte(0, &a)) return false;
    if (a != 0xFF) {
      const void* ff = std::memchr(buf_.get() + start_, 0xFF, end_ - start_);
      const std::size_t n =
          ff ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - buf_.get()) - start_
             : end_ - start_;
      start_ += n;
      skipped_ += n;
      continue;
    }
    if (!Byte(1, &b)) {
      skipped_ += end_ - start_;
      start_ = end_;
      return false;
    }
    if (b != 0xD8) {
      ++start_;
      ++skipped_;
      continue;
    }
    // Walk the segments up to end-of-image. Positions are relative to start_,
    // which stays put while more input arrives.
    std::size_t q = 2;
    bool corrupt = false, cut = false, done = false;
    while (!done && !corrupt && !cut) {
      std::uint8_t c = 0, m = 0;
      if (!Byte(q, &c)) { cut = true; break; }
      if (c != 0xFF) { corrupt = true; break; }
      do {
        ++q;
        if (!Byte(q, &m)) { cut = true; break; }
      } while (m == 0xFF);
      if (cut) break;
      ++q;  // past the marker byte
      if (m == 0xD9) {
        done = true;
      } else if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
        // no length
      } else if (m == 0x00 || m == 0xD8) {
        corrupt = true;
      } else {
        std::uint8_t hi = 0, lo = 0;
        if (!Byte(q, &hi) || !Byte(q + 1, &lo)) { cut = true; break; }
        std::size_t len = (std::size_t{hi} << 8) | lo;
        if (len < 2) { corrupt = true; break; }
        q += len;
        if (m == 0xDA) {
          // Entropy-coded data runs to the next marker that is neither a
          // stuffed zero nor a restart marker.
          for (;;) {
            std::uint8_t y = 0;
            if (!FindFF(&q)) { cut = true; break; }
            if (!Byte(q + 1, &y)) { cut = true; break; }
            if (y == 0x00 || (y >= 0xD0 && y <= 0xD7)) { q += 2; continue; }
            if (y == 0xFF) { ++q; continue; }
            break;  // q is at the FF of the next marker
          }
        }
      }
    }
    if (done) {
      jpeg->assign(buf_.get() + start_, buf_.get() + start_ + q);
      start_ += q;
      return true;
    }
    if (cut) {
      *error = tooLarge_ ? "an image of the stream runs past " +
                               std::to_string(kMaxImageBytes >> 20) + " MiB without its end marker"
                         : "the last image of the stream is cut off";
      skipped_ += end_ - start_;
      start_ = end_;
      return false;
    }
    // Not a JPEG after all: look for the next start marker.
    start_ += 2;
    skipped_ += 2;
  }
}

}  // namespace qelavi
