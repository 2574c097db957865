// The recording mark builder and its growable buffer, driven directly.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "common/le.h"
#include "support/test_env.h"
#include "writer/CheckSum.h"

namespace {

using Bytes = std::vector<BYTE>;
constexpr DWORD kInterval = 300;

// The bytes WriteData puts on disk for one frame (pad bytes excluded), built
// as chunks, and the low byte of their odd-byte count.
BYTE ReferenceRecord(DWORD n, bool key, const Bytes& video, const Bytes& data) {
  Bytes chunks;
  auto put = [&](const char* id, const Bytes& payload) {
    chunks.insert(chunks.end(), id, id + 4);
    BYTE len[4];
    qel::PutLE32(len, static_cast<DWORD>(payload.size()));
    chunks.insert(chunks.end(), len, len + 4);
    chunks.insert(chunks.end(), payload.begin(), payload.end());
  };
  put(key ? "00db" : "00dc", video);
  put(n == 0 ? "01db" : "01dc", data);
  DWORD odd = 0;
  for (BYTE b : chunks) odd += (b % 2 == 1) ? 1 : 0;
  return static_cast<BYTE>(odd);
}

class CheckSumTest : public qeltest::QelTest {
 protected:
  void SetUp() override {
    QelTest::SetUp();
    ASSERT_TRUE(mark_.Init());
  }

  int32_t Add(DWORD n, bool key, const Bytes& video, const Bytes& data) {
    return mark_.AddFrame(n, key, video.data(), static_cast<DWORD>(video.size()), data.data(),
                          static_cast<DWORD>(data.size()), kInterval);
  }
  // A frame whose payloads are non-null but empty.
  int32_t AddEmpty(DWORD n) {
    static const BYTE dummy = 0;
    return mark_.AddFrame(n, false, &dummy, 0, &dummy, 0, kInterval);
  }
  // Frames first..last (inclusive) with small payloads that are not due.
  void AddPlain(DWORD first, DWORD last) {
    for (DWORD n = first; n <= last; ++n) ASSERT_EQ(1, Add(n, false, {0x11, 0x22}, {0x33}));
  }

  const BYTE* Mark() const { return mark_.m_pCurBuf->m_pData; }
  DWORD Counter() const { return qel::GetLE32(Mark() + 12); }
  BYTE Record(DWORD k) const { return Mark()[16 + 8 * k]; }
  // The seven bytes after byte 0 of record k.
  bool RecordTailZero(DWORD k) const {
    for (DWORD i = 1; i < 8; ++i)
      if (Mark()[16 + 8 * k + i] != 0) return false;
    return true;
  }

