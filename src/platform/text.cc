/*
 * Formats printf-style text and does the byte-wise string work behind CString. The bounded
 * functions write into the caller's buffer and cut what doesn't fit, while CString::Format sizes
 * its own. Case changes touch only a to z, and positions and lengths count bytes, not characters.
 */
#include "platform/text.h"

#include <cstdio>
#include <cstring>

namespace qel {

int FormatBoundedV(char* buf, std::size_t cap, const char* fmt, va_list ap) {
  if (!buf || cap == 0) return 0;
  int n = std::vsnprintf(buf, cap, fmt, ap);
  if (n < 0) {
    buf[0] = 0;
    return 0;
  }
  // vsnprintf returns the length it wanted, not what it stored: "hello" with cap 4 gives 5, the
  // buffer holds "hel" and 3 is returned.
  if (static_cast<std::size_t>(n) >= cap) return static_cast<int>(cap - 1);
  return n;
}

int FormatBounded(char* buf, std::size_t cap, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = FormatBoundedV(buf, cap, fmt, ap);
  va_end(ap);
  return n;
}

void AsciiUpperInPlace(char* s) {
  for (; s && *s; ++s) {
    if (*s >= 'a' && *s <= 'z') *s = static_cast<char>(*s - 'a' + 'A');
  }
}

}  // namespace qel

void CString::Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The measuring pass uses up ap, so the writing pass needs its own copy.
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(ap2);
    s_.clear();
    return;
  }
  // Built apart from s_, so an argument may point into this string's own text.
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap2);
  va_end(ap2);
  out.resize(static_cast<std::size_t>(n));
  s_ = std::move(out);
}

void CString::MakeUpper() {
  for (char& c : s_) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

int CString::Find(const char* sub, int start) const {
  if (!sub || start < 0 || static_cast<std::size_t>(start) > s_.size()) return -1;
  auto pos = s_.find(sub, static_cast<std::size_t>(start));
  return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

CString CString::Left(int count) const {
  if (count <= 0) return CString();
  return CString(s_.substr(0, static_cast<std::size_t>(count)));
}

CString CString::Mid(int first) const {
  if (first < 0) first = 0;
  if (static_cast<std::size_t>(first) >= s_.size()) return CString();
  return CString(s_.substr(static_cast<std::size_t>(first)));
}
