// The capture loop over a scripted source and a clock the test drives: where
// segments end (their length, a change of the frame size, the size cap),
// how a network source is connected again (the growing wait, its cap, how
// long the camera was away), what reaches the files on the disk, and the
// salvage of a segment whose writes failed.
#include "capture/loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "camera/mjpeg.h"
#include "capture/image_sources.h"
#include "capture/salvage.h"
#include "recording/avi_file.h"
#include "recording/repair.h"
#include "support/test_env.h"

namespace {

using qelavi::CameraPacket;
using qelavi::CameraSourceOptions;
using qelavi::CameraVideo;
using qelavi::CameraAudio;
using qelavi::CaptureLoop;
using qelavi::CaptureOptions;
using qelavi::CaptureSegment;
using qelavi::FrameSource;
using Result = qelavi::FrameSource::Result;

constexpr std::int64_t kFrameUs = 40000;  // 25 frames per second

// Time moves only when the loop waits or the source delivers.
class FakeClock : public qelavi::CaptureClock {
 public:
  std::int64_t SteadyNs() override { return steadyNs_; }
  std::int64_t WallUs() override { return wallUs_; }
  void WaitUntil(std::unique_lock<std::mutex>&, std::condition_variable&, std::int64_t untilNs,
                 const std::function<bool()>& done) override {
    if (!done() && untilNs > steadyNs_) Advance((untilNs - steadyNs_) / 1000);
  }
  void Advance(std::int64_t us) {
    steadyNs_ += us * 1000;
    wallUs_ += us;
  }

 private:
  std::int64_t steadyNs_ = 1000000000;
  std::int64_t wallUs_ = 1767225600000000;  // 2026-01-01 00:00:00 UTC
};

// One connection of the script: it opens (or fails with openError), sends
// its frames one interval apart, then ends as `end` says.
struct Connection {
  std::string openError;  // non-empty: Open fails with this
  int frames = 0;
  int keyEvery = 25;
  std::size_t frameBytes = 1000;
  int width = 320, height = 240;
  // Frames from this index on declare this size at their key frames.
  int resizeAt = -1, newWidth = 0, newHeight = 0;
  Result end = Result::kEnd;
  std::string endError;
  // What the camera is away for before `end` is told (a stall's time-out).
  std::int64_t silentUs = 0;
};

class ScriptedSource : public FrameSource {
 public:
  ScriptedSource(FakeClock* clock, std::deque<Connection>* script, bool live,
                 std::function<void()> exhausted)
      : clock_(clock), script_(script), live_(live), exhausted_(std::move(exhausted)) {}
  bool Open(const CameraSourceOptions&, std::string* error) override {
    if (script_->empty()) {
      exhausted_();
      *error = "the script ended";
      return false;
    }
    c_ = script_->front();
    script_->pop_front();
    opened_ = clock_->WallUs();
    if (!c_.openError.empty()) {
      *error = c_.openError;
      return false;
    }
    video_.codec = qelavi::VideoCodec::kH264;
    video_.fourcc = 0x34363248;  // "H264"
    video_.codecName = "H.264";
    video_.width = c_.width;
    video_.height = c_.height;
    video_.rate = 25;
    video_.scale = 1;
    video_.rateFrom = "the script";
    return true;
  }
  const CameraVideo& video() const override { return video_; }
  const CameraAudio& audio() const override { return audio_; }
  const std::string& audioLeftOut() const override { return none_; }
  bool live() const override { return live_; }
  std::int64_t openedUs() const override { return opened_; }
  Result Next(CameraPacket* p, std::string* error) override {
    if (sent_ >= c_.frames) {
      clock_->Advance(c_.silentUs);
      *error = c_.endError;
      return c_.end;
    }
    // Each frame arrives one interval after the one before it.
    clock_->Advance(kFrameUs);
    *p = CameraPacket{};
    p->video = true;
    p->key = sent_ % c_.keyEvery == 0;
    p->data.assign(c_.frameBytes, static_cast<std::uint8_t>(sent_));
    p->hasPts = p->hasDts = true;
    p->ptsUs = p->dtsUs = static_cast<std::int64_t>(sent_) * kFrameUs;
    p->arrivalUs = clock_->WallUs();
    if (p->key) {
      const bool resized = c_.resizeAt >= 0 && sent_ >= c_.resizeAt;
      p->width = resized ? c_.newWidth : c_.width;
      p->height = resized ? c_.newHeight : c_.height;
    }
    ++sent_;
    return Result::kPacket;
  }
  void Stop() override {}

