// What the library's fuzz targets share (fuzz/*_case.h hold the targets'
// bodies): a workspace of files and named objects in memory or on disk, the
// live-index segments of a recording, an independent walk of a file's
// chunks, the reading of every frame a reader offers, and a small recording
// from the recording writer. The libFuzzer programs in fuzz/ and the
// regression suite (tests/fuzz_regression_test.cc) use the same code.
//
// Each body takes the input bytes, drives the library the way a player or a
// host would, and returns an empty string when everything held, else a
// description of the first consistency check that failed. A crash, an
// out-of-bounds access or a leak is caught by the sanitizers around it.
//
// Only library headers, the in-memory environment of the test support and
// the standard library are used here.
#ifndef QEL_FUZZ_SUPPORT_HARNESS_H_
#define QEL_FUZZ_SUPPORT_HARNESS_H_

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "boundary/interfaces.h"
#include "common/le.h"
#include "legacy/QelEditAVI.h"
#include "platform/file.h"
#include "platform/sync.h"
#include "reader/QelReadAVICore.h"
#include "share/ShareMem.h"
#include "share/share_layout.h"
#include "support/mem_env.h"
#include "support/mem_objects.h"
#include "writer/QelEditAVICore.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QELFUZZ_ASAN 1
#endif
#endif
#if !defined(QELFUZZ_ASAN) && defined(__SANITIZE_ADDRESS__)
#define QELFUZZ_ASAN 1
#endif
#if QELFUZZ_ASAN
#include <sanitizer/asan_interface.h>
#endif

// The checks of the harness are not what is being fuzzed: under the fuzzer
// they carry no coverage instrumentation, which would only slow them and
// steer the fuzzer towards the harness's own branches.
#if defined(__clang__)
#define QELFUZZ_HARNESS __attribute__((no_sanitize("coverage")))
#else
#define QELFUZZ_HARNESS
#endif

