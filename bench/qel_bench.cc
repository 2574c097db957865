// Benchmarks of the recording writer and the live reader against the disk's
// own speed and a general-purpose AVI muxer/demuxer, measured side by side in
// one run on the same file system.
//
//   qel_bench [--dir DIR] [--mib N] [--rounds N] [--quick] [--only SECTIONS]
//
// SECTIONS is a comma-separated subset of write,cpu,read,live,mem,camera,serve,catalog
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
#include "bench_common.h"

using namespace qelbench;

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
                   "[--only write,cpu,read,live,mem,camera,serve,catalog]\n");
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
  if (o.Want("catalog")) CatalogRows(o);
  return 0;
}
