// Catalog: how fast `qelavi catalog --dir` indexes a store of camera
// segments, and how fast it finds an indexed store unchanged (catalog).
#include "bench_common.h"

namespace qelbench {

namespace {

#ifdef QEL_BENCH_QELAVI
bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

double SecondsOf(const std::string& command) {
  const std::uint64_t t0 = NowNs();
  if (!Run(command)) return -1;
  return static_cast<double>(NowNs() - t0) / 1e9;
}
#endif

}  // namespace

// 4 cameras of five-minute segments (7,500 frames at 25 fps, a key frame a
// second, each frame with its time record), in the recorder's layout. The
// segments are hard links of one recording made by `qelavi record --input`
// from an H.264 clip: the catalog reads each as a file of its own, all from
// the page cache, which is the case measured.
void CatalogRows(const Options& o) {
#ifdef QEL_BENCH_QELAVI
  const int perCamera = o.quick ? 50 : 1000;
  constexpr int kCameras = 4;
  const std::string work = o.dir + "/bench-catalog";
  const std::string clip = work + "/clip.ts", seg = work + "/seg.avi", store = work + "/store";
  const std::string q = std::string("'") + QEL_BENCH_QELAVI + "'";
  if (!Run("rm -rf '" + work + "' && mkdir -p '" + store + "'") ||
      !Run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=64x48:rate=25 -t 300 -c:v "
           "libx264 -preset ultrafast -g 25 -an -f mpegts '" + clip + "'") ||
      !Run(q + " record --input '" + clip + "' -d 400 '" + seg + "' > /dev/null 2>&1") ||
      !Run(q + " info '" + seg + "' | grep -q '7500 frames, 300 key frames'")) {
    Row("catalog segments/s", "-", "-", "-", "the sample segment could not be made");
    Run("rm -rf '" + work + "'");
    return;
  }
  bool laidOut = true;
  for (int c = 0; c < kCameras && laidOut; ++c) {
    const std::string cam = "cam" + std::to_string(c);
    const std::string dir = store + "/" + cam;
    laidOut = mkdir(dir.c_str(), 0755) == 0;
    for (int i = 0; i < perCamera && laidOut; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "/%s_202701%02d-%02d%02d00.avi", cam.c_str(), 1 + i / 288,
                    i / 12 % 24, i % 12 * 5);
      laidOut = link(seg.c_str(), (dir + name).c_str()) == 0;
    }
  }
  if (!laidOut) {
    Row("catalog segments/s", "-", "-", "-", "the store could not be laid out");
    Run("rm -rf '" + work + "'");
    return;
  }
  WarmCache(seg);
  const int segments = kCameras * perCamera;
  std::vector<double> fresh, unchanged;
  const std::string catalog = q + " catalog --dir '" + store + "' > /dev/null 2>&1";
  for (int r = 0; r < o.rounds; ++r) {
    Run("rm -f '" + store + "'/.catalog.sqlite3*");
    fresh.push_back(SecondsOf(catalog));
    unchanged.push_back(SecondsOf(catalog));
  }
  Run("rm -rf '" + work + "'");
  if (*std::min_element(fresh.begin(), fresh.end()) <= 0 ||
      *std::min_element(unchanged.begin(), unchanged.end()) <= 0) {
    Row("catalog segments/s", "-", "-", "-", "qelavi catalog failed");
    return;
  }
  const std::string shape = std::to_string(kCameras) + " x " + std::to_string(perCamera) +
                            " segments of 7500 frames";
  Row("catalog --dir, new catalog, segments/s (" + shape + ", page cache)",
      Fmt("%.0f", segments / Median(fresh)), "-", "-", "median of rounds; goal >= 500");
  Row("catalog --dir, catalog up to date, segments/s (" + shape + ")",
      Fmt("%.0f", segments / Median(unchanged)), "-", "-", "median of rounds");
#else
  (void)o;
  Row("catalog segments/s", "-", "-", "-", "built without qelavi");
#endif
}

}  // namespace qelbench
