// FileReader's read-ahead window: inside a ReadAhead, small reads are
// answered from a window of the file read at once. Every read must give what
// a read of the file itself gives (views of a planned repair and zeros past
// the end included), a failed read of the file must fail the read that needed
// it and no other, and no read after the window is dropped may see bytes kept
// from before (a file being recorded changes under its readers).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/le.h"
#include "recording/avi_file.h"
#include "support/files.h"
#include "support/forwarding_files.h"
#include "support/test_env.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qeltest::Pattern;
using qelavi::FileReader;

// The disk, counting reads, giving at most `chunk` bytes a read (0: all),
// and failing the nth read (from 1) with EIO, once.
class CountingFiles final : public qeltest::ForwardingFiles {
 public:
  CountingFiles() { qelavi::SetCurrentFiles(this); }
  ~CountingFiles() override { qelavi::SetCurrentFiles(nullptr); }
  void Reset(std::size_t chunk = 0, std::uint64_t failRead = 0) {
    chunk_ = chunk;
    fail_ = failRead;
    reads_ = 0;
  }
  std::uint64_t reads() const { return reads_; }

  std::int64_t ReadAt(int fd, void* out, std::size_t count, std::uint64_t offset) override {
    if (++reads_ == fail_) return -EIO;
    return target_->ReadAt(fd, out, chunk_ ? std::min(count, chunk_) : count, offset);
  }

 private:
  std::size_t chunk_ = 0;
  std::uint64_t fail_ = 0, reads_ = 0;
};

class FileReaderTest : public qeltest::QelTest {
 protected:
  CountingFiles files_;
};

// Every offset and count around the window's edges, the file's end and the
// view's patches, in an order that makes the window move back and forth:
// the same answer and the same bytes with the window as without it.
TEST_F(FileReaderTest, ReadsInsideTheWindowAreTheFilesBytes) {
  const std::string path = Path("f.bin");
  qeltest::WriteFileBytes(path, Pattern(9000));
  struct View {
    const char* what;
    bool set;
    std::uint64_t size;
    std::vector<qelavi::Patch> patches;
  };
  const View kViews[] = {
      {"the file as it is", false, 0, {}},
      {"lengthened, patched across the window's edge and the file's end", true, 9500,
       {{100, {1, 2, 3}}, {4094, {9, 9, 9, 9, 9, 9}}, {8998, Bytes(10, 0xEE)}}},
      {"cut short, patched", true, 5000, {{4095, {0xAB}}, {4999, {0xCD}}}},
  };
  const std::uint64_t kOffsets[] = {8995, 0, 4097, 1, 511, 9400, 512, 4090, 4095, 4096,
                                    8190, 8999, 9000, 4600, 2047, 3};
  const std::size_t kCounts[] = {0, 1, 4, 8, 100, 600, 2048, 2049, 4096, 5000};
  for (const std::size_t chunk : {std::size_t{0}, std::size_t{700}}) {
    files_.Reset(chunk);
    for (const View& v : kViews) {
      SCOPED_TRACE(std::string(v.what) + (chunk ? ", short reads" : ""));
      FileReader direct, ahead;
      std::string error;
      ASSERT_TRUE(direct.Open(path, &error)) << error;
      ASSERT_TRUE(ahead.Open(path, &error)) << error;
      if (v.set) {
        direct.SetView(v.size, v.patches);
        ahead.SetView(v.size, v.patches);
      }
      FileReader::ReadAhead window(ahead);
      for (const std::size_t count : kCounts)
        for (const std::uint64_t offset : kOffsets) {
          Bytes want(count + 1, 0x11), got(count + 1, 0x22);
          const bool wantOk = direct.ReadAt(offset, want.data(), count);
          const bool gotOk = ahead.ReadAt(offset, got.data(), count);
          ASSERT_EQ(gotOk, wantOk) << "offset " << offset << " count " << count;
          if (wantOk)
            ASSERT_TRUE(std::equal(want.begin(), want.begin() + count, got.begin()))
                << "offset " << offset << " count " << count;
          ASSERT_EQ(got[count], 0x22) << "wrote past the read at " << offset;
        }
      EXPECT_FALSE(ahead.failed());
    }
  }
}

