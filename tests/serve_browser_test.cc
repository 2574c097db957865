// The page of qelavi serve in a real browser (headless chromium): the live
// image of a recording camera changes from frame to frame, playback from a
// chosen time shows the frame of that time, and the page is not blank; five
// cameras that start a new file every second stay live on one tile each
// within the browser's connections; a long recording plays to its end.
#include <atomic>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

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

// Runs tests/support/browser.py on `url` with the page expressions given; its
// output, one JSON line per expression. `env` goes before the command (the
// browser's time zone).
int RunBrowser(const std::string& url, const std::string& shot,
               const std::vector<std::string>& expressions, std::string* out,
               const std::string& env = "") {
  std::string cmd = env + " /usr/bin/python3 " +
                    qeltest::ShellQuote(QEL_SOURCE_DIR "/tests/support/browser.py") + " " +
                    qeltest::ShellQuote(url) + " " + qeltest::ShellQuote(shot);
  for (const std::string& e : expressions) cmd += " " + qeltest::ShellQuote(e);
  return qeltest::RunCommand(cmd, out, false);
}

std::vector<json> JsonLines(const std::string& out) {
  std::vector<json> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(json::parse(l, nullptr, false));
  return lines;
}

// Connections the server process holds open with its clients: its sockets
// (from /proc/PID/fd) that the kernel's table of IPv4 sockets shows in state
// ESTABLISHED with the server's port as their local one.
int ServerConnections(int pid, int port) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    const std::string target = fs::read_symlink(fd.path(), lec).string();
    if (!lec && target.rfind("socket:[", 0) == 0)
      inodes.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    const std::size_t colon = local.find(':');
    if (colon == std::string::npos || state != "01" || !inodes.count(inode)) continue;
    if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) ++n;
  }
  return n;
}

std::int64_t EpochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch()).count();
}

// Samples ServerConnections every 100 ms on a thread of its own while it lives.
class ConnectionSampler {
 public:
  ConnectionSampler(int pid, int port) : thread_([this, pid, port] {
    while (!stop_) {
      const int n = ServerConnections(pid, port);
      {
        std::lock_guard<std::mutex> lock(mu_);
        samples_.emplace_back(EpochMs(), n);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }) {}
  ~ConnectionSampler() {
    stop_ = true;
    thread_.join();
  }
  // The most connections held from `fromMs` to `toMs` (epoch milliseconds),
  // and how many samples fell there. Held: open through a whole second of
  // samples. What the page keeps open shows there, not the moment's overlap
  // of connections being replaced (a kept-alive one the server closes as the
  // browser opens the next, seen for up to a second on a loaded machine).
  std::pair<int, int> Most(std::int64_t fromMs, std::int64_t toMs) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::pair<std::int64_t, int>> in;
    for (const auto& sample : samples_)
      if (sample.first >= fromMs && sample.first <= toMs) in.push_back(sample);
    int most = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
      int held = in[i].second;
      std::size_t j = i;
      for (; j < in.size() && in[j].first - in[i].first < 1000; ++j)
        held = std::min(held, in[j].second);
      if (j < in.size()) most = std::max(most, held);
    }
    return {most, static_cast<int>(in.size())};
  }
  // Each change of the count: "+MS:N" from `fromMs` on, for a failure's message.
  std::string Changes(std::int64_t fromMs) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    int was = -1;
    for (const auto& [at, n] : samples_)
      if (n != was) {
        out += " " + std::to_string(at - fromMs) + ":" + std::to_string(n);
        was = n;
      }
    return out;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::pair<std::int64_t, int>> samples_;
  std::thread thread_;
};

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
           other: meanDiff(shown, pixels(await decoded('/files/ref60.jpg'))),
           shownVideo: getComputedStyle(document.getElementById('playvid')).display };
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
  // MJPEG plays in the picture; the video player is not on show.
  EXPECT_EQ(p["shownVideo"], "none") << line2;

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

