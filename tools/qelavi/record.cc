// record: a recording made through the library, from the built-in test
// pattern or from an MJPEG stream, with optional audio tone, GPS records,
// the recording mark, extra chunks, live sharing and segmenting.
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include "boundary/interfaces.h"
#include "common/le.h"
#include "legacy/QelEditAVI.h"
#include "camera/mjpeg.h"
#include "support/os.h"
#include "tool.h"

namespace qelavi {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The writer behind one camera: the recording writer or the older class.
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
};

class V2Writer : public Writer {
 public:
  explicit V2Writer(int shareCamera) {
    w_ = static_cast<CQelEditAVI2Ex*>(QelEA_Create());
    ok_ = w_ && w_->Init();
    if (ok_ && shareCamera >= 0) w_->ExCommand(QEA_EXCMD_SET_CAMERA, shareCamera, nullptr, 0);
  }
  ~V2Writer() override {
    if (w_) {
      w_->Release();
      QelEA_Release(w_);
    }
  }
  bool ok() const { return ok_; }
  bool Open(const std::string& path) override { return w_->OpenFile(path.c_str(), false, false); }
  bool SetFormat(int w, int h, DWORD scale, DWORD rate, DWORD flags, WAVEFORMATEX* wfx,
                 DWORD* gpsInfo) override {
    return w_->SetFormat(w, h, COMPRESSTYPE_MJPG, scale, rate, flags, wfx, gpsInfo, nullptr);
  }
  bool Frame(bool key, std::vector<std::uint8_t>& v, std::vector<std::uint8_t>& d) override {
    return w_->WriteData(key, v.data(), static_cast<LONG>(v.size()), d.data(),
                         static_cast<LONG>(d.size()));
  }
  bool Gps(std::string& text) override {
    return w_->ExCommand(QEA_EXCMD_GPS_DATA, static_cast<LONG>(text.size()), text.data(), 0);
  }
  bool Audio(std::vector<std::uint8_t>& b) override {
    return w_->WriteAudioData(b.data(), static_cast<LONG>(b.size()));
  }
  bool Extra(const ExtraChunk& c) override {
    std::vector<std::uint8_t> p = c.payload;
    return w_->FileWriteData(qel::MakeFourCC(c.id[0], c.id[1], c.id[2], c.id[3]), p.data(),
                             static_cast<LONG>(p.size()));
  }
  void Close() override { w_->CloseFile(); }
  DWORD FileSize() override { return w_->GetFileSize(); }

 private:
  CQelEditAVI2Ex* w_ = nullptr;
  bool ok_ = false;
};

class LegacyWriter : public Writer {
 public:
  LegacyWriter() { ok_ = w_.Init(); }
  bool ok() const { return ok_; }
  bool Open(const std::string& path) override { return w_.OpenFile(path.c_str(), false, true); }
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
    std::vector<std::uint8_t> p = c.payload;
    return w_.FileWriteData(qel::MakeFourCC(c.id[0], c.id[1], c.id[2], c.id[3]), p.data(),
                            static_cast<LONG>(p.size()));
  }
  void Close() override { w_.CloseFile(); }
  DWORD FileSize() override { return static_cast<DWORD>(w_.GetFileSize()); }

 private:
  CQelEditAVI w_;
  bool ok_ = false;
};

struct Camera {
  int number = 0;       // camera number in file names and live sharing
  int share = -1;       // live-sharing number, -1 for none
  std::unique_ptr<Writer> writer;
  std::unique_ptr<TestPattern> pattern;
  bool open = false;
  std::string path;
  int segment = 0;
  std::uint64_t segmentFrames = 0;
  std::uint64_t segmentAudio = 0;
  double tonePhase = 0;
};

struct Written {
  std::string path;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
};

std::string SegmentPath(const std::string& out, int cameras, int cameraNumber, bool segmented,
                        int segment) {
  std::filesystem::path p(out);
  std::string ext = p.extension().string();
  if (ext.empty()) ext = ".avi";
  std::string stem = (p.parent_path() / p.stem()).string();
  if (cameras > 1) stem += "-cam" + std::to_string(cameraNumber);
  if (segmented) {
    char num[16];
    std::snprintf(num, sizeof num, "-%04d", segment);
    stem += num;
  }
  return stem + ext;
}

