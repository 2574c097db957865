// The wall-clock index over recordings written by the library's writer:
// lookups by time, key frames, gap frames, frames without time records, and
// the segments of several files that cover a range.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "boundary/interfaces.h"
#include "common/le.h"
#include "recording/frame_time.h"
#include "recording/wall_index.h"
#include "support/test_env.h"

namespace {

using qelavi::FrameTime;
using qelavi::Segment;
using qelavi::WallClockIndex;

constexpr std::int64_t kT0 = 1798168500000000;  // 2026-12-25T03:15:00Z
constexpr std::int64_t kMs = 1000;
constexpr std::int64_t kS = 1000000;

// The process's local time zone (TZ) for one test, set back after it.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* was = std::getenv("TZ")) was_ = was;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (was_) ::setenv("TZ", was_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> was_;
};

// One frame to record. Its position in the vector becomes its frame number and the sequence in its
// time record.
struct TestFrame {
  std::optional<std::int64_t> wallUs;  // none: private data without a time record
  bool key = false;
  bool gap = false;
};

// Tests build files with Write or Regular, which return the path, and pass that path to Load, so
// each lookup runs on an index read back from disk.
class WallIndexTest : public qeltest::QelTest {
 protected:
  // A recording at 10 frames a second (100 ms a frame).
  std::string Write(const std::string& name, const std::vector<TestFrame>& frames) {
    const std::string path = Path(name);
    CQelEditAVI2* w = QelEA_Create();
    EXPECT_TRUE(w->Init());
    EXPECT_TRUE(w->OpenFile(path.c_str(), false, false));
    // The two rate arguments give 10000 / 1000 = 10 frames a second. The index's 100 ms interval
    // has to agree with them.
    EXPECT_TRUE(w->SetFormat(320, 240, static_cast<LONG>(qel::MakeFourCC('H', '2', '6', '4')), 1000,
                             10000, 0, nullptr, nullptr, nullptr));
    for (std::size_t i = 0; i < frames.size(); ++i) {
      // A gap frame is written with no video bytes. The others grow by one byte per frame, from
      // 100 bytes for frame 0 to 109 for frame 9.
      std::vector<std::uint8_t> video = frames[i].gap ? std::vector<std::uint8_t>{}
                                                      : std::vector<std::uint8_t>(100 + i, 0x41);
      // The block is filled with spaces first, so a frame without a time still carries private
      // data of full record size, just nothing encoded in it.
      std::vector<std::uint8_t> data(qelavi::kFrameTimeSize, 0x20);
      if (frames[i].wallUs) {
        FrameTime t;
        t.wallUs = *frames[i].wallUs;
        t.sequence = static_cast<std::uint32_t>(i);
        t.flags = frames[i].gap ? qelavi::kFrameTimeGap : 0;
        qelavi::EncodeFrameTime(t, data.data());
      }
      EXPECT_TRUE(w->WriteData(frames[i].key, video.data(), static_cast<LONG>(video.size()),
                               data.data(), static_cast<LONG>(data.size())));
    }
    // The recording is closed before the path is handed back, so Load reads a finished file.
    w->CloseFile();
    w->Release();
    QelEA_Release(w);
    return path;
  }
  // n frames 100 ms apart from start, a key frame every `gop`.
  std::string Regular(const std::string& name, std::int64_t start, std::size_t n, std::size_t gop) {
    std::vector<TestFrame> f;
    // gop must not be zero, as it is the divisor. With n = 10 and gop = 4 the key frames are 0, 4
    // and 8.
    for (std::size_t i = 0; i < n; ++i)
      f.push_back({start + static_cast<std::int64_t>(i) * 100 * kMs, i % gop == 0, false});
    return Write(name, f);
  }
  // A failed load is only recorded as a test failure; the caller still gets the index back and
  // carries on with it.
  WallClockIndex Load(const std::string& path) {
    WallClockIndex x;
    std::string error;
    EXPECT_TRUE(WallClockIndex::Load(path, &x, nullptr, &error)) << error;
    return x;
  }
};

