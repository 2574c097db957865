#include "recorder/recorder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "recorder/config.h"
#include "recorder/retention.h"
#include "recorder/status.h"
#include "recording/avi_file.h"
#include "recording/repair.h"
#include "support/file_ops.h"
#include "support/processes.h"

namespace qelavi::recorder {

namespace fs = std::filesystem;

// The lock file lies beside the camera folders, not inside one, so ListSegments, which looks only
// into the folders, does not take it for a recording.
std::string StorageLockPath(const std::string& directory) {
  return directory + "/.recorder.lock";
}

std::string SegmentName(const std::string& directory, const std::string& camera,
                        std::int64_t unixSeconds) {
  // With "/rec", "gate" and 0 this gives /rec/gate/gate_19700101-000000.avi. UTC keeps the names
  // in time order when local clocks change for summer time.
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  return directory + "/" + camera + "/" + camera + "_" + stamp + ".avi";
}

namespace {

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Run holds a pointer to Service while Service uses the members of Run in its inline methods, so
// Run is declared in full first and its methods that call Service are defined below both.
class Service;

// The repair of `qelavi repair`, summed up in one line for the log.
bool RepairWithSummary(const std::string& path, std::string* summary,
                       std::uint64_t* framesKept) {
  RepairReport report;
  // The frame count is handed back whatever the outcome, so a caller can read it after a failure
  // too.
  RepairStatus st = RepairRecording(path, RepairSettings{}, &report);
  *framesKept = report.framesKept;
  switch (st) {
    case RepairStatus::kRepaired:
      *summary = std::to_string(report.framesKept) + " frames kept";
      return true;
    // A file that needed nothing counts as success, so callers need not tell it from a repaired
    // one.
    case RepairStatus::kClosedAlready:
      *summary = "closed cleanly already";
      return true;
    default:
      *summary = !report.error.empty() ? report.error : report.left;
      // Joins the two texts without saying the same thing twice: error "E" and left "L" give "E;
      // L", while an empty error gives just "L".
      if (!report.left.empty() && report.left != *summary) *summary += "; " + report.left;
      return false;
  }
}

// One camera of the running config.
struct Run : CameraHost {
  Service* service = nullptr;
  CameraConfig camera;
  std::string directory;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::mutex mu;
  CameraStatus status;
  std::set<std::string> open;  // segments between SegmentOpened and SegmentClosed
  std::map<std::string, os::FileId> created;  // by NextSegmentPath, not closed yet
  // The path handed out last. NextSegmentPath will not give it again even if no file exists under
  // it.
  std::string lastPath;

  void Log(const std::string& line) override;
  std::string NextSegmentPath() override;
  void Discard(const std::string& path) override;
  void SegmentOpened(const std::string& path) override;
  void SegmentClosed(const std::string& path, std::uint64_t frames, std::uint64_t bytes) override;
  bool MakeRoom(std::uint64_t bytes) override;
  bool Repair(const std::string& path, std::uint64_t* framesKept) override;
  void Report(const CameraStatus& s) override {
    std::lock_guard<std::mutex> lock(mu);
    status = s;
    errorExpiry.Apply(&status, std::chrono::steady_clock::now());
  }
  LastErrorExpiry errorExpiry;  // under mu
};

class Service {
 public:
  // Fills in loop and repair once, so that Start and Repair can call them without a check. The
  // other hooks may stay unset and are tested where they are used.
  explicit Service(const ServiceHooks& hooks) : hooks_(hooks) {
    if (!hooks_.loop) hooks_.loop = MakeCameraLoop;
    if (!hooks_.repair) hooks_.repair = RepairWithSummary;
  }

  void Log(const std::string& line) {
    // Camera threads and the main loop log at the same time. The mutex keeps lines whole and also
    // means that the log hook is not entered by two threads at once.
    std::lock_guard<std::mutex> lock(logMu_);
    if (hooks_.log) {
      hooks_.log(line);
    } else {
      std::string l = line + "\n";
      std::fwrite(l.data(), 1, l.size(), stderr);
      std::fflush(stderr);
    }
  }