  CCheckSum mark_;
};

TEST_F(CheckSumTest, InitStartsOnBufferAWithNoMark) {
  EXPECT_EQ(&mark_.m_bufA, mark_.m_pCurBuf);
  EXPECT_EQ(0, mark_.m_nCurIndex);
  EXPECT_EQ(0u, mark_.m_nMarkLen);
  EXPECT_TRUE(mark_.m_bEnabled);
  EXPECT_FALSE(mark_.m_bPending);
}

TEST_F(CheckSumTest, FrameZeroWritesHeadAndRecord) {
  ASSERT_EQ(1, Add(0, true, {0x01, 0x02, 0x03}, {0x05}));
  EXPECT_EQ(24u, mark_.m_nMarkLen);
  EXPECT_GE(mark_.m_pCurBuf->m_nSize, 16u + 9000u * 8u);
  EXPECT_EQ(0, std::memcmp(Mark(), "mark", 4));
  EXPECT_EQ(300u, qel::GetLE32(Mark() + 4));
  EXPECT_EQ(0x00010005u, qel::GetLE32(Mark() + 8));
  EXPECT_EQ(2u, Counter());
  EXPECT_EQ(6, Record(0));
  EXPECT_TRUE(RecordTailZero(0));
}

// Single due frames against the odd-byte count of the chunks as written.
TEST_F(CheckSumTest, DueFrameRecordsMatchTheirChunks) {
  struct Case {
    DWORD n;
    bool key;
    Bytes video, data;
    int expected;  // -1: only the reference count
  };
  const Case cases[] = {
      {300, false, {0xFF, 0xFF, 0xFF, 0xFF}, {0x01, 0x01}, 9},
      {300, true, {0xFF, 0xFF, 0xFF, 0xFF}, {0x01, 0x01}, 8},  // "00db" has no odd byte
      {600, false, Bytes(255, 0x01), {0x02}, -1},               // length 255: four odd length bytes
      {900, true, Bytes(1000, 0x03), Bytes(77, 0x81), -1},      // count above 255 keeps its low byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    ASSERT_TRUE(mark_.Init());
    ASSERT_EQ(1, Add(0, true, {0x01, 0x02, 0x03}, {0x05}));
    ASSERT_EQ(1, Add(c.n, c.key, c.video, c.data));
    const DWORD slot = c.n / kInterval;
    EXPECT_EQ(ReferenceRecord(c.n, c.key, c.video, c.data), Record(slot));
    if (c.expected >= 0) {
      EXPECT_EQ(c.expected, Record(slot));
    }
    EXPECT_EQ(16u + 8u * (slot + 1), mark_.m_nMarkLen);
  }
}

TEST_F(CheckSumTest, FramesBetweenDueFramesOnlyCount) {
  ASSERT_EQ(1, Add(0, true, {0x01}, {0x01}));
  AddPlain(1, 4);
  EXPECT_EQ(10u, Counter());
  EXPECT_EQ(24u, mark_.m_nMarkLen);
  AddPlain(5, 299);
  EXPECT_EQ(600u, Counter());
  EXPECT_EQ(24u, mark_.m_nMarkLen);
  EXPECT_EQ(0, Record(1));
  ASSERT_EQ(1, Add(300, false, {0x01}, {0x01}));
  EXPECT_EQ(602u, Counter());
  EXPECT_EQ(32u, mark_.m_nMarkLen);
  EXPECT_EQ(ReferenceRecord(300, false, {0x01}, {0x01}), Record(1));
}

TEST_F(CheckSumTest, EmptyDataPayloadLeavesRecordPendingForNextFrame) {
  ASSERT_EQ(1, Add(0, true, {0x01}, {0x01}));
  AddPlain(1, 299);
  // Frame 300 has a video payload but no data: its record waits.
  const BYTE video[] = {0x07, 0x07};
  ASSERT_EQ(1, mark_.AddFrame(300, true, video, 2, nullptr, 0, kInterval));
  EXPECT_TRUE(mark_.m_bPending);
  EXPECT_EQ(24u, mark_.m_nMarkLen);
  ASSERT_EQ(1, Add(301, false, {0xAB, 0xCD, 0xEF}, {0x10, 0x11}));
  EXPECT_FALSE(mark_.m_bPending);
  EXPECT_EQ(32u, mark_.m_nMarkLen);
  EXPECT_EQ(ReferenceRecord(301, false, {0xAB, 0xCD, 0xEF}, {0x10, 0x11}), Record(1));
  // Later frames of the window add nothing.
  AddPlain(302, 599);
  EXPECT_EQ(32u, mark_.m_nMarkLen);
  EXPECT_EQ(2u * 600u, Counter());
}

TEST_F(CheckSumTest, EmptyFrameZeroStartsMarkAndWaits) {
  ASSERT_EQ(1, AddEmpty(0));
  EXPECT_EQ(0, std::memcmp(Mark(), "mark", 4));
  EXPECT_EQ(16u, mark_.m_nMarkLen);
  EXPECT_TRUE(mark_.m_bPending);
  ASSERT_EQ(1, Add(1, false, {0x01}, {0x03}));
  EXPECT_EQ(24u, mark_.m_nMarkLen);
  EXPECT_EQ(ReferenceRecord(1, false, {0x01}, {0x03}), Record(0));
}

// A record that waits past its window lands at the slot of the frame that
// supplies it, and the length grows to cover that slot; skipped slots stay
// zero inside the mark.
TEST_F(CheckSumTest, LateRecordIsCoveredByTheMarkLength) {
  ASSERT_EQ(1, Add(0, true, {0x01}, {0x01}));
  for (DWORD n = 300; n <= 600; ++n) ASSERT_EQ(1, AddEmpty(n));  // windows 1 and the start of 2
  EXPECT_TRUE(mark_.m_bPending);
  EXPECT_EQ(24u, mark_.m_nMarkLen);
  ASSERT_EQ(1, Add(601, true, {0x09, 0x09}, {0x0B}));
  EXPECT_FALSE(mark_.m_bPending);
  EXPECT_EQ(40u, mark_.m_nMarkLen);  // 16 + 8 x (slot 2 + 1)
  EXPECT_EQ(0, Record(1));
  EXPECT_TRUE(RecordTailZero(1));
  EXPECT_EQ(ReferenceRecord(601, true, {0x09, 0x09}, {0x0B}), Record(2));
  // The next window is back to normal.
  ASSERT_EQ(1, Add(900, false, {0x01}, {0x01}));
  EXPECT_EQ(48u, mark_.m_nMarkLen);
  EXPECT_EQ(ReferenceRecord(900, false, {0x01}, {0x01}), Record(3));
  EXPECT_EQ(2u * (1 + 301 + 1 + 1), Counter());
}

TEST_F(CheckSumTest, LateRecordBeyondReservedRoomGrowsTheBuffer) {
  ASSERT_EQ(1, Add(0, true, {0x01, 0x02, 0x03}, {0x05}));
  const DWORD reserved = mark_.m_pCurBuf->m_nSize;
  ASSERT_EQ(1, AddEmpty(300));
  const DWORD n = 300u * 9500u + 7u;  // slot 9500, past the 9000 reserved records
  ASSERT_EQ(1, Add(n, false, {0xFF}, {0xFF}));
  const DWORD expectedLen = 16u + 8u * 9501u;
  EXPECT_EQ(expectedLen, mark_.m_nMarkLen);
  EXPECT_GE(mark_.m_pCurBuf->m_nSize, expectedLen);
  EXPECT_GT(mark_.m_pCurBuf->m_nSize, reserved);
  // Growing kept the head and record 0.
  EXPECT_EQ(0, std::memcmp(Mark(), "mark", 4));
  EXPECT_EQ(6, Record(0));
  EXPECT_EQ(6u, Counter());
  EXPECT_EQ(ReferenceRecord(n, false, {0xFF}, {0xFF}), Record(9500));
}

TEST_F(CheckSumTest, RefusalsChangeNothing) {
  ASSERT_EQ(1, Add(0, true, {0x01}, {0x01}));
  const Bytes before(Mark(), Mark() + 64);
  const BYTE one = 1;
  struct Case {
    const char* what;
    DWORD n;
    const BYTE* video;
    DWORD vlen;
    const BYTE* data;
    DWORD dlen;
    DWORD interval;
  };
  const Case cases[] = {
      {"interval 0", 300, &one, 1, &one, 1, 0},
      {"null video with length", 300, nullptr, 5, &one, 1, kInterval},
      {"null data with length", 300, &one, 1, nullptr, 3, kInterval},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(0, mark_.AddFrame(c.n, false, c.video, c.vlen, c.data, c.dlen, c.interval));
    EXPECT_EQ(24u, mark_.m_nMarkLen);
    EXPECT_FALSE(mark_.m_bPending);
    EXPECT_EQ(before, Bytes(Mark(), Mark() + 64));
  }
}

TEST_F(CheckSumTest, FrameZeroWithoutPayloadGivesNoMark) {
  const BYTE one = 1;
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which);
    ASSERT_TRUE(mark_.Init());
    const BYTE* video = which == 0 ? nullptr : &one;
    const BYTE* data = which == 0 ? &one : nullptr;
    EXPECT_EQ(0, mark_.AddFrame(0, true, video, 0, data, 0, kInterval));
    EXPECT_EQ(0, Add(1, false, {0x01}, {0x01}));
    EXPECT_EQ(0, Add(300, false, {0x01}, {0x01}));
    BYTE* out = nullptr;
    DWORD len = 99;
    ASSERT_EQ(1, mark_.TakeMark(&out, &len));
    EXPECT_NE(nullptr, out);
    EXPECT_EQ(0u, len);
  }
}