// Five cameras of the recorder service, each starting a new file every
// second: two MJPEG (the test pattern), one H.264 and two H.265 (files read
// again and again at their own pace). For 30 s the page keeps one tile per
// camera, the same element throughout, and each tile's picture goes on
// changing while the files change under it; the browser holds one connection
// per live stream (the MJPEG and H.264 tiles) and at most two more; each
// H.265 tile asks for a snapshot once a second, the next only after the last
// came. A time typed into the recordings list stays there, focused, when the
// list is refreshed with new recordings. A sixth camera, taken out of the
// recorder's config then, keeps its tile, marked offline, with its last
// picture.
TEST_F(ServeBrowserTest, FiveCamerasStayLiveAcrossNewFilesEverySecond) {
  if (qeltest::FindProgram("chromium").empty()) GTEST_SKIP() << "chromium is not installed";
  const std::string root = Path("store");
  fs::create_directories(root);
  ASSERT_TRUE(mediatest::EncodeClip(Path("avc.mkv"), "libx264", 4.0, 25, 25, "320x240", ""));
  ASSERT_TRUE(mediatest::EncodeClip(Path("hevc.mkv"), "libx265", 4.0, 25, 25, "320x240", ""));
  auto camera = [](const std::string& name, int number, const std::string& source,
                   const std::string& extra) {
    return "[[camera]]\nname = \"" + name + "\"\nnumber = " + std::to_string(number) +
           "\nsource = \"" + source + "\"\n" + extra + "\n";
  };
  const std::string five = "[storage]\ndirectory = \"" + root + "\"\nsegment_seconds = 1\n\n" +
                           camera("gate", 1, "pattern:320x240", "rate = 10") +
                           camera("yard", 2, "pattern:320x240", "rate = 10") +
                           camera("door", 3, Path("avc.mkv"), "") +
                           camera("hall", 4, Path("hevc.mkv"), "") +
                           camera("shed", 5, Path("hevc.mkv"), "");
  std::ofstream(Path("recorder.toml")) << five << camera("lane", 6, Path("hevc.mkv"), "");
  recorder_ = qeltest::Child::Spawn({tooltest::kTool, "recorder", "--config", Path("recorder.toml")},
                                    Path("recorder.out"), Path("recorder.err"));
  ServeProcess server(Dir(), {"--dir", root, "--cameras", "8"});
  ASSERT_GT(server.port(), 0);
  // The page's first part done, camera 6 leaves the config; the recorder
  // rereads it on SIGHUP and closes that camera's file.
  const std::string watched = Path("watched"), removed = Path("removed");
  std::thread remover([&] {
    const auto deadline = Clock::now() + std::chrono::seconds(300);
    while (!fs::exists(watched) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ofstream(Path("recorder.toml")) << five;
    recorder_.Kill(SIGHUP);
    std::ofstream(removed).close();
  });

  constexpr int kSeconds = 30;
  const std::string offline = R"JS(
(async () => {
  function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }
  const lane = document.getElementById('cam-6');
  const until = Date.now() + 90000;
  while (Date.now() < until && !lane.classList.contains('offline')) await sleep(200);
  return { same: document.getElementById('cam-6') === lane,
           marked: lane.classList.contains('offline'),
           state: lane.querySelector('.state').textContent,
           picture: lane.querySelector('img').naturalWidth };
})()
)JS";
  const std::string live = R"JS(
