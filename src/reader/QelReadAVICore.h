// CQelReadAVICore: the live reader behind CQelReadAVI.
//
// A player finds the file a camera is recording through the camera record,
// opens it for shared reading while the writer still appends to it, and takes
// a snapshot of the live index that the writer publishes in shared memory.
// Frames are then read from the file through that snapshot; a recording whose
// live index holds no key frame or no frame is indexed by walking the chunks
// of its movi list instead.
//
// Every operation but GetCameraFile holds the object's lock, from the test of
// whether the reader is initialised and open (another thread's Open or Close
// changes that) to its end. The lock order is the object's lock, then the
// recording's named mutex (held only while the live index is copied).
//
// The fields are public so that the unit tests can hold the reader's state
// (its index pages and its read cursor) against the file it reads; hosts see
// only the interface.
#ifndef QEL_READER_QELREADAVICORE_H_
#define QEL_READER_QELREADAVICORE_H_

#include "boundary/interfaces.h"
#include "common/index.h"
#include "common/qel_types.h"
#include "platform/file.h"
#include "platform/sync.h"
#include "share/ShareMem.h"
#include "share/share_layout.h"

// The reader's pages mirror the capacities of the shared segments, so that
// one segment copies into one page.
constexpr DWORD kKeyListPageEntries = qel::kKeysPerSegment;
constexpr DWORD kDataIndexPageRecords = qel::kRecordsPerSegment;

// The reader's copy of key entries: record numbers of key frames.
struct KeyListPage {
  DWORD count;  // entries that hold data
  DWORD entries[kKeyListPageEntries];
  KeyListPage* next;
};

// The reader's copy of the live index records.
struct DataIndexPage {
  DWORD count;  // records that hold data
  DataIndexRecord records[kDataIndexPageRecords];
  DataIndexPage* next;
};

class CQelReadAVICore final : public CQelReadAVI {
 public:
  // Where the read cursor stands inside frame m_nCurFrame.
  enum ReadPart {
    AtFrame = 0,  // the video chunk header
    AtVideo = 1,  // the first byte of the video payload
    AtData = 2,   // the first byte of the private-data payload
    AtGps = 3,    // the first byte of the GPS payload
  };

  CQelReadAVICore();
  ~CQelReadAVICore();
  CQelReadAVICore(const CQelReadAVICore&) = delete;
  CQelReadAVICore& operator=(const CQelReadAVICore&) = delete;

  // ---- CQelReadAVI ---------------------------------------------------------
  bool GetCameraFile(LONG camera, char* path) override;
  bool Init() override;
  void Release() override;
  LONG Open(const char* path, BITMAPINFOHEADER* format, DWORD* fps) override;
  void Close() override;
  LONG GetKeyFrameList(LONG* count, DWORD* list) override;
  LONG GetFrameCount(DWORD* count) override;
  LONG ReadFrame(LONG stream, DWORD frame, DWORD* size, BYTE* buffer) override;

  // ---- Internal operations (called with m_Mutex held) ----------------------
  // Copies the live index of the file open in m_pFile into the pages, under
  // the recording's named mutex. false when the mutex cannot be had, when
  // segment 0 of KEYLIST or DATAINDEX is missing, or memory runs out.
  bool LoadLiveIndex();
  // Rebuilds the index from the chunks of the movi list, as far as the length
  // taken at Open reaches; *count gets the number of key frames found.
  // Throws CFileException on a file error.
  void ScanFile(LONG* count);
  // Frees every page but the first of each kind and empties the first ones.
  void ResetPages();
  void FreePages();
  // Record n of the index, or null when its page does not exist.
  const DataIndexRecord* FindRecord(DWORD n) const;
  // Forgets where the file stands: the next read seeks from a record.
  void InvalidateCursor();
  // Reads the chunk whose header lies at `header` (the header and its
  // payload of `count` bytes, in one vectored read) and checks the header: its
  // id must be one of the part's ids and its length `count`. false when the
  // file holds less or the header does not match, so that a record pointing
  // at other bytes never hands them out. Small payloads come from the
  // read-ahead window, refilled with bytes the index describes only. Throws
  // CFileException on a file error.
  bool ReadChunk(ULONGLONG header, ReadPart part, BYTE* out, DWORD count);
  // End of the bytes the index describes: the end of its last frame.
  ULONGLONG IndexedEnd() const;
  void DropReadAhead() { m_dwReadAheadLen = 0; }

  // ---- Fields ----------------------------------------------------------------
  bool m_bInit = false;
  CMutex m_Mutex;
  char* m_pszFileName = nullptr;  // 260 bytes
  BOOL m_bOpen = FALSE;
  CFile* m_pFile = nullptr;
  DWORD m_dwFileLength = 0;
  DWORD m_dwFilePos = 0;
  // m_dwFilePos (and with it the cursor) describes the file's position; false
  // after a failed or short read until the next seek from a known offset.
  bool m_bFilePosKnown = false;
  DWORD m_nCurFrame = 0;
  ReadPart m_nCurPart = AtFrame;
  LONG m_bHasGps = 0;
  DWORD m_nKeyCount = 0;
  DWORD m_nFrameCount = 0;
  KeyListPage* m_pKeyHead = nullptr;
  KeyListPage* m_pKeyCur = nullptr;
  DataIndexPage* m_pIndexHead = nullptr;
  DataIndexPage* m_pIndexCur = nullptr;
  CEvent* m_pFileOpenEvent = nullptr;
  CMutex* m_pShareMutex = nullptr;
  CShareMem m_shareWindow;
  // Name of the open recording's objects (RecordingName of the file).
  CString m_strShareName;
  // The file has been scanned since Open: a recording without key frames is
  // walked once, not at every read.
  bool m_bScanned = false;
  // Read-ahead window: m_dwReadAheadLen bytes of the file from
  // m_qwReadAheadPos, all inside what the index describes (which is on disk
  // and never rewritten while the recording grows). Emptied whenever the
  // index is replaced; allocated at the first small read, freed by Release.
  BYTE* m_pReadAhead = nullptr;
  ULONGLONG m_qwReadAheadPos = 0;
  DWORD m_dwReadAheadLen = 0;
};

#endif  // QEL_READER_QELREADAVICORE_H_