// An abandoned recording must not hand its partial mark on: neither through
// the reset the writer runs before the next recording, nor when the next
// recording's frame 0 carries no payload.
TEST_F(CheckSumTest, PartialMarkOfAbandonedRecordingIsDropped) {
  ASSERT_EQ(1, Add(0, true, {0x01}, {0x01}));
  ASSERT_EQ(1, Add(300, false, {0x01}, {0x01}));
  ASSERT_EQ(1, AddEmpty(600));
  ASSERT_EQ(32u, mark_.m_nMarkLen);
  ASSERT_TRUE(mark_.m_bPending);

  ASSERT_TRUE(mark_.Init());
  EXPECT_EQ(0u, mark_.m_nMarkLen);
  EXPECT_FALSE(mark_.m_bPending);
  EXPECT_EQ(0, Add(601, false, {0x01}, {0x01}));
  BYTE* out = nullptr;
  DWORD len = 99;
  ASSERT_EQ(1, mark_.TakeMark(&out, &len));
  EXPECT_EQ(0u, len);

  // Without the reset: frame 0 lacking its data payload drops the partial mark.
  ASSERT_EQ(1, Add(0, true, {0x01}, {0x01}));
  ASSERT_EQ(1, Add(300, false, {0x01}, {0x01}));
  EXPECT_EQ(0, mark_.AddFrame(0, true, nullptr, 0, nullptr, 0, kInterval));
  EXPECT_EQ(0u, mark_.m_nMarkLen);
  ASSERT_EQ(1, mark_.TakeMark(&out, &len));
  EXPECT_EQ(0u, len);
}