  int Main(const std::string& configPath) {
    std::vector<std::string> errors;
    if (!LoadConfig(configPath, &config_, &errors)) {
      for (const std::string& e : errors) Log(e);
      Log("recorder: the config has " + std::to_string(errors.size()) + " error" +
          (errors.size() == 1 ? "" : "s") + "; nothing started");
      return 2;
    }
    std::error_code ec;
    fs::create_directories(config_.storage.directory, ec);
    if (ec) {
      Log("recorder: cannot create " + config_.storage.directory + ": " + ec.message());
      return 1;
    }
    std::string error;
    std::set<std::string> leftover;
    lock_ = LockStorage(config_.storage.directory, &error, &leftover);
    if (!lock_) {
      Log("recorder: " + error);
      return 1;
    }
    // The names stay in the lock file until the recovery has seen to them.
    leftover_ = journal_ = leftover;
    Log("recorder: started with " + std::to_string(config_.cameras.size()) + " camera" +
        (config_.cameras.size() == 1 ? "" : "s") + " into " + config_.storage.directory);
    Recover();
    for (const CameraConfig& c : config_.cameras) Start(c);

    auto nextRetention = std::chrono::steady_clock::now();
    while (!(hooks_.stopRequested && hooks_.stopRequested())) {
      if (hooks_.reloadRequested && hooks_.reloadRequested()) Reload(configPath);
      auto now = std::chrono::steady_clock::now();
      if (now >= nextRetention) {
        Retention();
        nextRetention = now + RetentionInterval();
      }
      WriteStatus();
      // The status file is rewritten every second; signals are looked at
      // more often so that a stop or a reload is taken at once.
      for (int i = 0; i < 10; ++i) {
        if ((hooks_.stopRequested && hooks_.stopRequested())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    Log("recorder: stopping");
    StopAll(Names(), false);
    WriteStatus();
    Log("recorder: stopped; every segment is closed");
    return 0;
  }

  // --- for the cameras ------------------------------------------------------
  bool Busy(const std::string& path) {
    std::lock_guard<std::mutex> lock(runsMu_);
    for (auto& [name, run] : runs_) {
      std::lock_guard<std::mutex> l2(run->mu);
      // Created and not yet opened counts too: the file is empty for a
      // moment and no recording yet.
      if (run->open.count(path) || run->created.count(path)) return true;
    }
    return false;
  }

  // What the recording of `path` holds so far, as its camera last reported
  // it; the most a file can hold when no camera names it.
  std::uint64_t RecordingBytes(const std::string& path) {
    std::lock_guard<std::mutex> lock(runsMu_);
    for (auto& [name, run] : runs_) {
      std::lock_guard<std::mutex> l2(run->mu);
      if (run->status.segment == path) return run->status.segmentBytes;
    }
    // Retention takes the smaller of this and the file size, so the largest value leaves the
    // listed size as it was.
    return UINT64_MAX;
  }

  bool MakeRoom(std::uint64_t bytes, const std::string& who) {
    std::lock_guard<std::mutex> lock(retentionMu_);
    bool deleted = false;
    std::set<std::string> openFiles = OpenFiles();
    Deleter del([this](const std::string& p) { return Busy(p); });
    for (const Segment& s : Segments()) {
      std::error_code ec;
      fs::space_info sp = fs::space(config_.storage.directory, ec);
      if (!ec && sp.available >= bytes && deleted) break;
      if (DeleteSegment(del, s.path, openFiles,
                        "disk full while " + who + " was recording").empty())
        deleted = true;
    }
    return deleted;
  }

  // Runs the repair hook with no mutex held, so a long repair on one camera's thread does not hold
  // up the others. Both outcomes are logged under the name in who.
  bool Repair(const std::string& path, const std::string& who,
              std::uint64_t* framesKept = nullptr) {
    std::string summary;
    std::uint64_t kept = 0;
    bool ok = hooks_.repair(path, &summary, &kept);
    if (framesKept) *framesKept = kept;
    Log(who + ": " + (ok ? "repaired " : "cannot repair ") + path +
        (summary.empty() ? "" : ": " + summary));
    return ok;
  }

 private:
  // The lock of a storage directory, with the segments its last recorder
  // had created and not closed (the lock file names them while they are
  // open); null, with why, when another recorder holds it or it cannot be
  // taken.
  std::unique_ptr<os::LockedFile> LockStorage(const std::string& directory, std::string* error,
                                              std::set<std::string>* leftover) {
    const std::string lockPath = StorageLockPath(directory);
    // The lock file is written (it names segments): never through a link.
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(lockPath, ec))) {
      *error = lockPath + " is a link; the lock is not taken through it";
      return nullptr;
    }
    { std::ofstream touch(lockPath, std::ios::app); }
    auto lock = std::make_unique<os::LockedFile>();
    std::string why;
    if (!lock->Acquire(lockPath, &why)) {
      *error = "another recorder uses " + directory + " (" + why + ")";
      return nullptr;
    }
    std::string names, ignored;
    leftover->clear();
    if (lock->ReadAll(&names, &ignored)) {
      std::size_t at = 0;
      while (at < names.size()) {
        std::size_t nl = names.find('\n', at);
        if (nl == std::string::npos) nl = names.size();
        if (nl > at) leftover->insert(names.substr(at, nl - at));
        at = nl + 1;
      }
    }
    return lock;
  }

  // Every recording left unfinished by a recorder that was killed or lost
  // its power is finished before anything records again.
  void Recover() {
    std::size_t found = 0;
    for (const Segment& s : Segments()) {
      // A recorder killed as it created a segment leaves the file empty: no
      // frame to save, and no player can open it. An empty file that no
      // recorder of this storage left (a placeholder) is not ours to remove.
      if (s.bytes == 0) {
        if (!leftover_.count(s.path)) {
          Notice(s.path, "empty, and not left by a recorder of this storage");
          continue;
        }
        if (os::WriterHoldsLock(s.path)) continue;
        std::error_code ec;
        // Said before the unlink, so that a kill right after it leaves the
        // file accounted for in the log.
        Log("recovery: removing " + s.path + ": empty, no frame reached it");
        if (fs::remove(s.path, ec)) {
          ++found;
          Log("recovery: removed " + s.path + ": empty, no frame reached it");
        }
        continue;
      }
      // Months of recordings: the header alone tells a closed one.
      if (ClosedCleanly(s.path)) continue;
      std::string why;
      if (!IsRecording(s.path, &why)) {
        Notice(s.path, why);
        continue;
      }
      if (os::WriterHoldsLock(s.path)) continue;  // another writer records it now
      ++found;
      Repair(s.path, "recovery");
    }
    if (found)
      Log("recovery: " + std::to_string(found) + " unfinished recording" +
          (found == 1 ? "" : "s") + " found");
    std::lock_guard<std::mutex> l(journalMu_);
    for (const std::string& p : leftover_) journal_.erase(p);
    leftover_.clear();
    WriteJournal();
  }

  // The recordings of the storage; each file beside them that retention and
  // recovery leave alone is named in the log once.
  std::vector<Segment> Segments() {
    std::vector<Foreign> foreign;
    std::vector<Segment> out = ListSegments(config_.storage.directory, &foreign);
    for (const Foreign& f : foreign) Notice(f.path, f.why);
    std::lock_guard<std::mutex> l(noticedMu_);
    out.erase(std::remove_if(out.begin(), out.end(),
                             [&](const Segment& s) { return noticed_.count(s.path) != 0; }),
              out.end());
    return out;
  }

  void Notice(const std::string& path, const std::string& why) {
    {
      std::lock_guard<std::mutex> l(noticedMu_);
      if (!noticed_.insert(path).second) return;
    }
    Log("recorder: leaving " + path + " alone: " + why);
  }

 public:
  // The lock file names the segments created and not yet closed, one path a
  // line: what a kill leaves empty of them is the recorder's own to remove.
  void Journal(const std::string& path, bool add) {
    std::lock_guard<std::mutex> l(journalMu_);
    if (add ? !journal_.insert(path).second : journal_.erase(path) == 0) return;
    WriteJournal();
  }

 private:
  // journalMu_ held. Written without a sync: after a power loss a name may
  // be missing, and its empty file is then left in place.
  void WriteJournal() {
    if (!lock_) return;
    std::string text, error;
    for (const std::string& p : journal_) text += p + "\n";
    if (!lock_->WriteAt(0, text.data(), text.size(), &error) || !lock_->Truncate(text.size(), &error)) {
      if (error != journalError_) Log("recorder: cannot write " + StorageLockPath(config_.storage.directory) + ": " + error);
      journalError_ = error;
    } else {
      journalError_.clear();
    }
  }

  // Creates the Run, starts its thread and lists it. When the loop factory returns null the Run is
  // still listed, without a thread, so that the status shows the camera as "failed" with the
  // reason.
  void Start(const CameraConfig& c) {
    auto run = std::make_unique<Run>();
    run->service = this;
    run->camera = c;
    run->directory = config_.storage.directory;
    run->status.since = Now();
    std::string why;
    std::unique_ptr<CameraLoop> loop = hooks_.loop(c, &why);
    if (!loop) {
      run->status.state = "failed";
      run->status.lastError = why;
      Log(c.name + ": failed: " + why + " (" + MaskSource(c.source) + ")");
    } else {
      Log(c.name + ": starting, camera " + std::to_string(c.number) + " from " +
          MaskSource(c.source));
      // The thread keeps a raw pointer to the Run. It stays valid when the unique_ptr is moved
      // into runs_ below, as the object itself does not move, and StopAll joins the thread before
      // destroying it.
      Run* r = run.get();
      run->thread = std::thread([r, l = std::move(loop)]() mutable {
        l->Run(r->camera, r->stop, *r);
        // Destroys the loop on its own thread, so whatever its destructor does is finished once
        // StopAll has joined.
        l.reset();
      });
    }
    std::lock_guard<std::mutex> lock(runsMu_);
    // order_ and runs_ change together under runsMu_: each name in order_ has an entry in runs_.
    // WriteStatus relies on this when it indexes the map.
    order_.push_back(c.name);
    runs_[c.name] = std::move(run);
  }

  // Returns a copy, so callers can loop over the names while StopAll erases from order_, and can
  // take runsMu_ inside the loop.
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> lock(runsMu_);
    return order_;
  }

