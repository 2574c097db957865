// The older exported recording writer: fixed indexes, buffered file output,
// header patched in place at close, and continuation of existing recordings.
#include "legacy/QelEditAVI.h"

#include <cstring>
#include <new>
#include <vector>

#include "common/index.h"
#include "common/le.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/winapi.h"
#include "writer/avi_layout.h"

namespace {

using qel::GetLE32;
using qel::PutLE16;
using qel::PutLE32;

// Open flags of the three modes (no sharing).
constexpr UINT kOpenCreate = CFile::modeWrite | CFile::modeCreate;            // 0x1001
constexpr UINT kOpenContinue = CFile::modeReadWrite | CFile::modeNoTruncate;  // 0x2002
constexpr UINT kOpenOverwrite =
    CFile::modeWrite | CFile::modeCreate | CFile::modeNoTruncate;  // 0x3001

constexpr DWORD kPathBufferSize = static_cast<DWORD>(kQelMaxPath);
constexpr DWORD kFlagHalfHeight = QEA_FLAG_HALF_HEIGHT;
constexpr DWORD kFlagAudio = QEA_FLAG_AUDIO;

// Last frame count at which WriteData still accepts a frame.
constexpr DWORD kLastAcceptedFrameCount = CQelEditAVI::kMaxFrameCount - 1;

// Audio stream list of the three-stream template, at 300.
constexpr DWORD kAudioListOffset = qel::kJunkOffset;
constexpr DWORD kAudioStrhScaleOffset = kAudioListOffset + qel::kAudioStrhScaleInList;
constexpr DWORD kAudioStrhRateOffset = kAudioListOffset + qel::kAudioStrhRateInList;
constexpr DWORD kAudioStrhSuggestedBufferSizeOffset =
    kAudioListOffset + qel::kAudioStrhSuggestedBufferSizeInList;
constexpr DWORD kAudioStrhSampleSizeOffset = kAudioListOffset + qel::kAudioStrhSampleSizeInList;
constexpr DWORD kAudioWaveFormatOffset = kAudioListOffset + qel::kAudioWaveFormatInList;
constexpr DWORD kWaveFormatSize = 18;
constexpr FOURCC kFccStrh = qel::MakeFourCC("strh");

constexpr ULONGLONG kMaxFileSize = 0xFFFFFFFFull;

inline DWORD MoviOffset(ULONGLONG filePos) {
  return static_cast<DWORD>(filePos - qel::kMoviFourccOffset);
}

inline void SetEntry(AVIINDEXENTRY& e, FOURCC id, DWORD flags, DWORD offset, DWORD length) {
  e.ckid = id;
  e.dwFlags = flags;
  e.dwChunkOffset = offset;
  e.dwChunkLength = length;
}

// The idx1 form of one entry.
inline void PutEntry(BYTE out[16], const AVIINDEXENTRY& e) {
  PutLE32(out, e.ckid);
  PutLE32(out + 4, e.dwFlags);
  PutLE32(out + 8, e.dwChunkOffset);
  PutLE32(out + 12, e.dwChunkLength);
}

// A length/pointer pair a caller hands in: negative lengths, and positive
// lengths without bytes, are refused.
inline bool PayloadOk(const void* p, LONG length) { return length >= 0 && (p || length == 0); }

// Offsets of the words that give a header its layout: the identifier and
// size of every chunk and list from hdrl to the JUNK filler, every list's
// type and every stream header's stream type, found by walking a template.
void CollectLayoutWords(const BYTE* h, DWORD begin, DWORD end, std::vector<DWORD>* out) {
  DWORD p = begin;
  while (p + qel::kChunkHeaderSize <= end) {
    const FOURCC id = GetLE32(h + p);
    const DWORD size = GetLE32(h + p + 4);
    out->push_back(p);
    out->push_back(p + 4);
    if (id == qel::kFccList) {
      out->push_back(p + 8);
      CollectLayoutWords(h, p + 12, p + qel::kChunkHeaderSize + size, out);
    } else if (id == kFccStrh) {
      out->push_back(p + 8);
    }
    p += qel::kChunkHeaderSize + size + qel::PadOf(size);
  }
}

// The streams of a header this class writes (2, or 3 with the audio stream),
// or 0 for any other layout: a GPS list, lists moved by video extra data, an
// audio list with extra format bytes, anything else. A file of another
// layout cannot be continued: the counts patched at close would land in
// other fields.
int LegacyLayoutOf(const BYTE head[qel::kAviHeaderSize]) {
  for (int streams : {2, 3}) {
    BYTE t[qel::kAviHeaderSize];
    if (streams == 2) {
      qel::CopyTwoStreamHeaderTemplate(t);
    } else {
      qel::CopyThreeStreamHeaderTemplate(t);
    }
    std::vector<DWORD> words = {qel::kAvihStreamsOffset, qel::kMoviListOffset,
                                qel::kMoviFourccOffset};
    CollectLayoutWords(t, 12, qel::kMoviListOffset, &words);
    bool same = true;
    for (DWORD at : words) same = same && GetLE32(head + at) == GetLE32(t + at);
    if (same) return streams;
  }
  return 0;
}

}  // namespace