// The window is the point: the fields of a header cost one read of the file
// inside it, one read each outside.
TEST_F(FileReaderTest, FieldsInsideTheWindowCostOneReadOfTheFile) {
  const std::string path = Path("f.bin");
  qeltest::WriteFileBytes(path, Pattern(3000));
  FileReader r;
  std::string error;
  ASSERT_TRUE(r.Open(path, &error)) << error;
  std::uint32_t v = 0;
  files_.Reset();
  {
    FileReader::ReadAhead window(r);
    for (std::uint64_t at = 0; at < 400; at += 4) ASSERT_TRUE(r.ReadLE32(at, &v));
  }
  EXPECT_EQ(files_.reads(), 1u);
  files_.Reset();
  for (std::uint64_t at = 0; at < 400; at += 4) ASSERT_TRUE(r.ReadLE32(at, &v));
  EXPECT_EQ(files_.reads(), 100u);
}

// Bytes that change on disk are seen by every read once the window that
// held them is dropped: when the ReadAhead ends, on a new Open and on a new
// view.
TEST_F(FileReaderTest, NoReadAfterTheWindowSeesBytesKeptFromBefore) {
  const std::string path = Path("growing.avi");
  Bytes file = Pattern(4000);
  qeltest::WriteFileBytes(path, file);
  FileReader r;
  std::string error;
  ASSERT_TRUE(r.Open(path, &error)) << error;
  std::uint32_t v = 0;
  std::uint32_t stamp = 1;
  auto rewrite = [&] {
    ++stamp;
    qel::PutLE32(&file[4], stamp);
    qeltest::WriteFileBytes(path, file);
  };
  {
    FileReader::ReadAhead window(r);
    ASSERT_TRUE(r.ReadLE32(0, &v));
  }
  rewrite();
  ASSERT_TRUE(r.ReadLE32(4, &v));
  EXPECT_EQ(v, stamp) << "a read after the window ended";
  {
    FileReader::ReadAhead window(r);
    ASSERT_TRUE(r.ReadLE32(0, &v));
    {
      FileReader::ReadAhead inner(r);
      ASSERT_TRUE(r.ReadLE32(8, &v));
    }
    rewrite();
    ASSERT_TRUE(r.Open(path, &error)) << error;
    ASSERT_TRUE(r.ReadLE32(4, &v));
    EXPECT_EQ(v, stamp) << "a read after a new Open";
    rewrite();
    r.SetView(4000, {});
    ASSERT_TRUE(r.ReadLE32(4, &v));
    EXPECT_EQ(v, stamp) << "a read after a new view";
  }
  rewrite();
  {
    FileReader::ReadAhead window(r);
    ASSERT_TRUE(r.ReadLE32(4, &v));
    EXPECT_EQ(v, stamp) << "a read in a new window";
  }
}

// A read of the file that fails while the window is filled fails the read
// that needed its bytes, and is remembered; one that fails past them only
// ends the window there, as a read of just those bytes would not have made it.
TEST_F(FileReaderTest, AFailedFillFailsOnlyTheReadThatNeededIt) {
  const std::string path = Path("f.bin");
  qeltest::WriteFileBytes(path, Pattern(3000));
  std::uint32_t v = 0;
  std::string error;
  {
    FileReader r;
    ASSERT_TRUE(r.Open(path, &error)) << error;
    FileReader::ReadAhead window(r);
    files_.Reset(100, 1);  // the first read of the window fails
    EXPECT_FALSE(r.ReadLE32(40, &v));
    EXPECT_TRUE(r.failed());
    EXPECT_NE(r.failure().find(path), std::string::npos) << r.failure();
  }
  {
    FileReader r;
    ASSERT_TRUE(r.Open(path, &error)) << error;
    FileReader::ReadAhead window(r);
    files_.Reset(100, 2);  // the window's first 100 bytes come, the rest fails
    ASSERT_TRUE(r.ReadLE32(40, &v));
    EXPECT_EQ(v, qel::GetLE32(&Pattern(3000)[40]));
    EXPECT_FALSE(r.failed());
    ASSERT_TRUE(r.ReadLE32(150, &v));  // read again, now without a fault
    EXPECT_EQ(v, qel::GetLE32(&Pattern(3000)[150]));
    EXPECT_FALSE(r.failed());
  }
}

}  // namespace
