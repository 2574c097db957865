// qelavi recorder as a real process: cameras of every kind (RTSP and HTTP
// servers on the loopback, looped files) into their folders, the
// status file, retention by age and bytes, a full disk, a kill and the crash
// recovery after it, a reload, and config mistakes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <optional>
#include <vector>

#include "recording/frame_time.h"
#include "support/media_servers.h"
#include "support/test_env.h"
#include "support/tool_test_util.h"

namespace {

namespace fs = std::filesystem;
using qeltest::Child;
using qeltest::FileExists;
using qeltest::ReadFileBytes;
using qeltest::RunCommand;
using qeltest::ShellQuote;
using tooltest::Bytes;
using tooltest::Id;
using tooltest::kTool;
using tooltest::LE32;
using tooltest::Tool;

// The per-frame time record the recorder stores as private data.
struct Stamp {
  std::int64_t wallUs = 0;
  std::uint32_t sequence = 0;
};

// Time records of a closed recording, in frame order: its private data.
std::vector<Stamp> Stamps(const Bytes& f) {
  std::vector<Stamp> out;
  for (const Bytes& d : tooltest::IndexedPayloads(f, {"01db", "01dc"})) {
    const std::optional<qelavi::FrameTime> t = qelavi::DecodeFrameTime(d.data(), d.size());
    if (!t) continue;
    if (t->flags & qelavi::kFrameTimeGap) continue;  // a zero-length frame standing for a gap
    Stamp s;
    s.wallUs = t->wallUs;
    s.sequence = t->sequence;
    out.push_back(s);
  }
  return out;
}

// Video packets of a media file, as ffprobe counts them.
std::uint64_t VideoPackets(const std::string& path) {
  std::string out;
  if (RunCommand("ffprobe -v error -count_packets -select_streams v:0 -show_entries "
                 "stream=nb_read_packets -of csv=p=0 " + ShellQuote(path), &out, false) != 0)
    return 0;
  return std::strtoull(out.c_str(), nullptr, 10);
}

std::string Text(const std::string& path) {
  Bytes b = ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class ToolRecorderTest : public qeltest::QelTest {
 protected:
  void TearDown() override {
    rec_.Kill(SIGKILL);
    rec_.Wait();
    other_.Kill(SIGKILL);
    other_.Wait();
    if (!mounted_.empty()) RunCommand("umount " + ShellQuote(mounted_));
    qeltest::QelTest::TearDown();
  }

  std::string Store() const { return store_.empty() ? Path("store") : store_; }
  std::string Config() const { return Path("recorder.toml"); }
  std::string LogPath() const { return Path("recorder" + std::to_string(runs_) + ".err"); }
  std::string Log() const { return Text(LogPath()); }

  void WriteConfig(const std::string& storageExtra, const std::string& cameras) {
    std::ofstream(Config()) << "[storage]\ndirectory = \"" << Store() << "\"\n"
                            << storageExtra << "\n" << cameras;
  }
  static std::string Camera(const std::string& name, int number, const std::string& source,
                            const std::string& extra = "") {
    return "[[camera]]\nname = \"" + name + "\"\nnumber = " + std::to_string(number) +
           "\nsource = \"" + source + "\"\n" + extra + "\n";
  }

  void Start() {
    ++runs_;
    rec_ = Child::Spawn({kTool, "recorder", "--config", Config()}, Path("recorder.out"),
                        LogPath());
  }
  // Waits until the log holds `what` at least `times` times.
  bool WaitFor(const std::string& what, std::size_t times = 1, int seconds = 90) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
      if (Count(Log(), what) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  int Stop(int signal = SIGTERM) {
    rec_.Kill(signal);
    return rec_.Wait(60000);
  }

  nlohmann::json StatusJson() {
    return nlohmann::json::parse(Text(Store() + "/status.json"), nullptr, false);
  }
  bool WaitForState(const std::string& camera, const std::string& state, int seconds = 60) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
      nlohmann::json st = StatusJson();
      if (!st.is_discarded())
        for (const auto& c : st["cameras"])
          if (c["name"] == camera && c["state"] == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Every recording of a camera, in the order written (names carry the time).
  std::vector<std::string> Files(const std::string& camera) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(Store() + "/" + camera, ec), end; !ec && it != end;
         it.increment(ec))
      if (it->path().extension() == ".avi") out.push_back(it->path().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  void ExpectAllVerify(const std::vector<std::string>& files) {
    ASSERT_FALSE(files.empty());
    std::string args, out;
    for (const std::string& f : files) args += " " + ShellQuote(f);
    EXPECT_EQ(Tool("verify" + args, &out), 0) << out;
  }

  // Frames of a camera's recordings laid end to end: the source's frame
  // numbers follow each other (modulo its length when it loops) and the
  // wall clock never jumps.
  std::size_t ExpectNoGap(const std::string& camera, std::uint32_t loopLength = 0) {
    std::vector<Stamp> all;
    for (const std::string& f : Files(camera))
      for (const Stamp& s : Stamps(ReadFileBytes(f))) all.push_back(s);
    EXPECT_GT(all.size(), 0u) << camera;
    for (std::size_t i = 1; i < all.size(); ++i) {
      std::uint32_t want = all[i - 1].sequence + 1;
      if (loopLength && want == loopLength) want = 0;
      EXPECT_EQ(all[i].sequence, want) << camera << " frame " << i;
      EXPECT_LT(all[i].wallUs - all[i - 1].wallUs, 5'000'000) << camera << " frame " << i;
      if (testing::Test::HasFailure()) break;
    }
    return all.size();
  }

  // A closed recording of the test pattern, `frames` long, to stand for an
  // old segment.
  std::string OldRecording(const std::string& rel, int frames, int ageDays) {
    fs::create_directories(fs::path(Store() + "/" + rel).parent_path());
    const std::string path = Store() + "/" + rel;
    std::string out;
    EXPECT_EQ(Tool("record " + ShellQuote(path) + " -n " + std::to_string(frames), &out), 0)
        << out;
    fs::last_write_time(path, std::chrono::file_clock::now() - std::chrono::hours(24 * ageDays));
    return path;
  }

  // A tmpfs of its own as the storage's disk; false when mounting is refused.
  bool MountSmallDisk(const std::string& size, std::string* why) {
    fs::create_directories(Path("disk"));
    if (RunCommand("mount -t tmpfs -o size=" + size + " tmpfs " + ShellQuote(Path("disk")), why) !=
        0)
      return false;
    mounted_ = Path("disk");
    store_ = Path("disk/store");
    return true;
  }

  // A closed recording of the test pattern at `path`, `ageDays` old.
  void RecordingAt(const std::string& path, int ageDays) {
    fs::create_directories(fs::path(path).parent_path());
    std::string out;
    ASSERT_EQ(Tool("record " + ShellQuote(path) + " -n 8", &out), 0) << out;
    fs::last_write_time(path, std::chrono::file_clock::now() - std::chrono::hours(24 * ageDays));
  }
  // A recording as a kill leaves it: its header was never rewritten.
  void UnfinishedAt(const std::string& path, int ageDays) {
    RecordingAt(path, ageDays);
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4);
    f.write("\0\0\0\0", 4);
    f.close();
    fs::last_write_time(path, std::chrono::file_clock::now() - std::chrono::hours(24 * ageDays));
  }

  Child rec_;
  Child other_;  // a second recorder
  int runs_ = 0;
  std::string store_;
  std::string mounted_;
};

TEST_F(ToolRecorderTest, CamerasOfEveryKindRecordSegmentsThatVerifyAndAgreeWithTheStatus) {
  // An RTSP camera that asks for a password, an HTTP stream sent once in
  // real time, and two files read again at their end: H.264 in MPEG-TS and
  // raw MJPEG.
  std::string out;
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25 -t 8 "
                       "-c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -f mpegts " +
                           ShellQuote(Path("http.ts")), &out), 0) << out;
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 2 "
                       "-c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -f mpegts " +
                           ShellQuote(Path("loop.ts")), &out), 0) << out;
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -f lavfi -i smptebars=size=352x288:rate=15 "
                       "-t 1 -q:v 5 -f mjpeg " + ShellQuote(Path("loop.mjpeg")), &out), 0) << out;
  const std::uint64_t httpFrames = VideoPackets(Path("http.ts"));
  ASSERT_EQ(httpFrames, 200u);
  qeltest::RtspServer::Options ro;
  ro.user = "admin:s3cret";
  qeltest::RtspServer rtsp(ro);
  ASSERT_TRUE(rtsp.Start()) << rtsp.error();
  qeltest::HttpStreamServer http(Path("http.ts"));
  ASSERT_TRUE(http.Start());
  WriteConfig("segment_seconds = 3",
              Camera("rtsp", 11, rtsp.url(), "audio = true") + Camera("http", 12, http.url()) +
                  Camera("file", 13, Path("loop.ts")) +
                  Camera("mjpeg", 14, "file:" + Path("loop.mjpeg"), "rate = 15"));
  Start();
  // The HTTP stream sends its 8 seconds and ends; by then the others have
  // closed a few segments.
  ASSERT_TRUE(WaitFor("http: " + http.url() + ": the stream ended")) << Log();
  for (const char* cam : {"rtsp", "file", "mjpeg"})
    ASSERT_TRUE(WaitFor(std::string(cam) + ": closed", 2)) << Log();

  // While it runs, status shows the cameras recording (the HTTP one waits
  // for its camera to come back, once the status file has caught up).
  ASSERT_TRUE(WaitForState("http", "reconnecting")) << Text(Store() + "/status.json");
  ASSERT_EQ(Tool("status --config " + ShellQuote(Config()), &out), 0) << out;
  std::vector<std::string> table = Lines(out);
  ASSERT_GE(table.size(), 7u) << out;
  EXPECT_EQ(table[0].rfind("CAMERA", 0), 0u) << out;
  for (const auto& [cam, state] : std::map<std::string, std::string>{
           {"rtsp", "recording"}, {"file", "recording"}, {"mjpeg", "recording"},
           {"http", "reconnecting"}}) {
    bool found = false;
    for (const std::string& l : table)
      if (l.rfind(cam + " ", 0) == 0) found = l.find(" " + state + " ") != std::string::npos;
    EXPECT_TRUE(found) << cam << "\n" << out;
  }
  ASSERT_EQ(Tool("status --json --config " + ShellQuote(Config()), &out, false), 0);
  nlohmann::json live = nlohmann::json::parse(out, nullptr, false);
  ASSERT_FALSE(live.is_discarded()) << out;
  ASSERT_EQ(live["cameras"].size(), 4u);

  ASSERT_EQ(Stop(), 0) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("recorder: stopped; every segment is closed"), std::string::npos) << log;
  // The camera's password appears nowhere.
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_EQ(Text(Store() + "/status.json").find("s3cret"), std::string::npos);

  nlohmann::json st = StatusJson();
  ASSERT_FALSE(st.is_discarded());
  std::map<std::string, nlohmann::json> byName;
  for (const auto& c : st["cameras"]) byName[c["name"].get<std::string>()] = c;
  const std::regex name(R"(([a-z]+)_\d{8}-\d{6}(_\d+)?\.avi)");
  for (const auto& [cam, loop] : std::map<std::string, std::uint32_t>{
           {"rtsp", 0}, {"http", 0}, {"file", 50}, {"mjpeg", 15}}) {
    SCOPED_TRACE(cam);
    std::vector<std::string> files = Files(cam);
    EXPECT_GE(files.size(), 2u);
    ExpectAllVerify(files);
    std::uint64_t bytes = 0;
    for (const std::string& f : files) {
      std::smatch m;
      std::string base = fs::path(f).filename().string();
      ASSERT_TRUE(std::regex_match(base, m, name)) << base;
      EXPECT_EQ(m[1].str(), cam);
      bytes += qeltest::FileLength(f);
    }
    // Every frame the source gave is in the files, in order, and the
    // status file counts exactly those.
    std::size_t frames = ExpectNoGap(cam, loop);
    const nlohmann::json& c = byName[cam];
    EXPECT_EQ(c["state"], "stopped");
    EXPECT_EQ(c["frames"].get<std::uint64_t>(), frames);
    EXPECT_EQ(c["bytes"].get<std::uint64_t>(), bytes);
    EXPECT_EQ(c["segments"].get<std::uint64_t>(), files.size());
    if (cam != "rtsp") EXPECT_EQ(c["dropped"].get<std::uint64_t>(), 0u);
    if (cam == "http") EXPECT_EQ(frames, httpFrames);
    EXPECT_NE(log.find(cam + ": stopped after " + std::to_string(frames) + " frames"),
              std::string::npos);
  }
}