CQelEditAVI::CQelEditAVI()
    : m_bInit(false),
      m_dwMoviSize(0),
      m_dwFileSize(0),
      m_dwFrameCount(0),
      m_dwAudioCount(0),
      m_nStreamCount(0),
      m_pFile(nullptr),
      m_pszFileName(nullptr),
      m_pFrameIndex(nullptr),
      m_pAudioIndex(nullptr),
      m_bUseBuffer(false),
      m_pBuffer(nullptr),
      m_dwBufferFill(0),
      m_dwBufferSize(0),
      m_bOpen(false),
      m_bAppend(false),
      m_pCheckSum(nullptr),
      m_bCheckSum(false),
      m_dwFlags(0) {
  EnsureObjects();
}

CQelEditAVI::~CQelEditAVI() {
  Release();
  if (m_pCheckSum) {
    ClearFileDataList();
    qel::QelFree(m_pCheckSum);
    m_pCheckSum = nullptr;
  }
  qel::QelDelete(m_pFile);  // closes an open file without finishing it
  m_pFile = nullptr;
}

// The file object and the checksum node live as long as the object; when
// memory ran out at construction, Init tries again.
bool CQelEditAVI::EnsureObjects() {
  if (!m_pFile) m_pFile = qel::QelNew<CFile>();
  if (!m_pCheckSum) {
    m_pCheckSum = static_cast<FileDataNode*>(qel::QelAlloc(sizeof(FileDataNode)));
    if (m_pCheckSum) qel::ClearFileDataNode(m_pCheckSum);
  }
  return m_pFile && m_pCheckSum;
}

bool CQelEditAVI::Init() {
  if (m_bInit) return false;
  if (!EnsureObjects()) return false;
  // A Release with a recording still open leaves its handle; it must not
  // keep the file's write lock.
  if (m_pFile->IsOpen()) m_pFile->Abort();

  auto* buffer = static_cast<BYTE*>(qel::QelAlloc(kDefaultBufferSize));
  auto* frames = static_cast<FrameIndexEntry*>(
      qel::QelAlloc(sizeof(FrameIndexEntry) * kFrameIndexEntries));
  auto* audio =
      static_cast<AVIINDEXENTRY*>(qel::QelAlloc(sizeof(AVIINDEXENTRY) * kAudioIndexEntries));
  auto* name = static_cast<char*>(qel::QelAlloc(kPathBufferSize));
  if (!buffer || !frames || !audio || !name) {
    qel::QelFree(buffer);
    qel::QelFree(frames);
    qel::QelFree(audio);
    qel::QelFree(name);
    return false;
  }
  std::memset(buffer, 0, kDefaultBufferSize);
  std::memset(frames, 0, sizeof(FrameIndexEntry) * kFrameIndexEntries);
  std::memset(audio, 0, sizeof(AVIINDEXENTRY) * kAudioIndexEntries);
  name[0] = 0;

  m_dwFrameCount = 0;
  m_dwAudioCount = 0;
  m_dwFileSize = 0;
  m_dwMoviSize = 0;
  m_dwFlags = 0;
  m_bOpen = false;
  m_bAppend = false;
  m_bCheckSum = false;
  m_nStreamCount = 2;
  m_pBuffer = buffer;
  m_dwBufferSize = kDefaultBufferSize;
  m_dwBufferFill = 0;
  m_bUseBuffer = true;
  m_pFrameIndex = frames;
  m_pAudioIndex = audio;
  m_pszFileName = name;
  ClearFileDataList();
  m_bInit = true;
  return true;
}

void CQelEditAVI::Release() {
  if (!m_bInit) return;
  qel::QelFree(m_pBuffer);
  m_pBuffer = nullptr;
  m_dwBufferSize = 0;
  m_dwBufferFill = 0;
  qel::QelFree(m_pFrameIndex);
  m_pFrameIndex = nullptr;
  qel::QelFree(m_pAudioIndex);
  m_pAudioIndex = nullptr;
  qel::QelFree(m_pszFileName);
  m_pszFileName = nullptr;
  // Queued chunks can no longer reach a file.
  ClearFileDataList();
  m_bInit = false;
}

bool CQelEditAVI::SetBufferSize(LONG size) {
  if (!m_bInit || m_bOpen || size < static_cast<LONG>(kMinBufferSize)) return false;
  auto* buffer = static_cast<BYTE*>(qel::QelAlloc(static_cast<std::size_t>(size)));
  if (!buffer) return false;  // the old buffer stays in use
  std::memset(buffer, 0, static_cast<std::size_t>(size));
  qel::QelFree(m_pBuffer);
  m_pBuffer = buffer;
  m_dwBufferSize = static_cast<DWORD>(size);
  m_dwBufferFill = 0;
  m_bUseBuffer = true;
  return true;
}

