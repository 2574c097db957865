// The public interfaces of the recording library: the recording writer, the
// live reader and the WAV recorder, and the six factory functions.
//
// Each interface is a set of pure virtual operations in a fixed slot order,
// with no virtual destructor: an object handed out by a factory is destroyed
// only by the matching release function, never through the interface pointer.
// The pointer a factory returns is the address of the implementing object.
// No exception crosses these calls.
#ifndef QEL_BOUNDARY_INTERFACES_H_
#define QEL_BOUNDARY_INTERFACES_H_

#include "boundary/export.h"
#include "common/qel_types.h"

// Codec numbers of the second SetFormat form.
enum COMPRESSTYPE_ID {
  COMPRESSTYPE_IV50 = 1,
  COMPRESSTYPE_MJPG = 2,
  COMPRESSTYPE_MPG4 = 3,
  COMPRESSTYPE_QELX = 4,
  COMPRESSTYPE_QM20 = 5,
  COMPRESSTYPE_QMP4 = 6,
  COMPRESSTYPE_Q264 = 7,
  COMPRESSTYPE_QM40 = 8,
};

// Option flags of SetFormat.
constexpr DWORD QEA_FLAG_HALF_HEIGHT = 0x1;
constexpr DWORD QEA_FLAG_AUDIO = 0x2;
constexpr DWORD QEA_FLAG_GPS = 0x4;
constexpr DWORD QEA_FLAG_WAVE_ONLY = 0x8;
constexpr DWORD QEA_FLAG_MARK = 0x10;
constexpr DWORD QEA_FLAG_VIDEO_EXTRA = 0x20;

// ExCommand commands.
constexpr int QEA_EXCMD_VERSION = 0;     // stores 8400 into *(LONG*)pointer
constexpr int QEA_EXCMD_GPS_DATA = 1;    // GPS record: pointer, value = length
constexpr int QEA_EXCMD_SET_CAMERA = 2;  // camera number for live sharing

// Video extra data (flag 0x20): type 0 inserts the first 6 bytes after the
// BITMAPINFOHEADER; other types are stored only.
struct QEA_VIDEO_EXTRA {
  DWORD dwType;
  DWORD dwSize;
  void* pData;
};

