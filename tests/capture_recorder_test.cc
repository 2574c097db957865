// CaptureLoop driven in the process, from files ffmpeg makes: gaps in the
// camera's timestamps become flagged zero-length frames on a steady
// timeline; segments end at key frames after their length and before their
// size limit without losing a packet; Stop() and Status() work from another
// thread while Run() records.
#include "capture/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/tool_camera_test_util.h"

namespace {

using namespace cameratest;
using qelavi::CaptureLoop;
using qelavi::CaptureOptions;
using qelavi::CaptureSegment;

// Each test builds its source with Make(), passes Options() to a CaptureLoop, and checks what the
// callbacks collected against the source file.
class CaptureLoopFileTest : public qeltest::QelTest {
 protected:
  // Encodes 25 fps test frames into an MPEG-TS file. With -bf 0 there are no B-frames, so packets
  // are stored in display order. A failed ffmpeg run is recorded by EXPECT, and the path is still
  // returned.
  std::string Make(const std::string& name, const std::string& args) {
    const std::string p = Path(name);
    EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25 " + args +
                         " -c:v libx264 -bf 0 -f mpegts " + ShellQuote(p)),
              0);
    return p;
  }
  // The callbacks capture this, so a loop built from these options must not outlive the fixture.
  // The path depends on the segment number alone.
  CaptureOptions Options(const std::string& source) {
    CaptureOptions o;
    o.source.url = source;
    o.pathFor = [this](int n, std::int64_t, std::string*) {
      return Path("seg" + std::to_string(n) + ".avi");
    };
    o.segmentClosed = [this](const CaptureSegment& s) { closed_.push_back(s); };
    o.log = [this](const std::string& l) { lines_.push_back(l); };
    return o;
  }
  // No lock guards these vectors, so the tests read closed_ only once Run() has returned or its
  // thread is joined.
  std::vector<CaptureSegment> closed_;
  std::vector<std::string> lines_;
};

TEST_F(CaptureLoopFileTest, GapsBecomeFlaggedEmptyFramesOnASteadyTimeline) {
  // 2 s at 25 fps gives frames 0 to 49, and select removes 20 to 29. Passthrough keeps ffmpeg from
  // filling the hole with duplicates.
  const std::string src = Make("gap.ts", "-t 2 -g 10 -vf \"select='not(between(n\\,20\\,29))'\" "
                                         "-fps_mode passthrough");
  CaptureLoop rec(Options(src));
  ASSERT_TRUE(rec.Run());
  ASSERT_EQ(closed_.size(), 1u);
  EXPECT_EQ(closed_[0].frames, 50u);
  // The segment's 50 frames include the 10 fillers, while framesWritten counts just the 40 real
  // ones.
  EXPECT_EQ(closed_[0].gapFrames, 10u);
  EXPECT_EQ(rec.Status().gapFrames, 10u);
  EXPECT_EQ(rec.Status().framesWritten, 40u);

  const std::string file = closed_[0].path;
  const std::vector<Bytes> video = tooltest::VideoPayloads(qeltest::ReadFileBytes(file));
  const std::vector<TimeRecord> times = TimeRecords(file);
  ASSERT_EQ(video.size(), 50u);
  ASSERT_EQ(times.size(), 50u);
  for (std::size_t i = 0; i < times.size(); ++i) {
    const bool gap = i >= 20 && i < 30;
    EXPECT_EQ(times[i].flags, gap ? 1 : 0) << i;
    EXPECT_EQ(video[i].empty(), gap) << i;
    // One frame at 25 fps lasts 40000 us, so frame 30, the first after the gap, must sit at
    // 1200000 us.
    EXPECT_EQ(times[i].wallUs - times[0].wallUs, static_cast<std::int64_t>(i) * 40000) << i;
  }
  EXPECT_EQ(VideoHashes(file), VideoHashes(src));  // ffmpeg skips the empty frames
  EXPECT_EQ(DecodeErrors(file), "");
}

