// The page of qelavi serve in a real browser (headless chromium): the live
// image of a recording camera changes from frame to frame, playback from a
// chosen time shows the frame of that time, and the page is not blank.
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "serve/server.h"
#include "support/serve_test_util.h"
#include "support/media_servers.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace servetest;

constexpr int kCamera = 6;

// Mean absolute difference of the RGB values of two images, as the browser
// decodes them.
const char* kCompareJs = R"JS(
async function decoded(src) {
  const i = new Image(); i.src = src; await i.decode(); return i;
}
function pixels(img) {
  const c = document.createElement('canvas');
  c.width = img.naturalWidth; c.height = img.naturalHeight;
  const g = c.getContext('2d'); g.drawImage(img, 0, 0);
  return g.getImageData(0, 0, c.width, c.height).data;
}
function meanDiff(a, b) {
  if (a.length !== b.length) return 1e9;
  let sum = 0, n = 0;
  for (let i = 0; i < a.length; i += 4) {
    for (let k = 0; k < 3; ++k) sum += Math.abs(a[i + k] - b[i + k]);
    n += 3;
  }
  return sum / n;
}
function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }
)JS";

class ServeBrowserTest : public qeltest::QelTest {
 protected:
  void TearDown() override {
    if (recorder_.pid() > 0) {
      recorder_.Kill(9);
      recorder_.Wait(30000);
    }
    QelTest::TearDown();
  }
  qeltest::Child recorder_;
};

TEST_F(ServeBrowserTest, LiveImageMovesPlaybackShowsTheFrameOfItsTimePageIsDrawn) {
  if (qeltest::FindProgram("chromium").empty()) GTEST_SKIP() << "chromium is not installed";
  const std::string root = Path("rec");
  fs::create_directories(root);
  std::string out;
  ASSERT_EQ(tooltest::Tool("record " + qeltest::ShellQuote(root + "/past.avi") + " --frames 90",
                           &out), 0) << out;
  // The reference images: frame 45, the one playback from its time must
  // show, and frame 60, which it must not.
  for (int n : {45, 60})
    ASSERT_EQ(tooltest::Tool("snapshot " + qeltest::ShellQuote(root + "/past.avi") + " --frame " +
                                 std::to_string(n) + " -o " +
                                 qeltest::ShellQuote(root + "/ref" + std::to_string(n) + ".jpg"),
                             &out), 0) << out;
  recorder_ = qeltest::Child::Spawn(
      {tooltest::kTool, "record", root + "/live.avi", "--camera", std::to_string(kCamera),
       "--realtime", "--duration", "60"},
      Path("rec.out"), Path("rec.err"));
  ServeProcess server(Dir(), {"--dir", root});
  ASSERT_GT(server.port(), 0);
  ASSERT_FALSE(WaitForCamera(server.port(), kCamera).empty());

  // The moment of frame 45 on the wall clock, as the server lists it.
  httplib::Client c = Client(server.port());
  auto list = c.Get("/api/recordings?camera=past");
  ASSERT_TRUE(list && list->status == 200);
  const json rec = json::parse(list->body)[0]["days"][0]["recordings"][0];
  const double fps = rec["fps"].get<double>();
  const std::int64_t at = rec["start_us"].get<std::int64_t>() +
                          static_cast<std::int64_t>(std::llround(45 * 1e6 / fps)) + 1000;

  const std::string live = std::string(kCompareJs) + R"JS(
(async () => {
  const until = Date.now() + 45000;
  let img = null;
  while (Date.now() < until) {
    img = document.querySelector('#cam-)JS" + std::to_string(kCamera) + R"JS( img.live');
    if (img && img.naturalWidth > 0) break;
    await sleep(100);
  }
  if (!img || !img.naturalWidth) return { error: 'no live image' };
  const seen = new Set();
  for (let i = 0; i < 60 && seen.size < 5; ++i) {
    const d = pixels(img);
    let h = 2166136261;
    for (let k = 0; k < d.length; k += 3) h = Math.imul(h ^ d[k], 16777619) >>> 0;
    seen.add(h);
    await sleep(200);
  }
  return { width: img.naturalWidth, height: img.naturalHeight, distinct: seen.size,
           text: document.body.innerText };
})()
)JS";
  const std::string playback = std::string(kCompareJs) + R"JS(
