// CQelEditAVICore: stream formats and the header they lay down.
#include <cstring>
#include <new>

#include "common/wave_format.h"
#include "platform/memory.h"
#include "writer/CheckSum.h"
#include "writer/QelEditAVICore.h"
#include "writer/avi_layout.h"

using namespace qel;

namespace {

constexpr DWORD kWaveFormatSize = sizeof(WAVEFORMATEX);  // 18
constexpr DWORD kWfxCbSizeOffset = 16;
constexpr DWORD kWfxBlockAlignOffset = 12;
constexpr DWORD kWfxAvgBytesPerSecOffset = 8;

}  // namespace

bool CQelEditAVICore::SetFormat(LONG width, LONG height, COMPRESSTYPE_ID codec, DWORD scale,
                                DWORD rate, DWORD flags, void* audioFormat, void* gpsInfo,
                                void* videoExtra) {
  CQelEditAVI2* self = this;
  return self->SetFormat(width, height, static_cast<LONG>(CompressTypeToFourCC(codec)), scale,
                         rate, flags, audioFormat, gpsInfo, videoExtra);
}

bool CQelEditAVICore::SetFormat(LONG width, LONG height, LONG fourcc, DWORD scale, DWORD rate,
                                DWORD flags, void* audioFormat, void* gpsInfo, void* videoExtra) {
  CSingleLock lock(&m_mutex, TRUE);
  if (!m_bInit || !m_bFileOpen || m_dwFileSize != 0) return false;

  if (flags & QEA_FLAG_WAVE_ONLY) {
    if (!BuildWaveHeader(audioFormat)) return false;
    m_dwFlags = flags;
    // The mark of an earlier recording never carries over.
    if ((flags & QEA_FLAG_MARK) && m_pCheckSum) m_pCheckSum->Init();
    return true;
  }

  if (width % 2 == 1 || height % 2 == 1) return false;

  // Arguments the header has no room or no source for are refused before
  // anything changes.
  const bool audio = (flags & QEA_FLAG_AUDIO) != 0;
  const bool gps = (flags & QEA_FLAG_GPS) != 0;
  const BYTE* wfx = static_cast<const BYTE*>(audioFormat);
  if (audio && !wfx) return false;
  if (gps && !gpsInfo) return false;
  const QEA_VIDEO_EXTRA* vx =
      (flags & QEA_FLAG_VIDEO_EXTRA) ? static_cast<const QEA_VIDEO_EXTRA*>(videoExtra) : nullptr;
  const bool insertExtra = vx && vx->dwType == 0;
  if (vx) {
    if (vx->dwSize > 0 && !vx->pData) return false;
    if (vx->dwType == 0 && vx->dwSize < kVideoExtraSize) return false;
  }
  const DWORD cbSize = audio ? GetLE16(wfx + kWfxCbSizeOffset) : 0;
  if (audio) {
    DWORD limit = gps ? kMaxAudioExtraWithGps : kMaxAudioExtra;
    if (insertExtra) limit = gps ? kMaxAudioExtraMovedWithGps : kMaxAudioExtraMoved;
    if (cbSize > limit) return false;
  }

  // Memory this call needs is obtained before anything changes.
  BYTE* extraCopy = nullptr;
  CCheckSum* newMark = nullptr;
  if (vx && vx->dwSize > 0) {
    extraCopy = static_cast<BYTE*>(QelAlloc(vx->dwSize));
    if (!extraCopy) return false;
    std::memcpy(extraCopy, vx->pData, vx->dwSize);
  }
  if ((flags & QEA_FLAG_MARK) && !m_pCheckSum) {
    try {
      newMark = QelNew<CCheckSum>();
    } catch (const std::bad_alloc&) {
      newMark = nullptr;
    }
    if (!newMark) {
      QelFree(extraCopy);
      return false;
    }
  }

  m_dwFlags = flags;
  try {
    m_nWidth = width;
    m_nHeight = height;
    m_fccHandler = static_cast<DWORD>(fourcc);
    m_dwScale = scale;
    m_dwRate = rate;
    m_nStreamCount = 2 + (audio ? 1 : 0) + (gps ? 1 : 0);
    if (audio) std::memcpy(m_wfx, wfx, kWaveFormatSize + cbSize);
    if (gps) {
      std::memcpy(m_gpsInfo, gpsInfo, sizeof m_gpsInfo);
      m_ckidGpsDb = audio ? kCkidGpsFirstWithAudio : kCkidGpsFirstNoAudio;
      m_ckidGpsDc = audio ? kCkidGpsWithAudio : kCkidGpsNoAudio;
    }

    // The recording starts here: nothing of it is on disk yet (its header is
    // only staged), so whatever an older file of this name held goes now.
    // Otherwise a recording that fails or is killed before its close would
    // leave the old recording's tail behind its own buffers.
    m_pFile->Seek(0, CFile::begin);
    m_pFile->SetLength(0);
    BYTE* h = m_pBuffer;
    DWORD hdrlSize = 0, junkOffset = 0, junkSize = 0;
    AssembleHeader(h, false, &hdrlSize, &junkOffset, &junkSize);
    m_dwFileSize = kAviHeaderSize;
    m_dwBufferUsed = kAviHeaderSize;

    if (m_nCameraIndex >= 0) m_bShareMemory = CreateShareMemory();

    if (vx) {
      QelFree(m_pVideoExtra);
      m_pVideoExtra = extraCopy;
      extraCopy = nullptr;
      m_dwVideoExtraType = vx->dwType;
      m_dwVideoExtraSize = vx->dwSize;
      m_bVideoExtraInserted = true;
      InsertVideoExtra(h, hdrlSize, junkOffset, junkSize);
    }

    if (flags & QEA_FLAG_MARK) {
      if (!m_pCheckSum) {
        m_pCheckSum = newMark;
        newMark = nullptr;
      }
      // Every recording with a mark starts it afresh.
      m_pCheckSum->Init();
    }
    return true;
  } catch (const CFileException&) {
    QelFree(extraCopy);
    QelDelete(newMark);
    AbandonRecording();
    return false;
  }
}

