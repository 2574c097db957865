// What the benchmark families share: the clock, the options, the frames,
// one recording through our writer or the general-purpose muxer, the rows.
#include "bench_common.h"

namespace qelbench {

std::uint64_t NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t CpuNs() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double Best(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

// Frames that look like compressed video: pseudo-random bytes, a JPEG start
// marker for the eye.
std::vector<BYTE> MakeFrame(std::size_t size, unsigned seed) {
  std::vector<BYTE> f(size);
  std::uint32_t x = 2463534242u + seed;
  for (auto& b : f) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<BYTE>(x);
  }
  if (size >= 2) {
    f[0] = 0xFF;
    f[1] = 0xD8;
  }
  return f;
}

// The same key-frame pattern and time base on both sides.
bool IsKey(std::uint64_t i) { return i % 30 == 0; }

// ---- Our writer -----------------------------------------------------------------

std::uint64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

RunResult RecordOurs(const std::string& path, const std::vector<BYTE>& frame, std::uint64_t frames,
                     int camera) {
  RunResult r;
  CQelEditAVI2* w = QelEA_Create();
  if (!w || !w->Init()) return r;
  static_cast<CQelEditAVI2Ex*>(w)->ExCommand(2, camera, nullptr, 0);
  std::uint64_t t0 = NowNs(), c0 = CpuNs();
  bool ok = w->OpenFile(path.c_str(), false, false) &&
            w->SetFormat(640, 480, COMPRESSTYPE_MJPG, 1, 30, 0, nullptr, nullptr, nullptr);
  for (std::uint64_t i = 0; ok && i < frames; ++i)
    ok = w->WriteData(IsKey(i), const_cast<BYTE*>(frame.data()), static_cast<LONG>(frame.size()),
                      nullptr, 0);
  w->CloseFile();
  r.seconds = static_cast<double>(NowNs() - t0) / 1e9;
  r.cpuSeconds = static_cast<double>(CpuNs() - c0) / 1e9;
  w->Release();
  QelEA_Release(w);
  r.frames = frames;
  r.fileBytes = FileSize(path);
  r.ok = ok;
  return r;
}

// The disk's own speed: plain O_DIRECT | O_DSYNC writes of the same number of
// bytes in buffers of the same size, into a new file like the recording.
RunResult RecordDirect(const std::string& path, std::uint64_t bytes, std::size_t bufferSize) {
  RunResult r;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DIRECT | O_DSYNC | O_CLOEXEC, 0644);
  if (fd < 0) return r;
  BYTE* buf = static_cast<BYTE*>(qel::QelAllocAligned(bufferSize));
  std::memset(buf, 0x5A, bufferSize);
  std::uint64_t t0 = NowNs(), c0 = CpuNs();
  std::uint64_t off = 0;
  bool ok = true;
  while (ok && off < bytes) {
    ssize_t n = pwrite(fd, buf, bufferSize, static_cast<off_t>(off));
    ok = n == static_cast<ssize_t>(bufferSize);
    off += bufferSize;
  }
  close(fd);
  r.seconds = static_cast<double>(NowNs() - t0) / 1e9;
  r.cpuSeconds = static_cast<double>(CpuNs() - c0) / 1e9;
  qel::QelFree(buf);
  r.fileBytes = off;
  r.ok = ok;
  return r;
}

#ifdef QEL_BENCH_HAVE_LIBAV
// ---- The general-purpose muxer ---------------------------------------------------

