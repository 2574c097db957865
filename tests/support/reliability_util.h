// Shared pieces of the reliability tests: an environment that keeps the bytes
// of every write that reached the disk, recording scripts for the three
// writers (one operation per step, so a failing disk write can be traced to
// the operation that issued it), an independent walker of the movi chunks of
// a recording, `qelavi repair`, and checks for leftover named objects and
// open descriptors.
#ifndef QEL_TESTS_RELIABILITY_UTIL_H_
#define QEL_TESTS_RELIABILITY_UTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "boundary/interfaces.h"
#include "common/le.h"
#include "legacy/QelEditAVI.h"
#include "platform/file.h"
#include "platform/named_object.h"
#include "platform/sync.h"
#include "share/share_layout.h"
#include "support/bytes.h"
#include "support/test_env.h"

namespace rel {

using Bytes = std::vector<std::uint8_t>;

// The suite's payloads.
using qeltest::Pattern;

// The whole file in one read (empty when missing).
inline Bytes ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return {};
  const std::streamoff size = f.tellg();
  Bytes b(static_cast<std::size_t>(size > 0 ? size : 0));
  f.seekg(0);
  if (!b.empty()) f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return b;
}

inline BYTE* Ptr(const Bytes& b) { return const_cast<BYTE*>(b.data()); }
inline LONG Len(const Bytes& b) { return static_cast<LONG>(b.size()); }

inline std::string BaseName(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

inline std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The name the objects of the recording at path start with: the device and
// inode of the file (which must exist), as the writer and a player
// derive it.
inline std::string RecordingNameOf(const std::string& path) {
  ULONGLONG device = 0, inode = 0;
  if (!QelGetPathIdentity(path.c_str(), &device, &inode)) return "NO_SUCH_FILE";
  return qel::RecordingName(device, inode).str();
}

// The recording writer's open-file event for a path.
inline std::string FileOpenEventName(const std::string& path) {
  return qel::FileOpenEventName(RecordingNameOf(path).c_str()).str();
}

// ---- An environment that keeps what reached the disk ---------------------------

struct Put {
  std::string path;
  std::uint64_t offset;
  Bytes data;
};

// The fault-injecting environment, keeping the bytes of every write that
// succeeded (wholly or in part), in call order.
class CaptureEnv : public qeltest::FaultEnv {
 public:
  int OpenFile(const char* path, unsigned flags, unsigned mode) override {
    int fd = FaultEnv::OpenFile(path, flags, mode);
    if (fd >= 0) {
      std::lock_guard<std::mutex> g(mu_);
      paths_[fd] = path;
    }
    return fd;
  }
  int CloseFile(int fd) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      paths_.erase(fd);
    }
    return FaultEnv::CloseFile(fd);
  }
  std::int64_t WriteAt(int fd, const void* data, std::size_t count,
                       std::uint64_t offset) override {
    std::int64_t r = FaultEnv::WriteAt(fd, data, count, offset);
    if (r > 0) {
      std::lock_guard<std::mutex> g(mu_);
      const auto* p = static_cast<const std::uint8_t*>(data);
      puts_.push_back({paths_[fd], offset, Bytes(p, p + r)});
    }
    return r;
  }
  std::vector<Put> Puts() const {
    std::lock_guard<std::mutex> g(mu_);
    return puts_;
  }
  void ClearPuts() {
    std::lock_guard<std::mutex> g(mu_);
    puts_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::map<int, std::string> paths_;
  std::vector<Put> puts_;
};

// The file image that a sequence of writes leaves behind in a new file.
inline Bytes Overlay(const std::vector<Put>& puts, std::size_t count) {
  Bytes image;
  for (std::size_t i = 0; i < count && i < puts.size(); ++i) {
    const Put& p = puts[i];
    if (image.size() < p.offset + p.data.size()) image.resize(p.offset + p.data.size());
    std::memcpy(image.data() + p.offset, p.data.data(), p.data.size());
  }
  return image;
}

// ---- Recording scripts -----------------------------------------------------------

// One operation of a recording. `failLine` is the debug line the operation
// sends when a disk write inside it fails ("%d" stands for the cause code);
// empty when it sends none. `frame` numbers the WriteData steps.
struct Step {
  std::string name;
  std::function<bool()> run;
  std::string failLine;
  int frame = -1;
};

struct ExpectedFrame {
  bool key;
  Bytes video;
  Bytes data;
};