(async () => {
  play('past', )JS" + std::to_string(at) + ", " + std::to_string(at) + R"JS();
  const img = document.getElementById('playimg');
  const until = Date.now() + 30000;
  while (Date.now() < until && !(img.naturalWidth > 0)) await sleep(100);
  if (!(img.naturalWidth > 0)) return { error: 'no playback image' };
  await sleep(500);
  const shown = pixels(img);
  return { same: meanDiff(shown, pixels(await decoded('/files/ref45.jpg'))),
           other: meanDiff(shown, pixels(await decoded('/files/ref60.jpg'))) };
})()
)JS";
  const std::string shot = Path("page.png");
  ASSERT_EQ(qeltest::RunCommand("/usr/bin/python3 " +
                                    qeltest::ShellQuote(QEL_SOURCE_DIR "/tests/support/browser.py") +
                                    " " + qeltest::ShellQuote(server.url() + "/") + " " +
                                    qeltest::ShellQuote(shot) + " " + qeltest::ShellQuote(live) +
                                    " " + qeltest::ShellQuote(playback),
                                &out, false),
            0) << out;
  std::istringstream lines(out);
  std::string line1, line2;
  std::getline(lines, line1);
  std::getline(lines, line2);
  const json l = json::parse(line1);
  ASSERT_FALSE(l.contains("error") || l.contains("exception")) << line1;
  EXPECT_EQ(l["width"], 320);
  EXPECT_EQ(l["height"], 240);
  EXPECT_GE(l["distinct"].get<int>(), 3) << "the live image did not change";
  const std::string text = l["text"];
  EXPECT_NE(text.find(std::to_string(kCamera) + ": live"), std::string::npos) << text;
  EXPECT_NE(text.find("320\u00d7240"), std::string::npos) << text;
  EXPECT_NE(text.find("recording since"), std::string::npos) << text;
  EXPECT_NE(text.find("past"), std::string::npos) << text;  // the recordings list

  const json p = json::parse(line2);
  ASSERT_FALSE(p.contains("error") || p.contains("exception")) << line2;
  // The same JPEG decoded twice: equal up to nothing; another frame of the
  // moving pattern differs clearly.
  EXPECT_LT(p["same"].get<double>(), 0.5) << line2;
  EXPECT_GT(p["other"].get<double>(), 2.0) << line2;

  // The screenshot is a picture, not a blank page: the spread of its grey
  // values, decoded by ffmpeg.
  std::string gray;
  ASSERT_EQ(qeltest::RunCommand("ffmpeg -v error -i " + qeltest::ShellQuote(shot) +
                                    " -f rawvideo -pix_fmt gray -",
                                &gray, false),
            0);
  ASSERT_GT(gray.size(), 100000u);
  double sum = 0, sq = 0;
  for (unsigned char v : gray) {
    sum += v;
    sq += static_cast<double>(v) * v;
  }
  const double mean = sum / static_cast<double>(gray.size());
  const double variance = sq / static_cast<double>(gray.size()) - mean * mean;
  EXPECT_GT(variance, 100.0) << "mean grey " << mean;
}

