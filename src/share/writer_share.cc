// Live index publishing of the recording writer.
//
// A frame is queued in the writer's pending pages once all its bytes are in
// the staging buffer, and published into the DATAINDEX and KEYLIST segments
// only after the staging buffer that holds them has been written to the file.
// A player therefore never sees a record whose bytes are not on disk yet.
//
// Everything here runs with the writer lock (m_mutex) held; the named mutex of
// the recording is taken inside it, once per record or GPS size, so a player
// copying the index waits at most for one record.
#include <cstring>
#include <memory>
#include <new>

#include "common/le.h"
#include "platform/memory.h"
#include "platform/text.h"
#include "platform/winapi.h"
#include "share/share_layout.h"
#include "writer/QelEditAVICore.h"

namespace {

// Option flag of SetFormat: the recording has a GPS stream.
constexpr DWORD kFlagGps = 0x4;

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
  // that failed) goes first: its segments while its mutex still guards them,
  // then its mutex, camera record and pages.
  CloseShareMemory();
  if (!m_pFile) return false;

  m_pShareHead = NewPendingPage();
  if (!m_pShareHead) return false;
  m_pShareData = m_pShareHead;
  m_pShareGps = m_pShareHead;

  const CString fileName = m_pFile->GetFileName();
  // The mutex is named by the file name as spelled; the segment names are
  // upper-cased.
  m_pShareMutex = qel::QelNew<CMutex>(FALSE, fileName.GetString());
  if (!m_pShareMutex || !m_pShareMutex->IsValid()) {
    qel::QelDelete(m_pShareMutex);
    m_pShareMutex = nullptr;
    FreePendingPages();
    return false;
  }

  bool ok = false;
  {
    CSingleLock lock(m_pShareMutex, TRUE);
    try {
      auto keyList = std::make_unique<CShareMem>();
      BYTE* keyBase = keyList->Create(qel::KeyListName(fileName, 0), qel::kKeyList0Size,
                                      FILE_MAP_WRITE);
      if (keyBase) {
        std::memset(keyBase, 0, qel::kKeyList0Size);
        qel::PutLE32(keyBase + qel::kKeyListFrameCountOffset, 0);
        qel::PutLE32(keyBase + qel::kKeyListKeyCountOffset, 0);
        m_keyListMem.push_back(std::move(keyList));
        m_pKeyListHead = keyBase;
        m_pKeyNow = keyBase + qel::kKeyListHeaderSize;

        auto dataIndex = std::make_unique<CShareMem>();
        BYTE* indexBase = dataIndex->Create(qel::DataIndexName(fileName, 0),
                                            qel::kDataIndex0Size, FILE_MAP_WRITE);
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
  }
  if (!ok) {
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
    return true;
  }

  // A frame goes out only together with its GPS size: the i-th frame entry and
  // the i-th GPS size of a page are a pair. What has no partner yet stays on
  // the head page, in order, for a later publish.
  auto publishPairs = [this, &publishFrame](const PendingPage* page) {
    const DWORD pairs = page->dwFrameCount < page->dwGpsCount ? page->dwFrameCount
                                                              : page->dwGpsCount;
    for (DWORD i = 0; i < pairs; ++i) {
      publishFrame(page->entries[i]);
      WriteShareMemoryGpsData(page->entries[i].dwGpsSize);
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
  return true;
}

bool CQelEditAVICore::WriteShareMemoryData(bool key, DWORD offset, DWORD videoSize,
                                           DWORD dataSize) {
  if (!m_pShareMutex || !m_pKeyListHead || !m_pFile) return false;
  CSingleLock lock(m_pShareMutex, TRUE);
  try {
    const CString fileName = m_pFile->GetFileName();
    const DWORD k = qel::GetLE32(m_pKeyListHead + qel::kKeyListKeyCountOffset);
    const DWORD n = qel::GetLE32(m_pKeyListHead + qel::kKeyListFrameCountOffset);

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
        qel::PutLE32(m_pKeyListHead + qel::kKeyListKeyCountOffset, k + 1);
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
    }

    if (n == 0) {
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
      }
    }

    qel::PutLE32(m_pKeyListHead + qel::kKeyListFrameCountOffset, n + 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool CQelEditAVICore::WriteShareMemoryGpsData(DWORD gpsSize) {
  const DWORD n = m_pKeyListHead ? qel::GetLE32(m_pKeyListHead + qel::kKeyListFrameCountOffset) : 0;
  const DWORD segment = n ? (n - 1) / qel::kRecordsPerSegment : 0;
  if (n == 0 || !m_pShareMutex || !Held(m_dataIndexMem, segment)) {
    OutputDebugStringA(">>QEA<< WriteShareMemoryGpsData new share memory loc error\n");
    return false;
  }
  CSingleLock lock(m_pShareMutex, TRUE);
  BYTE* rec = RecordIn(m_dataIndexMem[segment]->m_pBase, segment, n - 1);
  qel::PutLE32(rec + qel::kRecordGpsSizeOffset, gpsSize);
  return true;
}

void CQelEditAVICore::CloseShareMemory() {
  // The segments are closed whether or not the mutex is still there: a failed
  // close may have destroyed it and left them open. Closing a view changes no
  // bytes a player could be reading, so the lock is taken only when it exists.
  {
    CSingleLock lock(m_pShareMutex, FALSE);
    if (m_pShareMutex) lock.Lock();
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
  }
  qel::QelDelete(m_pShareMutex);
  m_pShareMutex = nullptr;

  m_shareCamera.Close();
  FreePendingPages();
  m_bShareMemory = false;
}
