// Benchmarks of the recording writer and the live reader against the disk's
// own speed and a general-purpose AVI muxer/demuxer, measured side by side in
// one run on the same file system.
//
//   qel_bench [--dir DIR] [--mib N] [--rounds N] [--quick] [--only SECTIONS]
//
// SECTIONS is a comma-separated subset of write,cpu,read,live,mem,camera,serve
// (default: all). Every figure is printed with the ratio the targets are stated in.
// This is a measuring program, not a test: nothing here passes or fails.
//
// Fairness rules the comparisons follow:
// - the same packets (the same bytes, the same key-frame pattern, the same
//   time base) go to both sides, in the same directory of the same file
//   system, in one run;
// - the disk's own speed is measured with writes of exactly the size the
//   writer issued (learnt by watching its writes through the seam);
// - each throughput figure is the median of several interleaved rounds, each
//   CPU figure the best of several rounds (the least disturbed);
// - libavformat writes through the page cache, so it is shown twice: as it
//   comes, and with an fsync at the end, which is what it costs to have the
//   recording on the disk when it is closed (our writer has every full
//   buffer on the disk as it goes).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "boundary/interfaces.h"
#include "platform/env.h"
#include "platform/memory.h"

#ifdef QEL_BENCH_HAVE_LIBAV
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
}
#endif

