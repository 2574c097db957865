// The WAV recorder: header, staged append, head mirror, start-time record and
// the close that patches the head and cuts the file to length.
#include "wave/QelEditWaveCore.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/le.h"
#include "common/wave_format.h"
#include "platform/memory.h"
#include "platform/text.h"
#include "platform/winapi.h"

namespace {

// Write only, create when missing, keep an existing file's bytes, no system
// buffering, write-through; the write access alone keeps other writers out.
constexpr UINT kWaveOpenFlags = CFile::modeWrite | CFile::modeCreate | CFile::modeNoTruncate |
                                CFile::osNoBuffer | CFile::osWriteThrough;
static_assert(kWaveOpenFlags == 0x33001, "open flags of the recording file");

constexpr DWORD kFallbackSectorSize = 512;
constexpr ULONGLONG kRiffLimit = 0xFFFFFFFFull;

constexpr FOURCC kFccRiff = qel::MakeFourCC("RIFF");
constexpr FOURCC kFccWave = qel::MakeFourCC("WAVE");
constexpr FOURCC kFccFmt = qel::MakeFourCC("fmt ");
constexpr FOURCC kFccFact = qel::MakeFourCC("fact");
constexpr FOURCC kFccData = qel::MakeFourCC("data");
constexpr FOURCC kFccList = qel::MakeFourCC("LIST");
constexpr FOURCC kFccInfo = qel::MakeFourCC("INFO");
constexpr FOURCC kFccQxtz = qel::MakeFourCC("QXTZ");

ULONGLONG RoundUp(ULONGLONG value, ULONGLONG unit) { return (value + unit - 1) / unit * unit; }

void PutWaveFormat(BYTE* p, const WAVEFORMATEX& wf) {
  qel::PutLE16(p + 0, wf.wFormatTag);
  qel::PutLE16(p + 2, wf.nChannels);
  qel::PutLE32(p + 4, wf.nSamplesPerSec);
  qel::PutLE32(p + 8, wf.nAvgBytesPerSec);
  qel::PutLE16(p + 12, wf.nBlockAlign);
  qel::PutLE16(p + 14, wf.wBitsPerSample);
  qel::PutLE16(p + 16, wf.cbSize);
}

}  // namespace

CQelEditWaveCore::CQelEditWaveCore() {
  CSingleLock lock(&m_Mutex, TRUE);
  if (!Initialize()) OutputDebugStringA(">>QelEditWave<< Create Failed \n");
}

CQelEditWaveCore::~CQelEditWaveCore() {
  CSingleLock lock(&m_Mutex, TRUE);
  Release();
}

bool CQelEditWaveCore::Initialize() {
  m_bInit = true;
  m_bOpen = false;
  m_bCheckSum = false;
  m_dwFileSize = 0;
  m_pBuffer = static_cast<BYTE*>(qel::QelAllocAligned(kWaveDefaultBufferSize));
  m_dwBufferSize = kWaveDefaultBufferSize;
  m_dwBufferFill = 0;
  m_bUseBuffer = true;
  qel::ClearFileDataNode(&m_CheckSum);
  m_qwQueuedBytes = 0;
  m_pszFileName = static_cast<char*>(qel::QelAlloc(kQelMaxPath));
  if (m_pszFileName) m_pszFileName[0] = 0;
  m_pFile = qel::QelNew<CFile>();
  // One page: the 2048-byte head rounded up to whole sectors on disks with
  // sectors of up to 4096 bytes; OpenFile enlarges it for larger sectors.
  m_pHeader = static_cast<BYTE*>(qel::QelAllocAligned(qel::kDirectIoAlignment));
  m_dwHeadCapacity = m_pHeader ? static_cast<DWORD>(qel::kDirectIoAlignment) : 0;
  m_dwHeadSize = kWaveHeadSize;
  m_nHeaderFill = 0;
  m_dwInfo1 = 0;
  m_dwInfo2 = 0;
  if (!m_pBuffer || !m_pszFileName || !m_pFile || !m_pHeader) {
    Release();
    return false;
  }
  return true;
}

void CQelEditWaveCore::Release() {
  if (!m_bInit) return;
  qel::QelFree(m_pBuffer);
  m_pBuffer = nullptr;
  m_dwBufferSize = 0;
  m_dwBufferFill = 0;
  qel::QelFree(m_pszFileName);
  m_pszFileName = nullptr;
  qel::QelFree(m_pHeader);
  m_pHeader = nullptr;
  m_dwHeadCapacity = 0;
  // Destroying the file object closes an open file as it stands.
  qel::QelDelete(m_pFile);
  m_pFile = nullptr;
  ClearChunks();
  m_bOpen = false;
  m_bFormat = false;
  m_bInit = false;
}

