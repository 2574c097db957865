// What comes out of camera recordings through the tool: `export` of a
// wall-clock range across segments, `snapshot` of H.264/H.265 frames,
// `follow` as recorded and in MPEG-TS, and the wall-clock times of `info`;
// every output read back by ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "boundary/interfaces.h"
#include "support/media_test_util.h"
#include "recording/wall_index.h"
#include "support/tool_test_util.h"

namespace {

using mediatest::Bytes;
using mediatest::Clip;
using qeltest::ShellQuote;
using mediatest::PacketHashes;
using mediatest::Shell;
using tooltest::Tool;

constexpr std::int64_t kT0 = 1798168500000000;  // 2026-12-25T03:15:00Z
constexpr std::int64_t kFrameUs = 40000;        // 25 fps
constexpr std::size_t kGop = 10;
constexpr std::size_t kSegmentFrames = 50;      // 2 s

std::string At(std::int64_t us) { return qelavi::FormatWallTime(us); }

void WriteAll(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::vector<std::string> ClipHashes(const Clip& clip, std::size_t first, std::size_t last,
                                    const std::string& scratch) {
  Bytes raw;
  for (std::size_t i = first; i <= last; ++i)
    raw.insert(raw.end(), clip.video[i].data.begin(), clip.video[i].data.end());
  const std::string codec = clip.fourcc == "HEVC" ? "hevc" : "h264";
  WriteAll(scratch, raw);
  return PacketHashes(scratch, codec, "-f " + codec);
}

struct VideoPackets {
  std::vector<double> pts;
  std::string keys;
  std::string codec;
  std::vector<std::string> streams;  // codec names of all streams
};

VideoPackets Probe(const std::string& path) {
  VideoPackets p;
  std::istringstream in(Shell("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,flags "
                            "-of csv=p=0 " + ShellQuote(path)));
  for (std::string line; std::getline(in, line);) {
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    p.pts.push_back(std::stod(line.substr(0, comma)));
    p.keys += line[comma + 1] == 'K' ? 'K' : '_';
  }
  std::istringstream s(Shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " +
                           ShellQuote(path)));
  for (std::string line; std::getline(s, line);)
    if (!line.empty()) p.streams.push_back(line);
  if (!p.streams.empty()) p.codec = p.streams[0];
  return p;
}

std::string Keys(const Clip& c, std::size_t first, std::size_t last) {
  std::string k;
  for (std::size_t i = first; i <= last; ++i) k += c.video[i].key ? 'K' : '_';
  return k;
}

// Frame n of a file as ffmpeg decodes it, in RGB.
Bytes DecodedFrame(const std::string& path, std::size_t n, const std::string& format = "") {
  const std::string raw = path + ".frame" + std::to_string(n) + ".rgb";
  Shell("ffmpeg -nostdin -v error -y " + format + " -i " + ShellQuote(path) + " -vf " +
      ShellQuote("select=eq(n\\," + std::to_string(n) + ")") +
      " -vframes 1 -f rawvideo -pix_fmt rgb24 " + ShellQuote(raw));
  return qeltest::ReadFileBytes(raw);
}

double MeanAbsDiff(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / static_cast<double>(a.size());
}

class CameraOutputTest : public qeltest::QelTest {
 protected:
  void SetUp() override {
    QelTest::SetUp();
    // 6 s of H.264 with AAC: three 2 s segments of one camera, contiguous
    // on the wall clock.
    const std::string mkv = Path("source.mkv");
    ASSERT_TRUE(mediatest::EncodeClip(mkv, "libx264", 6.0, 25, kGop, "320x240", "aac"));
    ASSERT_TRUE(mediatest::DemuxClip(mkv, &clip_));
    clip_.rate = 25;
    ASSERT_EQ(clip_.video.size(), 3 * kSegmentFrames);
    for (std::size_t s = 0; s < 3; ++s) {
      segments_.push_back(Path("cam-" + std::to_string(s) + ".avi"));
      mediatest::RecordingPlan plan;
      plan.first = s * kSegmentFrames;
      plan.count = kSegmentFrames;
      plan.startWallUs = kT0 + static_cast<std::int64_t>(plan.first) * kFrameUs;
      ASSERT_TRUE(mediatest::WriteRecording(segments_.back(), clip_, plan));
    }
  }
  std::string Segments() const {
    std::string s;
    // Given newest first: export orders them by time.
    for (auto it = segments_.rbegin(); it != segments_.rend(); ++it) s += " " + ShellQuote(*it);
    return s;
  }
  Clip clip_;
  std::vector<std::string> segments_;
};

TEST_F(CameraOutputTest, ExportJoinsThreeSegmentsOverAWallClockRange) {
  // The clip as a camera recording of it: `record --input` of the file
  // ffmpeg made, cut into three 2 s segments at its key frames, on the
  // file's own timeline from the moment record opened it.
  std::string printed;
  ASSERT_EQ(Tool("record " + ShellQuote(Path("rec.avi")) + " --input " + ShellQuote(Path("source.mkv")) +
                     " --segment-seconds 2", &printed), 0) << printed;
  std::string recorded;
  std::int64_t t0 = 0;
  for (int n = 3; n >= 1; --n) {  // given newest first: export orders them by time
    const std::string seg = Path("rec-000" + std::to_string(n) + ".avi");
    recorded += " " + ShellQuote(seg);
    ASSERT_EQ(Tool("info --json " + ShellQuote(seg), &printed, false), 0) << printed;
    const auto j = nlohmann::json::parse(printed);
    ASSERT_EQ(j["wall_clock"]["last_us"].get<std::int64_t>() - j["wall_clock"]["first_us"].get<std::int64_t>(),
              static_cast<std::int64_t>(kSegmentFrames - 1) * kFrameUs) << seg;
    if (n == 1) t0 = j["wall_clock"]["first_us"].get<std::int64_t>();
  }
  // From 1.3 s (inside the first segment; its key frame at or before is
  // frame 30 at 1.2 s) to 5.5 s (inside the third: the last frame before it
  // is frame 137 at 5.48 s).
  const std::int64_t from = t0 + 1300000, to = t0 + 5500000;
  const std::size_t first = 30, last = 137;
  for (const char* ext : {"mp4", "mkv"}) {
    SCOPED_TRACE(ext);
    const std::string out = Path(std::string("range.") + ext);
    ASSERT_EQ(Tool("export" + recorded + " --from " + At(from) + " --to " + At(to) + " -o " +
                       ShellQuote(out), &printed, false), 0) << printed;
    EXPECT_NE(printed.find("from 3 recordings"), std::string::npos) << printed;
    EXPECT_NE(printed.find(At(t0 + first * kFrameUs) + " to " + At(t0 + last * kFrameUs)),
              std::string::npos) << printed;

    VideoPackets p = Probe(out);
    EXPECT_EQ(p.codec, "h264");
    ASSERT_EQ(p.streams.size(), 2u);
    EXPECT_EQ(p.streams[1], "aac");
    ASSERT_EQ(p.pts.size(), last - first + 1);
    EXPECT_EQ(p.keys, Keys(clip_, first, last));
    // The start lies within one GOP before --from, the last frame within
    // one frame before --to, and the frames follow each other one interval
    // apart, across the joins of the segments too.
    const double fromS = 1.3 - 1.2, toS = 5.5 - 1.2;  // from and to on the output's clock
    EXPECT_EQ(p.pts.front(), 0.0);
    EXPECT_LE(fromS - p.pts.front(), kGop * 0.04);
    EXPECT_GT(toS - p.pts.back(), 0.0);
    EXPECT_LE(toS - p.pts.back(), 0.04 + 1e-6);
    for (std::size_t i = 1; i < p.pts.size(); ++i)
      ASSERT_NEAR(p.pts[i] - p.pts[i - 1], 0.04, 0.0015) << "between output frames " << i - 1
                                                         << " and " << i;
    const std::string duration = Shell("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                                     ShellQuote(out));
    // The whole file runs to --to, and past it by no more than the last
    // audio block that starts before --to (1024 samples at 8 kHz, as the
    // camera sent them).
    EXPECT_GE(std::stod(duration), toS - 0.04) << duration;
    EXPECT_LE(std::stod(duration), toS + 1024.0 / 8000 + 1e-3) << duration;

    EXPECT_EQ(PacketHashes(out, "h264"), ClipHashes(clip_, first, last, out + ".h264"));
    // Video and audio decode without a complaint.
    EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i " + ShellQuote(out) + " -f null -"), "");
  }
}

TEST_F(CameraOutputTest, ExportRefusesWhatItCannotDo) {
  std::string out;
  ASSERT_EQ(Tool("record " + ShellQuote(Path("pattern.avi")) + " -n 5", &out), 0) << out;
  struct Case {
    std::string args;
    int code;
    std::string says;
  };
  const std::string range = " --from " + At(kT0 + 100000) + " --to " + At(kT0 + 200000);
  const Case kCases[] = {
      {Segments() + " --from " + At(kT0 - 60000000) + " --to " + At(kT0 - 1) + " -o " +
           ShellQuote(Path("x.mp4")),
       1, "nothing recorded from " + At(kT0 - 60000000) + " to " + At(kT0 - 1) + "; the 3 files cover " +
              At(kT0) + " to " + At(kT0 + 149 * kFrameUs) + "\n"},
      {" " + ShellQuote(segments_[1]) + " --from " + At(kT0) + " --to " + At(kT0 + 1000000) + " -o " +
           ShellQuote(Path("x.mp4")),
       1, "; the file covers " + At(kT0 + 50 * kFrameUs) + " to " + At(kT0 + 99 * kFrameUs) + "\n"},
      {Segments() + " --from " + At(kT0 + 6000000) + " --to " + At(kT0 + 9000000) + " -o " +
           ShellQuote(Path("x.mp4")),
       1, "nothing recorded from"},
      {Segments() + " --from yesterday --to " + At(kT0) + " -o " + ShellQuote(Path("x.mp4")), 2,
       "'yesterday' is not a time"},
      {Segments() + " --from " + At(kT0 + 2000000) + " --to " + At(kT0 + 1000000) + " -o " +
           ShellQuote(Path("x.mp4")),
       2, "is not after --from"},
      {Segments() + range + " -o " + ShellQuote(Path("x.avi")), 2, "must end in .mp4 or .mkv"},
      {" " + ShellQuote(Path("pattern.avi")) + range + " -o " + ShellQuote(Path("x.mp4")), 1,
       "carry no capture times"},
      {" " + ShellQuote(Path("missing.avi")) + range + " -o " + ShellQuote(Path("x.mp4")), 1,
       "missing.avi"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args);
    std::string said;
    EXPECT_EQ(Tool("export" + c.args, &said), c.code) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  }
  EXPECT_FALSE(std::ifstream(Path("x.mp4")).good());

  // An existing output is replaced only when asked to.
  const std::string kept = Path("kept.mp4");
  qeltest::WriteFileBytes(kept, {'k', 'e', 'p', 't'});
  std::string said;
  EXPECT_EQ(Tool("export" + Segments() + range + " -o " + ShellQuote(kept), &said), 1);
  EXPECT_NE(said.find("kept.mp4 exists; give -y (--overwrite) to replace it"), std::string::npos) << said;
  EXPECT_EQ(qeltest::ReadFileBytes(kept), (Bytes{'k', 'e', 'p', 't'}));
  EXPECT_EQ(Tool("export" + Segments() + range + " -y -o " + ShellQuote(kept), &said), 0) << said;
  EXPECT_EQ(Probe(kept).codec, "h264");
}

TEST_F(CameraOutputTest, ExportReportsEachGapInTheRange) {
  // One camera's day with holes: 1.2 s of gap frames inside the first
  // segment (frames 12 to 41: the source paused), then 61 s without a
  // recording before the second, which ends 5 s before --to.
  const std::string a = Path("gap-a.avi"), b = Path("gap-b.avi");
  mediatest::RecordingPlan pa;
  pa.count = kSegmentFrames;
  pa.startWallUs = kT0;
  for (std::size_t g = 12; g <= 41; ++g) pa.gaps.push_back(g);
  ASSERT_TRUE(mediatest::WriteRecording(a, clip_, pa));
  mediatest::RecordingPlan pb;
  pb.first = kSegmentFrames;
  pb.count = kSegmentFrames;
  const std::int64_t aEnd = kT0 + static_cast<std::int64_t>(kSegmentFrames) * kFrameUs;
  pb.startWallUs = aEnd + 61000000;
  ASSERT_TRUE(mediatest::WriteRecording(b, clip_, pb));
  const std::int64_t bEnd = pb.startWallUs + static_cast<std::int64_t>(kSegmentFrames) * kFrameUs;

  struct Case {
    const char* what;
    std::int64_t from, to;
    std::vector<std::string> gaps;
  };
  const Case kCases[] = {
      {"both holes and the end", kT0, bEnd + 5000000,
       {"  gap of 1.2 s from " + At(kT0 + 12 * kFrameUs) + " to " + At(kT0 + 42 * kFrameUs),
        "  gap of 61 s from " + At(aEnd) + " to " + At(pb.startWallUs),
        "  gap of 5.0 s from " + At(bEnd) + " to " + At(bEnd + 5000000)}},
      {"a range that starts before the recordings", kT0 - 3000000, kT0 + 10 * kFrameUs,
       {"  gap of 3.0 s from " + At(kT0 - 3000000) + " to " + At(kT0)}},
      {"a range within the second segment", pb.startWallUs + 400000, bEnd, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string out = Path("gaps.mkv");
    std::string said;
    ASSERT_EQ(Tool("export " + ShellQuote(b) + " " + ShellQuote(a) + " --from " + At(c.from) +
                       " --to " + At(c.to) + " -y -o " + ShellQuote(out), &said, false), 0)
        << said;
    std::vector<std::string> gaps;
    std::istringstream lines(said);
    for (std::string l; std::getline(lines, l);)
      if (l.find("gap of") != std::string::npos) gaps.push_back(l);
    EXPECT_EQ(gaps, c.gaps) << said;
  }
}

TEST_F(CameraOutputTest, InfoShowsTheFirstAndLastCaptureTimes) {
  std::string out;
  ASSERT_EQ(Tool("info " + ShellQuote(segments_[1]), &out), 0) << out;
  const std::int64_t first = kT0 + 50 * kFrameUs, last = kT0 + 99 * kFrameUs;
  EXPECT_NE(out.find("  wall clock  " + At(first) + " to " + At(last) + " (1.960 s)\n"),
            std::string::npos) << out;
  ASSERT_EQ(Tool("info --json " + ShellQuote(segments_[1]), &out, false), 0) << out;
  auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["wall_clock"]["first_us"].get<std::int64_t>(), first);
  EXPECT_EQ(j["wall_clock"]["last_us"].get<std::int64_t>(), last);
  EXPECT_EQ(j["wall_clock"]["first"], At(first));

  // The test pattern's frames carry no capture times.
  ASSERT_EQ(Tool("record " + ShellQuote(Path("pattern.avi")) + " -n 3", &out), 0) << out;
  ASSERT_EQ(Tool("info " + ShellQuote(Path("pattern.avi")), &out), 0) << out;
  EXPECT_EQ(out.find("wall clock"), std::string::npos) << out;
  ASSERT_EQ(Tool("info --json " + ShellQuote(Path("pattern.avi")), &out, false), 0) << out;
  EXPECT_TRUE(nlohmann::json::parse(out)["wall_clock"].is_null());
}

TEST_F(CameraOutputTest, SnapshotDecodesFromTheKeyFrameBefore) {
  // An H.265 recording too: 1 s, key frames every 10.
  Clip hevc;
  const std::string mkv = Path("hevc.mkv");
  ASSERT_TRUE(mediatest::EncodeClip(mkv, "libx265", 1.0, 25, kGop, "320x240", ""));
  ASSERT_TRUE(mediatest::DemuxClip(mkv, &hevc));
  hevc.rate = 25;
  const std::string hevcAvi = Path("hevc.avi");
  mediatest::RecordingPlan plan;
  plan.count = hevc.video.size();
  plan.startWallUs = kT0;
  ASSERT_TRUE(mediatest::WriteRecording(hevcAvi, hevc, plan));

  struct Case {
    std::string file;
    std::size_t frame;      // not a key frame
    std::size_t otherFrame; // the key frame before it: a different picture
  };
  const Case kCases[] = {{segments_[0], 37, 30}, {hevcAvi, 13, 10}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    const std::string jpg = Path("snap-" + std::to_string(c.frame) + ".jpg");
    std::string out;
    ASSERT_EQ(Tool("snapshot " + ShellQuote(c.file) + " --frame " + std::to_string(c.frame) + " -o " +
                       ShellQuote(jpg), &out), 0) << out;
    EXPECT_NE(out.find("frame " + std::to_string(c.frame) + " at " + At(kT0 + c.frame * kFrameUs)),
              std::string::npos) << out;
    EXPECT_NE(out.find("decoded from key frame " + std::to_string(c.otherFrame)), std::string::npos)
        << out;
    // Our JPEG against ffmpeg's own decode of the same frame: close (JPEG
    // loses a little), and clearly closer than to the frame before it or
    // the key frame's picture.
    const Bytes ours = DecodedFrame(jpg, 0);
    const double same = MeanAbsDiff(ours, DecodedFrame(c.file, c.frame));
    const double other = MeanAbsDiff(ours, DecodedFrame(c.file, c.otherFrame));
    const double previous = MeanAbsDiff(ours, DecodedFrame(c.file, c.frame - 1));
    EXPECT_LT(same, 3.5);
    EXPECT_GT(previous, same + 1) << same;
    EXPECT_GT(other, 2 * same + 1);

    // The same frame by its capture time, 10 ms into its interval.
    const std::string byTime = Path("time-" + std::to_string(c.frame) + ".jpg");
    ASSERT_EQ(Tool("snapshot " + ShellQuote(c.file) + " --time " +
                       At(kT0 + c.frame * kFrameUs + 10000) + " -o " + ShellQuote(byTime), &out), 0)
        << out;
    EXPECT_EQ(qeltest::ReadFileBytes(byTime), qeltest::ReadFileBytes(jpg));
  }
  std::string out;
  EXPECT_EQ(Tool("snapshot " + ShellQuote(segments_[0]) + " --time " + At(kT0 + 2000000) + " -o " +
                     ShellQuote(Path("none.jpg")), &out), 1);
  EXPECT_NE(out.find("no frame at " + At(kT0 + 2000000) + "; the recording covers " + At(kT0) +
                     " to " + At(kT0 + 49 * kFrameUs)), std::string::npos) << out;
  EXPECT_EQ(Tool("snapshot " + ShellQuote(segments_[0]) + " --time 12:00 -o " +
                     ShellQuote(Path("none.jpg")), &out), 2);

  // Frames that are no H.264 at all give one clear line and no image.
  Clip junk = clip_;
  for (auto& v : junk.video) v.data.assign(v.data.size(), 0xA5);
  junk.audioTag = 0;
  mediatest::RecordingPlan junkSpec;
  junkSpec.count = 20;
  junkSpec.startWallUs = kT0;
  ASSERT_TRUE(mediatest::WriteRecording(Path("junk.avi"), junk, junkSpec));
  EXPECT_EQ(Tool("snapshot " + ShellQuote(Path("junk.avi")) + " --frame 15 -o " +
                     ShellQuote(Path("junk.jpg")), &out), 1);
  EXPECT_NE(out.find("junk.avi: frame 15: "), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_FALSE(qeltest::FileExists(Path("junk.jpg")));
}

TEST_F(CameraOutputTest, FollowWritesTheStreamAsRecordedOrInMpegTs) {
  const std::string raw = Path("follow.h264"), ts = Path("follow.ts");
  std::string out;
  ASSERT_EQ(Tool("follow " + ShellQuote(segments_[0]) + " -o " + ShellQuote(raw), &out), 0) << out;
  Bytes want;
  for (std::size_t i = 0; i < kSegmentFrames; ++i)
    want.insert(want.end(), clip_.video[i].data.begin(), clip_.video[i].data.end());
  EXPECT_EQ(qeltest::ReadFileBytes(raw), want);

  // --now starts at the newest key frame, where a decoder can start.
  ASSERT_EQ(Tool("follow " + ShellQuote(segments_[0]) + " --now -o " + ShellQuote(raw), &out), 0) << out;
  want.clear();
  for (std::size_t i = kSegmentFrames - kGop; i < kSegmentFrames; ++i)
    want.insert(want.end(), clip_.video[i].data.begin(), clip_.video[i].data.end());
  ASSERT_TRUE(clip_.video[kSegmentFrames - kGop].key);
  EXPECT_EQ(qeltest::ReadFileBytes(raw), want);

  ASSERT_EQ(Tool("follow " + ShellQuote(segments_[0]) + " --mux mpegts -o " + ShellQuote(ts), &out), 0)
      << out;
  VideoPackets p = Probe(ts);
  EXPECT_EQ(p.codec, "h264");
  EXPECT_EQ(p.keys, Keys(clip_, 0, kSegmentFrames - 1));
  ASSERT_EQ(p.pts.size(), kSegmentFrames);
  EXPECT_NEAR(p.pts.back() - p.pts.front(), 49 * 0.04, 0.002);
  EXPECT_EQ(PacketHashes(ts, "h264"), ClipHashes(clip_, 0, kSegmentFrames - 1, ts + ".h264"));
  EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i " + ShellQuote(ts) + " -f null -"), "");

  // MJPEG has no place in MPEG-TS.
  ASSERT_EQ(Tool("record " + ShellQuote(Path("pattern.avi")) + " -n 3", &out), 0) << out;
  EXPECT_EQ(Tool("follow " + ShellQuote(Path("pattern.avi")) + " --mux mpegts -o " +
                     ShellQuote(Path("p.ts")), &out), 1);
  EXPECT_NE(out.find("--mux mpegts takes H.264, H.265 or MPEG-4 video, not 'MJPG'"), std::string::npos)
      << out;
}

TEST_F(CameraOutputTest, FollowingALiveCameraNowStartsAtAKeyFrameInMpegTs) {
  // Large frames (high quality, 640x480), so the writer's staging buffers
  // reach the disk, and the live index, while the camera records.
  Clip big;
  const std::string mkv = Path("big.mkv");
  ASSERT_TRUE(mediatest::EncodeClip(mkv, "libx264", 6.0, 25, kGop, "640x480", "", "-crf 4"));
  ASSERT_TRUE(mediatest::DemuxClip(mkv, &big));
  ASSERT_EQ(big.video.size(), 150u);
  const std::string file = Path("live.avi");
  std::atomic<bool> firstPart{false};
  std::atomic<bool> ok{true};
  // The camera: 100 frames at once, the rest at its own pace.
  std::thread camera([&] {
    CQelEditAVI2* w = QelEA_Create();
    bool good = w && w->Init();
    if (good) static_cast<CQelEditAVI2Ex*>(w)->ExCommand(QEA_EXCMD_SET_CAMERA, 11, nullptr, 0);
    good = good && w->OpenFile(file.c_str(), false, false) &&
           w->SetFormat(big.width, big.height, static_cast<LONG>(qel::MakeFourCC("H264")), 1000, 25000, 0,
                        nullptr, nullptr, nullptr);
    for (std::size_t i = 0; good && i < big.video.size(); ++i) {
      qelavi::FrameTime t;
      t.wallUs = kT0 + static_cast<std::int64_t>(i) * kFrameUs;
      std::uint8_t rec[qelavi::kFrameTimeSize];
      qelavi::EncodeFrameTime(t, rec);
      Bytes v = big.video[i].data;
      good = w->WriteData(big.video[i].key, v.data(), static_cast<LONG>(v.size()), rec, sizeof rec);
      if (i == 99) firstPart = true;
      if (i >= 100) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    firstPart = true;
    if (w) {
      w->CloseFile();
      w->Release();
      QelEA_Release(w);
    }
    ok = good;
  });
  while (!firstPart) std::this_thread::yield();
  const std::string ts = Path("live.ts");
  std::string out;
  const int rc = Tool("follow --camera 11 --now -n 5 --mux mpegts -o " + ShellQuote(ts), &out);
  camera.join();
  ASSERT_TRUE(ok);
  ASSERT_EQ(rc, 0) << out;

  // Five frames from a key frame after the recording's first, timed by
  // their capture times.
  VideoPackets p = Probe(ts);
  ASSERT_EQ(p.pts.size(), 5u);
  EXPECT_EQ(p.keys[0], 'K');
  for (std::size_t i = 1; i < p.pts.size(); ++i) EXPECT_NEAR(p.pts[i] - p.pts[i - 1], 0.04, 0.0015);
  std::vector<std::string> have = PacketHashes(ts, "h264");
  ASSERT_EQ(have.size(), 5u);
  const std::vector<std::string> all = ClipHashes(big, 0, big.video.size() - 1, ts + ".h264");
  ASSERT_EQ(all.size(), big.video.size());
  std::size_t k = 1;
  while (k + 5 <= all.size() && all[k] != have[0]) ++k;
  ASSERT_LE(k + 5, all.size());
  EXPECT_TRUE(big.video[k].key) << k << " " << out;
  EXPECT_EQ(have, std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(k),
                                           all.begin() + static_cast<std::ptrdiff_t>(k + 5)));
  EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i " + ShellQuote(ts) + " -f null -"), "");
}

// A camera that sends B-frames: `follow --mux mpegts` of its recording,
// from the file and from the live reader while it is written, keeps the
// frames in the order they are stored and times each packet with its
// decoding and presentation time.
TEST_F(CameraOutputTest, FollowInMpegTsKeepsBFramesInOrderWithTheirTimes) {
  // Large frames, so that the writer's staging buffers reach the disk and
  // the live index while the camera records.
  const std::string src = Path("b.ts");
  ASSERT_EQ(qeltest::RunCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=640x480:rate=25 -t 6 "
                                "-pix_fmt yuv420p -c:v libx264 -bf 2 -g 10 -crf 4 -f mpegts " +
                                ShellQuote(src)), 0);
  Clip clip;
  ASSERT_TRUE(mediatest::DemuxClip(src, &clip));
  ASSERT_EQ(clip.video.size(), 150u);
  const std::string file = Path("b.avi");
  std::atomic<bool> firstPart{false};
  std::atomic<bool> ok{true};
  // The camera: 100 frames at once, the rest at its own pace.
  std::thread camera([&] {
    CQelEditAVI2* w = QelEA_Create();
    bool good = w && w->Init();
    if (good) static_cast<CQelEditAVI2Ex*>(w)->ExCommand(QEA_EXCMD_SET_CAMERA, 12, nullptr, 0);
    good = good && w->OpenFile(file.c_str(), false, false) &&
           w->SetFormat(clip.width, clip.height, static_cast<LONG>(qel::MakeFourCC("H264")), 1000, 25000,
                        0, nullptr, nullptr, nullptr);
    for (std::size_t i = 0; good && i < clip.video.size(); ++i) {
      qelavi::FrameTime t;
      t.wallUs = kT0 + clip.video[i].dtsUs;
      t.ptsUs = clip.video[i].ptsUs;
      t.ptsOffsetUs = clip.video[i].ptsUs - clip.video[i].dtsUs;
      std::uint8_t rec[qelavi::kFrameTimeMaxSize];
      const std::size_t n = qelavi::EncodeFrameTimeWithOffset(t, rec);
      Bytes v = clip.video[i].data;
      good = w->WriteData(clip.video[i].key, v.data(), static_cast<LONG>(v.size()), rec,
                          static_cast<LONG>(n));
      if (i == 99) firstPart = true;
      if (i >= 100) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    firstPart = true;
    if (w) {
      w->CloseFile();
      w->Release();
      QelEA_Release(w);
    }
    ok = good;
  });
  while (!firstPart) std::this_thread::yield();
  const std::string live = Path("b-live.ts"), whole = Path("b-whole.ts");
  std::string out;
  const int rc = Tool("follow --camera 12 --now -n 10 --mux mpegts -o " + ShellQuote(live), &out);
  camera.join();
  ASSERT_TRUE(ok);
  ASSERT_EQ(rc, 0) << out;
  ASSERT_EQ(Tool("follow " + ShellQuote(file) + " --mux mpegts -o " + ShellQuote(whole), &out), 0) << out;

  const std::vector<std::string> all = ClipHashes(clip, 0, clip.video.size() - 1, whole + ".h264");
  ASSERT_EQ(all.size(), clip.video.size());
  for (const std::string& ts : {live, whole}) {
    SCOPED_TRACE(ts);
    const std::vector<std::string> have = PacketHashes(ts, "h264");
    ASSERT_FALSE(have.empty());
    std::size_t k = 0;
    while (k + have.size() <= all.size() && all[k] != have[0]) ++k;
    ASSERT_LE(k + have.size(), all.size());
    EXPECT_EQ(have, std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(k),
                                             all.begin() + static_cast<std::ptrdiff_t>(k + have.size())));
    std::istringstream in(Shell("ffprobe -v error -select_streams v:0 -show_entries "
                                "packet=pts_time,dts_time -of csv=p=0 " + ShellQuote(ts)));
    std::vector<std::pair<double, double>> times;  // pts, dts
    for (std::string line; std::getline(in, line);) {
      const auto comma = line.find(',');
      if (comma != std::string::npos)
        times.emplace_back(std::stod(line.substr(0, comma)), std::stod(line.substr(comma + 1)));
    }
    ASSERT_EQ(times.size(), have.size());
    int stepsBack = 0;
    for (std::size_t i = 0; i < times.size(); ++i) {
      const auto& v = clip.video[k + i];
      EXPECT_NEAR(times[i].first - times[i].second, static_cast<double>(v.ptsUs - v.dtsUs) / 1e6, 0.0011)
          << "packet " << i;
      EXPECT_NEAR(times[i].second - times[0].second,
                  static_cast<double>(v.dtsUs - clip.video[k].dtsUs) / 1e6, 0.0011) << "packet " << i;
      if (i > 0) stepsBack += times[i].first < times[i - 1].first;
    }
    EXPECT_GT(stepsBack, 0);
    EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i " + ShellQuote(ts) + " -f null -"), "");
  }
}

}  // namespace