namespace {

struct NullIo {
  std::int64_t pos = 0;
  std::int64_t size = 0;
};

int NullWrite(void* opaque, const std::uint8_t*, int n) {
  auto* io = static_cast<NullIo*>(opaque);
  io->pos += n;
  io->size = std::max(io->size, io->pos);
  return n;
}

// The callback's constness changed between libavformat versions.
int NullWriteCb(void* opaque, std::uint8_t* buf, int n) { return NullWrite(opaque, buf, n); }

std::int64_t NullSeek(void* opaque, std::int64_t offset, int whence) {
  auto* io = static_cast<NullIo*>(opaque);
  if (whence == AVSEEK_SIZE) return io->size;
  whence &= ~AVSEEK_FORCE;
  if (whence == SEEK_SET) io->pos = offset;
  else if (whence == SEEK_CUR) io->pos += offset;
  else if (whence == SEEK_END) io->pos = io->size + offset;
  return io->pos;
}

}  // namespace

RunResult RecordLibav(const std::string& path, const std::vector<BYTE>& frame, std::uint64_t frames,
                      LavfOut out) {
  RunResult r;
  AVFormatContext* oc = nullptr;
  if (avformat_alloc_output_context2(&oc, nullptr, "avi", path.c_str()) < 0 || !oc) return r;
  AVStream* st = avformat_new_stream(oc, nullptr);
  st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  st->codecpar->codec_id = AV_CODEC_ID_MJPEG;
  st->codecpar->width = 640;
  st->codecpar->height = 480;
  st->time_base = AVRational{1, 30};
  NullIo nio;
  std::uint64_t t0 = NowNs(), c0 = CpuNs();
  if (out == LavfOut::kNull) {
    auto* iobuf = static_cast<unsigned char*>(av_malloc(65536));
    oc->pb = avio_alloc_context(iobuf, 65536, 1, &nio, nullptr, NullWriteCb, NullSeek);
  } else if (avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) {
    avformat_free_context(oc);
    return r;
  }
  bool ok = avformat_write_header(oc, nullptr) >= 0;
  AVPacket* pkt = av_packet_alloc();
  for (std::uint64_t i = 0; ok && i < frames; ++i) {
    pkt->data = const_cast<std::uint8_t*>(frame.data());
    pkt->size = static_cast<int>(frame.size());
    pkt->stream_index = 0;
    pkt->pts = pkt->dts = av_rescale_q(static_cast<std::int64_t>(i), AVRational{1, 30}, st->time_base);
    pkt->duration = av_rescale_q(1, AVRational{1, 30}, st->time_base);
    pkt->flags = IsKey(i) ? AV_PKT_FLAG_KEY : 0;
    ok = av_write_frame(oc, pkt) >= 0;
  }
  ok = av_write_trailer(oc) >= 0 && ok;
  av_packet_free(&pkt);
  if (out == LavfOut::kNull) {
    av_freep(&oc->pb->buffer);
    avio_context_free(&oc->pb);
  } else {
    avio_closep(&oc->pb);
    if (out == LavfOut::kFileFsync) {
      int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      ok = fd >= 0 && fsync(fd) == 0 && ok;
      if (fd >= 0) close(fd);
    }
  }
  r.seconds = static_cast<double>(NowNs() - t0) / 1e9;
  r.cpuSeconds = static_cast<double>(CpuNs() - c0) / 1e9;
  avformat_free_context(oc);
  r.frames = frames;
  r.fileBytes = out == LavfOut::kNull ? static_cast<std::uint64_t>(nio.size) : FileSize(path);
  r.ok = ok;
  return r;
}

// Every packet of the file in order; only the video packets are counted as
// frames (the reader's side reads each frame's video and private data).
RunResult ReadLibav(const std::string& path, std::uint64_t* bytesOut) {
  RunResult r;
  AVFormatContext* ic = nullptr;
  if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0) return r;
  AVPacket* pkt = av_packet_alloc();
  std::uint64_t t0 = NowNs();
  std::uint64_t n = 0, bytes = 0;
  while (av_read_frame(ic, pkt) >= 0) {
    if (pkt->stream_index == 0) {
      ++n;
      bytes += static_cast<std::uint64_t>(pkt->size);
    }
    av_packet_unref(pkt);
  }
  r.seconds = static_cast<double>(NowNs() - t0) / 1e9;
  av_packet_free(&pkt);
  avformat_close_input(&ic);
  r.frames = n;
  *bytesOut = bytes;
  r.ok = n > 0;
  return r;
}
#endif

