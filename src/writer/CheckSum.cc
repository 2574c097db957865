// The recording mark.
//
// Layout of a mark (the payload of the trailing "LIST" chunk, little-endian):
//   0   "mark"        the list type
//   4   interval      frames per window (300)
//   8   0x00010005    mark version
//   12  counter       2 x the frames accounted
//   16  record k      8 bytes per window k (frames interval*k ..
//                     interval*k + interval - 1): byte 0 is the low byte of
//                     the number of odd bytes in the two chunks (identifiers,
//                     length fields, payloads) of the frame that served the
//                     window; bytes 1 to 7 are zero.
//
// Rules for the cases the plain layout does not settle:
//
// * A window whose due frame lacks a payload keeps its record pending; the
//   next frame with both payloads supplies it. The record is stored at the
//   slot of the window of the frame that supplies it (so the bytes it counts
//   are those of a frame of that window), and the mark's length grows to
//   cover that slot: the length is always 16 + 8 x (highest slot written + 1).
//   Slots skipped by a late record stay zero inside the length. Without late
//   records this equals 16 + 8 x (records written), and no record is ever
//   stored outside the buffer or outside the length.
//
// * A recording whose frame 0 lacks its video or data payload (null pointer)
//   starts no mark head. Such a recording has no mark: every later frame is
//   refused and TakeMark hands out a length of 0, so no trailer is written.
//   A frame 0 with non-null but empty payloads does start the mark; its
//   record 0 waits like any other.
//
// * When memory for the mark cannot be obtained, the frame is refused and
//   nothing changes (at frame 0: the recording has no mark).
#include "writer/CheckSum.h"

#include <algorithm>
#include <cstring>

#include "common/le.h"
#include "platform/memory.h"

namespace {

constexpr DWORD kMarkHeadSize = 16;
constexpr DWORD kMarkRecordSize = 8;
constexpr DWORD kMarkReservedRecords = 9000;
constexpr DWORD kMarkVersion = 0x00010005;
constexpr DWORD kMarkCounterOffset = 12;
constexpr DWORD kMyGetBufMinimum = 1024;

constexpr FOURCC kMarkType = qel::MakeFourCC("mark");
constexpr FOURCC kVideoKey = qel::MakeFourCC("00db");
constexpr FOURCC kVideoDelta = qel::MakeFourCC("00dc");
constexpr FOURCC kDataFirst = qel::MakeFourCC("01db");
constexpr FOURCC kDataLater = qel::MakeFourCC("01dc");

DWORD OddBytesOf(DWORD value) {
  DWORD n = 0;
  for (int i = 0; i < 4; ++i) n += (value >> (8 * i)) & 1u;
  return n;
}

DWORD OddBytesOf(const BYTE* p, DWORD len) {
  DWORD n = 0;
  for (DWORD i = 0; i < len; ++i) n += p[i] & 1u;
  return n;
}

}  // namespace

// ---- MyGetBuf ------------------------------------------------------------------

MyGetBuf::MyGetBuf() : m_pData(nullptr), m_nSize(0) {}

MyGetBuf::~MyGetBuf() { Free(); }

BYTE* MyGetBuf::GetBuf(DWORD size, bool keep) {
  if (size <= m_nSize) return m_pData;
  std::uint64_t capacity;
  if (m_pData) {
    capacity = std::max<std::uint64_t>(2ull * m_nSize, size);
    if (capacity > 0xFFFFFFFFull) capacity = size;
  } else {
    capacity = std::max<std::uint64_t>(kMyGetBufMinimum, size);
  }
  auto* fresh = static_cast<BYTE*>(qel::QelAlloc(static_cast<std::size_t>(capacity)));
  if (!fresh) return nullptr;
  std::memset(fresh, 0, static_cast<std::size_t>(capacity));
  if (m_pData) {
    if (keep) std::memcpy(fresh, m_pData, m_nSize);
    qel::QelFree(m_pData);
  }
  m_pData = fresh;
  m_nSize = static_cast<DWORD>(capacity);
  return m_pData;
}

void MyGetBuf::Zero() {
  if (m_pData) std::memset(m_pData, 0, m_nSize);
}

void MyGetBuf::Free() {
  qel::QelFree(m_pData);
  m_pData = nullptr;
  m_nSize = 0;
}

// ---- CCheckSum -----------------------------------------------------------------

CCheckSum::CCheckSum()
    : m_nMarkLen(0),
      m_pCurBuf(nullptr),
      m_nCurIndex(0),
      m_bEnabled(false),
      m_bPending(false) {}

