// Layout and names of the live-index segments and the camera record that a
// recording writer publishes and a player in another process reads.
//
// All numbers are little-endian 32-bit; read and write them with common/le.h.
#ifndef QEL_SHARE_SHARE_LAYOUT_H_
#define QEL_SHARE_SHARE_LAYOUT_H_

#include <cstddef>

#include "common/qel_types.h"
#include "platform/file.h"
#include "platform/text.h"

namespace qel {

// Camera record "QXQEA_CAMERA%d": the absolute path of the file the camera is
// recording, NUL-terminated, at most 259 characters.
constexpr DWORD kCameraRecordSize = 260;
constexpr std::size_t kCameraRecordMaxPath = kCameraRecordSize - 1;

// KEYLIST segment 0: KeyListHeader (dwFrameCount, dwKeyCount) then 600 key
// entries; continuation segments hold 600 key entries from offset 0. A key
// entry is the record number of a key frame.
constexpr DWORD kKeysPerSegment = 600;
constexpr DWORD kKeyEntrySize = 4;
constexpr DWORD kKeyListFrameCountOffset = 0;
constexpr DWORD kKeyListKeyCountOffset = 4;
constexpr DWORD kKeyListHeaderSize = 8;
constexpr DWORD kKeyList0Size = kKeyListHeaderSize + kKeysPerSegment * kKeyEntrySize;  // 2408
constexpr DWORD kKeyListSize = kKeysPerSegment * kKeyEntrySize;                        // 2400

// DATAINDEX segment 0: bHasGps byte, 3 reserved bytes, then 9000 records;
// continuation segments hold 9000 records from offset 0.
constexpr DWORD kRecordsPerSegment = 9000;
constexpr DWORD kDataIndexRecordSize = 16;
constexpr DWORD kDataIndexHasGpsOffset = 0;
constexpr DWORD kDataIndexHeaderSize = 4;
constexpr DWORD kDataIndex0Size =
    kDataIndexHeaderSize + kRecordsPerSegment * kDataIndexRecordSize;   // 144004
constexpr DWORD kDataIndexSize = kRecordsPerSegment * kDataIndexRecordSize;  // 144000

// Fields of a DataIndexRecord.
constexpr DWORD kRecordOffsetOffset = 0;     // dwOffset: file offset of the video chunk header
constexpr DWORD kRecordVideoSizeOffset = 4;  // dwVideoSize
constexpr DWORD kRecordDataSizeOffset = 8;   // dwDataSize
constexpr DWORD kRecordGpsSizeOffset = 12;   // dwGpsSize

static_assert(kKeyList0Size == 2408 && kKeyListSize == 2400, "KEYLIST sizes");
static_assert(kDataIndex0Size == 144004 && kDataIndexSize == 144000, "DATAINDEX sizes");

// "QXQEA_CAMERA%d", as formatted.
inline CString CameraRecordName(int cameraIndex) {
  CString s;
  s.Format("QXQEA_CAMERA%d", cameraIndex);
  return s;
}

// The name every named object of a recording starts with: the device and
// inode numbers of the file in hex ("QXQEA_803_1A2B3C"). Two different files
// never share it (cam1/0001.avi and cam2/0001.avi, or cam.avi and CAM.avi),
// and a writer and a player of one file derive the same one whatever path
// each opened it by (relative or absolute, through a symbolic or a hard
// link), which a name taken from the path could not promise.
inline CString RecordingName(ULONGLONG device, ULONGLONG inode) {
  CString s;
  s.Format("QXQEA_%llX_%llX", static_cast<unsigned long long>(device),
           static_cast<unsigned long long>(inode));
  return s;
}

// RecordingName of the file open in `file`; false when it cannot be asked.
inline bool RecordingNameOf(const CFile& file, CString* out) {
  ULONGLONG device = 0, inode = 0;
  if (!file.GetIdentity(&device, &inode)) return false;
  *out = RecordingName(device, inode);
  return true;
}

// "<recording>_KEYLIST0" / "<recording>_KEYLIST%d".
inline CString KeyListName(const char* recording, DWORD segment) {
  CString s;
  s.Format("%s_KEYLIST%u", recording, segment);
  s.MakeUpper();
  return s;
}

// "<recording>_DATAINDEX0" / "<recording>_DATAINDEX%d".
inline CString DataIndexName(const char* recording, DWORD segment) {
  CString s;
  s.Format("%s_DATAINDEX%u", recording, segment);
  s.MakeUpper();
  return s;
}

// "<recording>_FILEOPEN": the event that is signalled while the recording
// runs. The named mutex of the recording is named <recording> itself.
inline CString FileOpenEventName(const char* recording) {
  CString s;
  s.Format("%s_FILEOPEN", recording);
  s.MakeUpper();
  return s;
}

}  // namespace qel

#endif  // QEL_SHARE_SHARE_LAYOUT_H_