TEST_F(ToolRecorderTest, RetentionDeletesTheOldestFinishedRecordingsByAgeThenBytes) {
  // Old closed recordings of two cameras, of one size S each; the live
  // camera adds only a few kilobytes while the test runs.
  const std::string f40 = OldRecording("front/front_20200101-000040.avi", 40, 40);
  const std::string f20 = OldRecording("front/front_20200101-000020.avi", 40, 20);
  const std::string f10 = OldRecording("front/front_20200101-000010.avi", 40, 10);
  const std::string y3 = OldRecording("yard/yard_20200101-000003.avi", 40, 3);
  const std::string y2 = OldRecording("yard/yard_20200101-000002.avi", 40, 2);
  const std::string y1 = OldRecording("yard/yard_20200101-000001.avi", 40, 1);
  const std::uint64_t s = qeltest::FileLength(f40);
  ASSERT_GT(s, 100000u);
  // Age takes the two older than 15 days; 4 S would then remain against a
  // limit of 3.5 S, so the oldest left (10 days) goes too.
  WriteConfig("segment_seconds = 2\nkeep_days = 15\nmax_bytes = " + std::to_string(s * 7 / 2),
              Camera("front", 21, "pattern:32x32", "rate = 2"));
  Start();
  ASSERT_TRUE(WaitFor("retention: deleted", 3)) << Log();
  // Two more segments: retention runs on meanwhile and deletes nothing more.
  ASSERT_TRUE(WaitFor("front: closed", 2)) << Log();
  ASSERT_EQ(Stop(), 0) << Log();
  const std::string log = Log();
  EXPECT_EQ(Count(log, "retention: deleted"), 3u) << log;
  std::size_t a = log.find("retention: deleted " + f40 + " (older than 15 days)");
  std::size_t b = log.find("retention: deleted " + f20 + " (older than 15 days)");
  std::size_t c = log.find("retention: deleted " + f10 + " (over max_bytes)");
  EXPECT_NE(a, std::string::npos) << log;
  EXPECT_NE(b, std::string::npos) << log;
  EXPECT_NE(c, std::string::npos) << log;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // Each deletion is announced before the unlink: a recorder killed right
  // after it has still named the file.
  EXPECT_EQ(Count(log, "retention: deleting"), 3u) << log;
  for (const auto& [f, why] : {std::pair{f40, "older than 15 days"}, {f20, "older than 15 days"},
                               {f10, "over max_bytes"}}) {
    const std::size_t at = log.find("retention: deleting " + f + " (" + why + ")\n");
    EXPECT_LT(at, log.find("retention: deleted " + f + " (" + why + ")\n")) << log;
  }
  for (const std::string& p : {f40, f20, f10}) EXPECT_FALSE(FileExists(p)) << p;
  for (const std::string& p : {y3, y2, y1}) EXPECT_TRUE(FileExists(p)) << p;
  ExpectAllVerify(Files("front"));
}