CCheckSum::~CCheckSum() = default;

bool CCheckSum::Init() {
  // The first Init starts on buffer A. A later Init (a reset between
  // recordings) keeps the current buffer: the other one may hold the mark
  // the last TakeMark handed out, which must stay intact.
  if (!m_pCurBuf) {
    m_pCurBuf = &m_bufA;
    m_nCurIndex = 0;
  }
  m_pCurBuf->Zero();
  m_nMarkLen = 0;
  m_bPending = false;
  m_bEnabled = true;
  return true;
}

void CCheckSum::Release() {
  m_bufA.Free();
  m_bufB.Free();
  m_nMarkLen = 0;
  m_nCurIndex = 0;
  m_pCurBuf = nullptr;
  m_bEnabled = false;
  m_bPending = false;
}

int32_t CCheckSum::AddFrame(DWORD n, bool key, const BYTE* video, DWORD vlen, const BYTE* data,
                            DWORD dlen, DWORD interval) {
  if (!m_bEnabled || !m_pCurBuf || interval == 0) return 0;
  if ((!video && vlen > 0) || (!data && dlen > 0)) return 0;

  BYTE* mark;
  if (n == 0) {
    if (!video || !data) {
      // No mark for this recording; whatever an abandoned recording left
      // behind must not pass as its mark.
      m_nMarkLen = 0;
      m_bPending = false;
      return 0;
    }
    mark = m_pCurBuf->GetBuf(kMarkHeadSize + kMarkReservedRecords * kMarkRecordSize, false);
    if (!mark) {
      m_nMarkLen = 0;
      m_bPending = false;
      return 0;
    }
    m_pCurBuf->Zero();
    qel::PutLE32(mark, kMarkType);
    qel::PutLE32(mark + 4, interval);
    qel::PutLE32(mark + 8, kMarkVersion);
    qel::PutLE32(mark + kMarkCounterOffset, 0);
    m_nMarkLen = kMarkHeadSize;
    m_bPending = false;
  } else {
    if (m_nMarkLen < kMarkHeadSize) return 0;  // no mark head: the recording has no mark
    mark = m_pCurBuf->GetBuf(1, true);
    if (!mark) return 0;
  }

  const DWORD slot = n / interval;
  const bool due = (n % interval) == 0;
  const bool takesPending = m_bPending && video && data;
  const bool supplies = takesPending || due;
  const bool waits = supplies && (vlen == 0 || dlen == 0);
  const bool writes = supplies && !waits;

  DWORD newLen = m_nMarkLen;
  if (writes) {
    const std::uint64_t cover =
        std::uint64_t{kMarkHeadSize} + std::uint64_t{kMarkRecordSize} * (std::uint64_t{slot} + 1);
    const std::uint64_t need = std::max<std::uint64_t>(std::uint64_t{m_nMarkLen} + kMarkRecordSize,
                                                       cover);
    if (need > 0xFFFFFFFFull) return 0;
    newLen = static_cast<DWORD>(need);
    mark = m_pCurBuf->GetBuf(newLen, true);
    if (!mark) return 0;
  }

  qel::PutLE32(mark + kMarkCounterOffset, qel::GetLE32(mark + kMarkCounterOffset) + 2);
  if (takesPending) m_bPending = false;
  if (waits) m_bPending = true;
  if (!writes) return 1;

  DWORD count = 0;
  count += OddBytesOf(key ? kVideoKey : kVideoDelta);
  count += OddBytesOf(vlen);
  count += OddBytesOf(video, vlen);
  count += OddBytesOf(n == 0 ? kDataFirst : kDataLater);
  count += OddBytesOf(dlen);
  count += OddBytesOf(data, dlen);
  mark[kMarkHeadSize + kMarkRecordSize * slot] = static_cast<BYTE>(count & 0xFF);
  m_nMarkLen = newLen;
  return 1;
}

int32_t CCheckSum::TakeMark(BYTE** out, DWORD* len) {
  if (!m_bEnabled || !m_pCurBuf || !out || !len) return 0;
  BYTE* mark = m_pCurBuf->GetBuf(1, true);
  if (!mark) return 0;
  *out = mark;
  *len = m_nMarkLen;
  if (m_nCurIndex == 1) {
    m_pCurBuf = &m_bufA;
    m_nCurIndex = 0;
  } else {
    m_pCurBuf = &m_bufB;
    m_nCurIndex = 1;
  }
  m_pCurBuf->Zero();
  m_nMarkLen = 0;
  m_bPending = false;
  return 1;
}
