// Live latency from WriteData to a player in another process, and the
// writer's worst WriteData while players re-open its recording (live).
#include "bench_common.h"

namespace qelbench {

namespace {

// Reports the sector size the rows ask for (0: the disk's own) for the
// recording's volume, and counts the bytes the writer writes.
class GeometryEnv : public qel::EnvWrapper {
 public:
  // A sector of 0 leaves the disk's reported size alone; another value replaces it in the geometry
  // the writer is given.
  explicit GeometryEnv(DWORD sector) : qel::EnvWrapper(qel::Env::Default()), sector_(sector) {}
  bool GetDiskGeometry(const char* filePath, qel::DiskGeometry* out) override {
    // The wrapped call fills the whole struct first, so only bytesPerSector is overridden and a
    // failed query stays a failure.
    if (!qel::EnvWrapper::GetDiskGeometry(filePath, out)) return false;
    if (sector_) out->bytesPerSector = sector_;
    return true;
  }
  std::int64_t WriteAt(int fd, const void* data, std::size_t count, std::uint64_t offset) override {
    std::int64_t n = qel::EnvWrapper::WriteAt(fd, data, count, offset);
    // Counts what was really written: a short write adds its short count, an error adds nothing.
    if (n > 0) written += static_cast<std::uint64_t>(n);
    return n;
  }
  std::uint64_t written = 0;