 private:
  FakeClock* clock_;
  std::deque<Connection>* script_;
  bool live_;
  std::function<void()> exhausted_;
  Connection c_;
  int sent_ = 0;
  std::int64_t opened_ = 0;
  CameraVideo video_;
  CameraAudio audio_;
  std::string none_;
};

class CaptureLoopTest : public qeltest::QelTest {
 protected:
  // Records the script from a network camera (live) or a file.
  bool Record(std::deque<Connection> script, bool live, CaptureOptions o = {}) {
    script_ = std::move(script);
    o.source.url = live ? "rtsp://cam.test/live" : Path("input.ts");
    o.clock = &clock_;
    o.makeSource = [this, live]() {
      return std::make_unique<ScriptedSource>(&clock_, &script_, live, [this] { loop_->Stop(); });
    };
    o.pathFor = [this](int n, std::int64_t, std::string*) {
      return Path("seg" + std::to_string(n) + ".avi");
    };
    o.log = [this](const std::string& l) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.push_back(l);
    };
    o.segmentClosed = [this](const CaptureSegment& s) { closed_.push_back(s); };
    o.frameStored = [this, also = o.frameStored](const CameraPacket& p, const qelavi::FrameTime& t) {
      stored_.push_back(p.data.empty() ? -1 : p.data[0]);
      if (also) also(p, t);
    };
    loop_ = std::make_unique<CaptureLoop>(o);
    return loop_->Run();
  }
  // The file on the disk: every segment a closed, whole recording.
  qelavi::AviFile Read(const std::string& path) {
    qelavi::FileReader r;
    std::string error;
    qelavi::AviFile f;
    EXPECT_TRUE(r.Open(path, &error)) << error;
    EXPECT_TRUE(qelavi::ParseAvi(r, path, &f, &error)) << error;
    EXPECT_TRUE(f.closedCleanly) << path;
    return f;
  }
  bool Logged(const std::string& line) {
    std::lock_guard<std::mutex> g(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  std::vector<std::string> LinesWith(const std::string& part) {
    std::vector<std::string> out;
    for (const std::string& l : lines_)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

  FakeClock clock_;
  std::deque<Connection> script_;
  std::unique_ptr<CaptureLoop> loop_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<CaptureSegment> closed_;
  std::vector<int> stored_;
};

TEST_F(CaptureLoopTest, SegmentsEndAtTheFirstKeyFrameAfterTheirLength) {
  Connection c;
  c.frames = 250;   // 10 s
  c.keyEvery = 20;  // a key frame every 0.8 s
  CaptureOptions o;
  o.segmentSeconds = 3;
  ASSERT_TRUE(Record({c}, false, o));
  // Key frames at 0, 3.2, 6.4 and 9.6 s: three segments of 80 frames and
  // the rest.
  ASSERT_EQ(closed_.size(), 4u);
  const std::uint64_t frames[] = {80, 80, 80, 10};
  for (std::size_t i = 0; i < closed_.size(); ++i) {
    SCOPED_TRACE(closed_[i].path);
    EXPECT_EQ(closed_[i].frames, frames[i]);
    EXPECT_EQ(closed_[i].keyFrames, (frames[i] + 19) / 20);
    const qelavi::AviFile f = Read(closed_[i].path);
    ASSERT_EQ(f.frames.size(), frames[i]);
    EXPECT_TRUE(f.frames[0].key);
    EXPECT_EQ(f.fileSize, closed_[i].bytes);
    EXPECT_EQ(closed_[i].lastWallUs - closed_[i].firstWallUs,
              static_cast<std::int64_t>(frames[i] - 1) * kFrameUs);
  }
  EXPECT_EQ(closed_[1].firstWallUs - closed_[0].firstWallUs, 80 * kFrameUs);
  EXPECT_TRUE(Logged(Path("input.ts") + ": the input ended"));
  EXPECT_EQ(loop_->Status().framesWritten, 250u);
  EXPECT_EQ(loop_->Status().segments, 4u);
  EXPECT_EQ(stored_.size(), 250u);
  EXPECT_EQ(loop_->Status().state, qelavi::CaptureState::kStopped);
}

TEST_F(CaptureLoopTest, AChangeOfTheFrameSizeStartsASegmentAtItsKeyFrame) {
  Connection c;
  c.frames = 100;
  c.resizeAt = 50;
  c.newWidth = 640;
  c.newHeight = 360;
  ASSERT_TRUE(Record({c}, false));
  ASSERT_EQ(closed_.size(), 2u);
  EXPECT_EQ(closed_[0].frames, 50u);
  EXPECT_EQ(closed_[1].frames, 50u);
  EXPECT_EQ(Read(closed_[0].path).width, 320u);
  EXPECT_EQ(Read(closed_[1].path).width, 640u);
  EXPECT_EQ(Read(closed_[1].path).height, 360u);
  EXPECT_TRUE(Logged(Path("input.ts") +
                     ": the frames changed size from 320x240 to 640x360; a new segment starts"));
}

// No file passes the cap; one cut before it at a key frame where it can, and
// where it cannot, the frames up to the next key frame are dropped rather
// than a file overrun.
TEST_F(CaptureLoopTest, NoSegmentPassesItsSizeCap) {
  struct Case {
    const char* name;
    int keyEvery;
    bool drops;
  } cases[] = {
      {"key frames often enough to cut before the cap", 5, false},
      {"one key frame in the whole stream", 1000, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove_all(Dir());
    std::filesystem::create_directories(Dir());
    closed_.clear();
    stored_.clear();
    Connection c;
    c.frames = 200;
    c.keyEvery = k.keyEvery;
    c.frameBytes = 4000;
    CaptureOptions o;
    o.maxSegmentBytes = 256 * 1024;
    ASSERT_TRUE(Record({c}, false, o));
    ASSERT_GE(closed_.size(), 1u);
    std::uint64_t frames = 0;
    for (const CaptureSegment& s : closed_) {
      SCOPED_TRACE(s.path);
      EXPECT_LT(s.bytes, o.maxSegmentBytes);
      const qelavi::AviFile f = Read(s.path);
      ASSERT_FALSE(f.frames.empty());
      EXPECT_TRUE(f.frames[0].key);
      EXPECT_EQ(f.frames.size(), s.frames);
      frames += s.frames;
    }
    const qelavi::CaptureStatus st = loop_->Status();
    EXPECT_EQ(frames, st.framesWritten);
    EXPECT_EQ(st.framesWritten + st.framesDropped, 200u);
    EXPECT_EQ(st.framesDropped > 0, k.drops);
    if (!k.drops) EXPECT_GE(closed_.size(), 3u);
  }
}

// A camera that stalls and refuses connections is tried again after 1 s,
// 2 s, 4 s ..., up to the cap; back, one line says how long it was away,
// counted from its last frame.
TEST_F(CaptureLoopTest, ANetworkCameraIsConnectedAgainAfterAGrowingWait) {
  struct Case {
    double retryMax;
    std::vector<std::string> waits;
    int awaySeconds;
  } cases[] = {
      {10, {"1", "2", "4", "8"}, 5 + 15},
      {3, {"1", "2", "3", "3"}, 5 + 9},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.retryMax);
    std::filesystem::remove_all(Dir());
    std::filesystem::create_directories(Dir());
    lines_.clear();
    closed_.clear();
    Connection first;
    first.frames = 50;
    first.end = Result::kStalled;
    first.endError = "no packet for 5 s";
    first.silentUs = 5000000;
    Connection refused;
    refused.openError = "Connection refused";
    Connection back;
    back.frames = 30;
    back.end = Result::kStalled;
    back.endError = "no packet for 5 s";
    CaptureOptions o;
    o.retryMaxSeconds = k.retryMax;
    ASSERT_TRUE(Record({first, refused, refused, refused, back}, true, o));

    const std::string src = "rtsp://cam.test/live";
    EXPECT_TRUE(Logged(src + ": H.264 320x240, 25 fps (rate 25/1 from the script)"));
    const std::vector<std::string> retries = LinesWith("; reconnecting in ");
    ASSERT_GE(retries.size(), 4u);
    EXPECT_EQ(retries[0], src + ": no packet for 5 s; reconnecting in " + k.waits[0] + " s");
    for (std::size_t i = 1; i < 4; ++i)
      EXPECT_EQ(retries[i], src + ": Connection refused; reconnecting in " + k.waits[i] + " s");
    // Away from the last frame: the time-out, then the waits.
    EXPECT_TRUE(Logged("reconnected after " + std::to_string(k.awaySeconds) +
                       " s: H.264 320x240, 25 fps from " + src));
    // A segment per connection that delivered; each starts at a key frame.
    ASSERT_EQ(closed_.size(), 2u);
    EXPECT_EQ(closed_[0].frames, 50u);
    EXPECT_EQ(closed_[1].frames, 30u);
    EXPECT_EQ(Read(closed_[1].path).frames.size(), 30u);
    EXPECT_GE(loop_->Status().reconnects, 4u);
    EXPECT_EQ(loop_->Status().framesWritten, 80u);
  }
}

// A file that cannot be opened ends the recording as a failure; nothing is
// written.
TEST_F(CaptureLoopTest, AFileThatCannotBeOpenedFailsTheRecording) {
  Connection c;
  c.openError = "No such file or directory";
  EXPECT_FALSE(Record({c}, false));
  EXPECT_TRUE(Logged(Path("input.ts") + ": No such file or directory"));
  EXPECT_TRUE(closed_.empty());
  EXPECT_EQ(loop_->Status().state, qelavi::CaptureState::kFailed);
}

// A store that repairs with the tool's own repair and remembers what it was
// asked.
class RecordingStore : public qelavi::SegmentStore {
 public:
  void Log(const std::string& line) override { lines.push_back(line); }
  void Discard(const std::string& path) override {
    discarded.push_back(path);
    std::filesystem::remove(path);
  }
  void SegmentClosed(const std::string& path, std::uint64_t frames, std::uint64_t bytes) override {
    closed.push_back({path, frames, bytes});
  }
  bool MakeRoom(std::uint64_t) override { return false; }
  bool Repair(const std::string& path, std::uint64_t* framesKept) override {
    qelavi::RepairReport report;
    const qelavi::RepairStatus st = qelavi::RepairRecording(path, {}, &report);
    *framesKept = report.framesKept;
    return st == qelavi::RepairStatus::kRepaired;
  }
  struct Closed {
    std::string path;
    std::uint64_t frames, bytes;
  };
  std::vector<std::string> lines, discarded;
  std::vector<Closed> closed;
};

// Writes that fail part-way end the recording with the segment reported as
// it stood; the salvage finishes the file with what reached the disk and
// counts the frames that did not as dropped. A segment without a frame on
// the disk goes.
TEST_F(CaptureLoopTest, ASegmentWhoseWritesFailedIsSalvaged) {
  Connection c;
  c.frames = 400;
  c.keyEvery = 10;
  c.frameBytes = 6000;
  bool failed = false;
  {
    qeltest::FaultEnv env;
    CaptureOptions o;
    // The first frames reach the disk; every write after fails.
    o.frameStored = [&](const CameraPacket&, const qelavi::FrameTime&) {
      if (!failed && env.WriteCalls() > 2) {
        env.FailWritesFrom(env.WriteCalls() + 1, ENOSPC);
        failed = true;
      }
    };
    EXPECT_FALSE(Record({c}, false, o));
  }
  ASSERT_TRUE(failed);
  ASSERT_EQ(closed_.size(), 1u);
  const CaptureSegment seg = closed_[0];
  EXPECT_EQ(loop_->Status().lastError, "writing to " + seg.path + " failed");
  EXPECT_EQ(loop_->Status().state, qelavi::CaptureState::kFailed);
  ASSERT_GT(seg.frames, 0u);
  ASSERT_FALSE(qelavi::ClosedCleanly(seg.path));

  RecordingStore store;
  std::uint64_t written = loop_->Status().framesWritten, dropped = 0, bytes = 0;
  EXPECT_EQ(qelavi::SalvageSegment(store, seg.path, seg.frames, &written, &dropped, &bytes),
            qelavi::Salvage::kFailed);
  ASSERT_EQ(store.closed.size(), 1u);
  const std::uint64_t kept = store.closed[0].frames;
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, seg.frames);
  EXPECT_EQ(written, kept);
  EXPECT_EQ(dropped, seg.frames - kept);
  EXPECT_EQ(store.closed[0].bytes, std::filesystem::file_size(seg.path));
  EXPECT_EQ(bytes, store.closed[0].bytes);
  EXPECT_TRUE(qelavi::ClosedCleanly(seg.path));
  EXPECT_EQ(Read(seg.path).frames.size(), kept);
  EXPECT_TRUE(store.discarded.empty());

  // Nothing of it on the disk: the file goes, nothing is counted.
  const std::string empty = Path("empty.avi");
  { std::ofstream(empty) << ""; }
  std::uint64_t none = 0;
  RecordingStore store2;
  EXPECT_EQ(qelavi::SalvageSegment(store2, empty, 0, &none, &dropped, &bytes),
            qelavi::Salvage::kFailed);
  EXPECT_EQ(store2.discarded, std::vector<std::string>{empty});
  ASSERT_EQ(store2.closed.size(), 1u);
  EXPECT_EQ(store2.closed[0].frames, 0u);
  EXPECT_FALSE(std::filesystem::exists(empty));
}

// The image sources: every image a key frame of its own, without times. A
// file ends at its end and starts again when opened again; an image cut off
// by the end is reported; the pattern goes on where it was.
TEST_F(CaptureLoopTest, ImageSourcesHandOutOneKeyFramePerImage) {
  qelavi::TestPattern pattern(64, 48, 80);
  std::vector<std::uint8_t> a, b;
  std::string error;
  ASSERT_TRUE(pattern.Encode(0, 1, &a, &error)) << error;
  ASSERT_TRUE(pattern.Encode(1, 1, &b, &error)) << error;
  const std::string whole = Path("two.mjpeg"), cut = Path("cut.mjpeg");
  {
    std::ofstream f(whole, std::ios::binary);
    f << "noise";
    f.write(reinterpret_cast<const char*>(a.data()), static_cast<std::streamsize>(a.size()));
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    std::ofstream g(cut, std::ios::binary);
    g.write(reinterpret_cast<const char*>(a.data()), static_cast<std::streamsize>(a.size()));
    g.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size() / 2));
  }
  CameraPacket p;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    std::unique_ptr<FrameSource> file = qelavi::MakeMjpegFileFrameSource(whole);
    ASSERT_TRUE(file->Open({}, &error)) << error;
    EXPECT_FALSE(file->live());
    EXPECT_EQ(file->video().codecName, "MJPEG");
    for (const std::vector<std::uint8_t>* want : {&a, &b}) {
      ASSERT_EQ(file->Next(&p, &error), Result::kPacket);
      EXPECT_TRUE(p.video && p.key);
      EXPECT_FALSE(p.hasPts);
      EXPECT_EQ(p.data, *want);
    }
    EXPECT_EQ(file->Next(&p, &error), Result::kEnd);
    EXPECT_EQ(error, "");
  }
  std::unique_ptr<FrameSource> broken = qelavi::MakeMjpegFileFrameSource(cut);
  ASSERT_TRUE(broken->Open({}, &error));
  ASSERT_EQ(broken->Next(&p, &error), Result::kPacket);
  EXPECT_EQ(broken->Next(&p, &error), Result::kFailed);
  EXPECT_NE(error, "");
  error.clear();
  EXPECT_FALSE(qelavi::MakeMjpegFileFrameSource(Path("missing.mjpeg"))->Open({}, &error));
  EXPECT_EQ(error, "cannot open " + Path("missing.mjpeg"));

  std::unique_ptr<FrameSource> pat = qelavi::MakePatternFrameSource(64, 48, 1);
  ASSERT_TRUE(pat->Open({}, &error));
  ASSERT_EQ(pat->Next(&p, &error), Result::kPacket);
  EXPECT_EQ(p.data, a);
  ASSERT_TRUE(pat->Open({}, &error));
  ASSERT_EQ(pat->Next(&p, &error), Result::kPacket);
  EXPECT_EQ(p.data, b);
  int w = 0, h = 0;
  ASSERT_TRUE(qelavi::JpegSize(p.data, &w, &h));
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 48);
}