bool CQelEditAVI::OpenFile(const char* path, bool append, bool create) {
  if (!m_bInit || m_bOpen || !path) return false;
  std::size_t len = strnlen(path, kPathBufferSize);
  if (len >= kPathBufferSize) return false;
  if (m_pFile->IsOpen()) m_pFile->Abort();

  UINT mode = create ? kOpenCreate : (append ? kOpenContinue : kOpenOverwrite);
  BOOL opened = FALSE;
  try {
    opened = m_pFile->Open(path, mode, nullptr);
  } catch (const std::bad_alloc&) {
    opened = FALSE;
  }
  std::memcpy(m_pszFileName, path, len);
  m_pszFileName[len] = 0;
  ClearFileDataList();
  m_bCheckSum = false;
  m_dwBufferFill = 0;
  if (!opened) return false;

  if (mode == kOpenContinue) {
    m_bAppend = true;
    m_dwFrameCount = 0;
    m_dwAudioCount = 0;
    bool scanned = false;
    try {
      scanned = ScanFrames();
    } catch (const CFileException&) {
      scanned = false;
    } catch (const std::bad_alloc&) {
      scanned = false;
    }
    if (!scanned) {
      // The file is left exactly as it was: nothing has been written to it.
      m_pFile->Abort();
      m_bAppend = false;
      m_dwFrameCount = 0;
      m_dwAudioCount = 0;
      m_dwFileSize = 0;
      return false;
    }
  } else {
    m_dwFlags = 0;
    m_dwAudioCount = 0;
    m_dwFrameCount = 0;
    m_dwFileSize = 0;
    m_bAppend = false;
  }
  m_bOpen = true;
  return true;
}

bool CQelEditAVI::SetFormat(LONG width, LONG height, COMPRESSTYPE_ID codec, DWORD scale,
                            DWORD rate, DWORD flags, void* audioFormat, void* reserved1,
                            void* reserved2) {
  return SetFormat(width, height, static_cast<LONG>(qel::CompressTypeToFourCC(codec)), scale,
                   rate, flags, audioFormat, reserved1, reserved2);
}

bool CQelEditAVI::SetFormat(LONG width, LONG height, LONG fourcc, DWORD scale, DWORD rate,
                            DWORD flags, void* audioFormat, void* /*reserved1*/,
                            void* /*reserved2*/) {
  // Stored before every check: on a continued recording this call decides
  // whether audio is accepted and indexed.
  m_dwFlags = flags;
  if (!m_bInit || !m_bOpen || m_bAppend || m_dwFileSize != 0) return false;
  if ((width & 1) != 0 || (height & 1) != 0) return false;

  BYTE* h = m_pBuffer;  // at least 2048 bytes, nothing staged yet
  if (flags & kFlagAudio) {
    qel::CopyThreeStreamHeaderTemplate(h);
  } else {
    qel::CopyTwoStreamHeaderTemplate(h);
  }
  const DWORD w = static_cast<DWORD>(width);
  const DWORD ht = static_cast<DWORD>(height);
  const DWORD image = static_cast<DWORD>(static_cast<LONGLONG>(width) * height * 3);
  PutLE32(h + qel::kAvihFlagsOffset, 0x110);
  PutLE32(h + qel::kAvihSuggestedBufferSizeOffset, image);
  PutLE32(h + qel::kAvihWidthOffset, w);
  PutLE32(h + qel::kAvihHeightOffset, ht);
  PutLE32(h + qel::kVideoStrhHandlerOffset, static_cast<DWORD>(fourcc));
  PutLE32(h + qel::kVideoStrhScaleOffset, scale);
  PutLE32(h + qel::kVideoStrhRateOffset, rate);
  PutLE32(h + qel::kVideoStrhSuggestedBufferSizeOffset, image);
  PutLE16(h + qel::kVideoRcFrameRightOffset, static_cast<WORD>(w));
  PutLE16(h + qel::kVideoRcFrameBottomOffset, static_cast<WORD>(ht));
  PutLE32(h + qel::kBiWidthOffset, w);
  PutLE32(h + qel::kBiHeightOffset,
          static_cast<DWORD>((flags & kFlagHalfHeight) ? height / 2 : height));
  PutLE32(h + qel::kBiCompressionOffset, static_cast<DWORD>(fourcc));
  PutLE32(h + qel::kBiSizeImageOffset, image);
  PutLE32(h + qel::kDataStrhScaleOffset, scale);
  PutLE32(h + qel::kDataStrhRateOffset, rate);
  if ((flags & kFlagAudio) && audioFormat) {
    BYTE wfx[kWaveFormatSize];
    std::memcpy(wfx, audioFormat, kWaveFormatSize);
    const WORD blockAlign = qel::GetLE16(wfx + 12);
    const DWORD avgBytes = GetLE32(wfx + 8);
    PutLE16(h + kAudioStrhScaleOffset, blockAlign);
    PutLE32(h + kAudioStrhRateOffset, avgBytes);
    PutLE32(h + kAudioStrhSuggestedBufferSizeOffset, avgBytes);
    PutLE16(h + kAudioStrhSampleSizeOffset, blockAlign);
    std::memcpy(h + kAudioWaveFormatOffset, wfx, kWaveFormatSize);
  }

  // A new recording starts here: an older file written over loses its bytes
  // now, before any of this recording reaches the disk, so that a recording
  // that fails or is killed before its close never leaves them behind.
  try {
    m_pFile->Seek(0, CFile::begin);
    m_pFile->SetLength(0);
  } catch (const CFileException&) {
    ResetToIdle();
    m_dwFlags = 0;
    m_dwAudioCount = 0;
    return false;
  }
  m_dwBufferFill = qel::kAviHeaderSize;
  m_dwFileSize = qel::kAviHeaderSize;
  return true;
}

