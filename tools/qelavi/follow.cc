// follow: plays a recording while it is being written. The live reader gives
// the frames whose bytes are on disk (through the writer's live index); once
// the writer has closed the file, or stopped without closing it, the frames
// it never published are taken from the file itself. With --camera the
// camera's record names the file, and the camera is followed on to its next
// recording.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "media/muxer.h"
#include "recording/avi_file.h"
#include "recording/frame_time.h"
#include "recording/wall_index.h"
#include "boundary/interfaces.h"
#include "support/file_ops.h"
#include "support/signals.h"
#include "support/terminal.h"
#include "support/messages.h"
#include "tool.h"

namespace qelavi {

namespace {

using Clock = std::chrono::steady_clock;

class Output {
 public:
  bool Start(const FollowOptions& o, std::string* error) {
    if (!o.outDir.empty()) {
      dir_ = o.outDir;
      std::error_code ec;
      std::filesystem::create_directories(dir_, ec);
      if (ec) {
        *error = "cannot create " + dir_ + ": " + ec.message();
        return false;
      }
    } else if (!o.outFile.empty()) {
      file_ = std::fopen(o.outFile.c_str(), "wb");
      if (!file_) {
        *error = "cannot write " + o.outFile;
        return false;
      }
      own_ = true;
    } else {
      file_ = stdout;
    }
    return true;
  }
  ~Output() {
    mux_.reset();
    if (own_ && file_) std::fclose(file_);
  }
  // Frames go into MPEG-TS from now on; the container starts at the first
  // key frame.
  bool StartMux(std::uint32_t fourcc, int width, int height, std::string* error) {
    std::optional<media::VideoCodec> codec = media::VideoCodecFromFourCC(fourcc);
    if (!codec || *codec == media::VideoCodec::kMjpeg) {
      *error = "--mux mpegts takes H.264, H.265 or MPEG-4 video, not '" + FourCCString(fourcc) + "'";
      return false;
    }
    media::VideoTrack v;
    v.codec = *codec;
    v.width = width;
    v.height = height < 0 ? -height : height;
    std::FILE* f = file_;
    mux_ = media::Muxer::ToSink(
        [f](const std::uint8_t* d, std::size_t n) {
          return std::fwrite(d, 1, n, f) == n && std::fflush(f) == 0;
        },
        media::Container::kMpegTs, v, nullptr, error);
    if (!mux_) return false;
    codec_ = fourcc;
    return true;
  }
  bool muxing() const { return mux_ != nullptr; }
  std::uint32_t codec() const { return codec_; }
  bool Finish(std::string* error) { return !mux_ || mux_->Finish(error); }
  bool Put(const std::uint8_t* data, std::size_t size, std::uint64_t number, bool key,
           std::int64_t timeUs, std::int64_t ptsOffsetUs, std::string* error) {
    if (mux_) {
      if (mux_->WriteVideo(data, size, timeUs, ptsOffsetUs, key, error)) return true;
      if (*error == "the output refused the data") *error = "output closed";
      return false;
    }
    if (!dir_.empty()) {
      char name[32];
      std::snprintf(name, sizeof name, "frame-%06llu.jpg", static_cast<unsigned long long>(number));
      std::ofstream out(std::filesystem::path(dir_) / name, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
      out.close();
      if (!out) {
        *error = "cannot write " + dir_ + "/" + name;
        return false;
      }
      return true;
    }
    if (std::fwrite(data, 1, size, file_) != size || std::fflush(file_) != 0) {
      *error = "output closed";
      return false;
    }
    return true;
  }

 private:
  std::string dir_;
  std::FILE* file_ = nullptr;
  bool own_ = false;
  std::unique_ptr<media::Muxer> mux_;
  std::uint32_t codec_ = 0;
};

// RIFF size 0 while the writer records; set by its close.
bool IsFinished(const std::string& path) {
  FileReader r;
  std::string error;
  std::uint32_t riff = 0;
  return r.Open(path, &error) && r.ReadLE32(4, &riff) && riff != 0;
}

struct Follower {
  const FollowOptions& o;
  Output& out;
  Progress& progress;
  CQelReadAVI* reader;
  std::uint64_t delivered = 0;  // frames written to the output, all recordings
  std::uint64_t inFile = 0;     // frames of the current recording delivered
  std::uint64_t live = 0;       // frames that came through the live reader
  std::uint64_t fromFile = 0;   // frames read from the file after the live index
  std::vector<std::uint8_t> buf;
  std::string error;
  int recordings = 0;
  bool skipToNewest = false;
  bool outputClosed = false;

