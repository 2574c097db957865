// CQelEditAVI: the older recording writer, exported as an ordinary class.
//
// It writes the same AVI container as the recording writer behind
// CQelEditAVI2: a 2048-byte header, a movi list with a video chunk and a
// private-data chunk per frame and optional audio chunks, then idx1, the
// queued extra chunks and an optional checksum LIST after the RIFF form. Its
// indexes have a fixed size (19,001 frames are accepted, 12,000 audio
// chunks), output is ordinary buffered file output staged a whole buffer at a
// time, and it can reopen a finished or interrupted recording and go on
// appending frames to it.
//
// The class has no lock: one object must be used by one thread at a time.
// Nothing is thrown out of any member; file errors are reported by results.
//
// Sizes and offsets are 32-bit: a frame, audio chunk, queued chunk or
// checksum chunk that would carry the finished file past 4 GiB is refused
// before anything of it is staged, and the recording goes on.
//
// Calling order: Init; optionally SetBufferSize; per recording OpenFile,
// SetFormat (new recordings only), any mix of WriteData, WriteAudioData,
// FileWriteData and SetCheckSumData, then CloseFile; Release (or destruction).
//
// A host needs only this header, boundary/interfaces.h, boundary/export.h and
// common/qel_types.h: the file object, the indexes and the chunk queue are
// held behind pointers so their definitions stay inside the library.
#ifndef QEL_LEGACY_QELEDITAVI_H_
#define QEL_LEGACY_QELEDITAVI_H_

#include "boundary/export.h"
#include "boundary/interfaces.h"

class CFile;
struct AVIINDEXENTRY;
struct FrameIndexEntry;
struct FileDataNode;

class QEL_API CQelEditAVI {
 public:
  // Frames a file may hold when WriteData is asked for one more: the 19,001st
  // frame is accepted, the 19,002nd refused.
  static constexpr DWORD kMaxFrameCount = 19001;
  // Entries of the frame index; a continued recording may hold this many.
  static constexpr DWORD kFrameIndexEntries = 20000;
  static constexpr DWORD kAudioIndexEntries = 12000;
  static constexpr DWORD kDefaultBufferSize = 0x10000;
  static constexpr DWORD kMinBufferSize = 2048;

  CQelEditAVI();
  // Release, then the file object is destroyed: an open recording is closed
  // unfinished (staged bytes, index and checksum are lost).
  ~CQelEditAVI();
  CQelEditAVI(const CQelEditAVI&) = delete;
  CQelEditAVI& operator=(const CQelEditAVI&) = delete;

  // Allocates the staging buffer and both indexes. false when already
  // initialised or when memory is exhausted.
  bool Init();
  // Frees what Init allocated. An open file is neither finished nor closed;
  // the next Init or OpenFile closes its handle.
  void Release();
  // A new staging buffer of size bytes (at least 2048); refused while a file
  // is open.
  bool SetBufferSize(LONG size);
  // create true: new recording in a new or emptied file. create false and
  // append true: continue the recording already in an existing file; frames
  // are appended after its last complete frame. Both false: new recording
  // written over the file from its start, the old tail cut away at close.
  bool OpenFile(const char* path, bool append, bool create);
  // Lays down the header of a new recording. flags: 0x1 half-height bitmap,
  // 0x2 audio stream described by audioFormat (a WAVEFORMATEX; null keeps the
  // template's 8 kHz mono PCM). The flags are stored even when the call
  // fails. The last two pointers are not used.
  bool SetFormat(LONG width, LONG height, LONG fourcc, DWORD scale, DWORD rate, DWORD flags,
                 void* audioFormat, void* reserved1, void* reserved2);
  bool SetFormat(LONG width, LONG height, COMPRESSTYPE_ID codec, DWORD scale, DWORD rate,
                 DWORD flags, void* audioFormat, void* reserved1, void* reserved2);
  // One frame: its video chunk and its private-data chunk. A pointer may be
  // null only when its length is 0; negative lengths are refused.
  bool WriteData(bool keyFrame, BYTE* video, LONG videoLength, BYTE* data, LONG dataLength);
  // One "02wb" chunk; needs flag 0x2.
  bool WriteAudioData(BYTE* audio, LONG length);
  // Queues a chunk written after idx1 at close, without pad byte.
  bool FileWriteData(DWORD ckid, void* data, LONG size);
  // The checksum LIST written after the end of the RIFF form at close.
  bool SetCheckSumData(void* data, LONG size);
  // Appends idx1, the queued chunks and the checksum, patches the header's
  // counts and sizes and cuts the file to its length.
  void CloseFile();
  DWORD GetFrameCount();
  DWORD GetFileSize();