bool CQelEditAVI::WriteData(bool keyFrame, BYTE* video, LONG videoLength, BYTE* data,
                            LONG dataLength) {
  if (!m_bInit || m_dwFrameCount > kLastAcceptedFrameCount || !m_bOpen ||
      m_nStreamCount <= 0 || m_dwFileSize < qel::kAviHeaderSize) {
    return false;
  }
  if (!PayloadOk(video, videoLength) || !PayloadOk(data, dataLength)) return false;

  const DWORD vlen = static_cast<DWORD>(videoLength);
  const DWORD dlen = static_cast<DWORD>(dataLength);
  const ULONGLONG moviBytes = 2ull * qel::kChunkHeaderSize + vlen + qel::PadOf(vlen) + dlen +
                              qel::PadOf(dlen);
  if (!FitsFinishedFile(moviBytes, 1, 0, 0, -1)) return false;
  const FOURCC vid = keyFrame ? qel::kCkidVideoKey : qel::kCkidVideo;
  const FOURCC did = m_dwFrameCount == 0 ? qel::kCkidDataFirst : qel::kCkidData;
  FrameIndexEntry& e = m_pFrameIndex[m_dwFrameCount];
  try {
    SetEntry(e.video, vid, keyFrame ? AVIIF_KEYFRAME : 0, MoviOffset(m_dwFileSize), vlen);
    StageChunkHeader(vid, vlen);
    StageBytes(video, vlen);
    FlushWhenFull();
    StagePad(vlen);
    m_dwFileSize += qel::kChunkHeaderSize + vlen + qel::PadOf(vlen);

    // The first frame's data entry becomes "01db" at close.
    SetEntry(e.data, qel::kCkidData, 0, MoviOffset(m_dwFileSize), dlen);
    StageChunkHeader(did, dlen);
    StageBytes(data, dlen);
    FlushWhenFull();
    StagePad(dlen);
    m_dwFileSize += qel::kChunkHeaderSize + dlen + qel::PadOf(dlen);
  } catch (const CFileException&) {
    ResetToIdle();
    m_dwFlags = 0;
    m_dwAudioCount = 0;
    return false;
  }
  ++m_dwFrameCount;
  return true;
}

bool CQelEditAVI::WriteAudioData(BYTE* audio, LONG length) {
  if (!m_bInit || m_dwAudioCount >= kAudioIndexEntries || !m_bOpen || m_nStreamCount <= 0 ||
      m_dwFileSize < qel::kAviHeaderSize || (m_dwFlags & kFlagAudio) == 0) {
    return false;
  }
  if (!PayloadOk(audio, length)) return false;
  const DWORD len = static_cast<DWORD>(length);
  if (!FitsFinishedFile(ULONGLONG{qel::kChunkHeaderSize} + len + qel::PadOf(len), 0, 1, 0, -1))
    return false;
  try {
    SetEntry(m_pAudioIndex[m_dwAudioCount], qel::kCkidAudio, AVIIF_KEYFRAME,
             MoviOffset(m_dwFileSize), len);
    StageChunkHeader(qel::kCkidAudio, len);
    StageBytes(audio, len);
    FlushWhenFull();
    StagePad(len);
    m_dwFileSize += qel::kChunkHeaderSize + len + qel::PadOf(len);
  } catch (const CFileException&) {
    OutputDebugStringA(">>QEA<< Write Audio Data CFileException..\n");
    ResetToIdle();
    m_dwFlags = 0;
    m_dwAudioCount = 0;
    return false;
  }
  ++m_dwAudioCount;
  return true;
}

bool CQelEditAVI::FileWriteData(DWORD ckid, void* data, LONG size) {
  if (!m_bInit || !m_bOpen || !PayloadOk(data, size)) return false;
  if (!FitsFinishedFile(0, 0, 0, qel::kChunkHeaderSize + static_cast<ULONGLONG>(size), -1))
    return false;
  return qel::AppendFileDataNode(m_pCheckSum, ckid, data, size);
}

bool CQelEditAVI::SetCheckSumData(void* data, LONG size) {
  if (!m_bInit || !m_bOpen || !PayloadOk(data, size)) return false;
  if (!FitsFinishedFile(0, 0, 0, 0, size)) return false;
  if (!qel::SetFileDataPayload(m_pCheckSum, qel::kFccList, data, size)) return false;
  m_bCheckSum = true;
  return true;
}

void CQelEditAVI::CloseFile() {
  if (!m_bInit || !m_bOpen) return;
  if (m_dwFileSize < qel::kAviHeaderSize) {
    // No header was laid down: nothing to finish.
    ResetToIdle();
    return;
  }
  try {
    DWORD moviSize = 0;
    GetDataStreamChunckSize(moviSize);
    m_dwMoviSize = moviSize;
    StageAVIIndex2();
    StageFileData();
    if (m_bCheckSum) StageCheckSum();
    if (m_dwBufferFill > 0) FlushBuffer();
    // The RIFF size goes last: a reader takes a set RIFF size for a finished
    // header, so a close that fails part-way must leave it 0.
    // A continued recording always gets its real movi size: the header's
    // is the older recording's, even when no complete frame was found.
    if (m_dwFrameCount > 0 || m_bAppend) PatchMoviSize(m_dwMoviSize);
    PatchHeaderFileSize();
    ULONGLONG length = m_dwFileSize;
    if (m_bCheckSum) {
      length += qel::kChunkHeaderSize + static_cast<DWORD>(m_pCheckSum->size);
    }
    // Cuts the stale end of the last buffer, the checksum's pad byte and the
    // tail of an older file written over.
    m_pFile->SetLength(length);
    m_pFile->Close();
  } catch (const CFileException&) {
    // The file keeps what reached it: counts unpatched, length not set.
  } catch (const std::bad_alloc&) {
  }
  ResetToIdle();
}

