// `qelavi serve`: the HTTP server over the live reader and the recordings of
// one directory.
//
//   GET  /                       the page (index.html, app.js, style.css)
//   POST /login                  token=...: sets the access cookie
//   GET  /api/cameras            live cameras, as their camera records name them
//   GET  /api/recordings         ?camera=&from=&to=: recordings per camera and day
//   GET  /live?number=N          MJPEG live as multipart/x-mixed-replace, H.264
//                                live as fragmented MP4
//   GET  /snapshot?camera=&time= one JPEG: the frame at that time, or the newest
//                                (H.264/H.265 decoded from the key frame before it)
//   GET  /play?camera=&from=&to= MJPEG playback in real time from that time on,
//                                H.264 as one fragmented MP4
//   GET  /files/PATH             a recording or an export as it is on disk
//
// `camera` is always a camera's name; `number=N` instead names the camera
// that live camera N records (/live takes `camera=N` for it too).
//
// The server only reads: it opens files read-only and has no handler that
// changes anything.
#ifndef QELAVI_SERVE_SERVER_H_
#define QELAVI_SERVE_SERVER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qelavi::serve {

struct ServeOptions {
  std::string dir;
  std::string listen = "127.0.0.1:8080";
  std::string tokenFile;  // required off the loopback unless noAuth
  bool noAuth = false;
  int cameras = 64;       // camera records 0 .. cameras-1 are looked at
  int pollMs = 20;        // how often a live feed asks the live reader
  int maxClients = 256;   // connections served at once; more wait their turn
  int idleSeconds = 10;   // a request's headers, and a kept-alive connection
};

// Wall-clock times in requests: seconds since 1970 ("1766640000.5"), or a
// time as ParseWallTime reads it ("2026-12-25T06:00:00Z"; the server's
// local time when no zone is given).
std::optional<std::int64_t> ParseTimeUs(const std::string& text);
// As FormatWallTime writes it: "2026-12-25T06:00:00.000000Z".
std::string FormatTimeUs(std::int64_t us);

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Checks the options, reads the token, binds. False with a message (and
  // *usage set when the options themselves are wrong).
  bool Start(const ServeOptions& o, std::string* error, bool* usage);
  int port() const;
  std::string url() const;
  // Serves until Stop; call after Start.
  void Run();
  // Ends Run: stops accepting, ends every stream.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

int RunServe(const ServeOptions& o);

}  // namespace qelavi::serve

#endif  // QELAVI_SERVE_SERVER_H_