TEST_F(ToolRecorderTest, AFullDiskDeletesTheOldestAndRecordingGoesOn) {
  // A small disk of its own, filled to the brim by one camera.
  std::string why;
  if (!MountSmallDisk("6m", &why))
    GTEST_SKIP() << "cannot mount a tmpfs here (" << why << "); run as root to test a full disk";
  WriteConfig("segment_seconds = 1\nstatus_file = \"" + Path("status.json") + "\"",
              Camera("cam", 31, "pattern:1280x720", "rate = 50"));
  Start();
  ASSERT_TRUE(WaitFor("cam: disk full while writing", 3)) << Log();
  const std::size_t recordingLines = Count(Log(), "cam: recording /");
  ASSERT_TRUE(WaitFor("cam: recording /", recordingLines + 2)) << Log();
  ASSERT_EQ(Stop(), 0) << Log();
  const std::string log = Log();
  EXPECT_EQ(log.find("recording stopped"), std::string::npos) << log;
  EXPECT_GE(Count(log, "(disk full while cam was recording)"), 1u) << log;
  // Only closed recordings were deleted: each deletion comes after the
  // close of its file, never while the camera wrote it.
  std::size_t deletions = 0;
  for (const std::string& l : Lines(log)) {
    const std::string tag = "retention: deleted ";
    std::size_t at = l.find(tag);
    if (at == std::string::npos) continue;
    ++deletions;
    std::string path = l.substr(at + tag.size());
    path = path.substr(0, path.find(" ("));
    std::size_t deleted = log.find(l);
    std::size_t closed = log.find("cam: closed " + path + " (");
    EXPECT_NE(closed, std::string::npos) << path;
    EXPECT_LT(closed, deleted) << path;
  }
  EXPECT_GE(deletions, 3u);
  // More was recorded than the disk holds, and what is left verifies.
  EXPECT_GT(Count(log, "cam: recording /"), Files("cam").size());
  ExpectAllVerify(Files("cam"));
}

