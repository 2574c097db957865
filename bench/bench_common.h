// What the benchmark families of qel_bench share: the options of the run,
// frames and the key-frame pattern, seams for watching the writer, one
// recording through our writer or the general-purpose muxer, and the rows
// of the report. Each family lives in its own file (write_bench.cc,
// read_bench.cc, live_bench.cc, memory_bench.cc, camera_bench.cc,
// serve_bench.cc, catalog_bench.cc); qel_bench.cc runs the ones asked for.
#ifndef QEL_BENCH_BENCH_COMMON_H_
#define QEL_BENCH_BENCH_COMMON_H_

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

namespace qelbench {

std::uint64_t NowNs();
std::uint64_t CpuNs();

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

double Median(std::vector<double> v);
double Best(const std::vector<double>& v);

// Frames that look like compressed video: pseudo-random bytes, a JPEG start
// marker for the eye.
std::vector<BYTE> MakeFrame(std::size_t size, unsigned seed);
// The same key-frame pattern and time base on both sides.
bool IsKey(std::uint64_t i);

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

// ---- Recordings -------------------------------------------------------------------

struct RunResult {
  double seconds = 0;
  double cpuSeconds = 0;
  std::uint64_t frames = 0;
  std::uint64_t fileBytes = 0;
  bool ok = false;
};

std::uint64_t FileSize(const std::string& path);
// Our writer: frames copies of `frame`, live-shared as `camera` when >= 0.
RunResult RecordOurs(const std::string& path, const std::vector<BYTE>& frame, std::uint64_t frames,
                     int camera = -1);
// The disk's own speed: plain O_DIRECT | O_DSYNC writes of the same number of
// bytes in buffers of the same size, into a new file like the recording.
RunResult RecordDirect(const std::string& path, std::uint64_t bytes, std::size_t bufferSize);
#ifdef QEL_BENCH_HAVE_LIBAV
// The general-purpose muxer, writing into nothing, into a file, or into a
// file it then syncs.
enum class LavfOut { kNull, kFile, kFileFsync };
RunResult RecordLibav(const std::string& path, const std::vector<BYTE>& frame, std::uint64_t frames,
                      LavfOut out);
// Every packet of the file in order; only the video packets are counted as
// frames (the reader's side reads each frame's video and private data).
RunResult ReadLibav(const std::string& path, std::uint64_t* bytesOut);
#endif
// Pulls the file into the page cache, so both readers read from memory.
void WarmCache(const std::string& path);
// The staging buffer size the writer chooses for a file in this directory.
std::size_t LearnBufferSize(const Options& o);
// --cpu-only MODE N [SIZE]: one recording of N frames (4 KiB unless SIZE is
// given) with the disk out of the way, for callgrind.
int CpuOnly(const Options& o, const std::string& mode, std::uint64_t frames, std::size_t size);
// Instructions of one run of this program in a given mode, counted by
// callgrind (repeatable whatever else the machine does); -1 when valgrind is
// missing.
double CallgrindInstructions(const Options& o, const char* mode, std::uint64_t frames,
                             std::size_t frameSize);
// Runs fn in a child process and returns its peak resident set in KiB.
long PeakRssOfChild(const std::function<void()>& fn);
// Whole writes and reads on a pipe, across EINTR and short counts.
bool WriteAll(int fd, const void* data, std::size_t bytes);
bool ReadAll(int fd, void* data, std::size_t bytes);

// ---- Reporting --------------------------------------------------------------------

void Row(const std::string& what, const std::string& ours, const std::string& other,
         const std::string& ratio, const std::string& note);
std::string Fmt(const char* f, double v);
std::string Ratio(double a, double b);

// ---- The benchmark families -----------------------------------------------------

void WriterThroughput(const Options& o, std::size_t bufferSize);  // write
void WriterCpu(const Options& o);                                 // cpu
void Reader(const Options& o);                                    // read
int LiveLatencyRows(const Options& o);                            // live
int PlayersAgainstWriter(const Options& o);                       // live
void Memory(const Options& o);                                    // mem
void CameraCpu(const Options& o);                                 // camera
void ServeRows(const Options& o);                                 // serve
void CatalogRows(const Options& o);                               // catalog

}  // namespace qelbench

#endif  // QEL_BENCH_BENCH_COMMON_H_