void CQelEditWaveCore::ClearChunks() {
  qel::ClearFileDataQueue(&m_CheckSum);
  qel::QelFree(m_CheckSum.pData);
  qel::ClearFileDataNode(&m_CheckSum);
  m_qwQueuedBytes = 0;
}

void CQelEditWaveCore::AbandonFile() {
  m_dwBufferFill = 0;
  m_qwBufferBase = 0;
  m_nHeaderFill = 0;
  m_dwBlockCount = 0;
  m_dwDataSize = 0;
  m_dwFileSize = 0;
  m_bOpen = false;
  m_bCheckSum = false;
  m_bFormat = false;
  ClearChunks();
  if (m_pFile) m_pFile->Abort();
}

ULONGLONG CQelEditWaveCore::PendingTrailer() const {
  ULONGLONG n = kWaveStartTimeRecordSize + m_qwQueuedBytes;
  if (!m_bFormat) n += kWaveHeadSize;
  if (m_WaveFormat.wFormatTag == kWaveFormatQel) n += 1;
  return n;
}

// ---- Staging ---------------------------------------------------------------------

void CQelEditWaveCore::MirrorHead() {
  if (m_qwBufferBase >= m_dwHeadSize) return;
  const DWORD base = static_cast<DWORD>(m_qwBufferBase);
  const DWORD n = std::min(m_dwBufferSize, m_dwHeadSize - base);
  std::memcpy(m_pHeader + base, m_pBuffer, n);
  const LONG fill = static_cast<LONG>(base + std::min(n, m_dwBufferFill));
  m_nHeaderFill = std::max(m_nHeaderFill, fill);
}

void CQelEditWaveCore::FlushStaged() {
  // The tail of a last, partial buffer would otherwise carry bytes of an
  // earlier recording to the disk until the cut.
  if (m_dwBufferFill < m_dwBufferSize)
    std::memset(m_pBuffer + m_dwBufferFill, 0, m_dwBufferSize - m_dwBufferFill);
  MirrorHead();
  m_pFile->Write(m_pBuffer, m_dwBufferSize);
  m_qwBufferBase += m_dwBufferSize;
  m_dwBufferFill = 0;
}

void CQelEditWaveCore::AppendStaged(const void* data, DWORD count) {
  const BYTE* p = static_cast<const BYTE*>(data);
  while (count > 0) {
    DWORD n = std::min(count, m_dwBufferSize - m_dwBufferFill);
    std::memcpy(m_pBuffer + m_dwBufferFill, p, n);
    m_dwBufferFill += n;
    p += n;
    count -= n;
    // A full buffer goes to the disk at once, so a pad byte always fits.
    if (m_dwBufferFill == m_dwBufferSize) FlushStaged();
  }
}

bool CQelEditWaveCore::PrepareForVolume(const char* path) {
  DWORD sectorsPerCluster = 0, sector = 0, freeClusters = 0, totalClusters = 0;
  if (!QelGetDiskFreeSpaceForFile(path, &sectorsPerCluster, &sector, &freeClusters,
                                  &totalClusters) ||
      sector == 0)
    sector = kFallbackSectorSize;
  ULONGLONG bufferSize = RoundUp(m_dwBufferSize, sector);
  ULONGLONG headSize = RoundUp(kWaveHeadSize, sector);
  if (bufferSize > kWaveMaxBufferSize) return false;

  BYTE* buffer = nullptr;
  BYTE* head = nullptr;
  if (bufferSize != m_dwBufferSize) {
    buffer = static_cast<BYTE*>(qel::QelAllocAligned(static_cast<std::size_t>(bufferSize)));
    if (!buffer) return false;
  }
  if (headSize > m_dwHeadCapacity) {
    head = static_cast<BYTE*>(qel::QelAllocAligned(static_cast<std::size_t>(headSize)));
    if (!head) {
      qel::QelFree(buffer);
      return false;
    }
  }
  if (buffer) {
    qel::QelFree(m_pBuffer);
    m_pBuffer = buffer;
    m_dwBufferSize = static_cast<DWORD>(bufferSize);
    m_dwBufferFill = 0;
  }
  if (head) {
    qel::QelFree(m_pHeader);
    m_pHeader = head;
    m_dwHeadCapacity = static_cast<DWORD>(headSize);
  }
  m_dwSectorSize = sector;
  m_dwHeadSize = static_cast<DWORD>(headSize);
  return true;
}

// ---- Operations ------------------------------------------------------------------

