// CQelEditAVICore: the object, its lifecycle, the staging buffer and the
// opening of a recording.
#include "writer/QelEditAVICore.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/memory.h"
#include "platform/text.h"
#include "platform/winapi.h"
#include "writer/CheckSum.h"
#include "writer/avi_layout.h"

namespace {

using qel::QelAlloc;
using qel::QelAllocAligned;
using qel::QelFree;

// modeWrite | shareDenyWrite | modeCreate | modeNoTruncate | osNoBuffer |
// osWriteThrough: players may read the file while it is recorded; an existing
// file is overwritten from the start and cut to length at close.
constexpr UINT kRecordingOpenFlags = 0x33021;
static_assert(kRecordingOpenFlags == (CFile::modeWrite | CFile::shareDenyWrite |
                                      CFile::modeCreate | CFile::modeNoTruncate |
                                      CFile::osNoBuffer | CFile::osWriteThrough),
              "open mode of a recording");

constexpr DWORD kInitialBufferSize = 65536;
constexpr DWORD kDefaultBufferSize = 0x40000;  // 262,144
constexpr DWORD kMaxBufferSize = 0x200000;     // 2 MiB: 4096-byte sectors
constexpr DWORD kMinBufferSize = qel::kAviHeaderSize;
constexpr DWORD kMinFirstBlockSize = 2048;
// What the file layer assumes of a disk that cannot be asked.
constexpr DWORD kUnknownSectorSize = 512;

constexpr const char* kSettingsFile = "QelEA.ini";

// The first block is a whole number of sectors and holds at least the header.
DWORD FirstBlockSizeFor(DWORD sector) {
  DWORD size = sector;
  while (size < kMinFirstBlockSize) size *= 4;
  return size;
}

}  // namespace

CQelEditAVICore::CQelEditAVICore() { qel::ClearFileDataNode(&m_fileData); }

CQelEditAVICore::~CQelEditAVICore() {
  try {
    Release();
    CSingleLock lock(&m_mutex, TRUE);
    CloseShareMemory();
    FreePendingPages();
    m_bShareMemory = false;
    m_shareCamera.Close();
  } catch (...) {
    // Tear-down never throws past the release function.
  }
}

// ---- Init / Release -----------------------------------------------------------

bool CQelEditAVICore::Init() {
  CSingleLock lock(&m_mutex, TRUE);
  if (m_bInit) return false;
  bool ok = false;
  try {
    m_bInit = true;
    m_bFileOpen = false;
    m_bCheckSumData = false;
    m_dwFrameCount = 0;
    m_dwFileSize = 0;
    m_dwMoviSize = 0;
    m_dwAudioCount = 0;
    m_dwGpsCount = 0;
    m_nStreamCount = 2;

    m_pBuffer = static_cast<BYTE*>(QelAllocAligned(kInitialBufferSize));
    m_bUseBuffer = true;
    m_dwBufferUsed = 0;
    m_dwBufferSize = m_pBuffer ? kInitialBufferSize : 0;

    m_pFrameIndexHead = m_pFrameIndexCur = qel::AllocIndexBlock<FrameIndexBlock>();
    m_pAudioIndexHead = m_pAudioIndexCur = qel::AllocIndexBlock<ChunkIndexBlock>();
    m_pGpsIndexHead = m_pGpsIndexCur = qel::AllocIndexBlock<ChunkIndexBlock>();

    qel::ClearFileDataNode(&m_fileData);
    m_qwQueuedBytes = 0;

    m_pszFilePath = static_cast<char*>(QelAlloc(kQelMaxPath));
    if (m_pszFilePath) m_pszFilePath[0] = 0;
    m_pFile = qel::QelNew<CFile>();

    m_pHeadBuf = static_cast<BYTE*>(QelAllocAligned(qel::kWaveHeadBufSize));
    m_dwHeadBufSize = m_pHeadBuf ? qel::kWaveHeadBufSize : 0;
    m_dwHeadBufUsed = 0;

    m_pFirstBlock = nullptr;
    m_dwFirstBlockUsed = 0;
    m_dwFirstBlockSize = 0;

    ok = m_pBuffer && m_pFrameIndexHead && m_pAudioIndexHead && m_pGpsIndexHead &&
         m_pszFilePath && m_pFile && m_pHeadBuf;
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) {
    // m_bInit is set, so Release (taking the lock again) frees whatever was
    // obtained.
    Release();
    return false;
  }
  return true;
}