TEST_F(ToolRecorderTest, AFullDiskWithNothingToDeleteStopsTheCameraAndSaysSo) {
  std::string why;
  if (!MountSmallDisk("3m", &why))
    GTEST_SKIP() << "cannot mount a tmpfs here (" << why << "); run as root to test a full disk";
  WriteConfig("segment_seconds = 600\nstatus_file = \"" + Path("status.json") + "\"",
              Camera("cam", 32, "pattern:1280x720", "rate = 50"));
  Start();
  ASSERT_TRUE(WaitFor("cam: failed: disk full and no finished recording left to delete; "
                      "recording stopped"))
      << Log();
  // The status file (kept off the full disk) says why.
  bool said = false;
  for (int i = 0; i < 600 && !said; ++i) {
    nlohmann::json st = nlohmann::json::parse(Text(Path("status.json")), nullptr, false);
    said = !st.is_discarded() && st["cameras"][0]["state"] == "failed" &&
           st["cameras"][0]["last_error"].get<std::string>().find("disk full") !=
               std::string::npos;
    if (!said) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(said) << Text(Path("status.json"));
  EXPECT_EQ(Stop(), 0) << Log();
}

TEST_F(ToolRecorderTest, AfterAKillTheUnfinishedSegmentIsRepairedAndRecordingResumes) {
  WriteConfig("segment_seconds = 600", Camera("cam", 41, "pattern:1280x720", "rate = 25"));
  Start();
  ASSERT_TRUE(WaitFor("cam: recording /")) << Log();
  std::vector<std::string> files = Files("cam");
  ASSERT_EQ(files.size(), 1u);
  const std::string killed = files[0];
  // Past the writer's first buffer: frames are on the disk and the camera
  // record names the file.
  for (int i = 0; i < 1200 && qeltest::FileLength(killed) < (3u << 20); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(qeltest::FileLength(killed), 3u << 20);
  std::string out;
  ASSERT_EQ(Tool("cameras", &out), 0) << out;
  EXPECT_NE(out.find(killed), std::string::npos) << out;
  // Named as the recorder's store names it.
  std::regex row("\\n +41 +cam +[0-9]+ +[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} [A-Za-z0-9+-]+ +" + killed);
  EXPECT_TRUE(std::regex_search(out, row)) << out;
  ASSERT_EQ(Tool("cameras --json", &out, false), 0) << out;
  bool named = false;
  for (const auto& c : nlohmann::json::parse(out))
    if (c["camera"] == 41) named = c["name"] == "cam" && c["file"] == killed;
  EXPECT_TRUE(named) << out;

  ASSERT_EQ(Stop(SIGKILL), 128 + SIGKILL);
  EXPECT_NE(Tool("verify --quiet " + ShellQuote(killed)), 0);

  Start();
  ASSERT_TRUE(WaitFor("cam: recording /")) << Log();
  ASSERT_EQ(Stop(), 0) << Log();
  const std::string log = Log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("recovery: repaired " + killed +
                                                   ": ([0-9]+) frames kept")))
      << log;
  EXPECT_GT(std::stoi(m[1].str()), 0);
  EXPECT_EQ(Count(log, "recovery: repaired"), 1u) << log;
  // The first line of the log that names a new file comes after the repair.
  EXPECT_LT(log.find("recovery: repaired"), log.find("cam: recording /")) << log;
  files = Files("cam");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], killed);
  ExpectAllVerify(files);
}