  // Stops the cameras together, so that a stop of many takes as long as the
  // slowest of them.
  // With forget unset the stopped cameras stay listed (for the last status).
  void StopAll(const std::vector<std::string>& names, bool forget = true) {
    // Declared before the last lock, so it is destroyed after that lock is released and the Runs
    // are torn down without runsMu_ held.
    std::vector<std::unique_ptr<Run>> stopping;
    {
      std::lock_guard<std::mutex> lock(runsMu_);
      for (const std::string& n : names) {
        auto it = runs_.find(n);
        if (it == runs_.end()) continue;
        it->second->stop = true;
      }
    }
    for (const std::string& n : names) {
      Run* r = nullptr;
      {
        // Held only for the lookup, not for the join. A camera that is finishing may call
        // MakeRoom, which needs runsMu_ in Busy; joining with it held would deadlock. The pointer
        // stays good because only the thread that runs Main removes entries.
        std::lock_guard<std::mutex> lock(runsMu_);
        auto it = runs_.find(n);
        if (it != runs_.end()) r = it->second.get();
      }
      if (r && r->thread.joinable()) r->thread.join();
    }
    std::lock_guard<std::mutex> lock(runsMu_);
    for (const std::string& n : names) {
      auto it = runs_.find(n);
      if (it == runs_.end()) continue;
      // Read without the Run's mu, as its thread has been joined or was never started.
      Log(n + ": stopped after " + std::to_string(it->second->status.frames) + " frames");
      if (!forget) continue;
      stopping.push_back(std::move(it->second));
      runs_.erase(it);
      order_.erase(std::remove(order_.begin(), order_.end(), n), order_.end());
    }
  }

