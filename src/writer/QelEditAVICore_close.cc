// CQelEditAVICore: closing a recording, its idx1 index and the header rebuild.
#include <cstring>
#include <new>

#include "platform/file.h"
#include "platform/memory.h"
#include "writer/CheckSum.h"
#include "writer/QelEditAVICore.h"
#include "writer/avi_layout.h"

using namespace qel;

namespace {

constexpr DWORD kEntriesPerStage = 256;

// Stages the closing structures: in an audio-only WAV recording they also go
// into the head mirror. `at` is the bytes' offset past m_dwFileSize.
void StageClosing(CQelEditAVICore& w, bool wave, const BYTE* data, DWORD count, DWORD at) {
  if (count == 0) return;
  if (wave) {
    w.StageWave(data, count, at);
  } else {
    w.WriteStaged(data, count);
  }
}

// The queued extra chunks, in queue order and without pad bytes; each node is
// unlinked before it is staged, and freed whatever happens.
void StageExtraChunks(CQelEditAVICore& w, bool wave) {
  while (FileDataNode* node = PopFileDataNode(&w.m_fileData)) {
    struct Owner {
      FileDataNode* n;
      ~Owner() { FreeFileDataNode(n); }
    } owner{node};
    const DWORD size = static_cast<DWORD>(node->size);
    BYTE head[kChunkHeaderSize];
    PutChunkHeader(head, node->ckid, size);
    StageClosing(w, wave, head, sizeof head, 0);
    StageClosing(w, wave, node->pData, size, kChunkHeaderSize);
    w.m_dwFileSize += kChunkHeaderSize + size;
    w.m_qwQueuedBytes -= kChunkHeaderSize + static_cast<ULONGLONG>(size);
  }
}

// The checksum trailer: after the logical end, not counted in m_dwFileSize.
// Returns its length in the finished file (the pad byte is cut away).
DWORD StageTrailer(CQelEditAVICore& w, bool wave) {
  if (!w.m_bCheckSumData) return 0;
  const DWORD size = static_cast<DWORD>(w.m_fileData.size);
  BYTE head[kChunkHeaderSize];
  PutChunkHeader(head, w.m_fileData.ckid, size);
  StageClosing(w, wave, head, sizeof head, 0);
  StageClosing(w, wave, w.m_fileData.pData, size, kChunkHeaderSize);
  if (PadOf(size)) {
    const BYTE zero = 0;
    StageClosing(w, wave, &zero, 1, kChunkHeaderSize + size);
  }
  return kChunkHeaderSize + size;
}

template <class Block, class Serialize>
void StageIndexChain(CQelEditAVICore& w, const Block* head, DWORD entryBytes, Serialize put) {
  BYTE out[kEntriesPerStage * 32];
  DWORD used = 0;
  for (const Block* b = head; b; b = b->next) {
    for (DWORD i = 0; i < b->count; ++i) {
      put(b->entries[i], out + used);
      used += entryBytes;
      if (used + entryBytes > sizeof out) {
        w.WriteStaged(out, used);
        used = 0;
      }
    }
  }
  if (used) w.WriteStaged(out, used);
}

}  // namespace