// Pulls the file into the page cache, so both readers read from memory.
void WarmCache(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<char> buf(1 << 20);
  while (read(fd, buf.data(), buf.size()) > 0) {
  }
  close(fd);
}

// ---- Reporting --------------------------------------------------------------------

void Row(const std::string& what, const std::string& ours, const std::string& other,
         const std::string& ratio, const std::string& note) {
  std::printf("%-50s %12s %12s %8s  %s\n", what.c_str(), ours.c_str(), other.c_str(), ratio.c_str(),
              note.c_str());
  std::fflush(stdout);
}

std::string Fmt(const char* f, double v) {
  char b[96];
  std::snprintf(b, sizeof(b), f, v);
  return b;
}

std::string Ratio(double a, double b) { return b > 0 ? Fmt("%.3f", a / b) : "-"; }

// Runs fn in a child process and returns its peak resident set in KiB.
long PeakRssOfChild(const std::function<void()>& fn) {
  std::fflush(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    fn();
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    long kb = ru.ru_maxrss;
    if (write(fds[1], &kb, sizeof kb) != sizeof kb) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  long kb = -1;
  if (read(fds[0], &kb, sizeof kb) != sizeof kb) kb = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return kb;
}

// Instructions of one run of this program in a given mode, counted by
// callgrind (repeatable whatever else the machine does); -1 when valgrind is
// missing.
double CallgrindInstructions(const Options& o, const char* mode, std::uint64_t frames,
                             std::size_t frameSize) {
  char cmd[1024];
  std::snprintf(cmd, sizeof(cmd),
                "valgrind --tool=callgrind --callgrind-out-file=/dev/null %s --cpu-only %s %" PRIu64
                " %zu --dir '%s' 2>&1 | sed -n 's/.*Collected : \\([0-9]*\\).*/\\1/p'",
                o.self.c_str(), mode, frames, frameSize, o.dir.c_str());
  FILE* p = popen(cmd, "r");
  if (!p) return -1;
  double v = -1;
  if (std::fscanf(p, "%lf", &v) != 1) v = -1;
  pclose(p);
  return v;
}

// --cpu-only MODE N [SIZE]: one recording of N frames (4 KiB unless SIZE is
// given) with the disk out of the way, for callgrind.
int CpuOnly(const Options& o, const std::string& mode, std::uint64_t frames, std::size_t size) {
  std::vector<BYTE> frame = MakeFrame(size, 1);
  std::string path = o.dir + "/qel_bench_cpu.avi";
  if (mode == "ours") {
    NullWriteEnv env;
    qel::SetCurrentEnv(&env);
    RecordOurs(path, frame, frames);
    qel::SetCurrentEnv(nullptr);
  }
#ifdef QEL_BENCH_HAVE_LIBAV
  if (mode == "lavf") RecordLibav(path, frame, frames, LavfOut::kNull);
#endif
  unlink(path.c_str());
  return 0;
}

// The staging buffer size the writer chooses for a file in this directory.
std::size_t LearnBufferSize(const Options& o) {
  WatchWritesEnv env;
  qel::SetCurrentEnv(&env);
  std::string path = o.dir + "/qel_bench_probe.avi";
  RecordOurs(path, MakeFrame(65536, 2), 64);
  qel::SetCurrentEnv(nullptr);
  unlink(path.c_str());
  return env.CommonSize();
}

bool WriteAll(int fd, const void* data, std::size_t bytes) {
  const char* p = static_cast<const char*>(data);
  while (bytes > 0) {
    ssize_t n = write(fd, p, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    bytes -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void* data, std::size_t bytes) {
  char* p = static_cast<char*>(data);
  while (bytes > 0) {
    ssize_t n = read(fd, p, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    bytes -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace qelbench