// A camera recorded from an RTSP source on the loopback (`record --input
// rtsp://...`) plays live as H.264: ffprobe reads the live stream, and the
// page's <video> decodes at least two seconds of its frames, counted with
// requestVideoFrameCallback. An H.264 recording played from a chosen time
// ends on the frame of that time, as `qelavi snapshot --time` shows it.
TEST_F(ServeBrowserTest, RtspCameraLiveInVideoAndH264PlaybackFromATime) {
  if (qeltest::FindProgram("chromium").empty()) GTEST_SKIP() << "chromium is not installed";
  const std::string root = Path("rec");
  fs::create_directories(root);
  qeltest::RtspServer source;
  ASSERT_TRUE(source.running()) << source.error();

  // The recording to play: 2 s at 25 frames/s, a key frame every 10.
  mediatest::Clip clip;
  ASSERT_TRUE(mediatest::EncodeClip(Path("clip.mkv"), "libx264", 2.0, 25, 10, "320x240", ""));
  ASSERT_TRUE(mediatest::DemuxClip(Path("clip.mkv"), &clip));
  mediatest::RecordingPlan plan;
  plan.count = clip.video.size();
  plan.startWallUs = *qelavi::serve::ParseTimeUs("2026-03-02T08:00:00Z");
  const std::string past = root + "/clip-0001.avi";
  ASSERT_TRUE(mediatest::WriteRecording(past, clip, plan));
  // Frame 17 is on show from 0.68 s: seven frames after the key frame at 10.
  // Played from 10 ms into it to 10 ms before frame 18, the video starts at
  // that key frame and ends on frame 17.
  const std::int64_t at = plan.startWallUs + 17 * 40000 + 10000;
  std::string out;
  ASSERT_EQ(tooltest::Tool("snapshot " + qeltest::ShellQuote(past) + " --time " +
                               qelavi::serve::FormatTimeUs(at) + " -o " +
                               qeltest::ShellQuote(root + "/ref.jpg"), &out), 0) << out;
  for (int n : {10, 16, 18, 24})
    ASSERT_EQ(tooltest::Tool("snapshot " + qeltest::ShellQuote(past) + " --frame " +
                                 std::to_string(n) + " -o " +
                                 qeltest::ShellQuote(root + "/ref" + std::to_string(n) + ".jpg"),
                             &out), 0) << out;

  recorder_ = qeltest::Child::Spawn(
      {tooltest::kTool, "record", root + "/gate.avi", "--input", source.url(), "--rtsp-transport",
       "tcp", "--camera", std::to_string(kCamera), "--duration", "90"},
      Path("rec.out"), Path("rec.err"));
  ServeProcess server(Dir(), {"--dir", root});
  ASSERT_GT(server.port(), 0);
  const std::string cams = WaitForCamera(server.port(), kCamera);
  if (cams.empty()) {
    const Bytes err = qeltest::ReadFileBytes(Path("rec.err"));
    FAIL() << "the camera did not appear: " << std::string(err.begin(), err.end());
  }
  EXPECT_EQ(json::parse(cams)[0]["live"], "mp4") << cams;

  // Two seconds of the live stream, read by ffprobe.
  httplib::Client c = Client(server.port());
  std::string mp4;
  auto until = Clock::now() + std::chrono::seconds(60);
  c.Get(("/live?camera=" + std::to_string(kCamera)).c_str(), httplib::Headers{},
        [&](const httplib::Response& r) { return r.status == 200; },
        [&](const char* d, std::size_t n) {
          if (mp4.empty()) until = Clock::now() + std::chrono::seconds(2);
          mp4.append(d, n);
          return Clock::now() < until;
        });
  qeltest::WriteFileBytes(Path("live.mp4"), Bytes(mp4.begin(), mp4.end()));
  ASSERT_EQ(qeltest::RunCommand("ffprobe -v error -count_frames -select_streams v:0 "
                                "-show_entries stream=codec_name,width,height,nb_read_frames "
                                "-of compact=p=0 " + qeltest::ShellQuote(Path("live.mp4")),
                                &out, false), 0) << out;
  EXPECT_EQ(out.rfind("codec_name=h264|width=320|height=240|nb_read_frames=", 0), 0u) << out;

  const std::string video = R"JS(
(async () => {
  function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }
  const until = Date.now() + 60000;
  let v = null;
  while (Date.now() < until && !(v = document.querySelector('#cam-)JS" +
                            std::to_string(kCamera) + R"JS( video'))) await sleep(100);
  if (!v) return { error: 'no video element' };
  let frames = 0, first = -1, last = -1;
  const onFrame = (now, meta) => {
    ++frames;
    if (first < 0) first = meta.mediaTime;
    last = meta.mediaTime;
    v.requestVideoFrameCallback(onFrame);
  };
  v.requestVideoFrameCallback(onFrame);
  while (Date.now() < until && !(frames >= 50 && last - first >= 2.0)) await sleep(100);
  return { frames, seconds: last - first, width: v.videoWidth, height: v.videoHeight,
           error: v.error ? v.error.message : null };
})()
)JS";
  const std::string playback = std::string(kCompareJs) + R"JS(
(async () => {
  play('clip', )JS" + std::to_string(at) + ", " + std::to_string(at + 20000) + R"JS(, 'H264');
  const v = document.getElementById('playvid');
  const until = Date.now() + 30000;
  while (Date.now() < until && !v.ended) await sleep(100);
  if (!v.ended) {
    const b = [];
    for (let i = 0; i < v.buffered.length; ++i) b.push([v.buffered.start(i), v.buffered.end(i)]);
    return { error: 'the playback did not end', time: v.currentTime, state: v.readyState,
             paused: v.paused, buffered: b, src: v.src, media: v.error ? v.error.message : null };
  }
  await sleep(300);
  const c = document.createElement('canvas');
  c.width = v.videoWidth; c.height = v.videoHeight;
  const g = c.getContext('2d'); g.drawImage(v, 0, 0);
  const shown = g.getImageData(0, 0, c.width, c.height).data;
  return { width: v.videoWidth,
           same: meanDiff(shown, pixels(await decoded('/files/ref.jpg'))),
           key: meanDiff(shown, pixels(await decoded('/files/ref10.jpg'))),
           before: meanDiff(shown, pixels(await decoded('/files/ref16.jpg'))),
           after: meanDiff(shown, pixels(await decoded('/files/ref18.jpg'))),
           later: meanDiff(shown, pixels(await decoded('/files/ref24.jpg'))) };
})()
)JS";
  ASSERT_EQ(qeltest::RunCommand("/usr/bin/python3 " +
                                    qeltest::ShellQuote(QEL_SOURCE_DIR "/tests/support/browser.py") +
                                    " " + qeltest::ShellQuote(server.url() + "/") + " " +
                                    qeltest::ShellQuote(Path("video.png")) + " " +
                                    qeltest::ShellQuote(video) + " " + qeltest::ShellQuote(playback),
                                &out, false),
            0) << out;
  std::istringstream lines(out);
  std::string line1, line2;
  std::getline(lines, line1);
  std::getline(lines, line2);
  const json r = json::parse(line1);
  ASSERT_TRUE(r.contains("frames")) << out;
  EXPECT_TRUE(r["error"].is_null()) << out;
  EXPECT_EQ(r["width"], 320);
  EXPECT_EQ(r["height"], 240);
  EXPECT_GE(r["frames"].get<int>(), 50) << out;
  EXPECT_GE(r["seconds"].get<double>(), 2.0) << out;

  const json p = json::parse(line2);
  ASSERT_FALSE(p.contains("error") || p.contains("exception")) << line2;
  EXPECT_EQ(p["width"], 320) << line2;
  // The browser's decode of the last frame against the JPEGs of the moving
  // pattern's frames (both lossy, so never equal): nearest to frame 17, the
  // frame of that time, clearly nearer than to its neighbours 16 and 18, and
  // far from the key frame playback started from and from a later frame. A
  // blank or wrong picture is nowhere near any of them.
  const double same = p["same"].get<double>();
  EXPECT_LT(same, 20.0) << line2;
  for (const char* other : {"before", "after"})
    EXPECT_GT(p[other].get<double>(), same + 1.5) << other << ": " << line2;
  for (const char* other : {"key", "later"})
    EXPECT_GT(p[other].get<double>(), same + 6.0) << other << ": " << line2;
}

}  // namespace