// NMEA RMC sentence for a position that drives a slow circle.
std::string GpsRecord(std::uint64_t frame, double seconds, int camera, std::time_t start) {
  double angle = seconds / 60.0 * 2 * kPi;
  double lat = 52.5200 + 0.002 * std::sin(angle) + 0.01 * camera;
  double lon = 13.4050 + 0.003 * std::cos(angle);
  std::time_t t = start + static_cast<std::time_t>(seconds);
  std::tm tm{};
  tm = *std::gmtime(&t);
  double frac = seconds - std::floor(seconds);
  auto dm = [](double deg) {
    double d = std::floor(deg);
    return d * 100 + (deg - d) * 60;
  };
  char body[160];
  std::snprintf(body, sizeof body,
                "GPRMC,%02d%02d%02d.%02d,A,%09.4f,N,%010.4f,E,%.1f,%.1f,%02d%02d%02d,,,A",
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(frac * 100), dm(lat), dm(lon),
                12.0 + 3.0 * std::sin(angle * 3), std::fmod(angle * 180 / kPi + 90, 360.0),
                tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100);
  unsigned sum = 0;
  for (const char* c = body; *c; ++c) sum ^= static_cast<unsigned char>(*c);
  char line[200];
  std::snprintf(line, sizeof line, "$%s*%02X", body, sum);
  (void)frame;
  return line;
}

// Private data of a frame: "QPD1", frame number of the whole run, camera,
// wall-clock milliseconds.
std::vector<std::uint8_t> PrivateData(std::uint64_t frame, int camera) {
  std::vector<std::uint8_t> d(20);
  qel::PutLE32(d.data(), qel::MakeFourCC("QPD1"));
  qel::PutLE32(d.data() + 4, static_cast<DWORD>(frame));
  qel::PutLE32(d.data() + 8, static_cast<DWORD>(camera));
  auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
  qel::PutLE32(d.data() + 12, static_cast<DWORD>(ms));
  qel::PutLE32(d.data() + 16, static_cast<DWORD>(ms >> 32));
  return d;
}

}  // namespace

