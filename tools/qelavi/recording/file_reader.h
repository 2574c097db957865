// Reading a recording's bytes: a file opened through the current Files, read
// at offsets with a read-ahead window, and seen through a view of the bytes a
// repair would leave.
#ifndef QELAVI_RECORDING_FILE_READER_H_
#define QELAVI_RECORDING_FILE_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qelavi {

// Bytes laid over a file's own by a FileReader view.
struct Patch {
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> bytes;
};

// Reads a file through the current Files (support/files.h). A read that
// fails (an I/O error, not the end of the file) is remembered: from then on
// failed() is true and failure() says why, and the parsers below report it
// as their error instead of taking the file for a short one.
class FileReader {
 public:
  // While one lives, small reads are answered from a window of the file read
  // ahead at once (kWindow bytes from the 512-byte boundary at or before the
  // read), instead of a call of the Files for every 4-byte field. The window
  // is dropped when the outermost one ends: reads after it see the file as
  // it is then, never bytes kept from before (a file being recorded changes
  // under its readers). The parsers below hold one for the span of a call.
  class ReadAhead {
   public:
    explicit ReadAhead(FileReader& r) : r_(r), outer_(r.readAhead_) { r.readAhead_ = true; }
    ~ReadAhead() {
      r_.readAhead_ = outer_;
      if (!outer_) r_.windowLength_ = 0;
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

   private:
    FileReader& r_;
    bool outer_;
  };
  static constexpr std::size_t kWindow = 4096;

  FileReader() = default;
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  bool Open(const std::string& path, std::string* error);
  // The regular file `relative` names beneath the directory `root`, reached
  // without following any link (Files::OpenReadBeneath). *refused is set
  // when a link or a way out of the directory is what stood in the way.
  bool OpenBeneath(const std::string& root, const std::string& relative, std::string* error,
                   bool* refused = nullptr);
  // Takes the file's size anew, through the descriptor it has open: a
  // recording being written has grown.
  bool Refresh(std::string* error);
  // From now on reads see the file as it would be after cutting or extending
  // it to `size` (zeros past its end) and writing the patches over it: what a
  // repair would leave, read before anything is written.
  void SetView(std::uint64_t size, std::vector<Patch> patches);
  std::uint64_t size() const { return size_; }
  // When the open file last changed (Files::ModifiedNs); 0 when unknown.
  std::int64_t ModifiedNs() const;
  // The open file's inode number (Files::Inode); 0 when unknown.
  std::uint64_t Inode() const;
  // Reads exactly count bytes at offset; false when the file is shorter.
  bool ReadAt(std::uint64_t offset, void* out, std::size_t count);
  bool ReadLE32(std::uint64_t offset, std::uint32_t* v);
  std::vector<std::uint8_t> ReadBytes(std::uint64_t offset, std::size_t count, bool* ok);
  bool failed() const { return readError_ != 0; }
  std::string failure() const;

 private:
  void Close();
  bool Opened(int fd, std::string* error);
  // count bytes of the file itself at offset, all inside fileSize_.
  bool ReadFile(std::uint64_t offset, std::uint8_t* dst, std::uint64_t count);
  bool ReadDirect(std::uint64_t offset, std::uint8_t* dst, std::uint64_t count);
  int fd_ = -1;
  int readError_ = 0;
  std::string path_;
  std::uint64_t size_ = 0;      // as reads see it
  std::uint64_t fileSize_ = 0;  // as on disk
  std::vector<Patch> patches_;
  bool readAhead_ = false;
  std::uint64_t windowOffset_ = 0;
  std::size_t windowLength_ = 0;  // 0: no window
  std::uint8_t window_[kWindow];
};

}  // namespace qelavi

#endif  // QELAVI_RECORDING_FILE_READER_H_
