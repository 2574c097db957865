// Helpers of the live-sharing tests: a recording driver that knows where each
// frame lies and when it may be published, and a player-side reader of the
// KEYLIST and DATAINDEX segments that checks them against the file on disk.
#ifndef QEL_TESTS_SHARE_HELPERS_H_
#define QEL_TESTS_SHARE_HELPERS_H_

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/le.h"
#include "platform/mapping.h"
#include "platform/named_object.h"
#include "platform/sync.h"
#include "platform/winapi.h"
#include "share/ShareMem.h"
#include "share/share_layout.h"
#include "support/test_env.h"
#include "writer/QelEditAVICore.h"

namespace sharetest {

using qel::GetLE32;

// Payload bytes of record r, so that a reader can tell frames apart.
inline BYTE VideoByte(DWORD r, DWORD j) { return static_cast<BYTE>(r * 7 + j); }
inline BYTE DataByte(DWORD r, DWORD j) { return static_cast<BYTE>(r * 3 + j + 1); }
inline BYTE GpsByte(DWORD r, DWORD j) { return static_cast<BYTE>(r + j * 5 + 9); }

inline std::string BaseName(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name the objects of the recording at path start with: its device and
// inode, as the writer and the reader derive it. A missing file is
// created empty, so that a test can name the objects before the recording
// starts (the writer records into the existing file, keeping its inode).
inline std::string RecName(const std::string& path) {
  ULONGLONG device = 0, inode = 0;
  if (!QelGetPathIdentity(path.c_str(), &device, &inode)) {
    qeltest::WriteFileBytes(path, {});
    if (!QelGetPathIdentity(path.c_str(), &device, &inode)) return "<no file " + path + ">";
  }
  return qel::RecordingName(device, inode).str();
}

inline std::string EventName(const std::string& path) {
  return qel::FileOpenEventName(RecName(path).c_str()).str();
}

// Whether a live named object of that kind exists (opening it briefly).
inline bool ObjectExists(qel::NamedKind kind, const std::string& name) {
  std::unique_ptr<qel::NamedObject> obj;
  return qel::NamedObject::Acquire(kind, name.c_str(), false, 0, nullptr, &obj) ==
         qel::NamedStatus::kOpened;
}
inline bool MappingExists(const std::string& name) {
  return ObjectExists(qel::NamedKind::kMapping, name);
}
inline bool MutexExists(const std::string& name) {
  return ObjectExists(qel::NamedKind::kMutex, name);
}

// Segment names of a recording, from its RecName.
inline std::string KeyList(const std::string& rec, DWORD s) {
  return qel::KeyListName(rec.c_str(), s).str();
}
inline std::string DataIndex(const std::string& rec, DWORD s) {
  return qel::DataIndexName(rec.c_str(), s).str();
}

// The camera record's path, or "<none>" when no live record exists.
inline std::string CameraPath(int camera) {
  CShareMem mem;
  BYTE* p = mem.Open(qel::CameraRecordName(camera), FILE_MAP_READ);
  if (!p) return "<none>";
  const void* nul = std::memchr(p, 0, qel::kCameraRecordSize);
  const std::size_t n = nul ? static_cast<std::size_t>(static_cast<const BYTE*>(nul) - p)
                            : qel::kCameraRecordSize;
  return std::string(reinterpret_cast<const char*>(p), n);
}

struct Record {
  DWORD offset, video, data, gps;
};

// A copy of the live index, taken the way a player takes it: under the
// recording's named mutex, segment by segment.
struct IndexCopy {
  bool ok = false;
  std::string error;
  DWORD frameCount = 0;
  DWORD keyCount = 0;
  bool hasGps = false;
  std::vector<Record> records;
  std::vector<DWORD> keys;
};

inline IndexCopy CopyIndex(const std::string& fileName) {
  IndexCopy c;
  CMutex mutex(FALSE, fileName.c_str());
  if (!mutex.IsValid()) {
    c.error = "named mutex";
    return c;
  }
  CSingleLock lock(&mutex, TRUE);
  CShareMem keys0, index0;
  const BYTE* k0 = keys0.Open(KeyList(fileName, 0).c_str(), FILE_MAP_READ);
  const BYTE* d0 = index0.Open(DataIndex(fileName, 0).c_str(), FILE_MAP_READ);
  if (!k0 || !d0) {
    c.error = "segment 0 missing";
    return c;
  }
  if (keys0.GetViewSize() < qel::kKeyList0Size || index0.GetViewSize() < qel::kDataIndex0Size) {
    c.error = "segment 0 too small";
    return c;
  }
  c.frameCount = GetLE32(k0 + qel::kKeyListFrameCountOffset);
  c.keyCount = GetLE32(k0 + qel::kKeyListKeyCountOffset);
  c.hasGps = d0[qel::kDataIndexHasGpsOffset] != 0;
  for (DWORD s = 0; s * qel::kRecordsPerSegment < c.frameCount; ++s) {
    CShareMem seg;
    const BYTE* base = d0 + qel::kDataIndexHeaderSize;
    if (s > 0) {
      base = seg.Open(DataIndex(fileName, s).c_str(), FILE_MAP_READ);
      if (!base) {
        c.error = "DATAINDEX" + std::to_string(s) + " missing";
        return c;
      }
      if (seg.GetViewSize() < qel::kDataIndexSize) {
        c.error = "DATAINDEX" + std::to_string(s) + " too small";
        return c;
      }
    }
    for (DWORD i = 0; i < qel::kRecordsPerSegment && s * qel::kRecordsPerSegment + i < c.frameCount;
         ++i) {
      const BYTE* r = base + i * qel::kDataIndexRecordSize;
      c.records.push_back({GetLE32(r + qel::kRecordOffsetOffset),
                           GetLE32(r + qel::kRecordVideoSizeOffset),
                           GetLE32(r + qel::kRecordDataSizeOffset),
                           GetLE32(r + qel::kRecordGpsSizeOffset)});
    }
  }
  for (DWORD s = 0; s * qel::kKeysPerSegment < c.keyCount; ++s) {
    CShareMem seg;
    const BYTE* base = k0 + qel::kKeyListHeaderSize;
    if (s > 0) {
      base = seg.Open(KeyList(fileName, s).c_str(), FILE_MAP_READ);
      if (!base) {
        c.error = "KEYLIST" + std::to_string(s) + " missing";
        return c;
      }
      if (seg.GetViewSize() < qel::kKeyListSize) {
        c.error = "KEYLIST" + std::to_string(s) + " too small";
        return c;
      }
    }
    for (DWORD i = 0; i < qel::kKeysPerSegment && s * qel::kKeysPerSegment + i < c.keyCount; ++i)
      c.keys.push_back(GetLE32(base + i * qel::kKeyEntrySize));
  }
  c.ok = true;
  return c;
}

// Checks every published record against the bytes of the file: the video
// chunk at dwOffset with the published size and the record's payload, the
// private-data chunk after it, and with GPS the GPS chunk of dwGpsSize; every
// key entry names a record whose video chunk is a key frame, and every key
// frame published has its entry. Returns "" when all holds.
// A copy taken while the writer runs may catch the newest record of a GPS
// recording before its GPS size is stored (newestGpsMayBePending).
inline std::string CheckAgainstFile(const IndexCopy& c, const std::vector<std::uint8_t>& file,
                                    bool gps, bool newestGpsMayBePending = false) {
  using qel::MakeFourCC;
  if (!c.ok) return c.error;
  if (c.hasGps != gps) return "bHasGps";
  std::vector<bool> isKey(c.records.size(), false);
  auto chunkAt = [&](std::uint64_t at, FOURCC id1, FOURCC id2, DWORD size, const char* what,
                     DWORD r, BYTE (*pattern)(DWORD, DWORD), FOURCC* got) -> std::string {
    if (at + 8 + size > file.size())
      return std::string(what) + " of record " + std::to_string(r) + " is not on disk";
    const FOURCC id = GetLE32(&file[at]);
    if (id != id1 && id != id2) return std::string(what) + " id of record " + std::to_string(r);
    if (GetLE32(&file[at + 4]) != size)
      return std::string(what) + " size of record " + std::to_string(r);
    for (DWORD j = 0; j < size; ++j)
      if (file[at + 8 + j] != pattern(r, j))
        return std::string(what) + " payload of record " + std::to_string(r);
    if (got) *got = id;
    return "";
  };
  for (DWORD r = 0; r < c.records.size(); ++r) {
    const Record& rec = c.records[r];
    std::uint64_t at = rec.offset;
    FOURCC vid = 0;
    std::string e = chunkAt(at, MakeFourCC("00db"), MakeFourCC("00dc"), rec.video, "video", r,
                            VideoByte, &vid);
    if (!e.empty()) return e;
    isKey[r] = vid == MakeFourCC("00db");
    at += 8 + rec.video + (rec.video & 1);
    e = chunkAt(at, r == 0 ? MakeFourCC("01db") : MakeFourCC("01dc"),
                r == 0 ? MakeFourCC("01db") : MakeFourCC("01dc"), rec.data, "data", r, DataByte,
                nullptr);
    if (!e.empty()) return e;
    at += 8 + rec.data + (rec.data & 1);
    const bool pending = newestGpsMayBePending && r + 1 == c.records.size() && rec.gps == 0;
    if (gps && !pending) {
      e = chunkAt(at, r == 0 ? MakeFourCC("02db") : MakeFourCC("02dc"),
                  r == 0 ? MakeFourCC("02db") : MakeFourCC("02dc"), rec.gps, "gps", r, GpsByte,
                  nullptr);
      if (!e.empty()) return e;
    } else if (rec.gps != 0) {
      return "dwGpsSize set in a recording without GPS, record " + std::to_string(r);
    }
  }
  DWORD keyFrames = 0;
  for (bool k : isKey) keyFrames += k ? 1 : 0;
  if (keyFrames != c.keys.size()) return "key entries do not match the key frames published";
  for (std::size_t j = 0; j < c.keys.size(); ++j) {
    if (c.keys[j] >= c.records.size() || !isKey[c.keys[j]])
      return "key entry " + std::to_string(j) + " names no key frame";
    if (j > 0 && c.keys[j] <= c.keys[j - 1]) return "key entries out of order";
  }
  return "";
}

// Drives a real writer and keeps, for every frame, the staged total at the
// moment its entry (and its GPS size) was queued, so that the number of
// records a correct writer has published can be computed at any time: an
// entry goes out with the first whole-buffer write after it was queued (with
// GPS, after both halves were queued).
class Recorder {
 public:
  explicit Recorder(int camera) {
    ok_ = w_.Init();
    if (camera >= 0) w_.ExCommand(QEA_EXCMD_SET_CAMERA, camera, nullptr, 0);
  }
  ~Recorder() { w_.Release(); }

  // Publication here follows whole-buffer writes only (ExpectedPublished):
  // the live flush is turned off unless liveFlushMs is given.
  bool Open(const std::string& path, bool gps, DWORD liveFlushMs = 0) {
    WritePrivateProfileStringA("QEA", "LiveFlushMs", std::to_string(liveFlushMs).c_str(),
                               "QelEA.ini");
    gps_ = gps;
    queued_.clear();
    gpsQueued_.clear();
    if (!w_.OpenFile(path.c_str(), false, false)) return false;
    DWORD info[6] = {1, 30, 0, 0, 0, 0};
    return w_.SetFormat(64, 48, static_cast<LONG>(qel::MakeFourCC("MJPG")), 1, 30,
                        gps ? QEA_FLAG_GPS : 0, nullptr, gps ? info : nullptr, nullptr);
  }

  bool Frame(bool key, DWORD video, DWORD data) {
    const DWORD r = static_cast<DWORD>(queued_.size());
    std::vector<BYTE> v(video), d(data);
    for (DWORD j = 0; j < video; ++j) v[j] = VideoByte(r, j);
    for (DWORD j = 0; j < data; ++j) d[j] = DataByte(r, j);
    if (!w_.WriteData(key, v.data(), static_cast<LONG>(video), d.data(), static_cast<LONG>(data)))
      return false;
    queued_.push_back(w_.m_dwFileSize);
    return true;
  }

  bool Gps(DWORD size) {
    const DWORD r = static_cast<DWORD>(gpsQueued_.size());
    std::vector<BYTE> g(size);
    for (DWORD j = 0; j < size; ++j) g[j] = GpsByte(r, j);
    if (!w_.ExCommand(QEA_EXCMD_GPS_DATA, static_cast<LONG>(size), g.data(), 0)) return false;
    gpsQueued_.push_back(w_.m_dwFileSize);
    return true;
  }

  // Records a correct writer has published by now.
  DWORD ExpectedPublished() const {
    const std::uint64_t B = w_.m_dwBufferSize;
    const std::uint64_t written = w_.m_dwFileSize / B;  // whole buffers on disk
    DWORD n = 0;
    for (std::size_t i = 0; i < queued_.size(); ++i) {
      std::uint64_t at = queued_[i];
      if (gps_) {
        if (i >= gpsQueued_.size()) break;
        if (gpsQueued_[i] > at) at = gpsQueued_[i];
      }
      if (at / B >= written) break;
      ++n;
    }
    return n;
  }

  CQelEditAVICore& w() { return w_; }
  bool ok() const { return ok_; }

 private:
  CQelEditAVICore w_;
  bool ok_ = false;
  bool gps_ = false;
  std::vector<std::uint64_t> queued_;     // staged total when frame i was queued
  std::vector<std::uint64_t> gpsQueued_;  // staged total when GPS size i was queued
};

}  // namespace sharetest

#endif  // QEL_TESTS_SHARE_HELPERS_H_
