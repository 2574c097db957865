// Serve: the delay and the CPU of live viewers of `qelavi serve` (serve).
#include "bench_common.h"

#ifdef QEL_BENCH_QELAVI
#include "codec/annexb.h"
#endif

namespace qelbench {

namespace {

#ifdef QEL_BENCH_QELAVI
// `qelavi serve` over DIR on a free loopback port; stopped when destroyed.
struct ServeChild {
  pid_t pid = -1;
  int port = 0;
  int out = -1;  // its stdout, held open so that a late line cannot break it
  bool Start(const std::string& dir) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    std::fflush(nullptr);
    pid = fork();
    if (pid == 0) {
      dup2(p[1], 1);
      int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null >= 0) dup2(null, 2);
      execl(QEL_BENCH_QELAVI, QEL_BENCH_QELAVI, "serve", "--dir", dir.c_str(), "--listen",
            "127.0.0.1:0", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(p[1]);
    out = p[0];
    if (pid < 0) return false;
    // "serving DIR on http://127.0.0.1:PORT/"
    std::string line;
    char c;
    for (;;) {
      ssize_t n = read(out, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1 || c == '\n') break;
      line += c;
    }
    const std::size_t at = line.rfind(':');
    if (line.compare(0, 8, "serving ") == 0 && at != std::string::npos)
      port = std::atoi(line.c_str() + at + 1);
    return port > 0;
  }
  ~ServeChild() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (out >= 0) close(out);
  }
  // User + system CPU seconds the server has used so far, all its threads.
  double CpuSeconds() const {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (!f) return -1;
    char buf[1024];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    const char* p = std::strrchr(buf, ')');
    unsigned long long ut = 0, st = 0;
    // After the name: state, then 10 fields before utime and stime.
    if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut,
                          &st) != 2)
      return -1;
    return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
};

// Watches camera N through the live reader as a player does, looking every
// millisecond: when each frame number first shows in the live index, which is
// the moment the writer published it.
struct PublishWatch {
  std::vector<std::uint64_t> seen;
  std::atomic<bool> stop{false};
  std::thread thread;
  PublishWatch(int camera, std::size_t frames) : seen(frames, 0) {
    thread = std::thread([this, camera] {
      CQelReadAVI* r = QelReadAVI_Create();
      r->Init();
      std::uint64_t last = 0;
      while (!stop.load()) {
        char path[260];
        BITMAPINFOHEADER bih;
        DWORD fps;
        if (r->GetCameraFile(camera, path) && r->Open(path, &bih, &fps) == 1) {
          DWORD count = 0;
          r->GetFrameCount(&count);
          const std::uint64_t now = NowNs();
          for (std::uint64_t i = last; i < count && i < seen.size(); ++i) seen[i] = now;
          last = std::max<std::uint64_t>(last, count);
          r->Close();
        }
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, nullptr);
      }
      r->Release();
      QelReadAVI_Release(r);
    });
  }
  ~PublishWatch() {
    stop = true;
    thread.join();
  }
};

DWORD FourCC(const char (&s)[5]) {
  return static_cast<DWORD>(s[0]) | static_cast<DWORD>(s[1]) << 8 | static_cast<DWORD>(s[2]) << 16 |
         static_cast<DWORD>(s[3]) << 24;
}

// Frames of the H.264 delay rows carry their number in the bitstream: an SEI
// message of unregistered user data (this UUID, then "F" and 8 digits) in
// front of the picture, which the server copies into the stream as it is.
constexpr std::uint8_t kFrameTagUuid[16] = {'q', 'e', 'l', 'b', 'e', 'n', 'c', 'h',
                                            '-', 'f', 'r', 'a', 'm', 'e', 'i', 'd'};

// An Annex B stream cut into access units at its access unit delimiters, the
// tagged SEI put before the first picture of each one by TagFrame.
std::vector<std::vector<BYTE>> AccessUnits(const std::vector<BYTE>& es) {
  std::vector<std::vector<BYTE>> units;
  std::size_t start = std::string::npos;
  for (const qelavi::NalUnit& u : qelavi::NalUnits(es.data(), es.size())) {
    if (u.header >= u.end || (es[u.header] & 0x1F) != 9) continue;
    if (start != std::string::npos)
      units.emplace_back(es.begin() + static_cast<long>(start), es.begin() + static_cast<long>(u.start));
    start = u.start;
  }
  if (start != std::string::npos) units.emplace_back(es.begin() + static_cast<long>(start), es.end());
  return units;
}

