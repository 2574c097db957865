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

class CQelEditAVI2 {
 public:
  virtual bool Init() = 0;                                              // 0
  virtual void Release() = 0;                                           // 1
  virtual bool SetBufferSize(LONG size) = 0;                            // 2
  virtual bool OpenFile(const char* path, bool flag1, bool flag2) = 0;  // 3
  virtual bool SetFormat(LONG width, LONG height, LONG fourcc, DWORD scale, DWORD rate,
                         DWORD flags, void* audioFormat, void* gpsInfo,
                         void* videoExtra) = 0;  // 4
  virtual bool SetFormat(LONG width, LONG height, COMPRESSTYPE_ID codec, DWORD scale,
                         DWORD rate, DWORD flags, void* audioFormat, void* gpsInfo,
                         void* videoExtra) = 0;  // 5
  virtual bool WriteData(bool keyFrame, BYTE* video, LONG videoLength, BYTE* data,
                         LONG dataLength) = 0;                       // 6
  virtual bool WriteAudioData(BYTE* audio, LONG length) = 0;         // 7
  virtual bool FileWriteData(DWORD ckid, void* data, LONG length) = 0;  // 8
  virtual bool SetCheckSumData(void* data, LONG length) = 0;         // 9
  virtual void CloseFile() = 0;                                      // 10
  virtual DWORD GetFrameCount() = 0;                                 // 11
  virtual DWORD GetFileSize() = 0;                                   // 12

 protected:
  CQelEditAVI2() = default;
  ~CQelEditAVI2() = default;
};

class CQelEditAVI2Ex : public CQelEditAVI2 {
 public:
  virtual bool ExCommand(int command, LONG value, void* pointer, LONG reserved) = 0;  // 13

 protected:
  CQelEditAVI2Ex() = default;
  ~CQelEditAVI2Ex() = default;
};

class CQelReadAVI {
 public:
  virtual bool GetCameraFile(LONG camera, char* path) = 0;                  // 0
  virtual bool Init() = 0;                                                  // 1
  virtual void Release() = 0;                                               // 2
  virtual LONG Open(const char* path, BITMAPINFOHEADER* format, DWORD* fps) = 0;  // 3
  virtual void Close() = 0;                                                 // 4
  virtual LONG GetKeyFrameList(LONG* count, DWORD* list) = 0;               // 5
  virtual LONG GetFrameCount(DWORD* count) = 0;                             // 6
  virtual LONG ReadFrame(LONG stream, DWORD frame, DWORD* size, BYTE* buffer) = 0;  // 7

 protected:
  CQelReadAVI() = default;
  ~CQelReadAVI() = default;
};

class CQelEditWave {
 public:
  virtual bool SetBufferSize(LONG size) = 0;                                 // 0
  virtual bool OpenFile(const char* path, const SYSTEMTIME* startTime) = 0;  // 1
  virtual bool SetFormat(const WAVEFORMATEX* format, DWORD info1, DWORD info2,
                         DWORD blocksPerSec, DWORD reserved) = 0;            // 2
  virtual bool WriteAudioData(const BYTE* data, LONG length) = 0;            // 3
  virtual bool FileWriteData(DWORD ckid, const void* data, LONG size) = 0;   // 4
  virtual bool SetCheckSumData(const void* data, LONG size) = 0;             // 5
  virtual void CloseFile() = 0;                                              // 6

 protected:
  CQelEditWave() = default;
  ~CQelEditWave() = default;
};

extern "C" {
QEL_API CQelEditAVI2* QelEA_Create();
QEL_API void QelEA_Release(CQelEditAVI2* writer);
QEL_API CQelEditWave* QelEWav_Create(void* reserved);
QEL_API void QelEWav_Release(CQelEditWave* recorder);
QEL_API CQelReadAVI* QelReadAVI_Create();
QEL_API void QelReadAVI_Release(CQelReadAVI* reader);
}

#endif  // QEL_BOUNDARY_INTERFACES_H_
