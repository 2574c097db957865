// CQelEditAVICore: frames, audio, GPS records, extra chunks and checksum data.
#include <new>

#include "platform/memory.h"
#include "platform/text.h"
#include "platform/winapi.h"
#include "writer/CheckSum.h"
#include "writer/QelEditAVICore.h"
#include "writer/avi_layout.h"

using namespace qel;

namespace {

constexpr DWORD kMarkInterval = 300;
// A chunk whose staging takes longer than this is logged when "Debug" is on.
constexpr DWORD kSlowWriteMs = 40;

// Payload arguments a write accepts: a non-negative length, and a pointer
// whenever the length is positive.
bool ValidPayload(const void* data, LONG length) { return length >= 0 && (data || length == 0); }

// The sum is 64-bit because two maximum payloads of 0x7FFFFFFF bytes, with headers and pad bytes,
// come to 2^32 + 16, which 32-bit arithmetic would wrap to 16. A 5-byte payload counts as 8 + 5 +
// 1 = 14.
ULONGLONG ChunkBytes(DWORD length) { return kChunkHeaderSize + static_cast<ULONGLONG>(length) + PadOf(length); }

// The settings file keeps the last slow chunk of each recording path, with the
// frame number and the local time it was written.
void LogSlowWrite(DWORD frame, const char* path) {
  SYSTEMTIME t{};
  GetLocalTime(&t);
  char line[64];
  wsprintfA(line, "%d F, %d:%d:%d.%d", static_cast<int>(frame), t.wHour, t.wMinute, t.wSecond,
            t.wMilliseconds);
  // A file name without a path makes Windows use its own directory. The time fields are not
  // zero-padded, so a line can read "120 F, 14:5:9.37".
  WritePrivateProfileStringA("Debug", path, line, "QelEA.ini");
}

}  // namespace

// Appends one frame as a video chunk followed by its data chunk, and records both in a single
// index entry. Arguments, budget and index space are settled before the first byte is staged, so a
// refusal up to that point leaves the recording usable; an exception afterwards ends it.
bool CQelEditAVICore::WriteData(bool keyFrame, BYTE* video, LONG videoLength, BYTE* data,
                                LONG dataLength) {
  if (!ValidPayload(video, videoLength) || !ValidPayload(data, dataLength)) return false;
  CSingleLock lock(&m_mutex, TRUE);
  if (!m_bInit || !m_bFileOpen || m_nStreamCount <= 0) return false;
  if (m_dwFlags & QEA_FLAG_WAVE_ONLY) return false;
  // The size stays 0 until SetFormat has laid down the header, so this refuses frames that arrive
  // before a format.
  if (m_dwFileSize < kAviHeaderSize) return false;

  const DWORD vlen = static_cast<DWORD>(videoLength);
  const DWORD dlen = static_cast<DWORD>(dataLength);
  // The finished file must stay within 32-bit sizes and offsets.
  if (!FitsBudget(ChunkBytes(vlen) + ChunkBytes(dlen), 1, 0, 0)) return false;
  FrameIndexBlock* spare = nullptr;
  if (!PrepareIndexAppend(m_pFrameIndexCur, &spare)) return false;

  const FOURCC videoId = keyFrame ? kCkidVideoKey : kCkidVideo;
  const FOURCC dataId = m_dwFrameCount == 0 ? kCkidDataFirst : kCkidData;
  // This slot lies just past the counted entries. CloseFile's index walk reads only entries below
  // count, so a half-filled one is not written out.
  FrameIndexEntry& entry = m_pFrameIndexCur->entries[m_pFrameIndexCur->count];
  entry.video.ckid = videoId;
  entry.video.dwFlags = keyFrame ? AVIIF_KEYFRAME : 0;
  // Closing makes the recording's first data entry "01db" with the key flag.
  entry.data.ckid = kCkidData;
  entry.data.dwFlags = 0;

  try {
    DWORD start = m_bDebug ? GetTickCount() : 0;
    const DWORD videoBytes = StageChunk(videoId, video, vlen);
    if (m_bDebug) {
      DWORD now = GetTickCount();
      // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFFF0 to 0x20 gives 48
      // ms, which is logged.
      if (now - start > kSlowWriteMs) LogSlowWrite(m_dwFrameCount, m_pszFilePath);
      // Restarting the clock here keeps the time spent on the log entry out of the data chunk's
      // measurement.
      start = GetTickCount();
    }
    const DWORD dataBytes = StageChunk(dataId, data, dlen);
    if (m_bDebug) {
      DWORD now = GetTickCount();
      if (now - start > kSlowWriteMs) LogSlowWrite(m_dwFrameCount, m_pszFilePath);
    }

    if ((m_dwFlags & QEA_FLAG_MARK) && m_pCheckSum)
      m_pCheckSum->AddFrame(m_dwFrameCount, keyFrame, video, vlen, data, dlen, kMarkInterval);
    // m_dwFileSize has not moved yet, so it still gives the position of this frame's video chunk.
    // The tick is set only when nothing was pending, so later frames do not postpone it.
    if (m_bShareMemory && AddShareData(keyFrame, m_dwFileSize, vlen, dlen) && !m_bLivePending) {
      m_bLivePending = true;
      m_dwLiveOldestTick = GetTickCount();
    }

    // Index offsets count from the movi fourcc and point at the chunk's header, so each is taken
    // before the size grows by that chunk. If videoBytes is 1010, the data entry's offset is 1010
    // above the video entry's.
    entry.video.dwChunkOffset = m_dwFileSize - kMoviFourccOffset;
    entry.video.dwChunkLength = vlen;
    m_dwFileSize += videoBytes;
    entry.data.dwChunkOffset = m_dwFileSize - kMoviFourccOffset;
    entry.data.dwChunkLength = dlen;
    m_dwFileSize += dataBytes;
    ++m_dwFrameCount;
    CommitIndexAppend(m_pFrameIndexCur, spare);
    LiveFlushIfDue();
    return true;
  } catch (const CFileException& e) {
    // Part of the frame may already be staged without being counted in m_dwFileSize. Later offsets
    // would then be wrong, so the recording is given up instead of continued.
    QelFree(spare);
    char line[64];
    wsprintfA(line, ">>QEA<< WriteData exception -- cause(%d)\n", e.m_cause);
    OutputDebugStringA(line);
    AbandonRecording();
    return false;
  } catch (const std::bad_alloc&) {
    QelFree(spare);
    AbandonRecording();
    return false;
  }
}

