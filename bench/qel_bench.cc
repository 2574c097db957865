// Benchmarks of the recording writer and the live reader against the disk's
// own speed and a general-purpose AVI muxer/demuxer, measured side by side in
// one run on the same file system.
//
//   qel_bench [--dir DIR] [--mib N] [--quick]
//
// Every figure is printed with the ratio the targets are stated in. This is a
// measuring program, not a test: nothing here passes or fails.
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
#include <string>
#include <vector>

#include "boundary/interfaces.h"
#include "platform/env.h"
#include "platform/memory.h"

#ifdef QEL_BENCH_HAVE_LIBAV
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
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
  bool quick = false;
  std::string self;
};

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

// ---- Our writer -----------------------------------------------------------------

struct RunResult {
  double seconds = 0;
  double cpuSeconds = 0;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  bool ok = false;
};

RunResult RecordOurs(const std::string& path, const std::vector<BYTE>& frame, std::uint64_t frames,
                     int camera = -1) {
  RunResult r;
  CQelEditAVI2* w = QelEA_Create();
  if (!w || !w->Init()) return r;
  auto* ex = static_cast<CQelEditAVI2Ex*>(w);
  ex->ExCommand(2, camera, nullptr, 0);
  std::uint64_t t0 = NowNs(), c0 = CpuNs();
  bool ok = w->OpenFile(path.c_str(), false, false) &&
            w->SetFormat(640, 480, COMPRESSTYPE_MJPG, 1, 30, 0, nullptr, nullptr, nullptr);
  for (std::uint64_t i = 0; ok && i < frames; ++i)
    ok = w->WriteData(i % 30 == 0, const_cast<BYTE*>(frame.data()), static_cast<LONG>(frame.size()),
                      nullptr, 0);
  w->CloseFile();
  r.seconds = static_cast<double>(NowNs() - t0) / 1e9;
  r.cpuSeconds = static_cast<double>(CpuNs() - c0) / 1e9;
  w->Release();
  QelEA_Release(w);
  r.frames = frames;
  r.bytes = frames * frame.size();
  r.ok = ok;
  return r;
}

// The disk's own speed: plain O_DIRECT | O_DSYNC writes of the same bytes in
// buffers of the same size.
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
  r.bytes = bytes;
  r.ok = ok;
  return r;
}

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

#ifdef QEL_BENCH_HAVE_LIBAV
// ---- The general-purpose muxer ---------------------------------------------------

struct NullIo {
  std::int64_t pos = 0;
  std::int64_t size = 0;
};

int NullWrite(void* opaque, std::uint8_t*, int n) {
  auto* io = static_cast<NullIo*>(opaque);
  io->pos += n;
  io->size = std::max(io->size, io->pos);
  return n;
}

std::int64_t NullSeek(void* opaque, std::int64_t offset, int whence) {
  auto* io = static_cast<NullIo*>(opaque);
  if (whence == AVSEEK_SIZE) return io->size;
  whence &= ~AVSEEK_FORCE;
  if (whence == SEEK_SET) io->pos = offset;
  else if (whence == SEEK_CUR) io->pos += offset;
  else if (whence == SEEK_END) io->pos = io->size + offset;
  return io->pos;
}

RunResult RecordLibav(const std::string& path, const std::vector<BYTE>& frame, std::uint64_t frames,
                      bool nullOutput) {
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
  unsigned char* iobuf = nullptr;
  std::uint64_t t0 = NowNs(), c0 = CpuNs();
  if (nullOutput) {
    iobuf = static_cast<unsigned char*>(av_malloc(65536));
    oc->pb = avio_alloc_context(iobuf, 65536, 1, &nio, nullptr, NullWrite, NullSeek);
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
    pkt->flags = (i % 30 == 0) ? AV_PKT_FLAG_KEY : 0;
    ok = av_write_frame(oc, pkt) >= 0;
  }
  av_write_trailer(oc);
  av_packet_free(&pkt);
  if (nullOutput) {
    av_freep(&oc->pb->buffer);
    avio_context_free(&oc->pb);
  } else {
    avio_closep(&oc->pb);
  }
  r.seconds = static_cast<double>(NowNs() - t0) / 1e9;
  r.cpuSeconds = static_cast<double>(CpuNs() - c0) / 1e9;
  avformat_free_context(oc);
  r.frames = frames;
  r.bytes = frames * frame.size();
  r.ok = ok;
  return r;
}

