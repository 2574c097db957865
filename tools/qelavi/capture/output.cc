/*
 * Puts two AVI writers behind one interface and drives one of them through the successive files of
 * a camera's recording. CameraOutput owns the writer; Start, NextSegment and ChangeFormat go
 * through OpenNext, which picks a number, to OpenPath, which checks the name and opens the file.
 * Frame, Gps and Audio pass a false result to RollOverAfterRefusal, which either moves to a new
 * segment for one retry or marks the file abandoned. Close ends a file and reports what
 * DescribeFile reads back from the disk.
 */
#include "capture/output.h"

#include <algorithm>
#include <filesystem>

#include "boundary/interfaces.h"
#include "capture/writer.h"
#include "common/le.h"
#include "legacy/QelEditAVI.h"
#include "recording/avi_file.h"
#include "support/file_ops.h"

namespace qelavi {

namespace {

// The largest staging buffer a writer uses (4096-byte sectors): what a
// failed write asked of the disk at most.
constexpr std::uint64_t kLargestWrite = 2u << 20;
// The library's path buffers hold 259 characters and a zero.
constexpr std::size_t kMaxPath = 259;

class V2Writer : public Writer {
 public:
  explicit V2Writer(int shareCamera) : w_(shareCamera) {}
  bool ok() const { return w_.ok(); }
  bool Open(const std::string& path) override { return w_.Open(path); }
  bool SetFormat(int w, int h, DWORD scale, DWORD rate, DWORD flags, WAVEFORMATEX* wfx,
                 DWORD* gpsInfo) override {
    return w_.SetMjpegFormat(w, h, scale, rate, flags, wfx, gpsInfo);
  }
  bool Frame(bool key, std::vector<std::uint8_t>& v, std::vector<std::uint8_t>& d) override {
    return w_.Frame(key, v, d.data(), d.size());
  }
  bool Gps(std::string& text) override { return w_.Gps(text); }
  bool Audio(std::vector<std::uint8_t>& b) override { return w_.Audio(b); }
  bool Extra(const ExtraChunk& c) override {
    return w_.Extra(qel::MakeFourCC(c.id[0], c.id[1], c.id[2], c.id[3]), c.payload);
  }
  void Close() override { w_.Close(); }
  DWORD FileSize() override { return w_.FileSize(); }
  // Rests on the size dropping to 0 once the writer gives up on a file. RollOverAfterRefusal tells
  // a refused write from a failed one by this answer alone.
  bool IsOpen() override { return w_.FileSize() != 0; }

 private:
  CaptureWriter w_;
};

class LegacyWriter : public Writer {
 public:
  // A constructor cannot return the result of Init, so it is kept for MakeWriter to check before
  // the writer is handed out.
  LegacyWriter() { ok_ = w_.Init(); }
  bool ok() const { return ok_; }
  bool Open(const std::string& path) override { return w_.OpenFile(path.c_str(), false, true); }
  // The GPS argument is ignored: the legacy class gets null in its place.
  bool SetFormat(int w, int h, DWORD scale, DWORD rate, DWORD flags, WAVEFORMATEX* wfx,
                 DWORD*) override {
    return w_.SetFormat(w, h, COMPRESSTYPE_MJPG, scale, rate, flags, wfx, nullptr, nullptr);
  }
  bool Frame(bool key, std::vector<std::uint8_t>& v, std::vector<std::uint8_t>& d) override {
    return w_.WriteData(key, v.data(), static_cast<LONG>(v.size()), d.data(),
                        static_cast<LONG>(d.size()));
  }
  bool Gps(std::string&) override { return false; }
  bool Audio(std::vector<std::uint8_t>& b) override {
    return w_.WriteAudioData(b.data(), static_cast<LONG>(b.size()));
  }
  bool Extra(const ExtraChunk& c) override {
    // The chunk is const, so a copy supplies the writable buffer passed on.
    std::vector<std::uint8_t> p = c.payload;
    return w_.FileWriteData(qel::MakeFourCC(c.id[0], c.id[1], c.id[2], c.id[3]), p.data(),
                            static_cast<LONG>(p.size()));
  }
  void Close() override { w_.CloseFile(); }
  DWORD FileSize() override { return static_cast<DWORD>(w_.GetFileSize()); }
  bool IsOpen() override { return w_.GetFileSize() != 0; }