// Takes one of two paths: a WAV recording gets the bare samples, with no chunk header or index
// entry, while an AVI recording gets an indexed audio chunk.
bool CQelEditAVICore::WriteAudioData(BYTE* audio, LONG length) {
  if (!ValidPayload(audio, length)) return false;
  CSingleLock lock(&m_mutex, TRUE);
  if (!m_bInit || !m_bFileOpen || m_nStreamCount <= 0) return false;
  const DWORD len = static_cast<DWORD>(length);

  if (m_dwFlags & QEA_FLAG_WAVE_ONLY) {
    const DWORD pad = PadOf(len);
    if (!FitsBudget(static_cast<ULONGLONG>(len) + pad, 0, 0, 0)) return false;
    try {
      StageWave(audio, len, 0);
      if (pad) {
        const BYTE zero = 0;
        // The offset is relative to m_dwFileSize, which still excludes the samples, so the pad
        // byte belongs at len. For 5 bytes it goes to offset 5 and the size then grows by 6.
        StageWave(&zero, 1, len);
      }
      ++m_dwAudioCount;
      m_dwFileSize += len + pad;
      return true;
    } catch (const CFileException&) {
      OutputDebugStringA(">>QEA<< Write Audio Data CFileException..\n");
      AbandonRecording();
      return false;
    }
  }

  if (!(m_dwFlags & QEA_FLAG_AUDIO)) return false;
  if (m_dwFileSize < kAviHeaderSize) return false;
  if (!FitsBudget(ChunkBytes(len), 0, 1, 0)) return false;
  ChunkIndexBlock* spare = nullptr;
  if (!PrepareIndexAppend(m_pAudioIndexCur, &spare)) return false;
  AVIINDEXENTRY& entry = m_pAudioIndexCur->entries[m_pAudioIndexCur->count];
  entry.ckid = kCkidAudio;
  // Every audio entry carries the key flag from the start, so closing has no first entry to patch,
  // unlike the data and GPS streams.
  entry.dwFlags = AVIIF_KEYFRAME;
  try {
    const DWORD bytes = StageChunk(kCkidAudio, audio, len);
    entry.dwChunkOffset = m_dwFileSize - kMoviFourccOffset;
    entry.dwChunkLength = len;
    m_dwFileSize += bytes;
    ++m_dwAudioCount;
    CommitIndexAppend(m_pAudioIndexCur, spare);
    LiveFlushIfDue();
    return true;
  } catch (const CFileException&) {
    QelFree(spare);
    OutputDebugStringA(">>QEA<< Write Audio Data CFileException..\n");
    AbandonRecording();
    return false;
  }
}