TEST_F(WallIndexTest, FramesAndKeyFramesAtATime) {
  std::vector<TestFrame> frames;
  // Key frames fall on 0, 4 and 8, and the gap at frame 6 covers +600 to +700 ms.
  for (int i = 0; i < 10; ++i) frames.push_back({kT0 + i * 100 * kMs, i % 4 == 0, i == 6});
  const WallClockIndex x = Load(Write("a.avi", frames));
  ASSERT_TRUE(x.hasTimes());
  ASSERT_EQ(x.size(), 10u);
  EXPECT_EQ(x.firstUs(), kT0);
  EXPECT_EQ(x.lastUs(), kT0 + 900 * kMs);
  EXPECT_EQ(x.frameIntervalUs(), 100 * kMs);
  // The end is one interval past the last frame: 900 + 100 = 1000 ms.
  EXPECT_EQ(x.endUs(), kT0 + 1000 * kMs);

  struct Case {
    std::int64_t at;
    // An empty value means that no such frame exists for that time.
    std::optional<std::size_t> shown, keyBefore, keyAfter;
  };
  // The times sit on and next to the edges. At +399 ms frame 3 still shows and the next key frame
  // is 4; one millisecond later frame 4 is the answer to all three lookups. Past the end nothing
  // is shown, yet key frame 8 is still found looking back.
  const Case kCases[] = {
      {kT0 - 1, std::nullopt, std::nullopt, 0},
      {kT0, 0, 0, 0},
      {kT0 + 50 * kMs, 0, 0, 4},
      {kT0 + 399 * kMs, 3, 0, 4},
      {kT0 + 400 * kMs, 4, 4, 4},
      {kT0 + 650 * kMs, 5, 4, 8},  // frame 6 is a gap: frame 5 stays on show
      {kT0 + 700 * kMs, 7, 4, 8},
      {kT0 + 999 * kMs, 9, 8, std::nullopt},
      {kT0 + 1000 * kMs, std::nullopt, 8, std::nullopt},  // the last frame's interval is over
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.at - kT0);
    EXPECT_EQ(x.FrameAt(c.at), c.shown);
    EXPECT_EQ(x.KeyFrameAtOrBefore(c.at), c.keyBefore);
    EXPECT_EQ(x.KeyFrameAtOrAfter(c.at), c.keyAfter);
  }
  // This lookup takes a frame number, not a time.
  EXPECT_EQ(x.KeyFrameBefore(3), 0u);
  EXPECT_EQ(x.KeyFrameBefore(9), 8u);
  EXPECT_TRUE(x.frames()[6].gap);
}

TEST_F(WallIndexTest, FramesWithoutTimeRecords) {
  // A frame stamped before its predecessor is moved up to it; a frame
  // without a record follows the one before by one interval.
  const WallClockIndex mixed = Load(Write("mixed.avi", {{kT0, true}, {kT0 + 100 * kMs}, {kT0 + 50 * kMs},
                                                        {std::nullopt}, {kT0 + 400 * kMs}}));
  ASSERT_TRUE(mixed.hasTimes());
  // Frame 2 was stamped +50 ms and takes frame 1's +100. Frame 3 counts on from that corrected
  // time to +200, and frame 4 keeps its own +400.
  const std::int64_t want[] = {kT0, kT0 + 100 * kMs, kT0 + 100 * kMs, kT0 + 200 * kMs, kT0 + 400 * kMs};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(mixed.TimeOf(i), want[i]) << i;

  // A recording whose first frame has no record has no wall clock.
  const WallClockIndex none = Load(Write("none.avi", {{std::nullopt, true}, {std::nullopt}, {kT0}}));
  EXPECT_FALSE(none.hasTimes());
  // Without a wall clock, times count from the start of the recording: frame 1 is at 1 * 100 ms.
  EXPECT_EQ(none.TimeOf(1), 100 * kMs);
  // The range would include the third frame's stamp, so the empty result comes from the missing
  // wall clock and not from the bounds.
  EXPECT_TRUE(qelavi::SegmentsCovering({&none}, 0, kT0 * 2).empty());
}