TEST_F(ToolRecorderTest, ACameraBackFromAnOutageIsToldWithItsLengthAndEveryLineNamesIt) {
  qeltest::RtspServer::Options ro;
  ro.user = "admin:s3cret";
  ro.audio = false;
  qeltest::RtspServer rtsp(ro);
  ASSERT_TRUE(rtsp.Start()) << rtsp.error();
  WriteConfig("segment_seconds = 600", Camera("door", 61, rtsp.url(), "reconnect_max_seconds = 2"));
  Start();
  ASSERT_TRUE(WaitFor("door: recording /")) << Log();
  rtsp.Stop();
  // Tried again and again while it is away, until the waits reach their
  // cap: by the third wait of 2 s the outage is 5 s long at least.
  ASSERT_TRUE(WaitFor("; reconnecting in 2 s", 3)) << Log();
  ASSERT_TRUE(rtsp.Start()) << rtsp.error();
  ASSERT_TRUE(WaitFor("door: reconnected after ")) << Log();
  ASSERT_TRUE(WaitFor("door: recording /", 2)) << Log();
  ASSERT_EQ(Stop(), 0) << Log();
  const std::string log = Log();

  const std::string masked = "rtsp://admin:***@127.0.0.1:" + std::to_string(rtsp.port()) + "/cam";
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("\ndoor: reconnected after ([0-9]+) s: H\\.264 "
                                                   "320x240, 25 fps from " +
                                                   std::regex_replace(masked, std::regex("[.*]"),
                                                                      "\\$&") +
                                                   "\n")))
      << log;
  EXPECT_GE(std::stoi(m[1].str()), 5) << log;
  EXPECT_LT(log.find("door: reconnected after"), log.rfind("door: recording /")) << log;
  std::size_t waits = 0, libav = 0;
  for (const std::string& l : Lines(log)) {
    // No line without its camera's name (or the recorder's own tag): none
    // of libavformat's "[tcp @ 0x...]" lines reach the log as it says them.
    EXPECT_TRUE(l.rfind("door: ", 0) == 0 || l.rfind("recorder: ", 0) == 0) << l;
    std::smatch w;
    if (std::regex_search(l, w, std::regex("; reconnecting in ([0-9.]+) s$"))) {
      ++waits;
      EXPECT_LE(std::stod(w[1].str()), 2.0) << l;
    }
    // libavformat's own word on the failed connection, on the camera's
    // line, said once for the whole outage.
    if (l.rfind("door: " + masked + ": tcp: ", 0) == 0) ++libav;
  }
  EXPECT_GE(waits, 3u) << log;
  EXPECT_EQ(libav, 1u) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  ExpectAllVerify(Files("door"));
}

