// Layout and names of the live-index segments and the camera record that a
// recording writer publishes and a player in another process reads.
//
// All numbers are little-endian 32-bit; read and write them with common/le.h.
#ifndef QEL_SHARE_SHARE_LAYOUT_H_
#define QEL_SHARE_SHARE_LAYOUT_H_

#include <cstddef>

#include "common/qel_types.h"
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

// "%s_KEYLIST0" / "%s_KEYLIST%d" with the recording's file name (name and
// extension), upper-cased as a whole.
inline CString KeyListName(const char* fileName, DWORD segment) {
  CString s;
  s.Format("%s_KEYLIST%u", fileName, segment);
  s.MakeUpper();
  return s;
}

// "%s_DATAINDEX0" / "%s_DATAINDEX%d", upper-cased as a whole.
inline CString DataIndexName(const char* fileName, DWORD segment) {
  CString s;
  s.Format("%s_DATAINDEX%u", fileName, segment);
  s.MakeUpper();
  return s;
}

}  // namespace qel

#endif  // QEL_SHARE_SHARE_LAYOUT_H_
