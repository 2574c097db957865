// Live index publishing of the recording writer.
//
// A frame is queued in the writer's pending pages once all its bytes are in
// the staging buffer, and published into the DATAINDEX and KEYLIST segments
// only after the staging buffer that holds them has been written to the file.
// A player therefore never sees a record whose bytes are not on disk yet.
//
// Everything here runs with the writer lock (m_mutex) held; the named mutex of
// the recording is taken inside it once per publish, and only for a few
// milliseconds: when a player holds it longer (a player stopped in a debugger
// or by SIGSTOP) the entries stay queued for the next publish, so a player can
// never hold up the recording. A player holds the mutex only to read the two
// counts; the records below the counts never change while the recording runs.
//
// All the objects of a recording are named after the file's identity
// (RecordingName), and only the writer that holds the recording's FileOpen
// event as its setter creates or fills them.
#include <cstring>
#include <memory>
#include <new>
#include <numeric>

#include "common/le.h"
#include "platform/mapping.h"
#include "platform/memory.h"
#include "platform/text.h"
#include "platform/winapi.h"
#include "share/share_layout.h"
#include "writer/QelEditAVICore.h"

namespace {

// Option flag of SetFormat: the recording has a GPS stream.
constexpr DWORD kFlagGps = 0x4;

// How long a publish waits for a player that holds the named mutex.
constexpr DWORD kPublishWaitMs = 4;

// Smallest unit of a live flush.
constexpr DWORD kLiveFlushUnit = 4096;

void LogSharingOff(const char* why, const char* name) {
  char line[400];
  wsprintfA(line, ">>QEA<< live sharing off: %s (%s)\n", why, name);
  OutputDebugStringA(line);
}

PendingPage* NewPendingPage() { return qel::QelNew<PendingPage>(); }

// The DATAINDEX record of record number n inside the view of its segment.
BYTE* RecordIn(BYTE* segmentBase, DWORD segment, DWORD n) {
  BYTE* first = segment == 0 ? segmentBase + qel::kDataIndexHeaderSize : segmentBase;
  return first + static_cast<std::size_t>(n % qel::kRecordsPerSegment) * qel::kDataIndexRecordSize;
}

bool Held(const std::vector<std::unique_ptr<CShareMem>>& list, std::size_t segment) {
  return segment < list.size() && list[segment] && list[segment]->m_pBase != nullptr;
}

// Creates continuation segment `segment` of a list whose elements are indexed
// by segment number. An element whose creation failed stays in the list with
// no view, so later segments keep their numbers. Returns the zeroed view or
// null.
BYTE* CreateContinuation(std::vector<std::unique_ptr<CShareMem>>& list, std::size_t segment,
                         const CString& name, DWORD size) {
  while (list.size() <= segment) list.push_back(std::make_unique<CShareMem>());
  CShareMem& mem = *list[segment];
  BYTE* base = mem.Create(name, size, FILE_MAP_WRITE);
  if (!base) {
    mem.Close();
    return nullptr;
  }
  std::memset(base, 0, size);
  return base;
}

}  // namespace

void CQelEditAVICore::StartFileOpenEvent() {
  m_bShareAllowed = false;
  m_szShareName[0] = 0;
  CString name;
  if (!qel::RecordingNameOf(*m_pFile, &name)) {
    LogSharingOff("the file's identity is unknown", m_pFile->GetFileName());
    return;
  }
  const CString eventName = qel::FileOpenEventName(name);
  CEvent* event = qel::QelNew<CEvent>(TRUE, TRUE, eventName.GetString(), nullptr);
  if (event && !event->IsValid()) {
    LogSharingOff(event->IsDenied() ? "permission denied on the FileOpen event"
                                    : "the FileOpen event cannot be created",
                  eventName);
    qel::QelDelete(event);
    return;
  }
  if (!event) return;
  // One writer per recording: the claim fails only while another live
  // writer records this very file, whose objects are then left alone.
  if (!event->ClaimSetter()) {
    LogSharingOff("another writer holds the recording", eventName);
    qel::QelDelete(event);
    return;
  }
  // An event that a player keeps from an earlier recording of this file is
  // signalled again.
  event->SetEvent();
  m_pFileOpenEvent = event;
  if (static_cast<std::size_t>(name.GetLength()) >= sizeof m_szShareName) {
    LogSharingOff("the file name is too long for live sharing", name);
    qel::QelDelete(m_pFileOpenEvent);
    m_pFileOpenEvent = nullptr;
    return;
  }
  std::memcpy(m_szShareName, name.GetString(), static_cast<std::size_t>(name.GetLength()) + 1);
  m_bShareAllowed = true;
}