(async () => {
  function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }
  performance.setResourceTimingBufferSize(100000);
  const numbers = [1, 2, 3, 4, 5];
  const view = (n) => {
    const e = document.getElementById('cam-' + n);
    return e && e.querySelector('img, video');
  };
  const showing = (v) => v && (v.tagName === 'VIDEO' ? v.currentTime > 0 : v.naturalWidth > 0);
  const until = Date.now() + 90000;
  const all = [...numbers, 6];
  while (Date.now() < until && !all.every((n) => showing(view(n)))) await sleep(200);
  if (!all.every((n) => showing(view(n))))
    return { error: 'not every tile shows a picture', text: document.body.innerText };
  const canvas = document.createElement('canvas');
  canvas.width = 160; canvas.height = 120;
  const g = canvas.getContext('2d', { willReadFrequently: true });
  const look = (v) => {
    if (v.tagName === 'VIDEO') return 'video ' + v.currentTime;
    g.drawImage(v, 0, 0, 160, 120);
    const d = g.getImageData(0, 0, 160, 120).data;
    let h = 2166136261;
    for (let k = 0; k < d.length; k += 3) h = Math.imul(h ^ d[k], 16777619) >>> 0;
    return 'picture ' + h;
  };
  const first = {}, last = {}, changes = {}, files = {}, streams = {}, kinds = {};
  for (const n of numbers) {
    first[n] = document.getElementById('cam-' + n);
    last[n] = look(view(n));
    kinds[n] = view(n).tagName.toLowerCase() + '.' + view(n).className;
    changes[n] = [];
    files[n] = new Set();
    streams[n] = new Set();
  }
  const start = Date.now();
  while (Date.now() - start < )JS" + std::to_string(kSeconds) + R"JS( * 1000) {
    await sleep(250);
    const second = Math.floor((Date.now() - start) / 1000);
    for (const n of numbers) {
      const e = document.getElementById('cam-' + n);
      if (e !== first[n]) return { error: 'the tile of camera ' + n + ' was replaced' };
      files[n].add(e.getAttribute('data-file'));
      if (e.getAttribute('data-recording')) streams[n].add(e.getAttribute('data-recording'));
      const now = look(view(n));
      if (now !== last[n]) changes[n].push(second);
      last[n] = now;
    }
  }
  const end = Date.now();
  const snapshots = {};
  for (const n of numbers)
    snapshots[n] = performance.getEntriesByType('resource')
      .filter((r) => r.name.startsWith(location.origin + snapshotUrl(n) + '&'))
      .map((r) => [r.startTime + performance.timeOrigin, r.responseEnd + performance.timeOrigin])
      .filter(([s]) => s >= start && s < end);

  // A time typed into the list, then two refreshes that bring new rows.
  const input = document.querySelector('#recordings input[type=time]');
  if (!input) return { error: 'no recordings listed', text: document.body.innerText };
  input.focus();
  input.value = '12:34:56';
  input.dispatchEvent(new Event('input', { bubbles: true }));
  const rows = () => document.querySelectorAll('#recordings tr[data-file]').length;
  const before = rows();
  await refreshRecordings();
  await sleep(2000);
  await refreshRecordings();
  const typed = { value: input.value, connected: input.isConnected,
                  focused: document.activeElement === input, before, after: rows() };
  return { start, end, kinds, snapshots, typed,
           tiles: document.querySelectorAll('#grid .cam').length,
           changes, files: Object.fromEntries(numbers.map((n) => [n, files[n].size])),
           streams: Object.fromEntries(numbers.map((n) => [n, streams[n].size])),
           problems: [...document.querySelectorAll('.error, .cam:not(#cam-6) .state')]
                       .map((e) => e.textContent).filter((t) => t) };
})()
)JS";
  std::string out;
  {
    ConnectionSampler connections(server.pid(), server.port());
    const int ran = RunBrowser(server.url() + "/", Path("cameras.png"),
                               {live, "@touch " + watched, "@wait " + removed, offline}, &out);
    if (!fs::exists(watched)) std::ofstream(watched).close();  // the remover goes
    remover.join();
    ASSERT_EQ(ran, 0) << out;
    const std::vector<json> lines = JsonLines(out);
    ASSERT_EQ(lines.size(), 2u) << out;
    const json& r = lines[0];
    ASSERT_TRUE(r.is_object() && r.contains("start")) << out;
    const auto [most, samples] = connections.Most(r["start"].get<std::int64_t>(),
                                                  r["end"].get<std::int64_t>());
    EXPECT_GE(samples, kSeconds * 2);
    // Three live streams (two MJPEG, one H.264) and at most two requests besides.
    EXPECT_GE(most, 3) << out;
    EXPECT_LE(most, 5) << connections.Changes(r["start"].get<std::int64_t>()) << "\n" << out;

    EXPECT_EQ(r["tiles"], 6) << out;
    EXPECT_EQ(r["kinds"]["1"], "img.live");
    EXPECT_EQ(r["kinds"]["2"], "img.live");
    EXPECT_EQ(r["kinds"]["3"], "video.live");
    EXPECT_EQ(r["kinds"]["4"], "img.still");
    EXPECT_EQ(r["kinds"]["5"], "img.still");
    for (int n = 1; n <= 5; ++n) {
      const std::string k = std::to_string(n);
      SCOPED_TRACE("camera " + k);
      // A changed picture in every 5 s of the 30.
      std::set<int> spans;
      for (int second : r["changes"][k])
        if (second < kSeconds) spans.insert(second / 5);
      EXPECT_EQ(spans.size(), static_cast<std::size_t>(kSeconds / 5)) << r["changes"][k].dump();
      // The camera list named more than one file of it meanwhile (it names
      // one only once its first buffer is on the disk, so it misses most
      // files of a second).
      EXPECT_GE(r["files"][k].get<int>(), 2) << out;
    }
    // The MJPEG streams themselves came from one file after another.
    EXPECT_GE(r["streams"]["1"].get<int>(), 10) << out;
    EXPECT_GE(r["streams"]["2"].get<int>(), 10) << out;
    for (const char* k : {"4", "5"}) {
      SCOPED_TRACE(std::string("snapshots of camera ") + k);
      const json& snaps = r["snapshots"][k];
      // Once a second, never more; on a busy machine an answer may take
      // longer. (A request may wait its turn behind the lists, so two may
      // leave less than a second apart, never in a burst.)
      EXPECT_LE(snaps.size(), static_cast<std::size_t>(kSeconds + 1));
      EXPECT_GE(snaps.size(), static_cast<std::size_t>(kSeconds / 4));
      for (std::size_t i = 1; i < snaps.size(); ++i) {
        const double gap = snaps[i][0].get<double>() - snaps[i - 1][0].get<double>();
        EXPECT_GE(gap, 500.0) << i;
        EXPECT_GE(snaps[i][0].get<double>(), snaps[i - 1][1].get<double>() - 1.0)
            << "a snapshot was asked for before the one before it came: " << i;
      }
    }
    const json& typed = r["typed"];
    EXPECT_EQ(typed["value"], "12:34:56") << out;
    EXPECT_TRUE(typed["connected"].get<bool>()) << out;
    EXPECT_TRUE(typed["focused"].get<bool>()) << out;
    EXPECT_GT(typed["after"].get<int>(), typed["before"].get<int>()) << out;
    EXPECT_TRUE(r["problems"].empty()) << out;
    const json& offline = lines[1];
    EXPECT_TRUE(offline["same"].get<bool>()) << out;
    EXPECT_TRUE(offline["marked"].get<bool>()) << out;
    EXPECT_EQ(offline["state"].get<std::string>().rfind("offline since ", 0), 0u) << out;
    EXPECT_EQ(offline["picture"], 320) << out;  // its last picture stays
  }
  if (HasFailure()) {
    const Bytes log = qeltest::ReadFileBytes(Path("recorder.err"));
    ADD_FAILURE() << "the recorder's log:\n" << std::string(log.begin(), log.end());
  }
}

