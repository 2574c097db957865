// CQelEditAVICore: the recording writer behind CQelEditAVI2Ex.
//
// The recording file is opened unbuffered and write-through, so every byte of
// a recording passes through one staging buffer whose size is a whole number
// of disk sectors, and only whole buffers are written, each at an offset that
// is a multiple of the buffer size. A copy of the file's first block is kept
// so that the header can be rebuilt at close without reading the file back.
//
// The fields are public so that the unit tests can hold the writer's state
// against the recording it produced; hosts see only the interface.
#ifndef QEL_WRITER_QELEDITAVICORE_H_
#define QEL_WRITER_QELEDITAVICORE_H_

#include <atomic>
#include <memory>
#include <vector>

#include "boundary/interfaces.h"
#include "common/index.h"
#include "common/qel_types.h"
#include "platform/file.h"
#include "platform/sync.h"
#include "share/ShareMem.h"
#include "share/pending.h"

class CCheckSum;

namespace qel {

// A field that GetFrameCount and GetFileSize read without the writer's lock
// while another thread's operation changes it. Every store happens under the
// lock, so the read-modify-write operators need not be atomic as a whole;
// each load and store is, so a poller sees some value the field held, and
// never an older one than it saw before. It reads and assigns like the plain
// value.
template <class T>
class RelaxedAtomic {
 public:
  RelaxedAtomic(T v = T{}) : v_(v) {}  // NOLINT: converts like the plain value
  RelaxedAtomic(const RelaxedAtomic&) = delete;
  RelaxedAtomic& operator=(const RelaxedAtomic&) = delete;
  operator T() const { return v_.load(std::memory_order_relaxed); }  // NOLINT
  RelaxedAtomic& operator=(T v) {
    v_.store(v, std::memory_order_relaxed);
    return *this;
  }
  RelaxedAtomic& operator+=(T d) { return *this = static_cast<T>(*this + d); }
  RelaxedAtomic& operator++() { return *this += T{1}; }

 private:
  std::atomic<T> v_;
};

}  // namespace qel

// KEYLIST segment 0 starts with these two counters.
struct KeyListHeader {
  DWORD dwFrameCount;  // DATAINDEX records published for this recording
  DWORD dwKeyCount;    // key-frame entries published
};

class CQelEditAVICore final : public CQelEditAVI2Ex {
 public:
  CQelEditAVICore();
  // The tear-down of QelEA_Release: the work of Release, then the camera
  // segment is closed.
  ~CQelEditAVICore();
  CQelEditAVICore(const CQelEditAVICore&) = delete;
  CQelEditAVICore& operator=(const CQelEditAVICore&) = delete;

  // ---- CQelEditAVI2 / CQelEditAVI2Ex -----------------------------------
  bool Init() override;
  void Release() override;
  bool SetBufferSize(LONG size) override;
  bool OpenFile(const char* path, bool flag1, bool flag2) override;
  bool SetFormat(LONG width, LONG height, LONG fourcc, DWORD scale, DWORD rate,
                 DWORD flags, void* audioFormat, void* gpsInfo, void* videoExtra) override;
  bool SetFormat(LONG width, LONG height, COMPRESSTYPE_ID codec, DWORD scale, DWORD rate,
                 DWORD flags, void* audioFormat, void* gpsInfo, void* videoExtra) override;
  bool WriteData(bool keyFrame, BYTE* video, LONG videoLength, BYTE* data,
                 LONG dataLength) override;
  bool WriteAudioData(BYTE* audio, LONG length) override;
  bool FileWriteData(DWORD ckid, void* data, LONG length) override;
  bool SetCheckSumData(void* data, LONG length) override;
  void CloseFile() override;
  DWORD GetFrameCount() override;
  DWORD GetFileSize() override;
  bool ExCommand(int command, LONG value, void* pointer, LONG reserved) override;

  // ---- Internal operations (called with m_mutex held) ----------------------
  // The only path of recording content to the disk. Throws CFileException
  // when a whole-buffer write fails. Does not touch m_dwFileSize.
  bool WriteStaged(const BYTE* data, DWORD count);
  // Writes the staging buffer whole at the file's position (the part that
  // live flushes already wrote is skipped). Throws CFileException.
  void WriteWholeBuffer();
  // Empties the checksum data and the extra-chunk queue and resets the three
  // index chains to their empty head blocks.
  void ResetFileLists();
  bool BuildWaveHeader(void* audioFormat);
  bool InsertVideoExtra(BYTE* header, DWORD hdrlSize, DWORD junkOffset, DWORD junkSize);
  // GPS record write of ExCommand command 1.
  bool WriteGpsData(BYTE* data, LONG length);