void CQelEditAVICore::LeaveCameraRecord() {
  if (!m_bCameraNamed || !m_shareCamera.m_pBase) return;
  m_bCameraNamed = false;
  BYTE now[qel::kCameraRecordSize];
  if (QelReadMapping(m_shareCamera.m_hMapping, 0, now, sizeof now) !=
      static_cast<long long>(sizeof now))
    return;
  const std::size_t len = std::strlen(m_szCameraPath);
  if (std::memcmp(now, m_szCameraPath, len) == 0 && now[len] == 0) m_shareCamera.m_pBase[0] = 0;
}

void CQelEditAVICore::FreePendingPages() {
  PendingPage* page = m_pShareHead;
  while (page) {
    PendingPage* next = page->next;
    qel::QelDelete(page);
    page = next;
  }
  m_pShareHead = nullptr;
  m_pShareData = nullptr;
  m_pShareGps = nullptr;
}

bool CQelEditAVICore::CreateShareMemory() {
  // Whatever a recording abandoned without teardown (a failed write, a close
  // that failed) goes first: its segments, mutex, camera record and pages.
  CloseShareMemory();
  if (!m_pFile || !m_bShareAllowed) return false;
  // Objects that killed writers and players left behind.
  QelSweepNamedObjects();

  m_pShareHead = NewPendingPage();
  if (!m_pShareHead) return false;
  m_pShareData = m_pShareHead;
  m_pShareGps = m_pShareHead;
  m_dwShareFrames = 0;
  m_dwShareKeys = 0;
  m_dwLiveFlushed = 0;
  m_bLivePending = false;

  const char* name = m_szShareName;
  m_pShareMutex = qel::QelNew<CMutex>(FALSE, name);
  if (!m_pShareMutex || !m_pShareMutex->IsValid()) {
    LogSharingOff(QelLastNamedAccessDenied() ? "permission denied on the named mutex"
                                             : "the named mutex cannot be created",
                  name);
    qel::QelDelete(m_pShareMutex);
    m_pShareMutex = nullptr;
    FreePendingPages();
    return false;
  }

  // Segment 0 of each list starts zeroed with both counts 0. A player still
  // holding the segments of an earlier recording of this file reads the
  // counts as 0 from here on; no lock is needed for that, and none is taken,
  // so that a stopped player cannot hold up the start of a recording.
  bool ok = false;
  try {
    auto keyList = std::make_unique<CShareMem>();
    BYTE* keyBase = keyList->Create(qel::KeyListName(name, 0), qel::kKeyList0Size, FILE_MAP_WRITE);
    if (keyBase) {
      std::memset(keyBase, 0, qel::kKeyList0Size);
      qel::PutLE32(keyBase + qel::kKeyListFrameCountOffset, 0);
      qel::PutLE32(keyBase + qel::kKeyListKeyCountOffset, 0);
      m_keyListMem.push_back(std::move(keyList));
      m_pKeyListHead = keyBase;
      m_pKeyNow = keyBase + qel::kKeyListHeaderSize;

      auto dataIndex = std::make_unique<CShareMem>();
      BYTE* indexBase =
          dataIndex->Create(qel::DataIndexName(name, 0), qel::kDataIndex0Size, FILE_MAP_WRITE);
      if (indexBase) {
        std::memset(indexBase, 0, qel::kDataIndex0Size);
        indexBase[qel::kDataIndexHasGpsOffset] = (m_dwFlags & kFlagGps) ? 1 : 0;
        m_dataIndexMem.push_back(std::move(dataIndex));
        m_pIndexNow = indexBase + qel::kDataIndexHeaderSize;
        ok = true;
      }
    }
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) {
    LogSharingOff(QelLastNamedAccessDenied() ? "permission denied on the index segments"
                                             : "the index segments cannot be created",
                  name);
    CloseShareMemory();
    return false;
  }
  return true;
}

