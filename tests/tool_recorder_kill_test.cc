// qelavi recorder killed with SIGKILL again and again at moments drawn from a
// fixed seed (at segment changes, retention deletes, reconnects, during the
// crash recovery and while a player watches) and started again each time:
// every recording verifies after the recovery, every frame a live player had
// received is still in the files, retention deletes only what its limits
// give up, and no named object or status file outlives the recorder.
//
// Camera a is a test pattern, b an H.264 file read again at its end, c an
// H.264 RTSP camera on the loopback (stopped and started again for
// reconnects) and d an MJPEG file taken away for reconnects; a player
// follows each of them.
//
// QEL_RECORDER_KILLS sets the number of kills (default 100).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "camera/mjpeg.h"
#include "support/media_servers.h"
#include "support/test_env.h"
#include "support/tool_test_util.h"

namespace {

namespace fs = std::filesystem;
using qeltest::Child;
using qeltest::ReadFileBytes;
using qeltest::ShellQuote;
using tooltest::Bytes;
using tooltest::kTool;
using tooltest::Tool;

constexpr std::uint32_t kSeed = 0x5eed2112;
constexpr std::uint64_t kMaxBytes = 6u << 20;
const char* const kCameras[] = {"a", "b", "c", "d"};

int Kills() {
  const char* v = std::getenv("QEL_RECORDER_KILLS");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 100;
}

std::string Text(const std::string& path) {
  Bytes b = ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

std::size_t Hash(const Bytes& b) {
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Hashes of a closed recording's video frames with data, in frame order
// (a gap frame has none, and a player gets nothing for it).
std::vector<std::size_t> FrameHashes(const std::string& file) {
  std::vector<std::size_t> out;
  for (const Bytes& p : tooltest::VideoPayloads(ReadFileBytes(file)))
    if (!p.empty()) out.push_back(Hash(p));
  return out;
}

// Whether the frames a player received, in the order it received them, are
// the first frames of one or more of `files` (a camera's recordings in name
// order, each its frames with data), taken in that order: the player goes
// from the start of each recording it follows to the next one, and can move
// on or be stopped at any frame. The same frame can be in several files (a
// file camera starts again at its first frame), so every way of splitting
// `seen` is tried. *reached: the most frames of `seen` any split accounts for.
bool SeenInFiles(const std::vector<std::size_t>& seen,
                 const std::vector<const std::vector<std::size_t>*>& files, std::size_t* reached) {
  *reached = 0;
  std::set<std::pair<std::size_t, std::size_t>> tried;  // (frames accounted for, next file)
  std::vector<std::pair<std::size_t, std::size_t>> todo = {{0, 0}};
  while (!todo.empty()) {
    const auto [pos, from] = todo.back();
    todo.pop_back();
    *reached = std::max(*reached, pos);
    if (pos == seen.size()) return true;
    if (!tried.insert({pos, from}).second) continue;
    for (std::size_t k = from; k < files.size(); ++k) {
      const std::vector<std::size_t>& f = *files[k];
      std::size_t m = 0;
      while (m < f.size() && pos + m < seen.size() && f[m] == seen[pos + m]) ++m;
      // The player read this file's first m frames, or fewer.
      for (std::size_t used = 1; used <= m; ++used) todo.push_back({pos + used, k + 1});
    }
  }
  return false;
}

// What each kill moment waits for before the SIGKILL.
enum Moment { kSegmentChange, kRetentionDelete, kReconnect, kRecovery, kPlayerWatching, kMoments };
const char* const kMomentNames[] = {"segment change", "retention delete", "reconnect",
                                    "recovery", "player watching"};

class RecorderKillTest : public qeltest::QelTest {
 protected:
  void SetUp() override {
    qeltest::QelTest::SetUp();
    // Camera d reads an MJPEG file that the test takes away for a reconnect.
    qelavi::TestPattern pattern(160, 120, 70);
    std::ofstream out(Source(), std::ios::binary);
    std::vector<std::uint8_t> jpeg;
    std::string error;
    for (std::uint32_t n = 0; n < 50; ++n) {
      ASSERT_TRUE(pattern.Encode(n, 4, &jpeg, &error)) << error;
      out.write(reinterpret_cast<const char*>(jpeg.data()),
                static_cast<std::streamsize>(jpeg.size()));
    }
    out.close();
    std::string made;
    ASSERT_EQ(qeltest::RunCommand("ffmpeg -nostdin -v error -f lavfi -i "
                                  "testsrc=size=160x120:rate=25 -t 2 -c:v libx264 -preset "
                                  "veryfast -g 25 -pix_fmt yuv420p -f mpegts " +
                                      ShellQuote(Path("b.ts")),
                                  &made),
              0)
        << made;
    // The recorder learns the RTSP camera's frame rate from its first 30
    // frames: a high rate makes it start recording soon after it connects.
    qeltest::RtspServer::Options ro;
    ro.size = "160x120";
    ro.fps = 50;
    ro.gop = 25;
    ro.audio = false;
    rtsp_ = std::make_unique<qeltest::RtspServer>(ro);
    ASSERT_TRUE(rtsp_->running()) << rtsp_->error();
    // The store starts nearly full of older recordings (as a recorder finds
    // it after a restart), so that retention deletes from the first run on.
    ASSERT_EQ(Tool("record " + ShellQuote(Path("old.avi")) + " -n 100 --size 640x480", &made), 0)
        << made;
    fs::create_directories(Store() + "/a");
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (std::uint64_t n = 0, bytes = 0; bytes + qeltest::FileLength(Path("old.avi")) < kMaxBytes;
         ++n, bytes += qeltest::FileLength(Path("old.avi"))) {
      const std::string f = Store() + "/a/a_20200101-00000" + std::to_string(n) + ".avi";
      fs::copy_file(Path("old.avi"), f);
      fs::last_write_time(f, old);
    }
    // Camera a is large enough for players to see it within its one-second
    // segments; b and c change segments every second too (on their key
    // frames, one and two a second), d every three.
    std::ofstream(Config()) << "[storage]\ndirectory = \"" << Store()
                            << "\"\nsegment_seconds = 1\nmax_bytes = " << kMaxBytes << "\n\n"
                            << "[[camera]]\nname = \"a\"\nnumber = 1\nsource = \"pattern:640x480\"\n"
                            << "rate = 25\n\n"
                            << "[[camera]]\nname = \"b\"\nnumber = 2\nsource = \"" << Path("b.ts")
                            << "\"\n\n"
                            << "[[camera]]\nname = \"c\"\nnumber = 3\nsource = \"" << rtsp_->url()
                            << "\"\n\n"
                            << "[[camera]]\nname = \"d\"\nnumber = 4\nsource = \"file:" << Source()
                            << "\"\nrate = 25\nsegment_seconds = 3\n";
  }
  void TearDown() override {
    rec_.Kill(SIGKILL);
    rec_.Wait();
    for (Child& f : followers_) {
      f.Kill(SIGKILL);
      f.Wait();
    }
    rtsp_.reset();
    qeltest::QelTest::TearDown();
  }

  std::string Store() const { return Path("store"); }
  std::string Config() const { return Path("recorder.toml"); }
  std::string Source() const { return Path("d.mjpeg"); }
  std::string LogOf(int run) const { return Path("run" + std::to_string(run) + ".err"); }
  // Where the player of camera c writes the frames it receives in a run,
  // one file each.
  std::string SeenDir(int run, int c) const {
    return Path("seen" + std::to_string(run) + "/" + kCameras[c]);
  }
  std::string FollowLog(int run, int c) const {
    return Path("follow" + std::to_string(run) + kCameras[c] + ".err");
  }

  // The recorder, and a player following each camera from its start.
  void Start(int run) {
    rec_ = Child::Spawn({kTool, "recorder", "--config", Config()}, Path("recorder.out"),
                        LogOf(run));
    for (int c = 0; c < 4; ++c)
      followers_[c] = Child::Spawn({kTool, "follow", "--camera", std::to_string(c + 1), "--dir",
                                    SeenDir(run, c), "--wait", "60", "--idle", "60"},
                                   Path("follow.out"), FollowLog(run, c));
  }
  // Stops the players (they finish the frame they write) once they have
  // read what the recorder left on the disk.
  void StopPlayers(int run) {
    for (Child& f : followers_) f.Kill(SIGTERM);
    for (int c = 0; c < 4; ++c) {
      const int rc = followers_[c].Wait(60000);
      EXPECT_TRUE(rc == 0 || rc == 128 + SIGTERM) << rc << ": " << Text(FollowLog(run, c));
    }
  }
  // The frames a player received in a run, in the order it received them.
  std::vector<std::size_t> Seen(int run, int c) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(SeenDir(run, c), ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().string());
    std::sort(names.begin(), names.end());  // frame-NNNNNN.jpg, numbered as received
    std::vector<std::size_t> out;
    for (const std::string& n : names) out.push_back(Hash(ReadFileBytes(n)));
    return out;
  }

  // Waits until `done` holds for the run's log; false after a minute.
  bool WaitLog(int run, const std::function<bool(const std::string&)>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      if (done(Text(LogOf(run)))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool WaitLogHas(int run, const std::string& what, std::size_t after = 0) {
    return WaitLog(run, [&](const std::string& log) {
      return log.find(what, std::min(after, log.size())) != std::string::npos;
    });
  }
  bool WaitLogMatches(int run, const std::regex& re) {
    return WaitLog(run, [&](const std::string& log) { return std::regex_search(log, re); });
  }
  static bool AllStarted(const std::string& log) {
    for (const char* c : kCameras)
      if (log.find(std::string(c) + ": starting, camera") == std::string::npos) return false;
    return true;
  }

  // Every recording in the store: camera -> paths in name order (the names
  // carry the start time).
  std::map<std::string, std::vector<std::string>> Listing() {
    std::map<std::string, std::vector<std::string>> out;
    for (const char* cam : kCameras) {
      std::vector<std::string>& files = out[cam];
      std::error_code ec;
      for (fs::directory_iterator it(Store() + "/" + cam, ec), end; !ec && it != end;
           it.increment(ec))
        if (it->path().extension() == ".avi") files.push_back(it->path().string());
      std::sort(files.begin(), files.end());
    }
    return out;
  }

  // Named objects of this test's namespace under /dev/shm.
  std::vector<std::string> NamedObjects() {
    std::vector<std::string> out;
    const std::string tag = "." + Namespace() + ".";
    for (const auto& e : fs::directory_iterator("/dev/shm"))
      if (e.path().filename().string().find(tag) != std::string::npos)
        out.push_back(e.path().filename().string());
    return out;
  }

  // Every file `files` names still there verifies; a file gone since is
  // named in a deletion line of the log, or was empty and the recovery
  // removed it. The recorder announces a removal before the unlink and
  // confirms it after: a kill between the two leaves the announcement
  // alone, which accounts for the file too; a file gone with neither line
  // is a fault. Retention may delete while verify runs: a file that failed
  // for being gone is looked at again.
  void ExpectVerify(const std::vector<std::string>& files,
                    const std::function<std::string()>& log) {
    std::string args, out;
    for (const std::string& f : files) args += " " + ShellQuote(f);
    if (files.empty() || Tool("verify --allow-no-mark --quiet" + args, &out) == 0) return;
    for (const std::string& f : files) {
      if (!qeltest::FileExists(f)) {
        // (The announcement precedes the unlink; the wait is for a log
        // read before the line reached it.)
        bool told = false;
        for (int i = 0; i < 3000 && !told; ++i) {
          const std::string text = log();
          told = text.find("recovery: removing " + f + ": empty") != std::string::npos ||
                 text.find("recovery: removed " + f + ": empty") != std::string::npos ||
                 text.find("retention: deleting " + f + " (") != std::string::npos ||
                 text.find("retention: deleted " + f + " (") != std::string::npos;
          if (!told) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(told) << f << " is gone without a deletion line";
      } else if (Tool("verify --allow-no-mark --quiet " + ShellQuote(f), &out) != 0 &&
                 qeltest::FileExists(f)) {
        ADD_FAILURE() << out;
      }
    }
  }

  // Camera c's state and frame count in the status file ("" and 0 while
  // the file is unreadable or names no camera c).
  std::pair<std::string, std::uint64_t> CameraC() {
    nlohmann::json st = nlohmann::json::parse(Text(Store() + "/status.json"), nullptr, false);
    if (st.is_discarded() || !st.contains("cameras") || !st["cameras"].is_array()) return {};
    for (const auto& c : st["cameras"])
      if (c.value("name", "") == "c" && c.contains("frames") && c["frames"].is_number())
        return {c.value("state", ""), c["frames"].get<std::uint64_t>()};
    return {};
  }

  Child rec_;
  Child followers_[4];
  std::unique_ptr<qeltest::RtspServer> rtsp_;
};

TEST_F(RecorderKillTest, StatusOfAKilledRecorderSaysNoneRunsAndOnlyItsOwnEmptySegmentGoes) {
  // A segment a kill left as it was created: nothing in it, and the lock
  // file, which names the segments a recorder has created and not closed,
  // names it. Beside it an empty file of the same kind of name that no
  // recorder made, which stays.
  const std::string empty = Store() + "/b/b_20200101-000000.avi";
  const std::string placeholder = Store() + "/b/b_20200101-000001.avi";
  fs::create_directories(Store() + "/b");
  std::ofstream(empty).close();
  std::ofstream(placeholder).close();
  std::ofstream(Store() + "/.recorder.lock") << empty << "\n";
  Start(0);
  ASSERT_TRUE(WaitLog(0, AllStarted)) << Text(LogOf(0));
  EXPECT_NE(Text(LogOf(0)).find("recovery: removed " + empty + ": empty, no frame reached it"),
            std::string::npos)
      << Text(LogOf(0));
  EXPECT_FALSE(qeltest::FileExists(empty));
  EXPECT_NE(Text(LogOf(0)).find("recorder: leaving " + placeholder +
                                " alone: empty, and not left by a recorder of this storage"),
            std::string::npos)
      << Text(LogOf(0));
  EXPECT_TRUE(qeltest::FileExists(placeholder));
  std::string out;
  // Fresh, and still no recorder behind it once killed.
  ASSERT_TRUE(WaitLogHas(0, "a: receiving frames")) << Text(LogOf(0));
  ASSERT_EQ(Tool("status --config " + ShellQuote(Config()), &out), 0) << out;
  const int pid = rec_.pid();
  rec_.Kill(SIGKILL);
  ASSERT_EQ(rec_.Wait(60000), 128 + SIGKILL);
  ASSERT_EQ(Tool("status --config " + ShellQuote(Config()), &out), 1) << out;
  // Since when: the last time the status file was written.
  EXPECT_TRUE(std::regex_search(
      out, std::regex("qelavi: status: no recorder runs on " + Store() +
                      " since [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}[^;\n]*; the status file is "
                      "from pid " + std::to_string(pid) + ", [0-9]+ s ago\n")))
      << out;
  // Its cameras, with nothing that reads as if they were still recording.
  ASSERT_EQ(Tool("status --config " + ShellQuote(Config()), &out, false), 1) << out;
  for (const char* cam : kCameras)
    EXPECT_TRUE(std::regex_search(out, std::regex(std::string("\n") + cam + " +[0-9]+  not running ")))
        << cam << "\n" << out;
  for (const char* live : {"recording", "FPS", "FRAMES", "WRITTEN", "updated"})
    EXPECT_EQ(out.find(live), std::string::npos) << live << "\n" << out;
  ASSERT_EQ(Tool("status --json --config " + ShellQuote(Config()), &out, false), 1) << out;
  const nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << out;
  EXPECT_EQ(j["running"], false);
  ASSERT_EQ(j["cameras"].size(), std::size(kCameras));
  for (const auto& c : j["cameras"]) {
    EXPECT_EQ(c["state"], "not running") << c;
    EXPECT_EQ(c["input_fps"], 0) << c;
  }
}

TEST_F(RecorderKillTest, EveryKillLeavesVerifiedFilesTheFramesPlayersSawAndNothingStale) {
  std::mt19937 rng(kSeed);
  const int kills = Kills();
  std::string allLogs;                       // every run's log so far
  std::set<std::string> deletedEver;          // paths retention logged as deleted
  std::set<std::string> removedEver;          // empty files the recovery removed
  std::set<std::string> emptyAtKill;          // files a kill left empty
  std::set<std::string> verified;             // closed or repaired, verified
  std::map<std::string, std::vector<std::size_t>> framesOf;  // frames of verified files
  std::map<std::string, std::size_t> largest; // biggest segment seen per camera
  std::vector<std::string> pendingFiles;      // left by kills, not yet checked
  // What a player received in a run, not yet checked, and the recordings
  // it can have come from: the camera's last ones before the run (a player
  // can start at the recording a killed recorder left) and the run's own.
  struct Received {
    int run, camera;
    std::vector<std::size_t> frames;
    std::vector<std::string> files;
  };
  std::vector<Received> pendingSeen;
  // After the kill of `run`: what each player received.
  auto collectSeen = [&](int run, const std::map<std::string, std::vector<std::string>>& was,
                         const std::map<std::string, std::vector<std::string>>& is) {
    for (int c = 0; c < 4; ++c) {
      Received r{run, c, Seen(run, c), {}};
      auto it = was.find(kCameras[c]);
      const std::vector<std::string> old = it != was.end() ? it->second : std::vector<std::string>{};
      const std::set<std::string> last(old.end() - std::min<std::ptrdiff_t>(2, std::ssize(old)),
                                       old.end());
      for (const std::string& f : is.at(kCameras[c]))
        if (last.count(f) || !std::binary_search(old.begin(), old.end(), f)) r.files.push_back(f);
      if (!r.frames.empty()) pendingSeen.push_back(std::move(r));
    }
  };
  std::map<std::string, std::vector<std::string>> before;
  bool storeFull = false;
  int moments[kMoments] = {};
  int rtspReconnects = 0;
  std::size_t framesChecked = 0;
  int playersChecked[4] = {};

  // Every frame a player received is in the recordings it came from.
  auto checkSeen = [&] {
    for (const Received& r : pendingSeen) {
      std::vector<const std::vector<std::size_t>*> files;
      for (const std::string& f : r.files) {
        if (!qeltest::FileExists(f)) continue;
        // (Kept once known: a file with frames is closed and stays as it is.)
        auto [it, added] = framesOf.try_emplace(f);
        if (it->second.empty()) it->second = FrameHashes(f);
        files.push_back(&it->second);
      }
      std::size_t reached = 0;
      EXPECT_TRUE(SeenInFiles(r.frames, files, &reached))
          << "camera " << kCameras[r.camera] << ", run " << r.run << ": of the "
          << r.frames.size() << " frames its player received, frame " << reached
          << " on is not in its " << files.size() << " recordings";
      framesChecked += r.frames.size();
      ++playersChecked[r.camera];
    }
    pendingSeen.clear();
  };

  // After a restart whose recovery has finished: the recordings the kills
  // left verify, and hold every frame the players had received.
  auto checkRecovered = [&](int run) {
    SCOPED_TRACE("after restart " + std::to_string(run));
    // A file verified after a recovery is closed and stays as it is.
    // An empty file the recovery removed may have its name taken by a new
    // segment in the same second.
    const std::string log = allLogs + Text(LogOf(run));
    std::vector<std::string> toVerify;
    for (const std::string& f : pendingFiles)
      if (!verified.count(f) && log.find("recovery: removed " + f + ": empty") == std::string::npos)
        toVerify.push_back(f);
    ExpectVerify(toVerify, [&] { return allLogs + Text(LogOf(run)); });
    verified.insert(toVerify.begin(), toVerify.end());
    checkSeen();
    pendingFiles.clear();
    // The status file is the new recorder's.
    bool fresh = false;
    for (int i = 0; i < 600 && !fresh; ++i) {
      nlohmann::json st =
          nlohmann::json::parse(Text(Store() + "/status.json"), nullptr, false);
      fresh = !st.is_discarded() && st.value("pid", -1) == rec_.pid();
      if (!fresh) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(fresh) << "the status file is not rewritten by pid " << rec_.pid();
  };

  for (int run = 0; run < kills; ++run) {
    // The first run fills the store up to its limit (the older recordings
    // go first), so that retention deletes from then on.
    const Moment moment = run == 0 ? kRetentionDelete : static_cast<Moment>(rng() % kMoments);
    const std::uint32_t variant = rng();
    ++moments[moment];
    SCOPED_TRACE("run " + std::to_string(run) + ", killed at a " + kMomentNames[moment]);
    // A reconnect of the RTSP camera (its server goes away while it
    // records), or of the file camera (its file is away at the start).
    const bool rtspReconnect = moment == kReconnect && (variant & 2);
    rtspReconnects += rtspReconnect;
    if (moment == kReconnect && !rtspReconnect) fs::rename(Source(), Source() + ".away");
    Start(run);

    switch (moment) {
      case kSegmentChange: {
        // A camera closing one file, or opening the next.
        const std::string cam = kCameras[variant % 3];
        const std::string what = variant & 8 ? ": closed " : ": recording ";
        ASSERT_TRUE(WaitLog(run, [&](const std::string& log) {
          // The second "recording" of a camera is its first change.
          std::size_t at = log.find(cam + what);
          if (what == ": recording " && at != std::string::npos) at = log.find(cam + what, at + 1);
          return at != std::string::npos;
        })) << Text(LogOf(run));
        break;
      }
      case kRetentionDelete:
        ASSERT_TRUE(WaitLogHas(run, "retention: deleted ")) << Text(LogOf(run));
        break;
      case kReconnect:
        if (rtspReconnect) {
          ASSERT_TRUE(WaitLogHas(run, "c: recording ")) << Text(LogOf(run));
          rtsp_->Stop();
          static const std::regex lost("(^|\n)c: [^\n]*; reconnecting in ");
          ASSERT_TRUE(WaitLogMatches(run, lost)) << Text(LogOf(run));
          const std::uint64_t before = CameraC().second;
          ASSERT_TRUE(rtsp_->Start()) << rtsp_->error();
          // Killed while it waits to connect again, or once it records
          // again (frames past those of the lost connection).
          if (variant & 1) {
            bool again = false;
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!again && std::chrono::steady_clock::now() < until) {
              const auto [state, frames] = CameraC();
              again = state == "recording" && frames > before + 15;
              if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ASSERT_TRUE(again) << Text(LogOf(run)) << Text(Store() + "/status.json");
          }
          break;
        }
        ASSERT_TRUE(WaitLogHas(run, "d: reconnecting: ")) << Text(LogOf(run));
        fs::rename(Source() + ".away", Source());
        // Killed while it waits to connect again, or just after it did.
        if (variant & 1) {
          const std::size_t at = Text(LogOf(run)).find("d: reconnecting: ");
          ASSERT_TRUE(WaitLogHas(run, "d: receiving frames", at)) << Text(LogOf(run));
        }
        break;
      case kRecovery: {
        // At its start, or at its first repair (the first camera's start
        // when a kill during the last recovery left nothing to repair).
        static const std::regex start("recorder: started with ");
        static const std::regex repair("recovery: (repaired|removed) |: starting, camera");
        ASSERT_TRUE(WaitLogMatches(run, variant & 1 ? repair : start)) << Text(LogOf(run));
        break;
      }
      case kPlayerWatching: {
        // One of the players has received some frames.
        const int c = static_cast<int>(variant % 4);
        const std::size_t frames = 5 + (variant >> 2) % 40;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::size_t n = 0;
        while (std::chrono::steady_clock::now() < until) {
          std::error_code ec;
          n = 0;
          for (fs::directory_iterator it(SeenDir(run, c), ec), end; !ec && it != end;
               it.increment(ec))
            ++n;
          if (n >= frames) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GE(n, frames) << Text(LogOf(run)) << Text(FollowLog(run, c));
        break;
      }
      case kMoments:
        break;
    }
    // The checks of the last kill, once this run's recovery has finished
    // (a kill during the recovery leaves them to the next run).
    if (AllStarted(Text(LogOf(run)))) checkRecovered(run);

    rec_.Kill(SIGKILL);
    ASSERT_EQ(rec_.Wait(60000), 128 + SIGKILL);
    StopPlayers(run);
    if (moment == kReconnect && !qeltest::FileExists(Source()))
      fs::rename(Source() + ".away", Source());
    if (!rtsp_->running()) ASSERT_TRUE(rtsp_->Start()) << rtsp_->error();

    const std::string log = Text(LogOf(run));
    allLogs += log;
    if (HasFatalFailure()) return;

    // A status file whose recorder is gone says so.
    std::string out;
    EXPECT_EQ(Tool("status --config " + ShellQuote(Config()), &out), 1) << out;
    EXPECT_NE(out.find("no recorder runs on"), std::string::npos) << out;

    // Retention: every file that went away is one it logged as deleted,
    // deleted files of a camera are older than every file it kept, and once
    // the store is full it holds nearly max_bytes.
    static const std::regex deleted("retention: deleted (\\S+) \\(");
    for (std::sregex_iterator it(log.begin(), log.end(), deleted), end; it != end; ++it)
      deletedEver.insert((*it)[1].str());
    static const std::regex removed("recovery: removed (\\S+): empty");
    for (std::sregex_iterator it(log.begin(), log.end(), removed), end; it != end; ++it) {
      EXPECT_TRUE(emptyAtKill.count((*it)[1].str())) << (*it)[1].str() << " was not empty";
      removedEver.insert((*it)[1].str());
    }
    storeFull = storeFull || !deletedEver.empty();
    std::map<std::string, std::vector<std::string>> now = Listing();
    std::uint64_t total = 0, biggest = 0;
    for (const auto& [cam, files] : now) {
      for (const std::string& f : files) {
        const std::uint64_t n = qeltest::FileLength(f);
        if (n == 0) emptyAtKill.insert(f);
        total += n;
        largest[cam] = std::max<std::size_t>(largest[cam], n);
        biggest = std::max<std::uint64_t>(biggest, n);
        pendingFiles.push_back(f);
      }
      // A file there at the last look and gone now was removed by this
      // run, which announced it before the unlink. A kill between the
      // unlink and its "deleted" (or "removed") line leaves the
      // announcement alone: the file counts as deleted, and the order below
      // holds for it too; one that was empty at the last look was removed
      // by the recovery.
      for (const std::string& f : before[cam]) {
        if (std::binary_search(files.begin(), files.end(), f)) continue;
        EXPECT_TRUE(log.find("retention: deleting " + f + " (") != std::string::npos ||
                    log.find("recovery: removing " + f + ": empty") != std::string::npos)
            << f << " is gone without a deletion line";
        if (!removedEver.count(f)) {
          if (emptyAtKill.count(f))
            removedEver.insert(f);
          else
            deletedEver.insert(f);
        }
        // Gone before the check of its kill (runs killed during the
        // recovery came in between): nothing to verify, and a recording
        // made since under its name is another one.
        pendingFiles.erase(std::remove(pendingFiles.begin(), pendingFiles.end(), f),
                           pendingFiles.end());
      }
      for (const std::string& f : deletedEver)
        if (f.rfind(Store() + "/" + cam + "/", 0) == 0 && !files.empty())
          EXPECT_LT(f, files.front()) << "retention deleted " << f << " but kept older "
                                      << files.front();
    }
    if (storeFull)
      EXPECT_GE(total + 2 * biggest + (1u << 20), kMaxBytes)
          << "retention deleted more than max_bytes asks for";
    // Every frame the players received is to be found after the repair (but
    // for the first run, long enough for retention to delete what they saw
    // first).
    if (run > 0) collectSeen(run, before, now);
    std::error_code ec;
    fs::remove_all(Path("seen" + std::to_string(run)), ec);
    before = std::move(now);
    std::sort(pendingFiles.begin(), pendingFiles.end());
    pendingFiles.erase(std::unique(pendingFiles.begin(), pendingFiles.end()), pendingFiles.end());

    // Nobody holds the objects of the killed recorder and player; the next
    // writer removes them, so they never pile up from kill to kill.
    std::vector<std::string> objects = NamedObjects();
    EXPECT_LE(objects.size(), 48u) << objects.front() << " ...";
    if (HasFailure()) return;
  }

  // A last run recovers, records and stops cleanly.
  SCOPED_TRACE("the last run");
  Start(kills);
  ASSERT_TRUE(WaitLog(kills, AllStarted)) << Text(LogOf(kills));
  checkRecovered(kills);
  ASSERT_TRUE(WaitLogHas(kills, "a: closed ")) << Text(LogOf(kills));
  rec_.Kill(SIGTERM);
  ASSERT_EQ(rec_.Wait(60000), 0) << Text(LogOf(kills));
  StopPlayers(kills);
  std::vector<std::string> all;
  const std::map<std::string, std::vector<std::string>> last = Listing();
  for (const auto& [cam, files] : last) {
    EXPECT_FALSE(files.empty()) << cam;
    all.insert(all.end(), files.begin(), files.end());
  }
  ExpectVerify(all, [&] { return Text(LogOf(kills)); });
  collectSeen(kills, before, last);
  checkSeen();
  std::vector<std::string> objects = NamedObjects();
  EXPECT_TRUE(objects.empty()) << objects.size() << " named objects left, " << objects.front();
  std::string out;
  EXPECT_EQ(Tool("status --config " + ShellQuote(Config()), &out), 1) << out;
  // The sanitizer build runs the first 50 kills: they still hold every
  // kind of moment.
  if (kills >= 50) {
    for (int m = 0; m < kMoments; ++m) EXPECT_GT(moments[m], 0) << kMomentNames[m];
    EXPECT_GT(rtspReconnects, 0);
  }
  std::string counts;
  for (int m = 0; m < kMoments; ++m)
    counts += std::string(m ? ", " : "") + kMomentNames[m] + " " + std::to_string(moments[m]);
  std::printf("killed %d times: %s (%d of the RTSP camera); %zu segments verified, %zu frames "
              "players received found (players of a, b, c, d checked %d, %d, %d, %d times), "
              "%zu segments deleted by retention\n",
              kills, counts.c_str(), rtspReconnects, verified.size(), framesChecked,
              playersChecked[0], playersChecked[1], playersChecked[2], playersChecked[3],
              deletedEver.size());
}

}  // namespace