  void Reload(const std::string& path) {
    Config next;
    std::vector<std::string> errors;
    if (!LoadConfig(path, &next, &errors)) {
      for (const std::string& e : errors) Log("reload: " + e);
      Log("reload: the config has errors; going on with the one loaded before");
      return;
    }
    const bool moved = next.storage.directory != config_.storage.directory;
    std::unique_ptr<os::LockedFile> nextLock;
    std::set<std::string> leftover;
    if (moved) {
      std::error_code ec;
      fs::create_directories(next.storage.directory, ec);
      if (ec) {
        Log("reload: cannot create " + next.storage.directory + ": " + ec.message() +
            "; going on with the config loaded before");
        return;
      }
      // Two recorders in one directory would pick the same names and
      // delete each other's recordings: the directory is taken before
      // anything stops, or not at all.
      std::string error;
      nextLock = LockStorage(next.storage.directory, &error, &leftover);
      if (!nextLock) {
        Log("reload: " + error + "; going on with the config loaded before");
        return;
      }
    }
    std::map<std::string, const CameraConfig*> wanted;
    for (const CameraConfig& c : next.cameras) wanted[c.name] = &c;
    std::vector<std::string> gone, changed;
    for (const std::string& n : Names()) {
      auto it = wanted.find(n);
      if (it == wanted.end()) {
        gone.push_back(n);
      } else {
        std::lock_guard<std::mutex> lock(runsMu_);
        if (moved || !runs_[n]->camera.SameJob(*it->second)) changed.push_back(n);
      }
    }
    for (const std::string& n : gone) Log(n + ": removed from the config");
    for (const std::string& n : changed) Log(n + ": changed in the config; restarting");
    std::vector<std::string> stopping = gone;
    stopping.insert(stopping.end(), changed.begin(), changed.end());
    StopAll(stopping);
    {
      std::lock_guard<std::mutex> lock(retentionMu_);
      std::lock_guard<std::mutex> l2(journalMu_);
      config_ = next;
      if (moved) {
        lock_ = std::move(nextLock);
        leftover_ = journal_ = leftover;
      }
    }
    // What the directory's last recorder left unfinished is finished
    // before a camera records into it.
    if (moved) Recover();
    std::set<std::string> running;
    for (const std::string& n : Names()) running.insert(n);
    for (const CameraConfig& c : config_.cameras)
      if (!running.count(c.name)) Start(c);
    Log("reload: " + std::to_string(config_.cameras.size()) + " cameras in the config");
  }