TEST_F(WallIndexTest, SegmentsOfSeveralFilesCoveringARange) {
  // Three segments of one camera, 10 frames each, key frames every 4,
  // handed over out of order; and a fourth camera file an hour later.
  const WallClockIndex a = Load(Regular("a.avi", kT0, 10, 4));
  const WallClockIndex b = Load(Regular("b.avi", kT0 + 1000 * kMs, 10, 4));
  const WallClockIndex c = Load(Regular("c.avi", kT0 + 2000 * kMs, 10, 4));
  const WallClockIndex later = Load(Regular("d.avi", kT0 + 3600000 * kMs, 10, 4));
  // Results are expected in time order, while each segment's recording number is the position in
  // this list.
  const std::vector<const WallClockIndex*> all = {&c, &later, &a, &b};
  // Indexes into `all`.
  constexpr std::size_t A = 2, B = 3, C = 0, D = 1;
  struct Case {
    const char* what;
    std::int64_t from, to;
    std::vector<Segment> want;
  };
  // The start goes back to a key frame and the end is exclusive. For the first case +250 ms lies
  // in frame 2 of a, so it starts at key frame 0; +2550 ms lies in c, whose last frame before it
  // is 5, at +2500.
  const Case kCases[] = {
      {"across all three", kT0 + 250 * kMs, kT0 + 2550 * kMs, {{A, 0, 9}, {B, 0, 9}, {C, 0, 5}}},
      {"inside one, from a key frame", kT0 + 450 * kMs, kT0 + 700 * kMs, {{A, 4, 6}}},
      {"inside the second, back to its key frame", kT0 + 1500 * kMs, kT0 + 1900 * kMs, {{B, 4, 8}}},
      {"ending on a frame's time leaves it out", kT0, kT0 + 300 * kMs, {{A, 0, 2}}},
      {"starting before the recordings", kT0 - 5000 * kMs, kT0 + 50 * kMs, {{A, 0, 0}}},
      {"before the recordings", kT0 - 5000 * kMs, kT0, {}},
      {"between the camera's files", kT0 + 3000 * kMs, kT0 + 3000000 * kMs, {}},
      {"the file an hour later", kT0 + 3000 * kMs, kT0 + 3600350 * kMs, {{D, 0, 3}}},
      {"an empty range", kT0 + 500 * kMs, kT0 + 500 * kMs, {}},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    std::vector<Segment> got = qelavi::SegmentsCovering(all, k.from, k.to);
    // A wrong count stops the test here, since the loop below indexes both lists.
    ASSERT_EQ(got.size(), k.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].recording, k.want[i].recording) << i;
      EXPECT_EQ(got[i].firstFrame, k.want[i].firstFrame) << i;
      EXPECT_EQ(got[i].lastFrame, k.want[i].lastFrame) << i;
    }
  }
}