DWORD CQelEditAVI::GetFrameCount() { return m_bInit && m_bOpen ? m_dwFrameCount : 0; }

DWORD CQelEditAVI::GetFileSize() { return m_bInit && m_bOpen ? m_dwFileSize : 0; }

// ---- Protected members ---------------------------------------------------------

bool CQelEditAVI::FlushIfBufferFull() {
  if (!m_bInit || !m_bOpen || m_dwBufferFill != m_dwBufferSize) return false;
  try {
    FlushBuffer();
  } catch (const CFileException&) {
    return false;
  }
  return true;
}

bool CQelEditAVI::GetDataStreamChunckSize(DWORD& size) {
  if (m_dwFileSize < qel::kAviHeaderSize) return false;
  size = m_dwFileSize - qel::kMoviFourccOffset;
  return true;
}

bool CQelEditAVI::WriteDataStreamChunckSize(DWORD size) {
  if (!m_bInit || !m_bOpen || m_dwFrameCount == 0) return false;
  try {
    PatchMoviSize(size);
  } catch (const CFileException&) {
    return false;
  }
  return true;
}

bool CQelEditAVI::WriteAVIIndex2() {
  if (!m_bInit || !m_bOpen) return false;
  try {
    StageAVIIndex2();
  } catch (const CFileException&) {
    return false;
  }
  return true;
}

bool CQelEditAVI::WriteFileData() {
  if (!m_bInit || !m_bOpen) return false;
  try {
    StageFileData();
  } catch (const CFileException&) {
    return false;
  }
  return true;
}

bool CQelEditAVI::WriteCheckSum() {
  if (!m_bInit || !m_bOpen) return false;
  try {
    return StageCheckSum();
  } catch (const CFileException&) {
    return false;
  }
}

bool CQelEditAVI::WriteHeaderFileSize() {
  if (!m_bInit || !m_bOpen) return false;
  try {
    PatchHeaderFileSize();
  } catch (const CFileException&) {
    return false;
  }
  return true;
}

bool CQelEditAVI::WriteHeader() {
  if (!m_bInit || !m_bOpen) return false;
  try {
    PatchHeaderFileSize();
  } catch (const CFileException&) {
    return false;
  }
  return m_dwFrameCount > 0;
}