  bool Done() const { return o.frames >= 0 && delivered >= static_cast<std::uint64_t>(o.frames); }

  std::int64_t intervalUs = 33333;  // between frames without time records
  std::int64_t lastUs = 0;          // time of the last frame delivered

  // A frame's time: its time record's when it carries one, else one frame
  // interval after the frame before.
  FrameTime TimeOf(const std::uint8_t* priv, std::size_t size) {
    std::optional<FrameTime> t = DecodeFrameTime(priv, size);
    if (t) return *t;
    FrameTime none;
    none.wallUs = lastUs + intervalUs;
    return none;
  }

  // Starts the container at the recording's first frame with data.
  bool Prepare(std::uint32_t fourcc, int width, int height) {
    if (o.mux.empty() || out.muxing()) {
      if (out.muxing() && fourcc != out.codec()) {
        error = "the camera's next recording holds '" + FourCCString(fourcc) + "', not '" +
                FourCCString(out.codec()) + "'";
        return false;
      }
      return true;
    }
    return out.StartMux(fourcc, width, height, &error);
  }

  // A gap frame (no data) advances the count only.
  bool Emit(const std::uint8_t* data, std::size_t size, bool key, std::int64_t timeUs,
            std::int64_t ptsOffsetUs) {
    if (size == 0) {
      ++inFile;
      return true;
    }
    lastUs = timeUs;
    if (!out.Put(data, size, delivered, key, timeUs, ptsOffsetUs, &error)) {
      // A player that went away (the other end of the pipe closed) ends
      // following quietly, as a closed pipe ends any filter.
      outputClosed = error == "output closed";
      return false;
    }
    ++delivered;
    ++inFile;
    if (progress.enabled()) progress.Update("following: " + std::to_string(delivered) + " frames");
    return true;
  }

  // New frames through the live reader. Returns the reader's Open result
  // (1 when frames were read, maybe none), or 2 on an output error.
  int ReadLive(const std::string& path) {
    BITMAPINFOHEADER bih{};
    DWORD fps = 0;
    LONG r = reader->Open(path.c_str(), &bih, &fps);
    if (r != 1) {
      if (r == 0 || r == -1) reader->Close();
      return r;
    }
    if (fps > 0) intervalUs = 1000000 / static_cast<std::int64_t>(fps);
    DWORD count = 0;
    int result = 1;
    if (reader->GetFrameCount(&count) == 1) {
      std::vector<DWORD> keys;
      LONG nkeys = 0;
      if (reader->GetKeyFrameList(&nkeys, nullptr) == 1 && nkeys > 0) {
        keys.resize(static_cast<std::size_t>(nkeys));
        if (reader->GetKeyFrameList(&nkeys, keys.data()) != 1) keys.clear();
        keys.resize(std::min<std::size_t>(keys.size(), static_cast<std::size_t>(std::max<LONG>(nkeys, 0))));
      }
      if (skipToNewest && count > 0) {
        // A live view starts at the newest key frame on disk, where a
        // decoder can start.
        auto it = std::upper_bound(keys.begin(), keys.end(), count - 1);
        inFile = it != keys.begin() ? *(it - 1) : count - 1;
        skipToNewest = false;
      }
      if (!Prepare(bih.biCompression, bih.biWidth, bih.biHeight)) {
        reader->Close();
        return 2;
      }
      for (DWORD i = static_cast<DWORD>(inFile); i < count && !Done(); ++i) {
        DWORD size = static_cast<DWORD>(buf.size());
        LONG rr = reader->ReadFrame(0, i, &size, buf.data());
        if (rr == -1) {
          buf.resize(size);
          rr = reader->ReadFrame(0, i, &size, buf.data());
        }
        if (rr != 1) break;
        FrameTime t;
        t.wallUs = lastUs + intervalUs;
        if (out.muxing()) {
          // Room for a record with its presentation offset; private data
          // longer than that is not a time record.
          std::uint8_t priv[kFrameTimeMaxSize] = {};
          DWORD psize = sizeof priv;
          if (reader->ReadFrame(1, i, &psize, priv) == 1) t = TimeOf(priv, psize);
        }
        const bool key = std::binary_search(keys.begin(), keys.end(), i);
        if (!Emit(buf.data(), size, key, t.wallUs, t.ptsOffsetUs)) {
          result = 2;
          break;
        }
        ++live;
      }
    }
    reader->Close();
    return result;
  }