bool CQelEditWaveCore::SetBufferSize(LONG size) {
  CSingleLock lock(&m_Mutex, TRUE);
  if (!m_bInit || m_bOpen) return false;
  DWORD requested = static_cast<DWORD>(size);
  if (requested > kWaveMaxBufferSize) return false;
  if (requested == 0) {
    // Staging stays in force (see the header comment); only the request is
    // recorded.
    m_bUseBuffer = false;
    return true;
  }
  // A buffer smaller than the head is fine: the header is staged through it
  // like any other bytes, and the head mirror collects the file's start
  // from every buffer written until it is whole.
  if (requested != m_dwBufferSize) {
    auto* buffer = static_cast<BYTE*>(qel::QelAllocAligned(requested));
    if (!buffer) return false;
    qel::QelFree(m_pBuffer);
    m_pBuffer = buffer;
    m_dwBufferSize = requested;
    m_dwBufferFill = 0;
  }
  m_bUseBuffer = true;
  return true;
}

bool CQelEditWaveCore::OpenFile(const char* path, const SYSTEMTIME* startTime) {
  CSingleLock lock(&m_Mutex, TRUE);
  if (!m_bInit || m_bOpen || !path) return false;
  if (strnlen(path, kQelMaxPath) >= static_cast<std::size_t>(kQelMaxPath)) return false;
  // The path is kept and the queue cleared even when the file cannot be opened.
  std::memcpy(m_pszFileName, path, std::strlen(path) + 1);
  ClearChunks();
  if (!PrepareForVolume(path)) return false;
  m_bCheckSum = false;
  m_bFormat = false;
  try {
    if (!m_pFile->Open(path, kWaveOpenFlags)) return false;
    // The handle enforces its own alignment; the staging buffer and the head
    // must be whole multiples of it.
    DWORD align = m_pFile->IsUnbuffered() ? m_pFile->GetAlignment() : 1;
    if (align > 1 && (m_dwBufferSize % align != 0 || m_dwHeadSize % align != 0)) {
      m_pFile->Abort();
      return false;
    }
    m_dwBlockCount = 0;
    m_dwDataSize = 0;
    m_dwFileSize = 0;
    m_dwBufferFill = 0;
    m_qwBufferBase = 0;
    m_nHeaderFill = 0;
    if (startTime) {
      m_StartTime = *startTime;
    } else {
      GetLocalTime(&m_StartTime);
    }
    m_bOpen = true;
    return true;
  } catch (const CFileException&) {
  } catch (const std::bad_alloc&) {
  }
  AbandonFile();
  return false;
}