int RunRecord(const RecordOptions& in) {
  if (!in.input.empty() && !RecordInputIsMjpeg(in.input)) return RunCameraRecord(in);
  RecordOptions o = in;
  int width = 0, height = 0;
  if (std::sscanf(o.size.c_str(), "%dx%d", &width, &height) != 2 || width < 16 || height < 16 ||
      width > 8192 || height > 8192) {
    Error("record: --size must be WIDTHxHEIGHT, each 16 to 8192");
    return kExitUsage;
  }
  if (width % 2 || height % 2) {
    Error("record: the writer takes even frame sizes only, not " + o.size);
    return kExitUsage;
  }
  bool legacy = o.writer == "legacy";
  if (legacy && (o.gps || o.mark || o.camera >= 0)) {
    Error("record: the legacy writer has no GPS stream, mark or live sharing");
    return kExitUsage;
  }
  std::vector<ExtraChunk> extras;
  if (std::string error; !ParseExtras(o.extras, &extras, &error)) {
    Error("record: " + error);
    return kExitUsage;
  }

  // Input stream, when given: the size comes from its first image.
  std::unique_ptr<std::ifstream> inFile;
  std::unique_ptr<MjpegSplitter> splitter;
  std::vector<std::uint8_t> firstImage;
  if (!o.input.empty()) {
    std::istream* is = &RecordStdin();
    if (o.input != "-") {
      inFile = std::make_unique<std::ifstream>(o.input, std::ios::binary);
      if (!*inFile) {
        Error("record: cannot open " + o.input);
        return kExitFail;
      }
      is = inFile.get();
    }
    splitter = std::make_unique<MjpegSplitter>(*is);
    std::string error;
    if (!splitter->Next(&firstImage, &error)) {
      Error("record: no JPEG image in " + (o.input == "-" ? std::string("the input") : o.input) +
            (error.empty() ? "" : ": " + error));
      return kExitFail;
    }
    if (!JpegSize(firstImage, &width, &height)) {
      Error("record: cannot read the size of the first image");
      return kExitFail;
    }
    if (width % 2 || height % 2) {
      Error("record: the input's frames are " + std::to_string(width) + "x" +
            std::to_string(height) + "; the writer takes even sizes only");
      return kExitFail;
    }
  }

  const double fps = o.rate;
  const DWORD scale = 1000;
  const DWORD rate = static_cast<DWORD>(std::llround(fps * 1000.0));
  std::uint64_t total = 0;  // frames per camera; 0 with input: to its end
  if (o.frames >= 0) total = static_cast<std::uint64_t>(o.frames);
  else if (o.duration > 0) total = static_cast<std::uint64_t>(std::llround(o.duration * fps));
  else if (!splitter) total = static_cast<std::uint64_t>(std::llround(10.0 * fps));
  const bool toEnd = splitter && o.frames < 0 && o.duration <= 0;
  const bool segmented = o.segmentSeconds > 0;
  const std::uint64_t perSegment =
      segmented ? std::max<std::uint64_t>(1, std::llround(o.segmentSeconds * fps)) : UINT64_MAX;

  DWORD flags = 0;
  if (o.audio) flags |= QEA_FLAG_AUDIO;
  if (o.gps) flags |= QEA_FLAG_GPS;
  if (o.mark) flags |= QEA_FLAG_MARK;
  WAVEFORMATEX wfx{};
  wfx.wFormatTag = 1;
  wfx.nChannels = 1;
  wfx.nSamplesPerSec = static_cast<DWORD>(o.sampleRate);
  wfx.nAvgBytesPerSec = static_cast<DWORD>(o.sampleRate) * 2;
  wfx.nBlockAlign = 2;
  wfx.wBitsPerSample = 16;
  wfx.cbSize = 0;
  DWORD gpsInfo[6] = {scale, rate, 0, 0, 0, 0};

  std::vector<Camera> cams(static_cast<std::size_t>(o.cameras));
  for (int i = 0; i < o.cameras; ++i) {
    Camera& c = cams[static_cast<std::size_t>(i)];
    c.number = (o.camera >= 0 ? o.camera : 0) + i;
    c.share = o.camera >= 0 ? o.camera + i : -1;
    if (legacy) {
      auto w = std::make_unique<LegacyWriter>();
      if (!w->ok()) {
        Error("record: the legacy writer cannot start");
        return kExitFail;
      }
      c.writer = std::move(w);
    } else {
      auto w = std::make_unique<V2Writer>(c.share);
      if (!w->ok()) {
        Error("record: the recording writer cannot start");
        return kExitFail;
      }
      c.writer = std::move(w);
    }
    if (!splitter) c.pattern = std::make_unique<TestPattern>(width, height, o.quality);
  }

  os::InstallStopHandlers();
  Progress progress;
  std::vector<Written> written;
  const std::time_t startWall = std::time(nullptr);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> image = std::move(firstImage);
  std::vector<std::uint8_t> audio;
  std::string error;
  int rc = kExitOk;
  std::uint64_t n = 0;

  auto closeCamera = [&](Camera& c) {
    if (!c.open) return;
    for (const ExtraChunk& e : extras) c.writer->Extra(e);
    c.writer->Close();
    c.open = false;
    std::error_code ec;
    std::uint64_t size = std::filesystem::file_size(c.path, ec);
    written.push_back({c.path, c.segmentFrames, ec ? 0 : size});
    progress.Done();
    std::printf("%s: %llu frames, %s s, %llu bytes\n", c.path.c_str(),
                static_cast<unsigned long long>(c.segmentFrames),
                std::to_string(static_cast<double>(c.segmentFrames) / fps).substr(0, 5).c_str(),
                static_cast<unsigned long long>(ec ? 0 : size));
    std::fflush(stdout);
  };

  auto openNext = [&](Camera& c) {
    closeCamera(c);
    ++c.segment;
    c.path = SegmentPath(o.output, o.cameras, c.number, segmented, c.segment);
    std::error_code ec;
    std::filesystem::remove(c.path, ec);  // the writer overwrites without truncating
    if (!c.writer->Open(c.path)) {
      Error("record: cannot open " + c.path + " for recording");
      return false;
    }
    if (!c.writer->SetFormat(width, height, scale, rate, flags, &wfx, gpsInfo)) {
      Error("record: the writer refused the format of " + c.path);
      c.writer->Close();
      return false;
    }
    c.open = true;
    c.segmentFrames = 0;
    c.segmentAudio = 0;
    return true;
  };
  // Every camera's first file exists from the start, even for no frames.
  for (Camera& c : cams)
    if (!openNext(c)) {
      for (Camera& d : cams) closeCamera(d);
      return kExitFail;
    }

  for (; toEnd || n < total; ++n) {
    if (os::StopRequested()) break;
    if (splitter && n > 0) {
      if (!splitter->Next(&image, &error)) {
        if (!error.empty()) {
          progress.Done();
          Error("record: " + error);
        }
        break;
      }
    }
    if (o.realtime) {
      auto due = start + std::chrono::duration<double>(static_cast<double>(n) / fps);
      std::this_thread::sleep_until(due);
    }
    const double seconds = static_cast<double>(n) / fps;
    for (Camera& c : cams) {
      if (!c.open || c.segmentFrames >= perSegment) {
        if (!openNext(c)) {
          rc = kExitFail;
          break;
        }
      }
      if (c.pattern && !c.pattern->Encode(static_cast<std::uint32_t>(n), c.number, &image, &error)) {
        Error("record: " + error);
        rc = kExitFail;
        break;
      }
      std::vector<std::uint8_t> data = PrivateData(n, c.number);
      bool key = c.segmentFrames % static_cast<std::uint64_t>(o.keyInterval) == 0;
      if (!c.writer->Frame(key, image, data)) {
        Error("record: writing frame " + std::to_string(n) + " to " + c.path + " failed");
        rc = kExitFail;
        break;
      }
      if (o.gps) {
        std::string g = GpsRecord(n, seconds, c.number, startWall);
        if (!c.writer->Gps(g)) {
          Error("record: writing the GPS record of frame " + std::to_string(n) + " failed");
          rc = kExitFail;
          break;
        }
      }
      if (o.audio) {
        // The samples that fall into this frame's interval, as a continuous tone.
        std::uint64_t due = static_cast<std::uint64_t>(
            std::floor(static_cast<double>(c.segmentFrames + 1) * o.sampleRate / fps));
        std::uint64_t count = due - c.segmentAudio;
        c.segmentAudio = due;
        audio.resize(count * 2);
        for (std::uint64_t s = 0; s < count; ++s) {
          double v = std::sin(c.tonePhase) * 0.3 * 32767.0;
          c.tonePhase += 2 * kPi * o.toneHz / o.sampleRate;
          if (c.tonePhase > 2 * kPi) c.tonePhase -= 2 * kPi;
          qel::PutLE16(audio.data() + 2 * s, static_cast<WORD>(static_cast<std::int16_t>(v)));
        }
        if (count > 0 && !c.writer->Audio(audio)) {
          Error("record: writing audio of frame " + std::to_string(n) + " failed");
          rc = kExitFail;
          break;
        }
      }
      ++c.segmentFrames;
    }
    if (rc != kExitOk) break;
    if (progress.enabled() && (n % 10 == 0)) {
      char line[160];
      std::snprintf(line, sizeof line, "recording %s: frame %llu%s  %.1f s  %s",
                    cams[0].path.c_str(), static_cast<unsigned long long>(n + 1),
                    toEnd ? "" : ("/" + std::to_string(total)).c_str(), seconds,
                    HumanBytes(cams[0].writer->FileSize()).c_str());
      progress.Update(line);
    }
  }
  for (Camera& c : cams) closeCamera(c);
  progress.Done();
  if (os::StopRequested()) Error("record: interrupted; the files written so far are closed");
  return rc;
}

}  // namespace qelavi
