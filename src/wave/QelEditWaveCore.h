// CQelEditWaveCore: the WAV recorder behind CQelEditWave.
//
// One OpenFile/SetFormat/WriteAudioData.../CloseFile cycle makes one RIFF
// WAVE file:
//   header (58 + E bytes: "RIFF", "WAVE", "fmt ", "fact", "data")
//   audio blocks, each odd block followed by a zero pad byte (format 0x4151:
//     no pad per block, one zero byte at close when the audio total is odd)
//   the 132-byte start-time record ("LIST" 124 "INFO" "QXTZ" 112 8300 ...)
//   the chunks queued by FileWriteData, never padded
//   the checksum chunk ("LIST", size, payload), outside the RIFF form.
//
// The file is opened unbuffered and write-through, so every disk write is a
// whole number of the volume's sectors at a sector-aligned offset:
//   - every byte, the header included, passes through the staging buffer,
//     and only whole buffers are written, one after the other from offset 0;
//   - OpenFile asks the volume for its sector size (QelGetDiskFreeSpaceForFile,
//     512 when the query fails) and, when the staging buffer is not a whole
//     number of sectors, enlarges it to the next whole number of sectors for
//     this and later recordings (the file's bytes do not depend on the buffer
//     size);
//   - the head of the file is mirrored in memory over 2048 bytes rounded up
//     to whole sectors (4096 on a 4096-byte-sector disk), from every buffer
//     written that holds part of it (a buffer may be smaller than the head),
//     and the patched mirror is written over the file's start at close as
//     one whole-sector write.
// Before closing, the file is cut to its exact length through its own
// descriptor.
//
// Staging off: SetBufferSize(0) records the request (m_bUseBuffer false) but
// the recorder keeps staging through the current buffer. Unstaged writes of
// single blocks and pad bytes cannot be written to an unbuffered file, so a
// recording made with staging "off" is laid out and written exactly like a
// staged one. A later SetBufferSize with a positive size turns the flag on
// again.
//
// Refusals (false, nothing changed): WriteAudioData before a successful
// SetFormat (the file has no header of its own yet); negative lengths and
// sizes; a null payload with a positive length; a path of 260 characters or
// more; buffer sizes above 2 MiB; a header longer than the 2048-byte head; a
// format with an odd cbSize, or an IMA ADPCM format whose samples per block
// cannot be derived; an audio block or queued chunk that
// would carry the RIFF form past 4 GiB. CloseFile before a successful SetFormat closes the file
// without writing, patching or cutting it.
//
// Every operation holds m_Mutex for its whole work; nothing throws out of
// the recorder. The fields are public so that the unit tests can hold the
// recorder's state against the file it produced; hosts see only the
// interface.
#ifndef QEL_WAVE_QELEDITWAVECORE_H_
#define QEL_WAVE_QELEDITWAVECORE_H_

#include "boundary/interfaces.h"
#include "common/index.h"
#include "common/qel_types.h"
#include "platform/file.h"
#include "platform/sync.h"

constexpr WORD kWaveFormatPcm = 0x0001;
constexpr WORD kWaveFormatImaAdpcm = 0x0011;
constexpr WORD kWaveFormatQel = 0x4151;  // private block format

constexpr DWORD kWaveDefaultBufferSize = 0x40000;  // 262,144 bytes
constexpr DWORD kWaveMaxBufferSize = 0x200000;     // 2 MiB
constexpr DWORD kWaveHeadSize = 2048;              // mirrored head of the file
constexpr DWORD kWaveStartTimeRecordSize = 132;
constexpr short kWaveDefaultBlocksPerSec = 4;

// Offsets in the WAV header (E is the effective cbSize).
constexpr DWORD kWaveRiffSizeOffset = 4;
constexpr DWORD kWaveFmtSizeOffset = 16;
constexpr DWORD kWaveFormatOffset = 20;  // the 18-byte WAVEFORMATEX
constexpr DWORD kWaveAvgBytesPerSecOffset = 28;
constexpr DWORD kWaveExtraOffset = 38;  // E extra format bytes
// After the extra bytes: "fact" 4 0, then "data" and its size.
constexpr DWORD kWaveFactOffsetFromExtra = 0;
constexpr DWORD kWaveDataSizeOffsetFromExtra = 16;
constexpr DWORD kWaveHeaderBaseSize = 58;  // header length with E = 0

// Offsets in the start-time record.
constexpr DWORD kStartListSizeOffset = 4;
constexpr DWORD kStartInfoOffset = 8;
constexpr DWORD kStartQxtzOffset = 12;
constexpr DWORD kStartQxtzSizeOffset = 16;
constexpr DWORD kStartVersionOffset = 20;
constexpr DWORD kStartInfo1Offset = 24;
constexpr DWORD kStartInfo2Offset = 28;
constexpr DWORD kStartTextOffset = 32;
constexpr DWORD kStartTextSize = 18;  // 17 digits and a zero
constexpr DWORD kStartListSize = 124;
constexpr DWORD kStartQxtzSize = 112;
constexpr DWORD kStartVersion = 8300;

