// Cameras: the CPU of copying camera streams into recordings, qelavi record
// against ffmpeg's segment muxer (camera).
#include "bench_common.h"

namespace qelbench {

namespace {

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

}  // namespace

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

}  // namespace qelbench