RunResult ReadLibav(const std::string& path, std::uint64_t* bytesOut) {
  RunResult r;
  AVFormatContext* ic = nullptr;
  if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0) return r;
  avformat_find_stream_info(ic, nullptr);
  AVPacket* pkt = av_packet_alloc();
  std::uint64_t t0 = NowNs();
  std::uint64_t n = 0, bytes = 0;
  while (av_read_frame(ic, pkt) >= 0) {
    ++n;
    bytes += static_cast<std::uint64_t>(pkt->size);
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

void Row(const char* what, const char* ours, const char* other, const char* ratio, const char* note) {
  std::printf("%-44s %18s %18s %10s  %s\n", what, ours, other, ratio, note);
}

std::string Fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof(b), f, v);
  return b;
}

// Runs fn in a child process and returns its peak resident set in KiB.
long PeakRssOfChild(const std::function<void()>& fn) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    fn();
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    // Exit codes are too small for the figure: hand it over through a file.
    char name[64];
    std::snprintf(name, sizeof(name), "/tmp/qel_bench_rss.%d", static_cast<int>(getpid()));
    if (FILE* f = std::fopen(name, "w")) {
      std::fprintf(f, "%ld\n", ru.ru_maxrss);
      std::fclose(f);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  char name[64];
  std::snprintf(name, sizeof(name), "/tmp/qel_bench_rss.%d", static_cast<int>(pid));
  long kb = -1;
  if (FILE* f = std::fopen(name, "r")) {
    if (std::fscanf(f, "%ld", &kb) != 1) kb = -1;
    std::fclose(f);
  }
  unlink(name);
  return kb;
}

// Instructions of one run of this program in a given mode, counted by
// callgrind (repeatable whatever else the machine does); -1 when valgrind is
// missing.
double CallgrindInstructions(const Options& o, const char* mode, std::uint64_t frames) {
  char cmd[1024];
  std::snprintf(cmd, sizeof(cmd),
                "valgrind --tool=callgrind --callgrind-out-file=/dev/null %s --cpu-only %s %" PRIu64
                " --dir '%s' 2>&1 | sed -n 's/.*Collected : \\([0-9]*\\).*/\\1/p'",
                o.self.c_str(), mode, frames, o.dir.c_str());
  FILE* p = popen(cmd, "r");
  if (!p) return -1;
  double v = -1;
  if (std::fscanf(p, "%lf", &v) != 1) v = -1;
  pclose(p);
  return v;
}

