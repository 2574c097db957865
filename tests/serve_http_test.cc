// qelavi serve over HTTP: the JSON endpoints against the recordings on disk,
// snapshots and playback by wall-clock time, the live MJPEG stream of a
// recorder in another process, and what the server refuses.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "serve/live.h"
#include "serve/server.h"
#include "support/serve_test_util.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace servetest;
using qelavi::serve::FormatTimeUs;
using qelavi::serve::ParseTimeUs;

// 2026-03-01T23:59:50Z: the first camera's first recording crosses no day,
// its second starts on the next day.
const std::int64_t kT0 = *ParseTimeUs("2026-03-01T23:59:50Z");
const std::int64_t kT1 = *ParseTimeUs("2026-03-02T00:00:10Z");
const std::int64_t kT2 = *ParseTimeUs("2026-03-02T08:00:00Z");

class ServeHttpTest : public qeltest::QelTest {
 protected:
  void SetUp() override {
    QelTest::SetUp();
    root_ = Path("rec");
    fs::create_directories(root_ + "/yard");
    fs::create_directories(Path("outside"));
    frames_ = PatternFrames(Path("pattern.avi"), 30);
    ASSERT_EQ(frames_.size(), 30u);
    WriteTimedRecording(root_ + "/cam-0001.avi", frames_, kT0, 100000);  // 30 frames, 2.9 s
    WriteTimedRecording(root_ + "/cam-0002.avi",
                        std::vector<Bytes>(frames_.begin(), frames_.begin() + 20), kT1, 200000);
    WriteTimedRecording(root_ + "/yard/cam-0001.avi",
                        std::vector<Bytes>(frames_.begin(), frames_.begin() + 10), kT2, 40000);
    WriteTimedRecording(Path("outside/secret.avi"), frames_, kT2, 40000);
    fs::create_symlink(Path("outside/secret.avi"), root_ + "/escape.avi");
    qeltest::WriteFileBytes(root_ + "/junk.avi", Bytes(4096, 0x41));
  }
  std::string root_;
  std::vector<Bytes> frames_;
};

TEST_F(ServeHttpTest, RecordingsPerCameraAndDayAsOnDisk) {
  ServeProcess server(Dir(), {"--dir", root_});
  ASSERT_GT(server.port(), 0);
  httplib::Client c = Client(server.port());

  auto res = c.Get("/api/recordings");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const json all = json::parse(res->body);
  // The link out of the directory and the file that is no recording are not
  // listed.
  ASSERT_EQ(all.size(), 2u) << all.dump(1);
  EXPECT_EQ(all[0]["camera"], "cam");
  EXPECT_EQ(all[1]["camera"], "yard/cam");
  const json& days = all[0]["days"];
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0]["day"], "2026-03-01");
  EXPECT_EQ(days[1]["day"], "2026-03-02");
  struct Expect {
    const json& r;
    std::string file;
    std::int64_t start, end;
    std::uint64_t frames;
  };
  const Expect expects[] = {
      {days[0]["recordings"][0], "cam-0001.avi", kT0, kT0 + 29 * 100000, 30},
      {days[1]["recordings"][0], "cam-0002.avi", kT1, kT1 + 19 * 200000, 20},
      {all[1]["days"][0]["recordings"][0], "yard/cam-0001.avi", kT2, kT2 + 9 * 40000, 10},
  };
  for (const Expect& e : expects) {
    SCOPED_TRACE(e.file);
    EXPECT_EQ(e.r["file"], e.file);
    EXPECT_EQ(e.r["start_us"], e.start);
    EXPECT_EQ(e.r["end_us"], e.end);
    EXPECT_EQ(e.r["start"], FormatTimeUs(e.start));
    EXPECT_EQ(e.r["end"], FormatTimeUs(e.end));
    EXPECT_DOUBLE_EQ(e.r["duration_s"].get<double>(), static_cast<double>(e.end - e.start) / 1e6);
    EXPECT_EQ(e.r["frames"], e.frames);
    EXPECT_EQ(e.r["width"], 320);
    EXPECT_EQ(e.r["height"], 240);
    EXPECT_EQ(e.r["codec"], "MJPG");
    EXPECT_EQ(e.r["being_recorded"], false);
    EXPECT_EQ(e.r["timed"], true);
    EXPECT_EQ(e.r["bytes"], qeltest::FileLength(root_ + "/" + e.file));
  }

  struct Query {
    std::string query;
    int status;
    std::vector<std::string> files;
  };
  const Query queries[] = {
      {"camera=cam", 200, {"cam-0001.avi", "cam-0002.avi"}},
      {"camera=cam&from=2026-03-02T00:00:00Z", 200, {"cam-0002.avi"}},
      {"camera=cam&to=2026-03-02T00:00:00Z", 200, {"cam-0001.avi"}},
      // A range inside a recording finds it.
      {"from=2026-03-01T23:59:51Z&to=2026-03-01T23:59:52Z", 200, {"cam-0001.avi"}},
      {"camera=yard/cam", 200, {"yard/cam-0001.avi"}},
      {"camera=nosuch", 200, {}},
      {"from=" + std::to_string(kT2 / 1000000), 200, {"yard/cam-0001.avi"}},
      {"from=yesterday", 400, {}},
      {"camera=cam&to=2026-03-02T25:00:00Z", 400, {}},
      {"number=5", 404, {}},  // a number names a live camera, and none records
      {"camera=5", 200, {}},  // a name, even when it is all digits
      {"camera=cam&number=5", 400, {}},
      {"number=x5", 400, {}},
  };
  for (const Query& q : queries) {
    auto r = c.Get(("/api/recordings?" + q.query).c_str());
    ASSERT_TRUE(r) << q.query;
    EXPECT_EQ(r->status, q.status) << q.query;
    if (r->status != 200) continue;
    std::vector<std::string> files;
    for (const json& cam : json::parse(r->body))
      for (const json& day : cam["days"])
        for (const json& rec : day["recordings"]) files.push_back(rec["file"]);
    EXPECT_EQ(files, q.files) << q.query;
  }
}