TEST_F(CheckSumTest, TakeMarkAlternatesBuffersAndKeepsHandedOutMark) {
  ASSERT_EQ(1, Add(0, true, {0x01, 0x02, 0x03}, {0x05}));
  AddPlain(1, 299);
  ASSERT_EQ(1, Add(300, false, {0xFF, 0xFF, 0xFF, 0xFF}, {0x01, 0x01}));

  BYTE* first = nullptr;
  DWORD firstLen = 0;
  ASSERT_EQ(1, mark_.TakeMark(&first, &firstLen));
  EXPECT_EQ(mark_.m_bufA.m_pData, first);
  EXPECT_EQ(32u, firstLen);
  EXPECT_EQ(&mark_.m_bufB, mark_.m_pCurBuf);
  EXPECT_EQ(1, mark_.m_nCurIndex);
  EXPECT_EQ(0u, mark_.m_nMarkLen);
  const Bytes firstCopy(first, first + firstLen);
  EXPECT_EQ(6, firstCopy[16]);
  EXPECT_EQ(9, firstCopy[24]);
  EXPECT_EQ(602u, qel::GetLE32(firstCopy.data() + 12));

  // The writer's reset before the next recording keeps buffer B current and
  // the handed-out mark intact; the next recording builds in B.
  ASSERT_TRUE(mark_.Init());
  EXPECT_EQ(&mark_.m_bufB, mark_.m_pCurBuf);
  ASSERT_EQ(1, Add(0, false, {0x02}, {0x04, 0x04}));
  AddPlain(1, 10);
  EXPECT_EQ(firstCopy, Bytes(first, first + firstLen));

  BYTE* second = nullptr;
  DWORD secondLen = 0;
  ASSERT_EQ(1, mark_.TakeMark(&second, &secondLen));
  EXPECT_EQ(mark_.m_bufB.m_pData, second);
  EXPECT_NE(first, second);
  EXPECT_EQ(24u, secondLen);
  EXPECT_EQ(22u, qel::GetLE32(second + 12));
  EXPECT_EQ(ReferenceRecord(0, false, {0x02}, {0x04, 0x04}), second[16]);
  // Switching back to A zeroes it.
  EXPECT_EQ(&mark_.m_bufA, mark_.m_pCurBuf);
  EXPECT_EQ(0, mark_.m_nCurIndex);
  for (DWORD i = 0; i < mark_.m_bufA.m_nSize; ++i) ASSERT_EQ(0, mark_.m_bufA.m_pData[i]) << i;

  // A TakeMark right after another hands out the zeroed buffer, length 0.
  BYTE* third = nullptr;
  DWORD thirdLen = 99;
  ASSERT_EQ(1, mark_.TakeMark(&third, &thirdLen));
  EXPECT_EQ(first, third);
  EXPECT_EQ(0u, thirdLen);
  EXPECT_EQ(0, third[0]);
}