// Forwards to an image source; `beforeOpen` runs before each opening, with
// its number.
class WatchedSource : public FrameSource {
 public:
  WatchedSource(std::unique_ptr<FrameSource> inner, std::function<void(int)> beforeOpen)
      : inner_(std::move(inner)), beforeOpen_(std::move(beforeOpen)) {}
  bool Open(const CameraSourceOptions& o, std::string* error) override {
    beforeOpen_(++opens_);
    return inner_->Open(o, error);
  }
  const CameraVideo& video() const override { return inner_->video(); }
  const CameraAudio& audio() const override { return inner_->audio(); }
  const std::string& audioLeftOut() const override { return inner_->audioLeftOut(); }
  bool live() const override { return inner_->live(); }
  std::int64_t openedUs() const override { return inner_->openedUs(); }
  Result Next(CameraPacket* p, std::string* error) override { return inner_->Next(p, error); }
  void Stop() override { inner_->Stop(); }

 private:
  int opens_ = 0;
  std::unique_ptr<FrameSource> inner_;
  std::function<void(int)> beforeOpen_;
};

class CaptureImagesTest : public CaptureLoopTest {
 protected:
  // Records images from `path` at 10 frames per second in segments of a
  // second, until `frames` images are stored; `beforeOpen` runs before each
  // opening of the file.
  void RecordImages(const std::string& path, std::uint64_t frames,
                    std::function<void(int)> beforeOpen = [](int) {}) {
    CaptureOptions o;
    o.clock = &clock_;
    o.segmentSeconds = 1;
    o.images.fps = 10;
    o.images.store = &store_;
    o.makeSource = [this, path, beforeOpen] {
      return std::make_unique<WatchedSource>(qelavi::MakeMjpegFileFrameSource(path),
                                              [this, beforeOpen](int n) {
                                                opens_ = n;
                                                beforeOpen(n);
                                              });
    };
    o.pathFor = [this](int n, std::int64_t, std::string*) {
      return Path("img" + std::to_string(n) + ".avi");
    };
    o.log = [this](const std::string& l) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.push_back(l);
    };
    o.segmentClosed = [this](const CaptureSegment& s) { closed_.push_back(s); };
    o.frameStored = [this, frames](const CameraPacket&, const qelavi::FrameTime& t) {
      times_.push_back(t);
      if (times_.size() == frames) loop_->Stop();
    };
    loop_ = std::make_unique<CaptureLoop>(o);
    EXPECT_TRUE(loop_->Run());
  }
  void WriteImages(const std::string& path, int count) {
    qelavi::TestPattern pattern(64, 48, 80);
    std::ofstream f(path, std::ios::binary);
    for (int i = 0; i < count; ++i) {
      std::vector<std::uint8_t> jpeg;
      std::string error;
      ASSERT_TRUE(pattern.Encode(static_cast<std::uint32_t>(i), 1, &jpeg, &error)) << error;
      f.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    }
  }

  RecordingStore store_;
  int opens_ = 0;
  std::vector<qelavi::FrameTime> times_;
};