TEST(WallTime, ReadAndPrinted) {
  const LocalZone utc("UTC0");
  struct Case {
    const char* text;
    std::optional<std::int64_t> us;
  };
  const Case kCases[] = {
      {"2026-12-25T03:15:00Z", 1798168500 * 1000000LL},
      {"2026-12-25T03:15:00", 1798168500 * 1000000LL},
      {"2026-12-25 03:15:00.25", 1798168500 * 1000000LL + 250000},
      {"2026-12-25T04:15:00.250000+01:00", 1798168500 * 1000000LL + 250000},
      {"2026-12-24T22:15:00-0500", 1798168500 * 1000000LL},
      {"2026-12-25T03:15:00.1234567Z", 1798168500 * 1000000LL + 123456},
      {"2000-03-01T00:00:00Z", 951868800 * 1000000LL},
      {"2024-02-29T23:59:59Z", 1709251199 * 1000000LL},
      {"1969-12-31T23:59:59.5Z", -500000},
      {"@1798168500.25", 1798168500 * 1000000LL + 250000},
      {"@0", 0},
      // From the year 0 on: an earlier time would print with a signed year
      // that does not read back.
      {"@-62167219200", -62167219200LL * 1000000},
      {"0000-01-01T00:00:00Z", -62167219200LL * 1000000},
      {"@-62167219200.000001", std::nullopt},
      {"@-71700000000", std::nullopt},
      {"0000-01-01T00:30:00+01:00", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-25T24:00:00Z", std::nullopt},
      {"2026-12-25T04:15", std::nullopt},
      {"2026-12-25T04:15:00+25:00", std::nullopt},
      {"2026-12-25T04:15:00 garbage", std::nullopt},
      {"yesterday", std::nullopt},
      {"@", std::nullopt},
      {"@12x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::int64_t us = 0;
    std::string error;
    const bool ok = qelavi::ParseWallTime(c.text, &us, &error);
    EXPECT_EQ(ok, c.us.has_value()) << error;
    if (ok && c.us) EXPECT_EQ(us, *c.us);
    if (!ok) EXPECT_NE(error.find(c.text), std::string::npos);
  }
  EXPECT_EQ(qelavi::FormatWallTime(1798168500 * 1000000LL + 250000), "2026-12-25T03:15:00.250000Z");
  EXPECT_EQ(qelavi::FormatWallTime(-500000), "1969-12-31T23:59:59.500000Z");
  for (std::int64_t us : {0LL, 1LL, -1LL, 951868799999999LL, 1798168500123456LL, -86400000001LL,
                          -62167219200LL * 1000000}) {
    std::int64_t back = 0;
    std::string error;
    ASSERT_TRUE(qelavi::ParseWallTime(qelavi::FormatWallTime(us), &back, &error)) << error;
    EXPECT_EQ(back, us);
  }
}

// A time without a zone is the local time of the zone TZ names, daylight
// saving included; a zone given, or seconds since 1970, ignore TZ. Zones as
// POSIX rules, so that no time zone database is needed.
TEST(WallTime, WithoutAZoneIsLocalTime) {
  constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
  constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";
  constexpr const char* kKolkata = "IST-5:30";
  constexpr std::int64_t kOct25 = 1792886400 * kS;  // 2026-10-25T00:00:00Z
  struct Case {
    const char* tz;
    const char* text;
    std::optional<std::int64_t> us;
  };
  const Case kCases[] = {
      {kBerlin, "2026-12-25T04:15:00", kT0},
      {kBerlin, "2026-12-25 04:15:00.25", kT0 + 250 * kMs},
      {kBerlin, "2026-07-01T12:00:00", 1782900000 * kS},  // 10:00Z in summer time
      {kBerlin, "2026-12-25T03:15:00Z", kT0},
      {kBerlin, "2026-12-25T06:15:00+03:00", kT0},
      {kBerlin, "@1798168500", kT0},
      // The clocks go from 02:00 to 03:00: 02:30 is never shown.
      {kBerlin, "2026-03-29T02:30:00", std::nullopt},
      {kBerlin, "2026-03-29T03:00:00", 1774746000 * kS},
      // From 03:00 back to 02:00: 02:30 is shown twice, first in summer time.
      {kBerlin, "2026-10-25T02:30:00", kOct25 + 30 * 60 * kS},
      {kBerlin, "2026-10-25T03:30:00", kOct25 + 150 * 60 * kS},
      {kBerlin, "2026-12-31T23:59:60", 1798761600 * kS - 3600 * kS},
      {kNewYork, "2026-12-24T22:15:00", kT0},
      {kNewYork, "2026-12-24T22:15:00Z", kT0 - 5 * 3600 * kS},
      {kKolkata, "2026-12-25T08:45:00", kT0},
      {"UTC0", "2026-12-25T03:15:00", kT0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.text);
    const LocalZone zone(c.tz);
    std::int64_t us = 0;
    std::string error;
    const bool ok = qelavi::ParseWallTime(c.text, &us, &error);
    EXPECT_EQ(ok, c.us.has_value()) << error;
    if (ok && c.us) EXPECT_EQ(us, *c.us) << qelavi::FormatWallTime(us);
    if (!ok) EXPECT_NE(error.find("skip"), std::string::npos) << error;
  }
}

}  // namespace