TEST_F(CheckSumTest, TakeMarkOnEmptyBufferHandsOutZeroedKilobyte) {
  BYTE* out = nullptr;
  DWORD len = 99;
  ASSERT_EQ(1, mark_.TakeMark(&out, &len));
  EXPECT_EQ(0u, len);
  EXPECT_EQ(1024u, mark_.m_bufA.m_nSize);
  ASSERT_EQ(mark_.m_bufA.m_pData, out);
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(0, out[i]);
}

TEST_F(CheckSumTest, DisabledBuilderRefusesEverything) {
  ASSERT_EQ(1, Add(0, true, {0x01}, {0x01}));
  mark_.Release();
  EXPECT_EQ(nullptr, mark_.m_bufA.m_pData);
  EXPECT_EQ(nullptr, mark_.m_bufB.m_pData);
  EXPECT_EQ(nullptr, mark_.m_pCurBuf);
  EXPECT_FALSE(mark_.m_bEnabled);
  EXPECT_EQ(0, Add(0, true, {0x01}, {0x01}));
  BYTE* out = reinterpret_cast<BYTE*>(&mark_);  // sentinel: must stay untouched
  DWORD len = 77;
  EXPECT_EQ(0, mark_.TakeMark(&out, &len));
  EXPECT_EQ(reinterpret_cast<BYTE*>(&mark_), out);
  EXPECT_EQ(77u, len);

  CCheckSum fresh;  // never initialised
  EXPECT_EQ(0, fresh.AddFrame(0, true, out, 0, out, 0, kInterval));
  EXPECT_EQ(0, fresh.TakeMark(&out, &len));
  EXPECT_EQ(77u, len);

  ASSERT_TRUE(mark_.Init());  // marking can start again after Release
  EXPECT_EQ(1, Add(0, true, {0x01}, {0x01}));
  EXPECT_EQ(24u, mark_.m_nMarkLen);
}