bool HasIdr(const std::vector<BYTE>& au) {
  return qelavi::IsKeyFrame(qelavi::VideoCodec::kH264, au.data(), au.size());
}

std::vector<BYTE> TagFrame(const std::vector<BYTE>& au, std::uint64_t number) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "F%08" PRIu64, number % 100000000);
  std::vector<BYTE> sei = {0, 0, 0, 1, 6, 5, 16 + 9};
  sei.insert(sei.end(), std::begin(kFrameTagUuid), std::end(kFrameTagUuid));
  sei.insert(sei.end(), digits, digits + 9);
  sei.push_back(0x80);
  // Before the first slice (type 1 or 5), after the delimiter and the
  // parameter sets.
  std::size_t at = au.size();
  for (const qelavi::NalUnit& u : qelavi::NalUnits(au.data(), au.size())) {
    const int type = u.header < u.end ? au[u.header] & 0x1F : -1;
    if (type == 1 || type == 5) {
      at = u.start;
      break;
    }
  }
  std::vector<BYTE> out(au.begin(), au.begin() + static_cast<long>(at));
  out.insert(out.end(), sei.begin(), sei.end());
  out.insert(out.end(), au.begin() + static_cast<long>(at), au.end());
  return out;
}

// A viewer of /live?camera=N on the loopback. It undoes the chunked transfer
// coding and notes when the last byte of each frame arrived: of an MJPEG part
// (its X-Frame header names the frame), or of the fragmented MP4 box (mdat)
// that carries the frame's tag.
struct LiveViewer {
  enum Kind { kBytes, kMjpeg, kMp4 };
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<int> state{0};  // 0 connecting, 1 answered 200, 2 ended
  std::uint64_t answeredNs = 0;
  std::map<std::uint64_t, std::uint64_t> doneNs;  // frame number -> when its last byte came
  bool broken = false;                            // the stream did not parse
  void Run(int port, int camera, const std::atomic<bool>& stop, Kind kind) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{0, 200000};
    const std::string req = "GET /live?camera=" + std::to_string(camera) +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        !WriteAll(fd, req.data(), req.size())) {
      if (fd >= 0) close(fd);
      state = 2;
      return;
    }
    std::string raw, body;
    bool headers = false;
    std::size_t pos = 0;   // in raw: the next chunk-size line
    std::size_t at = 0;    // in body: the next part or box
    char buf[65536];
    while (!stop.load() && !broken) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) break;
      const std::uint64_t now = NowNs();
      raw.append(buf, static_cast<std::size_t>(n));
      if (!headers) {
        const std::size_t e = raw.find("\r\n\r\n");
        if (e == std::string::npos) continue;
        // Not 200: the camera is not live yet.
        if (raw.compare(0, 12, "HTTP/1.1 200") != 0) break;
        headers = true;
        answeredNs = now;
        state = 1;
        pos = e + 4;
      }
      bytes += static_cast<std::uint64_t>(n);
      if (kind == kBytes) {
        raw.clear();
        pos = 0;
        continue;
      }
      // Chunks: HEX\r\nDATA\r\n.
      for (;;) {
        const std::size_t eol = raw.find("\r\n", pos);
        if (eol == std::string::npos) break;
        char* end = nullptr;
        const std::size_t size = std::strtoull(raw.c_str() + pos, &end, 16);
        if (end == raw.c_str() + pos) {
          broken = true;
          break;
        }
        if (raw.size() < eol + 2 + size + 2) break;
        body.append(raw, eol + 2, size);
        pos = eol + 2 + size + 2;
      }
      raw.erase(0, pos);
      pos = 0;
      if (kind == kMjpeg) {
        // Parts: --BOUNDARY\r\nheaders\r\n\r\nJPEG\r\n.
        for (;;) {
          const std::size_t e = body.find("\r\n\r\n", at);
          if (e == std::string::npos) break;
          const std::string head = body.substr(at, e - at);
          const std::size_t cl = head.find("Content-Length: ");
          const std::size_t xf = head.find("X-Frame: ");
          if (head.compare(0, 2, "--") != 0 || cl == std::string::npos || xf == std::string::npos) {
            broken = true;
            break;
          }
          const std::size_t len = std::strtoull(head.c_str() + cl + 16, nullptr, 10);
          if (body.size() < e + 4 + len + 2) break;
          doneNs.emplace(std::strtoull(head.c_str() + xf + 9, nullptr, 10), now);
          at = e + 4 + len + 2;
        }
      } else {
        // Boxes: a 32-bit size, then the type; the tags in each whole mdat.
        while (body.size() >= at + 8) {
          const auto* b = reinterpret_cast<const std::uint8_t*>(body.data()) + at;
          const std::uint64_t size = (std::uint64_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
          if (size < 8) {
            broken = true;
            break;
          }
          if (body.size() < at + size) break;
          if (std::memcmp(b + 4, "mdat", 4) == 0) {
            const std::string box = body.substr(at + 8, size - 8);
            const std::string uuid(reinterpret_cast<const char*>(kFrameTagUuid), 16);
            for (std::size_t t = box.find(uuid); t != std::string::npos; t = box.find(uuid, t + 16))
              if (t + 25 <= box.size() && box[t + 16] == 'F')
                doneNs.emplace(std::strtoull(box.substr(t + 17, 8).c_str(), nullptr, 10), now);
          }
          at += size;
        }
      }
      body.erase(0, at);
      at = 0;
    }
    close(fd);
    state = 2;
  }
};