void CQelEditAVICore::Release() {
  CSingleLock lock(&m_mutex, TRUE);
  if (!m_bInit) return;
  // A recording still open is not finished: nothing staged is written. Its
  // handle is closed and its announcement and live segments end, so that no
  // player takes it for a recording in progress.
  if (m_pFile) m_pFile->Abort();
  m_bFileOpen = false;
  EndFileOpenEvent();
  try {
    CloseShareMemory();
  } catch (...) {
  }
  FreePendingPages();
  m_bShareMemory = false;

  ResetFileLists();

  QelFree(m_pVideoExtra);
  m_pVideoExtra = nullptr;
  m_dwVideoExtraSize = 0;
  m_dwVideoExtraType = 0;
  m_bVideoExtraInserted = false;

  QelFree(m_pBuffer);
  m_pBuffer = nullptr;
  m_dwBufferSize = 0;
  m_dwBufferUsed = 0;

  qel::FreeIndexChain(m_pFrameIndexHead);
  qel::FreeIndexChain(m_pAudioIndexHead);
  qel::FreeIndexChain(m_pGpsIndexHead);
  m_pFrameIndexCur = nullptr;
  m_pAudioIndexCur = nullptr;
  m_pGpsIndexCur = nullptr;

  QelFree(m_pszFilePath);
  m_pszFilePath = nullptr;
  qel::QelDelete(m_pFile);
  m_pFile = nullptr;
  QelFree(m_pHeadBuf);
  m_pHeadBuf = nullptr;
  m_dwHeadBufSize = 0;
  m_dwHeadBufUsed = 0;

  m_bInit = false;

  if (m_pCheckSum) {
    m_pCheckSum->Release();
    qel::QelDelete(m_pCheckSum);
    m_pCheckSum = nullptr;
  }

  QelFree(m_pFirstBlock);
  m_pFirstBlock = nullptr;
  m_dwFirstBlockSize = 0;
  m_dwFirstBlockUsed = 0;

  m_dwFlags = 0;
  m_dwFileSize = 0;
  m_dwFrameCount = 0;
  m_dwAudioCount = 0;
  m_dwGpsCount = 0;
  m_bCheckSumData = false;
}

// ---- Staging buffer -----------------------------------------------------------

bool CQelEditAVICore::SetBufferSize(LONG size) {
  DWORD n = static_cast<DWORD>(size);
  if (n > kMaxBufferSize || (n >= 1 && n < kMinBufferSize)) return false;
  CSingleLock lock(&m_mutex, TRUE);
  if (!m_bInit || m_bFileOpen) return false;
  if (n == 0) n = kDefaultBufferSize;
  if (n != m_dwBufferSize) {
    BYTE* fresh = static_cast<BYTE*>(QelAllocAligned(n));
    if (!fresh) return false;  // the old buffer stays
    QelFree(m_pBuffer);
    m_pBuffer = fresh;
    m_dwBufferUsed = 0;
    m_dwBufferSize = n;
  }
  m_bUseBuffer = true;
  return true;
}

bool CQelEditAVICore::WriteStaged(const BYTE* data, DWORD count) {
  if (count == 0) return false;
  while (count > 0) {
    if (static_cast<ULONGLONG>(m_dwBufferUsed) + count < m_dwBufferSize) {
      std::memcpy(m_pBuffer + m_dwBufferUsed, data, count);
      m_dwBufferUsed += count;
      return true;
    }
    DWORD part = m_dwBufferSize - m_dwBufferUsed;
    std::memcpy(m_pBuffer + m_dwBufferUsed, data, part);
    data += part;
    count -= part;
    m_dwBufferUsed = m_dwBufferSize;
    WriteWholeBuffer();
    if (m_bShareMemory && !WriteBuffShareMemoryData())
      OutputDebugStringA(">>QEA<< WriteBuffShareMemoryData failed\n");
    m_dwBufferUsed = 0;
    m_dwLiveFlushed = 0;
    // SetFormat stages the header at the start of an empty buffer, so the
    // first buffer written holds the start of the file.
    if (m_dwFirstBlockUsed == 0 && m_pFirstBlock) {
      std::memcpy(m_pFirstBlock, m_pBuffer, m_dwFirstBlockSize);
      m_dwFirstBlockUsed = m_dwFirstBlockSize;
    }
  }
  return true;
}