class CQelEditWaveCore final : public CQelEditWave {
 public:
  // Makes the mutex and runs the initialisation; on failure logs
  // ">>QelEditWave<< Create Failed \n" and stays inert.
  CQelEditWaveCore();
  // The release: buffers, file object, queue and checksum copy are freed; an
  // open file is closed unfinished.
  ~CQelEditWaveCore();
  CQelEditWaveCore(const CQelEditWaveCore&) = delete;
  CQelEditWaveCore& operator=(const CQelEditWaveCore&) = delete;

  // ---- CQelEditWave ------------------------------------------------------------
  bool SetBufferSize(LONG size) override;
  bool OpenFile(const char* path, const SYSTEMTIME* startTime) override;
  bool SetFormat(const WAVEFORMATEX* format, DWORD info1, DWORD info2, DWORD blocksPerSec,
                 DWORD reserved) override;
  bool WriteAudioData(const BYTE* data, LONG length) override;
  bool FileWriteData(DWORD ckid, const void* data, LONG size) override;
  bool SetCheckSumData(const void* data, LONG size) override;
  void CloseFile() override;

  // ---- Internal operations (m_Mutex held) -------------------------------------
  bool Initialize();
  void Release();
  // Copies count bytes into the staging buffer, writing each buffer that
  // fills (whole, at the next buffer offset) and mirroring what lands in the
  // head of the file. Throws CFileException when a write fails.
  void AppendStaged(const void* data, DWORD count);
  // Writes the staging buffer whole (its unused tail zeroed) and empties it.
  void FlushStaged();
  // Copies the part of the staging buffer that lies in the head of the file
  // into the mirror, before the buffer is written: a buffer smaller than the
  // head leaves it in pieces, one per buffer.
  void MirrorHead();
  // Sector size of the volume that holds path, the staging buffer and head
  // sized to whole sectors of it. false when a buffer cannot be allocated
  // (nothing changed then).
  bool PrepareForVolume(const char* path);
  // Header length for the effective cbSize of m_WaveFormat.
  DWORD HeaderLength() const { return kWaveHeaderBaseSize + m_WaveFormat.cbSize; }
  // Bytes the RIFF form will hold at close beyond m_dwFileSize (start-time
  // record, queued chunks and the 0x4151 pad byte).
  ULONGLONG PendingTrailer() const;
  // Empties the checksum chunk and the queue.
  void ClearChunks();
  // Returns the recorder to Closed after a failure: counters, chunks and
  // staging emptied, the file closed without throwing.
  void AbandonFile();

  // ---- Fields ------------------------------------------------------------------
  bool m_bInit = false;
  DWORD m_dwFileSize = 0;
  DWORD m_dwBlockCount = 0;
  CFile* m_pFile = nullptr;
  char* m_pszFileName = nullptr;  // kQelMaxPath bytes
  bool m_bUseBuffer = false;
  BYTE* m_pBuffer = nullptr;  // 4096-aligned
  DWORD m_dwBufferFill = 0;
  DWORD m_dwBufferSize = 0;
  bool m_bOpen = false;
  FileDataNode m_CheckSum{};
  bool m_bCheckSum = false;
  CMutex m_Mutex;
  WAVEFORMATEX m_WaveFormat{};
  BYTE* m_pHeader = nullptr;  // head mirror, m_dwHeadCapacity bytes, 4096-aligned
  LONG m_nHeaderFill = 0;     // bytes of the mirror that hold file content
  SYSTEMTIME m_StartTime{};
  DWORD m_dwInfo1 = 0;
  DWORD m_dwInfo2 = 0;
  short m_nBlocksPerSec = kWaveDefaultBlocksPerSec;
  DWORD m_dwDataSize = 0;

  // Disk geometry and staging position of the open file.
  DWORD m_dwHeadCapacity = 0;  // allocated bytes of m_pHeader
  DWORD m_dwHeadSize = 0;      // 2048 rounded up to whole sectors
  DWORD m_dwSectorSize = 0;
  ULONGLONG m_qwBufferBase = 0;  // file offset of the staging buffer's first byte
  // This file has had a successful SetFormat: its own header is in the
  // staging buffer and the mirror.
  bool m_bFormat = false;
  ULONGLONG m_qwQueuedBytes = 0;  // headers and payloads of the queued chunks
};

#endif  // QEL_WAVE_QELEDITWAVECORE_H_