// What one of the writers under test offers to the reliability drivers.
class Subject {
 public:
  virtual ~Subject() = default;
  virtual const char* Name() const = 0;
  virtual const char* Extension() const { return ".avi"; }
  // The full clip, and a short one whose disk writes stay small.
  virtual std::vector<Step> Script(const std::string& path) = 0;
  virtual std::vector<Step> ShortScript(const std::string& path) = 0;
  // The frames of Script, in order, for checking a repaired file.
  virtual const std::vector<ExpectedFrame>& Frames() const = 0;
  virtual bool IsAvi() const { return true; }
  // Logical length of the open recording (0 when none is open), where known.
  virtual DWORD LogicalSize() = 0;
  // Empty when the object is idle; otherwise what shows it is not.
  virtual std::string IdleProblem() = 0;
  // The recording's named objects that must not outlive it.
  virtual bool HasFileOpenEvent() const { return false; }
  virtual int Camera() const { return -1; }
};

inline std::string FormatLine(const std::string& line, int cause) {
  if (line.find("%d") == std::string::npos) return line;
  char buf[160];
  std::snprintf(buf, sizeof buf, line.c_str(), cause);
  return buf;
}

// ---- Named objects and descriptors ---------------------------------------------------

inline bool NamedExists(qel::NamedKind kind, const std::string& name) {
  std::unique_ptr<qel::NamedObject> obj;
  return qel::NamedObject::Acquire(kind, name.c_str(), false, 0, nullptr, &obj) ==
         qel::NamedStatus::kOpened;
}

// Every named object a recording of `path` under `camera` creates, that is
// still alive; empty when none is.
inline std::string LiveObjectsOf(const std::string& path, int camera) {
  std::string found;
  const std::string event = FileOpenEventName(path);
  CEvent::OpenResult result = CEvent::kFailed;
  std::unique_ptr<CEvent> ev(CEvent::OpenExisting(event.c_str(), &result));
  if (ev || result != CEvent::kMissing) found += " event " + event;
  const std::string file = RecordingNameOf(path);
  if (NamedExists(qel::NamedKind::kMutex, file)) found += " mutex " + file;
  for (DWORD s = 0; s < 2; ++s) {
    std::string k = qel::KeyListName(file.c_str(), s).GetString();
    std::string d = qel::DataIndexName(file.c_str(), s).GetString();
    if (NamedExists(qel::NamedKind::kMapping, k)) found += " mapping " + k;
    if (NamedExists(qel::NamedKind::kMapping, d)) found += " mapping " + d;
  }
  if (camera >= 0) {
    std::string c = qel::CameraRecordName(camera).GetString();
    if (NamedExists(qel::NamedKind::kMapping, c)) found += " camera record " + c;
  }
  return found;
}

inline int OpenDescriptors() {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// A write-access open of the file succeeds only when no handle of this or any
// other process still holds it for writing.
inline bool NobodyWrites(const std::string& path) {
  CFile f;
  CFileException e;
  if (!f.Open(path.c_str(), CFile::modeWrite | CFile::modeNoTruncate | CFile::shareDenyWrite, &e))
    return false;
  f.Close();
  return true;
}

// ---- Reading recordings back ------------------------------------------------------------

struct RawChunk {
  std::string id;
  std::size_t offset;
  DWORD size;
};

inline std::string IdAt(const Bytes& b, std::size_t off) {
  return std::string(reinterpret_cast<const char*>(b.data() + off), 4);
}

// The chunks that lie whole in [2048, end) of the file, walked one after the
// other with the pad byte after an odd payload; stops at the first chunk that
// does not fit or at "idx1".
inline std::vector<RawChunk> WalkMovi(const Bytes& b, std::size_t end) {
  std::vector<RawChunk> out;
  if (end > b.size()) end = b.size();
  std::size_t p = 2048;
  while (p + 8 <= end) {
    RawChunk c{IdAt(b, p), p, qel::GetLE32(b.data() + p + 4)};
    if (c.id == "idx1") break;
    if (p + 8 + static_cast<std::size_t>(c.size) > end) break;
    out.push_back(c);
    p += 8 + static_cast<std::size_t>(c.size) + (c.size & 1);
  }
  return out;
}

struct FoundFrame {
  std::string videoId;
  Bytes video;
  Bytes data;
};

// Video chunk followed by its private-data chunk ("00d?" then "01d?"); audio
// and GPS chunks between frames are stepped over.
inline std::vector<FoundFrame> FramesIn(const Bytes& b, const std::vector<RawChunk>& chunks) {
  std::vector<FoundFrame> frames;
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
    if (chunks[i].id.compare(0, 3, "00d") != 0) continue;
    if (chunks[i + 1].id.compare(0, 3, "01d") != 0) continue;
    auto payload = [&](const RawChunk& c) {
      return Bytes(b.begin() + static_cast<std::ptrdiff_t>(c.offset + 8),
                   b.begin() + static_cast<std::ptrdiff_t>(c.offset + 8 + c.size));
    };
    frames.push_back({chunks[i].id, payload(chunks[i]), payload(chunks[i + 1])});
    ++i;
  }
  return frames;
}