TEST_F(ServeHttpTest, SnapshotAndPlaybackByTime) {
  ServeProcess server(Dir(), {"--dir", root_});
  ASSERT_GT(server.port(), 0);
  httplib::Client c = Client(server.port());

  struct Snap {
    std::string query;
    int status;
    int frame;  // of frames_
  };
  const Snap snaps[] = {
      {"camera=cam&time=" + FormatTimeUs(kT0 + 1050000), 200, 10},  // between frames 10 and 11
      {"camera=cam&time=" + FormatTimeUs(kT0 + 1100000), 200, 11},  // exactly frame 11
      {"camera=cam&time=" + FormatTimeUs(kT0), 200, 0},
      {"camera=cam&time=" + FormatTimeUs(kT1 + 3900000), 200, 19},  // the last frame
      {"camera=cam", 200, 19},                                      // the newest frame
      {"camera=yard/cam&time=" + FormatTimeUs(kT2 + 40000 * 4), 200, 4},
      {"camera=cam&time=" + FormatTimeUs(kT0 - 1000000), 404, 0},   // before anything
      {"camera=cam&time=" + FormatTimeUs(kT0 + 9000000), 404, 0},   // between the recordings
      {"camera=cam&time=soon", 400, 0},
      {"camera=nosuch", 404, 0},
  };
  for (const Snap& s : snaps) {
    auto r = c.Get(("/snapshot?" + s.query).c_str());
    ASSERT_TRUE(r) << s.query;
    EXPECT_EQ(r->status, s.status) << s.query;
    if (s.status != 200 || r->status != 200) continue;
    EXPECT_EQ(r->get_header_value("Content-Type"), "image/jpeg");
    EXPECT_EQ(Bytes(r->body.begin(), r->body.end()), frames_[static_cast<std::size_t>(s.frame)])
        << s.query;
  }

  // From 0.25 s before the end of the first recording to 0.5 s into the
  // second: its last frames, then the next recording's first frames, each
  // frame with its own time.
  const std::string play = "/play?camera=cam&from=" + FormatTimeUs(kT0 + 2650000) +
                           "&to=" + FormatTimeUs(kT1 + 500000);
  int status = 0;
  bool bad = false;
  auto parts = ReadParts(server.port(), play, 100, &status, &bad);
  EXPECT_EQ(status, 200);
  EXPECT_FALSE(bad);
  struct Want {
    std::string recording;
    int frame;
    std::int64_t time;
  };
  std::vector<Want> want;
  for (int i = 26; i < 30; ++i) want.push_back({"cam-0001.avi", i, kT0 + i * 100000});
  for (int i = 0; i < 3; ++i) want.push_back({"cam-0002.avi", i, kT1 + i * 200000});
  ASSERT_EQ(parts.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parts[i].headers["X-Recording"], want[i].recording);
    EXPECT_EQ(parts[i].headers["X-Frame"], std::to_string(want[i].frame));
    EXPECT_EQ(parts[i].headers["X-Frame-Time"], FormatTimeUs(want[i].time));
    EXPECT_EQ(parts[i].body, frames_[static_cast<std::size_t>(want[i].frame)]);
  }

  struct Bad {
    std::string query;
    int status;
  };
  const Bad bads[] = {
      {"/play?camera=cam", 400},
      {"/play?camera=cam&from=" + FormatTimeUs(kT2 + 3600000000LL), 404},
      {"/play?camera=nosuch&from=0", 404},
      {"/play?camera=cam&from=0&to=x", 400},
  };
  for (const Bad& b : bads) {
    auto r = c.Get(b.query.c_str());
    ASSERT_TRUE(r) << b.query;
    EXPECT_EQ(r->status, b.status) << b.query;
  }
}

// Between two recordings a camera record names no file, until the next
// recording has its first buffer on the disk; playback and snapshots by
// camera number still find the recordings of a camera seen live before, and
// a live viewer that comes then gets the next recording.
TEST_F(ServeHttpTest, CameraNumberStillPlaysBetweenItsRecordings) {
  ServeProcess server(Dir(), {"--dir", root_, "--cameras", "8"});
  ASSERT_GT(server.port(), 0);
  httplib::Client c = Client(server.port());
  const std::int64_t t0 = kT2 + 60000000;

  CQelEditAVI2* w = QelEA_Create();
  ASSERT_TRUE(w && w->Init());
  static_cast<CQelEditAVI2Ex*>(w)->ExCommand(QEA_EXCMD_SET_CAMERA, 5, nullptr, 0);
  // One recording of camera 5, written past a buffer so that frames reach
  // the disk, and the camera record, early.
  auto record = [&](const std::string& name) {
    ASSERT_TRUE(w->SetBufferSize(64 * 1024));
    ASSERT_TRUE(w->OpenFile((root_ + "/" + name).c_str(), false, false));
    ASSERT_TRUE(w->SetFormat(320, 240, COMPRESSTYPE_MJPG, 1000, 10000, 0, nullptr, nullptr, nullptr));
    for (std::size_t i = 0; i < 10 * frames_.size(); ++i) {
      qelavi::FrameTime t;
      t.wallUs = t0 + static_cast<std::int64_t>(i) * 100000;
      t.sequence = static_cast<std::uint32_t>(i);
      std::uint8_t rec[qelavi::kFrameTimeSize];
      qelavi::EncodeFrameTime(t, rec);
      Bytes v = frames_[i % frames_.size()];
      ASSERT_TRUE(w->WriteData(true, v.data(), static_cast<LONG>(v.size()), rec, sizeof rec));
    }
  };
  record("door-0001.avi");
  ASSERT_NE(WaitForCamera(server.port(), 5), "") << "camera 5 never showed live";
  w->CloseFile();
  auto cams = c.Get("/api/cameras");
  ASSERT_TRUE(cams);
  ASSERT_EQ(json::parse(cams->body).size(), 0u) << "the camera is still live: " << cams->body;

  const std::string from = FormatTimeUs(t0 + 1000000), to = FormatTimeUs(t0 + 1500000);
  int status = 0;
  bool bad = false;
  auto parts = ReadParts(server.port(), "/play?number=5&from=" + from + "&to=" + to, 100, &status,
                         &bad);
  EXPECT_EQ(status, 200);
  EXPECT_FALSE(bad);
  ASSERT_EQ(parts.size(), 6u);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].headers["X-Recording"], "door-0001.avi");
    EXPECT_EQ(parts[i].headers["X-Frame"], std::to_string(10 + i));
    EXPECT_EQ(parts[i].body, frames_[10 + i]);
  }
  auto snap = c.Get("/snapshot?number=5");
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->status, 200) << snap->body;
  EXPECT_EQ(Bytes(snap->body.begin(), snap->body.end()), frames_.back());
  // A number never seen live names no camera.
  EXPECT_EQ(c.Get(("/play?number=6&from=" + from).c_str())->status, 404);
  EXPECT_EQ(c.Get("/snapshot?number=6")->status, 404);
  EXPECT_EQ(c.Get("/live?camera=6")->status, 404);

  // A live viewer of camera 5 now waits for its next recording, and is
  // given it once it starts, not told that the camera does not record.
  RawRequest viewer;
  ASSERT_TRUE(viewer.Connect(server.port()));
  ASSERT_TRUE(viewer.Send("/live?camera=5"));
  ASSERT_TRUE(viewer.ReadByServer());
  record("door-0002.avi");
  const std::string got = viewer.Receive("X-Recording: door-0002.avi\r\n");
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got.substr(0, 400);
  EXPECT_NE(got.find("X-Recording: door-0002.avi\r\n"), std::string::npos) << got.substr(0, 400);
  w->CloseFile();
  w->Release();
  QelEA_Release(w);
}