  // The frames the live index has not shown, from the file as it is now:
  // every frame whose chunks are complete on disk.
  bool Drain(const std::string& path) {
    FileReader r;
    AviFile f;
    std::string why;
    if (!r.Open(path, &error)) return false;
    const FileKind kind = DetectKind(r, &why);
    if (kind != FileKind::kAvi) {
      error = path + ": " + (kind == FileKind::kWav ? "a WAV file; follow plays AVI recordings"
                                                      : why);
      return false;
    }
    if (!ParseAvi(r, path, &f, &error)) {
      error = path + ": " + error;
      return false;
    }
    WallClockIndex times;
    if (!times.Build(r, f, &error)) return false;
    if (times.frameIntervalUs() > 0) intervalUs = times.frameIntervalUs();
    if (skipToNewest && !f.frames.empty()) {
      std::optional<std::size_t> k = times.KeyFrameBefore(f.frames.size() - 1);
      inFile = k ? *k : 0;
      skipToNewest = false;
    }
    if (f.videoStream >= 0 && inFile < f.frames.size()) {
      const Stream& v = f.streams[static_cast<std::size_t>(f.videoStream)];
      if (!Prepare(v.compression, v.width, v.height)) return false;
    }
    for (std::size_t i = static_cast<std::size_t>(inFile); i < f.frames.size() && !Done(); ++i) {
      const Chunk& c = f.movi[f.frames[i].video];
      bool ok = false;
      std::vector<std::uint8_t> payload = r.ReadBytes(c.PayloadOffset(), c.size, &ok);
      if (!ok) break;
      const std::int64_t t = times.hasTimes() ? times.TimeOf(i) : lastUs + intervalUs;
      const std::int64_t shownAfter = times.hasTimes() ? times.frames()[i].ptsOffsetUs : 0;
      if (!Emit(payload.data(), payload.size(), f.frames[i].key, t, shownAfter)) return false;
      ++fromFile;
    }
    return true;
  }