// The recording writer. Calling order: QelEA_Create, Init; then for each
// recording OpenFile, SetFormat (once), any mix of WriteData, WriteAudioData,
// FileWriteData, SetCheckSumData (and ExCommand GPS records), CloseFile;
// finally Release and QelEA_Release.
//
// Threads: every operation may come from any thread; each holds the writer's
// own lock for its whole work, so calls from several threads are serialised
// (GetFrameCount, GetFileSize and ExCommand 0 and 2 read or store a single
// value without it). Nothing is thrown out of any call. An operation whose
// precondition fails returns false and changes nothing.
class CQelEditAVI2 {
 public:
  // Allocates the staging buffer, the first-block copy and the index heads.
  // false when already initialised or when memory runs out.
  virtual bool Init() = 0;                                              // 0
  // Frees what Init took. A recording still open is not finished: its
  // staged bytes, index and header are lost (repair can finish the file).
  // After Release, Init may be called again.
  virtual void Release() = 0;                                           // 1
  // Staging buffer of `size` bytes, 2048 to 2 MiB; 0 selects 256 KiB. false
  // while a recording is open or for any other size. OpenFile sets the size
  // from the disk's sector size anyway.
  virtual bool SetBufferSize(LONG size) = 0;                            // 2
  // Starts a recording into `path` (fewer than 260 characters as an absolute
  // path), written without the page cache: creates the file, or opens an
  // existing one, which keeps its bytes until SetFormat starts the recording.
  // false when not initialised, a recording is open, the path is too long,
  // or the file cannot be opened; a file another writer records is refused
  // and left alone. The two flags are ignored. From here until CloseFile the
  // recording is announced to live readers.
  virtual bool OpenFile(const char* path, bool flag1, bool flag2) = 0;  // 3
  // Lays down the header (an older file of the same name is emptied now);
  // once per recording, before anything is written.
  // width and height even; scale/rate the frame rate (rate / scale frames a
  // second); flags QEA_FLAG_*: audioFormat a WAVEFORMATEX (QEA_FLAG_AUDIO or
  // QEA_FLAG_WAVE_ONLY), gpsInfo six DWORDs describing the GPS stream
  // (QEA_FLAG_GPS), videoExtra a QEA_VIDEO_EXTRA (QEA_FLAG_VIDEO_EXTRA); null
  // where the flag is absent. false without an open recording, after a
  // first SetFormat, or for a format the writer cannot store.
  virtual bool SetFormat(LONG width, LONG height, LONG fourcc, DWORD scale, DWORD rate,
                         DWORD flags, void* audioFormat, void* gpsInfo,
                         void* videoExtra) = 0;  // 4
  // The same, with the codec named by number (COMPRESSTYPE_MJPG is 'MJPG').
  virtual bool SetFormat(LONG width, LONG height, COMPRESSTYPE_ID codec, DWORD scale,
                         DWORD rate, DWORD flags, void* audioFormat, void* gpsInfo,
                         void* videoExtra) = 0;  // 5
  // One frame: its compressed video and its private data (either may be
  // empty; a non-empty length needs a pointer). Copied before the call
  // returns. false when refused, with the recording still open: no format,
  // bad arguments, or the file would pass 4 GiB (close it and go on in a new
  // file: GetFileSize is then still non-zero). false with GetFileSize() 0
  // afterwards: a write to the disk failed and the recording ended; the file
  // holds every buffer written before and can be repaired.
  virtual bool WriteData(bool keyFrame, BYTE* video, LONG videoLength, BYTE* data,
                         LONG dataLength) = 0;                       // 6
  // One audio block (the format given to SetFormat). Results as WriteData.
  virtual bool WriteAudioData(BYTE* audio, LONG length) = 0;         // 7
  // Queues a chunk with id `ckid` that CloseFile writes after the index,
  // without pad byte. false without an open recording or memory.
  virtual bool FileWriteData(DWORD ckid, void* data, LONG length) = 0;  // 8
  // The checksum data written after the end of the RIFF form at close
  // (replaced by the recording mark under QEA_FLAG_MARK).
  virtual bool SetCheckSumData(void* data, LONG length) = 0;         // 9
  // Writes the index, the queued chunks and the trailer, rebuilds the
  // header, ends the live announcement and cuts the file to its length.
  // Nothing when no recording is open.
  virtual void CloseFile() = 0;                                      // 10
  // Frames written to the open recording; 0 when none is open.
  virtual DWORD GetFrameCount() = 0;                                 // 11
  // Bytes of the open recording so far (staged included); 0 when none is
  // open, so 0 after a failed write tells that the recording ended.
  virtual DWORD GetFileSize() = 0;                                   // 12

 protected:
  CQelEditAVI2() = default;
  ~CQelEditAVI2() = default;
};

// The writer as QelEA_Create makes it: cast the CQelEditAVI2* it returns.
class CQelEditAVI2Ex : public CQelEditAVI2 {
 public:
  // QEA_EXCMD_VERSION: stores 8400 into *(LONG*)pointer. QEA_EXCMD_GPS_DATA:
  // one GPS record of `value` bytes at `pointer` (results as WriteData).
  // QEA_EXCMD_SET_CAMERA: publish later recordings live as camera `value`
  // (0 or more); ignored while a recording is open. `reserved` is unused.
  virtual bool ExCommand(int command, LONG value, void* pointer, LONG reserved) = 0;  // 13

 protected:
  CQelEditAVI2Ex() = default;
  ~CQelEditAVI2Ex() = default;
};

