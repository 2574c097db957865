#include "support/media_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qeltest {

namespace {

std::uint64_t NowMs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

void SleepMs(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Starts argv with stdout on a pipe (returned in *outFd) unless outFd is null;
// stderr goes to /dev/null unless QEL_SERVER_LOGS is set. Returns the pid.
int SpawnWithPipe(const std::vector<std::string>& argv, int* outFd) {
  int fds[2] = {-1, -1};
  if (outFd && ::pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (outFd) ::dup2(fds[1], 1);
    if (!std::getenv("QEL_SERVER_LOGS")) {
      int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null >= 0) ::dup2(null, 2);
      if (!outFd && null >= 0) ::dup2(null, 1);
    }
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in >= 0) ::dup2(in, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (outFd) {
    ::close(fds[1]);
    if (pid < 0) {
      ::close(fds[0]);
      return -1;
    }
    *outFd = fds[0];
  }
  return pid;
}

// One line from fd, waiting at most timeoutMs in all; false on time-out or
// end of file.
bool ReadLine(int fd, std::string* line, int timeoutMs) {
  line->clear();
  const std::uint64_t deadline = NowMs() + static_cast<std::uint64_t>(timeoutMs);
  for (;;) {
    std::uint64_t now = NowMs();
    if (now >= deadline) return false;
    struct pollfd p = {fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(deadline - now));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line->push_back(c);
  }
}

// Ends a child: SIGTERM, then SIGKILL when it is still there after 10 s.
void EndChild(int* pid) {
  if (*pid <= 0) return;
  ::kill(*pid, SIGTERM);
  const std::uint64_t deadline = NowMs() + 10000;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(*pid, &status, WNOHANG);
    if (r == *pid || (r < 0 && errno != EINTR)) break;
    if (NowMs() >= deadline) {
      ::kill(*pid, SIGKILL);
      ::waitpid(*pid, &status, 0);
      break;
    }
    SleepMs(5);
  }
  *pid = -1;
}

bool ListensIn(const char* table, int port) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string sl, local, remote, state;
    s >> sl >> local >> remote >> state;
    if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0)
      return true;
  }
  return false;
}

std::string SupportDir() { return std::string(QEL_SOURCE_DIR) + "/tests/support"; }

}  // namespace

int FreeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  struct sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool WaitForTcpListen(int port, int timeoutMs) {
  const std::uint64_t deadline = NowMs() + static_cast<std::uint64_t>(timeoutMs);
  while (NowMs() < deadline) {
    if (ListensIn("/proc/net/tcp", port) || ListensIn("/proc/net/tcp6", port)) return true;
    SleepMs(10);
  }
  return false;
}

// ---- RtspServer ----------------------------------------------------------------

RtspServer::RtspServer() : RtspServer(Options{}) {}
RtspServer::RtspServer(const Options& o) : o_(o), port_(o.port) { Start(); }
RtspServer::~RtspServer() { Stop(); }

bool RtspServer::Start() {
  if (pid_ > 0) return true;
  std::vector<std::string> argv = {"/usr/bin/python3", SupportDir() + "/rtsp_server.py",
                                   "--port", std::to_string(port_), "--size", o_.size,
                                   "--fps", std::to_string(o_.fps), "--gop",
                                   std::to_string(o_.gop)};
  if (!o_.user.empty()) argv.insert(argv.end(), {"--user", o_.user});
  if (!o_.audio) argv.push_back("--no-audio");
  else if (o_.aac) argv.push_back("--aac");
  if (o_.codec != "h264") argv.insert(argv.end(), {"--codec", o_.codec});
  if (o_.bframes > 0) argv.insert(argv.end(), {"--bframes", std::to_string(o_.bframes)});
  int out = -1;
  pid_ = SpawnWithPipe(argv, &out);
  if (pid_ <= 0) {
    error_ = "cannot start the RTSP server";
    pid_ = -1;
    return false;
  }
  std::string line;
  bool ok = ReadLine(out, &line, 60000);
  ::close(out);
  int port = 0;
  if (!ok || std::sscanf(line.c_str(), "rtsp://127.0.0.1:%d/cam", &port) != 1 || port <= 0) {
    error_ = "the RTSP server did not start: '" + line + "'";
    EndChild(&pid_);
    return false;
  }
  port_ = port;
  return true;
}

void RtspServer::Stop() { EndChild(&pid_); }

std::string RtspServer::url(bool withCredentials) const {
  std::string auth = withCredentials && !o_.user.empty() ? o_.user + "@" : "";
  return "rtsp://" + auth + "127.0.0.1:" + std::to_string(port_) + "/cam";
}

// ---- HttpStreamServer ------------------------------------------------------------

HttpStreamServer::HttpStreamServer(const std::string& file, const std::string& format)
    : file_(file), format_(format) {}
HttpStreamServer::~HttpStreamServer() { Stop(); }

bool HttpStreamServer::Start() {
  if (pid_ > 0) return true;
  if (port_ == 0) port_ = FreeTcpPort();
  pid_ = SpawnWithPipe({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-re", "-i", file_, "-c",
                        "copy", "-f", format_, "-listen", "1", url()},
                       nullptr);
  if (pid_ <= 0) {
    pid_ = -1;
    return false;
  }
  return WaitForTcpListen(port_);
}

void HttpStreamServer::Stop() { EndChild(&pid_); }

std::string HttpStreamServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/stream";
}

// ---- SilentServer ----------------------------------------------------------------

SilentServer::SilentServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) return;
  struct sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return;
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        clients_.push_back(c);  // held open, never written to
        accepted_.fetch_add(1);
      }
    }
  });
}

SilentServer::~SilentServer() {
  if (thread_.joinable()) {
    char x = 'x';
    while (::write(wake_[1], &x, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  for (int c : clients_) ::close(c);
  if (fd_ >= 0) ::close(fd_);
  for (int f : wake_)
    if (f >= 0) ::close(f);
}

}  // namespace qeltest