// Starts a viewer of the camera on its own thread, again until the server
// answers 200 (a camera shows once its recording has frames on the disk);
// false after 30 s.
bool StartViewer(LiveViewer* v, std::thread* t, int port, int camera,
                 const std::atomic<bool>& stop, LiveViewer::Kind kind) {
  const std::uint64_t deadline = NowNs() + 30000000000ull;
  while (NowNs() < deadline) {
    v->state = 0;
    *t = std::thread([=, &stop] { v->Run(port, camera, stop, kind); });
    while (v->state == 0) {
      struct timespec ts = {0, 2000000};
      nanosleep(&ts, nullptr);
    }
    if (v->state == 1) return true;
    t->join();
    struct timespec ts = {0, 50000000};
    nanosleep(&ts, nullptr);
  }
  return false;
}

// The delay rows of one camera: a child process writes `frames` frames at 30
// fps through the library (camera `camera`, the default live bound); this
// process watches the live index for each frame's publication and one viewer
// of /live for its arrival. Frames published before the viewer was answered
// are left out (it starts with what the server already held).
void ServeDelay(const std::string& dir, const std::string& what, int camera,
                const std::vector<std::vector<BYTE>>& units, DWORD fourcc, int width, int height,
                std::uint64_t frames, LiveViewer::Kind kind) {
  ServeChild serve;
  if (!serve.Start(dir)) {
    Row(what, "-", "-", "-", "qelavi serve did not start");
    return;
  }
  const std::string path = dir + "/live-" + std::to_string(camera) + ".avi";
  int times[2];
  if (pipe2(times, O_CLOEXEC) != 0) return;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(times[0]);
    CQelEditAVI2* w = QelEA_Create();
    w->Init();
    static_cast<CQelEditAVI2Ex*>(w)->ExCommand(QEA_EXCMD_SET_CAMERA, camera, nullptr, 0);
    w->OpenFile(path.c_str(), false, false);
    w->SetFormat(width, height, static_cast<LONG>(fourcc), 1, 30, 0, nullptr, nullptr, nullptr);
    std::vector<std::uint64_t> t(frames, 0);
    const std::uint64_t start = NowNs();
    for (std::uint64_t i = 0; i < frames; ++i) {
      const std::uint64_t due = start + i * 1000000000ull / 30;
      while (NowNs() < due) {
        struct timespec ts = {0, 200000};
        nanosleep(&ts, nullptr);
      }
      const std::vector<BYTE>& u = units[i % units.size()];
      std::vector<BYTE> f = kind == LiveViewer::kMp4 ? TagFrame(u, i) : u;
      t[i] = NowNs();
      w->WriteData(kind == LiveViewer::kMp4 ? HasIdr(u) : true, f.data(),
                   static_cast<LONG>(f.size()), nullptr, 0);
    }
    w->CloseFile();
    w->Release();
    QelEA_Release(w);
    _exit(WriteAll(times[1], t.data(), t.size() * sizeof(t[0])) ? 0 : 1);
  }
  close(times[1]);
  std::vector<std::uint64_t> written(frames, 0), published;
  LiveViewer viewer;
  bool gotTimes = false, started = false;
  {
    PublishWatch watch(camera, frames);
    std::atomic<bool> stop{false};
    std::thread v;
    started = StartViewer(&viewer, &v, serve.port, camera, stop, kind);
    gotTimes = ReadAll(times[0], written.data(), written.size() * sizeof(written[0]));
    // The writer has closed the file: its last frames are published.
    struct timespec ts = {1, 0};
    nanosleep(&ts, nullptr);
    stop = true;
    if (started) v.join();
    published = watch.seen;
  }
  close(times[0]);
  int status;
  waitpid(pid, &status, 0);
  std::vector<double> fromPublish, fromWrite;
  for (std::uint64_t i = 0; gotTimes && i < frames; ++i) {
    auto it = viewer.doneNs.find(i);
    if (it == viewer.doneNs.end() || !published[i] || published[i] < viewer.answeredNs) continue;
    fromPublish.push_back(static_cast<double>(it->second - std::min(it->second, published[i])) / 1e6);
    fromWrite.push_back(static_cast<double>(it->second - written[i]) / 1e6);
  }
  std::sort(fromPublish.begin(), fromPublish.end());
  std::sort(fromWrite.begin(), fromWrite.end());
  std::uint64_t after = 0;
  for (std::uint64_t i = 0; i < frames; ++i) after += published[i] >= viewer.answeredNs && published[i];
  if (!started || viewer.broken || fromPublish.size() < after / 2 || fromPublish.empty()) {
    Row(what, "-", "-", "-",
        !started        ? std::string("the camera did not show")
        : viewer.broken ? std::string("the stream did not parse")
                        : Fmt("only %.0f frames reached the viewer", static_cast<double>(fromPublish.size())));
    return;
  }
  auto pct = [](const std::vector<double>& v, int p) { return v[(v.size() * static_cast<std::size_t>(p)) / 100]; };
  Row(what + ", from publication: median", Fmt("%.1f", pct(fromPublish, 50)), "-", "-",
      Fmt("%.0f frames of ", static_cast<double>(fromPublish.size())) + std::to_string(after) +
          " published while watched" +
          (kind == LiveViewer::kMp4 ? " (the stream starts at the next key frame)" : ""));
  Row(what + ", from publication: p99", Fmt("%.1f", pct(fromPublish, 99)), "-", "-",
      "target <= 350 (live bound 200 + 150)");
  Row(what + ", from WriteData: median / p99",
      Fmt("%.1f", pct(fromWrite, 50)) + " / " + Fmt("%.1f", pct(fromWrite, 99)), "-", "-",
      "includes the writer's own live bound");
}
#endif

}  // namespace