bool CQelEditAVI::GetFileFrameCount() {
  if (!m_bInit || !m_pFile->IsOpen()) return false;
  try {
    return ScanFrames();
  } catch (const CFileException&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void CQelEditAVI::ClearFileDataList() {
  if (!m_pCheckSum) return;
  qel::ClearFileDataQueue(m_pCheckSum);
  qel::QelFree(m_pCheckSum->pData);
  m_pCheckSum->pData = nullptr;
  m_pCheckSum->ckid = 0;
  m_pCheckSum->size = 0;
}

// Direct-write form of the close's idx1, extra chunks and checksum: the
// bytes go straight to the file at its position, so the staging buffer must
// be empty.
bool CQelEditAVI::WriteReer() {
  if (!m_bInit || !m_bOpen) return false;
  try {
    BYTE header[qel::kChunkHeaderSize];
    const DWORD size = 32 * m_dwFrameCount;
    if (m_dwFrameCount > 0) {
      SetEntry(m_pFrameIndex[0].data, qel::kCkidDataFirst, AVIIF_KEYFRAME,
               m_pFrameIndex[0].data.dwChunkOffset, m_pFrameIndex[0].data.dwChunkLength);
    }
    qel::PutChunkHeader(header, qel::kFccIdx1, size);
    m_pFile->Write(header, sizeof header);
    for (DWORD i = 0; i < m_dwFrameCount; ++i) {
      BYTE entry[32];
      PutEntry(entry, m_pFrameIndex[i].video);
      PutEntry(entry + 16, m_pFrameIndex[i].data);
      m_pFile->Write(entry, sizeof entry);
    }
    m_dwFileSize += qel::kChunkHeaderSize + size;
    while (FileDataNode* node = qel::PopFileDataNode(m_pCheckSum)) {
      try {
        const DWORD n = static_cast<DWORD>(node->size);
        qel::PutChunkHeader(header, node->ckid, n);
        m_pFile->Write(header, sizeof header);
        if (n > 0) m_pFile->Write(node->pData, n);
        m_dwFileSize += qel::kChunkHeaderSize + n;
      } catch (...) {
        qel::FreeFileDataNode(node);
        throw;
      }
      qel::FreeFileDataNode(node);
    }
    if (m_pCheckSum->ckid != qel::kFccList) return false;
    const DWORD n = static_cast<DWORD>(m_pCheckSum->size);
    qel::PutChunkHeader(header, qel::kFccList, n);
    m_pFile->Write(header, sizeof header);
    if (n > 0) m_pFile->Write(m_pCheckSum->pData, n);
    if (n & 1) {
      const BYTE zero = 0;
      m_pFile->Write(&zero, 1);
    }
  } catch (const CFileException&) {
    return false;
  }
  return true;
}

// Rebuilds idx1 from the frames in the file and writes it straight after the
// last complete frame. Audio chunks are not recognised: a chunk other than a
// frame's pair ends the rebuild there.
bool CQelEditAVI::WriteAVIIndex() {
  if (!m_bInit || !m_bOpen || m_dwFrameCount == 0) return false;
  const DWORD capacity = m_dwFrameCount;
  auto* index =
      static_cast<FrameIndexEntry*>(qel::QelAlloc(sizeof(FrameIndexEntry) * capacity));
  if (!index) return false;
  bool ok = true;
  try {
    const ULONGLONG length = m_pFile->GetLength();
    // A chunk header after at most three stray bytes (a pad byte).
    constexpr DWORD kProbe = 11;
    constexpr DWORD kMaxSkip = 3;
    BYTE probe[kProbe];
    auto readAt = [&](ULONGLONG pos, BYTE* out, DWORD want) -> DWORD {
      if (pos >= length) return 0;
      ULONGLONG avail = length - pos;
      DWORD n = avail < want ? static_cast<DWORD>(avail) : want;
      m_pFile->Seek(static_cast<LONGLONG>(pos), CFile::begin);
      return m_pFile->Read(out, n);
    };
    // First k in 0..3 where the three bytes tag stand with a whole chunk
    // header after them inside the n bytes read; -1 when none.
    auto find = [&](DWORD n, const char* tag) -> int {
      for (DWORD k = 0; k <= kMaxSkip && k + qel::kChunkHeaderSize <= n; ++k) {
        if (std::memcmp(probe + k, tag, 3) == 0) return static_cast<int>(k);
      }
      return -1;
    };

    DWORD frames = 0;
    ULONGLONG frameEnd = qel::kFirstChunkOffset;
    ULONGLONG pos = qel::kFirstChunkOffset;
    SetEntry(index[0].video, qel::kCkidVideoKey, AVIIF_KEYFRAME, 0, 0);
    SetEntry(index[0].data, qel::kCkidDataFirst, AVIIF_KEYFRAME, 0, 0);
    for (DWORD i = 0; i < capacity; ++i) {
      BYTE header[qel::kChunkHeaderSize];
      if (readAt(pos, header, sizeof header) < sizeof header) break;
      index[i].video.dwChunkOffset = MoviOffset(pos);
      index[i].video.dwChunkLength = GetLE32(header + 4);
      ULONGLONG p = pos + qel::kChunkHeaderSize + GetLE32(header + 4);

      int k = find(readAt(p, probe, kProbe), "01d");
      if (k < 0) break;
      const ULONGLONG dataPos = p + static_cast<DWORD>(k);
      const DWORD dataSize = GetLE32(probe + k + 4);
      index[i].data.dwChunkOffset = MoviOffset(dataPos);
      index[i].data.dwChunkLength = dataSize;
      p = dataPos + qel::kChunkHeaderSize + dataSize;
      const ULONGLONG end = p + qel::PadOf(dataSize);
      if (end > length || end > kMaxFileSize) break;
      frames = i + 1;
      frameEnd = end;

      if (i + 1 >= capacity) break;
      k = find(readAt(p, probe, kProbe), "00d");
      if (k < 0) break;
      pos = p + static_cast<DWORD>(k);
      const bool key = GetLE32(probe + k) == qel::kCkidVideoKey;
      SetEntry(index[i + 1].video, key ? qel::kCkidVideoKey : qel::kCkidVideo,
               key ? AVIIF_KEYFRAME : 0, 0, 0);
      SetEntry(index[i + 1].data, qel::kCkidData, 0, 0, 0);
    }

    m_dwFrameCount = frames;
    m_dwFileSize = static_cast<DWORD>(frameEnd);
    m_pFile->Seek(static_cast<LONGLONG>(frameEnd), CFile::begin);
    BYTE header[qel::kChunkHeaderSize];
    qel::PutChunkHeader(header, qel::kFccIdx1, 32 * frames);
    m_pFile->Write(header, sizeof header);
    for (DWORD i = 0; i < frames; ++i) {
      BYTE entry[32];
      PutEntry(entry, index[i].video);
      PutEntry(entry + 16, index[i].data);
      m_pFile->Write(entry, sizeof entry);
    }
    m_dwFileSize += qel::kChunkHeaderSize + 32 * frames;
  } catch (const CFileException&) {
    ok = false;
  }
  qel::QelFree(index);
  return ok;
}

bool CQelEditAVI::RepairGetDataStreamChunckSize(DWORD& /*size*/) { return true; }

bool CQelEditAVI::RepairGetFileFrameCount() { return true; }

bool CQelEditAVI::RepairWriteAVIIndex2() { return RepairGetFileFrameCount(); }

// ---- Staging -------------------------------------------------------------------

void CQelEditAVI::FlushBuffer() {
  m_pFile->Write(m_pBuffer, m_dwBufferSize);
  m_dwBufferFill = 0;
}

void CQelEditAVI::FlushWhenFull() {
  if (m_dwBufferFill == m_dwBufferSize) FlushBuffer();
}

void CQelEditAVI::StageBytes(const void* data, DWORD count) {
  const auto* p = static_cast<const BYTE*>(data);
  while (count > 0) {
    if (m_dwBufferFill == m_dwBufferSize) FlushBuffer();
    DWORD room = m_dwBufferSize - m_dwBufferFill;
    DWORD n = count < room ? count : room;
    std::memcpy(m_pBuffer + m_dwBufferFill, p, n);
    m_dwBufferFill += n;
    p += n;
    count -= n;
  }
}

void CQelEditAVI::StageChunkHeader(DWORD ckid, DWORD size) {
  BYTE header[qel::kChunkHeaderSize];
  qel::PutChunkHeader(header, ckid, size);
  StageBytes(header, sizeof header);
}

void CQelEditAVI::StagePad(DWORD length) {
  if (qel::PadOf(length)) {
    const BYTE zero = 0;
    StageBytes(&zero, 1);
  }
}

// idx1: every frame's pair in frame order, then (with the audio stream) every
// audio entry: grouped by stream, not in file order.
void CQelEditAVI::StageAVIIndex2() {
  DWORD size = 32 * m_dwFrameCount;
  if (m_dwFlags & kFlagAudio) size += 16 * m_dwAudioCount;
  if (m_dwFrameCount > 0) {
    m_pFrameIndex[0].data.ckid = qel::kCkidDataFirst;
    m_pFrameIndex[0].data.dwFlags = AVIIF_KEYFRAME;
  }
  StageChunkHeader(qel::kFccIdx1, size);
  BYTE entry[32];
  for (DWORD i = 0; i < m_dwFrameCount; ++i) {
    PutEntry(entry, m_pFrameIndex[i].video);
    PutEntry(entry + 16, m_pFrameIndex[i].data);
    StageBytes(entry, 32);
  }
  if (m_dwFlags & kFlagAudio) {
    for (DWORD i = 0; i < m_dwAudioCount; ++i) {
      PutEntry(entry, m_pAudioIndex[i]);
      StageBytes(entry, 16);
    }
  }
  m_dwFileSize += qel::kChunkHeaderSize + size;
}

// The extra chunks, in queue order, without pad bytes. Each node is unlinked
// before it is freed.
void CQelEditAVI::StageFileData() {
  while (FileDataNode* node = qel::PopFileDataNode(m_pCheckSum)) {
    const DWORD n = static_cast<DWORD>(node->size);
    try {
      StageChunkHeader(node->ckid, n);
      if (n > 0) StageBytes(node->pData, n);
    } catch (...) {
      qel::FreeFileDataNode(node);
      throw;
    }
    qel::FreeFileDataNode(node);
    m_dwFileSize += qel::kChunkHeaderSize + n;
  }
}

// The checksum LIST lies after the RIFF form: m_dwFileSize does not grow.
// Its pad byte is staged and cut off again by the close.
bool CQelEditAVI::StageCheckSum() {
  if (m_pCheckSum->ckid != qel::kFccList) return false;
  const DWORD n = static_cast<DWORD>(m_pCheckSum->size);
  StageChunkHeader(qel::kFccList, n);
  if (n > 0) StageBytes(m_pCheckSum->pData, n);
  StagePad(n);
  return true;
}

// The three frame counts, then the RIFF size (last, see CloseFile).
void CQelEditAVI::PatchHeaderFileSize() {
  BYTE v[4];
  PutLE32(v, m_dwFrameCount);
  for (DWORD offset : {qel::kAvihTotalFramesOffset, qel::kVideoStrhLengthOffset,
                       qel::kDataStrhLengthOffset}) {
    m_pFile->Seek(offset, CFile::begin);
    m_pFile->Write(v, 4);
  }
  PutLE32(v, m_dwFileSize - 8);
  m_pFile->Seek(qel::kRiffSizeOffset, CFile::begin);
  m_pFile->Write(v, 4);
}

void CQelEditAVI::PatchMoviSize(DWORD size) {
  BYTE v[4];
  PutLE32(v, size);
  m_pFile->Seek(qel::kMoviSizeOffset, CFile::begin);
  m_pFile->Write(v, 4);
}

// Reads the recording already in the file into the indexes and leaves the
// file positioned where the continued recording goes on: after the last
// complete frame or audio chunk. A frame whose data chunk is missing or cut
// short is dropped and later overwritten, as is whatever follows the movi
// chunks of a finished recording (idx1, extra chunks, checksum).
//
// false, with nothing written, when the file does not hold a recording
// (RIFF "AVI " with the movi list at its fixed place) or holds more frames
// or audio chunks than the indexes have room for.
bool CQelEditAVI::ScanFrames() {
  BYTE head[qel::kAviHeaderSize];
  m_pFile->Seek(0, CFile::begin);
  DWORD got = 0;
  while (got < sizeof head) {
    UINT n = m_pFile->Read(head + got, static_cast<UINT>(sizeof head - got));
    if (n == 0) break;
    got += n;
  }
  if (got < sizeof head || GetLE32(head) != qel::kFccRiff || GetLE32(head + 8) != qel::kFccAvi ||
      GetLE32(head + qel::kMoviFourccOffset) != qel::kFccMovi) {
    return false;
  }
  const int layout = LegacyLayoutOf(head);
  if (layout == 0) return false;
  const bool hasAudio = layout == 3;

  const ULONGLONG length = m_pFile->GetLength();
  auto readHeader = [&](ULONGLONG pos, FOURCC* id, DWORD* size) -> bool {
    if (pos + qel::kChunkHeaderSize > length) return false;
    BYTE h[qel::kChunkHeaderSize];
    m_pFile->Seek(static_cast<LONGLONG>(pos), CFile::begin);
    if (m_pFile->Read(h, sizeof h) < sizeof h) return false;
    *id = GetLE32(h);
    *size = GetLE32(h + 4);
    return true;
  };
  auto chunkEnd = [](ULONGLONG pos, DWORD size) -> ULONGLONG {
    return pos + qel::kChunkHeaderSize + size + qel::PadOf(size);
  };

  DWORD frames = 0;
  DWORD audio = 0;
  ULONGLONG pos = qel::kFirstChunkOffset;
  for (;;) {
    FOURCC id;
    DWORD size;
    if (!readHeader(pos, &id, &size)) break;
    if (id == qel::kCkidAudio) {
      const ULONGLONG end = chunkEnd(pos, size);
      if (end > length || end > kMaxFileSize) break;
      if (audio >= kAudioIndexEntries) return false;
      SetEntry(m_pAudioIndex[audio], qel::kCkidAudio, AVIIF_KEYFRAME, MoviOffset(pos), size);
      ++audio;
      pos = end;
      continue;
    }
    if (id != qel::kCkidVideoKey && id != qel::kCkidVideo) break;
    const ULONGLONG dataPos = chunkEnd(pos, size);
    FOURCC dataId;
    DWORD dataSize;
    if (dataPos > length || !readHeader(dataPos, &dataId, &dataSize)) break;
    if (dataId != qel::kCkidDataFirst && dataId != qel::kCkidData) break;
    const ULONGLONG end = chunkEnd(dataPos, dataSize);
    if (end > length || end > kMaxFileSize) break;
    if (frames >= kFrameIndexEntries) return false;
    const bool key = id == qel::kCkidVideoKey;
    FrameIndexEntry& e = m_pFrameIndex[frames];
    SetEntry(e.video, id, key ? AVIIF_KEYFRAME : 0, MoviOffset(pos), size);
    SetEntry(e.data, qel::kCkidData, 0, MoviOffset(dataPos), dataSize);
    ++frames;
    pos = end;
  }

  if (frames > 0) {
    m_pFrameIndex[0].data.ckid = qel::kCkidDataFirst;
    m_pFrameIndex[0].data.dwFlags = AVIIF_KEYFRAME;
  }
  m_pFile->Seek(static_cast<LONGLONG>(pos), CFile::begin);
  m_dwFrameCount = frames;
  m_dwAudioCount = audio;
  m_dwFileSize = static_cast<DWORD>(pos);
  // The audio stream of the recording goes on with it.
  m_dwFlags = hasAudio ? (m_dwFlags | kFlagAudio) : (m_dwFlags & ~kFlagAudio);
  return true;
}

bool CQelEditAVI::FitsFinishedFile(ULONGLONG moviBytes, DWORD addFrames, DWORD addAudio,
                                   ULONGLONG addQueued, LONGLONG checksumSize) const {
  // A recording without a header yet counts from the header it will get.
  ULONGLONG len = m_dwFileSize < qel::kAviHeaderSize ? qel::kAviHeaderSize : m_dwFileSize;
  len += moviBytes;
  ULONGLONG entries = 2ull * (static_cast<ULONGLONG>(m_dwFrameCount) + addFrames);
  if (m_dwFlags & kFlagAudio) entries += static_cast<ULONGLONG>(m_dwAudioCount) + addAudio;
  len += qel::kChunkHeaderSize + 16 * entries;
  for (const FileDataNode* n = m_pCheckSum ? m_pCheckSum->next : nullptr; n; n = n->next)
    len += qel::kChunkHeaderSize + static_cast<ULONGLONG>(static_cast<DWORD>(n->size));
  len += addQueued;
  // The checksum chunk with its pad byte, which is staged before the cut.
  ULONGLONG sum = 0;
  if (checksumSize >= 0) {
    sum = static_cast<ULONGLONG>(checksumSize);
  } else if (m_bCheckSum && m_pCheckSum) {
    sum = static_cast<DWORD>(m_pCheckSum->size);
  } else {
    return len <= kMaxFileSize;
  }
  len += qel::kChunkHeaderSize + sum + (sum & 1);
  return len <= kMaxFileSize;
}

// Back to idle after a failure or a close: the file handle closed, nothing
// staged, no checksum or queued chunk left.
void CQelEditAVI::ResetToIdle() {
  m_pFile->Abort();
  m_dwBufferFill = 0;
  m_bOpen = false;
  m_bAppend = false;
  m_dwFrameCount = 0;
  m_dwFileSize = 0;
  m_bCheckSum = false;
  ClearFileDataList();
}