// An H.264 and an H.265 camera's recording: its snapshot is the frame of
// that time, decoded from the key frame before it, as `qelavi snapshot
// --time` shows it; its playback is one fragmented MP4 of the frames copied
// as recorded, which ffprobe reads in that codec.
TEST_F(ServeHttpTest, SnapshotAndPlaybackOfH264AndH265AtATime) {
  struct Case {
    const char* encoder;
    const char* camera;
    const char* fourcc;
    const char* probed;  // ffprobe's codec name and the sample entry of the MP4 track
  };
  const Case kCases[] = {
      {"libx264", "h264", "H264", "codec_name=h264|codec_tag_string=avc1"},
      {"libx265", "h265", "HEVC", "codec_name=hevc|codec_tag_string=hev1"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.camera);
    const std::string cam = k.camera;
    const std::string mkv = Path(cam + ".mkv");
    mediatest::Clip clip;
    ASSERT_TRUE(mediatest::EncodeClip(mkv, k.encoder, 2.0, 25, 10, "320x240", ""));
    ASSERT_TRUE(mediatest::DemuxClip(mkv, &clip));
    ASSERT_EQ(clip.fourcc, k.fourcc);
    mediatest::RecordingPlan plan;
    plan.count = clip.video.size();
    plan.startWallUs = kT2;
    const std::string file = root_ + "/" + cam + "-0001.avi";
    ASSERT_TRUE(mediatest::WriteRecording(file, clip, plan));

    // A server of its own, its output in a directory of its own.
    fs::create_directories(Path(cam + "-serve"));
    ServeProcess server(Path(cam + "-serve"), {"--dir", root_});
    ASSERT_GT(server.port(), 0);
    httplib::Client c = Client(server.port());
    auto list = c.Get(("/api/recordings?camera=" + cam).c_str());
    ASSERT_TRUE(list);
    EXPECT_EQ(json::parse(list->body)[0]["days"][0]["recordings"][0]["codec"], k.fourcc);

    // Frame 17 is on show 0.7 s in: seven frames after the key frame at 10.
    const std::string at = FormatTimeUs(kT2 + 17 * 40000 + 10000);
    auto snap = c.Get(("/snapshot?camera=" + cam + "&time=" + at).c_str());
    ASSERT_TRUE(snap);
    ASSERT_EQ(snap->status, 200) << snap->body;
    EXPECT_EQ(snap->get_header_value("X-Frame"), "17");
    const std::string served = Path(cam + "-served.jpg"), ref = Path(cam + "-ref.jpg"),
                      other = Path(cam + "-other.jpg");
    qeltest::WriteFileBytes(served, Bytes(snap->body.begin(), snap->body.end()));
    std::string out;
    ASSERT_EQ(tooltest::Tool("snapshot " + qeltest::ShellQuote(file) + " --time " + at + " -o " +
                                 qeltest::ShellQuote(ref), &out), 0) << out;
    ASSERT_EQ(tooltest::Tool("snapshot " + qeltest::ShellQuote(file) + " --frame 5 -o " +
                                 qeltest::ShellQuote(other), &out), 0) << out;
    auto gray = [](const std::string& jpeg) {
      std::string raw;
      EXPECT_EQ(qeltest::RunCommand("ffmpeg -v error -i " + qeltest::ShellQuote(jpeg) +
                                        " -f rawvideo -pix_fmt gray -", &raw, false), 0);
      return raw;
    };
    auto meanDiff = [](const std::string& a, const std::string& b) {
      if (a.size() != b.size() || a.empty()) return 1e9;
      double sum = 0;
      for (std::size_t i = 0; i < a.size(); ++i)
        sum += std::abs(static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]));
      return sum / static_cast<double>(a.size());
    };
    const std::string g = gray(served);
    EXPECT_EQ(g.size(), 320u * 240u);
    EXPECT_LT(meanDiff(g, gray(ref)), 0.5);
    EXPECT_GT(meanDiff(g, gray(other)), 2.0);

    // Playback from that moment to 1.5 s: one fragmented MP4 from the key
    // frame before it (frame 10) to the last frame before the end (frame
    // 37), each packet as recorded; its time 0 is frame 10's time.
    auto play = c.Get(("/play?camera=" + cam + "&from=" + at + "&to=" +
                       FormatTimeUs(kT2 + 1500000)).c_str());
    ASSERT_TRUE(play);
    ASSERT_EQ(play->status, 200) << play->body;
    EXPECT_EQ(play->get_header_value("Content-Type"), "video/mp4");
    EXPECT_EQ(play->get_header_value("X-First-Frame-Time"), FormatTimeUs(kT2 + 10 * 40000));
    const std::string mp4 = Path(cam + "-play.mp4");
    qeltest::WriteFileBytes(mp4, Bytes(play->body.begin(), play->body.end()));
    ASSERT_EQ(qeltest::RunCommand("ffprobe -v error -count_frames -select_streams v:0 "
                                  "-show_entries stream=codec_name,codec_tag_string,width,height,"
                                  "nb_read_frames -of compact=p=0 " + qeltest::ShellQuote(mp4),
                                  &out, false), 0)
        << out;
    EXPECT_EQ(out, std::string(k.probed) + "|width=320|height=240|nb_read_frames=28\n");
    const std::string codec = std::string(k.probed).substr(11, 4);
    Bytes raw;
    for (std::size_t i = 10; i <= 37; ++i)
      raw.insert(raw.end(), clip.video[i].data.begin(), clip.video[i].data.end());
    const std::string rawPath = Path(cam + "-frames." + codec);
    qeltest::WriteFileBytes(rawPath, raw);
    const std::vector<std::string> recorded = mediatest::PacketHashes(rawPath, codec, "-f " + codec);
    EXPECT_EQ(recorded.size(), 28u);
    EXPECT_EQ(mediatest::PacketHashes(mp4, codec), recorded);
    EXPECT_EQ(c.Get(("/play?camera=" + cam + "&from=" + FormatTimeUs(kT2 + 3600000000LL)).c_str())->status,
              404);
  }
}

