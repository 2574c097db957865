// What the serve tests share: recordings with chosen wall-clock times, the
// server as a process of its own, HTTP requests and the parts of a
// multipart/x-mixed-replace stream.
#ifndef QEL_TESTS_SERVE_TEST_UTIL_H_
#define QEL_TESTS_SERVE_TEST_UTIL_H_

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "boundary/interfaces.h"
#include "support/media_test_util.h"
#include "recording/frame_time.h"
#include "support/test_env.h"
#include "support/tool_test_util.h"

namespace servetest {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// JPEG frames of the tool's test pattern: each one differs from the others.
inline std::vector<Bytes> PatternFrames(const std::string& scratch, int n) {
  std::string out;
  EXPECT_EQ(tooltest::Tool("record " + qeltest::ShellQuote(scratch) + " --frames " +
                               std::to_string(n), &out), 0) << out;
  return tooltest::VideoPayloads(qeltest::ReadFileBytes(scratch));
}

// A closed MJPEG recording whose frame i carries the time record
// startUs + i * stepUs, written through the library's writer.
inline void WriteTimedRecording(const std::string& path, const std::vector<Bytes>& jpegs,
                                std::int64_t startUs, std::int64_t stepUs) {
  CQelEditAVI2* w = QelEA_Create();
  ASSERT_TRUE(w && w->Init());
  ASSERT_TRUE(w->OpenFile(path.c_str(), false, false));
  ASSERT_TRUE(w->SetFormat(320, 240, COMPRESSTYPE_MJPG, 1000, 30000, 0, nullptr, nullptr, nullptr));
  for (std::size_t i = 0; i < jpegs.size(); ++i) {
    qelavi::FrameTime t;
    t.wallUs = startUs + static_cast<std::int64_t>(i) * stepUs;
    t.ptsUs = static_cast<std::int64_t>(i) * stepUs;
    t.sequence = static_cast<std::uint32_t>(i);
    std::uint8_t rec[qelavi::kFrameTimeSize];
    qelavi::EncodeFrameTime(t, rec);
    Bytes v = jpegs[i];
    ASSERT_TRUE(w->WriteData(true, v.data(), static_cast<LONG>(v.size()), rec, sizeof rec));
  }
  w->CloseFile();
  w->Release();
  QelEA_Release(w);
}

// A camera recording a clip (looped) in real time with live sharing,
// in a forked process, as a recorder of that camera does: a time record per
// frame, the capture time being the moment the frame is written.
inline qeltest::Child RecordClipLive(const std::string& path, const mediatest::Clip& clip,
                                     int camera, double seconds) {
  return qeltest::Child::Fork([=] {
    CQelEditAVI2* w = QelEA_Create();
    if (!w || !w->Init()) return 1;
    // A small staging buffer: small H.264 frames reach the disk, and the
    // live index, a few times a second.
    w->SetBufferSize(64 * 1024);
    static_cast<CQelEditAVI2Ex*>(w)->ExCommand(QEA_EXCMD_SET_CAMERA, camera, nullptr, 0);
    if (!w->OpenFile(path.c_str(), false, false)) return 2;
    const FOURCC fourcc = qel::MakeFourCC(clip.fourcc[0], clip.fourcc[1], clip.fourcc[2], clip.fourcc[3]);
    if (!w->SetFormat(clip.width, clip.height, static_cast<LONG>(fourcc), 1000,
                      static_cast<DWORD>(clip.rate * 1000), 0, nullptr, nullptr, nullptr))
      return 3;
    const auto interval = std::chrono::microseconds(1000000 / clip.rate);
    const auto start = std::chrono::steady_clock::now();
    const std::size_t total = static_cast<std::size_t>(seconds * clip.rate);
    for (std::size_t i = 0; i < total; ++i) {
      std::this_thread::sleep_until(start + interval * static_cast<int>(i));
      const mediatest::Packet& p = clip.video[i % clip.video.size()];
      qelavi::FrameTime t;
      t.wallUs = std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
      t.sequence = static_cast<std::uint32_t>(i);
      t.ptsOffsetUs = p.ptsUs - p.dtsUs;  // B-frames are shown after they are decoded
      std::uint8_t rec[qelavi::kFrameTimeMaxSize];
      const std::size_t recSize = qelavi::EncodeFrameTimeWithOffset(t, rec);
      Bytes v = p.data;
      if (!w->WriteData(p.key, v.data(), static_cast<LONG>(v.size()), rec, static_cast<LONG>(recSize)))
        return 4;
    }
    w->CloseFile();
    w->Release();
    QelEA_Release(w);
    return 0;
  });
}

// `qelavi serve` in a process of its own, on a free loopback port; stopped
// (SIGTERM, then SIGKILL) when destroyed.
class ServeProcess {
 public:
  explicit ServeProcess(const std::string& logDir, const std::vector<std::string>& args) {
    out_ = logDir + "/serve.out";
    std::vector<std::string> argv = {tooltest::kTool, "serve", "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = qeltest::Child::Spawn(argv, out_, logDir + "/serve.err");
    // The server prints its address once it listens.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      std::ifstream in(out_);
      std::string line;
      if (std::getline(in, line)) {
        const std::size_t at = line.rfind(':');
        if (line.compare(0, 8, "serving ") == 0 && at != std::string::npos && line.back() == '/') {
          port_ = std::stoi(line.substr(at + 1));
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "qelavi serve did not start";
  }
  ~ServeProcess() {
    if (child_.pid() > 0) {
      child_.Kill(15);
      if (child_.Wait(30000) < 0) child_.Kill(9);
    }
  }
  int port() const { return port_; }
  int pid() const { return child_.pid(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Resident memory of the server in KiB (VmRSS), 0 when unknown.
  std::uint64_t RssKiB() const {
    std::ifstream in("/proc/" + std::to_string(child_.pid()) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.compare(0, 6, "VmRSS:") == 0) return std::stoull(line.substr(6));
    return 0;
  }
  // Stops the server with SIGTERM; its exit code.
  int Stop() {
    child_.Kill(15);
    int rc = child_.Wait(30000);
    child_ = qeltest::Child();
    return rc;
  }

 private:
  qeltest::Child child_;
  std::string out_;
  int port_ = 0;
};

inline httplib::Client Client(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60, 0);
  c.set_connection_timeout(30, 0);
  return c;
}

struct Part {
  std::map<std::string, std::string> headers;
  Bytes body;
};

// Splits a multipart/x-mixed-replace byte stream as it arrives.
class PartReader {
 public:
  explicit PartReader(std::string boundary) : boundary_("--" + std::move(boundary)) {}
  // Takes more bytes; returns the parts completed by them. Sets bad() on
  // anything that is not a part.
  std::vector<Part> Feed(const char* data, std::size_t size) {
    buf_.append(data, size);
    std::vector<Part> out;
    for (;;) {
      const std::size_t headEnd = buf_.find("\r\n\r\n");
      if (headEnd == std::string::npos) break;
      if (buf_.compare(0, boundary_.size(), boundary_) != 0) {
        bad_ = true;
        break;
      }
      Part p;
      std::size_t at = buf_.find("\r\n") + 2;
      while (at < headEnd) {
        std::size_t eol = buf_.find("\r\n", at);
        std::string line = buf_.substr(at, eol - at);
        std::size_t colon = line.find(':');
        if (colon != std::string::npos)
          p.headers[line.substr(0, colon)] = line.substr(colon + 2);
        at = eol + 2;
      }
      if (!p.headers.count("Content-Length")) {
        bad_ = true;
        break;
      }
      const std::size_t len = std::stoul(p.headers["Content-Length"]);
      if (buf_.size() < headEnd + 4 + len + 2) break;
      p.body.assign(buf_.begin() + static_cast<std::ptrdiff_t>(headEnd + 4),
                    buf_.begin() + static_cast<std::ptrdiff_t>(headEnd + 4 + len));
      if (buf_.compare(headEnd + 4 + len, 2, "\r\n") != 0) bad_ = true;
      buf_.erase(0, headEnd + 4 + len + 2);
      out.push_back(std::move(p));
    }
    return out;
  }
  bool bad() const { return bad_; }

 private:
  std::string boundary_;
  std::string buf_;
  bool bad_ = false;
};

// Parts of a stream until `enough` of them arrived, the stream ended, or 60 s
// passed.
inline std::vector<Part> ReadParts(int port, const std::string& path, std::size_t enough,
                                   int* status = nullptr, bool* bad = nullptr) {
  httplib::Client c = Client(port);
  PartReader reader("qelaviframe");
  std::vector<Part> parts;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  auto res = c.Get(path.c_str(), httplib::Headers{},
                   [&](const httplib::Response& r) {
                     if (status) *status = r.status;
                     return r.status == 200;
                   },
                   [&](const char* data, std::size_t size) {
                     for (Part& p : reader.Feed(data, size)) parts.push_back(std::move(p));
                     return parts.size() < enough && !reader.bad() && Clock::now() < deadline;
                   });
  if (bad) *bad = reader.bad();
  return parts;
}

// A GET on a plain socket, for a test that must know when the server has
// read it: Connect, then Send, then ReadByServer, then Receive.
class RawRequest {
 public:
  ~RawRequest() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Connect(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    server_ = port;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
    local_ = ntohs(a.sin_port);
    timeval tv{60, 0};
    return ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
  }
  bool Send(const std::string& path) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    return ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  }
  // Whether, within 60 s, the server's end of this connection holds no
  // unread byte (on the loopback the request is in its queue once Send
  // returns): the server has read the request.
  bool ReadByServer() const {
    char want[32];
    std::snprintf(want, sizeof want, ":%04X 0100007F:%04X ", server_, local_);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      std::ifstream in("/proc/net/tcp");
      std::string line;
      while (std::getline(in, line)) {
        const std::size_t at = line.find(want);
        if (at == std::string::npos) continue;
        // ... st tx_queue:rx_queue ...
        std::istringstream fields(line.substr(at + std::strlen(want)));
        std::string state, queues;
        fields >> state >> queues;
        const std::size_t colon = queues.find(':');
        if (colon != std::string::npos && std::stoul(queues.substr(colon + 1), nullptr, 16) == 0)
          return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // What arrives until `until` is in it, the server closes, or 60 s pass
  // without a byte.
  std::string Receive(const std::string& until) {
    std::string got;
    char buf[16384];
    while (got.find(until) == std::string::npos) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1, server_ = 0, local_ = 0;
};

// /api/cameras once it lists camera `number` with what is on disk (a
// recorder publishes a camera with its first buffer written); empty after
// 60 s.
inline std::string WaitForCamera(int port, int number) {
  httplib::Client c = Client(port);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    auto r = c.Get("/api/cameras");
    if (r && r->status == 200 && r->body.find("\"codec\"") != std::string::npos &&
        r->body.find("\"number\":" + std::to_string(number)) != std::string::npos)
      return r->body;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

}  // namespace servetest

#endif  // QEL_TESTS_SERVE_TEST_UTIL_H_