void CQelEditAVICore::WriteWholeBuffer() {
  // What live flushes already put in the file (whole units from the
  // buffer's start) is not written twice; the file ends up the same.
  const DWORD done = LiveFlushedUnits();
  if (done == 0) {
    m_pFile->Write(m_pBuffer, m_dwBufferSize);
    return;
  }
  const ULONGLONG base = m_pFile->GetPosition();
  m_pFile->Seek(static_cast<LONGLONG>(base + done), CFile::begin);
  m_pFile->Write(m_pBuffer + done, m_dwBufferSize - done);
}

void CQelEditAVICore::ResetFileLists() {
  QelFree(m_fileData.pData);
  m_fileData.pData = nullptr;
  m_fileData.ckid = 0;
  m_fileData.size = 0;
  qel::ClearFileDataQueue(&m_fileData);
  m_qwQueuedBytes = 0;
  if (m_pFrameIndexHead) qel::ResetIndexChain(m_pFrameIndexHead);
  if (m_pAudioIndexHead) qel::ResetIndexChain(m_pAudioIndexHead);
  if (m_pGpsIndexHead) qel::ResetIndexChain(m_pGpsIndexHead);
  m_pFrameIndexCur = m_pFrameIndexHead;
  m_pAudioIndexCur = m_pAudioIndexHead;
  m_pGpsIndexCur = m_pGpsIndexHead;
}

DWORD CQelEditAVICore::StageChunk(FOURCC ckid, const BYTE* data, DWORD length) {
  const DWORD pad = qel::PadOf(length);
  const ULONGLONG total = ULONGLONG{qel::kChunkHeaderSize} + length + pad;
  if (m_dwBufferUsed + total < m_dwBufferSize) {
    // The whole chunk fits without filling the buffer, so none of the pieces
    // below would flush: build it in place, one copy of the payload.
    BYTE* p = m_pBuffer + m_dwBufferUsed;
    qel::PutChunkHeader(p, ckid, length);
    if (length > 0) std::memcpy(p + qel::kChunkHeaderSize, data, length);
    if (pad) p[qel::kChunkHeaderSize + length] = 0;
    m_dwBufferUsed += static_cast<DWORD>(total);
    return static_cast<DWORD>(total);
  }
  BYTE head[qel::kChunkHeaderSize];
  qel::PutChunkHeader(head, ckid, length);
  WriteStaged(head, sizeof head);
  if (length > 0) WriteStaged(data, length);
  if (pad) {
    const BYTE zero = 0;
    WriteStaged(&zero, 1);
  }
  return qel::kChunkHeaderSize + length + pad;
}

void CQelEditAVICore::StageWave(const BYTE* data, DWORD count, DWORD at) {
  if (count == 0) return;
  WriteStaged(data, count);
  // The head mirror holds every byte the file holds below its size, so the head
  // rewrite at close never puts stale bytes over a short recording's tail.
  const ULONGLONG offset = static_cast<ULONGLONG>(m_dwFileSize) + at;
  if (offset < m_dwHeadBufSize) {
    DWORD n = static_cast<DWORD>(
        std::min<ULONGLONG>(count, static_cast<ULONGLONG>(m_dwHeadBufSize) - offset));
    std::memcpy(m_pHeadBuf + offset, data, n);
    m_dwHeadBufUsed = std::max<DWORD>(m_dwHeadBufUsed, static_cast<DWORD>(offset) + n);
  }
}

// ---- 32-bit budget ---------------------------------------------------------------

