/*
 * Writes and parses a fixed-width text record of a frame's times, sequence number and flags, which
 * a second record with a presentation offset may follow. Encoder and decoder share the column
 * constants, and the Put and Get helpers mirror each other, so a change to one side needs the same
 * on the other. A malformed first record fails the decoding, while a malformed second one just
 * counts as offset 0.
 */
#include "frame_time.h"

#include <cstring>

namespace qelavi {

namespace {

constexpr char kPrefix[] = "QTIM1 ";
constexpr char kOffsetPrefix[] = "QCTS1 ";
constexpr std::size_t kOffsetValueAt = 6, kOffsetPadAt = 26;
// A signed field takes 20 columns, sign included: wall time fills 6 to 25, a space sits at 26, and
// the next field starts at 27. The byte before each later field is that separator.
constexpr std::size_t kWallAt = 6, kPtsAt = 27, kSequenceAt = 48, kFlagsAt = 59;
constexpr std::size_t kSignedDigits = 19;

// Sign and 19 digits: every 64-bit value, INT64_MIN included.
void PutSigned(std::uint8_t* at, std::int64_t v) {
  // Negating as unsigned is defined for INT64_MIN too, whose magnitude 2^63 does not fit a signed
  // 64-bit value.
  std::uint64_t m = v < 0 ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
  at[0] = v < 0 ? '-' : '+';
  for (std::size_t i = kSignedDigits; i > 0; --i, m /= 10) at[i] = static_cast<std::uint8_t>('0' + m % 10);
}

void PutDigits(std::uint8_t* at, std::size_t n, std::uint64_t v) {
  // Filled from the last digit back, with leading zeros; digits beyond n would be dropped, but ten
  // hold any 32-bit sequence number.
  for (std::size_t i = n; i > 0; --i, v /= 10) at[i - 1] = static_cast<std::uint8_t>('0' + v % 10);
}

bool GetDigits(const std::uint8_t* at, std::size_t n, std::uint64_t* v) {
  std::uint64_t r = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (at[i] < '0' || at[i] > '9') return false;
    const std::uint64_t d = at[i] - '0';
    // Tests whether r * 10 + d would pass UINT64_MAX before computing it, since the product would
    // wrap silently.
    if (r > (UINT64_MAX - d) / 10) return false;
    r = r * 10 + d;
  }
  *v = r;
  return true;
}

// Only the form PutSigned writes: no "-0", nothing outside 64 bits.
bool GetSigned(const std::uint8_t* at, std::int64_t* v) {
  std::uint64_t m;
  if ((at[0] != '+' && at[0] != '-') || !GetDigits(at + 1, kSignedDigits, &m)) return false;
  if (at[0] == '+') {
    if (m > static_cast<std::uint64_t>(INT64_MAX)) return false;
    *v = static_cast<std::int64_t>(m);
    return true;
  }
  // Minus allows a magnitude one larger than plus does, for INT64_MIN. The value is then negated
  // in unsigned form: 5 gives ~4, which is -5.
  if (m == 0 || m > static_cast<std::uint64_t>(INT64_MAX) + 1) return false;
  *v = static_cast<std::int64_t>(~(m - 1));
  return true;
}

}  // namespace

void EncodeFrameTime(const FrameTime& t, std::uint8_t out[kFrameTimeSize]) {
  std::memcpy(out, kPrefix, 6);
  PutSigned(out + kWallAt, t.wallUs);
  out[kPtsAt - 1] = ' ';
  PutSigned(out + kPtsAt, t.ptsUs);
  out[kSequenceAt - 1] = ' ';
  PutDigits(out + kSequenceAt, 10, t.sequence);
  out[kFlagsAt - 1] = ' ';
  static const char kHex[] = "0123456789abcdef";
  // Highest four bits first, by shifts of 12, 8, 4 and 0: 0x01af is written as "01af".
  for (int i = 0; i < 4; ++i) out[kFlagsAt + i] = static_cast<std::uint8_t>(kHex[(t.flags >> (12 - 4 * i)) & 0xF]);
  out[kFrameTimeSize - 1] = '\n';
}

std::size_t EncodeFrameTimeWithOffset(const FrameTime& t, std::uint8_t out[kFrameTimeMaxSize]) {
  EncodeFrameTime(t, out);
  // Without a positive offset the rest of out is left untouched, so the returned size tells how
  // many bytes are valid.
  if (t.ptsOffsetUs <= 0) return kFrameTimeSize;
  std::uint8_t* o = out + kFrameTimeSize;
  std::memcpy(o, kOffsetPrefix, 6);
  PutSigned(o + kOffsetValueAt, t.ptsOffsetUs);
  std::memset(o + kOffsetPadAt, ' ', kFrameTimeOffsetSize - 1 - kOffsetPadAt);
  o[kFrameTimeOffsetSize - 1] = '\n';
  return kFrameTimeMaxSize;
}

namespace {

// The presentation offset after a record, or 0 when the bytes are not
// exactly its form.
std::int64_t DecodeOffset(const std::uint8_t* o) {
  if (std::memcmp(o, kOffsetPrefix, 6) != 0 || o[kFrameTimeOffsetSize - 1] != '\n') return 0;
  for (std::size_t i = kOffsetPadAt; i + 1 < kFrameTimeOffsetSize; ++i)
    if (o[i] != ' ') return 0;
  std::int64_t v = 0;
  if (!GetSigned(o + kOffsetValueAt, &v) || v < 0) return 0;
  return v;
}

}  // namespace

std::optional<FrameTime> DecodeFrameTime(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size < kFrameTimeSize) return std::nullopt;
  if (std::memcmp(data, kPrefix, 6) != 0 || data[kPtsAt - 1] != ' ' || data[kSequenceAt - 1] != ' ' ||
      data[kFlagsAt - 1] != ' ' || data[kFrameTimeSize - 1] != '\n')
    return std::nullopt;
  FrameTime t;
  std::uint64_t sequence;
  // Ten digits can spell up to 9999999999, hence the separate check against UINT32_MAX before the
  // value is narrowed.
  if (!GetSigned(data + kWallAt, &t.wallUs) || !GetSigned(data + kPtsAt, &t.ptsUs) ||
      !GetDigits(data + kSequenceAt, 10, &sequence) || sequence > UINT32_MAX)
    return std::nullopt;
  t.sequence = static_cast<std::uint32_t>(sequence);
  unsigned flags = 0;
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t c = data[kFlagsAt + i];
    unsigned d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return std::nullopt;
    flags = flags << 4 | d;
  }
  t.flags = static_cast<std::uint16_t>(flags);
  if (size >= kFrameTimeMaxSize) t.ptsOffsetUs = DecodeOffset(data + kFrameTimeSize);
  return t;
}

}  // namespace qelavi