void CQelEditAVICore::AssembleHeader(BYTE* h, bool atClose, DWORD* hdrlSize, DWORD* junkOffset,
                                     DWORD* junkSize) {
  CopyTwoStreamHeaderTemplate(h);
  // 32-bit arithmetic, as the header's fields are 32-bit.
  const DWORD width = static_cast<DWORD>(m_nWidth);
  const DWORD height = static_cast<DWORD>(m_nHeight);
  const DWORD image = width * height * 3u;
  PutLE32(h + kAvihFlagsOffset, 0x110);  // AVIF_HASINDEX | AVIF_ISINTERLEAVED
  PutLE32(h + kVideoStrhHandlerOffset, m_fccHandler);
  PutLE32(h + kBiCompressionOffset, m_fccHandler);
  PutLE32(h + kVideoStrhScaleOffset, m_dwScale);
  PutLE32(h + kVideoStrhRateOffset, m_dwRate);
  PutLE32(h + kAvihSuggestedBufferSizeOffset, image);
  PutLE32(h + kVideoStrhSuggestedBufferSizeOffset, image);
  PutLE32(h + kBiSizeImageOffset, image);
  PutLE32(h + kAvihWidthOffset, width);
  PutLE16(h + kVideoRcFrameRightOffset, static_cast<WORD>(width));
  PutLE32(h + kBiWidthOffset, width);
  PutLE32(h + kAvihHeightOffset, height);
  PutLE16(h + kVideoRcFrameBottomOffset, static_cast<WORD>(height));
  const LONG biHeight = (m_dwFlags & QEA_FLAG_HALF_HEIGHT) ? m_nHeight / 2 : m_nHeight;
  PutLE32(h + kBiHeightOffset, static_cast<DWORD>(biHeight));
  PutLE32(h + kDataStrhScaleOffset, m_dwScale);
  PutLE32(h + kDataStrhRateOffset, m_dwRate);

  DWORD hdrl = kTwoStreamHdrlSize;
  DWORD junkAt = kJunkOffset;
  DWORD junk = kJunkSize;
  const bool audio = (m_dwFlags & QEA_FLAG_AUDIO) != 0;
  const bool gps = (m_dwFlags & QEA_FLAG_GPS) != 0;
  if (audio) {
    BYTE* a = h + junkAt;
    CopyAudioStreamListTemplate(a);
    const DWORD cb = GetLE16(m_wfx + kWfxCbSizeOffset);
    const WORD blockAlign = GetLE16(m_wfx + kWfxBlockAlignOffset);
    const DWORD avg = GetLE32(m_wfx + kWfxAvgBytesPerSecOffset);
    PutLE16(a + kAudioStrhScaleInList, blockAlign);
    PutLE16(a + kAudioStrhSampleSizeInList, blockAlign);
    PutLE32(a + kAudioStrhRateInList, avg);
    PutLE32(a + kAudioStrhSuggestedBufferSizeInList, avg);
    std::memcpy(a + kAudioWaveFormatInList, m_wfx, kWaveFormatSize);
    if (cb > 0) {
      PutLE32(a + kAudioStrlSizeInList, 94 + cb);
      PutLE32(a + kAudioStrfSizeInList, kWaveFormatSize + cb);
      std::memcpy(a + kAudioListSize, m_wfx + kWaveFormatSize, cb);
      hdrl += cb;
      junkAt += cb;
      junk -= cb;
    }
    hdrl += kAudioListSize;
    junkAt += kAudioListSize;
    junk -= kAudioListSize;
  }
  if (gps) {
    BYTE* g = h + junkAt;
    CopyGpsStreamListTemplate(g);
    // While recording the list carries the GPS time base; the finished file
    // carries the video's, with the frame count as its length.
    PutLE32(g + kGpsStrhScaleInList, atClose ? m_dwScale : m_gpsInfo[0]);
    PutLE32(g + kGpsStrhRateInList, atClose ? m_dwRate : m_gpsInfo[1]);
    if (atClose) PutLE32(g + kGpsStrhLengthInList, m_dwFrameCount);
    hdrl += kGpsListSize;
    junkAt += kGpsListSize;
    junk -= kGpsListSize;
  }
  if (audio || gps) {
    PutLE32(h + kAvihStreamsOffset, static_cast<DWORD>(m_nStreamCount));
    PutLE32(h + kHdrlSizeOffset, hdrl);
    PutChunkHeader(h + junkAt, kFccJunk, junk);
  }
  *hdrlSize = hdrl;
  *junkOffset = junkAt;
  *junkSize = junk;
}