// Checks that a file is a finished recording (RIFF size, movi list, idx1 with
// one pair of entries per frame) and returns its frames; *why says what is
// wrong otherwise.
inline std::vector<FoundFrame> FinishedFrames(const Bytes& b, std::string* why) {
  why->clear();
  if (b.size() < 2056 || IdAt(b, 0) != "RIFF" || IdAt(b, 8) != "AVI ") {
    *why = "not a RIFF AVI file";
    return {};
  }
  const std::uint64_t riffEnd = 8ull + qel::GetLE32(b.data() + 4);
  if (riffEnd > b.size()) {
    *why = "RIFF size past the end of the file";
    return {};
  }
  if (IdAt(b, 2036) != "LIST" || IdAt(b, 2044) != "movi") {
    *why = "no movi list at 2036";
    return {};
  }
  const std::size_t moviEnd = 2044 + static_cast<std::size_t>(qel::GetLE32(b.data() + 2040));
  std::vector<RawChunk> chunks = WalkMovi(b, moviEnd);
  std::size_t after = chunks.empty() ? 2048
                                     : chunks.back().offset + 8 + chunks.back().size +
                                           (chunks.back().size & 1);
  if (after != moviEnd) {
    *why = "movi chunks end at " + std::to_string(after) + ", movi at " + std::to_string(moviEnd);
    return {};
  }
  if (moviEnd + 8 > b.size() || IdAt(b, moviEnd) != "idx1") {
    *why = "no idx1 after movi";
    return {};
  }
  std::vector<FoundFrame> frames = FramesIn(b, chunks);
  const DWORD idxSize = qel::GetLE32(b.data() + moviEnd + 4);
  if (idxSize / 32 < frames.size()) *why = "idx1 lists fewer entries than the file has frames";
  const DWORD total = qel::GetLE32(b.data() + 48);
  if (total != frames.size())
    *why = "dwTotalFrames " + std::to_string(total) + " for " + std::to_string(frames.size()) +
           " frames";
  return frames;
}

// The first difference between found and expected frames, or "" when the
// first `count` expected frames are there, in order, byte for byte.
inline std::string CompareFrames(const std::vector<FoundFrame>& found,
                                 const std::vector<ExpectedFrame>& expected, std::size_t count) {
  if (found.size() < count)
    return "only " + std::to_string(found.size()) + " of " + std::to_string(count) + " frames";
  for (std::size_t i = 0; i < count && i < expected.size(); ++i) {
    const std::string id = expected[i].key ? "00db" : "00dc";
    if (found[i].videoId != id) return "frame " + std::to_string(i) + " is " + found[i].videoId;
    if (found[i].video != expected[i].video)
      return "frame " + std::to_string(i) + ": video bytes differ";
    if (found[i].data != expected[i].data)
      return "frame " + std::to_string(i) + ": private data differs";
  }
  return "";
}

// ---- qelavi ---------------------------------------------------------------------------

inline std::string QelaviPath() { return std::string(QEL_BINARY_DIR) + "/tools/qelavi"; }
inline bool HaveQelavi() { return qeltest::FileExists(QelaviPath()); }

inline int RunRepair(const std::string& path, std::string* out) {
  return qeltest::RunCommand(qeltest::ShellQuote(QelaviPath()) + " repair " +
                                 qeltest::ShellQuote(path),
                             out);
}

// ---- Child-to-parent text over a one-byte pipe ---------------------------------------------

inline void SendLine(qeltest::Pipe& p, const std::string& s) {
  for (char c : s) p.Send(c == '\n' ? ' ' : c);
  p.Send('\n');
}

// Reads up to '\n'; false on time-out or end of file before it.
inline bool ReceiveLine(qeltest::Pipe& p, std::string* s, int timeoutMs = 60000) {
  s->clear();
  char c;
  while (p.Receive(&c, timeoutMs)) {
    if (c == '\n') return true;
    s->push_back(c);
  }
  return false;
}

}  // namespace rel

#endif  // QEL_TESTS_RELIABILITY_UTIL_H_