void CQelEditAVICore::CloseFile() {
  CSingleLock lock(&m_mutex, TRUE);
  if (!m_bInit || !m_bFileOpen) return;
  const bool wave = (m_dwFlags & QEA_FLAG_WAVE_ONLY) != 0;

  if (!wave && m_dwFileSize < kAviHeaderSize) {
    // No format was set: nothing is written and the file keeps its length.
    m_bFileOpen = false;
    m_dwFrameCount = 0;
    m_dwFileSize = 0;
    m_bCheckSumData = false;
    m_pFile->Abort();
    EndFileOpenEvent();
    try {
      CloseShareMemory();
    } catch (...) {
    }
    FreePendingPages();
    m_bShareMemory = false;
    ResetFileLists();
    return;
  }

  try {
    DWORD trailer = 0;
    if (wave) {
      StageExtraChunks(*this, true);
      trailer = StageTrailer(*this, true);
      if (m_dwBufferUsed > 0) {
        m_pFile->Write(m_pBuffer, m_dwBufferSize);
        m_dwBufferUsed = 0;
      }
      const DWORD cb = GetLE16(m_wfx + 16);
      PutLE32(m_pHeadBuf + kWaveRiffSizeOffset, m_dwFileSize - 8);
      PutLE32(m_pHeadBuf + kWaveHeaderBaseSize - 4 + cb, m_dwFileSize - (kWaveHeaderBaseSize + cb));
      m_pFile->Seek(0, CFile::begin);
      m_pFile->Write(m_pHeadBuf, m_dwHeadBufSize);
    } else {
      if ((m_dwFlags & QEA_FLAG_MARK) && m_pCheckSum) {
        BYTE* mark = nullptr;
        DWORD markLen = 0;
        if (m_pCheckSum->TakeMark(&mark, &markLen) == 1 && mark && markLen > 0 &&
            markLen <= 0x7FFFFFFFu) {
          CQelEditAVI2* self = this;
          self->SetCheckSumData(mark, static_cast<LONG>(markLen));
        }
      }
      m_dwMoviSize = m_dwFileSize - kMoviFourccOffset;

      const bool audio = (m_dwFlags & QEA_FLAG_AUDIO) != 0;
      const bool gps = (m_dwFlags & QEA_FLAG_GPS) != 0;
      DWORD size = 32 * m_dwFrameCount;
      if (audio) size += 16 * m_dwAudioCount;
      if (gps) size += 16 * m_dwGpsCount;
      if (m_dwFrameCount > 0) {
        m_pFrameIndexHead->entries[0].data.ckid = kCkidDataFirst;
        m_pFrameIndexHead->entries[0].data.dwFlags = AVIIF_KEYFRAME;
      }
      BYTE head[kChunkHeaderSize];
      PutChunkHeader(head, kFccIdx1, size);
      WriteStaged(head, sizeof head);
      // Grouped by stream: every frame pair, then audio, then GPS.
      StageIndexChain(*this, m_pFrameIndexHead, 32, [](const FrameIndexEntry& e, BYTE* out) {
        SerializeIndexEntries(&e.video, 1, out);
        SerializeIndexEntries(&e.data, 1, out + 16);
      });
      auto putChunk = [](const AVIINDEXENTRY& e, BYTE* out) { SerializeIndexEntries(&e, 1, out); };
      if (audio) StageIndexChain(*this, m_pAudioIndexHead, 16, putChunk);
      if (gps) {
        if (m_dwGpsCount > 0) {
          m_pGpsIndexHead->entries[0].ckid = m_ckidGpsDb;
          m_pGpsIndexHead->entries[0].dwFlags = AVIIF_KEYFRAME;
        }
        StageIndexChain(*this, m_pGpsIndexHead, 16, putChunk);
      }
      m_dwFileSize += kChunkHeaderSize + size;

      StageExtraChunks(*this, false);
      trailer = StageTrailer(*this, false);

      // The last buffer goes out whole; the cut below removes its stale tail.
      if (m_dwBufferUsed > 0) {
        WriteWholeBuffer();
        m_dwBufferUsed = 0;
      }

      // Header rebuild in the first-block copy. When no buffer was written
      // before, the staging buffer still holds the file from offset 0.
      if (m_dwFirstBlockUsed == 0) {
        std::memcpy(m_pFirstBlock, m_pBuffer, m_dwFirstBlockSize);
        m_dwFirstBlockUsed = m_dwFirstBlockSize;
      }
      BYTE* h = m_pFirstBlock;
      DWORD hdrlSize = 0, junkOffset = 0, junkSize = 0;
      AssembleHeader(h, true, &hdrlSize, &junkOffset, &junkSize);
      PutLE32(h + kRiffSizeOffset, m_dwFileSize - 8);
      PutLE32(h + kAvihTotalFramesOffset, m_dwFrameCount);
      PutLE32(h + kVideoStrhLengthOffset, m_dwFrameCount);
      PutLE32(h + kDataStrhLengthOffset, m_dwFrameCount);
      PutLE32(h + kMoviSizeOffset, m_dwMoviSize);
      // Only this recording's own extra data, never a copy left from an
      // earlier one.
      if ((m_dwFlags & QEA_FLAG_VIDEO_EXTRA) && m_bVideoExtraInserted && m_pVideoExtra)
        InsertVideoExtra(h, hdrlSize, junkOffset, junkSize);
      m_pFile->Seek(0, CFile::begin);
      m_pFile->Write(m_pFirstBlock, m_dwFirstBlockSize);
    }

    // The cut goes through the recording's own descriptor, which still holds
    // the write lock: the path may name another file by now (a relative path
    // after a change of directory). A cut that fails leaves the stale end of
    // the last buffer.
    const DWORD realLength = m_dwFileSize + trailer;
    QelCutToLength(*m_pFile, realLength);
    m_pFile->Close();
    EndFileOpenEvent();
    CloseShareMemory();
    FreePendingPages();
    m_bShareMemory = false;

    m_bFileOpen = false;
    m_dwFrameCount = 0;
    m_dwFileSize = 0;
    m_dwAudioCount = 0;
    m_dwGpsCount = 0;
    m_bCheckSumData = false;
    m_bVideoExtraInserted = false;
    m_dwHeadBufUsed = 0;
    if (wave) m_dwFirstBlockUsed = 0;
    ResetFileLists();
  } catch (const CFileException&) {
    AbandonRecording();
  } catch (const std::bad_alloc&) {
    AbandonRecording();
  }
}
