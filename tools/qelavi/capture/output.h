// Where a recording goes: the writer behind one camera, the names of its
// files, and the files themselves from the first frame to the last close.
//
// Nothing on the disk is deleted or replaced unless the user asked for it
// (overwrite), and a file another writer holds is never touched. A camera's
// recording runs through numbered segments: by time when the caller asks
// for them, at a change of the picture size, and whenever the writer refuses
// a write because the file would pass its 4 GiB limit; the frame it refused
// goes into the next segment, so no frame is lost.
#ifndef QELAVI_CAPTURE_OUTPUT_H_
#define QELAVI_CAPTURE_OUTPUT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/qel_types.h"
#include "recording/extra.h"

namespace qelavi {

// The writer behind one camera: the recording writer or the older class.
// Every write returns false when the writer refused it or failed; IsOpen
// tells the two apart (a failed write ends the recording, a refused one
// leaves it open).
class Writer {
 public:
  virtual ~Writer() = default;
  virtual bool Open(const std::string& path) = 0;
  virtual bool SetFormat(int w, int h, DWORD scale, DWORD rate, DWORD flags, WAVEFORMATEX* wfx,
                         DWORD* gpsInfo) = 0;
  virtual bool Frame(bool key, std::vector<std::uint8_t>& video,
                     std::vector<std::uint8_t>& data) = 0;
  virtual bool Gps(std::string& text) = 0;
  virtual bool Audio(std::vector<std::uint8_t>& block) = 0;
  virtual bool Extra(const ExtraChunk& c) = 0;
  virtual void Close() = 0;
  virtual DWORD FileSize() = 0;
  virtual bool IsOpen() = 0;
};

enum class WriterKind { kV2, kLegacy };
// A writer ready to open files; null (with the reason) when it cannot start.
// shareCamera >= 0 publishes the recording live under that camera number.
std::unique_ptr<Writer> MakeWriter(WriterKind kind, int shareCamera, std::string* error);

// How the files of a recording are named. OUT "door.avi" gives "door.avi";
// with several cameras "door-cam3.avi"; segments "door-0001.avi" or
// "door-cam3-0001.avi". An extension-less OUT gets ".avi".
struct OutputNames {
  std::string output;
  int cameras = 1;
  bool segmented = false;  // numbered from the first file on
};
// Segment 0 is the unnumbered file of a recording that is not segmented.
std::string SegmentPath(const OutputNames& n, int cameraNumber, int segment);
// The highest segment number on disk of any of these cameras, 0 for none.
int HighestSegment(const OutputNames& n, const std::vector<int>& cameraNumbers);
// "" when OUT names a file a recording can be written to; else why not.
std::string CheckOutputName(const std::string& output);

struct VideoFormat {
  int width = 0, height = 0;
  DWORD scale = 1000, rate = 30000, flags = 0;
  WAVEFORMATEX wfx{};
  DWORD gpsInfo[6] = {};
};

// A file of the recording after its close, as the disk holds it.
struct ClosedSegment {
  std::string path;
  std::uint64_t frames = 0;  // complete frames on the disk
  std::uint64_t bytes = 0;
  bool closedCleanly = false;
  double seconds = 0;
};

// The files of one camera. Not thread-safe: one caller drives it.
class CameraOutput {
 public:
  struct Options {
    OutputNames names;
    int cameraNumber = 0;
    bool overwrite = false;
    int firstSegment = 1;  // the number of the first numbered segment
    std::vector<ExtraChunk> extras;  // stored in every file before its close
  };
  CameraOutput(std::unique_ptr<Writer> writer, Options options,
               std::function<void(const ClosedSegment&)> onClosed);
  ~CameraOutput();

  // Opens the first file. error: one line naming the file and the cause.
  bool Start(const VideoFormat& format, std::string* error);
  // Closes the current file and goes on in the next segment.
  bool NextSegment(std::string* error);
  // Closes the current file and goes on in the next segment, with this format.
  bool ChangeFormat(const VideoFormat& format, std::string* error);
  // The writes of one frame. A write the writer refuses for the size limit
  // goes again into a new segment; any other failure ends the camera's
  // recording (error names the cause; the file's summary counts what
  // reached the disk).
  bool Frame(bool key, std::vector<std::uint8_t>& video, std::vector<std::uint8_t>& data,
             std::string* error);
  bool Gps(std::string& text, std::string* error);
  bool Audio(std::vector<std::uint8_t>& block, std::string* error);
  // Closes the current file, if one is open.
  void Close();

  bool open() const { return open_; }
  const std::string& path() const { return path_; }
  std::uint64_t segmentFrames() const { return segmentFrames_; }
  DWORD FileSize() { return writer_->FileSize(); }

 private:
  bool OpenNext(std::string* error);
  bool OpenPath(const std::string& path, std::string* error);
  // After a failed write: true when a new segment took over (the writer
  // refused for the size limit), false with the error otherwise.
  bool RollOverAfterRefusal(const std::string& what, std::string* error);

  std::unique_ptr<Writer> writer_;
  Options o_;
  std::function<void(const ClosedSegment&)> onClosed_;
  VideoFormat format_;
  bool open_ = false;
  bool abandoned_ = false;  // the writer gave up on the current file
  std::string path_;
  int segment_ = 0;  // number of the current file, 0 for the unnumbered one
  bool started_ = false;
  std::uint64_t segmentFrames_ = 0;
};

// Reads a closed (or abandoned) file of a recording back from the disk.
ClosedSegment DescribeFile(const std::string& path);

}  // namespace qelavi

#endif  // QELAVI_CAPTURE_OUTPUT_H_