TEST_F(CheckSumTest, ExhaustedMemoryRefusesWithoutDamage) {
  {
    qeltest::FaultEnv env;
    env.FailAllocationsOfAtLeast(16 + 9000 * 8);
    EXPECT_EQ(0, Add(0, true, {0x01}, {0x01}));
    EXPECT_EQ(0, Add(1, true, {0x01}, {0x01}));
    BYTE* out = nullptr;
    DWORD len = 99;
    ASSERT_EQ(1, mark_.TakeMark(&out, &len));  // an empty kilobyte still fits
    EXPECT_EQ(0u, len);
  }
  ASSERT_EQ(1, Add(0, true, {0x01, 0x02, 0x03}, {0x05}));
  {
    qeltest::FaultEnv env;
    env.FailAllocationsOfAtLeast(1);
    const DWORD n = 300u * 9500u;
    EXPECT_EQ(0, Add(n, false, {0xFF}, {0xFF}));  // needs growth
    EXPECT_EQ(24u, mark_.m_nMarkLen);
    EXPECT_EQ(2u, Counter());
    EXPECT_EQ(6, Record(0));
    EXPECT_EQ(1, Add(n + 1, false, {0xFF}, {0xFF}));  // no growth needed: counted
    EXPECT_EQ(4u, Counter());
    BYTE* out = nullptr;
    DWORD len = 0;
    ASSERT_EQ(1, mark_.TakeMark(&out, &len));
    EXPECT_EQ(24u, len);
    EXPECT_EQ(0, std::memcmp(out, "mark", 4));
  }
  {
    // A builder whose current buffer is empty cannot hand out anything.
    CCheckSum fresh;
    ASSERT_TRUE(fresh.Init());
    qeltest::FaultEnv env;
    env.FailAllocationsFrom(1);
    BYTE* out = nullptr;
    DWORD len = 99;
    EXPECT_EQ(0, fresh.TakeMark(&out, &len));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(99u, len);
    EXPECT_EQ(0, fresh.m_nCurIndex);
  }
}

// ---- MyGetBuf ----------------------------------------------------------------

class MyGetBufTest : public qeltest::QelTest {};

TEST_F(MyGetBufTest, GrowsFromOneKilobyteByDoubling) {
  MyGetBuf buf;
  EXPECT_EQ(nullptr, buf.m_pData);
  EXPECT_EQ(0u, buf.m_nSize);

  BYTE* p = buf.GetBuf(10, false);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(1024u, buf.m_nSize);
  for (DWORD i = 0; i < 1024; ++i) ASSERT_EQ(0, p[i]);
  for (DWORD i = 0; i < 1024; ++i) p[i] = static_cast<BYTE>(i * 7 + 1);

  EXPECT_EQ(p, buf.GetBuf(1024, false));  // fits: nothing changes
  EXPECT_EQ(static_cast<BYTE>(1023 * 7 + 1), p[1023]);

  p = buf.GetBuf(1500, true);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(2048u, buf.m_nSize);
  for (DWORD i = 0; i < 1024; ++i) ASSERT_EQ(static_cast<BYTE>(i * 7 + 1), p[i]) << i;
  for (DWORD i = 1024; i < 2048; ++i) ASSERT_EQ(0, p[i]) << i;

  p = buf.GetBuf(5000, true);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(5000u, buf.m_nSize);
  for (DWORD i = 0; i < 1024; ++i) ASSERT_EQ(static_cast<BYTE>(i * 7 + 1), p[i]) << i;
  for (DWORD i = 1024; i < 5000; ++i) ASSERT_EQ(0, p[i]) << i;

  p = buf.GetBuf(5001, false);  // doubling wins; old contents dropped
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(10000u, buf.m_nSize);
  for (DWORD i = 0; i < 10000; ++i) ASSERT_EQ(0, p[i]) << i;

  p[5] = 9;
  buf.Zero();
  EXPECT_EQ(0, p[5]);
  buf.Free();
  EXPECT_EQ(nullptr, buf.m_pData);
  EXPECT_EQ(0u, buf.m_nSize);
  p = buf.GetBuf(3000, true);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(3000u, buf.m_nSize);
}

TEST_F(MyGetBufTest, FailedGrowthKeepsOldMemory) {
  MyGetBuf buf;
  BYTE* p = buf.GetBuf(100, false);
  ASSERT_NE(nullptr, p);
  p[0] = 42;
  qeltest::FaultEnv env;
  env.FailAllocationsFrom(1);
  EXPECT_EQ(nullptr, buf.GetBuf(4000, true));
  EXPECT_EQ(p, buf.m_pData);
  EXPECT_EQ(1024u, buf.m_nSize);
  EXPECT_EQ(42, p[0]);
  MyGetBuf empty;
  EXPECT_EQ(nullptr, empty.GetBuf(1, false));
  EXPECT_EQ(0u, empty.m_nSize);
}

}  // namespace
