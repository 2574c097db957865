// Hostile input for `qelavi serve`'s request checks: the body of the
// serve_request fuzz target, shared with tests/serve_fuzz_regression_test.cc.
#ifndef QEL_FUZZ_SERVE_CASES_H_
#define QEL_FUZZ_SERVE_CASES_H_

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "serve/catalog.h"
#include "serve/guard.h"
#include "serve/server.h"

namespace qelfuzz {

// A served directory with what a client may try to reach through it: files
// inside, a file outside, links out of it, a link that stays inside, a
// dangling link, and a neighbour whose name starts with the directory's.
struct ServeTree {
  std::string base;                 // holds root/, outside/, rootless.avi
  std::string root;                 // canonical
  std::set<std::string> reachable;  // canonical regular files inside root
  std::string tokenFile;            // written for every input with a token line
};

// tokenDir: where the token file goes (base when empty). Writing a file over
// and over on a journaling disk flushes it each time it is cut short; the
// fuzz program keeps it in a memory-backed directory.
inline ServeTree MakeServeTree(const std::string& base, const std::string& tokenDir = "") {
  namespace fs = std::filesystem;
  ServeTree t;
  t.base = base;
  t.tokenFile = (tokenDir.empty() ? base : tokenDir) + "/token";
  const std::string root = base + "/root";
  fs::create_directories(root + "/sub/deeper");
  fs::create_directories(base + "/outside");
  for (const char* f : {"/root/a.avi", "/root/sub/b.avi", "/root/sub/deeper/c-0001.avi",
                        "/outside/secret.avi", "/rootless.avi"})
    std::ofstream(base + f, std::ios::binary) << "x";
  fs::create_symlink(base + "/outside/secret.avi", root + "/out.avi");
  fs::create_symlink(base + "/outside", root + "/outdir");
  fs::create_symlink("../rootless.avi", root + "/sub/up.avi");
  fs::create_symlink("sub/b.avi", root + "/in.avi");
  fs::create_symlink(root + "/gone.avi", root + "/dangling.avi");
  fs::create_symlink(base + "/rootless.avi", root + "/prefix.avi");
  fs::create_symlink("/", root + "/slash");
  t.root = fs::canonical(root).string();
  for (const char* f : {"/a.avi", "/sub/b.avi", "/sub/deeper/c-0001.avi"})
    t.reachable.insert(t.root + f);
  return t;
}

// Input: lines (split at '\n') in this order, missing ones empty: a path as a
// client sends it under /files/, a token, a Cookie header, a time, a listen
// address, a recording's path. Checks:
//  - a path that resolves names one of the regular files inside the
//    directory, never the file outside, a link's way out, or the neighbour;
//    one that is absolute, holds NUL or a ".." component is refused; the same
//    path gives the same answer twice;
//  - the token comparison accepts exactly the equal strings, the path against
//    the token and the cookie's value against the token alike;
//  - a cookie value found lies inside the header, after "qelavi_token=", and
//    holds no ';';
//  - a token file (for a token line of 16 characters or more) is accepted
//    only with its first line trimmed, at least 16 characters a cookie can
//    carry;
//  - a time that parses (up to the year 9999) prints as a time that parses
//    back to it;
//  - a listen address that parses has a host and a port 0 to 65535, and a
//    host taken for the loopback is "localhost", "::1" or 127.x.y.z;
//  - a camera name is the start of the path it comes from.
inline std::string ServeRequestCase(const ServeTree& tree, const std::uint8_t* data,
                                    std::size_t size) {
  using qelavi::serve::PathVerdict;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> f;
  for (std::size_t at = 0; f.size() < 6;) {
    std::size_t end = input.find('\n', at);
    if (end == std::string_view::npos) end = input.size();
    f.emplace_back(input.substr(at < input.size() ? at : input.size(),
                                end > at ? end - at : 0));
    at = end + 1;
  }
  const std::string &path = f[0], &token = f[1], &cookie = f[2], &time = f[3], &listen = f[4],
                    &recording = f[5];

  // Paths under the served directory.
  std::string out;
  const PathVerdict v = qelavi::serve::ResolveUnder(tree.root, path, &out);
  bool climbs = path.empty() || path.front() == '/' || path.front() == '\\' ||
                path.find('\0') != std::string::npos;
  for (std::size_t start = 0; start <= path.size() && !climbs;) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    climbs = path.compare(start, end - start, "..") == 0;
    start = end + 1;
  }
  if (climbs && v != PathVerdict::kForbidden) return "a climbing or absolute path was not refused: " + path;
  if (v == PathVerdict::kOk && !tree.reachable.count(out))
    return "path '" + path + "' resolved to " + out + ", not a file inside the directory";
  std::string again;
  if (qelavi::serve::ResolveUnder(tree.root, path, &again) != v || again != (v == PathVerdict::kOk ? out : ""))
    return "path '" + path + "' gave another answer the second time";
  std::string canonical;
  if (qelavi::serve::IsInside(tree.root, tree.root + "/" + path, &canonical) &&
      !tree.reachable.count(canonical))
    return "a camera's file " + path + " taken for inside as " + canonical;