namespace qelfuzz {

using Bytes = std::vector<std::uint8_t>;

inline std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

inline bool WriteBytes(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (size) out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

inline Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Keeps the library's freed blocks for the next allocation of the same size
// and alignment instead of giving them back: a writer's Init allocates and
// clears over half a megabyte, and fresh pages for each input cost more than
// the input itself. A kept block is poisoned under AddressSanitizer until it
// is handed out again, so a use after free is still caught; only blocks of
// exactly the size asked for are reused, so the redzones around them stay.
class BlockPool final : public qel::EnvWrapper {
 public:
  BlockPool() : qel::EnvWrapper(qel::Env::Default()) {}
  ~BlockPool() override {
    for (auto& [key, blocks] : free_)
      for (void* p : blocks) {
        Unpoison(p, key.first);
        target()->Free(p);
      }
  }
  void* Allocate(std::size_t size, std::size_t alignment) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = free_.find({size, alignment});
    if (it != free_.end() && !it->second.empty()) {
      void* p = it->second.back();
      it->second.pop_back();
      kept_ -= size;
      Unpoison(p, size);
      sizes_[p] = {size, alignment};
      return p;
    }
    void* p = target()->Allocate(size, alignment);
    if (p) sizes_[p] = {size, alignment};
    return p;
  }
  void Free(void* p) override {
    if (!p) return;
    std::lock_guard<std::mutex> g(mu_);
    auto it = sizes_.find(p);
    if (it == sizes_.end()) return target()->Free(p);
    const Key key = it->second;
    sizes_.erase(it);
    std::vector<void*>& blocks = free_[key];
    if (blocks.size() >= kBlocksPerSize || kept_ + key.first > kMaxKeptBytes) return target()->Free(p);
    Poison(p, key.first);
    blocks.push_back(p);
    kept_ += key.first;
  }

 private:
  using Key = std::pair<std::size_t, std::size_t>;
  static constexpr std::size_t kBlocksPerSize = 8;
  static constexpr std::size_t kMaxKeptBytes = std::size_t{64} << 20;
  static void Poison(void* p, std::size_t n) {
#if QELFUZZ_ASAN
    __asan_poison_memory_region(p, n);
#else
    (void)p, (void)n;
#endif
  }
  static void Unpoison(void* p, std::size_t n) {
#if QELFUZZ_ASAN
    __asan_unpoison_memory_region(p, n);
#else
    (void)p, (void)n;
#endif
  }
  std::mutex mu_;
  std::map<Key, std::vector<void*>> free_;
  std::map<void*, Key> sizes_;
  std::size_t kept_ = 0;
};

// A buffer handed out again and again at the length asked for, so that a
// payload of a megabyte does not cost a fresh allocation (and its pages) each
// time. Under AddressSanitizer every byte past the length asked for is
// poisoned until the next request, so a write or read past it is caught as
// it would be past a block of exactly that length.
class Scratch {
 public:
  Scratch() = default;
  ~Scratch() { Expose(capacity_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  // n bytes, each set to fill; nullptr when memory runs out.
  std::uint8_t* Get(std::size_t n, std::uint8_t fill) {
    std::uint8_t* p = Raw(n);
    if (p && n) std::memset(p, fill, n);
    return p;
  }
  // n bytes of whatever an earlier request left there.
  std::uint8_t* Raw(std::size_t n) {
    if (n > capacity_ || !block_) {
      Expose(capacity_);
      const std::size_t want = std::max<std::size_t>(n, 64);
      block_.reset(new (std::nothrow) std::uint8_t[want]);
      capacity_ = block_ ? want : 0;
      exposed_ = capacity_;
      if (!block_) return nullptr;
    }
    Expose(n);
    return block_.get();
  }

 private:
  // Makes exactly the first n bytes addressable; only the bytes between the
  // old and the new length change state.
  void Expose(std::size_t n) {
#if QELFUZZ_ASAN
    if (!block_) return;
    if (n > exposed_) __asan_unpoison_memory_region(block_.get() + exposed_, n - exposed_);
    if (n < exposed_) __asan_poison_memory_region(block_.get() + n, exposed_ - n);
#endif
    exposed_ = n;
  }
  std::unique_ptr<std::uint8_t[]> block_;
  std::size_t capacity_ = 0;
  std::size_t exposed_ = 0;  // the addressable bytes from the start
};

// Where a case keeps its files and named objects. In memory (the fuzz
// programs: a MemEnv holds every file and a MemObjects every event, mutex and
// segment the library and the case touch, so an input costs no system call
// for them), or in a real directory with objects in shared memory (the
// regression suite: the same inputs through real files and real objects).
// Either way, unless the caller already chose one, an object namespace of its
// own, so that fuzzing runs and test runs never meet each other's named
// objects.
class Workspace {
 public:
  enum InMemoryTag { kInMemory };
  // A directory of its own under the temporary directory, removed with it.
  explicit Workspace(const std::string& tag) {
    dir_ = std::filesystem::temp_directory_path() / ("qelfuzz-" + Unique(tag));
    std::filesystem::create_directories(dir_);
  }
  // Files in memory, under a directory name that exists nowhere on disk, and
  // named objects in memory; they are the library's environment while the
  // workspace lives.
  Workspace(const std::string& tag, InMemoryTag) : owned_(false) {
    dir_ = std::filesystem::path("/qelfuzz-memory") / Unique(tag);
    pool_ = std::make_unique<BlockPool>();
    mem_ = std::make_unique<qeltest::MemEnv>(pool_.get());
    objects_ = std::make_unique<qeltest::MemObjects>(mem_.get());
    objects_->Install();
  }
  // In a directory the caller owns (a test's temporary directory), which is
  // left in place.
  Workspace(const std::string& tag, const std::string& dir) : dir_(dir), owned_(false) {
    (void)tag;
  }
  ~Workspace() {
    std::error_code ec;
    if (owned_) std::filesystem::remove_all(dir_, ec);
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // The in-memory files, or nullptr for a workspace on disk.
  qeltest::MemEnv* memory() const { return mem_.get(); }

  bool Put(const std::string& path, const std::uint8_t* data, std::size_t size) {
    if (!mem_) return WriteBytes(path, data, size);
    mem_->SetFile(path, data, size);
    return true;
  }
  Bytes Get(const std::string& path) const {
    if (!mem_) return ReadBytes(path);
    auto b = mem_->GetFile(path);
    return b ? *b : Bytes();
  }

 private:
  static std::string Unique(const std::string& tag) {
    std::random_device rd;
    const std::string unique = tag + "-" + std::to_string(rd()) + std::to_string(rd());
    if (!std::getenv("QEL_OBJECT_NAMESPACE")) setenv("QEL_OBJECT_NAMESPACE", unique.c_str(), 1);
    return unique;
  }
  std::filesystem::path dir_;
  bool owned_ = true;
  std::unique_ptr<BlockPool> pool_;
  std::unique_ptr<qeltest::MemEnv> mem_;
  std::unique_ptr<qeltest::MemObjects> objects_;  // goes first: it wraps mem_
};

// The name of the objects of the recording at path: its device and inode,
// asked through the library's environment (the workspace may keep its files
// in memory). A missing file is created empty; inputs are later written into
// it, keeping its inode.
inline std::string RecordingNameOf(const std::string& path) {
  CFile f;
  if (!f.Open(path.c_str(), CFile::modeRead | CFile::shareDenyNone) &&
      !f.Open(path.c_str(), CFile::modeWrite | CFile::modeCreate | CFile::modeNoTruncate))
    return "NO_FILE";
  CString name;
  return qel::RecordingNameOf(f, &name) ? name.str() : std::string("NO_FILE");
}

// Stands in for the writer of a recording: its FileOpen event (signalled) and
// its named mutex, so that the reader's Open finds the file being recorded.
class LiveObjects {
 public:
  explicit LiveObjects(const std::string& path)
      : name_(RecordingNameOf(path)),
        event_(TRUE, TRUE, Upper(name_ + "_FileOpen").c_str()),
        mutex_(FALSE, name_.c_str()) {}
  bool Valid() const { return event_.IsValid() && mutex_.IsValid(); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  CEvent event_;
  CMutex mutex_;
};

// The segments of a live index, created for one input and removed with it.
class Segments {
 public:
  explicit Segments(const std::string& path) : name_(RecordingNameOf(path)) {}
  BYTE* Create(bool keyList, DWORD segment, DWORD size) {
    const std::string kind = keyList ? "_KEYLIST" : "_DATAINDEX";
    auto mem = std::make_unique<CShareMem>();
    BYTE* view = mem->Create(Upper(name_ + kind + std::to_string(segment)).c_str(), size,
                             FILE_MAP_WRITE);
    if (!view) return nullptr;
    std::memset(view, 0, size);
    held_.push_back(std::move(mem));
    return view;
  }

 private:
  std::string name_;
  std::vector<std::unique_ptr<CShareMem>> held_;
};

// Segments by slot, each kept (and cleared) for the next input that asks for
// it at the same size: creating a named segment costs more than reading it.
// The reader only reads segments, so a kept one is cleared by zeroing again
// the ranges the last input wrote (Patch), not the whole segment.
class SegmentSlots {
 public:
  SegmentSlots(const std::string& fileName, std::size_t slots) : name_(fileName), slots_(slots) {}
  // A cleared segment of `size` bytes in the slot; nullptr when it cannot be
  // created.
  BYTE* Get(std::size_t slot, bool keyList, DWORD segment, DWORD size) {
    Slot& s = slots_[slot];
    if (s.mem && s.size == size) {
      for (const auto& [off, len] : s.written) std::memset(s.view + off, 0, len);
      s.written.clear();
      return s.view;
    }
    Drop(slot);
    const std::string kind = keyList ? "_KEYLIST" : "_DATAINDEX";
    auto mem = std::make_unique<CShareMem>();
    BYTE* view = mem->Create(Upper(name_ + kind + std::to_string(segment)).c_str(), size,
                             FILE_MAP_WRITE);
    if (!view) return nullptr;
    // A new segment is zeroed (the slot's earlier one, and its name, went
    // with Drop).
    s.mem = std::move(mem);
    s.view = view;
    s.size = size;
    s.written.clear();
    return view;
  }
  // Copies n bytes into the slot's segment at off (inside the segment).
  void Patch(std::size_t slot, std::size_t off, const std::uint8_t* data, std::size_t n) {
    Slot& s = slots_[slot];
    std::memcpy(s.view + off, data, n);
    s.written.emplace_back(off, n);
  }
  void Drop(std::size_t slot) { slots_[slot] = Slot{}; }

 private:
  struct Slot {
    std::unique_ptr<CShareMem> mem;
    BYTE* view = nullptr;
    DWORD size = 0;
    std::vector<std::pair<std::size_t, std::size_t>> written;
  };
  std::string name_;
  std::vector<Slot> slots_;
};

// The index a scan of the movi list must build, walked here independently of
// the reader: frames of a video chunk ("00db"/"00dc"), a private-data chunk
// ("01db"/"01dc") and an optional GPS chunk ("02db"/"02dc"), each padded to
// an even length; a frame counts only when the id that follows it, or its
// whole GPS chunk, lies below the length.
struct ScanResult {
  std::vector<DataIndexRecord> records;
  std::vector<DWORD> keys;
  bool gps = false;
};

QELFUZZ_HARNESS inline ScanResult ReferenceScan(const Bytes& file) {
  ScanResult out;
  const std::uint64_t length = file.size();
  std::uint64_t pos = 2048;
  auto room = [&](std::uint64_t k) { return pos + k < length; };
  auto read32 = [&]() {
    const DWORD v = qel::GetLE32(&file[static_cast<std::size_t>(pos)]);
    pos += 4;
    return v;
  };
  auto skip = [&](DWORD n) {
    if (!room(n)) return false;
    if ((n & 1) && !room(std::uint64_t{n} + 1)) return false;
    pos += n + (n & 1);
    return true;
  };
  auto is = [](DWORD id, const char* a, const char* b) {
    return id == qel::MakeFourCC(a[0], a[1], a[2], a[3]) || id == qel::MakeFourCC(b[0], b[1], b[2], b[3]);
  };
  if (!room(4)) return out;
  std::uint64_t start = pos;
  DWORD id = read32();
  for (;;) {
    if (!is(id, "00db", "00dc")) break;
    const bool key = id == qel::MakeFourCC('0', '0', 'd', 'b');
    if (!room(4)) break;
    const DWORD v = read32();
    if (!skip(v) || !room(4)) break;
    id = read32();
    if (!is(id, "01db", "01dc") || !room(4)) break;
    const DWORD d = read32();
    if (!skip(d) || !room(4)) break;
    id = read32();
    DWORD g = 0;
    const bool gps = is(id, "02db", "02dc");
    if (gps) {
      if (!room(4)) break;
      g = read32();
      if (!skip(g)) break;
    }
    if (key) out.keys.push_back(static_cast<DWORD>(out.records.size()));
    out.records.push_back({static_cast<DWORD>(start), v, d, g});
    if (gps) {
      out.gps = true;
      if (!room(4)) break;
      start = pos;
      id = read32();
    } else {
      start = pos - 4;
    }
  }
  return out;
}

// Where the payload of one stream of a record lies in the file.
inline std::uint64_t PayloadPos(const DataIndexRecord& r, LONG stream) {
  // In 64 bits: a hostile size near 2^32 plus its pad byte must not wrap.
  std::uint64_t at = std::uint64_t{r.dwOffset} + 8;
  if (stream >= 1) at += std::uint64_t{r.dwVideoSize} + (r.dwVideoSize & 1) + 8;
  if (stream >= 2) at += std::uint64_t{r.dwDataSize} + (r.dwDataSize & 1) + 8;
  return at;
}

// The first record from `from` on (below `end`) that holds something, or
// end: the reader's pages in the order FindRecord counts them. Reads only
// inside the pages, so it needs no sanitizer checks of its own.
#if defined(__clang__)
__attribute__((no_sanitize("address", "undefined")))
#endif
QELFUZZ_HARNESS inline DWORD NextHoldingRecord(const std::vector<const DataIndexPage*>& pages,
                                               DWORD from, DWORD end) {
  for (DWORD i = from; i < end;) {
    const std::size_t page = i / kDataIndexPageRecords;
    if (page >= pages.size()) return end;
    const DataIndexRecord* records = pages[page]->records;
    const DWORD stop = static_cast<DWORD>(
        std::min<std::uint64_t>(end, (std::uint64_t{page} + 1) * kDataIndexPageRecords));
    for (; i < stop; ++i) {
      const DataIndexRecord& r = records[i % kDataIndexPageRecords];
      if (r.dwOffset | r.dwVideoSize | r.dwDataSize | r.dwGpsSize) return i;
    }
  }
  return end;
}

// What the reader says about one open recording, checked against the bytes
// of the file (as it was at Open) and against itself: counts, the key list
// and its capacity rule, and every payload, read in the player's order and
// again backwards, compared with the file's bytes where its record puts it.
QELFUZZ_HARNESS inline std::string ReadEverything(CQelReadAVICore* core, const Bytes& file) {
  CQelReadAVI* reader = core;
  // The first call may replace a live index without key frames by a scan;
  // from then on the counts stand.
  LONG keys = 0;
  if (reader->GetKeyFrameList(&keys, nullptr) != 1) return "GetKeyFrameList without a list failed";
  DWORD frames = 0;
  if (reader->GetFrameCount(&frames) != 1) return "GetFrameCount failed on an open recording";
  if (reader->GetKeyFrameList(&keys, nullptr) != 1) return "GetKeyFrameList without a list failed";
  DWORD again = 0;
  if (reader->GetFrameCount(&again) != 1 || again != frames) return "frame count changed";
  if (keys < 0) return "negative key count";
  // A hostile live index may claim more than any list a player would offer.
  constexpr LONG kMaxList = 1 << 16;
  // The buffers are kept from input to input (see Scratch): a list of 64 Ki
  // entries or a payload of a megabyte would otherwise cost fresh pages each
  // time.
  thread_local Scratch listBytes, payloadBytes;
  const std::size_t listSize = static_cast<std::size_t>(std::min(keys, kMaxList)) + 1;
  // Only the entry past the count is looked at (the reader must not write
  // it); the entries below it are the reader's to fill.
  auto* list = reinterpret_cast<DWORD*>(listBytes.Raw(listSize * sizeof(DWORD)));
  if (!list) return "";
  list[listSize - 1] = 0xFFFFFFFFu;
  LONG cap = static_cast<LONG>(listSize);
  const LONG listResult = reader->GetKeyFrameList(&cap, list);
  if (keys == 0) {
    // Nothing was found: every call scans again and finds nothing again.
    if (listResult != 1 || cap != 0) return "second scan disagrees with the first";
  } else if (keys < kMaxList) {
    if (listResult != 1 || cap != keys) return "key list result differs from its count";
    if (list[static_cast<std::size_t>(keys)] != 0xFFFFFFFFu) return "key list written past its count";
  } else if (listResult != -1) {
    return "a too small key list was accepted";
  }
  LONG small = keys > 0 ? keys - 1 : 0;
  if (keys > 0 && reader->GetKeyFrameList(&small, list) != -1)
    return "key list one entry short was accepted";

  // A hostile live index may count up to 2^32 records; the frames past the
  // pages held are refused without a read, so a sample of them suffices.
  // Records that hold nothing read alike: beyond the first frames the walk
  // takes every record that holds something (wherever the input put it) and
  // the one after it, up to 1000, then the records around the page
  // boundaries and the end of the count.
  // The walk looks at the reader's pages itself (FindRecord's way: page
  // i / kDataIndexPageRecords, record i % kDataIndexPageRecords) and steps
  // over runs of empty records at once: a hostile count makes tens of
  // thousands of them.
  // Kept from input to input with their capacity, like the buffers above.
  thread_local std::vector<const DataIndexPage*> pages;
  thread_local std::vector<DWORD> walk, order;
  pages.clear();
  walk.clear();
  order.clear();
  for (const DataIndexPage* p = core->m_pIndexHead; p; p = p->next) pages.push_back(p);
  bool previous = false;
  for (DWORD i = 0; i < frames && walk.size() < 1000; ++i) {
    if (i >= 16 && !previous) {
      i = NextHoldingRecord(pages, i, frames);
      if (i >= frames) break;
    }
    const DataIndexRecord* r = i / kDataIndexPageRecords < pages.size()
                                   ? &pages[i / kDataIndexPageRecords]->records[i % kDataIndexPageRecords]
                                   : nullptr;
    const bool holds = r && (r->dwOffset || r->dwVideoSize || r->dwDataSize || r->dwGpsSize);
    if (i < 16 || holds || previous) walk.push_back(i);
    previous = holds;
  }
  order.assign(walk.begin(), walk.end());
  for (DWORD probe : {frames - 2, frames - 1, frames, frames + 1, DWORD{8999}, DWORD{9000},
                      DWORD{9001}, DWORD{17999}, DWORD{18000}, DWORD{0xFFFFFFFFu}})
    order.push_back(probe);
  order.insert(order.end(), walk.rbegin(), walk.rend());

  for (DWORD i : order) {
    for (LONG stream = 0; stream <= 3; ++stream) {
      DWORD size = 0xFFFFFFFFu;
      const LONG q = reader->ReadFrame(stream, i, &size, nullptr);
      if (q != 1) {
        if (q != 0) return "ReadFrame without a buffer gave " + std::to_string(q);
        continue;
      }
      if (stream == 3) return "ReadFrame accepted stream 3";
      if (i >= frames) return "ReadFrame accepted a frame past the count";
      const DataIndexRecord* rec = core->FindRecord(i);
      if (!rec) return "ReadFrame answered for a record without a page";
      const DWORD want = stream == 0 ? rec->dwVideoSize : stream == 1 ? rec->dwDataSize : rec->dwGpsSize;
      if (size != want) return "ReadFrame size differs from the record";
      // A hostile record may name any size; a player's buffer is bounded.
      constexpr DWORD kMaxPayload = 1 << 20;
      if (size > kMaxPayload) {
        DWORD cap2 = 64;
        std::uint8_t smallBuf[64];
        if (reader->ReadFrame(stream, i, &cap2, smallBuf) != -1 || cap2 != size)
          return "a too small buffer was accepted";
        continue;
      }
      // A payload larger than the file is refused or reported below whatever
      // the buffer holds; only one that can lie in the file is compared.
      std::uint8_t* buf = size < file.size() ? payloadBytes.Get(std::size_t{size} + 1, 0xA5)
                                             : payloadBytes.Raw(std::size_t{size} + 1);
      if (!buf) return "";
      DWORD got = size + 1;
      const LONG r = reader->ReadFrame(stream, i, &got, buf);
      const std::uint64_t at = PayloadPos(*rec, stream);
      const bool inFile = at + size <= file.size();
      // A payload is handed out only behind a chunk header of its stream and
      // its length.
      bool headerFits = false;
      if (inFile && at >= 8) {
        const char* h = reinterpret_cast<const char*>(&file[static_cast<std::size_t>(at - 8)]);
        const bool idFits = h[0] == '0' && (h[2] == 'd') && (h[3] == 'b' || h[3] == 'c') &&
                            (stream == 0 ? h[1] == '0' : stream == 1 ? h[1] == '1'
                                                                     : h[1] == '2' || h[1] == '3');
        headerFits = idFits && qel::GetLE32(reinterpret_cast<const BYTE*>(h) + 4) == size;
      }
      if (r == 0) {
        if (inFile && headerFits && at + size <= core->m_dwFileLength &&
            at + size + 8 < 0xFFFFFFFFull)
          return "ReadFrame refused a payload that lies in the file (frame " + std::to_string(i) +
                 ", stream " + std::to_string(stream) + ")";
        continue;
      }
      if (r != 1 || got != size) return "ReadFrame with room disagrees with its size";
      if (!inFile) return "ReadFrame delivered a payload from beyond the end of the file";
      if (!headerFits) return "ReadFrame delivered a payload without its chunk header";
      if (size == 0) {
        if (buf[0] != 0) return "empty payload without a zero first byte";
      } else if (std::memcmp(buf, &file[static_cast<std::size_t>(at)], size) != 0) {
        return "ReadFrame delivered other bytes than the file holds (frame " + std::to_string(i) +
               ", stream " + std::to_string(stream) + ")";
      } else if (buf[size] != 0xA5) {
        return "ReadFrame wrote past the payload";
      }
    }
  }
  return "";
}

// A small finished recording with GPS, from the recording writer.
inline bool RecordSmallFile(const std::string& path, int frames, bool gps) {
  CQelEditAVICore w;
  if (!w.Init() || !w.OpenFile(path.c_str(), false, false)) return false;
  DWORD gpsInfo[6] = {1, 10, 0, 0, 0, 0};
  if (!w.SetFormat(64, 48, static_cast<LONG>(qel::MakeFourCC('M', 'J', 'P', 'G')), 1, 10,
                   gps ? QEA_FLAG_GPS : 0, nullptr, gps ? gpsInfo : nullptr, nullptr))
    return false;
  for (int i = 0; i < frames; ++i) {
    Bytes v(static_cast<std::size_t>(60 + 13 * i), static_cast<std::uint8_t>(i));
    Bytes d(static_cast<std::size_t>(5 + i % 4), static_cast<std::uint8_t>(0x80 + i));
    if (!w.WriteData(i % 3 == 0, v.data(), static_cast<LONG>(v.size()), d.data(),
                     static_cast<LONG>(d.size())))
      return false;
    if (gps) {
      Bytes g(static_cast<std::size_t>(11 + i % 2), static_cast<std::uint8_t>(0x30 + i));
      if (!w.ExCommand(QEA_EXCMD_GPS_DATA, static_cast<LONG>(g.size()), g.data(), 0)) return false;
    }
  }
  w.CloseFile();
  w.Release();
  return true;
}


}  // namespace qelfuzz

#endif  // QEL_FUZZ_SUPPORT_HARNESS_H_