// The live reader: a player in another process reads a recording while its
// writer writes it. Calling order: QelReadAVI_Create, Init, GetCameraFile,
// Open, GetFrameCount / GetKeyFrameList / ReadFrame, Close, ..., Release,
// QelReadAVI_Release.
//
// Open takes a snapshot of the live index: the reader sees the frames that
// were on disk at Open, and no later ones. A player that wants the frames
// published since calls Close and Open again (a loop that only calls
// GetFrameCount waits forever). Threads: one reader may be shared between
// threads; every call but GetCameraFile holds the reader's lock.
class CQelReadAVI {
 public:
  // Copies the path camera `camera` records now into `path` (at least 260
  // bytes). false when the camera records nothing (or between two
  // recordings) or camera < 0. Needs no Init.
  virtual bool GetCameraFile(LONG camera, char* path) = 0;                  // 0
  // false when already initialised or memory runs out.
  virtual bool Init() = 0;                                                  // 1
  // Frees what Init and Open took; the reader may be initialised again.
  virtual void Release() = 0;                                               // 2
  // Opens a recording being written now and takes its live index. 1: open;
  // *format holds the video BITMAPINFOHEADER and *fps the whole frames a
  // second (either pointer may be null, and is then not filled). 0: being
  // recorded, but the file cannot be read. -1: not initialised, already
  // open, or path null. -2: no event object. -3: no
  // writer is recording this file (checked for up to 2 s): a closed
  // recording is read as a file. -4: no live index. -5: a file error. -6:
  // 2048 bytes or shorter. -7: not a recording of this layout.
  virtual LONG Open(const char* path, BITMAPINFOHEADER* format, DWORD* fps) = 0;  // 3
  // Closes the file and drops the snapshot; Open may follow.
  virtual void Close() = 0;                                                 // 4
  // *count in: the capacity of `list`; out: the number of key frames. 1:
  // `list` holds their frame numbers (list null: only *count is set; on a
  // snapshot without key frames the file is scanned for them first). -1:
  // `list` is too small for *count entries. 0: not open, or a read error.
  virtual LONG GetKeyFrameList(LONG* count, DWORD* list) = 0;               // 5
  // 1 and *count the frames of the snapshot; 0 when not open.
  virtual LONG GetFrameCount(DWORD* count) = 0;                             // 6
  // One payload of frame `frame`: stream 0 video, 1 private data, 2 GPS.
  // *size in: the capacity of `buffer`. 1: *size bytes were read (buffer
  // null: *size is the length). -1: buffer too small, *size is the length.
  // 0: not open, no such frame in the snapshot, no GPS, or a read error.
  virtual LONG ReadFrame(LONG stream, DWORD frame, DWORD* size, BYTE* buffer) = 0;  // 7

 protected:
  CQelReadAVI() = default;
  ~CQelReadAVI() = default;
};

// The WAV recorder: one audio stream into a WAV file with a start-time
// record. QelEWav_Create returns it initialised; per file OpenFile,
// SetFormat, WriteAudioData..., CloseFile; then QelEWav_Release. Threads:
// any thread; each call holds the recorder's lock.
class CQelEditWave {
 public:
  // Staging buffer of `size` bytes, 0 to 2 MiB (0: no staging). false while
  // a file is open.
  virtual bool SetBufferSize(LONG size) = 0;                                 // 0
  // Opens (creates or empties) the file at `path`; `startTime` is stored in
  // the file (null: the local time now). false when a file is open or it
  // cannot be opened.
  virtual bool OpenFile(const char* path, const SYSTEMTIME* startTime) = 0;  // 1
  // The audio format (PCM, IMA ADPCM 0x11, or 0x4151 with `blocksPerSec`, 0
  // selecting 4); info1 and info2 are stored in the start-time record.
  // Once per file, before any audio.
  virtual bool SetFormat(const WAVEFORMATEX* format, DWORD info1, DWORD info2,
                         DWORD blocksPerSec, DWORD reserved) = 0;            // 2
  // One block of `length` bytes in that format. false on a write failure,
  // which ends the file unfinished, holding what reached the disk.
  virtual bool WriteAudioData(const BYTE* data, LONG length) = 0;            // 3
  // Queues a chunk written after the audio at close.
  virtual bool FileWriteData(DWORD ckid, const void* data, LONG size) = 0;   // 4
  // The checksum chunk written last at close.
  virtual bool SetCheckSumData(const void* data, LONG size) = 0;             // 5
  // Writes the start-time record and the queued chunks, patches the header
  // and cuts the file to its length.
  virtual void CloseFile() = 0;                                              // 6

 protected:
  CQelEditWave() = default;
  ~CQelEditWave() = default;
};

extern "C" {
// A new recording writer (not initialised: call Init), or null without
// memory. The result is a CQelEditAVI2Ex.
QEL_API CQelEditAVI2* QelEA_Create();
// Destroys a writer (null: nothing), after the work of Release.
QEL_API void QelEA_Release(CQelEditAVI2* writer);
// A new WAV recorder, initialised; null without memory. `reserved` unused.
QEL_API CQelEditWave* QelEWav_Create(void* reserved);
// Destroys a WAV recorder (null: nothing); a file still open is not finished.
QEL_API void QelEWav_Release(CQelEditWave* recorder);
// A new live reader (not initialised: call Init), or null without memory.
QEL_API CQelReadAVI* QelReadAVI_Create();
// Destroys a live reader (null: nothing); call Release first.
QEL_API void QelReadAVI_Release(CQelReadAVI* reader);
}

#endif  // QEL_BOUNDARY_INTERFACES_H_