// A live H.264 camera: fragmented MP4 that ffprobe reads as H.264, from a
// key frame on.
TEST_F(ServeHttpTest, LiveH264AsFragmentedMp4) {
  const std::string mkv = Path("clip.mkv");
  mediatest::Clip clip;
  ASSERT_TRUE(mediatest::EncodeClip(mkv, "libx264", 2.0, 25, 25, "320x240", ""));
  ASSERT_TRUE(mediatest::DemuxClip(mkv, &clip));
  qeltest::Child recorder = RecordClipLive(root_ + "/gate.avi", clip, 8, 40);
  ServeProcess server(Dir(), {"--dir", root_});
  ASSERT_GT(server.port(), 0);
  const std::string cams = WaitForCamera(server.port(), 8);
  ASSERT_FALSE(cams.empty());
  EXPECT_EQ(json::parse(cams)[0]["live"], "mp4");

  // Five seconds of the stream from its first byte (which waits for a key
  // frame on disk).
  httplib::Client c = Client(server.port());
  std::string mp4, type;
  auto until = Clock::now() + std::chrono::seconds(60);
  c.Get("/live?camera=8", httplib::Headers{},
        [&](const httplib::Response& r) {
          type = r.get_header_value("Content-Type");
          return r.status == 200;
        },
        [&](const char* d, std::size_t n) {
          if (mp4.empty()) until = Clock::now() + std::chrono::seconds(5);
          mp4.append(d, n);
          return Clock::now() < until;
        });
  EXPECT_EQ(type, "video/mp4");
  const std::string file = Path("live.mp4");
  qeltest::WriteFileBytes(file, Bytes(mp4.begin(), mp4.end()));
  std::string out;
  ASSERT_EQ(qeltest::RunCommand("ffprobe -v error -count_frames -select_streams v:0 "
                                "-show_entries stream=codec_name,width,height,nb_read_frames "
                                "-of compact=p=0 " + qeltest::ShellQuote(file), &out, false), 0)
      << out;
  EXPECT_EQ(out.rfind("codec_name=h264|width=320|height=240|nb_read_frames=", 0), 0u) << out;
  const std::size_t at = out.find("nb_read_frames=");
  ASSERT_NE(at, std::string::npos);
  EXPECT_GE(std::stoi(out.substr(at + 15)), 50) << out;  // two seconds and more

  // Playback from the start of the recording being written: what is on the
  // disk, then its growing end, in one stream that does not end by itself.
  auto list = c.Get("/api/recordings?camera=gate");
  ASSERT_TRUE(list);
  const json rec = json::parse(list->body)[0]["days"][0]["recordings"][0];
  ASSERT_TRUE(rec["being_recorded"].get<bool>()) << rec.dump();
  const std::uint64_t onDisk = rec["frames"].get<std::uint64_t>();
  std::string played;
  bool cut = false;
  until = Clock::now() + std::chrono::seconds(60);
  c.Get(("/play?camera=gate&from=" + rec["start"].get<std::string>()).c_str(), httplib::Headers{},
        [&](const httplib::Response& r) { return r.status == 200; },
        [&](const char* d, std::size_t n) {
          if (played.empty()) until = Clock::now() + std::chrono::seconds(4);
          played.append(d, n);
          cut = Clock::now() >= until;
          return !cut;
        });
  EXPECT_TRUE(cut) << "the playback ended by itself";
  qeltest::WriteFileBytes(file, Bytes(played.begin(), played.end()));
  ASSERT_EQ(qeltest::RunCommand("ffprobe -v error -count_frames -select_streams v:0 "
                                "-show_entries stream=codec_name,nb_read_frames "
                                "-of compact=p=0 " + qeltest::ShellQuote(file), &out, false), 0)
      << out;
  ASSERT_EQ(out.rfind("codec_name=h264|nb_read_frames=", 0), 0u) << out;
  // Four seconds of a 25 frames/s camera after what was on disk: at least
  // two of them.
  EXPECT_GE(std::stoull(out.substr(31)), onDisk + 50) << out << " (on disk: " << onDisk << ")";
  recorder.Kill(9);
  recorder.Wait(30000);
}

// A camera that sends B-frames, played back and live: the fragmented MP4
// holds the frames in the order they were recorded (decoding order), each
// shown as long after it is decoded as the camera sent it.
TEST_F(ServeHttpTest, PlaybackAndLiveKeepBFramesInOrderWithTheirTimes) {
  const std::string src = Path("b.ts");
  ASSERT_EQ(qeltest::RunCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 "
                                "-pix_fmt yuv420p -c:v libx264 -bf 2 -g 25 -f mpegts " +
                                qeltest::ShellQuote(src)), 0);
  mediatest::Clip clip;
  ASSERT_TRUE(mediatest::DemuxClip(src, &clip));
  ASSERT_EQ(clip.video.size(), 50u);
  Bytes raw;
  for (const auto& v : clip.video) raw.insert(raw.end(), v.data.begin(), v.data.end());
  qeltest::WriteFileBytes(Path("b.h264"), raw);
  const std::vector<std::string> all = mediatest::PacketHashes(Path("b.h264"), "h264", "-f h264");
  ASSERT_EQ(all.size(), clip.video.size());
  mediatest::RecordingPlan plan;
  plan.count = clip.video.size();
  plan.startWallUs = kT2;
  ASSERT_TRUE(mediatest::WriteRecording(root_ + "/bcam-0001.avi", clip, plan));
  qeltest::Child recorder = RecordClipLive(root_ + "/bgate.avi", clip, 9, 40);
  ServeProcess server(Dir(), {"--dir", root_});
  ASSERT_GT(server.port(), 0);
  httplib::Client c = Client(server.port());

  // The packets of an MP4 against the clip's, which repeats in the live
  // recording: the same packets in the same order, each with the clip's
  // presentation offset and decoding step.
  // A live stream cut off by the viewer may end in the middle of a frame,
  // which is left out.
  auto expectClipTimes = [&](const std::string& body, const std::string& name, std::size_t atLeast,
                             bool cut) {
    SCOPED_TRACE(name);
    const std::string mp4 = Path(name + ".mp4");
    qeltest::WriteFileBytes(mp4, Bytes(body.begin(), body.end()));
    std::vector<std::string> have = mediatest::PacketHashes(mp4, "h264", "", cut);
    ASSERT_GE(have.size(), atLeast);
    const std::size_t k = static_cast<std::size_t>(std::find(all.begin(), all.end(), have[0]) - all.begin());
    ASSERT_LT(k, all.size());
    std::istringstream in(mediatest::Shell("ffprobe -v error -select_streams v:0 -show_entries "
                                           "packet=pts_time,dts_time -of csv=p=0 " +
                                           qeltest::ShellQuote(mp4)));
    std::vector<std::pair<double, double>> times;  // pts, dts
    for (std::string line; std::getline(in, line);) {
      const auto comma = line.find(',');
      if (comma != std::string::npos)
        times.emplace_back(std::stod(line.substr(0, comma)), std::stod(line.substr(comma + 1)));
    }
    if (cut) {
      ASSERT_LE(have.size(), times.size());
      have.resize(have.size() - 1);
    } else {
      ASSERT_EQ(times.size(), have.size());
    }
    int stepsBack = 0;
    for (std::size_t i = 0; i < have.size(); ++i) {
      const std::size_t j = (k + i) % all.size();
      EXPECT_EQ(have[i], all[j]) << "packet " << i;
      const auto& v = clip.video[j];
      EXPECT_NEAR(times[i].first - times[i].second, static_cast<double>(v.ptsUs - v.dtsUs) / 1e6, 0.0011)
          << "packet " << i;
      if (i > 0) {
        EXPECT_GT(times[i].second, times[i - 1].second) << "packet " << i;
        stepsBack += times[i].first < times[i - 1].first;
      }
    }
    EXPECT_GT(stepsBack, 0);
  };

  auto play = c.Get(("/play?camera=bcam&from=" + FormatTimeUs(kT2) + "&to=" +
                     FormatTimeUs(kT2 + 2000000)).c_str());
  ASSERT_TRUE(play);
  ASSERT_EQ(play->status, 200) << play->body;
  expectClipTimes(play->body, "play", clip.video.size(), false);

  ASSERT_FALSE(WaitForCamera(server.port(), 9).empty());
  std::string mp4;
  auto until = Clock::now() + std::chrono::seconds(60);
  c.Get("/live?camera=9", httplib::Headers{},
        [&](const httplib::Response& r) { return r.status == 200; },
        [&](const char* d, std::size_t n) {
          if (mp4.empty()) until = Clock::now() + std::chrono::seconds(3);
          mp4.append(d, n);
          return Clock::now() < until;
        });
  expectClipTimes(mp4, "live", 25, true);
  recorder.Kill(9);
  recorder.Wait(30000);
}

