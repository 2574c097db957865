// Retention: the plan deletes exactly the oldest finished recordings until
// every limit holds, and the deleter never removes a file being recorded or
// played.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recorder/camera_loop.h"
#include "recorder/recorder.h"
#include "recorder/retention.h"
#include "support/file_ops.h"
#include "support/test_env.h"

namespace {

using qelavi::recorder::Deleter;
using qelavi::recorder::Deletion;
using qelavi::recorder::Limits;
using qelavi::recorder::ListSegments;
using qelavi::recorder::OpenFiles;
using qelavi::recorder::PlanRetention;
using qelavi::recorder::Segment;

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kNow = 1'800'000'000;

// Names of the deleted segments, in the order deleted.
std::vector<std::string> Deleted(const std::vector<Segment>& segs,
                                 const std::vector<Deletion>& plan) {
  std::vector<std::string> out;
  for (const Deletion& d : plan) out.push_back(segs[d.index].path);
  return out;
}

TEST(RecorderRetentionTest, PlanDeletesTheOldestUntilEveryLimitHolds) {
  // Given out of order: the plan sorts by end time.
  const std::vector<Segment> segs = {
      {"a3", "a", 100, kNow - 1 * kDay},  {"a1", "a", 100, kNow - 40 * kDay},
      {"b1", "b", 300, kNow - 35 * kDay}, {"a2", "a", 100, kNow - 10 * kDay},
      {"b2", "b", 300, kNow - 2 * kDay},
  };
  struct Case {
    const char* what;
    std::uint64_t maxBytes, minFree;
    double keepDays;
    std::map<std::string, double> perCamera;
    std::uint64_t total, free;
    std::vector<std::string> deleted;
  };
  const std::vector<Case> cases = {
      {"nothing over any limit", 0, 0, 0, {}, 900, 0, {}},
      {"age: older than 30 days", 0, 0, 30, {}, 900, 1000, {"a1", "b1"}},
      {"age limit of one camera", 0, 0, 0, {{"a", 5}}, 900, 1000, {"a1", "a2"}},
      {"a camera kept for ever beside a default", 0, 0, 30, {{"a", 0}, {"b", 30}}, 900, 1000,
       {"b1"}},
      // 900 plus the 200 being recorded: 1100 bytes against 800 allowed.
      {"bytes: the oldest until below", 800, 0, 0, {}, 1100, 1000, {"a1", "b1"}},
      {"bytes: exactly at the limit is kept", 800, 0, 0, {}, 800, 1000, {}},
      {"free space: the oldest until enough is free", 0, 500, 0, {}, 900, 50, {"a1", "b1", "a2"}},
      {"every limit: age first, then bytes", 400, 0, 30, {}, 900, 1000, {"a1", "b1", "a2"}},
      {"nothing left to delete", 0, 1u << 30, 0, {}, 900, 0, {"a1", "b1", "a2", "b2", "a3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Limits l;
    l.maxBytes = c.maxBytes;
    l.minFreeBytes = c.minFree;
    l.keepDays = c.keepDays;
    if (!c.perCamera.empty())
      l.keepDaysOf = [&](const std::string& cam) {
        auto it = c.perCamera.find(cam);
        return it == c.perCamera.end() ? c.keepDays : it->second;
      };
    EXPECT_EQ(Deleted(segs, PlanRetention(segs, l, c.total, c.free, kNow)), c.deleted);
  }
}

TEST(RecorderRetentionTest, PlanGivesTheReasonOfEachDeletion) {
  const std::vector<Segment> segs = {{"old", "a", 10, kNow - 9 * kDay},
                                     {"big", "a", 1000, kNow - 2 * kDay},
                                     {"new", "a", 10, kNow - 1 * kDay}};
  Limits l;
  l.keepDays = 7;
  l.maxBytes = 500;
  l.minFreeBytes = 100;
  std::vector<Deletion> plan = PlanRetention(segs, l, 1020, 0, kNow);
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].reason, "older than 7 days");
  EXPECT_EQ(plan[1].reason, "over max_bytes");
  // The free space now suffices (the 1010 bytes freed); "new" stays.
}

class RecorderDeleterTest : public qeltest::QelTest {
 protected:
  // A file of `bytes` bytes: the head every recording of the writer begins
  // with (RIFF form AVI, the movi list after the fixed header) when
  // `recording`, else text.
  std::string Make(const std::string& rel, std::size_t bytes, std::int64_t ageSeconds,
                   bool recording = true) {
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    std::string b(bytes, 'x');
    if (recording) {
      b = std::string(std::max<std::size_t>(bytes, 2048), '\0');
      b.replace(0, 4, "RIFF");
      b.replace(8, 4, "AVI ");
      b.replace(2036, 4, "LIST");
      b.replace(2044, 4, "movi");
    }
    { std::ofstream(Path(rel), std::ios::binary) << b; }
    auto t = std::chrono::file_clock::now() - std::chrono::seconds(ageSeconds);
    std::filesystem::last_write_time(Path(rel), t);
    return Path(rel);
  }
};

TEST(RecorderSegmentNameTest, OnlyTheNamesTheRecorderGivesItsSegments) {
  struct Case {
    const char* camera;
    const char* file;
    bool segment;
  };
  const Case cases[] = {
      {"front", "front_20270104-154423.avi", true},
      {"front", "front_20270104-154423_2.avi", true},
      {"front", "front_20270104-154423_17.avi", true},
      {"1234", "1234_20270104-154423.avi", true},
      {"front", "front_20270104-154423_1.avi", false},   // the first has no number
      {"front", "front_20270104-154423_02.avi", false},
      {"front", "front_20270104-154423_.avi", false},
      {"front", "yard_20270104-154423.avi", false},      // another camera's name
      {"front", "front_x_20270104-154423.avi", false},
      {"front", "front_20270104-15442.avi", false},
      {"front", "front_20270104154423.avi", false},
      {"front", "front_20270104-154423.AVI", false},
      {"front", "front_20270104-154423.avi.tmp", false},
      {"front", "readme.avi", false},
      {"front", "front.avi", false},
      {"", "_20270104-154423.avi", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qelavi::recorder::IsSegmentName(c.camera, c.file), c.segment)
        << c.camera << " " << c.file;
}

TEST_F(RecorderDeleterTest, ListsTheRecordersOwnSegmentsOldestFirstAndFollowsNoLink) {
  namespace fs = std::filesystem;
  Make("store/front/front_20270101-000002.avi", 30, 100);
  Make("store/front/front_20270101-000001.avi", 10, 3 * kDay);
  Make("store/front/front_20270101-000001_2.avi", 12, 2 * kDay);
  Make("store/yard/yard_20270101-000000.avi", 20, 2 * kDay + 10);
  Make("store/yard/notes.txt", 5, 9 * kDay, false);       // not a recording, not an AVI
  Make("store/yard/notes.avi", 5, 9 * kDay, false);       // an AVI name, not a segment's
  Make("store/yard/front_20270101-000000.avi", 5, 9 * kDay);  // another folder's name
  Make("store/exports/readme.avi", 5, 9 * kDay, false);
  Make("store/loose.avi", 5, 9 * kDay);                   // not in a camera's folder
  // Outside the store, reached by a link to a folder and by one to a file.
  Make("elsewhere/backup_20270101-000000.avi", 5, 9 * kDay);
  Make("elsewhere/x.avi", 5, 9 * kDay);
  fs::create_directory_symlink(Path("elsewhere"), Path("store/backup"));
  fs::create_symlink(Path("elsewhere/x.avi"), Path("store/front/front_20260101-000000.avi"));
  fs::create_directory(Path("store/front/front_20260101-000001.avi"));

  std::vector<qelavi::recorder::Foreign> foreign;
  std::vector<Segment> segs = ListSegments(Path("store"), &foreign);
  std::vector<std::string> paths;
  for (const Segment& s : segs) paths.push_back(s.path);
  EXPECT_EQ(paths, (std::vector<std::string>{Path("store/front/front_20270101-000001.avi"),
                                             Path("store/yard/yard_20270101-000000.avi"),
                                             Path("store/front/front_20270101-000001_2.avi"),
                                             Path("store/front/front_20270101-000002.avi")}));
  ASSERT_EQ(segs.size(), 4u);
  EXPECT_EQ(segs[0].camera, "front");
  EXPECT_EQ(segs[0].bytes, 2048u);
  EXPECT_EQ(segs[1].camera, "yard");
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  EXPECT_NEAR(static_cast<double>(now - segs[0].mtime), 3.0 * kDay, 5);

  std::map<std::string, std::string> why;
  for (const auto& f : foreign) why[f.path] = f.why;
  const std::map<std::string, std::string> want = {
      {Path("store/backup"), "a link, not followed"},
      {Path("store/front/front_20260101-000000.avi"), "a link, not followed"},
      {Path("store/front/front_20260101-000001.avi"), "not a regular file"},
      {Path("store/yard/notes.avi"), "not named as a recording of this recorder"},
      {Path("store/yard/front_20270101-000000.avi"), "not named as a recording of this recorder"},
      {Path("store/exports/readme.avi"), "not named as a recording of this recorder"},
      {Path("store/loose.avi"), "not in a camera's folder"},
  };
  EXPECT_EQ(why, want);
}

TEST_F(RecorderDeleterTest, NeverDeletesAFileBeingRecordedOrPlayed) {
  const std::string mine = Make("a/mine.avi", 10, 10);
  const std::string locked = Make("a/locked.avi", 10, 10);
  const std::string played = Make("a/played.avi", 10, 10);
  const std::string done = Make("a/done.avi", 10, 10);
  Deleter del([&](const std::string& p) { return p == mine; });

  qelavi::os::LockedFile writer;  // what a writer of the library holds
  std::string error;
  ASSERT_TRUE(writer.Acquire(locked, &error)) << error;
  std::ifstream player(played, std::ios::binary);
  ASSERT_TRUE(player.good());
  const std::set<std::string> open = OpenFiles();
  ASSERT_TRUE(open.count(played)) << "this system does not show open files";

  // The announcement comes for the file that passed every check, while it
  // is still there (the recorder logs it before the unlink).
  std::vector<std::string> announced;
  auto deleting = [&](const std::string& p) {
    return [&announced, p] {
      EXPECT_TRUE(qeltest::FileExists(p)) << p;
      announced.push_back(p);
    };
  };
  EXPECT_EQ(del.Delete(mine, open, deleting(mine)), "being recorded here");
  EXPECT_EQ(del.Delete(locked, open, deleting(locked)), "being recorded by another writer");
  EXPECT_EQ(del.Delete(played, open, deleting(played)), "open in a player");
  EXPECT_TRUE(announced.empty());
  EXPECT_EQ(del.Delete(done, open, deleting(done)), "");
  EXPECT_EQ(announced, std::vector<std::string>{done});
  for (const std::string& p : {mine, locked, played}) EXPECT_TRUE(qeltest::FileExists(p)) << p;
  EXPECT_FALSE(qeltest::FileExists(done));
  EXPECT_NE(del.Delete(done, open), "");  // gone already: not reported as deleted
}

TEST_F(RecorderDeleterTest, NeverDeletesWhatIsNoRecordingOrLiesBehindALink) {
  namespace fs = std::filesystem;
  const std::string outside = Make("elsewhere/cam_20200101-000000.avi", 4096, kDay);
  Make("elsewhere/cam_20200101-000001.avi", 4096, kDay);
  fs::create_directories(Path("store/cam"));
  fs::create_symlink(outside, Path("store/cam/cam_20200101-000000.avi"));
  fs::create_directory_symlink(Path("elsewhere"), Path("store/linked"));
  struct Case {
    std::string path;
    std::string why;
  };
  const std::vector<Case> cases = {
      {Make("store/cam/cam_20200101-000002.avi", 4096, kDay, false),
       "not a recording: not a RIFF file"},
      {Make("store/cam/cam_20200101-000003.avi", 0, kDay, false),
       "not a recording: the file is empty"},
      {[&] {
         const std::string p = Make("store/cam/cam_20200101-000004.avi", 4096, kDay);
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(2044);
         f << "junk";  // a RIFF AVI of another writer
         return p;
       }(),
       "not a recording: an AVI file of another writer"},
      {Path("store/cam/cam_20200101-000000.avi"), "not a recording: a link"},
      {Path("store/linked/cam_20200101-000001.avi"), "not a recording: its folder is a link"},
  };
  Deleter del({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    bool announced = false;
    EXPECT_EQ(del.Delete(c.path, {}, [&] { announced = true; }), c.why);
    EXPECT_FALSE(announced);
    EXPECT_TRUE(fs::exists(fs::symlink_status(c.path)));
  }
  EXPECT_TRUE(qeltest::FileExists(outside));
  EXPECT_TRUE(qeltest::FileExists(Path("elsewhere/cam_20200101-000001.avi")));
}

// A camera whose segment is in its writer's close: the file holds the
// writer's last whole buffer past the recording's end until the close cuts
// it, while the camera reports what the recording holds.
class ClosingCamera : public qelavi::recorder::CameraLoop {
 public:
  static constexpr std::uint64_t kOnDisk = 1 << 20, kHolds = 4096;
  void Run(const qelavi::recorder::CameraConfig&, const std::atomic<bool>& stop,
           qelavi::recorder::CameraHost& host) override {
    const std::string path = host.NextSegmentPath();
    host.SegmentOpened(path);
    { std::ofstream(path, std::ios::binary) << std::string(kOnDisk, '\0'); }
    qelavi::recorder::CameraStatus status;
    status.state = "recording";
    status.segment = path;
    status.segmentBytes = kHolds;
    status.bytes = kHolds;
    host.Report(status);
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::filesystem::resize_file(path, kHolds);
    host.SegmentClosed(path, 1, kHolds);
  }
};

TEST_F(RecorderDeleterTest, ARecordingInItsCloseCountsWithWhatItHolds) {
  // Two finished recordings of 1 MiB and a limit of 2.5 MiB: the camera's
  // 4 KiB fit beside them; the megabyte its file holds for a moment does
  // not, and the older recording would go for it.
  constexpr std::uint64_t kS = 1 << 20;
  const std::string older = Make("store/front/front_20200101-000000.avi", kS, 2 * kDay);
  const std::string old = Make("store/front/front_20200102-000000.avi", kS, kDay);
  {
    std::ofstream(Path("recorder.toml"))
        << "[storage]\ndirectory = \"" << Path("store") << "\"\nmax_bytes = " << kS * 5 / 2
        << "\nstatus_file = \"" << Path("status.json") << "\"\n"
        << "[[camera]]\nname = \"front\"\nnumber = 21\nsource = \"pattern:32x32\"\n"
        << "segment_seconds = 2\n";
  }
  std::mutex mu;
  std::vector<std::string> log;
  std::atomic<bool> stop{false};
  qelavi::recorder::ServiceHooks hooks;
  hooks.loop = [](const qelavi::recorder::CameraConfig&, std::string*) {
    return std::make_unique<ClosingCamera>();
  };
  hooks.stopRequested = [&] { return stop.load(); };
  hooks.log = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    log.push_back(line);
  };
  int exitCode = -1;
  std::thread recorder([&] { exitCode = qelavi::recorder::RunRecorder(Path("recorder.toml"), hooks); });
  auto logged = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    for (const std::string& l : log)
      if (l.find(what) != std::string::npos) return true;
    return false;
  };
  // A retention pass that counted the camera's file shows it in the status
  // file's storage figures (each pass sets them, before the status is
  // written); a deletion shows in the log.
  const std::string counted =
      "\"used_bytes\": " + std::to_string(2 * kS + ClosingCamera::kHolds) + "\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool seen = false;
  while (!seen && !logged("retention: delet") && std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(Path("status.json"));
    const std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    seen = status.find(counted) != std::string::npos;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  recorder.join();
  EXPECT_EQ(exitCode, 0);
  std::ifstream in(Path("status.json"));
  EXPECT_TRUE(seen) << "no retention pass counted the camera's file at " << ClosingCamera::kHolds
                    << " bytes: " << std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(logged("retention: delet"));
  EXPECT_TRUE(qeltest::FileExists(older));
  EXPECT_TRUE(qeltest::FileExists(old));
}


using qeltest::ReadFileText;

// What a camera loop sees of the recorder's segment files: it asks for
// paths, discards some and closes one, and says what it found.
struct ProbeResult {
  std::mutex mu;
  bool done = false;
  std::vector<std::string> paths;  // from NextSegmentPath, in order
  std::vector<bool> createdEmpty;  // each was there, empty, when handed out
  std::vector<bool> named;         // and the lock file named it
  bool ownGone = false;            // the first, discarded, was removed
  bool ownUnnamed = false;         // and the lock file no longer named it
  std::string lockAfter;           // the lock file once everything is discarded or closed
};

class ProbeCamera : public qelavi::recorder::CameraLoop {
 public:
  ProbeCamera(ProbeResult* r, std::string lockPath, std::string replacement)
      : r_(r), lockPath_(std::move(lockPath)), replacement_(std::move(replacement)) {}
  void Run(const qelavi::recorder::CameraConfig&, const std::atomic<bool>& stop,
           qelavi::recorder::CameraHost& host) override {
    namespace fs = std::filesystem;
    auto next = [&] {
      const std::string p = host.NextSegmentPath();
      std::error_code ec;
      std::lock_guard<std::mutex> lock(r_->mu);
      r_->paths.push_back(p);
      r_->createdEmpty.push_back(fs::is_regular_file(fs::symlink_status(p)) &&
                                 fs::file_size(p, ec) == 0);
      r_->named.push_back(ReadFileText(lockPath_).find(p + "\n") != std::string::npos);
      return p;
    };
    // Its own empty file goes.
    const std::string own = next();
    host.Discard(own);
    {
      std::lock_guard<std::mutex> lock(r_->mu);
      r_->ownGone = !fs::exists(fs::symlink_status(own));
      r_->ownUnnamed = ReadFileText(lockPath_).find(own + "\n") == std::string::npos;
    }
    // One put in its place by someone else stays.
    const std::string replaced = next();
    fs::rename(replacement_, replaced);
    host.Discard(replaced);
    // A closed one stays, and the lock file no longer names it.
    const std::string closed = next();
    host.SegmentOpened(closed);
    { std::ofstream(closed, std::ios::binary) << "frames"; }
    host.SegmentClosed(closed, 1, 6);
    {
      std::lock_guard<std::mutex> lock(r_->mu);
      r_->lockAfter = ReadFileText(lockPath_);
      r_->done = true;
    }
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

 private:
  ProbeResult* r_;
  std::string lockPath_, replacement_;
};

TEST_F(RecorderDeleterTest, SegmentsAreCreatedNewAndOnlyTheRecordersOwnEmptyFilesAreDiscarded) {
  namespace fs = std::filesystem;
  // Every name the camera could be given over the next two minutes, first
  // and second of its second, is taken already (another recorder's files):
  // none may be handed out, emptied or removed.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::vector<std::string> taken;
  for (std::int64_t t = now - 1; t < now + 120; ++t) {
    const std::string base = qelavi::recorder::SegmentName(Path("store"), "cam", t);
    const std::string second = base.substr(0, base.size() - 4) + "_2.avi";
    for (const std::string& p : {base, second}) {
      fs::create_directories(fs::path(p).parent_path());
      std::ofstream(p, std::ios::binary) << "theirs " << p;
      taken.push_back(p);
    }
  }
  std::ofstream(Path("replacement"), std::ios::binary) << "put in its place";
  {
    std::ofstream(Path("recorder.toml"))
        << "[storage]\ndirectory = \"" << Path("store") << "\"\nstatus_file = \""
        << Path("status.json") << "\"\n"
        << "[[camera]]\nname = \"cam\"\nnumber = 7\nsource = \"pattern:32x32\"\n";
  }
  ProbeResult result;
  std::atomic<bool> stop{false};
  qelavi::recorder::ServiceHooks hooks;
  const std::string lockPath = qelavi::recorder::StorageLockPath(Path("store"));
  hooks.loop = [&](const qelavi::recorder::CameraConfig&, std::string*) {
    return std::make_unique<ProbeCamera>(&result, lockPath, Path("replacement"));
  };
  hooks.stopRequested = [&] { return stop.load(); };
  hooks.log = [](const std::string&) {};
  int exitCode = -1;
  std::thread recorder(
      [&] { exitCode = qelavi::recorder::RunRecorder(Path("recorder.toml"), hooks); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (bool done = false; !done && std::chrono::steady_clock::now() < deadline;) {
    {
      std::lock_guard<std::mutex> lock(result.mu);
      done = result.done;
    }
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  recorder.join();
  EXPECT_EQ(exitCode, 0);
  std::lock_guard<std::mutex> lock(result.mu);
  ASSERT_TRUE(result.done);
  ASSERT_EQ(result.paths.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(result.paths[i]);
    EXPECT_EQ(std::count(taken.begin(), taken.end(), result.paths[i]), 0);
    EXPECT_TRUE(result.createdEmpty[i]);
    EXPECT_TRUE(result.named[i]);
    EXPECT_TRUE(qelavi::recorder::IsSegmentName("cam", fs::path(result.paths[i]).filename().string()));
  }
  EXPECT_TRUE(result.ownGone);
  EXPECT_TRUE(result.ownUnnamed);
  EXPECT_EQ(ReadFileText(result.paths[1]), "put in its place");
  EXPECT_EQ(ReadFileText(result.paths[2]), "frames");
  EXPECT_EQ(result.lockAfter, "");
  for (const std::string& p : taken) EXPECT_EQ(ReadFileText(p), "theirs " + p);
}

// A host whose next segment is a recording another writer holds.
class HeldFileHost : public qelavi::recorder::CameraHost {
 public:
  explicit HeldFileHost(std::string path) : path_(std::move(path)) {}
  void Log(const std::string&) override {}
  std::string NextSegmentPath() override { return path_; }
  void Discard(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mu);
    discarded.push_back(path);
  }
  void SegmentOpened(const std::string&) override {}
  void SegmentClosed(const std::string&, std::uint64_t frames, std::uint64_t) override {
    std::lock_guard<std::mutex> lock(mu);
    closedFrames.push_back(frames);
  }
  bool MakeRoom(std::uint64_t) override { return false; }
  bool Repair(const std::string&, std::uint64_t*) override { return false; }
  void Report(const qelavi::recorder::CameraStatus&) override {}

  std::mutex mu;
  std::vector<std::string> discarded;
  std::vector<std::uint64_t> closedFrames;

 private:
  std::string path_;
};

TEST_F(RecorderDeleterTest, AFailedOpenLeavesAnotherWritersRecordingAlone) {
  const std::string theirs = Make("store/cam/cam_20270101-000000.avi", 8192, 0);
  const std::string before = ReadFileText(theirs);
  qelavi::os::LockedFile writer;  // the other recorder, recording it
  std::string error;
  ASSERT_TRUE(writer.Acquire(theirs, &error)) << error;
  qelavi::recorder::CameraConfig cam;
  cam.name = "cam";
  cam.number = 7;
  cam.source = "pattern:32x32";
  cam.rate = 25;
  cam.segmentSeconds = 1;
  std::string why;
  std::unique_ptr<qelavi::recorder::CameraLoop> loop = qelavi::recorder::MakeCameraLoop(cam, &why);
  ASSERT_TRUE(loop) << why;
  HeldFileHost host(theirs);
  std::atomic<bool> stop{false};
  std::thread run([&] { loop->Run(cam, stop, host); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (bool closed = false; !closed && std::chrono::steady_clock::now() < deadline;) {
    {
      std::lock_guard<std::mutex> lock(host.mu);
      closed = !host.closedFrames.empty();
    }
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  run.join();
  std::lock_guard<std::mutex> lock(host.mu);
  ASSERT_FALSE(host.closedFrames.empty()) << "the open was never given up";
  EXPECT_EQ(host.closedFrames[0], 0u);
  // The loop leaves the file to the host, which knows who made it.
  EXPECT_EQ(host.discarded, std::vector<std::string>{theirs});
  ASSERT_TRUE(qeltest::FileExists(theirs));
  EXPECT_EQ(ReadFileText(theirs), before);
}

TEST_F(RecorderDeleterTest, TwoWritersOfOneStatusFileNeverShareATemporaryFile) {
  // Two processes rewrite one file as fast as they can, each with its own
  // contents: every rewrite succeeds, and a reader only ever sees one of
  // them whole.
  const std::string path = Path("status.json");
  const std::string a(3000, 'a'), b(50, 'b');
  auto writer = [&](const std::string& text) {
    return qeltest::Child::Fork([&path, text] {
      std::string error;
      for (int i = 0; i < 2000; ++i)
        if (!qelavi::os::WriteFileAtomic(path, text, &error)) return 1;
      return 0;
    });
  };
  qeltest::Child first = writer(a), second = writer(b);
  // The children may be slow to start on a loaded machine: read once the
  // first rewrite is there.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!qeltest::FileExists(path) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::size_t reads = 0, torn = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string now = ReadFileText(path);
    if (now.empty()) continue;  // not written yet
    ++reads;
    if (now != a && now != b) ++torn;
  }
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_GT(reads, 0u);
  EXPECT_EQ(torn, 0u);
  const std::string last = ReadFileText(path);
  EXPECT_TRUE(last == a || last == b);
  // Nothing is left beside it.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(Dir())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

}  // namespace