ULONGLONG CQelEditAVICore::ProjectedLength(ULONGLONG moviBytes, DWORD addFrames,
                                           DWORD addAudio, DWORD addGps, ULONGLONG addQueued,
                                           ULONGLONG trailerBytes) const {
  const bool wave = (m_dwFlags & QEA_FLAG_WAVE_ONLY) != 0;
  ULONGLONG len = static_cast<ULONGLONG>(m_dwFileSize) + moviBytes;
  if (!wave) {
    ULONGLONG entries = 2ull * (static_cast<ULONGLONG>(m_dwFrameCount) + addFrames);
    if (m_dwFlags & QEA_FLAG_AUDIO) entries += static_cast<ULONGLONG>(m_dwAudioCount) + addAudio;
    if (m_dwFlags & QEA_FLAG_GPS) entries += static_cast<ULONGLONG>(m_dwGpsCount) + addGps;
    len += qel::kChunkHeaderSize + 16ull * entries;
  }
  len += m_qwQueuedBytes + addQueued;
  ULONGLONG trailer = 0;
  if (trailerBytes != ~0ull) {
    trailer = trailerBytes;
  } else if (m_bCheckSumData) {
    const DWORD sz = static_cast<DWORD>(m_fileData.size);
    trailer = qel::kChunkHeaderSize + static_cast<ULONGLONG>(sz) + qel::PadOf(sz);
  }
  if (!wave && (m_dwFlags & QEA_FLAG_MARK) && m_pCheckSum) {
    // The mark replaces the host's checksum data at close: its head, and one
    // record per 300 frames plus one that may still be waiting.
    const ULONGLONG frames = static_cast<ULONGLONG>(m_dwFrameCount) + addFrames;
    const ULONGLONG mark = qel::kChunkHeaderSize + 16 + 8 * (frames / 300 + 2);
    trailer = std::max(trailer, mark);
  }
  return len + trailer;
}

bool CQelEditAVICore::FitsBudget(ULONGLONG moviBytes, DWORD addFrames, DWORD addAudio,
                                 DWORD addGps, ULONGLONG addQueued,
                                 ULONGLONG trailerBytes) const {
  return ProjectedLength(moviBytes, addFrames, addAudio, addGps, addQueued, trailerBytes) <=
         0xFFFFFFFFull;
}

// ---- Ending a recording ------------------------------------------------------------

void CQelEditAVICore::EndFileOpenEvent() {
  m_bShareAllowed = false;
  if (!m_pFileOpenEvent) return;
  m_pFileOpenEvent->ResetEvent();
  qel::QelDelete(m_pFileOpenEvent);
  m_pFileOpenEvent = nullptr;
}

void CQelEditAVICore::AbandonRecording() {
  m_dwBufferUsed = 0;
  if (m_pFile) m_pFile->Abort();
  EndFileOpenEvent();
  try {
    CloseShareMemory();
  } catch (...) {
  }
  FreePendingPages();
  m_bShareMemory = false;
  m_bFileOpen = false;
  m_dwFlags = 0;
  m_dwFileSize = 0;
  m_dwFrameCount = 0;
  m_dwAudioCount = 0;
  m_dwGpsCount = 0;
  m_bCheckSumData = false;
  m_bVideoExtraInserted = false;
  m_dwHeadBufUsed = 0;
  ResetFileLists();
  // A failed recording hands no partial mark to the next one.
  if (m_pCheckSum) m_pCheckSum->Init();
}

// ---- OpenFile -----------------------------------------------------------------------