  // Half the shortest segment length, kept between 1 and 5 seconds. Segments of 60 s count as 10
  // and give 5 s, segments of 4 s give 2 s, and segments of 1 s give 1 s instead of half a second.
  std::chrono::steady_clock::duration RetentionInterval() {
    double shortest = 10;
    for (const CameraConfig& c : config_.cameras) shortest = std::min(shortest, c.segmentSeconds);
    return std::chrono::milliseconds(static_cast<int>(std::max(1.0, shortest / 2) * 1000));
  }

  void Retention() {
    std::lock_guard<std::mutex> lock(retentionMu_);
    const StorageConfig& st = config_.storage;
    std::vector<Segment> all = Segments();
    std::vector<Segment> finished;
    std::uint64_t total = 0;
    for (Segment& s : all) {
      if (Busy(s.path)) {
        // A file being recorded counts with what its recording holds: while
        // its writer closes it, the file holds the writer's last whole
        // buffer past its end for a moment (up to megabytes, cut off at the
        // end of the close), and a recording the limits keep would go for it.
        s.bytes = std::min(s.bytes, RecordingBytes(s.path));
        total += s.bytes;
      } else {
        total += s.bytes;
        finished.push_back(std::move(s));
      }
    }
    std::error_code ec;
    fs::space_info sp = fs::space(st.directory, ec);
    used_ = total;
    files_ = all.size();
    if (!ec) {
      free_ = sp.available;
      disk_ = sp.capacity;
    }
    Limits limits;
    limits.maxBytes = st.maxBytes;
    limits.minFreeBytes = st.minFreeBytes;
    limits.keepDays = st.keepDays;
    std::map<std::string, double> days;
    for (const CameraConfig& c : config_.cameras) days[c.name] = c.keepDays;
    limits.keepDaysOf = [&](const std::string& cam) {
      auto it = days.find(cam);
      return it == days.end() ? st.keepDays : it->second;
    };
    std::vector<Deletion> plan = PlanRetention(finished, limits, total, ec ? 0 : sp.available,
                                               Now());
    if (plan.empty()) return;
    std::set<std::string> openFiles = OpenFiles();
    Deleter del([this](const std::string& p) { return Busy(p); });
    for (const Deletion& d : plan) {
      const Segment& s = finished[d.index];
      std::string why = DeleteSegment(del, s.path, openFiles, d.reason);
      if (why.empty()) {
        used_ -= std::min(used_, s.bytes);
        --files_;
      } else if (why.rfind("not a recording", 0) == 0) {
        Notice(s.path, why);
      } else if (!refused_.count(s.path)) {
        refused_.insert(s.path);
        Log("retention: kept " + s.path + " (" + d.reason + "): " + why);
      }
    }
  }

  // Deletes a segment for retention; "" when it is gone. The "deleting"
  // line is written before the unlink and the "deleted" line after it, so
  // the log names every file the recorder removed even when it is killed
  // between the two. A file whose unlink failed is announced once, not at
  // every pass.
  std::string DeleteSegment(Deleter& del, const std::string& path,
                            const std::set<std::string>& openFiles, const std::string& reason) {
    bool announced = false;
    std::string why = del.Delete(path, openFiles, [&] {
      announced = true;
      if (!unlinkFailed_.count(path)) Log("retention: deleting " + path + " (" + reason + ")");
    });
    if (why.empty()) {
      unlinkFailed_.erase(path);
      Log("retention: deleted " + path + " (" + reason + ")");
    } else if (why.rfind("not a recording", 0) == 0) {
      Notice(path, why);
    } else if (announced) {
      unlinkFailed_.insert(path);
    }
    return why;
  }