namespace {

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

struct Options {
  std::string dir = "/tmp";
  std::uint64_t mib = 1024;  // bytes per throughput recording
  int rounds = 3;
  bool quick = false;
  std::string only;
  std::string self;
  bool Want(const char* section) const {
    if (only.empty()) return true;
    std::string list = "," + only + ",";
    return list.find(std::string(",") + section + ",") != std::string::npos;
  }
};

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

// ---- Seams for measuring ---------------------------------------------------------

// Passes every write on and remembers their sizes, so the disk can be asked
// for the same writes the writer made.
class WatchWritesEnv : public qel::EnvWrapper {
 public:
  WatchWritesEnv() : qel::EnvWrapper(qel::Env::Default()) {}
  std::int64_t WriteAt(int fd, const void* data, std::size_t count, std::uint64_t offset) override {
    ++sizes[count];
    return qel::EnvWrapper::WriteAt(fd, data, count, offset);
  }
  // The size most writes had: the staging buffer.
  std::size_t CommonSize() const {
    std::size_t best = 0, n = 0;
    for (const auto& [size, count] : sizes)
      if (count > n) best = size, n = count;
    return best;
  }
  std::map<std::size_t, std::uint64_t> sizes;
};

// Writes are counted but never reach the disk: the writer's own cost.
class NullWriteEnv : public qel::EnvWrapper {
 public:
  NullWriteEnv() : qel::EnvWrapper(qel::Env::Default()) {}
  std::int64_t WriteAt(int, const void*, std::size_t count, std::uint64_t) override {
    ++writes;
    return static_cast<std::int64_t>(count);
  }
  std::uint64_t writes = 0;
};

// Every byte the library allocates, live and at its peak.
class CountAllocEnv : public qel::EnvWrapper {
 public:
  CountAllocEnv() : qel::EnvWrapper(qel::Env::Default()) {}
  void* Allocate(std::size_t size, std::size_t alignment) override {
    void* p = qel::EnvWrapper::Allocate(size, alignment);
    if (p) {
      sizes[p] = size;
      live += size;
      peak = std::max(peak, live);
      ++allocations;
    }
    return p;
  }
  void Free(void* p) override {
    auto it = sizes.find(p);
    if (it != sizes.end()) {
      live -= it->second;
      sizes.erase(it);
    }
    qel::EnvWrapper::Free(p);
  }
  std::unordered_map<void*, std::size_t> sizes;
  std::size_t live = 0, peak = 0;
  std::uint64_t allocations = 0;
};

// ---- Our writer -----------------------------------------------------------------

struct RunResult {
  double seconds = 0;
  double cpuSeconds = 0;
  std::uint64_t frames = 0;
  std::uint64_t fileBytes = 0;
  bool ok = false;
};

std::uint64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

RunResult RecordOurs(const std::string& path, const std::vector<BYTE>& frame, std::uint64_t frames,
                     int camera = -1) {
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

enum class LavfOut { kNull, kFile, kFileFsync };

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

// ---- Sections ---------------------------------------------------------------------

void WriterThroughput(const Options& o, std::size_t bufferSize) {
  const std::size_t sizes[] = {4096, 65536, 524288};
  // The ratio to the disk swings with whatever else the disk does: each
  // round measures both sides back to back on files of the same size, the
  // order alternating from round to round, and the ratio is given as the
  // median of the rounds' ratios with their minimum and maximum.
  const int rounds = std::max(o.rounds, 5);
  for (std::size_t size : sizes) {
    std::vector<BYTE> frame = MakeFrame(size, static_cast<unsigned>(size));
    std::uint64_t frames = (o.mib << 20) / size;
    std::string ours = o.dir + "/qel_bench_ours.avi";
    std::string direct = o.dir + "/qel_bench_direct.bin";
    std::string lav = o.dir + "/qel_bench_lavf.avi";
    std::vector<double> oursMBs, directMBs, ratios, oursFps, lavFps, lavSyncFps;
    bool ok = true;
    std::uint64_t fileBytes = 0, writes = 0;
    std::size_t seen = 0;
    for (int round = 0; round < rounds; ++round) {
      RunResult a, b;
      auto runOurs = [&] {
        WatchWritesEnv watch;
        qel::SetCurrentEnv(&watch);
        a = RecordOurs(ours, frame, frames);
        qel::SetCurrentEnv(nullptr);
        unlink(ours.c_str());
        seen = watch.CommonSize();
        writes = watch.sizes[seen];
        fileBytes = a.fileBytes;
      };
      // The same bytes in the writer's own write size (rounded up to whole
      // writes, as the writer's last buffer is).
      auto runDirect = [&] {
        b = RecordDirect(direct, fileBytes, seen ? seen : bufferSize);
        unlink(direct.c_str());
      };
      // The first round learns the file's size from the writer.
      if (round % 2 == 0 || fileBytes == 0) {
        runOurs();
        runDirect();
      } else {
        runDirect();
        runOurs();
      }
      ok = ok && a.ok && b.ok;
      const double am = static_cast<double>(a.fileBytes) / 1e6 / a.seconds;
      const double bm = static_cast<double>(b.fileBytes) / 1e6 / b.seconds;
      oursMBs.push_back(am);
      directMBs.push_back(bm);
      ratios.push_back(am / bm);
      oursFps.push_back(static_cast<double>(frames) / a.seconds);
#ifdef QEL_BENCH_HAVE_LIBAV
      if (round < o.rounds) {
        RunResult c = RecordLibav(lav, frame, frames, LavfOut::kFile);
        unlink(lav.c_str());
        RunResult d = RecordLibav(lav, frame, frames, LavfOut::kFileFsync);
        unlink(lav.c_str());
        ok = ok && c.ok && d.ok;
        lavFps.push_back(static_cast<double>(frames) / c.seconds);
        lavSyncFps.push_back(static_cast<double>(frames) / d.seconds);
      }
#endif
    }
    const double om = Median(oursMBs), dm = Median(directMBs);
    const double fps = Median(oursFps);
    const double lo = *std::min_element(ratios.begin(), ratios.end());
    const double hi = *std::max_element(ratios.begin(), ratios.end());
    std::string kib = std::to_string(size / 1024) + " KiB";
    Row("writer MB/s, " + kib + " frames (vs O_DIRECT|O_DSYNC)", Fmt("%.1f", om), Fmt("%.1f", dm),
        Fmt("%.3f", Median(ratios)),
        Fmt("ratio min %.3f", lo) + Fmt(" max %.3f", hi) + " over " + std::to_string(rounds) +
            " rounds; " + Fmt("%.0f", static_cast<double>(writes)) + " writes of " +
            std::to_string(seen) + (ok ? "" : " (a run failed)") +
            (size >= 65536 ? "; target >= 0.95" : ""));
#ifdef QEL_BENCH_HAVE_LIBAV
    const double lf = Median(lavFps), lsf = Median(lavSyncFps);
    Row("writer frames/s, " + kib + " (vs lavf, page cache)", Fmt("%.0f", fps), Fmt("%.0f", lf),
        Ratio(fps, lf), "lavf's data is not on the disk yet");
    Row("writer frames/s, " + kib + " (vs lavf + fsync)", Fmt("%.0f", fps), Fmt("%.0f", lsf),
        Ratio(fps, lsf), "both on the disk at close");
#else
    Row("writer frames/s, " + kib, Fmt("%.0f", fps), "-", "-", "");
#endif
  }
}

void WriterCpu(const Options& o) {
  const std::size_t sizes[] = {4096, 65536};
  for (std::size_t size : sizes) {
    std::vector<BYTE> frame = MakeFrame(size, 7);
    std::uint64_t frames = (o.quick ? (128ull << 20) : (1024ull << 20)) / size;
    std::string path = o.dir + "/qel_bench_cpu.avi";
    std::vector<double> ours, lav;
    for (int round = 0; round < std::max(3, o.rounds); ++round) {
      NullWriteEnv env;
      qel::SetCurrentEnv(&env);
      RunResult a = RecordOurs(path, frame, frames);
      qel::SetCurrentEnv(nullptr);
      unlink(path.c_str());
      ours.push_back(a.cpuSeconds * 1e9 / static_cast<double>(frames));
#ifdef QEL_BENCH_HAVE_LIBAV
      RunResult c = RecordLibav(path, frame, frames, LavfOut::kNull);
      lav.push_back(c.cpuSeconds * 1e9 / static_cast<double>(frames));
#endif
    }
    std::string kib = std::to_string(size / 1024) + " KiB";
    Row("writer CPU ns/frame, " + kib + ", no disk (vs lavf)", Fmt("%.0f", Best(ours)),
        lav.empty() ? "-" : Fmt("%.0f", Best(lav)), Ratio(Best(ours), Best(lav)),
        size == 4096 ? "best of rounds; target <= 0.5" : "best of rounds; the copy dominates");
  }
  const std::uint64_t n1 = 2000, n2 = 12000;
  double o1 = CallgrindInstructions(o, "ours", n1, 4096), o2 = CallgrindInstructions(o, "ours", n2, 4096);
  double l1 = CallgrindInstructions(o, "lavf", n1, 4096), l2 = CallgrindInstructions(o, "lavf", n2, 4096);
  if (o1 > 0 && o2 > 0) {
    double oi = (o2 - o1) / static_cast<double>(n2 - n1);
    double li = (l1 > 0 && l2 > 0) ? (l2 - l1) / static_cast<double>(n2 - n1) : 0;
    Row("writer instructions/frame, 4 KiB (callgrind)", Fmt("%.0f", oi),
        li > 0 ? Fmt("%.0f", li) : "-", Ratio(oi, li), "target <= 0.5");
  } else {
    Row("writer instructions/frame", "-", "-", "-", "valgrind not available");
  }
}

// ReadFrame in order (each frame's video, then its private data) against
// av_read_frame, both from the page cache. The reader opens the recording
// while it is being recorded; libavformat reads the same file once it is
// closed.
void Reader(const Options& o) {
  const std::size_t rsizes[] = {4096, 65536};
  for (std::size_t size : rsizes) {
    std::vector<BYTE> frame = MakeFrame(size, 3);
    std::uint64_t frames = ((o.quick ? 32ull : 256ull) << 20) / size;
    std::string path = o.dir + "/qel_bench_read.avi";
    CQelEditAVI2* w = QelEA_Create();
    w->Init();
    static_cast<CQelEditAVI2Ex*>(w)->ExCommand(2, 7, nullptr, 0);
    bool ok = w->OpenFile(path.c_str(), false, false) &&
              w->SetFormat(640, 480, COMPRESSTYPE_MJPG, 1, 30, 0, nullptr, nullptr, nullptr);
    for (std::uint64_t i = 0; ok && i < frames; ++i)
      ok = w->WriteData(IsKey(i), frame.data(), static_cast<LONG>(size), nullptr, 0);
    WarmCache(path);
    std::vector<double> oursFps;
    std::uint64_t got = 0, bad = 0, visible = 0;
    CQelReadAVI* r = QelReadAVI_Create();
    if (r && r->Init()) {
      std::vector<BYTE> buf(size + 16), data(64);
      for (int round = 0; round < std::max(3, o.rounds); ++round) {
        BITMAPINFOHEADER bih;
        DWORD fps = 0;
        if (r->Open(path.c_str(), &bih, &fps) != 1) break;
        DWORD count = 0;
        r->GetFrameCount(&count);
        visible = count;
        got = 0;
        std::uint64_t t0 = NowNs();
        for (DWORD i = 0; i < count; ++i) {
          DWORD s = static_cast<DWORD>(buf.size()), ds = static_cast<DWORD>(data.size());
          if (r->ReadFrame(0, i, &s, buf.data()) == 1 && r->ReadFrame(1, i, &ds, data.data()) == 1)
            ++got;
        }
        double sec = static_cast<double>(NowNs() - t0) / 1e9;
        oursFps.push_back(static_cast<double>(got) / sec);
        // The payloads are what was written (checked outside the timing).
        for (DWORD i = 0; i < count; i += 997) {
          DWORD s = static_cast<DWORD>(buf.size());
          if (r->ReadFrame(0, i, &s, buf.data()) != 1 || s != size ||
              std::memcmp(buf.data(), frame.data(), size) != 0)
            ++bad;
        }
        r->Close();
      }
      r->Release();
    }
    QelReadAVI_Release(r);
    w->CloseFile();
    w->Release();
    QelEA_Release(w);
    const double of = oursFps.empty() ? 0 : *std::max_element(oursFps.begin(), oursFps.end());
    std::string kib = std::to_string(size / 1024) + " KiB";
    // The live index holds the frames already on disk: all but the last
    // buffer's worth.
    std::string note = got == visible && visible > 0 && bad == 0
                           ? std::to_string(visible) + " of " + std::to_string(frames) +
                                 " frames live; best of rounds; target >= 2"
                           : "(the reader missed frames or read wrong bytes)";
#ifdef QEL_BENCH_HAVE_LIBAV
    std::vector<double> lavFps;
    std::uint64_t lframes = 0;
    for (int round = 0; round < std::max(3, o.rounds); ++round) {
      WarmCache(path);
      std::uint64_t lbytes = 0;
      RunResult lr = ReadLibav(path, &lbytes);
      lframes = lr.frames;
      lavFps.push_back(static_cast<double>(lr.frames) / lr.seconds);
    }
    const double lf = *std::max_element(lavFps.begin(), lavFps.end());
    if (lframes != frames) note += " (lavf read " + std::to_string(lframes) + " frames)";
    Row("reader frames/s in order, " + kib + " (vs lavf)", Fmt("%.0f", of), Fmt("%.0f", lf),
        Ratio(of, lf), note);
#else
    Row("reader frames/s in order, " + kib, Fmt("%.0f", of), "-", "-", note);
#endif
    unlink(path.c_str());
  }
}

// Reports the sector size the rows ask for (0: the disk's own) for the
// recording's volume, and counts the bytes the writer writes.
class GeometryEnv : public qel::EnvWrapper {
 public:
  explicit GeometryEnv(DWORD sector) : qel::EnvWrapper(qel::Env::Default()), sector_(sector) {}
  bool GetDiskGeometry(const char* filePath, qel::DiskGeometry* out) override {
    if (!qel::EnvWrapper::GetDiskGeometry(filePath, out)) return false;
    if (sector_) out->bytesPerSector = sector_;
    return true;
  }
  std::int64_t WriteAt(int fd, const void* data, std::size_t count, std::uint64_t offset) override {
    std::int64_t n = qel::EnvWrapper::WriteAt(fd, data, count, offset);
    if (n > 0) written += static_cast<std::uint64_t>(n);
    return n;
  }
  std::uint64_t written = 0;

 private:
  DWORD sector_;
};

DWORD DiskSector(const Options& o) {
  qel::DiskGeometry g;
  std::string probe = o.dir + "/qel_bench_probe";
  return qel::Env::Default()->GetDiskGeometry(probe.c_str(), &g) ? g.bytesPerSector : 0;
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

// WriteData to visible in another process at 30 fps: the writer is a child
// process (with the sector size given through the seam), this one plays the
// player and polls for new frames every millisecond.
int LiveLatency(const Options& o, std::size_t size, DWORD sector, const std::string& sectorNote) {
  std::uint64_t frames = o.quick ? 90 : 300;
  std::string path = o.dir + "/qel_bench_live.avi";
  int ready[2], times[2];
  if (pipe(ready) != 0 || pipe(times) != 0) return 1;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(times[0]);
    GeometryEnv env(sector);
    qel::SetCurrentEnv(&env);
    std::vector<BYTE> frame = MakeFrame(size, 9);
    CQelEditAVI2* w = QelEA_Create();
    w->Init();
    static_cast<CQelEditAVI2Ex*>(w)->ExCommand(2, 9, nullptr, 0);
    w->OpenFile(path.c_str(), false, false);
    w->SetFormat(640, 480, COMPRESSTYPE_MJPG, 1, 30, 0, nullptr, nullptr, nullptr);
    if (write(ready[1], "r", 1) != 1) _exit(1);
    std::vector<std::uint64_t> t(frames + 2);
    std::uint64_t start = NowNs();
    for (std::uint64_t i = 0; i < frames; ++i) {
      std::uint64_t due = start + i * 1000000000ull / 30;
      while (NowNs() < due) {
        struct timespec ts = {0, 200000};
        nanosleep(&ts, nullptr);
      }
      t[i] = NowNs();
      w->WriteData(IsKey(i), frame.data(), static_cast<LONG>(size), nullptr, 0);
    }
    // The times go first, then the "done" byte: the player reads both after
    // it has stopped looking.
    if (write(ready[1], "d", 1) != 1) _exit(1);
    w->CloseFile();
    w->Release();
    QelEA_Release(w);
    t[frames] = env.written;
    t[frames + 1] = FileSize(path);
    if (!WriteAll(times[1], t.data(), t.size() * sizeof(t[0]))) _exit(1);
    _exit(0);
  }
  close(ready[1]);
  close(times[1]);
  char c = 0;
  if (read(ready[0], &c, 1) != 1) return 1;
  std::vector<std::uint64_t> seen(frames, 0);
  CQelReadAVI* r = QelReadAVI_Create();
  r->Init();
  fcntl(ready[0], F_SETFL, O_NONBLOCK);
  bool writerDone = false;
  std::uint64_t lastCount = 0;
  std::uint64_t deadline = NowNs() + (frames / 30 + 30) * 1000000000ull;
  while (!writerDone && NowNs() < deadline) {
    char path2[260];
    if (r->GetCameraFile(9, path2)) {
      BITMAPINFOHEADER bih;
      DWORD fps;
      if (r->Open(path2, &bih, &fps) == 1) {
        DWORD count = 0;
        r->GetFrameCount(&count);
        std::uint64_t now = NowNs();
        for (std::uint64_t i = lastCount; i < count && i < frames; ++i) seen[i] = now;
        if (count > lastCount) lastCount = count;
        r->Close();
      }
    }
    if (read(ready[0], &c, 1) == 1 && c == 'd') writerDone = true;
    struct timespec ts = {0, 1000000};  // a player polls; 1 ms between looks
    nanosleep(&ts, nullptr);
  }
  r->Release();
  QelReadAVI_Release(r);
  std::vector<std::uint64_t> t(frames + 2, 0);
  const bool gotTimes = ReadAll(times[0], t.data(), t.size() * sizeof(t[0]));
  int status;
  waitpid(pid, &status, 0);
  close(ready[0]);
  close(times[0]);
  unlink(path.c_str());
  std::vector<double> lat;
  for (std::uint64_t i = 0; gotTimes && i < frames; ++i)
    if (seen[i] && t[i]) lat.push_back(static_cast<double>(seen[i] - t[i]) / 1e6);
  std::sort(lat.begin(), lat.end());
  const std::string what = "live latency ms, " +
                           (size % 1024 == 0 ? std::to_string(size / 1024) + " KiB"
                                             : std::to_string(size / 1000) + " KB") +
                           " at 30 fps, " + sectorNote;
  if (!lat.empty()) {
    Row(what + ": median", Fmt("%.1f", lat[lat.size() / 2]), "-", "-",
        "target <= 250; " + Fmt("%.0f frames seen live of ", static_cast<double>(lat.size())) +
            std::to_string(frames));
    Row(what + ": p99", Fmt("%.1f", lat[(lat.size() * 99) / 100]), "-", "-", "target <= 400");
    const double ratio = t[frames + 1] ? static_cast<double>(t[frames]) / static_cast<double>(t[frames + 1]) : 0;
    Row(what + ": bytes written / file", Fmt("%.3f", ratio), "-", "-",
        "target <= 1.2 (" + std::to_string(t[frames]) + " for " + std::to_string(t[frames + 1]) +
            "; closing writes the last buffer whole)");
  } else {
    Row(what, "-", "-", "-", "no frame was seen live");
  }
  return 0;
}

int LiveLatencyRows(const Options& o) {
  const DWORD disk = DiskSector(o);
  for (std::size_t size : {std::size_t{5000}, std::size_t{65536}}) {
    // 512-byte sectors only where the disk takes 512-byte direct writes; 4096
    // is given to the writer through the seam (no loop device is set up).
    if (disk == 512) {
      if (LiveLatency(o, size, 512, "512-byte sectors") != 0) return 1;
    } else {
      Row("live latency, 512-byte sectors", "-", "-", "-",
          "not measured: this disk's direct writes need " + std::to_string(disk) + " bytes");
    }
    if (LiveLatency(o, size, 4096,
                    disk == 4096 ? std::string("4096-byte sectors")
                                 : "4096-byte sectors given to the writer (disk: " +
                                       std::to_string(disk) + ")") != 0)
      return 1;
  }
  return 0;
}

// The writer's worst WriteData while 6 players re-open a 4-hour recording in
// a loop (each Open copies its whole live index): players must not hold the
// writer up.
int PlayersAgainstWriter(const Options& o) {
  const std::uint64_t hours = o.quick ? 1 : 4;
  const std::uint64_t indexFrames = hours * 3600 * 30;
  const std::uint64_t timed = o.quick ? 150 : 600;
  std::string path = o.dir + "/qel_bench_players.avi";
  std::vector<BYTE> frame = MakeFrame(64, 3);
  CQelEditAVI2* w = QelEA_Create();
  w->Init();
  static_cast<CQelEditAVI2Ex*>(w)->ExCommand(2, 11, nullptr, 0);
  if (!w->OpenFile(path.c_str(), false, false) ||
      !w->SetFormat(640, 480, COMPRESSTYPE_MJPG, 1, 30, 0, nullptr, nullptr, nullptr))
    return 1;
  for (std::uint64_t i = 0; i < indexFrames; ++i)
    w->WriteData(IsKey(i), frame.data(), static_cast<LONG>(frame.size()), nullptr, 0);
  int stop[2], opens[2];
  if (pipe(stop) != 0 || pipe(opens) != 0) return 1;
  std::fflush(nullptr);
  std::vector<pid_t> players;
  for (int p = 0; p < 6; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      close(stop[1]);
      close(opens[0]);
      fcntl(stop[0], F_SETFL, O_NONBLOCK);
      CQelReadAVI* r = QelReadAVI_Create();
      r->Init();
      std::uint64_t n = 0;
      char c;
      while (read(stop[0], &c, 1) != 0) {
        char found[260];
        BITMAPINFOHEADER bih;
        DWORD fps;
        if (r->GetCameraFile(11, found) && r->Open(found, &bih, &fps) == 1) {
          DWORD count = 0;
          r->GetFrameCount(&count);
          ++n;
          r->Close();
        }
      }
      WriteAll(opens[1], &n, sizeof n);
      _exit(0);
    }
    players.push_back(pid);
  }
  close(stop[0]);
  close(opens[1]);
  std::vector<double> ms;
  const std::uint64_t start = NowNs();
  for (std::uint64_t i = 0; i < timed; ++i) {
    std::uint64_t due = start + i * 1000000000ull / 30;
    while (NowNs() < due) {
      struct timespec ts = {0, 200000};
      nanosleep(&ts, nullptr);
    }
    const std::uint64_t t0 = NowNs();
    w->WriteData(IsKey(i), frame.data(), static_cast<LONG>(frame.size()), nullptr, 0);
    ms.push_back(static_cast<double>(NowNs() - t0) / 1e6);
  }
  close(stop[1]);  // the players see the end of the pipe
  std::uint64_t total = 0;
  for (pid_t pid : players) {
    std::uint64_t n = 0;
    if (ReadAll(opens[0], &n, sizeof n)) total += n;
    int status;
    waitpid(pid, &status, 0);
  }
  close(opens[0]);
  w->CloseFile();
  w->Release();
  QelEA_Release(w);
  unlink(path.c_str());
  std::sort(ms.begin(), ms.end());
  Row("writer worst WriteData ms, 6 players re-opening " + std::to_string(hours) + " h",
      Fmt("%.2f", ms.back()), "-", "-",
      Fmt("p99 %.2f ms; ", ms[(ms.size() * 99) / 100]) + std::to_string(total) + " opens of " +
          std::to_string(indexFrames) + " records during " + std::to_string(timed) + " frames");
  return 0;
}

// Peak memory of a one-hour recording at 30 fps with small frames, against
// the index (32 bytes a frame) plus the writer's fixed buffers.
void Memory(const Options& o) {
  const std::uint64_t frames = o.quick ? 10800 : 108000;
  std::vector<BYTE> frame = MakeFrame(512, 5);
  std::string path = o.dir + "/qel_bench_mem.avi";
  // The library's own bytes, counted at the allocation seam.
  CountAllocEnv none, hour;
  qel::SetCurrentEnv(&none);
  RecordOurs(path, frame, 0);
  qel::SetCurrentEnv(&hour);
  RecordOurs(path, frame, frames);
  qel::SetCurrentEnv(nullptr);
  unlink(path.c_str());
  const double fixedKb = static_cast<double>(none.peak) / 1024.0;
  const double perFrame =
      static_cast<double>(hour.peak - none.peak) / static_cast<double>(frames);
  Row("writer heap peak KiB, no frames (fixed buffers)", Fmt("%.0f", fixedKb), "-", "-",
      std::to_string(none.allocations) + " allocations");
  Row("writer heap bytes per frame, 1 h at 30 fps", Fmt("%.2f", perFrame), "32", Ratio(perFrame, 32),
      std::to_string(hour.allocations - none.allocations) + " more allocations for " +
          std::to_string(frames) + " frames");

  long base = PeakRssOfChild([] {});
  long ours = PeakRssOfChild([&] { RecordOurs(path, frame, frames); });
  unlink(path.c_str());
  const double budgetKb = (32.0 * static_cast<double>(frames)) / 1024.0 + fixedKb;
#ifdef QEL_BENCH_HAVE_LIBAV
  long lav = PeakRssOfChild([&] { RecordLibav(path, frame, frames, LavfOut::kFile); });
  unlink(path.c_str());
  Row("peak RSS KiB above an idle process, 1 h (vs lavf)", Fmt("%.0f", static_cast<double>(ours - base)),
      Fmt("%.0f", static_cast<double>(lav - base)),
      Ratio(static_cast<double>(ours - base), static_cast<double>(lav - base)),
      Fmt("index + fixed buffers = %.0f KiB", budgetKb));
#else
  Row("peak RSS KiB above an idle process, 1 h", Fmt("%.0f", static_cast<double>(ours - base)), "-",
      "-", Fmt("index + fixed buffers = %.0f KiB", budgetKb));
#endif
}

// ---- Cameras: CPU of copying a camera's stream into recordings -----------------

// Runs every command at once and waits for all; the CPU seconds (user +
// system) they used together, or -1 when one failed.
double ChildrenCpuSeconds(const std::vector<std::vector<std::string>>& commands) {
  auto cpu = [] {
    struct rusage ru;
    getrusage(RUSAGE_CHILDREN, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  };
  const double before = cpu();
  std::vector<pid_t> pids;
  std::fflush(nullptr);
  for (const auto& argv : commands) {
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    pids.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : pids) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok ? cpu() - before : -1;
}

// 16 cameras at once, each a pre-encoded 1080p30 H.264 stream of 4 Mbit/s
// read in real time from the same file and copied into 10 s segments: qelavi
// record (this library's writer) against ffmpeg's segment muxer writing AVI.
// Both sides demux the same MPEG-TS file and pace it by its timestamps.
void CameraCpu(const Options& o) {
#ifdef QEL_BENCH_QELAVI
  const std::string clip = o.dir + "/bench-camera-1080p30.ts";
  const int seconds = o.quick ? 4 : 10;
  constexpr int kCameras = 16;
  const std::string encode =
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t " +
      std::to_string(seconds) +
      " -c:v libx264 -preset veryfast -b:v 4M -maxrate 4M -bufsize 8M -g 60 -an -f mpegts '" + clip +
      "'";
  if (std::system(encode.c_str()) != 0) {
    Row("camera CPU per camera", "-", "-", "-", "ffmpeg could not encode the clip");
    return;
  }
  std::vector<double> ours, theirs;
  for (int r = 0; r < o.rounds; ++r) {
    std::vector<std::vector<std::string>> q, f;
    for (int i = 0; i < kCameras; ++i) {
      const std::string d = o.dir + "/bench-cam" + std::to_string(i);
      std::system(("rm -rf '" + d + "' && mkdir -p '" + d + "/q' '" + d + "/f'").c_str());
      q.push_back({QEL_BENCH_QELAVI, "record", d + "/q/rec.avi", "--input", clip, "--realtime",
                   "--segment-seconds", "10"});
      f.push_back({"ffmpeg", "-nostdin", "-v", "error", "-re", "-i", clip, "-c", "copy", "-f",
                   "segment", "-segment_time", "10", "-segment_format", "avi", d + "/f/seg%03d.avi"});
    }
    ours.push_back(ChildrenCpuSeconds(q));
    theirs.push_back(ChildrenCpuSeconds(f));
  }
  for (int i = 0; i < kCameras; ++i)
    std::system(("rm -rf '" + o.dir + "/bench-cam" + std::to_string(i) + "'").c_str());
  std::remove(clip.c_str());
  if (*std::min_element(ours.begin(), ours.end()) < 0 || *std::min_element(theirs.begin(), theirs.end()) < 0) {
    Row("camera CPU per camera", "-", "-", "-", "a recording failed");
    return;
  }
  // Per camera, in percent of one core.
  const double per = 100.0 / (kCameras * seconds);
  const double oc = Best(ours) * per, tc = Best(theirs) * per;
  Row("camera CPU %/camera, 1080p30 H.264 4 Mbit/s, 16 at once (vs ffmpeg -c copy -f segment)",
      Fmt("%.2f", oc), Fmt("%.2f", tc), Ratio(oc, tc),
      "best of rounds; " + std::to_string(seconds) + " s each; target <= 0.6");
#else
  (void)o;
  Row("camera CPU per camera", "-", "-", "-", "built without qelavi");
#endif
}

// ---- Serve: live viewers of `qelavi serve` ----------------------------------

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
  for (std::size_t i = 0; i + 4 < es.size(); ++i) {
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 0 && es[i + 3] == 1 && (es[i + 4] & 0x1F) == 9) {
      if (start != std::string::npos) units.emplace_back(es.begin() + static_cast<long>(start), es.begin() + static_cast<long>(i));
      start = i;
    }
  }
  if (start != std::string::npos) units.emplace_back(es.begin() + static_cast<long>(start), es.end());
  return units;
}

