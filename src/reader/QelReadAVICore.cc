// The live reader: camera lookup, opening a recording in progress, the copy of
// its live index, and frame reads through the index and the read cursor.
#include "reader/QelReadAVICore.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "common/le.h"
#include "platform/mapping.h"
#include "platform/memory.h"
#include "platform/text.h"
#include "platform/winapi.h"
#include "writer/avi_layout.h"

namespace {

using qel::GetLE16;
using qel::GetLE32;
using qel::MakeFourCC;

constexpr FOURCC kMovi = MakeFourCC("movi");
constexpr FOURCC kVideoKey = MakeFourCC("00db");
constexpr FOURCC kVideo = MakeFourCC("00dc");
constexpr FOURCC kDataFirst = MakeFourCC("01db");
constexpr FOURCC kData = MakeFourCC("01dc");
constexpr FOURCC kGpsNoAudioFirst = MakeFourCC("02db");
constexpr FOURCC kGpsNoAudio = MakeFourCC("02dc");
constexpr FOURCC kGpsWithAudioFirst = MakeFourCC("03db");
constexpr FOURCC kGpsWithAudio = MakeFourCC("03dc");

void LogReader(const char* what, const char* name) {
  char line[400];
  wsprintfA(line, ">>QEA<< %s (%s)\n", what, name);
  OutputDebugStringA(line);
}

// Whether id is one of the chunk ids of the payload at that place.
bool ChunkIdFits(CQelReadAVICore::ReadPart part, FOURCC id) {
  switch (part) {
    case CQelReadAVICore::AtVideo: return id == kVideoKey || id == kVideo;
    case CQelReadAVICore::AtData: return id == kDataFirst || id == kData;
    case CQelReadAVICore::AtGps:
      return id == kGpsNoAudioFirst || id == kGpsNoAudio || id == kGpsWithAudioFirst ||
             id == kGpsWithAudio;
    case CQelReadAVICore::AtFrame: break;
  }
  return false;
}


// The FileOpen event signals a recording in progress; a writer keeps it
// signalled from OpenFile to CloseFile, so a live recording answers at once.
constexpr DWORD kFileOpenWaitMs = 2000;
// The writer holds the named mutex only while it publishes a batch; a writer
// that holds it longer than this (stopped) makes the copy fail.
constexpr DWORD kIndexLockWaitMs = 2000;

constexpr ULONGLONG kMaxFilePos = 0xFFFFFFFFull;  // recordings stay below 4 GiB

// Payloads below kReadAheadLimit are served from a window of kReadAheadSize
// bytes, so a player reading small frames in order costs one read per window
// instead of one per payload; larger payloads are read straight into the
// caller's buffer, which copies them once.
constexpr DWORD kReadAheadSize = 256 * 1024;
constexpr DWORD kReadAheadLimit = 32 * 1024;

// Constructs a platform object in library memory; null when memory runs out
// (also when the constructor itself runs out).
template <class T, class... Args>
T* NewObject(Args&&... args) {
  void* p = qel::QelAlloc(sizeof(T));
  if (!p) return nullptr;
  try {
    return new (p) T(std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    qel::QelFree(p);
    return nullptr;
  }
}

KeyListPage* AllocKeyPage() {
  auto* page = static_cast<KeyListPage*>(qel::QelAlloc(sizeof(KeyListPage)));
  if (page) std::memset(page, 0, sizeof(KeyListPage));
  return page;
}

DataIndexPage* AllocIndexPage() {
  auto* page = static_cast<DataIndexPage*>(qel::QelAlloc(sizeof(DataIndexPage)));
  if (page) std::memset(page, 0, sizeof(DataIndexPage));
  return page;
}

template <class Page>
void FreeAfter(Page* head) {
  Page* p = head->next;
  while (p) {
    Page* next = p->next;
    qel::QelFree(p);
    p = next;
  }
  head->next = nullptr;
}

// A segment's key entries and records are little-endian DWORDs in the order
// of the page's own, so a segment is copied straight into its page: on a
// little-endian machine the copied bytes already are the entries, and a page
// of 9000 records is one copy, with no staging buffer between.
constexpr bool kLittleEndianHost = std::endian::native == std::endian::little;
static_assert(sizeof(DataIndexRecord) == qel::kDataIndexRecordSize &&
                  offsetof(DataIndexRecord, dwOffset) == qel::kRecordOffsetOffset &&
                  offsetof(DataIndexRecord, dwVideoSize) == qel::kRecordVideoSizeOffset &&
                  offsetof(DataIndexRecord, dwDataSize) == qel::kRecordDataSizeOffset &&
                  offsetof(DataIndexRecord, dwGpsSize) == qel::kRecordGpsSizeOffset &&
                  std::is_trivially_copyable_v<DataIndexRecord>,
              "a record of a page is laid out as in the segment");
static_assert(sizeof(DWORD) == qel::kKeyEntrySize, "a key entry is one DWORD");

// Where a segment's entries are copied into a page.
BYTE* EntryBytes(KeyListPage* page) { return reinterpret_cast<BYTE*>(page->entries); }
BYTE* EntryBytes(DataIndexPage* page) { return reinterpret_cast<BYTE*>(page->records); }

// The entries arrive in the page's own memory as the segment holds them;
// on a big-endian host each DWORD is turned round where it lies.
void DecodeKeys(DWORD n, KeyListPage* page) {
  if constexpr (!kLittleEndianHost) {
    for (DWORD i = 0; i < n; ++i)
      page->entries[i] = GetLE32(reinterpret_cast<const BYTE*>(&page->entries[i]));
  }
  (void)n, (void)page;
}

void DecodeRecords(DWORD n, DataIndexPage* page) {
  if constexpr (!kLittleEndianHost) {
    for (DWORD i = 0; i < n; ++i) {
      DataIndexRecord& r = page->records[i];
      const BYTE* b = reinterpret_cast<const BYTE*>(&r);
      r = {GetLE32(b + qel::kRecordOffsetOffset), GetLE32(b + qel::kRecordVideoSizeOffset),
           GetLE32(b + qel::kRecordDataSizeOffset), GetLE32(b + qel::kRecordGpsSizeOffset)};
    }
  }
  (void)n, (void)page;
}

// Reads exactly count bytes or throws: a header that the file cannot deliver
// is a damaged file.
void ReadExact(CFile* file, BYTE* out, UINT count) {
  if (file->Read(out, count) != count)
    throw CFileException(CFileException::endOfFile, 0, file->GetFilePath());
}

void DecodeBitmapInfo(const BYTE* b, BITMAPINFOHEADER* bih) {
  bih->biSize = GetLE32(b);
  bih->biWidth = static_cast<LONG>(GetLE32(b + 4));
  bih->biHeight = static_cast<LONG>(GetLE32(b + 8));
  bih->biPlanes = GetLE16(b + 12);
  bih->biBitCount = GetLE16(b + 14);
  bih->biCompression = GetLE32(b + 16);
  bih->biSizeImage = GetLE32(b + 20);
  bih->biXPelsPerMeter = static_cast<LONG>(GetLE32(b + 24));
  bih->biYPelsPerMeter = static_cast<LONG>(GetLE32(b + 28));
  bih->biClrUsed = GetLE32(b + 32);
  bih->biClrImportant = GetLE32(b + 36);
}

// Offset of a cursor place from the frame's video chunk header. The distance
// between two places of one frame is the difference of their offsets: the
// video chunk, the data chunk and the GPS chunk follow one another, each
// payload padded to an even length.
LONGLONG PartOffset(CQelReadAVICore::ReadPart part, const DataIndexRecord& r) {
  const LONGLONG video = 8;
  const LONGLONG data = video + r.dwVideoSize + qel::PadOf(r.dwVideoSize) + 8;
  const LONGLONG gps = data + r.dwDataSize + qel::PadOf(r.dwDataSize) + 8;
  switch (part) {
    case CQelReadAVICore::AtVideo: return video;
    case CQelReadAVICore::AtData: return data;
    case CQelReadAVICore::AtGps: return gps;
    case CQelReadAVICore::AtFrame: break;
  }
  return 0;
}

}  // namespace

CQelReadAVICore::CQelReadAVICore() = default;

CQelReadAVICore::~CQelReadAVICore() { Release(); }

bool CQelReadAVICore::GetCameraFile(LONG camera, char* path) {
  if (!path || camera < 0) return false;
  try {
    // Objects that killed writers and players left behind go first, so that
    // a camera whose writer was killed has no record.
    QelSweepNamedObjects();
    CShareMem record;
    if (!record.OpenHandle(qel::CameraRecordName(camera), FILE_MAP_READ)) return false;
    // Read through the descriptor: an object smaller than the record (one
    // that was shrunk, or is no camera record) is no record.
    BYTE view[qel::kCameraRecordSize];
    if (record.Read(0, view, sizeof view) != static_cast<long long>(sizeof view)) return false;
    std::size_t n = 0;
    while (n < qel::kCameraRecordMaxPath && view[n] != 0) ++n;
    // A record caught between its creation and the copy of the path holds
    // nothing yet: the camera has no file to play so far.
    if (n == 0) return false;
    std::memcpy(path, view, n);
    path[n] = 0;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool CQelReadAVICore::Init() {
  CSingleLock lock(&m_Mutex, TRUE);
  if (m_bInit) return false;
  m_pszFileName = static_cast<char*>(qel::QelAlloc(kQelMaxPath));
  m_pFile = NewObject<CFile>();
  m_pKeyHead = AllocKeyPage();
  m_pIndexHead = AllocIndexPage();
  if (!m_pszFileName || !m_pFile || !m_pKeyHead || !m_pIndexHead) {
    qel::QelFree(m_pszFileName);
    m_pszFileName = nullptr;
    qel::QelDelete(m_pFile);
    m_pFile = nullptr;
    qel::QelFree(m_pKeyHead);
    m_pKeyHead = nullptr;
    qel::QelFree(m_pIndexHead);
    m_pIndexHead = nullptr;
    return false;
  }
  m_pszFileName[0] = 0;
  m_pKeyCur = m_pKeyHead;
  m_pIndexCur = m_pIndexHead;
  m_bOpen = FALSE;
  m_bHasGps = 0;
  m_dwFileLength = 0;
  m_dwFilePos = 0;
  m_bFilePosKnown = false;
  m_nCurFrame = 0;
  m_nCurPart = AtFrame;
  m_nKeyCount = 0;
  m_nFrameCount = 0;
  m_bInit = true;
  return true;
}

void CQelReadAVICore::Release() {
  CSingleLock lock(&m_Mutex, TRUE);
  if (!m_bInit) return;
  qel::QelFree(m_pszFileName);
  m_pszFileName = nullptr;
  qel::QelDelete(m_pFile);  // closes the file
  m_pFile = nullptr;
  FreePages();
  qel::QelFree(m_pReadAhead);
  m_pReadAhead = nullptr;
  DropReadAhead();
  delete m_pFileOpenEvent;
  m_pFileOpenEvent = nullptr;
  qel::QelDelete(m_pShareMutex);
  m_pShareMutex = nullptr;
  m_shareWindow.Close();
  m_bOpen = FALSE;
  m_nKeyCount = 0;
  m_nFrameCount = 0;
  m_bInit = false;
}

LONG CQelReadAVICore::Open(const char* path, BITMAPINFOHEADER* format, DWORD* fps) {
  if (!path) return -1;
  CSingleLock lock(&m_Mutex, TRUE);
  if (!m_bInit || m_bOpen) return -1;

  // Nothing of an earlier recording survives into this one, whatever the
  // result.
  m_bHasGps = 0;
  m_bScanned = false;
  m_nKeyCount = 0;
  m_nFrameCount = 0;
  ResetPages();
  InvalidateCursor();
  DropReadAhead();
  delete m_pFileOpenEvent;
  m_pFileOpenEvent = nullptr;

  // Every failure leaves the file closed and the reader not open.
  auto fail = [&](LONG code) {
    m_bOpen = FALSE;
    delete m_pFileOpenEvent;
    m_pFileOpenEvent = nullptr;
    m_pFile->Abort();
    m_nKeyCount = 0;
    m_nFrameCount = 0;
    ResetPages();
    return code;
  };

  try {
    // The writer denies only other writers, so a shared read succeeds while
    // the recording runs. A failure here still lets the index be taken.
    m_bOpen = m_pFile->Open(path, CFile::modeRead | CFile::shareDenyNone);

    // The recording's objects are named after the file itself; a file that
    // cannot be opened is named after what its path leads to.
    m_strShareName = "";
    if (m_bOpen) {
      if (!qel::RecordingNameOf(*m_pFile, &m_strShareName)) return fail(-3);
    } else {
      ULONGLONG device = 0, inode = 0;
      if (!QelGetPathIdentity(path, &device, &inode)) return fail(-3);
      m_strShareName = qel::RecordingName(device, inode);
    }

    // Only an existing event tells that the file is being recorded; the
    // reader never creates one, since an event it created would be the one a
    // writer starting now receives, unsignalled. The event counts as
    // signalled only while the writer that set it lives.
    const CString eventName = qel::FileOpenEventName(m_strShareName);
    CEvent::OpenResult opened = CEvent::kFailed;
    m_pFileOpenEvent = CEvent::OpenExisting(eventName.GetString(), &opened);
    if (!m_pFileOpenEvent) {
      if (opened == CEvent::kDenied) {
        LogReader("Open: permission denied on the FileOpen event", eventName);
        return fail(-2);
      }
      return fail(opened == CEvent::kMissing ? -3 : -2);
    }
    if (m_pFileOpenEvent->Wait(kFileOpenWaitMs) != WAIT_OBJECT_0) return fail(-3);

    if (!LoadLiveIndex()) return fail(-4);

    std::size_t n = std::strlen(path);
    if (n > static_cast<std::size_t>(kQelMaxPath - 1)) n = kQelMaxPath - 1;
    std::memcpy(m_pszFileName, path, n);
    m_pszFileName[n] = 0;

    if (!m_bOpen) return 0;

    ULONGLONG length = m_pFile->GetLength();
    if (length <= qel::kAviHeaderSize) return fail(-6);
    m_dwFileLength = length > kMaxFilePos ? static_cast<DWORD>(kMaxFilePos)
                                          : static_cast<DWORD>(length);

    BYTE b[40];
    m_pFile->Seek(qel::kVideoStrhScaleOffset, CFile::begin);
    ReadExact(m_pFile, b, 8);
    DWORD scale = GetLE32(b);
    DWORD rate = GetLE32(b + 4);
    // A player that wants only the frames passes no format or rate; the
    // header is read and checked all the same.
    if (fps) *fps = scale ? rate / scale : rate;
    m_pFile->Seek(qel::kBitmapInfoOffset - (qel::kVideoStrhScaleOffset + 8), CFile::current);
    ReadExact(m_pFile, b, 40);
    if (format) DecodeBitmapInfo(b, format);
    m_pFile->Seek(qel::kMoviFourccOffset - (qel::kBitmapInfoOffset + 40), CFile::current);
    ReadExact(m_pFile, b, 4);
    if (GetLE32(b) != kMovi) return fail(-7);

    // The file stands at the first chunk of movi: the video chunk of record 0.
    m_dwFilePos = qel::kFirstChunkOffset;
    m_bFilePosKnown = true;
    m_nCurFrame = 0;
    m_nCurPart = AtFrame;
    return 1;
  } catch (const CFileException&) {
    return fail(-5);
  } catch (const std::bad_alloc&) {
    return fail(-5);
  }
}

bool CQelReadAVICore::LoadLiveIndex() {
  const CString& name = m_strShareName;
  qel::QelDelete(m_pShareMutex);
  m_pShareMutex = NewObject<CMutex>(FALSE, name.GetString());
  struct MutexOwner {
    CMutex*& m;
    ~MutexOwner() {
      qel::QelDelete(m);
      m = nullptr;
    }
  } owner{m_pShareMutex};
  if (!m_pShareMutex || !m_pShareMutex->IsValid()) {
    if (QelLastNamedAccessDenied()) LogReader("Open: permission denied on the named mutex", name);
    return false;
  }

  // Segments are opened without a view and copied through their
  // descriptors: a segment that another process has shrunk reads short and
  // counts as missing, where a view would fault.
  // An object smaller than its segment is no segment.
  auto open = [&](CShareMem& mem, bool keyList, DWORD segment) {
    const CString n = keyList ? qel::KeyListName(name, segment) : qel::DataIndexName(name, segment);
    const DWORD size = keyList ? (segment == 0 ? qel::kKeyList0Size : qel::kKeyListSize)
                               : (segment == 0 ? qel::kDataIndex0Size : qel::kDataIndexSize);
    if (mem.OpenHandle(n, FILE_MAP_READ)) {
      if (QelGetMappingSize(mem.m_hMapping) >= size) return true;
      mem.Close();
      return false;
    }
    if (QelLastNamedAccessDenied()) LogReader("Open: permission denied on the live index", n);
    return false;
  };

  CShareMem keys0;
  if (!open(keys0, true, 0)) return false;
  // The mutex guards only the two counts: the writer stores a record whole
  // before it counts it and never changes a counted one, so the records below
  // the counts can be copied after the mutex is let go, however long that
  // takes.
  BYTE counts[qel::kKeyListHeaderSize];
  {
    const DWORD w = m_pShareMutex->Wait(kIndexLockWaitMs);
    if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) return false;
    const long long got = keys0.Read(0, counts, sizeof counts);
    m_pShareMutex->Unlock();
    if (got != static_cast<long long>(sizeof counts)) return false;
  }
  const DWORD frameCount = GetLE32(counts + qel::kKeyListFrameCountOffset);
  const DWORD keyCount = GetLE32(counts + qel::kKeyListKeyCountOffset);

  bool ok = false;
  try {
    ok = [&]() -> bool {
      // Copies `count` entries of one kind, segment by segment, into pages
      // from `head`; a missing or short segment ends the copy with what
      // arrived whole. Returns the entries copied, or -1 when memory ran out.
      auto copy = [&](CShareMem& first, bool keyList, DWORD count, DWORD perPage, DWORD headerBytes,
                      DWORD entryBytes, auto* head, auto allocPage, auto decode) -> long long {
        DWORD copied = 0;
        auto* page = head;
        for (DWORD segment = 0; copied < count; ++segment) {
          CShareMem other;
          CShareMem& mem = segment == 0 ? first : other;
          if (segment > 0) {
            if (!open(other, keyList, segment)) break;
            auto* next = allocPage();
            if (!next) return -1;
            page->next = next;
            page = next;
          }
          const DWORD want = std::min(count - copied, perPage);
          BYTE* into = EntryBytes(page);
          const long long got = mem.Read(segment == 0 ? headerBytes : 0, into,
                                         std::size_t{want} * entryBytes);
          const DWORD whole = got > 0 ? static_cast<DWORD>(got / entryBytes) : 0;
          // The bytes of an entry cut short are no entry: none is left behind.
          if (got > 0 && static_cast<std::size_t>(got) > std::size_t{whole} * entryBytes)
            std::memset(into + std::size_t{whole} * entryBytes, 0,
                        static_cast<std::size_t>(got) - std::size_t{whole} * entryBytes);
          decode(whole, page);
          page->count = whole;
          copied += whole;
          if (whole < want) break;
        }
        return copied;
      };
      const long long keys = copy(keys0, true, keyCount, kKeyListPageEntries,
                                  qel::kKeyListHeaderSize, qel::kKeyEntrySize, m_pKeyHead,
                                  AllocKeyPage, DecodeKeys);
      if (keys < 0) return false;
      m_nKeyCount = static_cast<DWORD>(keys);

      CShareMem index0;
      if (!open(index0, false, 0)) return false;
      BYTE hasGps = 0;
      if (index0.Read(qel::kDataIndexHasGpsOffset, &hasGps, 1) != 1) return false;
      m_bHasGps = static_cast<signed char>(hasGps);

      const long long records = copy(index0, false, frameCount, kDataIndexPageRecords,
                                     qel::kDataIndexHeaderSize, qel::kDataIndexRecordSize,
                                     m_pIndexHead, AllocIndexPage, DecodeRecords);
      if (records < 0) return false;
      m_nFrameCount = static_cast<DWORD>(records);
      return true;
    }();
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  m_pKeyCur = m_pKeyHead;
  m_pIndexCur = m_pIndexHead;
  return ok;
}

void CQelReadAVICore::Close() {
  CSingleLock lock(&m_Mutex, TRUE);
  if (!m_bInit) return;
  m_pFile->Abort();
  ResetPages();
  delete m_pFileOpenEvent;
  m_pFileOpenEvent = nullptr;
  m_bOpen = FALSE;
  InvalidateCursor();
  DropReadAhead();
}

LONG CQelReadAVICore::GetKeyFrameList(LONG* count, DWORD* list) {
  if (!count) return 0;
  CSingleLock lock(&m_Mutex, TRUE);
  if (!m_bInit || !m_bOpen) return 0;
  if (m_nKeyCount != 0) {
    const LONG capacity = *count;
    *count = static_cast<LONG>(m_nKeyCount);
    if (!list) return 1;
    // A negative capacity is no room at all.
    if (capacity < 0 || static_cast<DWORD>(capacity) < m_nKeyCount) return -1;
    DWORD* out = list;
    for (const KeyListPage* page = m_pKeyHead; page; page = page->next) {
      std::memcpy(out, page->entries, sizeof(DWORD) * page->count);
      out += page->count;
    }
    return 1;
  }
  // A recording with no key frame is walked once per Open; later calls
  // answer from that walk.
  if (m_bScanned) {
    *count = 0;
    return 1;
  }
  try {
    ScanFile(count);
    return 1;
  } catch (const CFileException&) {
    // A scan cut short by a failed read knows only part of the file: keep
    // none of it, so that the next call scans again instead of taking the
    // part for the whole.
    ResetPages();
    m_nFrameCount = 0;
    m_nKeyCount = 0;
    *count = 0;
    InvalidateCursor();
    return 0;
  }
}

LONG CQelReadAVICore::GetFrameCount(DWORD* count) {
  if (!count) return 0;
  CSingleLock lock(&m_Mutex, TRUE);
  if (!m_bInit || !m_bOpen) return 0;
  if (m_nFrameCount == 0 && !m_bScanned) {
    lock.Unlock();
    LONG keys = 0;
    if (GetKeyFrameList(&keys, nullptr) == 0) return 0;
    lock.Lock();
  }
  *count = m_nFrameCount;
  return 1;
}

LONG CQelReadAVICore::ReadFrame(LONG stream, DWORD frame, DWORD* size, BYTE* buffer) {
  if (!size || stream < 0 || stream > 2) return 0;
  CSingleLock lock(&m_Mutex, TRUE);
  if (!m_bInit || !m_bOpen) return 0;
  if ((m_nKeyCount == 0 || m_nFrameCount == 0) && !m_bScanned) {
    LONG keys = 0;
    GetKeyFrameList(&keys, nullptr);  // builds the index by scanning
  }
  if (frame >= m_nFrameCount) return 0;
  if (stream == 2 && m_bHasGps == 0) return 0;
  const DataIndexRecord* rec = FindRecord(frame);
  if (!rec) return 0;

  const DWORD s = stream == 0 ? rec->dwVideoSize : stream == 1 ? rec->dwDataSize : rec->dwGpsSize;
  const DWORD capacity = *size;
  *size = s;
  if (s > capacity) return buffer ? -1 : 1;
  if (!buffer) return 1;

  const ReadPart want = stream == 0 ? AtVideo : stream == 1 ? AtData : AtGps;
  try {
    if (!m_bFilePosKnown || frame != m_nCurFrame) {
      m_nCurFrame = frame;
      m_nCurPart = AtFrame;
    }
    // What lies between two frames is not known (audio chunks may): a frame
    // is always entered at its record's offset.
    if (m_nCurPart == AtFrame && (!m_bFilePosKnown || m_dwFilePos != rec->dwOffset)) {
      m_dwFilePos = rec->dwOffset;
      m_bFilePosKnown = true;
    }
    const LONGLONG distance = PartOffset(want, *rec) - PartOffset(m_nCurPart, *rec);
    const LONGLONG at = static_cast<LONGLONG>(m_dwFilePos) + distance;
    const LONGLONG end = at + s + qel::PadOf(s);
    if (at < static_cast<LONGLONG>(qel::kChunkHeaderSize) || end > static_cast<LONGLONG>(kMaxFilePos)) {
      InvalidateCursor();
      return 0;  // a record that points outside any recording
    }
    m_dwFilePos = static_cast<DWORD>(at);
    m_nCurPart = want;

    // The payload is handed out only with the chunk header in front of it:
    // a record whose chunk is not where it says gives 0, never other bytes.
    if (!ReadChunk(static_cast<ULONGLONG>(at) - qel::kChunkHeaderSize, want, buffer, s)) {
      InvalidateCursor();
      return 0;
    }
    if (s == 0 && capacity >= 1) buffer[0] = 0;

    // Move on to the place of the next payload.
    LONGLONG skip = qel::PadOf(s);
    if (want == AtVideo) {
      skip += 8;
      m_nCurPart = AtData;
    } else if (want == AtData && m_bHasGps) {
      skip += 8;
      m_nCurPart = AtGps;
    } else {
      m_nCurFrame = frame + 1;
      m_nCurPart = AtFrame;
    }
    const LONGLONG next = at + s + skip;
    if (next > static_cast<LONGLONG>(kMaxFilePos)) {
      InvalidateCursor();
      return 1;
    }
    m_dwFilePos = static_cast<DWORD>(next);
    return 1;
  } catch (const CFileException&) {
    InvalidateCursor();
    return 0;
  }
}

void CQelReadAVICore::ScanFile(LONG* count) {
  m_bScanned = false;
  ResetPages();
  m_nFrameCount = 0;
  m_nKeyCount = 0;
  *count = 0;
  InvalidateCursor();
  DropReadAhead();

  const ULONGLONG length = m_dwFileLength;
  ULONGLONG pos = qel::kFirstChunkOffset;
  m_pFile->Seek(static_cast<LONGLONG>(pos), CFile::begin);

  // Room for k: the next k bytes lie below the length taken at Open.
  auto room = [&](ULONGLONG k) { return pos + k < length; };
  auto read32 = [&](DWORD* value) {
    BYTE b[4];
    if (m_pFile->Read(b, 4) != 4) return false;
    pos += 4;
    *value = GetLE32(b);
    return true;
  };
  // A payload and its pad byte, both inside the length.
  auto skipPayload = [&](DWORD n) {
    if (!room(n)) return false;
    ULONGLONG skip = n;
    if (n & 1) {
      if (!room(ULONGLONG{n} + 1)) return false;
      ++skip;
    }
    if (skip) m_pFile->Seek(static_cast<LONGLONG>(skip), CFile::current);
    pos += skip;
    return true;
  };
  // Appends a record and, for a key frame, its key entry; a full page gets a
  // linked successor before the entry that needs it.
  auto append = [&](ULONGLONG start, DWORD v, DWORD d, DWORD g, bool key) {
    if (m_pIndexCur->count == kDataIndexPageRecords) {
      DataIndexPage* next = AllocIndexPage();
      if (!next) return false;
      m_pIndexCur->next = next;
      m_pIndexCur = next;
    }
    if (key && m_pKeyCur->count == kKeyListPageEntries) {
      KeyListPage* next = AllocKeyPage();
      if (!next) return false;
      m_pKeyCur->next = next;
      m_pKeyCur = next;
    }
    m_pIndexCur->records[m_pIndexCur->count++] = {static_cast<DWORD>(start), v, d, g};
    if (key) {
      m_pKeyCur->entries[m_pKeyCur->count++] = m_nFrameCount;
      ++m_nKeyCount;
      ++*count;
    }
    ++m_nFrameCount;
    return true;
  };

  ULONGLONG frameStart = pos;
  DWORD id = 0;
  bool more = room(4) && read32(&id);
  while (more) {
    more = false;
    if (id != kVideoKey && id != kVideo) break;
    const bool key = id == kVideoKey;
    DWORD v = 0, d = 0, g = 0;
    if (!room(4) || !read32(&v) || !skipPayload(v)) break;
    if (!room(4) || !read32(&id) || (id != kDataFirst && id != kData)) break;
    if (!room(4) || !read32(&d) || !skipPayload(d)) break;
    if (!room(4) || !read32(&id)) break;
    if (id == kGpsNoAudioFirst || id == kGpsNoAudio) {
      if (!room(4) || !read32(&g) || !skipPayload(g)) break;
      if (!append(frameStart, v, d, g, key)) break;
      m_bHasGps = 1;
      if (!room(4)) break;
      frameStart = pos;
      more = read32(&id);
    } else {
      if (!append(frameStart, v, d, 0, key)) break;
      frameStart = pos - 4;
      more = true;
    }
  }

  m_pFile->Seek(qel::kFirstChunkOffset, CFile::begin);
  m_dwFilePos = qel::kFirstChunkOffset;
  m_bFilePosKnown = true;
  m_nCurFrame = 0;
  m_nCurPart = AtFrame;
  // A walk that a file error cut short is not one: the next call walks again.
  m_bScanned = true;
}

void CQelReadAVICore::ResetPages() {
  if (m_pKeyHead) {
    FreeAfter(m_pKeyHead);
    m_pKeyHead->count = 0;
  }
  if (m_pIndexHead) {
    FreeAfter(m_pIndexHead);
    m_pIndexHead->count = 0;
  }
  m_pKeyCur = m_pKeyHead;
  m_pIndexCur = m_pIndexHead;
}

void CQelReadAVICore::FreePages() {
  ResetPages();
  qel::QelFree(m_pKeyHead);
  qel::QelFree(m_pIndexHead);
  m_pKeyHead = m_pKeyCur = nullptr;
  m_pIndexHead = m_pIndexCur = nullptr;
}

const DataIndexRecord* CQelReadAVICore::FindRecord(DWORD n) const {
  const DataIndexPage* page = m_pIndexHead;
  for (DWORD i = n / kDataIndexPageRecords; page && i > 0; --i) page = page->next;
  if (!page) return nullptr;
  return &page->records[n % kDataIndexPageRecords];
}

void CQelReadAVICore::InvalidateCursor() { m_bFilePosKnown = false; }

ULONGLONG CQelReadAVICore::IndexedEnd() const {
  if (m_nFrameCount == 0) return 0;
  const DataIndexRecord* r = FindRecord(m_nFrameCount - 1);
  if (!r) return 0;
  ULONGLONG end = ULONGLONG{r->dwOffset} + 16 + r->dwVideoSize + qel::PadOf(r->dwVideoSize) +
                  r->dwDataSize + qel::PadOf(r->dwDataSize);
  if (m_bHasGps) end += 8 + ULONGLONG{r->dwGpsSize} + qel::PadOf(r->dwGpsSize);
  return end;
}

bool CQelReadAVICore::ReadChunk(ULONGLONG header, ReadPart part, BYTE* out, DWORD count) {
  const ULONGLONG end = header + qel::kChunkHeaderSize + count;
  BYTE head[qel::kChunkHeaderSize];
  auto fits = [&](const BYTE* h) { return ChunkIdFits(part, GetLE32(h)) && GetLE32(h + 4) == count; };
  if (m_dwReadAheadLen > 0 && header >= m_qwReadAheadPos &&
      end <= m_qwReadAheadPos + m_dwReadAheadLen) {
    const BYTE* h = m_pReadAhead + (header - m_qwReadAheadPos);
    if (!fits(h)) return false;
    if (count) std::memcpy(out, h + qel::kChunkHeaderSize, count);
    return true;
  }
  // The window reaches no further than the last frame of the index: bytes
  // beyond it may not be written yet, or may still change.
  const ULONGLONG indexed = IndexedEnd();
  if (count < kReadAheadLimit && end <= indexed) {
    if (!m_pReadAhead) m_pReadAhead = static_cast<BYTE*>(qel::QelAlloc(kReadAheadSize));
    if (m_pReadAhead) {
      const DWORD want = static_cast<DWORD>(std::min<ULONGLONG>(kReadAheadSize, indexed - header));
      m_dwReadAheadLen = 0;
      const UINT got = m_pFile->ReadAtv(header, m_pReadAhead, want, nullptr, 0);
      m_qwReadAheadPos = header;
      m_dwReadAheadLen = got;
      if (got < end - header || !fits(m_pReadAhead)) return false;
      if (count) std::memcpy(out, m_pReadAhead + qel::kChunkHeaderSize, count);
      return true;
    }
  }
  const UINT got = m_pFile->ReadAtv(header, head, sizeof head, out, count);
  return got == qel::kChunkHeaderSize + count && fits(head);
}