// Live viewers of `qelavi serve`. Delay: from a frame's publication in the
// live index to the last byte of it at a viewer of /live, for an MJPEG camera
// (64 KiB frames, multipart parts named by X-Frame) and a 1080p30 H.264
// camera (fragmented MP4, each frame tagged in its bitstream). CPU: a 1080p30
// H.264 camera recorded by `qelavi record --input ... --realtime --camera`,
// watched by 1 and then 16 viewers at once; the server's CPU per viewer.
void ServeRows(const Options& o) {
#ifdef QEL_BENCH_QELAVI
  char absolute[4096];
  if (!realpath(o.dir.c_str(), absolute)) return;
  const std::string dir = std::string(absolute) + "/bench-serve";
  std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str());
  const int seconds = o.quick ? 4 : 8;
  const std::string clip = dir + "/camera-1080p30.ts", es = dir + "/camera-1080p30.h264";
  const std::string encode =
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t " +
      std::to_string(seconds * 2 + 10) +
      " -c:v libx264 -preset veryfast -b:v 4M -maxrate 4M -bufsize 8M -g 30 -an -f mpegts '" +
      clip + "' && ffmpeg -nostdin -v error -y -i '" + clip +
      "' -c:v copy -bsf:v h264_metadata=aud=insert -f h264 '" + es + "'";
  if (std::system(encode.c_str()) != 0) {
    Row("serve rows", "-", "-", "-", "ffmpeg could not encode the clip");
    return;
  }
  const std::uint64_t frames = o.quick ? 150 : 600;
  {
    std::vector<BYTE> jpeg = MakeFrame(65536, 3);
    jpeg[0] = 0xFF;
    jpeg[1] = 0xD8;
    ServeDelay(dir, "serve live delay ms, 64 KiB MJPEG at 30 fps", 12, {jpeg},
               FourCC("MJPG"), 640, 480, frames, LiveViewer::kMjpeg);
  }
  {
    std::vector<BYTE> bytes;
    if (std::FILE* f = std::fopen(es.c_str(), "rbe")) {
      char buf[65536];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
      std::fclose(f);
    }
    const auto units = AccessUnits(bytes);
    if (units.empty() || !HasIdr(units[0])) {
      Row("serve live delay, H.264", "-", "-", "-", "the clip did not split into access units");
    } else {
      ServeDelay(dir, "serve live delay ms, 1080p30 H.264 4 Mbit/s as fMP4", 14, units,
                 FourCC("H264"), 1920, 1080, frames,
                 LiveViewer::kMp4);
    }
  }
  {
    ServeChild serve;
    if (!serve.Start(dir)) {
      Row("serve CPU per viewer", "-", "-", "-", "qelavi serve did not start");
      return;
    }
    std::fflush(nullptr);
    pid_t rec = fork();
    if (rec == 0) {
      int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
      }
      execl(QEL_BENCH_QELAVI, QEL_BENCH_QELAVI, "record", (dir + "/cam.avi").c_str(), "--input",
            clip.c_str(), "--realtime", "--camera", "13", static_cast<char*>(nullptr));
      _exit(127);
    }
    // The server's CPU % of one core per viewer over `seconds` with n
    // viewers, each having had its first fragment before the clock runs;
    // -1 when a viewer got nothing.
    auto watch = [&](int n) {
      std::atomic<bool> stop{false};
      std::vector<LiveViewer> viewers(static_cast<std::size_t>(n));
      std::vector<std::thread> threads(viewers.size());
      bool started = true;
      for (std::size_t i = 0; i < viewers.size() && started; ++i)
        started = StartViewer(&viewers[i], &threads[i], serve.port, 13, stop, LiveViewer::kBytes);
      auto all = [&] {
        for (const auto& v : viewers)
          if (v.bytes == 0) return false;
        return true;
      };
      const std::uint64_t deadline = NowNs() + 30000000000ull;
      while (started && NowNs() < deadline && !all()) {
        struct timespec ts = {0, 10000000};
        nanosleep(&ts, nullptr);
      }
      std::uint64_t b0 = 0, b1 = 0;
      for (const auto& v : viewers) b0 += v.bytes;
      const double c0 = serve.CpuSeconds();
      const std::uint64_t t0 = NowNs();
      struct timespec ts = {seconds, 0};
      if (started) nanosleep(&ts, nullptr);
      const double c1 = serve.CpuSeconds();
      const double wall = static_cast<double>(NowNs() - t0) / 1e9;
      bool each = true;
      for (const auto& v : viewers) {
        b1 += v.bytes;
        each = each && v.state == 1 && v.bytes > 0;
      }
      stop = true;
      for (auto& th : threads)
        if (th.joinable()) th.join();
      if (!started || !each || c0 < 0 || c1 < 0) return std::pair<double, double>(-1, 0);
      return std::pair<double, double>((c1 - c0) / wall * 100.0 / n,
                                       static_cast<double>(b1 - b0) * 8 / wall / 1e6 / n);
    };
    const auto one = watch(1);
    const auto many = one.first < 0 ? one : watch(16);
    kill(rec, SIGTERM);
    int status;
    waitpid(rec, &status, 0);
    if (one.first < 0 || many.first < 0) {
      Row("serve CPU per viewer", "-", "-", "-", "a viewer received nothing");
    } else {
      for (const auto& [n, r] : {std::pair<int, std::pair<double, double>>{1, one}, {16, many}})
        Row("serve CPU %/viewer, 1080p30 H.264 4 Mbit/s live as fMP4, " + std::to_string(n) +
                (n == 1 ? " viewer" : " viewers"),
            Fmt("%.2f", r.first), "-", "-",
            Fmt("server %.1f %% in all; ", r.first * n) +
                Fmt("%.1f Mbit/s to each viewer; ", r.second) + std::to_string(seconds) + " s");
    }
  }
  std::system(("rm -rf '" + dir + "'").c_str());
#else
  (void)o;
  Row("serve rows", "-", "-", "-", "built without qelavi");
#endif
}

}  // namespace qelbench