// --cpu-only MODE N: one recording of N 4 KiB frames with the disk out of the
// way, for callgrind.
int CpuOnly(const Options& o, const std::string& mode, std::uint64_t frames) {
  std::vector<BYTE> frame = MakeFrame(4096, 1);
  std::string path = o.dir + "/qel_bench_cpu.avi";
  if (mode == "ours") {
    NullWriteEnv env;
    qel::SetCurrentEnv(&env);
    RecordOurs(path, frame, frames);
    qel::SetCurrentEnv(nullptr);
  }
#ifdef QEL_BENCH_HAVE_LIBAV
  if (mode == "lavf") RecordLibav(path, frame, frames, true);
#endif
  unlink(path.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.self = argv[0];
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) o.dir = argv[++i];
    else if (a == "--mib" && i + 1 < argc) o.mib = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--quick") o.quick = true;
    else if (a == "--cpu-only" && i + 2 < argc) {
      std::string mode = argv[++i];
      std::uint64_t n = std::strtoull(argv[++i], nullptr, 10);
      for (int j = i + 1; j + 1 < argc; ++j)
        if (std::string(argv[j]) == "--dir") o.dir = argv[j + 1];
      return CpuOnly(o, mode, n);
    } else {
      std::fprintf(stderr, "usage: qel_bench [--dir DIR] [--mib N] [--quick]\n");
      return 2;
    }
  }
  if (o.quick) o.mib = std::min<std::uint64_t>(o.mib, 64);
  char ns[64];
  std::snprintf(ns, sizeof(ns), "bench%d", static_cast<int>(getpid()));
  setenv("QEL_OBJECT_NAMESPACE", ns, 1);

  std::printf("qel_bench: recordings of %" PRIu64 " MiB in %s\n\n", o.mib, o.dir.c_str());
  Row("measure", "ours", "other", "ratio", "");
  Row("-------", "----", "-----", "-----", "");

  // 1. Writer throughput against the disk and the general-purpose muxer.
  const std::size_t sizes[] = {4096, 65536, 524288};
  for (std::size_t size : sizes) {
    std::vector<BYTE> frame = MakeFrame(size, static_cast<unsigned>(size));
    std::uint64_t frames = (o.mib << 20) / size;
    std::string ours = o.dir + "/qel_bench_ours.avi";
    std::string direct = o.dir + "/qel_bench_direct.bin";
    RunResult a = RecordOurs(ours, frame, frames);
    std::uint64_t fileBytes = 0;
    struct stat st;
    if (stat(ours.c_str(), &st) == 0) fileBytes = static_cast<std::uint64_t>(st.st_size);
    unlink(ours.c_str());
    RunResult b = RecordDirect(direct, fileBytes, 262144);
    unlink(direct.c_str());
    double oursMBs = static_cast<double>(fileBytes) / 1e6 / a.seconds;
    double limMBs = static_cast<double>(b.bytes) / 1e6 / b.seconds;
    char what[96];
    std::snprintf(what, sizeof(what), "writer MB/s, %zu KiB frames (vs O_DIRECT)", size / 1024);
    Row(what, Fmt("%.1f", oursMBs).c_str(), Fmt("%.1f", limMBs).c_str(),
        Fmt("%.3f", oursMBs / limMBs).c_str(), a.ok && b.ok ? "" : "(a run failed)");
#ifdef QEL_BENCH_HAVE_LIBAV
    std::string lav = o.dir + "/qel_bench_lavf.avi";
    RunResult c = RecordLibav(lav, frame, frames, false);
    unlink(lav.c_str());
    double lavMBs = static_cast<double>(c.bytes) / 1e6 / c.seconds;
    std::snprintf(what, sizeof(what), "writer frames/s, %zu KiB frames (vs lavf)", size / 1024);
    Row(what, Fmt("%.0f", static_cast<double>(frames) / a.seconds).c_str(),
        Fmt("%.0f", static_cast<double>(frames) / c.seconds).c_str(),
        Fmt("%.3f", lavMBs > 0 ? (static_cast<double>(a.bytes) / a.seconds) /
                                     (static_cast<double>(c.bytes) / c.seconds)
                               : 0).c_str(),
        "lavf writes through the page cache");
#endif
  }

  // 2. CPU cost per frame with the disk out of the way.
  {
    std::vector<BYTE> frame = MakeFrame(4096, 7);
    std::uint64_t frames = o.quick ? 20000 : 200000;
    std::string path = o.dir + "/qel_bench_cpu.avi";
    NullWriteEnv env;
    qel::SetCurrentEnv(&env);
    RunResult a = RecordOurs(path, frame, frames);
    qel::SetCurrentEnv(nullptr);
    unlink(path.c_str());
    double oursNs = a.cpuSeconds * 1e9 / static_cast<double>(frames);
#ifdef QEL_BENCH_HAVE_LIBAV
    RunResult c = RecordLibav(path, frame, frames, true);
    double lavNs = c.cpuSeconds * 1e9 / static_cast<double>(frames);
    Row("writer CPU ns/frame, 4 KiB, no disk (vs lavf)", Fmt("%.0f", oursNs).c_str(),
        Fmt("%.0f", lavNs).c_str(), Fmt("%.3f", oursNs / lavNs).c_str(), "target <= 0.5");
#else
    Row("writer CPU ns/frame, 4 KiB, no disk", Fmt("%.0f", oursNs).c_str(), "-", "-", "");
#endif
    std::uint64_t n1 = 2000, n2 = 12000;
    double o1 = CallgrindInstructions(o, "ours", n1), o2 = CallgrindInstructions(o, "ours", n2);
    double l1 = CallgrindInstructions(o, "lavf", n1), l2 = CallgrindInstructions(o, "lavf", n2);
    if (o1 > 0 && o2 > 0) {
      double oi = (o2 - o1) / static_cast<double>(n2 - n1);
      double li = (l1 > 0 && l2 > 0) ? (l2 - l1) / static_cast<double>(n2 - n1) : 0;
      Row("writer instructions/frame, 4 KiB (callgrind)", Fmt("%.0f", oi).c_str(),
          li > 0 ? Fmt("%.0f", li).c_str() : "-", li > 0 ? Fmt("%.3f", oi / li).c_str() : "-",
          "target <= 0.5");
    } else {
      Row("writer instructions/frame", "-", "-", "-", "valgrind not available");
    }
  }

  // 3. Reader: ReadFrame in order against av_read_frame, both from the page
  // cache. The reader opens the recording while it is being recorded.
  {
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
        ok = w->WriteData(i % 30 == 0, frame.data(), static_cast<LONG>(size), nullptr, 0);
      WarmCache(path);
      CQelReadAVI* r = QelReadAVI_Create();
      double oursFps = 0;
      std::uint64_t got = 0;
      if (r && r->Init()) {
        BITMAPINFOHEADER bih;
        DWORD fps = 0;
        if (r->Open(path.c_str(), &bih, &fps) == 1) {
          DWORD count = 0;
          r->GetFrameCount(&count);
          std::vector<BYTE> buf(size + 16);
          std::uint64_t t0 = NowNs();
          for (DWORD i = 0; i < count; ++i) {
            DWORD s = static_cast<DWORD>(buf.size());
            if (r->ReadFrame(0, i, &s, buf.data()) == 1) ++got;
          }
          double sec = static_cast<double>(NowNs() - t0) / 1e9;
          oursFps = static_cast<double>(got) / sec;
          r->Close();
        }
        r->Release();
      }
      QelReadAVI_Release(r);
      w->CloseFile();
      w->Release();
      QelEA_Release(w);
#ifdef QEL_BENCH_HAVE_LIBAV
      WarmCache(path);
      std::uint64_t lbytes = 0;
      RunResult lr = ReadLibav(path, &lbytes);
      double lavFps = static_cast<double>(lr.frames) / lr.seconds;
      char what[96];
      std::snprintf(what, sizeof(what), "reader frames/s in order, %zu KiB (vs lavf)", size / 1024);
      Row(what, Fmt("%.0f", oursFps).c_str(), Fmt("%.0f", lavFps).c_str(),
          Fmt("%.3f", oursFps / lavFps).c_str(), got ? "target >= 2" : "(reader read nothing)");
#endif
      unlink(path.c_str());
    }
  }

  // 4. Live latency: WriteData to visible in another process, 30 fps, 64 KiB.
  {
    std::uint64_t frames = o.quick ? 90 : 300;
    std::size_t size = 65536;
    std::string path = o.dir + "/qel_bench_live.avi";
    std::string times = o.dir + "/qel_bench_live.times";
    int ready[2];
    if (pipe(ready) != 0) return 1;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      std::vector<BYTE> frame = MakeFrame(size, 9);
      CQelEditAVI2* w = QelEA_Create();
      w->Init();
      static_cast<CQelEditAVI2Ex*>(w)->ExCommand(2, 9, nullptr, 0);
      w->OpenFile(path.c_str(), false, false);
      w->SetFormat(640, 480, COMPRESSTYPE_MJPG, 1, 30, 0, nullptr, nullptr, nullptr);
      if (write(ready[1], "r", 1) != 1) _exit(1);
      std::vector<std::uint64_t> t(frames);
      std::uint64_t start = NowNs();
      for (std::uint64_t i = 0; i < frames; ++i) {
        std::uint64_t due = start + i * 1000000000ull / 30;
        while (NowNs() < due) {
          struct timespec ts = {0, 200000};
          nanosleep(&ts, nullptr);
        }
        t[i] = NowNs();
        w->WriteData(i % 30 == 0, frame.data(), static_cast<LONG>(size), nullptr, 0);
      }
      if (FILE* f = std::fopen(times.c_str(), "w")) {
        for (auto v : t) std::fprintf(f, "%" PRIu64 "\n", v);
        std::fclose(f);
      }
      if (write(ready[1], "d", 1) != 1) _exit(1);
      char c;
      (void)c;
      w->CloseFile();
      w->Release();
      QelEA_Release(w);
      _exit(0);
    }
    close(ready[1]);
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
    int status;
    waitpid(pid, &status, 0);
    close(ready[0]);
    std::vector<double> lat;
    if (FILE* f = std::fopen(times.c_str(), "r")) {
      for (std::uint64_t i = 0; i < frames; ++i) {
        unsigned long long v = 0;
        if (std::fscanf(f, "%llu", &v) != 1) break;
        if (seen[i]) lat.push_back(static_cast<double>(seen[i] - v) / 1e6);
      }
      std::fclose(f);
    }
    unlink(times.c_str());
    unlink(path.c_str());
    std::sort(lat.begin(), lat.end());
    double perBuffer = 262144.0 / static_cast<double>(size + 16);
    double bound = (perBuffer + 1) * 1000.0 / 30.0;
    if (!lat.empty()) {
      Row("live latency ms, 64 KiB at 30 fps: median", Fmt("%.1f", lat[lat.size() / 2]).c_str(),
          "-", "-", Fmt("expected <= %.0f ms (buffer fills every ~4 frames)", bound).c_str());
      Row("live latency ms, 64 KiB at 30 fps: p99", Fmt("%.1f", lat[lat.size() * 99 / 100]).c_str(),
          "-", "-", Fmt("%.0f frames seen live", static_cast<double>(lat.size())).c_str());
    } else {
      Row("live latency", "-", "-", "-", "no frame was seen live");
    }
  }

  // 5. Peak memory of a one-hour recording at 30 fps with small frames.
  {
    std::uint64_t frames = o.quick ? 10800 : 108000;
    std::vector<BYTE> frame = MakeFrame(512, 5);
    std::string path = o.dir + "/qel_bench_mem.avi";
    long base = PeakRssOfChild([] {});
    long ours = PeakRssOfChild([&] { RecordOurs(path, frame, frames); });
    unlink(path.c_str());
    double budgetKb = (32.0 * static_cast<double>(frames) + 262144 + 65536 + 4096 * 3) / 1024.0;
#ifdef QEL_BENCH_HAVE_LIBAV
    long lav = PeakRssOfChild([&] { RecordLibav(path, frame, frames, false); });
    unlink(path.c_str());
    Row("peak RSS KiB above an idle process (vs lavf)", Fmt("%.0f", static_cast<double>(ours - base)).c_str(),
        Fmt("%.0f", static_cast<double>(lav - base)).c_str(),
        Fmt("%.3f", static_cast<double>(ours - base) / static_cast<double>(lav - base)).c_str(),
        Fmt("index + buffers = %.0f KiB", budgetKb).c_str());
#else
    Row("peak RSS KiB above an idle process", Fmt("%.0f", static_cast<double>(ours - base)).c_str(), "-",
        "-", Fmt("index + buffers = %.0f KiB", budgetKb).c_str());
#endif
  }
  return 0;
}