// Images without times are paced at the camera's rate and stamped with the
// wall clock as they are written; a file read to its end starts again from
// its beginning (its images counted afresh) without a word on the log
// beyond the first images' "receiving frames", and segments are cut by the
// wall time they span.
TEST_F(CaptureImagesTest, ImagesArePacedStampedAndCutByWallTime) {
  const std::string input = Path("three.mjpeg");
  WriteImages(input, 3);
  RecordImages(input, 35);
  ASSERT_EQ(times_.size(), 35u);
  for (std::size_t i = 0; i < times_.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(times_[i].flags, qelavi::kFrameTimeNoPts);
    EXPECT_EQ(times_[i].sequence, i % 3);
    EXPECT_EQ(times_[i].wallUs - times_[0].wallUs, static_cast<std::int64_t>(i) * 100000);
  }
  EXPECT_EQ(opens_, 12);
  EXPECT_EQ(lines_, std::vector<std::string>{"receiving frames"});
  ASSERT_GE(closed_.size(), 3u);
  std::uint64_t frames = 0;
  for (std::size_t i = 0; i < closed_.size(); ++i) {
    SCOPED_TRACE(closed_[i].path);
    const qelavi::AviFile f = Read(closed_[i].path);
    EXPECT_EQ(f.frames.size(), closed_[i].frames);
    frames += closed_[i].frames;
    const std::int64_t span = closed_[i].lastWallUs - closed_[i].firstWallUs;
    EXPECT_LE(span, 1000000);
    // Only an image that came once the segment's length had passed starts
    // the next one.
    if (i + 1 < closed_.size()) EXPECT_GT(span + 100000, 1000000);
  }
  EXPECT_EQ(frames, 35u);
  EXPECT_EQ(loop_->Status().state, qelavi::CaptureState::kStopped);
  EXPECT_EQ(loop_->Status().segments, closed_.size());
}

// A source that cannot be opened is tried again after a fixed wait; the
// trouble is told once however often it recurs, and "receiving frames" once
// images come again.
TEST_F(CaptureImagesTest, ASourceThatFailsIsTriedAgainAfterAFixedWait) {
  const std::string input = Path("late.mjpeg");
  std::vector<std::int64_t> openedAt;
  RecordImages(input, 2, [&](int n) {
    openedAt.push_back(clock_.SteadyNs());
    if (n == 3) WriteImages(input, 2);
  });
  ASSERT_EQ(openedAt.size(), 3u);
  EXPECT_EQ(openedAt[1] - openedAt[0], 2000000000);
  EXPECT_EQ(openedAt[2] - openedAt[1], 2000000000);
  EXPECT_EQ(lines_, (std::vector<std::string>{"reconnecting: cannot open " + input,
                                              "receiving frames"}));
  EXPECT_EQ(times_.size(), 2u);
  EXPECT_EQ(loop_->Status().framesWritten, 2u);
}

}  // namespace