// A recording of 8 minutes of noisy H.264 (about 300 MB, twice what the
// browser buffers for one video) plays at 16 times its speed to its last
// frame: the page reads it no faster than it plays and lets go of what has
// been played, and after a pause of 13 s it goes on to the end. A playback
// the server refuses shows the server's reason. Shown in the browser's own time zone (Asia/Kolkata here, the
// next day there), its start reads back through `snapshot --time` in that
// zone as the recording's first second.
TEST_F(ServeBrowserTest, LongRecordingPlaysToItsEndAtSixteenTimesItsSpeed) {
  if (qeltest::FindProgram("chromium").empty()) GTEST_SKIP() << "chromium is not installed";
  const std::string root = Path("rec");
  fs::create_directories(root);
  mediatest::Clip clip;
  ASSERT_TRUE(mediatest::EncodeClip(Path("noise.mkv"), "libx264", 10.0, 10, 10, "320x240", "",
                                    "-vf noise=alls=40:allf=t+u -qp 14"));
  ASSERT_TRUE(mediatest::DemuxClip(Path("noise.mkv"), &clip));
  ASSERT_EQ(clip.video.size(), 100u);
  constexpr std::size_t kFrames = 4800;  // 480 s at 10 frames/s
  const std::int64_t startUs = *qelavi::serve::ParseTimeUs("2026-03-02T20:00:00Z");
  const std::string path = root + "/long-0001.avi";
  {
    CQelEditAVI2* w = QelEA_Create();
    ASSERT_TRUE(w && w->Init());
    ASSERT_TRUE(w->OpenFile(path.c_str(), false, false));
    ASSERT_TRUE(w->SetFormat(clip.width, clip.height, static_cast<LONG>(qel::MakeFourCC("H264")),
                             1000, 10000, 0, nullptr, nullptr, nullptr));
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < kFrames; ++i) {
      const mediatest::Packet& p = clip.video[i % clip.video.size()];
      qelavi::FrameTime t;
      t.wallUs = startUs + static_cast<std::int64_t>(i) * 100000;
      t.ptsUs = static_cast<std::int64_t>(i) * 100000;
      t.sequence = static_cast<std::uint32_t>(i);
      std::uint8_t rec[qelavi::kFrameTimeSize];
      qelavi::EncodeFrameTime(t, rec);
      Bytes v = p.data;
      bytes += v.size();
      ASSERT_TRUE(w->WriteData(p.key, v.data(), static_cast<LONG>(v.size()), rec, sizeof rec)) << i;
    }
    w->CloseFile();
    w->Release();
    QelEA_Release(w);
    ASSERT_GT(bytes, 250u << 20);
  }
  ServeProcess server(Dir(), {"--dir", root});
  ASSERT_GT(server.port(), 0);

  const std::string playback = R"JS(