bool CQelEditAVICore::WriteGpsData(BYTE* gps, LONG length) {
  if (!ValidPayload(gps, length)) return false;
  CSingleLock lock(&m_mutex, TRUE);
  if (!m_bInit || !m_bFileOpen || m_nStreamCount <= 0) return false;
  if (m_dwFileSize < kAviHeaderSize) return false;
  if (!(m_dwFlags & QEA_FLAG_GPS) || (m_dwFlags & QEA_FLAG_WAVE_ONLY)) return false;
  const DWORD len = static_cast<DWORD>(length);

  if (!FitsBudget(ChunkBytes(len), 0, 0, 1)) return false;
  ChunkIndexBlock* spare = nullptr;
  if (!PrepareIndexAppend(m_pGpsIndexCur, &spare)) return false;
  // SetFormat chose both ids according to whether an audio stream precedes this one. The count
  // rises only after staging, so exactly the first record gets the "first" id.
  const FOURCC id = m_dwGpsCount == 0 ? m_ckidGpsDb : m_ckidGpsDc;
  AVIINDEXENTRY& entry = m_pGpsIndexCur->entries[m_pGpsIndexCur->count];
  // Closing makes the first entry the "first record" id with the key flag.
  entry.ckid = m_ckidGpsDc;
  entry.dwFlags = 0;
  try {
    const DWORD bytes = StageChunk(id, gps, len);
    if (m_bShareMemory) AddShareGps(len);
    entry.dwChunkOffset = m_dwFileSize - kMoviFourccOffset;
    entry.dwChunkLength = len;
    m_dwFileSize += bytes;
    ++m_dwGpsCount;
    CommitIndexAppend(m_pGpsIndexCur, spare);
    LiveFlushIfDue();
    return true;
  } catch (const CFileException&) {
    QelFree(spare);
    OutputDebugStringA(">>QEA<< Write GPS Data CFileException..\n");
    AbandonRecording();
    return false;
  }
}

// Only queues the chunk; m_dwFileSize stays put until CloseFile stages the queue, behind idx1 in
// an AVI or behind the samples in a WAV. Chunks are accepted before SetFormat too, but closing
// without a format writes none of them.
bool CQelEditAVICore::FileWriteData(DWORD ckid, void* data, LONG length) {
  if (!ValidPayload(data, length)) return false;
  CSingleLock lock(&m_mutex, TRUE);
  if (!m_bInit || !m_bFileOpen) return false;
  // Extra chunks carry no pad byte.
  const ULONGLONG bytes = kChunkHeaderSize + static_cast<ULONGLONG>(length);
  if (!FitsBudget(0, 0, 0, 0, bytes)) return false;
  if (!AppendFileDataNode(&m_fileData, ckid, data, length)) return false;
  // Must match what StageExtraChunks subtracts per node, header plus payload: 108 for a 100-byte
  // chunk.
  m_qwQueuedBytes += bytes;
  return true;
}

// Keeps the payload in the queue's head, m_fileData itself, for StageTrailer to write last.
// CloseFile calls this with m_mutex already held, so the lock has to be re-entrant.
bool CQelEditAVICore::SetCheckSumData(void* data, LONG length) {
  if (!ValidPayload(data, length)) return false;
  CSingleLock lock(&m_mutex, TRUE);
  if (!m_bInit || !m_bFileOpen) return false;
  // The pad byte is budgeted although closing cuts it off again, since it is still staged.
  if (!FitsBudget(0, 0, 0, 0, 0, ChunkBytes(static_cast<DWORD>(length)))) return false;
  if (!SetFileDataPayload(&m_fileData, kFccList, data, length)) return false;
  m_bCheckSumData = true;
  return true;
}

bool CQelEditAVICore::ExCommand(int command, LONG value, void* pointer, LONG /*reserved*/) {
  switch (command) {
    case QEA_EXCMD_VERSION:
      if (!pointer) return false;
      *static_cast<LONG*>(pointer) = 8400;
      return true;
    case QEA_EXCMD_GPS_DATA:
      // No lock is taken here because WriteGpsData validates the arguments and locks for itself.
      return WriteGpsData(static_cast<BYTE*>(pointer), value);
    case QEA_EXCMD_SET_CAMERA: {
      // The camera a recording publishes under is fixed while it is open;
      // under the lock, a setting cannot slip in while another thread opens
      // a recording.
      CSingleLock lock(&m_mutex, TRUE);
      // Any negative value becomes -1, and SetFormat then creates no shared memory. During an open
      // recording the value is ignored, yet the call still returns true.
      if (!m_bFileOpen) m_nCameraIndex = value < 0 ? -1 : value;
      return true;
    }
    default:
      return false;
  }
}
