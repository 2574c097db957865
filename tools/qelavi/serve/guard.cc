/*
 * Decides which paths, listen addresses and tokens the server accepts. A requested path is checked
 * as text by OpenUnder, filtered by ServedName and then opened beneath the root by FileReader,
 * while IsInside judges an absolute path by where its links really lead. CanonicalDir yields the
 * kind of root these prefix comparisons rely on. The remaining functions parse the listen address,
 * recognise loopback hosts, load the access token, and pick out and compare cookie values. They
 * share no state.
 */
#include "serve/guard.h"

#include <cctype>
#include <filesystem>
#include <fstream>

namespace qelavi::serve {

namespace fs = std::filesystem;

// Resolves links and dots, so the directory must already exist; a missing one fails here with the
// system's message.
std::optional<std::string> CanonicalDir(const std::string& dir, std::string* error) {
  std::error_code ec;
  fs::path p = fs::canonical(dir, ec);
  if (ec) {
    *error = dir + ": " + ec.message();
    return std::nullopt;
  }
  if (!fs::is_directory(p, ec)) {
    *error = dir + ": not a directory";
    return std::nullopt;
  }
  return p.string();
}

namespace {

// Both paths must be canonical, since this only compares text. The root itself is not within, and
// the separator test keeps "/srv/record/a" out of "/srv/rec"; a root that ends in '/' already
// supplies the separator.
bool Within(const std::string& root, const std::string& path) {
  if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0) return false;
  return root.back() == '/' || path[root.size()] == '/';
}

}  // namespace

bool ServedName(std::string_view name) {
  static constexpr std::string_view kEndings[] = {".avi", ".wav", ".mp4", ".m4v", ".mkv",
                                                  ".ts",  ".jpg", ".jpeg"};
  const std::size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  for (std::string_view e : kEndings) {
    // Something must stand before the ending, and only the last component counts, so "x/.avi" is
    // refused.
    if (name.size() <= e.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < e.size() && same; ++i) {
      const char c = name[name.size() - e.size() + i];
      same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) == e[i];
    }
    if (same) return true;
  }
  return false;
}

PathVerdict OpenUnder(const std::string& root, std::string_view relative, FileReader* file,
                      std::string* path) {
  if (relative.empty() || relative.front() == '/' || relative.front() == '\\')
    return PathVerdict::kForbidden;
  if (relative.find('\0') != std::string_view::npos) return PathVerdict::kForbidden;
  // Each component, split at '/' and at '\\' (which other systems take for a
  // separator): none may climb.
  std::string clean;
  std::size_t start = 0;
  // The bound is inclusive so that a last, possibly empty, component is visited too; start then
  // becomes size + 1 and ends the loop.
  while (start <= relative.size()) {
    std::size_t end = relative.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view part = relative.substr(start, end - start);
    if (part == "..") return PathVerdict::kForbidden;
    start = end + 1;
  }
  // This pass splits at '/' only, so a backslash stays part of a name. Empty and "." components
  // are dropped: "a//./b.avi" becomes "a/b.avi".
  for (start = 0; start <= relative.size();) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view part = relative.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!clean.empty()) clean += '/';
      clean += part;
    }
    start = end + 1;
  }
  if (clean.empty()) return PathVerdict::kMissing;  // the directory itself
  // Tested before the open, so a name with another ending is forbidden whether or not it exists.
  // *path is set only once the file is open.
  if (!ServedName(clean)) return PathVerdict::kForbidden;
  std::string error;
  bool refused = false;
  if (!file->OpenBeneath(root, clean, &error, &refused))
    return refused ? PathVerdict::kForbidden : PathVerdict::kMissing;
  *path = root + "/" + clean;
  return PathVerdict::kOk;
}

// The reader is local and goes away on return, so the caller gets the verdict and the path but no
// open file.
PathVerdict ResolveUnder(const std::string& root, std::string_view relative, std::string* out) {
  FileReader file;
  return OpenUnder(root, relative, &file, out);
}

