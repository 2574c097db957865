// Benchmarks of the recording writer and the live reader against the disk's
// own speed and a general-purpose AVI muxer/demuxer, measured side by side in
// one run on the same file system.
//
//   qel_bench [--dir DIR] [--mib N] [--rounds N] [--quick] [--only SECTIONS]
//
// SECTIONS is a comma-separated subset of write,cpu,read,live,mem,camera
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
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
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
                   "[--only write,cpu,read,live,mem,camera]\n");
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
  return 0;
}