 private:
  CQelEditAVI w_;
  bool ok_ = false;
};

struct NameParts {
  std::string dir;   // "" or ending in '/'
  std::string stem;  // file name without extension
  std::string ext;
};

// Cuts at the last dot of the file name: "/rec/door.avi" gives "/rec/", "door" and ".avi". Only a
// missing extension is filled in; another one, such as ".mkv", stays.
NameParts Split(const std::string& output) {
  std::filesystem::path p(output);
  NameParts n;
  n.dir = p.has_parent_path() ? p.parent_path().string() + "/" : "";
  n.stem = p.stem().string();
  n.ext = p.extension().string();
  if (n.ext.empty()) n.ext = ".avi";
  return n;
}

// SegmentPath and HighestSegment both build on this stem, so the names written and the names
// searched for agree. Change the pattern here, not in one of them.
std::string CameraStem(const OutputNames& n, const NameParts& parts, int cameraNumber) {
  std::string stem = parts.stem;
  if (n.cameras > 1) stem += "-cam" + std::to_string(cameraNumber);
  return stem;
}

}  // namespace

// *error is set only when null is returned. shareCamera has no effect on the legacy kind.
std::unique_ptr<Writer> MakeWriter(WriterKind kind, int shareCamera, std::string* error) {
  if (kind == WriterKind::kLegacy) {
    auto w = std::make_unique<LegacyWriter>();
    if (w->ok()) return w;
    *error = "the legacy writer cannot start";
    return nullptr;
  }
  auto w = std::make_unique<V2Writer>(shareCamera);
  if (w->ok()) return w;
  *error = "the recording writer cannot start";
  return nullptr;
}

std::string SegmentPath(const OutputNames& n, int cameraNumber, int segment) {
  NameParts parts = Split(n.output);
  std::string stem = CameraStem(n, parts, cameraNumber);
  if (segment > 0) {
    char num[16];
    // Four digits are a minimum, not a limit: 12 gives "-0012" and 12345 gives "-12345". The
    // longest int still fits the buffer.
    std::snprintf(num, sizeof num, "-%04d", segment);
    stem += num;
  }
  return parts.dir + stem + parts.ext;
}

// Looks for names of the form stem, dash, digits, extension. A directory that cannot be read sets
// ec, the loop does not run and the result is 0, the same as for no segments.
int HighestSegment(const OutputNames& n, const std::vector<int>& cameraNumbers) {
  NameParts parts = Split(n.output);
  std::error_code ec;
  std::filesystem::path dir = parts.dir.empty() ? std::filesystem::path(".")
                                                : std::filesystem::path(parts.dir);
  int highest = 0;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (int camera : cameraNumbers) {
      const std::string prefix = CameraStem(n, parts, camera) + "-";
      // The length test comes first: it guarantees at least one character between prefix and
      // extension, so the compare and the substr below stay in range. For "door-0007.avi", 13
      // characters against 5 + 4, the middle is "0007".
      if (name.size() <= prefix.size() + parts.ext.size() || name.rfind(prefix, 0) != 0 ||
          name.compare(name.size() - parts.ext.size(), parts.ext.size(), parts.ext) != 0)
        continue;
      const std::string digits =
          name.substr(prefix.size(), name.size() - prefix.size() - parts.ext.size());
      // SegmentPath writes at least four digits, so fewer cannot be a segment. Nine at most keeps
      // stoi within an int (999999999). The digit test also drops other cameras' files: with the
      // prefix "door-", "door-cam3-0001.avi" leaves "cam3-0001".
      if (digits.size() < 4 || digits.size() > 9 ||
          !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      highest = std::max(highest, std::stoi(digits));
    }
  }
  return highest;
}

std::string CheckOutputName(const std::string& output) {
  if (output.empty()) return "no output file given";
  if (output.back() == '/' || os::IsDirectory(output))
    return output + " is a directory; give a file name inside it (" +
           (output.back() == '/' ? output : output + "/") + "rec.avi)";
  return "";
}

// Each early return hands back what is known so far: the path alone when the file cannot be
// opened, path and size when it is not an AVI or does not parse.
ClosedSegment DescribeFile(const std::string& path) {
  ClosedSegment s;
  s.path = path;
  FileReader r;
  std::string error, why;
  if (!r.Open(path, &error)) return s;
  s.bytes = r.size();
  if (DetectKind(r, &why) != FileKind::kAvi) return s;
  AviFile f;
  if (!ParseAvi(r, path, &f, &error)) return s;
  s.frames = f.frames.size();
  s.closedCleanly = f.closedCleanly;
  // A zero rate would divide by zero, so seconds then stays 0. With scale 1000 and rate 30000, 300
  // frames give 300 * 1000 / 30000 = 10 seconds.
  if (!f.streams.empty() && f.streams[0].rate)
    s.seconds = static_cast<double>(s.frames) * f.streams[0].scale / f.streams[0].rate;
  return s;
}

CameraOutput::CameraOutput(std::unique_ptr<Writer> writer, Options options,
                           std::function<void(const ClosedSegment&)> onClosed)
    : writer_(std::move(writer)), o_(std::move(options)), onClosed_(std::move(onClosed)) {}

// Finishes a file still open, so onClosed_ can run from here; whatever it refers to must outlive
// this object.
CameraOutput::~CameraOutput() { Close(); }

bool CameraOutput::Start(const VideoFormat& format, std::string* error) {
  format_ = format;
  return OpenNext(error);
}

bool CameraOutput::NextSegment(std::string* error) {
  Close();
  return OpenNext(error);
}

// Close comes first because the writer takes a format only for a newly opened file here; the new
// format_ then serves the later segments too.
bool CameraOutput::ChangeFormat(const VideoFormat& format, std::string* error) {
  Close();
  format_ = format;
  return OpenNext(error);
}

// The number moves on before the open is tried, so a failed open uses it up. With firstSegment 1 a
// segmented recording counts 1, 2, 3 and an unsegmented one 0, 2, 3; with firstSegment 8 the
// latter goes 0, 8, 9.
bool CameraOutput::OpenNext(std::string* error) {
  if (!started_) {
    segment_ = o_.names.segmented ? o_.firstSegment : 0;
    started_ = true;
  } else {
    // Files after the first of a recording that is not segmented are
    // numbered as if that first file had been number 1.
    segment_ = segment_ == 0 ? std::max(2, o_.firstSegment) : segment_ + 1;
  }
  return OpenPath(SegmentPath(o_.names, o_.cameraNumber, segment_), error);
}

bool CameraOutput::OpenPath(const std::string& path, std::string* error) {
  // Set before the checks, so path() names the file last tried even when opening it fails.
  path_ = path;
  segmentFrames_ = 0;
  abandoned_ = false;
  std::error_code ec;
  // The limit is tested on the absolute form, so a short relative name in a deep directory can
  // still be too long. If the absolute path cannot be found, the name as given is measured.
  std::string absolute = std::filesystem::absolute(path, ec).string();
  if (ec) absolute = path;
  if (absolute.size() > kMaxPath) {
    *error = "cannot record to " + path + ": path longer than 259 characters (" +
             std::to_string(absolute.size()) + " as an absolute path)";
    return false;
  }
  // The writer creates the file and locks it before it cuts it to zero, so
  // of two recorders that race for one name only the one holding the lock
  // ever writes. An existing file is left alone unless the user asked.
  const bool existed = os::Exists(path);
  if (existed && os::WriterHoldsLock(path)) {
    *error = "cannot record to " + path + ": being recorded by another process";
    return false;
  }
  if (existed && !o_.overwrite) {
    *error = path + " exists; give -y (--overwrite) to replace it";
    return false;
  }
  if (!writer_->Open(path)) {
    // The writer says only that it failed; the file system says why.
    bool held = os::WriterHoldsLock(path);
    // An existing file is probed for its open error; a missing one is probed by creating it. A
    // probe that succeeds, or finds the file already there, shows no cause, so the message falls
    // back to the writer's refusal.
    int e = held ? 0 : existed ? os::OpenForWriteError(path) : os::CreateNew(path);
    if (!held && !existed && (e == 0 || e == EEXIST)) {
      // Created here by the probe or by the writer before it gave up.
      os::RemoveIfEmpty(path);
      e = 0;
    }
    *error = "cannot record to " + path + ": " +
             (held ? std::string("being recorded by another process")
                   : e ? os::CauseText(e) : std::string("the writer refused to open it"));
    return false;
  }
  VideoFormat& f = format_;
  if (!writer_->SetFormat(f.width, f.height, f.scale, f.rate, f.flags, &f.wfx, f.gpsInfo)) {
    *error = "the writer refused the format of " + path + " (" + std::to_string(f.width) + "x" +
             std::to_string(f.height) + ")";
    writer_->Close();
    return false;
  }
  // Set only once the format is accepted. After any earlier failure Close does nothing and
  // onClosed_ is not called for this path.
  open_ = true;
  return true;
}

bool CameraOutput::RollOverAfterRefusal(const std::string& what, std::string* error) {
  if (writer_->IsOpen()) {
    // Refused, not failed: the file would pass the writer's limit. Nothing
    // of it was written; the next segment takes it.
    if (segmentFrames_ == 0) {
      *error = "the writer refused the " + what + " even in a new file";
      return false;
    }
    return NextSegment(error);
  }
  // Keeps Close from sending the extras and the close to a writer that has given up; the file is
  // still reported.
  abandoned_ = true;
  std::string cause = os::WriteFailureCause(path_, kLargestWrite);
  *error = cause.empty() ? "the disk refused a write and gives no reason now" : cause;
  return false;
}

bool CameraOutput::Frame(bool key, std::vector<std::uint8_t>& video,
                         std::vector<std::uint8_t>& data, std::string* error) {
  if (!open_) {
    *error = "no file open";
    return false;
  }
  if (!writer_->Frame(key, video, data)) {
    if (!RollOverAfterRefusal("frame", error)) return false;
    // A segment starts with a key frame whenever the stream has them.
    if (!writer_->Frame(key, video, data)) return RollOverAfterRefusal("frame", error) && false;
  }
  // Counted after success only. Opening a segment resets the count, so a frame that was moved
  // there makes it 1.
  ++segmentFrames_;
  return true;
}

// Same single retry as Frame, but segmentFrames_ is left alone: only video frames count.
bool CameraOutput::Gps(std::string& text, std::string* error) {
  if (!open_) {
    *error = "no file open";
    return false;
  }
  if (writer_->Gps(text)) return true;
  if (!RollOverAfterRefusal("GPS record", error)) return false;
  return writer_->Gps(text) || (RollOverAfterRefusal("GPS record", error) && false);
}

bool CameraOutput::Audio(std::vector<std::uint8_t>& block, std::string* error) {
  if (!open_) {
    *error = "no file open";
    return false;
  }
  if (writer_->Audio(block)) return true;
  if (!RollOverAfterRefusal("audio block", error)) return false;
  return writer_->Audio(block) || (RollOverAfterRefusal("audio block", error) && false);
}

void CameraOutput::Close() {
  if (!open_) return;
  if (!abandoned_) {
    // Extras must go in before the writer closes the file. Their results are ignored, so a refused
    // extra does not stop the close.
    for (const ExtraChunk& e : o_.extras) writer_->Extra(e);
    writer_->Close();
  }
  // Cleared before the callback, so a Close called from inside it returns at once.
  open_ = false;
  if (onClosed_) onClosed_(DescribeFile(path_));
}

}  // namespace qelavi