// An MPEG-4 Part 2 camera followed live: the feed marks as key frames the
// I-VOPs the encoder made, and no other frames.
TEST_F(ServeHttpTest, LiveFeedFindsTheKeyFramesOfMpeg4) {
  const std::string mkv = Path("m4.mkv");
  mediatest::Clip clip;
  ASSERT_TRUE(mediatest::EncodeClip(mkv, "mpeg4", 2.0, 25, 10, "320x240", ""));
  ASSERT_TRUE(mediatest::DemuxClip(mkv, &clip));
  ASSERT_EQ(clip.fourcc, "FMP4");
  qeltest::Child recorder = RecordClipLive(root_ + "/m4gate.avi", clip, 7, 40);
  {
    qelavi::serve::Feed feed(7, root_, 20);
    std::uint64_t last = 0;
    int keys = 0, others = 0;
    const auto until = Clock::now() + std::chrono::seconds(60);
    while ((keys < 3 || others < 3) && Clock::now() < until) {
      auto f = feed.Next(last, std::chrono::milliseconds(1000));
      if (!f) continue;
      last = f->sequence;
      const mediatest::Packet& p = clip.video[f->frame % clip.video.size()];
      ASSERT_EQ(f->payload, p.data) << "frame " << f->frame;
      EXPECT_EQ(f->key, p.key) << "frame " << f->frame;
      ++(f->key ? keys : others);
    }
    EXPECT_GE(keys, 3);
    EXPECT_GE(others, 3);
  }
  recorder.Kill(9);
  recorder.Wait(30000);
}

// Every way out of the directory is refused; the server changes nothing.
TEST_F(ServeHttpTest, OnlyFilesInsideTheDirectoryAreServedAndNothingIsWritten) {
  qeltest::WriteFileBytes(root_ + "/still.jpg", frames_[3]);
  // The recorder's own files beside its recordings.
  for (const char* f : {"/status.json", "/status.json.tmp", "/.recorder.lock"})
    qeltest::WriteFileBytes(root_ + f, {'{', '}'});
  std::map<std::string, std::pair<std::uint64_t, fs::file_time_type>> before;
  for (auto& e : fs::recursive_directory_iterator(Dir()))
    if (e.is_regular_file()) before[e.path()] = {e.file_size(), e.last_write_time()};

  ServeProcess server(Dir(), {"--dir", root_, "--idle", "2"});
  ASSERT_GT(server.port(), 0);
  httplib::Client c = Client(server.port());
  const std::string outsideAbs = Path("outside/secret.avi");
  struct Case {
    std::string path;
    int status;
  };
  const Case cases[] = {
      {"/files/cam-0001.avi", 200},
      {"/files/yard/cam-0001.avi", 200},
      {"/files/still.jpg", 200},
      {"/files/../outside/secret.avi", 403},
      {"/files/yard/../../outside/secret.avi", 403},
      {"/files/%2e%2e/outside/secret.avi", 403},
      {"/files/%2E%2E%2Foutside%2Fsecret.avi", 403},
      {"/files/yard%2f..%2f..%2foutside/secret.avi", 403},
      {"/files/..%5coutside%5csecret.avi", 403},
      {"/files/escape.avi", 403},  // a link out of the directory
      {"/files/" + outsideAbs, 403},
      {"/files/%2F" + outsideAbs.substr(1), 403},
      {"/files/", 403},
      {"/files/missing.avi", 404},
      {"/files/status.json", 403},
      {"/files/status.json.tmp", 403},
      {"/files/.recorder.lock", 403},
      {"/files/yard", 403},  // a directory is no recording
      {"/files/yard.avi", 404},
      {"/etc/passwd", 404},
  };
  for (const Case& k : cases) {
    auto r = c.Get(k.path.c_str());
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, k.status) << k.path;
    if (k.status == 200 && r->status == 200) {
      const std::string rel = k.path.substr(7);
      EXPECT_EQ(Bytes(r->body.begin(), r->body.end()), qeltest::ReadFileBytes(root_ + "/" + rel));
    }
  }
  EXPECT_EQ(c.Get("/files/still.jpg")->get_header_value("Content-Type"), "image/jpeg");

  // Nothing that writes exists.
  httplib::Headers none;
  EXPECT_EQ(c.Put("/files/cam-0001.avi", "x", "text/plain")->status, 405);
  EXPECT_EQ(c.Delete("/files/cam-0001.avi")->status, 405);
  EXPECT_EQ(c.Post("/files/cam-0001.avi", "x", "text/plain")->status, 405);

  // Bounded requests: header count, body size.
  httplib::Headers many;
  for (int i = 0; i < 100; ++i) many.emplace("X-Filler-" + std::to_string(i), "1");
  EXPECT_EQ(c.Get("/api/recordings", many)->status, 431);
  auto big = c.Post("/login", std::string(64 * 1024, 'a'), "application/x-www-form-urlencoded");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);

  // A page elsewhere that points its own name at the loopback is refused.
  EXPECT_EQ(c.Get("/api/cameras", {{"Host", "evil.example:" + std::to_string(server.port())}})
                ->status, 403);
  EXPECT_EQ(c.Get("/api/cameras", {{"Host", "localhost:" + std::to_string(server.port())}})
                ->status, 200);

  // A connection that sends half a request is closed once it idles.
  std::string out;
  const std::string probe =
      "/usr/bin/python3 -c \"import socket; s=socket.create_connection(('127.0.0.1'," +
      std::to_string(server.port()) + ")); s.settimeout(60); s.sendall(b'GET / HTTP/1.1\\r\\n')\n"
      "while s.recv(4096): pass\nprint('closed')\"";
  EXPECT_EQ(qeltest::RunCommand(probe, &out), 0) << out;
  EXPECT_EQ(out, "closed\n");

  EXPECT_EQ(server.Stop(), 0);
  std::map<std::string, std::pair<std::uint64_t, fs::file_time_type>> after;
  for (auto& e : fs::recursive_directory_iterator(Dir()))
    if (e.is_regular_file() && e.path().filename() != "serve.out" &&
        e.path().filename() != "serve.err")
      after[e.path()] = {e.file_size(), e.last_write_time()};
  EXPECT_EQ(after, before);
}