bool CQelEditAVICore::AddShareData(bool key, DWORD offset, DWORD videoSize, DWORD dataSize) {
  PendingPage* page = m_pShareData;
  if (!page || page->dwFrameCount >= kPendingPageEntries) return false;
  PendingEntry& e = page->entries[page->dwFrameCount];
  e.bKey = key;
  e.dwOffset = offset;
  e.dwVideoSize = videoSize;
  e.dwDataSize = dataSize;
  if (++page->dwFrameCount == kPendingPageEntries) {
    if (!page->next) page->next = NewPendingPage();
    // Null when the page could not be had: frames are refused until the next
    // publish puts the cursor back on the head.
    m_pShareData = page->next;
  }
  return true;
}

bool CQelEditAVICore::AddShareGps(DWORD gpsSize) {
  PendingPage* page = m_pShareGps;
  if (!page || page->dwGpsCount >= kPendingPageEntries) return false;
  page->entries[page->dwGpsCount].dwGpsSize = gpsSize;
  if (++page->dwGpsCount == kPendingPageEntries) {
    if (!page->next) page->next = NewPendingPage();
    m_pShareGps = page->next;
  }
  return true;
}

bool CQelEditAVICore::WriteBuffShareMemoryData() {
  PendingPage* head = m_pShareHead;
  if (!head) return false;
  if (!m_pShareMutex) return false;
  // A player holding the mutex longer than this keeps the entries queued:
  // their bytes stay on disk and they go out with the next publish.
  CSingleLock batch(m_pShareMutex, FALSE);
  if (!batch.Lock(kPublishWaitMs)) return true;

  auto publishFrame = [this](const PendingEntry& e) {
    WriteShareMemoryData(e.bKey, e.dwOffset, e.dwVideoSize, e.dwDataSize);
  };

  if (!(m_dwFlags & kFlagGps)) {
    for (DWORD i = 0; i < head->dwFrameCount; ++i) publishFrame(head->entries[i]);
    head->dwFrameCount = 0;
    PendingPage* page = head->next;
    head->next = nullptr;
    while (page) {
      for (DWORD i = 0; i < page->dwFrameCount; ++i) publishFrame(page->entries[i]);
      PendingPage* next = page->next;
      qel::QelDelete(page);
      page = next;
    }
    m_pShareData = head;
    m_pShareGps = head;  // the GPS cursor may have pointed at a freed page
    m_bLivePending = false;
    return true;
  }

  // A frame goes out only together with its GPS size: the i-th frame entry and
  // the i-th GPS size of a page are a pair. What has no partner yet stays on
  // the head page, in order, for a later publish.
  auto publishPairs = [this](const PendingPage* page) {
    const DWORD pairs = page->dwFrameCount < page->dwGpsCount ? page->dwFrameCount
                                                              : page->dwGpsCount;
    for (DWORD i = 0; i < pairs; ++i) {
      const PendingEntry& e = page->entries[i];
      WriteShareMemoryData(e.bKey, e.dwOffset, e.dwVideoSize, e.dwDataSize, e.dwGpsSize);
    }
    return pairs;
  };

  {
    const DWORD pairs = publishPairs(head);
    const bool framesAhead = head->dwFrameCount > head->dwGpsCount;
    const DWORD larger = framesAhead ? head->dwFrameCount : head->dwGpsCount;
    const DWORD left = larger - pairs;
    if (left > 0) {
      std::memmove(&head->entries[0], &head->entries[pairs], left * sizeof(PendingEntry));
    }
    head->dwFrameCount = framesAhead ? left : 0;
    head->dwGpsCount = framesAhead ? 0 : left;
  }

  PendingPage* page = head->next;
  head->next = nullptr;
  while (page) {
    const DWORD pairs = publishPairs(page);
    const bool framesAhead = page->dwFrameCount > page->dwGpsCount;
    const DWORD larger = framesAhead ? page->dwFrameCount : page->dwGpsCount;
    DWORD& headCount = framesAhead ? head->dwFrameCount : head->dwGpsCount;
    for (DWORD i = pairs; i < larger && headCount < kPendingPageEntries; ++i) {
      // Whole entries: the head holds no partner of the other kind here.
      head->entries[headCount++] = page->entries[i];
    }
    PendingPage* next = page->next;
    qel::QelDelete(page);
    page = next;
  }
  m_pShareData = head;
  m_pShareGps = head;
  // Frames still waiting for their GPS size count as staged now.
  m_bLivePending = head->dwFrameCount > 0;
  if (m_bLivePending) m_dwLiveOldestTick = GetTickCount();
  return true;
}