  void WriteStatus() {
    Status s;
    s.updated = Now();
    s.pid = os::ProcessId();
    s.config = config_.path;
    s.directory = config_.storage.directory;
    s.usedBytes = used_;
    s.files = files_;
    s.freeBytes = free_;
    s.diskBytes = disk_;
    {
      std::lock_guard<std::mutex> lock(runsMu_);
      // Lists cameras in the order they were started, so one restarted by a reload moves to the
      // end.
      for (const std::string& n : order_) {
        Run& r = *runs_[n];
        CameraEntry e;
        e.name = n;
        e.number = r.camera.number;
        e.source = MaskSource(r.camera.source);
        std::lock_guard<std::mutex> l2(r.mu);
        e.status = r.status;
        s.cameras.push_back(std::move(e));
      }
    }
    std::string error;
    if (!os::WriteFileAtomic(config_.storage.statusFile, StatusJson(s), &error)) {
      // The same error is logged once, not at every write. A success clears the memory, so a later
      // failure with the same text is logged again.
      if (error != statusError_) Log("recorder: cannot write the status file: " + error);
      statusError_ = error;
    } else {
      statusError_.clear();
    }
  }

  ServiceHooks hooks_;
  Config config_;
  std::mutex logMu_, runsMu_, retentionMu_;
  std::map<std::string, std::unique_ptr<Run>> runs_;
  std::vector<std::string> order_;
  std::unique_ptr<os::LockedFile> lock_;
  std::mutex journalMu_, noticedMu_;
  std::set<std::string> journal_;   // named in the lock file
  std::set<std::string> leftover_;  // named there by the last recorder, until the recovery
  std::string journalError_;
  std::set<std::string> noticed_;   // files left alone, named in the log once
  std::uint64_t used_ = 0, files_ = 0, free_ = 0, disk_ = 0;
  std::set<std::string> refused_;
  std::set<std::string> unlinkFailed_;  // announced for deletion, still there
  std::string statusError_;
  friend struct Run;
};

void Run::Log(const std::string& line) { service->Log(camera.name + ": " + line); }

std::string Run::NextSegmentPath() {
  std::error_code ec;
  fs::create_directories(directory + "/" + camera.name, ec);
  const std::string base = SegmentName(directory, camera.name, Now());
  std::string path = base;
  // Created here, exclusively: a name another recorder (or anything else)
  // took first is never opened, and so never emptied or removed.
  for (int i = 2; i < 10000; ++i) {
    if (path != lastPath) {
      service->Journal(path, true);
      os::FileId id;
      const int e = os::CreateNew(path, &id);
      if (e == 0) {
        std::lock_guard<std::mutex> lock(mu);
        created[path] = id;
        break;
      }
      service->Journal(path, false);
      // The writer's open fails on it too and says why.
      if (e != EEXIST) break;
    }
    path = base.substr(0, base.size() - 4) + "_" + std::to_string(i) + ".avi";
  }
  lastPath = path;
  return path;
}

void Run::Discard(const std::string& path) {
  os::FileId id;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = created.find(path);
    if (it == created.end()) return;
    id = it->second;
    created.erase(it);
  }
  if (os::IsFile(path, id) && !os::WriterHoldsLock(path)) {
    std::error_code ec;
    fs::remove(path, ec);
  }
  service->Journal(path, false);
}

void Run::SegmentOpened(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mu);
    open.insert(path);
  }
  Log("recording " + path);
}

void Run::SegmentClosed(const std::string& path, std::uint64_t frames, std::uint64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mu);
    open.erase(path);
    created.erase(path);
  }
  service->Journal(path, false);
  Log("closed " + path + " (" + std::to_string(frames) + " frames, " + std::to_string(bytes) +
      " bytes)");
}

bool Run::MakeRoom(std::uint64_t bytes) { return service->MakeRoom(bytes, camera.name); }
bool Run::Repair(const std::string& path, std::uint64_t* framesKept) {
  return service->Repair(path, camera.name, framesKept);
}

}  // namespace

int RunRecorder(const std::string& configPath, const ServiceHooks& hooks) {
  // Main returns either before a camera was started or after all of them were joined, so the
  // Service can be destroyed here.
  Service service(hooks);
  return service.Main(configPath);
}

}  // namespace qelavi::recorder