TEST_F(ToolRecorderTest, ReloadStartsAddedStopsRemovedRestartsChangedAndLeavesTheRestAlone) {
  const std::string keep = Camera("keep", 51, "pattern:160x120");
  WriteConfig("segment_seconds = 2", keep + Camera("gone", 52, "pattern:160x120") +
                                         Camera("changed", 53, "pattern:160x120", "rate = 10"));
  Start();
  ASSERT_TRUE(WaitFor("keep: closed")) << Log();
  ASSERT_TRUE(WaitFor("gone: recording /")) << Log();
  ASSERT_TRUE(WaitFor("changed: recording /")) << Log();
  WriteConfig("segment_seconds = 2", keep + Camera("added", 54, "pattern:160x120") +
                                         Camera("changed", 53, "pattern:160x120", "rate = 20"));
  rec_.Kill(SIGHUP);
  ASSERT_TRUE(WaitFor("added: recording /")) << Log();
  ASSERT_TRUE(WaitFor("gone: stopped after")) << Log();
  const std::size_t closes = Count(Log(), "keep: closed");
  ASSERT_TRUE(WaitFor("keep: closed", closes + 2)) << Log();
  ASSERT_EQ(Stop(), 0) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("gone: removed from the config"), std::string::npos) << log;
  EXPECT_NE(log.find("changed: changed in the config; restarting"), std::string::npos) << log;
  EXPECT_EQ(Count(log, "changed: starting"), 2u) << log;
  EXPECT_EQ(Count(log, "keep: starting"), 1u) << log;
  EXPECT_EQ(log.find("keep: stopped"), log.rfind("keep: stopped")) << log;
  // The untouched camera ran on through the reload without losing a frame.
  ExpectNoGap("keep");
  for (const char* cam : {"keep", "gone", "changed", "added"}) ExpectAllVerify(Files(cam));
}

