// Text services: a small CString, bounded formatting and ASCII upper-casing.
//
// Upper-casing changes ASCII letters only, so the bytes of multi-byte UTF-8
// characters stay as they are; searches are plain byte searches.
#ifndef QEL_PLATFORM_TEXT_H_
#define QEL_PLATFORM_TEXT_H_

#include <cstdarg>
#include <cstddef>
#include <string>

namespace qel {

// vsnprintf into buf of capacity cap (cap > 0): always terminated, never
// overruns. Returns the number of characters stored.
int FormatBounded(char* buf, std::size_t cap, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int FormatBoundedV(char* buf, std::size_t cap, const char* fmt, va_list ap);

// Upper-cases ASCII letters in place.
void AsciiUpperInPlace(char* s);

}  // namespace qel

// Formatting into a character array whose size the compiler knows.
template <std::size_t N>
int wsprintfA(char (&buf)[N], const char* fmt, ...) __attribute__((format(printf, 2, 3)));

template <std::size_t N>
int wsprintfA(char (&buf)[N], const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = qel::FormatBoundedV(buf, N, fmt, ap);
  va_end(ap);
  return n;
}

class CString {
 public:
  CString() = default;
  CString(const char* s) : s_(s ? s : "") {}  // NOLINT: implicit like MFC
  CString(const std::string& s) : s_(s) {}    // NOLINT

  void Format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void MakeUpper();
  // Byte offset of the first occurrence of sub, or -1.
  int Find(const char* sub, int start = 0) const;
  CString Left(int count) const;
  CString Mid(int first) const;
  int GetLength() const { return static_cast<int>(s_.size()); }
  bool IsEmpty() const { return s_.empty(); }
  void Empty() { s_.clear(); }

  const char* GetString() const { return s_.c_str(); }
  operator const char*() const { return s_.c_str(); }  // NOLINT
  const std::string& str() const { return s_; }

  CString& operator=(const char* s) {
    s_ = s ? s : "";
    return *this;
  }
  CString& operator+=(const char* s) {
    s_ += s ? s : "";
    return *this;
  }
  bool operator==(const char* s) const { return s_ == (s ? s : ""); }

 private:
  std::string s_;
};

#endif  // QEL_PLATFORM_TEXT_H_