bool CQelEditAVICore::OpenFile(const char* path, bool /*flag1*/, bool /*flag2*/) {
  if (!path || !*path) return false;
  // The path buffer holds 259 characters and a zero.
  if (std::strlen(path) >= static_cast<std::size_t>(kQelMaxPath)) return false;

  CSingleLock lock(&m_mutex, TRUE);
  if (!m_bInit || m_bFileOpen) return false;
  try {
    // Root path as the system names it: up to and including ":\", else the
    // root of the current drive. It appears in the log line; the disk query
    // itself answers for the volume that holds the file.
    char root[kQelMaxPath] = "\\";
    const char* colon = std::strstr(path, ":\\");
    if (colon && colon > path) {
      const std::size_t n = static_cast<std::size_t>(colon - path) + 2;
      std::memcpy(root, path, n);
      root[n] = 0;
    }

    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
    if (QelGetDiskFreeSpaceForFile(path, &sectorsPerCluster, &bytesPerSector, &freeClusters,
                                   &totalClusters)) {
      // The staging buffer is 512 sectors where that size is allowed; on
      // disks with larger sectors it keeps its size, which serves them as
      // long as it is a whole number of their sectors. Either way it must
      // hold the first block. A sector size nothing can serve fails the
      // open before anything changes.
      const DWORD s = bytesPerSector;
      const ULONGLONG wanted = static_cast<ULONGLONG>(s) * 512;
      const bool resize = wanted >= kMinBufferSize && wanted <= kMaxBufferSize;
      const DWORD bufferSize = resize ? static_cast<DWORD>(wanted) : m_dwBufferSize;
      const DWORD firstBlock = s ? FirstBlockSizeFor(s) : 0;
      if (s == 0 || bufferSize % s != 0 || bufferSize < firstBlock) {
        char line[kQelMaxPath + 128];
        wsprintfA(line,
                  ">>QEA<< OpenFile sector size(%u) cannot be served: buffer(%u) first block(%u) "
                  "file(%s)\n",
                  s, bufferSize, firstBlock, path);
        OutputDebugStringA(line);
        return false;
      }
      BYTE* block = nullptr;
      if (firstBlock != m_dwFirstBlockSize) {
        block = static_cast<BYTE*>(QelAllocAligned(firstBlock));
        if (!block) return false;
      }
      // The head of an audio-only file is rewritten at close as whole
      // sectors too.
      BYTE* head = nullptr;
      if (s > m_dwHeadBufSize) {
        head = static_cast<BYTE*>(QelAllocAligned(s));
        if (!head) {
          QelFree(block);
          return false;
        }
      }
      if (resize && !SetBufferSize(static_cast<LONG>(bufferSize))) {
        QelFree(block);
        QelFree(head);
        return false;
      }
      if (head) {
        QelFree(m_pHeadBuf);
        m_pHeadBuf = head;
        m_dwHeadBufSize = s;
      }
      if (block) {
        QelFree(m_pFirstBlock);
        m_pFirstBlock = block;
        m_dwFirstBlockSize = firstBlock;
      }
      m_dwSectorSize = s;
    } else {
      char line[2 * kQelMaxPath + 96];
      wsprintfA(line, ">>QEA<< OpenFile GetDiskFreeSpace failed! Dripath(%s) file(%s)\n", root,
                path);
      OutputDebugStringA(line);
      if (!m_pFirstBlock) {
        m_pFirstBlock = static_cast<BYTE*>(QelAllocAligned(kMinFirstBlockSize));
        if (!m_pFirstBlock) return false;
        m_dwFirstBlockSize = kMinFirstBlockSize;
      }
      if (!SetBufferSize(static_cast<LONG>(kDefaultBufferSize))) return false;
      // The first block of a recording on a disk with very large sectors
      // may not fit this buffer.
      if (m_dwFirstBlockSize > m_dwBufferSize) {
        QelFree(m_pFirstBlock);
        m_pFirstBlock = static_cast<BYTE*>(QelAllocAligned(kMinFirstBlockSize));
        m_dwFirstBlockSize = m_pFirstBlock ? kMinFirstBlockSize : 0;
        if (!m_pFirstBlock) return false;
      }
      m_dwSectorSize = kUnknownSectorSize;
    }
    m_dwFirstBlockUsed = 0;
    m_dwBufferUsed = 0;

    // An event left by an earlier recording of this writer is dropped as it
    // is; a reader may still hold it.
    if (m_pFileOpenEvent) {
      qel::QelDelete(m_pFileOpenEvent);
      m_pFileOpenEvent = nullptr;
    }

    CFileException error;
    m_bFileOpen = m_pFile->Open(path, kRecordingOpenFlags, &error) != FALSE;

    std::strcpy(m_pszFilePath, path);
    ResetFileLists();
    if (!m_bFileOpen) return false;

    // The announcement exists only for a file that is open.
    StartFileOpenEvent();

    m_dwFlags = 0;
    m_dwGpsCount = 0;
    m_dwAudioCount = 0;
    m_dwFrameCount = 0;
    m_dwFileSize = 0;
    m_dwHeadBufUsed = 0;
    m_bCheckSumData = false;
    m_bShareMemory = false;
    m_bVideoExtraInserted = false;
    m_bDebug = GetPrivateProfileIntA("QEA", "Debug", 0, kSettingsFile) != 0;
    m_dwLiveFlushMs = GetPrivateProfileIntA("QEA", "LiveFlushMs", 200, kSettingsFile);
    return true;
  } catch (const std::bad_alloc&) {
    AbandonRecording();
    return false;
  } catch (const CFileException&) {
    AbandonRecording();
    return false;
  }
}

// The two counters take no lock, so that a host's polling thread never waits
// for a buffer write of the recording thread; the fields they read are
// relaxed atomics.
DWORD CQelEditAVICore::GetFrameCount() {
  if (!m_bInit || !m_bFileOpen) return 0;
  return m_dwFrameCount;
}

DWORD CQelEditAVICore::GetFileSize() {
  if (!m_bInit || !m_bFileOpen) return 0;
  return m_dwFileSize;
}