TEST_F(CaptureLoopFileTest, SegmentsEndAtKeyFramesWithoutLosingAPacket) {
  const std::string src = Make("src.ts", "-t 4 -g 10 -b:v 2M");
  const std::uint64_t srcBytes = qeltest::FileLength(src);
  struct Case {
    const char* name;
    double segmentSeconds;
    std::uint64_t maxBytes;
  };
  // With a key frame every 10 frames, a 1 s segment reaches its length at frame 25 and ends at
  // frame 30. The size case sets the length to 0, leaving the limit to force the splits.
  const Case cases[] = {
      {"by time", 1.0, 0xFFFFFFFFull},
      {"by size", 0, srcBytes / 3},
  };
  for (const Case& c : cases) {
    closed_.clear();
    CaptureOptions o = Options(src);
    o.segmentSeconds = c.segmentSeconds;
    o.maxSegmentBytes = c.maxBytes;
    // Character 3 is 't' in "by time" and 's' in "by size", which gives each case its own file
    // names.
    const std::string tag = c.name[3] == 't' ? "t" : "s";
    o.pathFor = [this, tag](int n, std::int64_t, std::string*) {
      return Path(tag + std::to_string(n) + ".avi");
    };
    CaptureLoop rec(o);
    ASSERT_TRUE(rec.Run()) << c.name;
    ASSERT_GE(closed_.size(), 3u) << c.name;
    std::vector<std::string> all;
    for (std::size_t i = 0; i < closed_.size(); ++i) {
      const CaptureSegment& s = closed_[i];
      EXPECT_LT(s.bytes, c.maxBytes) << c.name << " " << s.path;
      // The last segment ends with the source, so it may be shorter.
      if (c.segmentSeconds > 0 && i + 1 < closed_.size())
        EXPECT_GE(s.seconds, c.segmentSeconds) << c.name << " " << s.path;
      EXPECT_TRUE(VideoKeys(s.path).at(0)) << c.name << " " << s.path;
      EXPECT_EQ(DecodeErrors(s.path), "") << c.name << " " << s.path;
      const auto h = VideoHashes(s.path);
      all.insert(all.end(), h.begin(), h.end());
    }
    // Hashes joined in segment order must equal the source's, which exposes a lost, repeated or
    // reordered frame at a boundary.
    EXPECT_EQ(all, VideoHashes(src)) << c.name;
    EXPECT_EQ(rec.Status().framesDropped, 0u) << c.name;
  }
}

TEST_F(CaptureLoopFileTest, StopAndStatusFromAnotherThread) {
  const std::string src = Make("long.ts", "-t 20 -g 25");
  CaptureOptions o = Options(src);
  o.realtime = true;  // 20 s at the camera's pace: stopped long before
  CaptureLoop rec(o);
  std::atomic<bool> result{false};
  std::thread run([&] { result = rec.Run(); });
  ASSERT_TRUE(WaitFor([&] { return rec.Status().framesWritten >= 30; })) << rec.Status().lastError;
  const qelavi::CaptureStatus mid = rec.Status();
  EXPECT_EQ(mid.state, qelavi::CaptureState::kRecording);
  EXPECT_EQ(mid.segment, Path("seg1.avi"));
  EXPECT_EQ(mid.video, "H.264 320x240, 25 fps");
  EXPECT_GT(mid.bytesWritten, 2048u);
  rec.Stop();
  // Joining first makes the final result and closed_ complete before they are read.
  run.join();
  EXPECT_TRUE(result.load());
  const qelavi::CaptureStatus end = rec.Status();
  EXPECT_EQ(end.state, qelavi::CaptureState::kStopped);
  EXPECT_EQ(end.segment, "");
  EXPECT_EQ(end.segments, 1u);
  ASSERT_EQ(closed_.size(), 1u);
  // The full source holds 20 x 25 = 500 frames, so fewer shows that Stop() cut the recording
  // short.
  EXPECT_LT(closed_[0].frames, 500u);
  // This source has no gaps, so both counts agree.
  EXPECT_EQ(end.framesWritten, closed_[0].frames);
  EXPECT_EQ(end.bytesWritten, closed_[0].bytes);
  std::string out;
  EXPECT_EQ(tooltest::Tool("verify --allow-no-mark " + ShellQuote(closed_[0].path), &out), 0) << out;
}

}  // namespace