  // ---- Live sharing (src/share/) ---------------------------------------------
  bool CreateShareMemory();
  bool AddShareData(bool key, DWORD offset, DWORD videoSize, DWORD dataSize);
  bool AddShareGps(DWORD gpsSize);
  bool WriteBuffShareMemoryData();
  // Publishes one record (with its GPS size, stored before the record is
  // counted). Takes the named mutex (recursive: the batch publish already
  // holds it).
  bool WriteShareMemoryData(bool key, DWORD offset, DWORD videoSize, DWORD dataSize,
                            DWORD gpsSize = 0);
  bool WriteShareMemoryGpsData(DWORD gpsSize);
  void CloseShareMemory();
  // Frees every pending page and clears the three page pointers.
  void FreePendingPages();
  // After a write call has staged something: when the oldest frame that is
  // not published yet was staged LiveFlushMs ago or more, writes the part of
  // the staging buffer filled since the last such write (whole sectors at
  // sector offsets; the partial last sector goes out again with the next
  // one) and publishes the frames that are now on disk. Throws
  // CFileException when the write fails.
  void LiveFlushIfDue();
  // Bytes from the start of the staging buffer that live flushes have put on
  // disk in whole flush units (the unit holding the end of the last flush
  // counts as not written).
  DWORD LiveFlushedUnits() const;
  // Names the recording's objects after the open file and claims its
  // FileOpen event; on failure logs why and leaves live sharing off for the
  // recording (m_bShareAllowed false).
  void StartFileOpenEvent();
  // At close: a camera record that still names this recording's file is
  // emptied, so that a player never takes a finished file for the camera's
  // live one (another writer of the camera puts its own path back).
  void LeaveCameraRecord();

  // ---- Writer helpers (called with m_mutex held) ----------------------------
  // Stages one movi chunk: header, payload (nothing when length is 0) and the
  // pad byte of an odd length. Returns the bytes staged.
  DWORD StageChunk(FOURCC ckid, const BYTE* data, DWORD length);
  // Audio-only WAV mode: stages bytes that land at file offset m_dwFileSize +
  // `at` and mirrors the part below m_dwHeadBufSize into m_pHeadBuf.
  void StageWave(const BYTE* data, DWORD count, DWORD at);
  // Lays the AVI header of the current format into h (2048 bytes): template,
  // format values, audio and GPS lists and the JUNK filler. At close the GPS
  // list carries the video time base and the frame count. Returns the working
  // hdrl size, JUNK offset and JUNK size for InsertVideoExtra.
  void AssembleHeader(BYTE* h, bool atClose, DWORD* hdrlSize, DWORD* junkOffset,
                      DWORD* junkSize);
  // Length the finished file would have if a write adding `moviBytes` to the
  // recording and the given index entries were accepted now: the recording so
  // far, idx1, the queued extra chunks and the checksum trailer (or the mark).
  ULONGLONG ProjectedLength(ULONGLONG moviBytes, DWORD addFrames, DWORD addAudio,
                            DWORD addGps, ULONGLONG addQueued, ULONGLONG trailerBytes) const;
  bool FitsBudget(ULONGLONG moviBytes, DWORD addFrames, DWORD addAudio, DWORD addGps,
                  ULONGLONG addQueued = 0, ULONGLONG trailerBytes = ~0ull) const;
  // Resets and destroys the open-file event, if there is one.
  void EndFileOpenEvent();
  // Ends a recording that failed: drops the staged bytes, closes the handle,
  // ends the open-file announcement and live sharing, and returns the writer
  // to idle with empty lists and a fresh mark.
  void AbandonRecording();