 private:
  DWORD sector_;
};

// Returns 0 when the geometry query fails, which LiveLatencyRows treats like a disk without
// 512-byte sectors.
DWORD DiskSector(const Options& o) {
  qel::DiskGeometry g;
  std::string probe = o.dir + "/qel_bench_probe";
  return qel::Env::Default()->GetDiskGeometry(probe.c_str(), &g) ? g.bytesPerSector : 0;
}


// WriteData to visible in another process at 30 fps: the writer is a child
// process (with the sector size given through the seam), this one plays the
// player and polls for new frames every millisecond.
int LiveLatency(const Options& o, std::size_t size, DWORD sector, const std::string& sectorNote) {
  std::uint64_t frames = o.quick ? 90 : 300;
  std::string path = o.dir + "/qel_bench_live.avi";
  // ready carries the one-byte signals 'r' and 'd' from the writer; times carries its array of
  // timestamps and totals.
  int ready[2], times[2];
  if (pipe(ready) != 0 || pipe(times) != 0) return 1;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(times[0]);
    // Installed after the fork, so the changed geometry applies to the child alone.
    GeometryEnv env(sector);
    qel::SetCurrentEnv(&env);
    std::vector<BYTE> frame = MakeFrame(size, 9);
    CQelEditAVI2* w = QelEA_Create();
    w->Init();
    // Camera number 9 must match the one the player passes to GetCameraFile below.
    static_cast<CQelEditAVI2Ex*>(w)->ExCommand(2, 9, nullptr, 0);
    w->OpenFile(path.c_str(), false, false);
    w->SetFormat(640, 480, COMPRESSTYPE_MJPG, 1, 30, 0, nullptr, nullptr, nullptr);
    // The parent blocks on this byte, so it does not start looking before the file is open and its
    // format set.
    if (write(ready[1], "r", 1) != 1) _exit(1);
    // Two slots follow the frame times: t[frames] holds the bytes written and t[frames + 1] the
    // final file size.
    std::vector<std::uint64_t> t(frames + 2);
    std::uint64_t start = NowNs();
    for (std::uint64_t i = 0; i < frames; ++i) {
      // Due times count from start, not from the previous frame, so a late frame does not shift
      // the later ones: frame 1 is due at 33,333,333 ns, frame 30 at exactly 1 s.
      std::uint64_t due = start + i * 1000000000ull / 30;
      while (NowNs() < due) {
        struct timespec ts = {0, 200000};
        nanosleep(&ts, nullptr);
      }
      // Stamped before WriteData, so the latency includes the call itself. NowNs reads
      // CLOCK_MONOTONIC, which both processes share, so the times can be subtracted across them.
      t[i] = NowNs();
      w->WriteData(IsKey(i), frame.data(), static_cast<LONG>(size), nullptr, 0);
    }
    // The times go first, then the "done" byte: the player reads both after
    // it has stopped looking.
    if (write(ready[1], "d", 1) != 1) _exit(1);
    w->CloseFile();
    w->Release();
    QelEA_Release(w);
    // Read after CloseFile, so the total includes what closing writes.
    t[frames] = env.written;
    t[frames + 1] = FileSize(path);
    if (!WriteAll(times[1], t.data(), t.size() * sizeof(t[0]))) _exit(1);
    _exit(0);
  }
  // With the parent's write ends closed, a child that dies early shows up as end of file instead
  // of a read that blocks forever.
  close(ready[1]);
  close(times[1]);
  char c = 0;
  if (read(ready[0], &c, 1) != 1) return 1;
  std::vector<std::uint64_t> seen(frames, 0);
  CQelReadAVI* r = QelReadAVI_Create();
  r->Init();
  // Set only after the blocking wait for 'r'; from here the polling loop must not stall on an
  // empty pipe.
  fcntl(ready[0], F_SETFL, O_NONBLOCK);
  bool writerDone = false;
  std::uint64_t lastCount = 0;
  // The recording's length plus 30 s of slack: 300 frames give 10 + 30 = 40 s.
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
        // All frames new since the last look get the same time. If lastCount is 10 and count is
        // 13, frames 10 to 12 are stamped; the bound on frames keeps the index inside seen.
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
  // Blocks until the child has closed its file and sent the array; a short transfer leaves lat
  // empty.
  const bool gotTimes = ReadAll(times[0], t.data(), t.size() * sizeof(t[0]));
  int status;
  waitpid(pid, &status, 0);
  close(ready[0]);
  close(times[0]);
  unlink(path.c_str());
  std::vector<double> lat;
  // A seen value of 0 means the frame never showed up while polling, so it is left out of the
  // statistics.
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
    // Integer arithmetic keeps the index below the size: 300 samples give index 297, one sample
    // gives 0.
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

}  // namespace

// Runs each frame size with 512-byte and then 4096-byte sectors, stopping with 1 as soon as a run
// cannot be set up.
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
  // Four hours at 30 fps are 4 * 3600 * 30 = 432,000 index records; the quick run has 108,000.
  const std::uint64_t indexFrames = hours * 3600 * 30;
  const std::uint64_t timed = o.quick ? 150 : 600;
  std::string path = o.dir + "/qel_bench_players.avi";
  // Small frames keep the file small while the index grows to full length.
  std::vector<BYTE> frame = MakeFrame(64, 3);
  CQelEditAVI2* w = QelEA_Create();
  w->Init();
  static_cast<CQelEditAVI2Ex*>(w)->ExCommand(2, 11, nullptr, 0);
  if (!w->OpenFile(path.c_str(), false, false) ||
      !w->SetFormat(640, 480, COMPRESSTYPE_MJPG, 1, 30, 0, nullptr, nullptr, nullptr))
    return 1;
  // Written without pacing and before the fork, so the players find the long index from their
  // first Open.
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
      // The non-blocking read returns -1 while the parent holds the write end open and 0 once it
      // is closed. Each child closed its own copy of stop[1], as an inherited one would keep the
      // loop running.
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
    // Timing starts after the pacing sleep, so only WriteData is measured.
    const std::uint64_t t0 = NowNs();
    w->WriteData(IsKey(i), frame.data(), static_cast<LONG>(frame.size()), nullptr, 0);
    ms.push_back(static_cast<double>(NowNs() - t0) / 1e6);
  }
  close(stop[1]);  // the players see the end of the pipe
  std::uint64_t total = 0;
  // The counts may arrive in a different order from the pids; only their sum is used.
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
  // Sorting puts the worst call last; with 600 samples the p99 is index 594.
  std::sort(ms.begin(), ms.end());
  Row("writer worst WriteData ms, 6 players re-opening " + std::to_string(hours) + " h",
      Fmt("%.2f", ms.back()), "-", "-",
      Fmt("p99 %.2f ms; ", ms[(ms.size() * 99) / 100]) + std::to_string(total) + " opens of " +
          std::to_string(indexFrames) + " records during " + std::to_string(timed) + " frames");
  return 0;
}

}  // namespace qelbench