bool CQelEditAVICore::InsertVideoExtra(BYTE* header, DWORD hdrlSize, DWORD junkOffset,
                                       DWORD junkSize) {
  if (m_dwVideoExtraType != 0) return true;
  if (!m_pVideoExtra || m_dwVideoExtraSize < kVideoExtraSize) return false;
  // Six bytes right after the BITMAPINFOHEADER: everything from 212 moves up.
  std::memmove(header + kVideoExtraOffset + kVideoExtraSize, header + kVideoExtraOffset,
               kVideoExtraMoveSize);
  std::memcpy(header + kVideoExtraOffset, m_pVideoExtra, kVideoExtraSize);
  PutLE32(header + kVideoStrfSizeOffset, kVideoStrfSizeWithExtra);
  PutLE32(header + kBiSizeOffset, kVideoStrfSizeWithExtra);
  PutLE32(header + kVideoStrlSizeOffset, kVideoStrlSizeWithExtra);
  PutLE32(header + kHdrlSizeOffset, hdrlSize + kVideoExtraSize);
  PutLE32(header + junkOffset + kVideoExtraSize + 4, junkSize - kVideoExtraSize);
  return true;
}

bool CQelEditAVICore::BuildWaveHeader(void* audioFormat) {
  if (!audioFormat) return false;
  BYTE* w = static_cast<BYTE*>(audioFormat);
  const bool ima = GetLE16(w) == kWaveFormatImaAdpcm;
  // IMA ADPCM carries one extra word, its samples per block, which players
  // need to split the blocks; every other format carries the caller's own
  // extra bytes (the channel mask and subformat of an extensible format, the
  // coefficients of MS ADPCM). An odd count would leave the fmt chunk odd,
  // and players then miss the data chunk behind it.
  WORD samplesPerBlock = 0;
  if (ima) {
    if (!ImaSamplesPerBlock(GetLE16(w + kWfxBlockAlignOffset), GetLE16(w + 2), GetLE16(w + 14),
                            &samplesPerBlock))
      return false;
  } else {
    const DWORD callerCb = GetLE16(w + kWfxCbSizeOffset);
    if (callerCb > kMaxWaveExtra || (callerCb & 1u) != 0) return false;
  }

  CSingleLock lock(&m_mutex, TRUE);
  // The caller's format says so too.
  if (ima) PutLE16(w + kWfxCbSizeOffset, 2);
  const DWORD cb = GetLE16(w + kWfxCbSizeOffset);
  const DWORD len = kWaveHeaderBaseSize + cb;

  BYTE* h = m_pHeadBuf;
  std::memset(h, 0, m_dwHeadBufSize);
  PutLE32(h, kFccRiff);
  PutLE32(h + kWaveRiffSizeOffset, 0);
  PutLE32(h + 8, kFccWave);
  PutChunkHeader(h + 12, kFccFmt, kWaveFormatSize + cb);
  std::memcpy(h + kWaveFormatOffset, w, kWaveFormatSize);
  if (ima) {
    PutLE16(h + kWaveFormatExtraOffset, samplesPerBlock);
  } else if (cb > 0) {
    std::memcpy(h + kWaveFormatExtraOffset, w + kWaveFormatSize, cb);
  }
  BYTE* p = h + kWaveFormatExtraOffset + cb;
  PutChunkHeader(p, kFccFact, 4);
  PutLE32(p + 8, 0);
  PutChunkHeader(p + 12, kFccData, 0);

  try {
    // As for an AVI recording: an older file's bytes go before anything of
    // this one is written.
    m_pFile->Seek(0, CFile::begin);
    m_pFile->SetLength(0);
    std::memcpy(m_wfx, h + kWaveFormatOffset, kWaveFormatSize + cb);
    m_dwBufferUsed = 0;
    WriteStaged(h, len);
    m_dwFileSize = len;
    m_dwHeadBufUsed = len;
    return true;
  } catch (const CFileException&) {
    AbandonRecording();
    return false;
  }
}