  // ---- Fields, in declaration order ------------------------------------------
  // Every field is read and changed under m_mutex. The four that the counters
  // read without it are RelaxedAtomic.
  qel::RelaxedAtomic<bool> m_bInit = false;
  DWORD m_dwMoviSize = 0;
  qel::RelaxedAtomic<DWORD> m_dwFileSize = 0;
  qel::RelaxedAtomic<DWORD> m_dwFrameCount = 0;
  DWORD m_dwAudioCount = 0;
  DWORD m_dwGpsCount = 0;
  int32_t m_nStreamCount = 0;
  FOURCC m_ckidGpsDb = 0;
  FOURCC m_ckidGpsDc = 0;
  CFile* m_pFile = nullptr;
  char* m_pszFilePath = nullptr;  // 260 bytes
  FrameIndexBlock* m_pFrameIndexHead = nullptr;
  FrameIndexBlock* m_pFrameIndexCur = nullptr;
  ChunkIndexBlock* m_pAudioIndexHead = nullptr;
  ChunkIndexBlock* m_pAudioIndexCur = nullptr;
  ChunkIndexBlock* m_pGpsIndexHead = nullptr;
  ChunkIndexBlock* m_pGpsIndexCur = nullptr;
  bool m_bUseBuffer = false;
  BYTE* m_pBuffer = nullptr;  // 4096-aligned
  DWORD m_dwBufferUsed = 0;
  DWORD m_dwBufferSize = 0;
  qel::RelaxedAtomic<bool> m_bFileOpen = false;
  FileDataNode m_fileData{};
  bool m_bCheckSumData = false;
  DWORD m_dwFlags = 0;
  CMutex m_mutex;
  bool m_bDebug = false;
  // WAVEFORMATEX followed by its cbSize extra bytes (at most what the header
  // can hold).
  BYTE m_wfx[sizeof(WAVEFORMATEX) + 4096] = {};
  DWORD m_gpsInfo[6] = {};
  LONG m_nWidth = 0;
  LONG m_nHeight = 0;
  DWORD m_fccHandler = 0;
  DWORD m_dwScale = 0;
  DWORD m_dwRate = 0;
  BYTE* m_pHeadBuf = nullptr;  // 4096 bytes or one sector if larger, 4096-aligned
  DWORD m_dwHeadBufSize = 0;
  DWORD m_dwHeadBufUsed = 0;
  CCheckSum* m_pCheckSum = nullptr;
  BYTE* m_pFirstBlock = nullptr;  // 4096-aligned
  DWORD m_dwFirstBlockUsed = 0;
  DWORD m_dwFirstBlockSize = 0;
  // Bytes per sector of the disk the open recording is on, as the opening
  // took it (512 when the disk could not be asked): live flushes write whole
  // sectors of it.
  DWORD m_dwSectorSize = 512;
  int32_t m_nCameraIndex = -1;
  CShareMem m_shareCamera;
  PendingPage* m_pShareHead = nullptr;
  PendingPage* m_pShareData = nullptr;
  PendingPage* m_pShareGps = nullptr;
  bool m_bShareMemory = false;
  CEvent* m_pFileOpenEvent = nullptr;
  CMutex* m_pShareMutex = nullptr;
  std::vector<std::unique_ptr<CShareMem>> m_keyListMem;
  std::vector<std::unique_ptr<CShareMem>> m_dataIndexMem;
  BYTE* m_pKeyNow = nullptr;         // first key entry of the newest KEYLIST segment
  BYTE* m_pIndexNow = nullptr;       // first record of the newest DATAINDEX segment
  BYTE* m_pKeyListHead = nullptr;    // the KeyListHeader at the start of KEYLIST0
  // What this writer has published: kept here and only ever written to the
  // header of KEYLIST0, never read back from it (another process may store
  // anything there).
  DWORD m_dwShareFrames = 0;
  DWORD m_dwShareKeys = 0;
  // Name of the open recording's objects (RecordingName), and whether this
  // writer holds the recording's FileOpen event as its setter, which is what
  // lets it create and fill the recording's objects.
  char m_szShareName[kQelMaxPath + 40] = {};
  bool m_bShareAllowed = false;
  // Live flush: the bound in milliseconds (LiveFlushMs of section QEA of
  // QelEA.ini, read at OpenFile; 0 turns it off), the staging-buffer bytes
  // already on disk through live flushes, and when the oldest frame not yet
  // published was staged.
  DWORD m_dwLiveFlushMs = 0;
  DWORD m_dwLiveFlushed = 0;
  bool m_bLivePending = false;
  DWORD m_dwLiveOldestTick = 0;
  // The path this writer last wrote into the camera record (empty: none).
  char m_szCameraPath[kQelMaxPath] = {};
  bool m_bCameraNamed = false;
  DWORD m_dwVideoExtraType = 0;
  DWORD m_dwVideoExtraSize = 0;
  BYTE* m_pVideoExtra = nullptr;
  // This recording's SetFormat inserted video extra data (the copy above may
  // be left from an earlier recording).
  bool m_bVideoExtraInserted = false;
  // Bytes the queued extra chunks add at close (8 + size each).
  ULONGLONG m_qwQueuedBytes = 0;
};

#endif  // QEL_WRITER_QELEDITAVICORE_H_