// A directory under DIR swapped for a link to one outside, back and forth,
// while requests run: every answer is the file inside, whole, or a refusal;
// never the file the link leads to, never a body shorter than its length.
TEST_F(ServeHttpTest, ADirectorySwappedForALinkNeverLeadsOutside) {
  const std::string inside = root_ + "/yard/cam-0001.avi";
  const Bytes want = qeltest::ReadFileBytes(inside);
  // Outside, under the same name: a recording of its own, longer.
  fs::create_directories(Path("outside/yard"));
  WriteTimedRecording(Path("outside/yard/cam-0001.avi"), frames_, kT2, 40000);
  fs::create_symlink(Path("outside/yard"), root_ + "/yard.link");
  ServeProcess server(Dir(), {"--dir", root_});
  ASSERT_GT(server.port(), 0);

  std::atomic<bool> done{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    const std::string yard = root_ + "/yard", real = root_ + "/yard.real",
                      link = root_ + "/yard.link";
    std::error_code ec;
    while (!done) {
      fs::rename(yard, real, ec);  // the directory steps aside,
      fs::rename(link, yard, ec);  // the link takes its name,
      fs::rename(yard, link, ec);  // and back
      fs::rename(real, yard, ec);
      ++swaps;
    }
  });
  httplib::Client c = Client(server.port());
  int whole = 0, refused = 0, listings = 0;
  std::vector<std::string> wrong;
  // At least 1500 requests and 200 swaps while they run, at most 20000.
  for (int i = 0; i < 20000 && (i < 1500 || swaps < 200) && wrong.size() < 5; ++i) {
    if (i % 10 == 9) {
      // The catalogue walks the directory while it changes: the recording
      // outside is never listed under the inside name.
      auto r = c.Get("/api/recordings?camera=yard/cam");
      if (!r || r->status != 200) {
        wrong.push_back("listing: " + (r ? std::to_string(r->status) : std::string("no answer")));
        continue;
      }
      ++listings;
      for (const json& cam : json::parse(r->body))
        for (const json& day : cam["days"])
          for (const json& rec : day["recordings"])
            if (rec["frames"] != 10) wrong.push_back("listed: " + rec.dump());
      continue;
    }
    auto r = c.Get("/files/yard/cam-0001.avi");
    if (!r) {
      wrong.push_back("no answer");
      continue;
    }
    if (r->status == 403 || r->status == 404) {
      ++refused;
    } else if (r->status != 200) {
      wrong.push_back("status " + std::to_string(r->status));
    } else if (Bytes(r->body.begin(), r->body.end()) != want ||
               r->get_header_value("Content-Length") != std::to_string(want.size())) {
      wrong.push_back("a body of " + std::to_string(r->body.size()) + " bytes (Content-Length " +
                      r->get_header_value("Content-Length") + ")");
    } else {
      ++whole;
    }
  }
  done = true;
  swapper.join();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, the first: " << wrong[0];
  EXPECT_GT(whole, 0);
  std::printf("%d whole, %d refused, %d listings during %d swaps\n", whole, refused, listings,
              swaps.load());
}

// File names are bytes: one that is not UTF-8 is listed with replacement
// characters, and every request about it is answered.
TEST_F(ServeHttpTest, ANameThatIsNotUtf8IsListedWithReplacement) {
  const std::string name = "caf\xe9-0001.avi";
  fs::copy_file(root_ + "/yard/cam-0001.avi", root_ + "/" + name);
  ServeProcess server(Dir(), {"--dir", root_});
  ASSERT_GT(server.port(), 0);
  httplib::Client c = Client(server.port());
  auto r = c.Get("/api/recordings");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  for (const auto& [key, value] : r->headers) EXPECT_NE(key, "EXCEPTION_WHAT") << value;
  const json all = json::parse(r->body);
  std::vector<std::string> cameras;
  for (const json& cam : all) cameras.push_back(cam["camera"]);
  EXPECT_EQ(cameras, (std::vector<std::string>{"caf\xEF\xBF\xBD", "cam", "yard/cam"}));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["days"][0]["recordings"][0]["file"], "caf\xEF\xBF\xBD-0001.avi");

  // The name as it is on disk still reaches it.
  auto file = c.Get("/files/caf%E9-0001.avi");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(Bytes(file->body.begin(), file->body.end()), qeltest::ReadFileBytes(root_ + "/" + name));
  auto snap = c.Get("/snapshot?camera=caf%E9");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->status, 200) << snap->body;
  EXPECT_EQ(snap->get_header_value("X-Recording"), name);
  // And as it was listed.
  snap = c.Get("/snapshot?camera=caf%EF%BF%BD");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->status, 200) << snap->body;
  EXPECT_EQ(snap->get_header_value("X-Recording"), name);
}

// The recorder's layout, DIR/NAME/NAME_YYYYMMDD-HHMMSS.avi: one camera NAME
// over all its days, played across midnight; and a camera whose name is all
// digits is a camera like any other.
TEST_F(ServeHttpTest, TheRecordersCamerasByNameAcrossDaysAndOfDigits) {
  const std::int64_t evening = *ParseTimeUs("2026-03-01T23:59:59Z");
  const std::int64_t midnight = *ParseTimeUs("2026-03-02T00:00:00Z");
  fs::create_directories(root_ + "/door");
  const std::vector<Bytes> ten(frames_.begin(), frames_.begin() + 10);
  const std::vector<Bytes> next(frames_.begin() + 10, frames_.begin() + 20);
  WriteTimedRecording(root_ + "/door/door_20260301-235959.avi", ten, evening, 100000);
  WriteTimedRecording(root_ + "/door/door_20260302-000000.avi", next, midnight, 100000);
  WriteTimedRecording(root_ + "/1234-0001.avi", ten, kT2, 100000);
  ServeProcess server(Dir(), {"--dir", root_, "--cameras", "8"});
  ASSERT_GT(server.port(), 0);
  httplib::Client c = Client(server.port());

  auto list = c.Get("/api/recordings?camera=door");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200) << list->body;
  const json door = json::parse(list->body);
  ASSERT_EQ(door.size(), 1u) << door.dump(1);
  EXPECT_EQ(door[0]["camera"], "door");
  ASSERT_EQ(door[0]["days"].size(), 2u) << door.dump(1);
  EXPECT_EQ(door[0]["days"][0]["day"], "2026-03-01");
  EXPECT_EQ(door[0]["days"][0]["recordings"][0]["file"], "door/door_20260301-235959.avi");
  EXPECT_EQ(door[0]["days"][1]["day"], "2026-03-02");
  EXPECT_EQ(door[0]["days"][1]["recordings"][0]["file"], "door/door_20260302-000000.avi");

  // From half a second before midnight to a third of a second after it.
  int status = 0;
  bool bad = false;
  auto parts = ReadParts(server.port(),
                         "/play?camera=door&from=" + FormatTimeUs(evening + 500000) +
                             "&to=" + FormatTimeUs(midnight + 300000),
                         100, &status, &bad);
  EXPECT_EQ(status, 200);
  EXPECT_FALSE(bad);
  ASSERT_EQ(parts.size(), 9u);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(i);
    const bool before = i < 5;
    const std::size_t frame = before ? 5 + i : i - 5;
    EXPECT_EQ(parts[i].headers["X-Recording"], before ? "door/door_20260301-235959.avi"
                                                      : "door/door_20260302-000000.avi");
    EXPECT_EQ(parts[i].headers["X-Frame"], std::to_string(frame));
    EXPECT_EQ(parts[i].body, before ? ten[frame] : next[frame]);
  }

  // Camera "1234" is named, not taken for camera number 1234.
  auto digits = c.Get("/api/recordings?camera=1234");
  ASSERT_TRUE(digits);
  ASSERT_EQ(digits->status, 200);
  const json d = json::parse(digits->body);
  ASSERT_EQ(d.size(), 1u) << d.dump(1);
  EXPECT_EQ(d[0]["camera"], "1234");
  auto snap = c.Get(("/snapshot?camera=1234&time=" + FormatTimeUs(kT2 + 300000)).c_str());
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->status, 200) << snap->body;
  EXPECT_EQ(Bytes(snap->body.begin(), snap->body.end()), ten[3]);
  parts = ReadParts(server.port(),
                    "/play?camera=1234&from=" + FormatTimeUs(kT2) + "&to=" +
                        FormatTimeUs(kT2 + 200000),
                    100, &status, &bad);
  EXPECT_EQ(status, 200);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2].body, ten[2]);
  EXPECT_EQ(c.Get("/snapshot?number=1234")->status, 404);  // no live camera of that number
}