TEST_F(ToolRecorderTest, ConfigMistakesAreOneLineEachAndNothingStarts) {
  WriteConfig("segment_secnds = 5\n",
              Camera("a", 1, "pattern", "audio = \"yes\"") + Camera("b", 1, "pattern"));
  std::string out;
  for (const char* cmd : {"recorder", "status"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(Tool(std::string(cmd) + " --config " + ShellQuote(Config()), &out), 2) << out;
    std::vector<std::string> lines = Lines(out);
    std::vector<std::string> located;
    for (const std::string& l : lines)
      if (l.rfind(Config() + ":", 0) == 0) located.push_back(l.substr(Config().size() + 1));
    ASSERT_EQ(located.size(), 3u) << out;
    EXPECT_EQ(located[0].rfind("3: storage.segment_secnds: unknown key", 0), 0u) << out;
    EXPECT_EQ(located[1], "9: camera[1].audio: must be true or false, not a string") << out;
    EXPECT_EQ(located[2].rfind("12: camera[2].number: duplicate camera number 1", 0), 0u) << out;
    EXPECT_LE(lines.size(), 4u) << out;
  }
  EXPECT_FALSE(FileExists(Store())) << "nothing may start on a config with mistakes";
}

TEST_F(ToolRecorderTest, RetentionAndRecoveryStayInTheStoreAndTouchOnlyItsOwnRecordings) {
  // Outside the store, reached through a link to a folder and one to a
  // file: an old recording, a text file named like one, an unfinished
  // recording.
  const std::string out1 = Path("elsewhere/backup_20200101-000000.avi");
  const std::string out2 = Path("elsewhere/backup_20200101-000001.avi");
  const std::string out3 = Path("elsewhere/backup_20200101-000002.avi");
  const std::string out4 = Path("elsewhere/x.avi");
  RecordingAt(out1, 10);
  fs::create_directories(Path("elsewhere"));
  std::ofstream(out2) << "notes, not a recording\n";
  UnfinishedAt(out3, 10);
  RecordingAt(out4, 10);
  fs::create_directories(Store() + "/front");
  fs::create_directory_symlink(Path("elsewhere"), Store() + "/backup");
  const std::string fileLink = Store() + "/front/front_20200101-000000.avi";
  fs::create_symlink(out4, fileLink);
  // Inside it, files that are none of the recorder's recordings.
  const std::string readme = Store() + "/exports/readme.avi";
  fs::create_directories(Store() + "/exports");
  std::ofstream(readme) << "what the exports are\n";
  const std::string text = Store() + "/front/front_20200101-000001.avi";
  std::ofstream(text) << "named like a segment, not one\n";
  const std::string placeholder = Store() + "/front/front_20200101-000002.avi";
  std::ofstream(placeholder).close();
  // And two of its own: an old one that retention takes, an unfinished
  // one that recovery finishes.
  const std::string old = Store() + "/front/front_20200101-000003.avi";
  const std::string unfinished = Store() + "/front/front_20200101-000004.avi";
  RecordingAt(old, 10);
  UnfinishedAt(unfinished, 0);
  const std::vector<std::string> untouched = {out1, out2, out3, out4, readme, text, placeholder};
  std::map<std::string, Bytes> before;
  for (const std::string& p : untouched) {
    fs::last_write_time(p, std::chrono::file_clock::now() - std::chrono::hours(24 * 10));
    before[p] = ReadFileBytes(p);
  }

  WriteConfig("segment_seconds = 1\nkeep_days = 1", Camera("front", 71, "pattern:32x32", "rate = 5"));
  Start();
  ASSERT_TRUE(WaitFor("retention: deleted " + old + " (older than 1 days)")) << Log();
  // Retention runs at least twice a segment: a few more passes.
  ASSERT_TRUE(WaitFor("front: closed", 4)) << Log();
  ASSERT_EQ(Stop(), 0) << Log();
  const std::string log = Log();

  for (const std::string& p : untouched) {
    SCOPED_TRACE(p);
    ASSERT_TRUE(FileExists(p));
    EXPECT_TRUE(ReadFileBytes(p) == before[p]);
  }
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(fileLink)));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(Store() + "/backup")));
  // Each is named once, however many passes saw it.
  for (const auto& [p, why] : std::vector<std::pair<std::string, std::string>>{
           {Store() + "/backup", "a link, not followed"},
           {fileLink, "a link, not followed"},
           {readme, "not named as a recording of this recorder"},
           {text, "not a RIFF file"},
           {placeholder, "empty, and not left by a recorder of this storage"}}) {
    EXPECT_EQ(Count(log, "recorder: leaving " + p + " alone: "), 1u) << p << "\n" << log;
    EXPECT_NE(log.find("recorder: leaving " + p + " alone: " + why), std::string::npos) << log;
  }
  for (const std::string& p : {out1, out2, out3, out4}) EXPECT_EQ(log.find(p), std::string::npos) << log;
  EXPECT_EQ(Count(log, "retention: delet"), 2u) << log;  // deleting and deleted, of the old one
  EXPECT_FALSE(FileExists(old));
  EXPECT_EQ(Count(log, "recovery: repaired"), 1u) << log;
  EXPECT_NE(log.find("recovery: repaired " + unfinished + ": "), std::string::npos) << log;
  std::vector<std::string> own;
  for (const std::string& f : Files("front"))
    if (f != fileLink && f != text && f != placeholder) own.push_back(f);
  ExpectAllVerify(own);
}