bool HasIdr(const std::vector<BYTE>& au) {
  for (std::size_t i = 0; i + 3 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == 5) return true;
  return false;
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
  for (std::size_t i = 0; i + 3 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 &&
        ((au[i + 3] & 0x1F) == 1 || (au[i + 3] & 0x1F) == 5)) {
      at = i > 0 && au[i - 1] == 0 ? i - 1 : i;
      break;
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

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.self = argv[0];
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) o.dir = argv[++i];
    else if (a == "--mib" && i + 1 < argc) o.mib = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--rounds" && i + 1 < argc) o.rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--only" && i + 1 < argc) o.only = argv[++i];
    else if (a == "--quick") o.quick = true;
    else if (a == "--cpu-only" && i + 2 < argc) {
      std::string mode = argv[++i];
      std::uint64_t n = std::strtoull(argv[++i], nullptr, 10);
      std::size_t size = 4096;
      if (i + 1 < argc && argv[i + 1][0] != '-') size = std::strtoull(argv[++i], nullptr, 10);
      for (int j = i + 1; j + 1 < argc; ++j)
        if (std::string(argv[j]) == "--dir") o.dir = argv[j + 1];
      return CpuOnly(o, mode, n, size);
    } else {
      std::fprintf(stderr,
                   "usage: qel_bench [--dir DIR] [--mib N] [--rounds N] [--quick] "
                   "[--only write,cpu,read,live,mem,camera,serve]\n");
      return 2;
    }
  }
  {
    // Everything below writes into the directory: one that is missing or
    // cannot be written is one error line, not a table of zeros.
    struct stat st;
    const std::string probe = o.dir + "/qel_bench_probe";
    int fd = -1;
    if (stat(o.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        (fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) < 0) {
      std::fprintf(stderr, "qel_bench: --dir %s: %s\n", o.dir.c_str(),
                   stat(o.dir.c_str(), &st) != 0 ? "no such directory"
                   : !S_ISDIR(st.st_mode)        ? "not a directory"
                                                 : "cannot be written");
      return 2;
    }
    close(fd);
    unlink(probe.c_str());
  }
  if (o.quick) {
    o.mib = std::min<std::uint64_t>(o.mib, 64);
    o.rounds = 1;
  }
  // The live rows measure the library's own bounds (LiveFlushMs at its
  // default), not a settings file of the user's.
  setenv("QEL_SETTINGS_DIR", o.dir.c_str(), 1);
#ifdef QEL_BENCH_HAVE_LIBAV
  av_log_set_level(AV_LOG_ERROR);
#endif
  char ns[64];
  std::snprintf(ns, sizeof(ns), "bench%d", static_cast<int>(getpid()));
  setenv("QEL_OBJECT_NAMESPACE", ns, 1);

  const std::size_t bufferSize = LearnBufferSize(o);
  std::printf("qel_bench: recordings of %" PRIu64 " MiB in %s, %d round(s), staging buffer %zu bytes\n\n",
              o.mib, o.dir.c_str(), o.rounds, bufferSize);
  Row("measure", "ours", "other", "ratio", "");
  Row("-------", "----", "-----", "-----", "");
  if (o.Want("write")) WriterThroughput(o, bufferSize);
  if (o.Want("cpu")) WriterCpu(o);
  if (o.Want("read")) Reader(o);
  if (o.Want("live") && (LiveLatencyRows(o) != 0 || PlayersAgainstWriter(o) != 0)) return 1;
  if (o.Want("mem")) Memory(o);
  if (o.Want("camera")) CameraCpu(o);
  if (o.Want("serve")) ServeRows(o);
  return 0;
}