TEST_F(ServeHttpTest, TokenOffTheLoopbackAndOnIt) {
  // Listening elsewhere without a token is refused before anything binds.
  struct Refusal {
    std::vector<std::string> args;
    std::string says;
  };
  const Refusal refusals[] = {
      {{"--listen", "0.0.0.0:0"}, "needs --token FILE"},
      {{"--listen", "[::]:0"}, "needs --token FILE"},
      {{"--no-auth", "--token", Path("token")}, "exclude each other"},
      {{"--listen", "127.0.0.1"}, "ADDR:PORT"},
  };
  for (const Refusal& r : refusals) {
    std::string cmd = "serve --dir " + qeltest::ShellQuote(root_);
    for (const std::string& a : r.args) cmd += " " + qeltest::ShellQuote(a);
    std::string out;
    EXPECT_EQ(tooltest::Tool(cmd, &out), 2) << cmd;
    EXPECT_NE(out.find(r.says), std::string::npos) << out;
  }

  const std::string token = "tok-4f9c2b7e81d05a36";
  qeltest::WriteFileBytes(Path("token"), Bytes(token.begin(), token.end()));
  ServeProcess server(Dir(), {"--dir", root_, "--token", Path("token")});
  ASSERT_GT(server.port(), 0);
  httplib::Client c = Client(server.port());
  struct Case {
    std::string path;
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"/api/cameras", {}, 401},
      {"/files/cam-0001.avi", {}, 401},
      {"/snapshot?camera=cam", {}, 401},
      {"/api/cameras", {{"Cookie", "qelavi_token=tok-4f9c2b7e81d05a37"}}, 401},
      {"/api/cameras", {{"Cookie", "qelavi_token=" + token.substr(0, 10)}}, 401},
      {"/api/cameras", {{"Authorization", "Bearer wrong"}}, 401},
      {"/api/cameras", {{"Cookie", "x=1; qelavi_token=" + token}}, 200},
      {"/snapshot?camera=cam", {{"Cookie", "qelavi_token=" + token}}, 200},
      {"/api/cameras", {{"Authorization", "Bearer " + token}}, 200},
      // Off the loopback the token, not the host name, guards the server.
      {"/api/cameras", {{"Authorization", "Bearer " + token}, {"Host", "cams.example"}}, 200},
  };
  for (const Case& k : cases) {
    auto r = c.Get(k.path.c_str(), k.headers);
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, k.status) << k.path;
  }
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 401);
  EXPECT_NE(page->body.find("name=\"token\""), std::string::npos);

  auto wrong = c.Post("/login", "token=nope", "application/x-www-form-urlencoded");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_FALSE(wrong->has_header("Set-Cookie"));
  auto right = c.Post("/login", "token=" + token, "application/x-www-form-urlencoded");
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 303);
  const std::string cookie = right->get_header_value("Set-Cookie");
  EXPECT_EQ(cookie.find("qelavi_token=" + token + ";"), 0u) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);

  EXPECT_EQ(server.Stop(), 0);
  for (const char* log : {"serve.out", "serve.err"}) {
    const Bytes b = qeltest::ReadFileBytes(Path(log));
    EXPECT_EQ(std::string(b.begin(), b.end()).find(token), std::string::npos) << log;
  }
}

// A recorder in another process records camera kCamera into the directory,
// in segments; another one records outside it.
class ServeLiveTest : public ServeHttpTest {
 protected:
  static constexpr int kCamera = 4;
  void StartRecorders(double seconds) {
    recorder_ = qeltest::Child::Spawn(
        {tooltest::kTool, "record", root_ + "/live.avi", "--camera", std::to_string(kCamera),
         "--realtime", "--duration", std::to_string(seconds), "--segment-seconds", "3"},
        Path("rec.out"), Path("rec.err"));
    outsider_ = qeltest::Child::Spawn(
        {tooltest::kTool, "record", Path("outside/live.avi"), "--camera",
         std::to_string(kCamera + 1), "--realtime", "--duration", std::to_string(seconds)},
        Path("out.out"), Path("out.err"));
  }
  void TearDown() override {
    for (qeltest::Child* c : {&recorder_, &outsider_})
      if (c->pid() > 0) {
        c->Kill(9);
        c->Wait(30000);
      }
    ServeHttpTest::TearDown();
  }
  json WaitForCamera(httplib::Client&) {
    const std::string body = servetest::WaitForCamera(port_, kCamera);
    return body.empty() ? json::array() : json::parse(body);
  }
  int port_ = 0;
  qeltest::Child recorder_, outsider_;
};

