// The page of qelavi serve in a real browser (headless chromium): the live
// image of a recording camera changes from frame to frame, playback from a
// chosen time shows the frame of that time, and the page is not blank.
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "serve/server.h"
#include "serve_test_util.h"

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

// A live H.264 camera plays in the page's <video>: the browser decodes at
// least two seconds of its frames, counted with requestVideoFrameCallback.
TEST_F(ServeBrowserTest, LiveH264VideoDecodesFrames) {
  if (qeltest::FindProgram("chromium").empty()) GTEST_SKIP() << "chromium is not installed";
  const std::string root = Path("rec");
  fs::create_directories(root);
  mediatest::Clip clip;
  ASSERT_TRUE(mediatest::EncodeClip(Path("clip.mkv"), "libx264", 2.0, 25, 25, "320x240", ""));
  ASSERT_TRUE(mediatest::DemuxClip(Path("clip.mkv"), &clip));
  recorder_ = RecordH264Live(root + "/gate.avi", clip, kCamera, 90);
  ServeProcess server(Dir(), {"--dir", root});
  ASSERT_GT(server.port(), 0);
  ASSERT_FALSE(WaitForCamera(server.port(), kCamera).empty());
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
  std::string out;
  ASSERT_EQ(qeltest::RunCommand("/usr/bin/python3 " +
                                    qeltest::ShellQuote(QEL_SOURCE_DIR "/tests/support/browser.py") +
                                    " " + qeltest::ShellQuote(server.url() + "/") + " " +
                                    qeltest::ShellQuote(Path("video.png")) + " " +
                                    qeltest::ShellQuote(video),
                                &out, false),
            0) << out;
  const json r = json::parse(out.substr(0, out.find('\n')));
  ASSERT_TRUE(r.contains("frames")) << out;
  EXPECT_TRUE(r["error"].is_null()) << out;
  EXPECT_EQ(r["width"], 320);
  EXPECT_EQ(r["height"], 240);
  EXPECT_GE(r["frames"].get<int>(), 50) << out;
  EXPECT_GE(r["seconds"].get<double>(), 2.0) << out;
}

}  // namespace