namespace {
// Whole units of at least 4096 bytes that are whole sectors too: the memory
// of each write stays as aligned as the buffer itself.
DWORD LiveFlushUnit(DWORD sector) {
  if (sector == 0) return kLiveFlushUnit;
  const ULONGLONG unit = static_cast<ULONGLONG>(sector) / std::gcd(sector, kLiveFlushUnit) *
                         kLiveFlushUnit;
  return unit > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(unit);
}
}  // namespace

DWORD CQelEditAVICore::LiveFlushedUnits() const {
  const DWORD unit = LiveFlushUnit(m_dwSectorSize);
  return m_dwLiveFlushed / unit * unit;
}

void CQelEditAVICore::LiveFlushIfDue() {
  if (!m_bShareMemory || !m_bLivePending || m_dwLiveFlushMs == 0 || !m_pShareHead) return;
  if (GetTickCount() - m_dwLiveOldestTick < m_dwLiveFlushMs) return;
  // Starts on a whole unit (the memory of a write stays aligned); ends on a
  // whole sector of the disk, or unit when the sector is smaller than the
  // smallest one a disk has.
  const DWORD sector = m_dwSectorSize;
  const DWORD end = sector >= 512 ? sector : LiveFlushUnit(sector);
  const DWORD from = LiveFlushedUnits();
  DWORD to = (m_dwBufferUsed + end - 1) / end * end;
  if (to > m_dwBufferSize) to = m_dwBufferSize;
  if (to > from) {
    // The rest of the last sector goes out as zeros, never as the bytes an
    // earlier fill of the buffer left there: a player scanning the growing
    // file must find no stale chunks past what was staged.
    std::memset(m_pBuffer + m_dwBufferUsed, 0, to - m_dwBufferUsed);
    const ULONGLONG base = m_pFile->GetPosition();  // where the buffer starts in the file
    m_pFile->Seek(static_cast<LONGLONG>(base + from), CFile::begin);
    m_pFile->Write(m_pBuffer + from, to - from);
    m_pFile->Seek(static_cast<LONGLONG>(base), CFile::begin);
    m_dwLiveFlushed = m_dwBufferUsed;
  }
  if (!WriteBuffShareMemoryData()) OutputDebugStringA(">>QEA<< WriteBuffShareMemoryData failed\n");
}