TEST_F(ServeLiveTest, LiveCameraFollowedAcrossItsRecordings) {
  StartRecorders(30);
  ServeProcess server(Dir(), {"--dir", root_});
  ASSERT_GT(server.port(), 0);
  port_ = server.port();
  httplib::Client c = Client(server.port());
  const json cams = WaitForCamera(c);
  ASSERT_EQ(cams.size(), 1u) << cams.dump(1);  // the camera recording outside is not shown
  const json& cam = cams[0];
  EXPECT_EQ(cam["name"], "live");
  EXPECT_EQ(cam["file"].get<std::string>().rfind("live-", 0), 0u);
  EXPECT_EQ(cam["codec"], "MJPG");
  EXPECT_EQ(cam["width"], 320);
  EXPECT_EQ(cam["height"], 240);
  EXPECT_DOUBLE_EQ(cam["fps"].get<double>(), 30.0);
  EXPECT_EQ(cam["live"], "mjpeg");
  const auto since = ParseTimeUs(cam["recording_since"]);
  ASSERT_TRUE(since);
  EXPECT_EQ(*since, cam["recording_since_us"].get<std::int64_t>());

  for (const std::string& q : std::vector<std::string>{"/live?camera=" + std::to_string(kCamera + 1), "/live?camera=9"}) {
    auto r = c.Get(q.c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << q;
  }
  EXPECT_EQ(c.Get("/live?camera=x")->status, 400);

  // Frames of the camera as they come: different images, frame numbers that
  // only grow within a recording, and the next recording after a segment
  // ends (a segment is 3 s).
  httplib::Client live = Client(server.port());
  PartReader reader("qelaviframe");
  std::vector<Part> parts;
  std::set<std::string> recordings;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  auto res = live.Get(("/live?camera=" + std::to_string(kCamera)).c_str(), httplib::Headers{},
                      [&](const httplib::Response& r) {
                        EXPECT_EQ(r.get_header_value("Content-Type"),
                                  "multipart/x-mixed-replace; boundary=qelaviframe");
                        return r.status == 200;
                      },
                      [&](const char* data, std::size_t size) {
                        for (Part& p : reader.Feed(data, size)) {
                          recordings.insert(p.headers["X-Recording"]);
                          parts.push_back(std::move(p));
                        }
                        // A viewer that came late in a segment has seen
                        // few of its frames: more than 20 in all, and
                        // frames of the next recording.
                        return (recordings.size() < 2 || parts.size() <= 20) && !reader.bad() &&
                               Clock::now() < deadline;
                      });
  EXPECT_FALSE(reader.bad());
  ASSERT_GE(recordings.size(), 2u);
  std::set<Bytes> distinct;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    ASSERT_GE(parts[i].body.size(), 2u);
    EXPECT_EQ(parts[i].body[0], 0xFF);
    EXPECT_EQ(parts[i].body[1], 0xD8);
    distinct.insert(parts[i].body);
    if (i > 0 && parts[i].headers["X-Recording"] == parts[i - 1].headers["X-Recording"]) {
      EXPECT_GT(std::stoul(parts[i].headers["X-Frame"]), std::stoul(parts[i - 1].headers["X-Frame"]));
    }
  }
  EXPECT_EQ(distinct.size(), parts.size());
  EXPECT_GT(parts.size(), 20u);

  // The server stops while a viewer watches.
  std::atomic<bool> watching{false};
  std::thread viewer([&] {
    httplib::Client v = Client(server.port());
    v.Get(("/live?camera=" + std::to_string(kCamera)).c_str(),
          [&](const char*, std::size_t) {
            watching = true;
            return true;
          });
  });
  while (!watching) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.Stop(), 0);
  viewer.join();
}

// Many viewers of one camera: every one of them gets frames, and the
// server's memory stays where it was once they were all connected.
TEST_F(ServeLiveTest, ManyViewersOfOneCamera) {
  const int viewers = 200;
  const char* env = std::getenv("QEL_SERVE_VIEWER_SECONDS");
  const int seconds = env ? std::max(4, std::atoi(env)) : 10;
  // The viewers may take a while to connect on a loaded machine (up to the
  // bound below): the camera records until the test ends (TearDown stops it),
  // so frames keep coming however long that took.
  const int connectBound = 180;
  StartRecorders(connectBound + seconds + 60);
  // Under AddressSanitizer, memory the server frees is held back (its
  // quarantine: 256 MiB, and 1 MiB in each of the server's threads); a small
  // one keeps a server of 200 threads small.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asanBefore = asan ? asan : "";
  qeltest::SetEnvVar("ASAN_OPTIONS", asanBefore + (asanBefore.empty() ? "" : ":") +
                                         "quarantine_size_mb=8:thread_local_quarantine_size_kb=64");
  ServeProcess server(Dir(), {"--dir", root_, "--max-clients", "256"});
  if (asan)
    qeltest::SetEnvVar("ASAN_OPTIONS", asanBefore);
  else
    qeltest::UnsetEnvVar("ASAN_OPTIONS");
  ASSERT_GT(server.port(), 0);
  port_ = server.port();
  httplib::Client c = Client(server.port());
  ASSERT_FALSE(WaitForCamera(c).empty());

  std::vector<std::atomic<int>> received(viewers);
  std::atomic<bool> stop{false};
  std::atomic<int> connected{0}, retries{0};
  std::mutex answersMu;
  std::map<int, int> refused;  // viewers turned away, by the status they were answered
  const auto connectStart = Clock::now();
  const auto deadline = connectStart + std::chrono::seconds(connectBound);
  std::vector<std::thread> threads;
  for (int i = 0; i < viewers; ++i) {
    threads.emplace_back([&, i] {
      bool counted = false;
      // As a player would, a viewer whose connection failed before its
      // first frame (200 at once on a loaded machine) tries again; one the
      // server answered with anything but the stream does not.
      for (int attempt = 0; !counted && !stop && Clock::now() < deadline; ++attempt) {
        if (attempt > 0) {
          ++retries;
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        httplib::Client v = Client(server.port());
        PartReader reader("qelaviframe");
        int status = 0;
        v.Get(("/live?camera=" + std::to_string(kCamera)).c_str(), httplib::Headers{},
              [&](const httplib::Response& r) {
                status = r.status;
                return r.status == 200;
              },
              [&](const char* data, std::size_t size) {
                received[static_cast<std::size_t>(i)] += static_cast<int>(reader.Feed(data, size).size());
                if (!counted && received[static_cast<std::size_t>(i)] > 0) {
                  counted = true;
                  ++connected;
                }
                return !stop && !reader.bad();
              });
        if (status != 0 && status != 200) {
          std::lock_guard<std::mutex> lock(answersMu);
          ++refused[status];
          break;
        }
      }
    });
  }
  while (connected < viewers && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(connected, viewers);
  const double connectSeconds = std::chrono::duration<double>(Clock::now() - connectStart).count();
  std::vector<int> atStart(viewers);
  for (int i = 0; i < viewers; ++i) atStart[static_cast<std::size_t>(i)] = received[static_cast<std::size_t>(i)];
  // A few seconds of streaming first: the memory every thread touches once
  // (stacks, allocator caches) is then in.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::uint64_t rssStart = server.RssKiB();
  std::uint64_t rssMax = rssStart;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rssMax = std::max(rssMax, server.RssKiB());
  }
  std::vector<int> atEnd(viewers);
  for (int i = 0; i < viewers; ++i) atEnd[static_cast<std::size_t>(i)] = received[static_cast<std::size_t>(i)];
  stop = true;
  for (std::thread& t : threads) t.join();
  for (const auto& [status, n] : refused) ADD_FAILURE() << n << " viewers answered " << status;

  int starved = 0;
  for (int i = 0; i < viewers; ++i) starved += atEnd[static_cast<std::size_t>(i)] - atStart[static_cast<std::size_t>(i)] < 3;
  EXPECT_EQ(starved, 0);
  ASSERT_GT(rssStart, 0u);
  // Each viewer costs a thread and at most the frame it is sending; a server
  // that queued frames for its viewers would grow by tens of megabytes a
  // second (200 viewers of 30 frames of 7 KiB).
  // (Under sanitizers the figure is theirs as much as the server's.)
  if (!qeltest::kSanitizedBuild)
    EXPECT_LT(rssMax, rssStart + 48 * 1024) << "VmRSS " << rssStart << " KiB once connected";
  std::printf("%d viewers connected in %.1f s (%d tries again); server VmRSS %llu KiB then, at most %llu KiB over %d s\n",
              viewers, connectSeconds, retries.load(), static_cast<unsigned long long>(rssStart),
              static_cast<unsigned long long>(rssMax), seconds);
}

}  // namespace