bool CQelEditWaveCore::SetFormat(const WAVEFORMATEX* format, DWORD info1, DWORD info2,
                                 DWORD blocksPerSec, DWORD /*reserved*/) {
  CSingleLock lock(&m_Mutex, TRUE);
  if (!m_bInit || !m_bOpen || m_dwFileSize != 0 || !format) return false;

  WAVEFORMATEX wf;
  std::memcpy(&wf, format, sizeof(WAVEFORMATEX));
  // IMA ADPCM carries one extra word, its samples per block, which players
  // need to split the blocks; every other format carries the caller's own
  // extra bytes (the channel mask and subformat of an extensible format, the
  // coefficients of MS ADPCM). An odd count would leave the fmt chunk odd,
  // and players then miss the data chunk behind it.
  const bool ima = wf.wFormatTag == kWaveFormatImaAdpcm;
  WORD samplesPerBlock = 0;
  if (ima) {
    if (!qel::ImaSamplesPerBlock(wf.nBlockAlign, wf.nChannels, wf.wBitsPerSample,
                                 &samplesPerBlock))
      return false;
    wf.cbSize = 2;
  } else if ((wf.cbSize & 1u) != 0) {
    return false;
  }
  const DWORD extra = wf.cbSize;
  const DWORD length = kWaveHeaderBaseSize + extra;
  // The header is patched at close through the head mirror, so it must lie
  // inside the head.
  if (length > kWaveHeadSize) return false;

  // The recording starts here, with nothing of it on disk yet: an older
  // file's bytes go now, so that a recording that fails or is killed before
  // its close never leaves them behind its own buffers. A cut that fails
  // leaves the file as it was and the recorder open without a format.
  try {
    m_pFile->Seek(0, CFile::begin);
    m_pFile->SetLength(0);
  } catch (const CFileException&) {
    return false;
  }

  BYTE h[kWaveHeadSize] = {};
  qel::PutChunkHeader(h, kFccRiff, 0);
  qel::PutLE32(h + 8, kFccWave);
  qel::PutChunkHeader(h + 12, kFccFmt, static_cast<DWORD>(sizeof(WAVEFORMATEX)) + extra);
  PutWaveFormat(h + kWaveFormatOffset, wf);
  BYTE* ext = h + kWaveExtraOffset;
  if (ima) {
    qel::PutLE16(ext, samplesPerBlock);
  } else if (extra > 0) {
    // The caller's extra bytes follow its 18-byte structure.
    std::memcpy(ext, reinterpret_cast<const BYTE*>(format) + sizeof(WAVEFORMATEX), extra);
  }
  BYTE* tail = ext + extra;
  qel::PutChunkHeader(tail + kWaveFactOffsetFromExtra, kFccFact, 4);
  qel::PutLE32(tail + 8, 0);  // fact value, never updated
  qel::PutChunkHeader(tail + 12, kFccData, 0);

  // The mirror holds nothing of an earlier file: the head rewrite at close
  // may reach past this file's end.
  std::memset(m_pHeader, 0, m_dwHeadSize);
  std::memcpy(m_pHeader, h, length);
  m_dwBufferFill = 0;
  m_qwBufferBase = 0;
  m_nHeaderFill = 0;
  try {
    // Reaches the disk with the first full staging buffer, which a buffer
    // smaller than the header fills here.
    AppendStaged(h, length);
  } catch (const CFileException&) {
    AbandonFile();
    return false;
  } catch (const std::bad_alloc&) {
    AbandonFile();
    return false;
  }
  m_nHeaderFill = static_cast<LONG>(length);
  m_WaveFormat = wf;
  m_dwFileSize = length;
  m_dwInfo1 = info1;
  m_dwInfo2 = info2;
  if (wf.wFormatTag == kWaveFormatQel) {
    // Kept in 16 bits; the rate at close reads them as an unsigned count.
    m_nBlocksPerSec = static_cast<short>(blocksPerSec ? blocksPerSec : kWaveDefaultBlocksPerSec);
    m_dwBlockCount = 0;
    m_dwDataSize = 0;
  }
  m_bFormat = true;
  return true;
}

bool CQelEditWaveCore::WriteAudioData(const BYTE* data, LONG length) {
  CSingleLock lock(&m_Mutex, TRUE);
  // Before SetFormat the staging buffer and the mirror hold no header of
  // this file.
  if (!m_bInit || !m_bOpen || !m_bFormat) return false;
  if (length < 0 || (length > 0 && !data)) return false;
  const DWORD count = static_cast<DWORD>(length);
  // Format 0x4151 blocks are padded once, at close, over their total.
  const DWORD pad = m_WaveFormat.wFormatTag == kWaveFormatQel ? 0 : qel::PadOf(count);
  if (static_cast<ULONGLONG>(m_dwFileSize) + count + pad + PendingTrailer() > kRiffLimit)
    return false;
  try {
    AppendStaged(data, count);
    if (pad) {
      const BYTE zero = 0;
      AppendStaged(&zero, 1);
    }
  } catch (const CFileException& e) {
    AbandonFile();
    char line[96];
    wsprintfA(line, ">>QEW<< Write Audio Data CFileException..cause(%d)\n", e.m_cause);
    OutputDebugStringA(line);
    return false;
  } catch (const std::bad_alloc&) {
    AbandonFile();
    return false;
  }
  m_dwBlockCount += 1;
  m_dwFileSize += count + pad;
  m_dwDataSize += count + pad;
  return true;
}

bool CQelEditWaveCore::FileWriteData(DWORD ckid, const void* data, LONG size) {
  CSingleLock lock(&m_Mutex, TRUE);
  if (!m_bInit || !m_bOpen) return false;
  if (size < 0 || (size > 0 && !data)) return false;
  const ULONGLONG chunk = qel::kChunkHeaderSize + static_cast<ULONGLONG>(size);
  if (static_cast<ULONGLONG>(m_dwFileSize) + PendingTrailer() + chunk > kRiffLimit) return false;
  if (!qel::AppendFileDataNode(&m_CheckSum, ckid, data, size)) return false;
  m_qwQueuedBytes += chunk;
  return true;
}

bool CQelEditWaveCore::SetCheckSumData(const void* data, LONG size) {
  CSingleLock lock(&m_Mutex, TRUE);
  if (!m_bInit || !m_bOpen) return false;
  if (size < 0 || (size > 0 && !data)) return false;
  if (!qel::SetFileDataPayload(&m_CheckSum, kFccList, data, size)) return false;
  m_bCheckSum = true;
  return true;
}