bool CQelEditAVICore::WriteShareMemoryData(bool key, DWORD offset, DWORD videoSize,
                                           DWORD dataSize, DWORD gpsSize) {
  if (!m_pShareMutex || !m_pKeyListHead || !m_pFile) return false;
  CSingleLock lock(m_pShareMutex, FALSE);
  if (!lock.Lock(kPublishWaitMs)) return false;
  try {
    const char* fileName = m_szShareName;
    const DWORD k = m_dwShareKeys;
    const DWORD n = m_dwShareFrames;

    // A continuation KEYLIST segment appears with the first record published
    // once the key count has filled the previous one, key frame or not; one
    // that could not be created is tried again with the next record.
    if (k != 0 && k % qel::kKeysPerSegment == 0) {
      const DWORD segment = k / qel::kKeysPerSegment;
      if (!Held(m_keyListMem, segment)) {
        m_pKeyNow = CreateContinuation(m_keyListMem, segment, qel::KeyListName(fileName, segment),
                                       qel::kKeyListSize);
      }
    }
    // A continuation DATAINDEX segment appears just before its first record
    // is stored. When it cannot be created its records are counted but not
    // stored.
    if (n != 0 && n % qel::kRecordsPerSegment == 0) {
      const DWORD segment = n / qel::kRecordsPerSegment;
      m_pIndexNow = CreateContinuation(m_dataIndexMem, segment,
                                       qel::DataIndexName(fileName, segment), qel::kDataIndexSize);
    }

    if (key) {
      if (m_pKeyNow) {
        qel::PutLE32(m_pKeyNow + static_cast<std::size_t>(k % qel::kKeysPerSegment) *
                                     qel::kKeyEntrySize,
                     n);
        m_dwShareKeys = k + 1;
        qel::PutLE32(m_pKeyListHead + qel::kKeyListKeyCountOffset, m_dwShareKeys);
      } else {
        OutputDebugStringA(">>QEA<< m_pKeyNow = NULL, no write share memory\n");
      }
    }

    if (m_pIndexNow) {
      BYTE* rec = m_pIndexNow +
                  static_cast<std::size_t>(n % qel::kRecordsPerSegment) * qel::kDataIndexRecordSize;
      qel::PutLE32(rec + qel::kRecordOffsetOffset, offset);
      qel::PutLE32(rec + qel::kRecordVideoSizeOffset, videoSize);
      qel::PutLE32(rec + qel::kRecordDataSizeOffset, dataSize);
      qel::PutLE32(rec + qel::kRecordGpsSizeOffset, gpsSize);
    }

    // The record is written again whenever it is found empty: another
    // writer of this camera that finished empties it as it leaves.
    if (n == 0 || (m_shareCamera.m_pBase && m_shareCamera.m_pBase[0] == 0)) {
      // The camera record tells a player which file this camera records. It
      // is filled while the named mutex is held, with the first record.
      BYTE* camera = m_shareCamera.Create(qel::CameraRecordName(m_nCameraIndex),
                                          qel::kCameraRecordSize, FILE_MAP_WRITE);
      if (camera) {
        const CString path = m_pFile->GetFilePath();
        std::size_t len = static_cast<std::size_t>(path.GetLength());
        if (len > qel::kCameraRecordMaxPath) len = qel::kCameraRecordMaxPath;
        std::memcpy(camera, path.GetString(), len);
        camera[len] = 0;
        std::memcpy(m_szCameraPath, camera, len + 1);
        m_bCameraNamed = true;
      }
    }

    m_dwShareFrames = n + 1;
    qel::PutLE32(m_pKeyListHead + qel::kKeyListFrameCountOffset, m_dwShareFrames);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool CQelEditAVICore::WriteShareMemoryGpsData(DWORD gpsSize) {
  const DWORD n = m_pKeyListHead ? m_dwShareFrames : 0;
  const DWORD segment = n ? (n - 1) / qel::kRecordsPerSegment : 0;
  if (n == 0 || !m_pShareMutex || !Held(m_dataIndexMem, segment)) {
    OutputDebugStringA(">>QEA<< WriteShareMemoryGpsData new share memory loc error\n");
    return false;
  }
  CSingleLock lock(m_pShareMutex, FALSE);
  if (!lock.Lock(kPublishWaitMs)) return false;
  BYTE* rec = RecordIn(m_dataIndexMem[segment]->m_pBase, segment, n - 1);
  qel::PutLE32(rec + qel::kRecordGpsSizeOffset, gpsSize);
  return true;
}

void CQelEditAVICore::CloseShareMemory() {
  // No lock: closing a view changes no bytes a player could be reading, and
  // a player that holds the mutex must not hold up the end of a recording.
  for (auto it = m_keyListMem.rbegin(); it != m_keyListMem.rend(); ++it) {
    if (*it) (*it)->Close();
  }
  for (auto it = m_dataIndexMem.rbegin(); it != m_dataIndexMem.rend(); ++it) {
    if (*it) (*it)->Close();
  }
  m_keyListMem.clear();
  m_dataIndexMem.clear();
  m_pKeyNow = nullptr;
  m_pIndexNow = nullptr;
  m_pKeyListHead = nullptr;
  m_dwShareFrames = 0;
  m_dwShareKeys = 0;
  qel::QelDelete(m_pShareMutex);
  m_pShareMutex = nullptr;

  LeaveCameraRecord();
  m_shareCamera.Close();
  FreePendingPages();
  m_bShareMemory = false;
}
