// Media servers on the loopback for tests of camera input: an RTSP server
// (H.264 with PCMA audio, encoded live), an HTTP server that streams a file
// once in real time (`ffmpeg -re ... -listen 1`), and a TCP server that
// accepts connections and never sends a byte. Each listens on 127.0.0.1 on a
// free port and is stopped by its destructor, also when a test fails.
#ifndef QEL_TESTS_SUPPORT_MEDIA_SERVERS_H_
#define QEL_TESTS_SUPPORT_MEDIA_SERVERS_H_

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qeltest {

// A free TCP port on 127.0.0.1 (bound to port 0 and released again).
int FreeTcpPort();
// True once some socket listens on 127.0.0.1:port (or on any address) over
// TCP; waits at most timeoutMs. Connects to nothing, so a server that takes a
// single client keeps it for the test.
bool WaitForTcpListen(int port, int timeoutMs = 60000);

// tests/support/rtsp_server.py under /usr/bin/python3: rtsp://127.0.0.1:PORT/cam
// serving H.264 (x264, a moving ball; or H.265, x265) and PCMA audio (a 440
// Hz tone; AAC at 48 kHz with Options::aac). Every client connected at the
// same time receives the same packets.
class RtspServer {
 public:
  struct Options {
    int port = 0;  // 0: a free port
    std::string size = "320x240";
    int fps = 25;
    int gop = 25;           // frames from one key frame to the next
    std::string user;       // NAME:PASSWORD: clients must authenticate
    bool audio = true;
    bool aac = false;       // AAC (48 kHz, mono) in place of PCMA
    std::string codec = "h264";  // or "h265"
    int bframes = 0;             // B-frames between reference frames, at most
  };
  RtspServer();
  explicit RtspServer(const Options& o);
  ~RtspServer();
  RtspServer(const RtspServer&) = delete;
  RtspServer& operator=(const RtspServer&) = delete;

  // Starts the server and waits (up to 60 s) for the line with its URL.
  // A restart after Stop() listens on the same port again.
  bool Start();
  void Stop();
  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  // rtsp://127.0.0.1:PORT/cam; with credentials given, the URL a client with
  // them uses: rtsp://NAME:PASSWORD@127.0.0.1:PORT/cam.
  std::string url(bool withCredentials = true) const;
  const std::string& error() const { return error_; }

 private:
  Options o_;
  int pid_ = -1;
  int port_ = 0;
  std::string error_;
};

// `ffmpeg -re -i FILE -c copy -f FORMAT -listen 1 http://127.0.0.1:PORT/stream`:
// streams the file once, paced in real time, to the first client; then
// ffmpeg ends.
class HttpStreamServer {
 public:
  explicit HttpStreamServer(const std::string& file, const std::string& format = "mpegts");
  ~HttpStreamServer();
  HttpStreamServer(const HttpStreamServer&) = delete;
  HttpStreamServer& operator=(const HttpStreamServer&) = delete;
  // Waits until it listens (60 s at most).
  bool Start();
  void Stop();
  std::string url() const;
  int port() const { return port_; }

 private:
  std::string file_, format_;
  int pid_ = -1;
  int port_ = 0;
};

// Accepts every TCP connection on 127.0.0.1 and never answers: a camera that
// took the connection and hung.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::vector<int> clients_;
  std::thread thread_;
};

}  // namespace qeltest

#endif  // QEL_TESTS_SUPPORT_MEDIA_SERVERS_H_
