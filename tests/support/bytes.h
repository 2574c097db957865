// Bytes as the tests handle them: a file's whole content (as bytes or text), little-endian
// fields read from and written into a buffer, four-character codes, and one
// deterministic payload generator.
//
// Written from the file layout alone, without the library's own byte helpers,
// so that a check built on these does not share a fault with the code it
// checks. Header-only: the tests that reach the shared library like a host
// use it too.
#ifndef QEL_TESTS_SUPPORT_BYTES_H_
#define QEL_TESTS_SUPPORT_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qeltest {

using Bytes = std::vector<std::uint8_t>;

// The whole file (empty when it is missing or cannot be read).
inline Bytes ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The whole file as text (empty when it is missing or cannot be read).
inline std::string ReadFileText(const std::string& path) {
  const Bytes b = ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

// Replaces the file's content with bytes.
inline void WriteFileBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// ---- Little-endian fields ------------------------------------------------------

inline std::uint16_t Le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint64_t Le64(const std::uint8_t* p) {
  return Le32(p) | static_cast<std::uint64_t>(Le32(p + 4)) << 32;
}
inline std::uint16_t Le16(const Bytes& b, std::size_t at) { return Le16(b.data() + at); }
inline std::uint32_t Le32(const Bytes& b, std::size_t at) { return Le32(b.data() + at); }
inline std::uint64_t Le64(const Bytes& b, std::size_t at) { return Le64(b.data() + at); }

inline void PutLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void PutLe64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void PutLe16(Bytes& b, std::size_t at, std::uint16_t v) { PutLe16(b.data() + at, v); }
inline void PutLe32(Bytes& b, std::size_t at, std::uint32_t v) { PutLe32(b.data() + at, v); }
inline void PutLe64(Bytes& b, std::size_t at, std::uint64_t v) { PutLe64(b.data() + at, v); }

// ---- Four-character codes ------------------------------------------------------

// The code as a little-endian word: its first character is the lowest byte.
constexpr std::uint32_t FourCC(const char (&s)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}

// The four characters at b[at] (fewer when the buffer ends first).
inline std::string IdAt(const Bytes& b, std::size_t at) {
  if (at >= b.size()) return {};
  const std::size_t n = b.size() - at < 4 ? b.size() - at : 4;
  return std::string(reinterpret_cast<const char*>(b.data() + at), n);
}

// ---- Payloads --------------------------------------------------------------------

// Deterministic bytes that differ per seed; eight at a time, so that
// megabytes of payload stay cheap in an unoptimised sanitizer build.
inline Bytes Pattern(std::size_t n, std::uint32_t seed = 0) {
  Bytes b(n);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(b.data() + i, &x, 8);
  }
  for (; i < n; ++i) b[i] = static_cast<std::uint8_t>(x >> (8 * (i % 8)));
  return b;
}

}  // namespace qeltest

#endif  // QEL_TESTS_SUPPORT_BYTES_H_