TEST_F(ToolRecorderTest, ASecondRecorderOnAHeldStoreIsRefusedAtStartAndOnReload) {
  WriteConfig("segment_seconds = 1", Camera("cam", 61, "pattern:32x32", "rate = 5"));
  Start();
  ASSERT_TRUE(WaitFor("cam: closed")) << Log();

  // A second recorder on the same store does not start...
  const std::string other = Path("other.toml");
  auto otherConfig = [&](const std::string& dir) {
    std::ofstream(other) << "[storage]\ndirectory = \"" << dir << "\"\nsegment_seconds = 1\n"
                         << Camera("cam", 62, "pattern:32x32", "rate = 5");
  };
  otherConfig(Store());
  std::string out;
  EXPECT_EQ(Tool("recorder --config " + ShellQuote(other), &out), 1) << out;
  EXPECT_NE(out.find("recorder: another recorder uses " + Store() + " ("), std::string::npos)
      << out;

  // ...and one running elsewhere does not move in on a reload: it goes on
  // where it was.
  const std::string second = Path("second"), third = Path("third");
  otherConfig(second);
  // What a recorder killed in the third store left there.
  const std::string left = third + "/cam/cam_20200101-000000.avi";
  UnfinishedAt(left, 1);
  const std::string otherLog = Path("other.err");
  other_ = Child::Spawn({kTool, "recorder", "--config", other}, Path("other.out"), otherLog);
  auto otherWaitFor = [&](const std::string& what, std::size_t times = 1) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < until) {
      if (Count(Text(otherLog), what) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  ASSERT_TRUE(otherWaitFor("cam: closed " + second + "/cam/")) << Text(otherLog);
  otherConfig(Store());
  other_.Kill(SIGHUP);
  const std::string refused = "reload: another recorder uses " + Store() + " (";
  ASSERT_TRUE(otherWaitFor(refused)) << Text(otherLog);
  const std::size_t closedBefore = Count(Text(otherLog), "cam: closed " + second + "/cam/");
  ASSERT_TRUE(otherWaitFor("cam: closed " + second + "/cam/", closedBefore + 2)) << Text(otherLog);
  {
    const std::string log = Text(otherLog);
    EXPECT_NE(log.find(refused), std::string::npos);
    EXPECT_NE(log.find("; going on with the config loaded before", log.find(refused)),
              std::string::npos) << log;
    EXPECT_EQ(log.find("cam: recording " + Store()), std::string::npos) << log;
    EXPECT_EQ(Count(log, "cam: starting"), 1u) << log;  // nothing was stopped for it
  }

  // A directory nobody holds is taken, and what its last recorder left
  // unfinished is finished before anything records into it.
  otherConfig(third);
  other_.Kill(SIGHUP);
  ASSERT_TRUE(otherWaitFor("cam: recording " + third + "/cam/")) << Text(otherLog);
  other_.Kill(SIGTERM);
  EXPECT_EQ(other_.Wait(60000), 0);
  const std::string log = Text(otherLog);
  const std::size_t repaired = log.find("recovery: repaired " + left + ": ");
  EXPECT_NE(repaired, std::string::npos) << log;
  EXPECT_LT(repaired, log.find("cam: recording " + third + "/cam/")) << log;
  EXPECT_EQ(Tool("verify --quiet " + ShellQuote(left), &out), 0) << out;

  // The first recorder never noticed: every file it closed is there and
  // verifies, and it removed nothing.
  ASSERT_EQ(Stop(), 0) << Log();
  const std::string first = Log();
  EXPECT_EQ(first.find("retention: delet"), std::string::npos) << first;
  EXPECT_EQ(first.find("recovery:"), std::string::npos) << first;
  const std::vector<std::string> files = Files("cam");
  EXPECT_EQ(files.size(), Count(first, "cam: closed ")) << first;
  ExpectAllVerify(files);
}

// A camera whose folder would be the status file, the lock file or the
// catalog's database (or the files SQLite keeps beside it) is refused by the
// check and by the recorder itself, before anything starts.
TEST_F(ToolRecorderTest, CameraNamesOfTheRecordersOwnFilesAreRefused) {
  WriteConfig("", Camera("status.json", 1, "pattern") + Camera(".recorder.lock", 2, "pattern") +
                      Camera(".catalog.sqlite3", 3, "pattern") +
                      Camera(".catalog.sqlite3-wal", 4, "pattern"));
  for (const char* flags : {" --check", ""}) {
    SCOPED_TRACE(flags);
    std::string out;
    EXPECT_EQ(Tool("recorder --config " + ShellQuote(Config()) + flags, &out), 2) << out;
    EXPECT_NE(out.find(Config() + ":5: camera[1].name: 'status.json' is the name of the "
                                 "recorder's status file"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(Config() + ":10: camera[2].name: '.recorder.lock' is the name of the "
                                  "recorder's lock file"),
              std::string::npos)
        << out;
    for (const char* where : {":15: camera[3].name: '.catalog.sqlite3' is",
                              ":20: camera[4].name: '.catalog.sqlite3-wal' is"})
      EXPECT_NE(out.find(Config() + where + " the name of the catalog's database"),
                std::string::npos)
          << out;
  }
  EXPECT_FALSE(FileExists(Store()));
}

TEST_F(ToolRecorderTest, ALockFileThatIsALinkIsNeitherWrittenNorTakenThroughIt) {
  // The lock file names the segments being written: a link in its place
  // would have them written into whatever it points at.
  const std::string precious = Path("precious.txt");
  std::ofstream(precious) << "not the recorder's\n";
  fs::create_directories(Store());
  fs::create_symlink(precious, Store() + "/.recorder.lock");
  WriteConfig("segment_seconds = 1", Camera("cam", 63, "pattern:32x32", "rate = 5"));
  std::string out;
  EXPECT_EQ(Tool("recorder --config " + ShellQuote(Config()), &out), 1) << out;
  EXPECT_NE(out.find("recorder: " + Store() + "/.recorder.lock is a link; the lock is not taken "
                     "through it"),
            std::string::npos)
      << out;
  EXPECT_EQ(Text(precious), "not the recorder's\n");
  EXPECT_FALSE(FileExists(Store() + "/cam"));
}

}  // namespace