bool IsInside(const std::string& root, const std::string& path, std::string* canonical) {
  if (path.empty() || path.front() != '/') return false;
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  // Judged after links are resolved, so a link inside the root that leads out of it is rejected,
  // as is anything but a regular file.
  if (ec || !Within(root, real.string()) || !fs::is_regular_file(real, ec)) return false;
  *canonical = real.string();
  return true;
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.a.b.c in dotted decimal, each part 0-255.
  if (host.compare(0, 4, "127.") != 0) return false;
  int parts = 0, value = -1;
  for (char c : host) {
    if (c == '.') {
      if (value < 0) return false;
      ++parts;
      value = -1;
    } else if (c >= '0' && c <= '9') {
      value = (value < 0 ? 0 : value * 10) + (c - '0');
      if (value > 255) return false;
    } else {
      return false;
    }
  }
  return parts == 3 && value >= 0;
}

bool ParseListen(const std::string& text, std::string* host, int* port, std::string* error) {
  // The last colon separates the port, since an IPv6 address has colons of its own: "[::1]:8080"
  // gives host "::1", without its brackets, and port 8080.
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) {
    *error = "--listen takes ADDR:PORT, not '" + text + "'";
    return false;
  }
  std::string h = text.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty()) {
    *error = "--listen takes ADDR:PORT, not '" + text + "'";
    return false;
  }
  long p = 0;
  for (std::size_t i = colon + 1; i < text.size(); ++i) {
    // Testing p before it is multiplied keeps a long run of digits from overflowing.
    if (!std::isdigit(static_cast<unsigned char>(text[i])) || p > 65535) {
      *error = "--listen: bad port in '" + text + "'";
      return false;
    }
    p = p * 10 + (text[i] - '0');
  }
  // The loop tests p only before adding a digit, so 65536, reached on the last digit, is caught
  // here. Port 0 passes.
  if (p > 65535) {
    *error = "--listen: bad port in '" + text + "'";
    return false;
  }
  *host = h;
  *port = static_cast<int>(p);
  return true;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // A length difference is recorded up front because the shorter text is padded with zeros below,
  // and a text ending in zero bytes would otherwise match. The loop has no early exit, so its
  // duration does not tell where the first difference lies.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

std::optional<std::string> ReadTokenFile(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read the token file " + path;
    return std::nullopt;
  }
  std::string line;
  // Only the first line counts. Whitespace around it is trimmed, which also removes the carriage
  // return of a CRLF file, and the length is checked after that.
  std::getline(in, line);
  std::size_t b = 0, e = line.size();
  while (b < e && std::isspace(static_cast<unsigned char>(line[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(line[e - 1]))) --e;
  std::string token = line.substr(b, e - b);
  if (token.size() < 16) {
    *error = "the token in " + path + " is shorter than 16 characters";
    return std::nullopt;
  }
  // The token must survive a trip through a cookie: a ';' inside it, for instance, would end the
  // value in CookieValue. Bytes outside printable ASCII fail one of the two range tests whether
  // char is signed or not.
  for (char c : token) {
    if (c <= ' ' || c > '~' || c == ';' || c == ',' || c == '"' || c == '\\') {
      *error = "the token in " + path + " holds characters a cookie cannot carry "
               "(use letters, digits and punctuation other than ; , \" \\)";
      return std::nullopt;
    }
  }
  return token;
}

// The result points into header, which must outlive it. The first cookie of that name wins, and
// the match is case-sensitive.
std::optional<std::string_view> CookieValue(std::string_view header, std::string_view name) {
  std::size_t at = 0;
  while (at < header.size()) {
    std::size_t end = header.find(';', at);
    if (end == std::string_view::npos) end = header.size();
    std::string_view part = header.substr(at, end - at);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    // Splitting at the first '=' leaves later ones in the value: "a=1; t=x=y" gives "x=y" for "t".
    // A part without '=' is skipped.
    std::size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace qelavi::serve