  // Follows one recording to its end: its close, or the end of its writer.
  // False on an output error.
  bool FollowFile(const std::string& path, int camera) {
    inFile = 0;
    ++recordings;
    while (!Done() && !os::StopRequested()) {
      if (IsFinished(path)) break;
      if (camera >= 0) {
        char now[260] = {};
        if (reader->GetCameraFile(camera, now) && path != now) break;  // moved on
      }
      int r = ReadLive(path);
      if (r == 2) return false;
      if (r == -2) {
        // The recording's event exists but this account may not open it.
        error = path +
                ": permission denied on the recording's live objects (the recorder and this "
                "account need a common QEL_OBJECT_GROUP)";
        return false;
      }
      if (r == -4) {
        // Recorded without live sharing: read the growing file itself while
        // its writer holds it.
        // Nothing is on disk before the writer's first buffer.
        if (!os::WriterHoldsLock(path)) break;
        std::error_code ec;
        if (std::filesystem::file_size(path, ec) >= kMoviDataOffset && !ec && !Drain(path))
          return false;
      } else if (r != 1) {
        break;  // no longer recorded: closed meanwhile, or the writer died
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(o.pollMs));
    }
    if (Done()) return true;
    return Drain(path);
  }
};

}  // namespace

int RunFollow(const FollowOptions& o) {
  os::InstallStopHandlers();
  Output out;
  std::string error;
  if (!out.Start(o, &error)) {
    Error("follow: " + error);
    return kExitFail;
  }
  CQelReadAVI* reader = QelReadAVI_Create();
  if (!reader || !reader->Init()) {
    Error("follow: the live reader cannot start");
    if (reader) QelReadAVI_Release(reader);
    return kExitFail;
  }
  Progress progress;
  Follower f{o, out, progress, reader, 0, 0, 0, 0, {}, {}, 0, o.fromNewest, false};
  f.buf.resize(1 << 20);
  int rc = kExitOk;

  if (!o.path.empty()) {
    if (!std::filesystem::exists(o.path)) {
      Error("follow: " + o.path + ": no such file");
      rc = kExitFail;
    } else if (!f.FollowFile(o.path, -1)) {
      if (!f.outputClosed) Error("follow: " + f.error);
      rc = kExitFail;
    }
  } else {
    std::string last;
    auto deadline = Clock::now() + std::chrono::duration<double>(o.waitSeconds);
    while (!f.Done() && !os::StopRequested()) {
      char path[260] = {};
      if (reader->GetCameraFile(o.camera, path) && last != path) {
        last = path;
        if (!f.FollowFile(last, o.camera)) {
          if (!f.outputClosed) Error("follow: " + f.error);
          rc = kExitFail;
          break;
        }
        deadline = Clock::now() + std::chrono::duration<double>(o.idleSeconds);
        continue;
      }
      if (Clock::now() >= deadline) {
        if (f.recordings == 0) {
          Error("follow: camera " + std::to_string(o.camera) + " is not recording");
          rc = kExitFail;
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(o.pollMs));
    }
  }
  if (rc == kExitOk && !out.Finish(&error)) {
    if (error != "the output refused the data") Error("follow: " + error);
    rc = kExitFail;
  }
  progress.Done();
  reader->Release();
  QelReadAVI_Release(reader);
  if (rc == kExitOk && (!o.outDir.empty() || !o.outFile.empty())) {
    std::printf("followed %s: %llu frames (%llu live, %llu from the file) from %d recording%s "
                "into %s\n",
                o.path.empty() ? ("camera " + std::to_string(o.camera)).c_str() : o.path.c_str(),
                static_cast<unsigned long long>(f.delivered),
                static_cast<unsigned long long>(f.live), static_cast<unsigned long long>(f.fromFile),
                f.recordings,
                f.recordings == 1 ? "" : "s", o.outDir.empty() ? o.outFile.c_str() : o.outDir.c_str());
  }
  return rc;
}

cli::Command FollowCommand() {
  auto o = std::make_shared<FollowOptions>();
  return {
      "follow",
      "Play a recording while it is being written, through the live reader",
      {
          {"PATH", &o->path, "Recording to follow (instead of --camera)"},
          cli::Option("-c,--camera", &o->camera, "Follow this camera, across its recordings")
              .Check(cli::Whole(0, cli::kNoLimit)),
          {"-o,--output", &o->outFile, "Write the MJPEG stream to this file instead of stdout"},
          {"-D,--dir", &o->outDir, "Write numbered JPEG files into this directory"},
          cli::Option("-n,--frames", &o->frames, "Stop after this many frames")
              .Check(cli::Whole(0, cli::kNoLimit)),
          {"--now", &o->fromNewest,
           "Start at the newest key frame of the recording in progress instead of its first "
           "frame"},
          cli::Option(
              "--mux", &o->mux,
              "Wrap the frames in a container: mpegts (H.264, H.265, MPEG-4 video); default: the "
              "frames as recorded")
              .Check(cli::OneOf({"mpegts"})),
          cli::Option("--wait", &o->waitSeconds,
                      "Seconds to wait for the camera to start recording (default 10)")
              .Check(cli::Between(0, cli::kNoLimit)),
          cli::Option("--idle", &o->idleSeconds,
                      "Seconds to wait for the camera's next recording before ending (default 3)")
              .Check(cli::Between(0, cli::kNoLimit)),
      },
      [o](const std::string&) {
        if ((o->camera >= 0) == !o->path.empty()) {
          Error("follow: give either --camera N or a PATH");
          return kExitUsage;
        }
        if (!o->outDir.empty() && !o->outFile.empty()) {
          Error("follow: --output and --dir exclude each other");
          return kExitUsage;
        }
        if (!o->mux.empty() && !o->outDir.empty()) {
          Error("follow: --mux writes one stream; it excludes --dir");
          return kExitUsage;
        }
        if (o->outDir.empty() && o->outFile.empty() && os::IsTerminal(1)) {
          Error(
              "follow: refusing to write an MJPEG stream to a terminal; pipe it (| ffplay -f "
              "mjpeg -) or use --output/--dir");
          return kExitUsage;
        }
        return RunFollow(*o);
      }};
}

}  // namespace qelavi