  // Tokens and cookies.
  if (qelavi::serve::ConstantTimeEqual(token, path) != (token == path))
    return "the token comparison got '" + token + "' against '" + path + "' wrong";
  constexpr std::string_view kName = "qelavi_token";
  if (auto value = qelavi::serve::CookieValue(cookie, kName)) {
    if (value->data() < cookie.data() || value->data() + value->size() > cookie.data() + cookie.size())
      return "a cookie value from outside the header";
    const std::size_t at = static_cast<std::size_t>(value->data() - cookie.data());
    if (at < kName.size() + 1 || cookie.compare(at - kName.size() - 1, kName.size() + 1, "qelavi_token=") != 0)
      return "a cookie value not after its name: " + cookie;
    if (value->find(';') != std::string_view::npos) return "a cookie value holding ';'";
    if (qelavi::serve::ConstantTimeEqual(*value, token) != (*value == token))
      return "the token comparison got the cookie's value wrong";
  }
  // Through a real file: only lines long enough to hold a token, the rest is
  // refused before any character is looked at.
  if (token.size() >= 16) {
    const std::string& file = tree.tokenFile;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << token << '\n' << path;
    std::string error;
    auto read = qelavi::serve::ReadTokenFile(file, &error);
    if (read) {
      if (read->size() < 16) return "a token file with a short token accepted";
      if (token.find(*read) == std::string::npos) return "a token that is not in its line: " + *read;
      for (char c : *read)
        if (c <= ' ' || c > '~' || c == ';' || c == ',' || c == '"' || c == '\\')
          return "a token accepted with a character a cookie cannot carry";
    } else if (error.empty()) {
      return "a token file refused without a reason";
    }
  }

  // Times in queries.
  if (auto us = qelavi::serve::ParseTimeUs(time)) {
    const std::string printed = qelavi::serve::FormatTimeUs(*us);
    // Times past the year 9999 print with more digits than a time is read
    // with; they still must not crash anything.
    auto back = qelavi::serve::ParseTimeUs(printed);
    if (printed.size() > 4 && printed[4] == '-' && (!back || *back != *us)) return "time '" + time + "' printed as '" + printed + "' does not read back";
  }

  // Listen addresses.
  std::string host, error;
  int port = -1;
  if (qelavi::serve::ParseListen(listen, &host, &port, &error)) {
    if (host.empty() || port < 0 || port > 65535) return "listen '" + listen + "' parsed to a bad address";
  } else if (error.empty()) {
    return "listen '" + listen + "' refused without a reason";
  }
  for (const std::string& h : {listen, host})
    if (qelavi::serve::IsLoopbackHost(h) && h != "localhost" && h != "::1" && h.compare(0, 4, "127.") != 0)
      return "'" + h + "' taken for the loopback";

  // Camera names of recordings.
  const std::string name = qelavi::serve::CameraName(recording);
  if (recording.compare(0, name.size(), name) != 0 || name.size() > recording.size())
    return "camera name '" + name + "' is not the start of '" + recording + "'";
  return "";
}

}  // namespace qelfuzz

#endif  // QEL_FUZZ_SERVE_CASES_H_
