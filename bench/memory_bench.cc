// The writer's heap and peak resident set over a one-hour recording (mem).
#include "bench_common.h"

namespace qelbench {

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

}  // namespace qelbench
