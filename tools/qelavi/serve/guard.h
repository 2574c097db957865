// What the server checks before it answers: that a path names a file inside
// the served directory, that a listen address is the loopback, that a request
// carries the access token.
#ifndef QELAVI_SERVE_GUARD_H_
#define QELAVI_SERVE_GUARD_H_

#include <optional>
#include <string>
#include <string_view>

#include "recording/avi_file.h"

namespace qelavi::serve {

// The served directory as the kernel resolves it (symbolic links followed).
// Nothing when it is missing or not a directory.
std::optional<std::string> CanonicalDir(const std::string& dir, std::string* error);

// A recording or an export, by the ending of its name (.avi, .wav; .mp4,
// .m4v, .mkv, .ts; .jpg, .jpeg): what the server hands out as files. The
// recorder's own files beside the recordings (its status file, its lock,
// temporary and partial files) are none of these.
bool ServedName(std::string_view name);

// A regular file inside root (itself canonical) named by a relative path as a
// client sent it, after URL decoding, opened for reading without following
// any symbolic link and without leaving root, so that a directory swapped
// for a link while the request runs cannot lead elsewhere. Refused (403): an
// empty or absolute path, a ".." component, a NUL byte, a link anywhere on
// the way, or a name that is no recording or export (ServedName). Missing
// (404): nothing there, or not a regular file. *path is root joined to the
// path without "." or empty components.
enum class PathVerdict { kOk, kForbidden, kMissing };
PathVerdict OpenUnder(const std::string& root, std::string_view relative, FileReader* file,
                      std::string* path);
// The same, closing what it opened.
PathVerdict ResolveUnder(const std::string& root, std::string_view relative, std::string* out);

// True when path (absolute, as a camera record names it) resolves to a
// regular file inside root. Sets *canonical to the resolved path.
bool IsInside(const std::string& root, const std::string& path, std::string* canonical);

// The host part of ADDR:PORT is a loopback address: 127.0.0.0/8, ::1 or
// "localhost".
bool IsLoopbackHost(const std::string& host);

// ADDR:PORT or [V6ADDR]:PORT; port 0 to 65535.
bool ParseListen(const std::string& text, std::string* host, int* port, std::string* error);

// Compares in time that depends on the lengths only, never on where the
// first difference lies.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The token file's first line without surrounding blanks; at least 16
// characters of printable ASCII without blanks or ';' (it travels in a cookie).
std::optional<std::string> ReadTokenFile(const std::string& path, std::string* error);

// The value of cookie `name` in a Cookie header, or nothing.
std::optional<std::string_view> CookieValue(std::string_view header, std::string_view name);

}  // namespace qelavi::serve

#endif  // QELAVI_SERVE_GUARD_H_