 protected:
  // Each of these catches file errors and reports them as false.
  bool FlushIfBufferFull();
  bool GetDataStreamChunckSize(DWORD& size);
  bool WriteDataStreamChunckSize(DWORD size);
  bool WriteAVIIndex();
  bool WriteAVIIndex2();
  bool WriteFileData();
  bool WriteCheckSum();
  bool WriteHeader();
  bool WriteHeaderFileSize();
  bool WriteReer();
  bool GetFileFrameCount();
  void ClearFileDataList();
  bool RepairGetDataStreamChunckSize(DWORD& size);
  bool RepairGetFileFrameCount();
  bool RepairWriteAVIIndex2();

  bool m_bInit;
  DWORD m_dwMoviSize;
  DWORD m_dwFileSize;
  DWORD m_dwFrameCount;
  DWORD m_dwAudioCount;
  LONG m_nStreamCount;
  CFile* m_pFile;  // the output file, created with the object
  char* m_pszFileName;  // 260 bytes: at most 259 characters and a zero
  FrameIndexEntry* m_pFrameIndex;  // kFrameIndexEntries
  AVIINDEXENTRY* m_pAudioIndex;    // kAudioIndexEntries
  bool m_bUseBuffer;
  BYTE* m_pBuffer;
  DWORD m_dwBufferFill;
  DWORD m_dwBufferSize;
  bool m_bOpen;
  bool m_bAppend;
  // The checksum chunk ("LIST", size, owned payload); its link heads the
  // queue of extra chunks. Created with the object.
  FileDataNode* m_pCheckSum;
  bool m_bCheckSum;
  DWORD m_dwFlags;

 private:
  // Internal to the library (not exported). These throw CFileException; the
  // public and protected members catch it.
  __attribute__((visibility("hidden"))) void StageBytes(const void* data, DWORD count);
  __attribute__((visibility("hidden"))) void StageChunkHeader(DWORD ckid, DWORD size);
  __attribute__((visibility("hidden"))) void StagePad(DWORD length);
  __attribute__((visibility("hidden"))) void FlushBuffer();
  __attribute__((visibility("hidden"))) void FlushWhenFull();
  __attribute__((visibility("hidden"))) void StageAVIIndex2();
  __attribute__((visibility("hidden"))) void StageFileData();
  // false when no checksum chunk is set.
  __attribute__((visibility("hidden"))) bool StageCheckSum();
  __attribute__((visibility("hidden"))) void PatchHeaderFileSize();
  __attribute__((visibility("hidden"))) void PatchMoviSize(DWORD size);
  __attribute__((visibility("hidden"))) bool ScanFrames();
  __attribute__((visibility("hidden"))) bool EnsureObjects();
  // Whether the finished file (idx1, queued chunks and checksum chunk
  // included) stays within the 32-bit sizes if `moviBytes` more bytes with
  // `addFrames` frames and `addAudio` audio chunks, `addQueued` more bytes
  // of queued chunks and, when checksumSize is not negative, a checksum
  // chunk of that size in place of the current one were accepted now.
  __attribute__((visibility("hidden"))) bool FitsFinishedFile(ULONGLONG moviBytes,
                                                              DWORD addFrames, DWORD addAudio,
                                                              ULONGLONG addQueued,
                                                              LONGLONG checksumSize) const;
  __attribute__((visibility("hidden"))) void ResetToIdle();
};

#endif  // QEL_LEGACY_QELEDITAVI_H_
