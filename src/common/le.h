// Little-endian field access and FOURCC helpers.
//
// Every number in a recording and in a shared segment is little-endian; these
// helpers read and write them byte by byte, so no struct is ever laid over a
// buffer of unknown alignment.
#ifndef QEL_COMMON_LE_H_
#define QEL_COMMON_LE_H_

#include <cstddef>
#include <cstring>

#include "common/qel_types.h"

namespace qel {

// The four characters read as one little-endian DWORD, the first character in
// the lowest byte: MakeFourCC("00db").
constexpr FOURCC MakeFourCC(const char (&s)[5]) {
  return static_cast<FOURCC>(static_cast<BYTE>(s[0])) |
         (static_cast<FOURCC>(static_cast<BYTE>(s[1])) << 8) |
         (static_cast<FOURCC>(static_cast<BYTE>(s[2])) << 16) |
         (static_cast<FOURCC>(static_cast<BYTE>(s[3])) << 24);
}

constexpr FOURCC MakeFourCC(char a, char b, char c, char d) {
  return static_cast<FOURCC>(static_cast<BYTE>(a)) |
         (static_cast<FOURCC>(static_cast<BYTE>(b)) << 8) |
         (static_cast<FOURCC>(static_cast<BYTE>(c)) << 16) |
         (static_cast<FOURCC>(static_cast<BYTE>(d)) << 24);
}

inline void PutLE16(BYTE* p, WORD v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}

inline void PutLE32(BYTE* p, DWORD v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
  p[2] = static_cast<BYTE>(v >> 16);
  p[3] = static_cast<BYTE>(v >> 24);
}

inline void PutLE64(BYTE* p, std::uint64_t v) {
  PutLE32(p, static_cast<DWORD>(v));
  PutLE32(p + 4, static_cast<DWORD>(v >> 32));
}

inline WORD GetLE16(const BYTE* p) {
  return static_cast<WORD>(p[0] | (p[1] << 8));
}

inline DWORD GetLE32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) |
         (static_cast<DWORD>(p[2]) << 16) | (static_cast<DWORD>(p[3]) << 24);
}

inline std::uint64_t GetLE64(const BYTE* p) {
  return static_cast<std::uint64_t>(GetLE32(p)) | (static_cast<std::uint64_t>(GetLE32(p + 4)) << 32);
}

// A FOURCC as its four characters, for messages and tests.
struct FourCCText {
  char text[5];
};
inline FourCCText FourCCToText(FOURCC id) {
  FourCCText t{};
  for (int i = 0; i < 4; ++i) t.text[i] = static_cast<char>((id >> (8 * i)) & 0xFF);
  t.text[4] = 0;
  return t;
}

// Pad byte that follows an odd payload inside movi, idx1, the checksum trailer
// and the WAV data chunk; the chunk's size field never counts it.
constexpr DWORD PadOf(DWORD length) { return length & 1u; }

constexpr DWORD kChunkHeaderSize = 8;

// One chunk header: identifier then the payload length. Returns 8.
inline DWORD PutChunkHeader(BYTE* p, FOURCC id, DWORD size) {
  PutLE32(p, id);
  PutLE32(p + 4, size);
  return kChunkHeaderSize;
}

}  // namespace qel

#endif  // QEL_COMMON_LE_H_
