// Writer throughput against the disk and the general-purpose muxer (write),
// and the writer's CPU with the disk out of the way (cpu).
#include "bench_common.h"

namespace qelbench {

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

}  // namespace qelbench
