// The slot order of the public interfaces, as a host compiled against an
// older header calls them: slot N of the virtual table is the Nth operation
// declared. The tables are written out here by hand, not taken from the
// header, so that a reordered or inserted declaration fails the tests that
// call through them even though every host still compiles.
#ifndef QEL_TESTS_SUPPORT_INTERFACE_SLOTS_H_
#define QEL_TESTS_SUPPORT_INTERFACE_SLOTS_H_

#include <cstddef>

#include "boundary/interfaces.h"

namespace qeltest::slots {

// The operation in slot `slot` of the object's virtual table, as a plain
// function taking the object first.
template <class Fn>
Fn At(void* object, std::size_t slot) {
  void** table = *reinterpret_cast<void***>(object);
  return reinterpret_cast<Fn>(table[slot]);
}

// CQelEditAVI2 (slots 0 to 12) and CQelEditAVI2Ex (slot 13 after them).
struct Writer {
  enum : std::size_t {
    kInit = 0,
    kRelease = 1,
    kSetBufferSize = 2,
    kOpenFile = 3,
    kSetFormat = 4,       // the codec as a FOURCC
    kSetFormatCodec = 5,  // the codec by number
    kWriteData = 6,
    kWriteAudioData = 7,
    kFileWriteData = 8,
    kSetCheckSumData = 9,
    kCloseFile = 10,
    kGetFrameCount = 11,
    kGetFileSize = 12,
    kExCommand = 13,
  };
  using InitFn = bool (*)(void*);
  using ReleaseFn = void (*)(void*);
  using SetBufferSizeFn = bool (*)(void*, LONG);
  using OpenFileFn = bool (*)(void*, const char*, bool, bool);
  using SetFormatFn = bool (*)(void*, LONG, LONG, LONG, DWORD, DWORD, DWORD, void*, void*, void*);
  using SetFormatCodecFn = bool (*)(void*, LONG, LONG, COMPRESSTYPE_ID, DWORD, DWORD, DWORD,
                                    void*, void*, void*);
  using WriteDataFn = bool (*)(void*, bool, BYTE*, LONG, BYTE*, LONG);
  using WriteAudioDataFn = bool (*)(void*, BYTE*, LONG);
  using FileWriteDataFn = bool (*)(void*, DWORD, void*, LONG);
  using SetCheckSumDataFn = bool (*)(void*, void*, LONG);
  using CloseFileFn = void (*)(void*);
  using CountFn = DWORD (*)(void*);  // GetFrameCount, GetFileSize
  using ExCommandFn = bool (*)(void*, int, LONG, void*, LONG);
};

// CQelReadAVI.
struct Reader {
  enum : std::size_t {
    kGetCameraFile = 0,
    kInit = 1,
    kRelease = 2,
    kOpen = 3,
    kClose = 4,
    kGetKeyFrameList = 5,
    kGetFrameCount = 6,
    kReadFrame = 7,
  };
  using GetCameraFileFn = bool (*)(void*, LONG, char*);
  using InitFn = bool (*)(void*);
  using ReleaseFn = void (*)(void*);
  using OpenFn = LONG (*)(void*, const char*, BITMAPINFOHEADER*, DWORD*);
  using CloseFn = void (*)(void*);
  using GetKeyFrameListFn = LONG (*)(void*, LONG*, DWORD*);
  using GetFrameCountFn = LONG (*)(void*, DWORD*);
  using ReadFrameFn = LONG (*)(void*, LONG, DWORD, DWORD*, BYTE*);
};

// CQelEditWave.
struct Wave {
  enum : std::size_t {
    kSetBufferSize = 0,
    kOpenFile = 1,
    kSetFormat = 2,
    kWriteAudioData = 3,
    kFileWriteData = 4,
    kSetCheckSumData = 5,
    kCloseFile = 6,
  };
  using SetBufferSizeFn = bool (*)(void*, LONG);
  using OpenFileFn = bool (*)(void*, const char*, const SYSTEMTIME*);
  using SetFormatFn = bool (*)(void*, const WAVEFORMATEX*, DWORD, DWORD, DWORD, DWORD);
  using WriteAudioDataFn = bool (*)(void*, const BYTE*, LONG);
  using FileWriteDataFn = bool (*)(void*, DWORD, const void*, LONG);
  using SetCheckSumDataFn = bool (*)(void*, const void*, LONG);
  using CloseFileFn = void (*)(void*);
};

}  // namespace qeltest::slots

#endif  // QEL_TESTS_SUPPORT_INTERFACE_SLOTS_H_