void CQelEditWaveCore::CloseFile() {
  CSingleLock lock(&m_Mutex, TRUE);
  if (!m_bInit || !m_bOpen) return;
  if (!m_bFormat) {
    // No header of this file exists: leave the file as opened.
    AbandonFile();
    return;
  }
  ULONGLONG finalLength = 0;
  try {
    const bool qelFormat = m_WaveFormat.wFormatTag == kWaveFormatQel;
    if (qelFormat && (m_dwDataSize & 1u)) {
      const BYTE zero = 0;
      AppendStaged(&zero, 1);
      m_dwDataSize += 1;
      m_dwFileSize += 1;
    }

    BYTE record[kWaveStartTimeRecordSize] = {};
    qel::PutChunkHeader(record, kFccList, kStartListSize);
    qel::PutLE32(record + kStartInfoOffset, kFccInfo);
    qel::PutChunkHeader(record + kStartQxtzOffset, kFccQxtz, kStartQxtzSize);
    qel::PutLE32(record + kStartVersionOffset, kStartVersion);
    qel::PutLE32(record + kStartInfo1Offset, m_dwInfo1);
    qel::PutLE32(record + kStartInfo2Offset, m_dwInfo2);
    char text[kStartTextSize] = {};
    wsprintfA(text, "%04d%02d%02d%02d%02d%02d%03d", m_StartTime.wYear, m_StartTime.wMonth,
              m_StartTime.wDay, m_StartTime.wHour, m_StartTime.wMinute, m_StartTime.wSecond,
              m_StartTime.wMilliseconds);
    std::memcpy(record + kStartTextOffset, text, kStartTextSize);
    AppendStaged(record, kWaveStartTimeRecordSize);
    m_dwFileSize += kWaveStartTimeRecordSize;

    for (const FileDataNode* node = m_CheckSum.next; node; node = node->next) {
      BYTE chunk[qel::kChunkHeaderSize];
      qel::PutChunkHeader(chunk, node->ckid, static_cast<DWORD>(node->size));
      AppendStaged(chunk, qel::kChunkHeaderSize);
      AppendStaged(node->pData, static_cast<DWORD>(node->size));
      m_dwFileSize += qel::kChunkHeaderSize + static_cast<DWORD>(node->size);
    }
    qel::ClearFileDataQueue(&m_CheckSum);
    m_qwQueuedBytes = 0;

    if (m_bCheckSum) {
      BYTE chunk[qel::kChunkHeaderSize];
      qel::PutChunkHeader(chunk, kFccList, static_cast<DWORD>(m_CheckSum.size));
      AppendStaged(chunk, qel::kChunkHeaderSize);
      AppendStaged(m_CheckSum.pData, static_cast<DWORD>(m_CheckSum.size));
    }

    if (m_dwBufferFill > 0) FlushStaged();

    BYTE* h = m_pHeader;
    qel::PutLE32(h + kWaveRiffSizeOffset, m_dwFileSize - 8);
    if (qelFormat) {
      // 64-bit product and quotient; no block means no rate.
      ULONGLONG avg = 0;
      if (m_dwBlockCount != 0) {
        avg = static_cast<ULONGLONG>(static_cast<WORD>(m_nBlocksPerSec)) * m_dwDataSize /
              m_dwBlockCount;
      }
      qel::PutLE32(h + kWaveAvgBytesPerSecOffset,
                   static_cast<DWORD>(std::min<ULONGLONG>(avg, kRiffLimit)));
    }
    qel::PutLE32(h + kWaveExtraOffset + m_WaveFormat.cbSize + kWaveDataSizeOffsetFromExtra,
                 m_dwDataSize);
    // One whole-sector write over the file's start.
    m_pFile->Seek(0, CFile::begin);
    m_pFile->Write(h, m_dwHeadSize);

    finalLength = m_dwFileSize;
    if (m_bCheckSum)
      finalLength += qel::kChunkHeaderSize + static_cast<ULONGLONG>(m_CheckSum.size);
    // The unbuffered file grew in whole buffers; its own descriptor cuts it
    // to the real end (never the path, which may name another file by now).
    // A cut that fails leaves the zeroed end of the last buffer.
    QelCutToLength(*m_pFile, finalLength);
    m_pFile->Close();
  } catch (const CFileException&) {
    AbandonFile();
    return;
  } catch (const std::bad_alloc&) {
    AbandonFile();
    return;
  }

  m_bOpen = false;
  m_dwFileSize = 0;
  m_bCheckSum = false;
  m_bFormat = false;
  m_dwBufferFill = 0;
  m_qwBufferBase = 0;
  ClearChunks();
}