(async () => {
  function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }
  const until = Date.now() + 150000;
  let cell = null;
  while (Date.now() < until && !(cell = document.querySelector('#recordings tr[data-file] td')))
    await sleep(100);
  if (!cell) return { error: 'no recording listed', text: document.body.innerText };
  const listed = { start: cell.textContent, day: document.querySelector('#recordings .day').textContent,
                   head: document.querySelector('#recordings th:last-child').textContent };
  // A playback the server refuses says why.
  const error = document.getElementById('playerror');
  play('long', )JS" + std::to_string(startUs - 3600000000LL) + R"JS(, )JS" +
                               std::to_string(startUs - 1800000000LL) + R"JS(, 'H264');
  while (Date.now() < until && !error.textContent) await sleep(50);
  const refused = error.textContent;
  play('long', )JS" + std::to_string(startUs) + R"JS(, null, 'H264');
  const v = document.getElementById('playvid');
  const shownPicture = getComputedStyle(document.getElementById('playimg')).display;
  while (Date.now() < until && !(v.currentTime > 0) && !error.textContent) await sleep(50);
  v.playbackRate = 16;
  let most = 0, paused = false;
  while (Date.now() < until && !v.ended && !error.textContent && !v.error) {
    if (!paused && v.currentTime > 120) {
      // Longer than the server waits for a reader that reads nothing.
      paused = true;
      v.pause();
      await sleep(13000);
      v.play();
    }
    let span = 0;
    for (let i = 0; i < v.buffered.length; ++i) span += v.buffered.end(i) - v.buffered.start(i);
    most = Math.max(most, span);
    await sleep(100);
  }
  return { listed, refused, paused, shownPicture, ended: v.ended, time: v.currentTime, most, rate: v.playbackRate,
           error: error.textContent, media: v.error ? v.error.message : null,
           at: document.getElementById('playat').textContent };
})()
)JS";
  std::string out;
  ASSERT_EQ(RunBrowser(server.url() + "/", Path("long.png"), {playback}, &out, "TZ=Asia/Kolkata"), 0)
      << out;
  const std::vector<json> lines = JsonLines(out);
  ASSERT_EQ(lines.size(), 1u) << out;
  const json& r = lines[0];
  ASSERT_TRUE(r.is_object() && r.contains("ended")) << out;
  EXPECT_EQ(r["refused"], "playback: camera long recorded nothing in that time") << out;
  EXPECT_EQ(r["error"], "") << out;
  EXPECT_TRUE(r["media"].is_null()) << out;
  EXPECT_EQ(r["rate"], 16) << out;
  EXPECT_TRUE(r["paused"].get<bool>()) << out;
  // H.264 plays in the video player; the picture is not on show.
  EXPECT_EQ(r["shownPicture"], "none") << out;
  EXPECT_TRUE(r["ended"].get<bool>()) << out;
  // The last frame is on show from 479.9 s.
  EXPECT_GE(r["time"].get<double>(), 479.8) << out;
  // What was buffered at once: the stretch ahead the page reads and the
  // seconds behind it keeps, never the 480 s.
  EXPECT_LT(r["most"].get<double>(), 150.0) << out;
  EXPECT_GT(r["most"].get<double>(), 5.0) << out;

  // 20:00:00Z is 01:30:00 of the next day in Kolkata, and the page says so.
  const json& listed = r["listed"];
  EXPECT_EQ(listed["start"], "01:30:00 GMT+5:30") << out;
  EXPECT_NE(listed["day"].get<std::string>().find("March 3, 2026"), std::string::npos) << out;
  EXPECT_NE(listed["head"].get<std::string>().find("GMT+5:30"), std::string::npos) << out;
  EXPECT_NE(r["at"].get<std::string>().find("GMT+5:30"), std::string::npos) << out;
  // The time read off the page, given to the tool in the same zone, is the
  // recording's first second.
  const std::string clock = listed["start"].get<std::string>().substr(0, 8);
  ASSERT_EQ(qeltest::RunCommand("TZ=Asia/Kolkata " + qeltest::ShellQuote(tooltest::kTool) +
                                    " snapshot " + qeltest::ShellQuote(path) + " --time 2026-03-03T" +
                                    clock + ".55 -o " + qeltest::ShellQuote(Path("at.jpg")),
                                &out),
            0) << out;
  EXPECT_NE(out.find("2026-03-02T20:00:00.500000Z"), std::string::npos) << out;
}

}  // namespace
