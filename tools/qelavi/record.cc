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
#include "camera/mjpeg.h"
#include "common/le.h"
#include "capture/image_sources.h"
#include "capture/output.h"
#include "recording/extra.h"
#include "support/messages.h"
#include "support/signals.h"
#include "tool.h"

namespace qelavi {

namespace {

constexpr double kPi = 3.14159265358979323846;

// What one camera carries from frame to frame. The pattern is null when an MJPEG input supplies
// the images.
struct Camera {
  int number = 0;       // camera number in file names and live sharing
  std::unique_ptr<CameraOutput> out;
  std::unique_ptr<FrameSource> pattern;
  // Kept between frames so the sine goes on where the last block ended, without a jump at each
  // frame.
  double tonePhase = 0;
  std::uint64_t audioSamples = 0;  // samples written so far
};

// NMEA RMC sentence for a position that drives a slow circle.
std::string GpsRecord(std::uint64_t frame, double seconds, int camera, std::time_t start) {
  // One full circle takes 60 seconds; at 15 seconds the angle is a quarter turn and the latitude
  // is at its highest.
  double angle = seconds / 60.0 * 2 * kPi;
  // Each camera's circle lies 0.01 degrees north of the previous one, so their tracks can be told
  // apart.
  double lat = 52.5200 + 0.002 * std::sin(angle) + 0.01 * camera;
  double lon = 13.4050 + 0.003 * std::cos(angle);
  std::time_t t = start + static_cast<std::time_t>(seconds);
  std::tm tm{};
  // gmtime returns a pointer to storage shared by later calls, so the fields are copied at once.
  // RMC times are in UTC.
  tm = *std::gmtime(&t);
  double frac = seconds - std::floor(seconds);
  // Degrees to the ddmm.mmmm form of NMEA: 52.52 becomes 52 * 100 + 0.52 * 60 = 5231.2.
  auto dm = [](double deg) {
    double d = std::floor(deg);
    return d * 100 + (deg - d) * 60;
  };
  char body[160];
  // The zero-padded widths give two degree digits for latitude and three for longitude, so 5231.2
  // prints as 5231.2000 and 1324.3 as 01324.3000. N and E can be fixed because neither coordinate
  // goes negative here.
  std::snprintf(body, sizeof body,
                "GPRMC,%02d%02d%02d.%02d,A,%09.4f,N,%010.4f,E,%.1f,%.1f,%02d%02d%02d,,,A",
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(frac * 100), dm(lat), dm(lon),
                12.0 + 3.0 * std::sin(angle * 3), std::fmod(angle * 180 / kPi + 90, 360.0),
                tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100);
  // The checksum is the XOR of the characters between $ and *, which is why the body is formatted
  // without either and wrapped afterwards.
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
  // Five little-endian 32-bit fields; the frame number keeps its low 32 bits.
  std::vector<std::uint8_t> d(20);
  qel::PutLE32(d.data(), qel::MakeFourCC("QPD1"));
  qel::PutLE32(d.data() + 4, static_cast<DWORD>(frame));
  qel::PutLE32(d.data() + 8, static_cast<DWORD>(camera));
  auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
  // The 64-bit time is stored low half first. It is the moment of this call, not the frame's
  // nominal time, so without real-time pacing it runs ahead of the recording's own timeline.
  qel::PutLE32(d.data() + 12, static_cast<DWORD>(ms));
  qel::PutLE32(d.data() + 16, static_cast<DWORD>(ms >> 32));
  return d;
}

}  // namespace

// Settles the size and the frame count, starts one CameraOutput per camera, then writes frame by
// frame: for each camera the image with its private data, then GPS, then audio. The source is
// either one pattern per camera or a single MJPEG stream whose images go to every camera. Once the
// outputs are running, failures set rc and leave the loop, so that the closing code at the end
// still runs.
int RunRecord(const RecordOptions& in) {
  // Any other input is handed over before the checks below, which concern the test pattern and
  // MJPEG streams.
  if (!in.input.empty() && !RecordInputIsMjpeg(in.input)) return RunCameraRecord(in);
  RecordOptions o = in;
  int width = 0, height = 0;
  // Checked even with an MJPEG input, whose first image then replaces both values.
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
  if (std::string why = CheckOutputName(o.output); !why.empty()) {
    Error("record: " + why);
    return kExitFail;
  }

  // Input stream, when given: the size comes from its first image.
  std::unique_ptr<std::ifstream> inFile;
  // Null means the test pattern, and later code tests it for that. It is declared after inFile and
  // so destroyed before the stream it reads from.
  std::unique_ptr<FrameSource> splitter;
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
    splitter = MakeMjpegStreamFrameSource(*is);
    std::string error;
    CameraPacket first;
    // The first image is read ahead of the loop because the format and the output files need its
    // size.
    if (!splitter->Open(CameraSourceOptions{}, &error) ||
        splitter->Next(&first, &error) != FrameSource::Result::kPacket) {
      Error("record: no JPEG image in " + (o.input == "-" ? std::string("the input") : o.input) +
            (error.empty() ? "" : ": " + error));
      return kExitFail;
    }
    // Kept to be written as frame 0; the loop reads from the stream only from frame 1 on.
    firstImage.swap(first.data);
    if (!JpegSize(firstImage, &width, &height)) {
      Error("record: cannot read the size of the first image");
      return kExitFail;
    }
    if (width % 2 || height % 2) {
      Error("record: the input's frames are " + std::to_string(width) + "x" +
            std::to_string(height) + "; the writer takes even sizes only");
      return kExitFail;
    }
    if (!o.rateGiven) {
      char rate[32];
      std::snprintf(rate, sizeof rate, "%g", o.rate);
      Error(std::string("record: an MJPEG stream carries no frame rate; recording at ") + rate +
            " fps (--rate sets it)");
    }
  }

  const double fps = o.rate;
  std::uint64_t total = 0;  // frames per camera; 0 with input: to its end
  // A frame count wins over a duration: 2.5 seconds at 30 fps give 75 frames, and with neither the
  // pattern runs for 10 seconds. Zero frames is valid and leaves files without frames.
  if (o.frames >= 0) total = static_cast<std::uint64_t>(o.frames);
  else if (o.duration > 0) total = static_cast<std::uint64_t>(std::llround(o.duration * fps));
  else if (!splitter) total = static_cast<std::uint64_t>(std::llround(10.0 * fps));
  const bool toEnd = splitter && o.frames < 0 && o.duration <= 0;
  const bool segmented = o.segmentSeconds > 0;
  // At least one frame per segment, however short the segment: 2 seconds at 30 fps give 60 frames,
  // 0.01 seconds give 1. Without segmenting the limit is never reached.
  const std::uint64_t perSegment =
      segmented ? std::max<std::uint64_t>(1, std::llround(o.segmentSeconds * fps)) : UINT64_MAX;

  VideoFormat format;
  format.width = width;
  format.height = height;
  format.scale = 1000;
  // Rate over scale is the frame rate, so a scale of 1000 keeps three decimals: 29.97 fps is
  // stored as 29970 / 1000.
  format.rate = static_cast<DWORD>(std::llround(fps * 1000.0));
  if (o.audio) format.flags |= QEA_FLAG_AUDIO;
  if (o.gps) format.flags |= QEA_FLAG_GPS;
  if (o.mark) format.flags |= QEA_FLAG_MARK;
  // 16-bit mono PCM, two bytes a sample, matching what the tone code below writes. It is filled in
  // even without audio; the flag above says whether the stream exists.
  format.wfx.wFormatTag = 1;
  format.wfx.nChannels = 1;
  format.wfx.nSamplesPerSec = static_cast<DWORD>(o.sampleRate);
  format.wfx.nAvgBytesPerSec = static_cast<DWORD>(o.sampleRate) * 2;
  format.wfx.nBlockAlign = 2;
  format.wfx.wBitsPerSample = 16;
  format.wfx.cbSize = 0;
  // The GPS stream gets the video's time base because one record is written per frame.
  format.gpsInfo[0] = format.scale;
  format.gpsInfo[1] = format.rate;

  OutputNames names{o.output, o.cameras, segmented};
  std::vector<int> numbers;
  // With --camera 4 and three cameras the numbers are 4, 5 and 6; without --camera they start at
  // 0.
  for (int i = 0; i < o.cameras; ++i) numbers.push_back((o.camera >= 0 ? o.camera : 0) + i);
  // Segment numbers go on after those already on the disk, for all cameras
  // alike, so that nothing of an earlier run is replaced.
  const int firstSegment = HighestSegment(names, numbers) + 1;

  Progress progress;
  // Holds progress by reference, so progress is declared before the cameras whose outputs call
  // this.
  auto printClosed = [&](const ClosedSegment& s) {
    progress.Done();
    std::printf("%s: %llu frames, %.3f s, %llu bytes%s\n", s.path.c_str(),
                static_cast<unsigned long long>(s.frames), s.seconds,
                static_cast<unsigned long long>(s.bytes),
                s.closedCleanly ? ""
                                : (", unfinished: 'qelavi repair " + s.path + "' finishes it")
                                      .c_str());
    std::fflush(stdout);
  };

  std::vector<Camera> cams(static_cast<std::size_t>(o.cameras));
  for (int i = 0; i < o.cameras; ++i) {
    Camera& c = cams[static_cast<std::size_t>(i)];
    c.number = numbers[static_cast<std::size_t>(i)];
    std::string error;
    // The number goes to the writer only when --camera was given; -1 otherwise. File names use
    // c.number in both cases.
    std::unique_ptr<Writer> w = MakeWriter(legacy ? WriterKind::kLegacy : WriterKind::kV2,
                                           o.camera >= 0 ? c.number : -1, &error);
    if (!w) {
      Error("record: " + error);
      return kExitFail;
    }
    CameraOutput::Options co;
    co.names = names;
    co.cameraNumber = c.number;
    co.overwrite = o.overwrite;
    co.firstSegment = firstSegment;
    co.extras = extras;
    c.out = std::make_unique<CameraOutput>(std::move(w), co, printClosed);
    if (!splitter) {
      c.pattern = MakePatternFrameSource(width, height, c.number, o.quality);
      c.pattern->Open(CameraSourceOptions{}, &error);
    }
  }

  // Installed before the first file is started, so an interrupt during recording ends the loop and
  // the files still get closed.
  os::InstallStopHandlers();
  // The wall clock dates the GPS records; the steady clock below paces frames, so setting the
  // system time does not disturb the pacing.
  const std::time_t startWall = std::time(nullptr);
  const auto start = std::chrono::steady_clock::now();
  // Holds the input's first image for frame 0. With the pattern it is refilled for each camera in
  // turn.
  std::vector<std::uint8_t> image = std::move(firstImage);
  std::vector<std::uint8_t> audio;
  std::string error;
  int rc = kExitOk;
  std::uint64_t n = 0;

  // Every camera's first file exists from the start, even for no frames.
  for (Camera& c : cams)
    if (!c.out->Start(format, &error)) {
      Error("record: " + error);
      // Cameras earlier in the list may already have open files.
      for (Camera& d : cams) d.out->Close();
      return kExitFail;
    }

  for (; toEnd || n < total; ++n) {
    // Checked between frames and not between cameras, so a stop leaves all cameras with the same
    // number of frames.
    if (os::StopRequested()) break;
    if (splitter && n > 0) {
      CameraPacket next;
      // End of input and a read error both end the recording here; only an error prints a message.
      if (splitter->Next(&next, &error) != FrameSource::Result::kPacket) {
        if (!error.empty()) {
          progress.Done();
          Error("record: " + error);
        }
        break;
      }
      image.swap(next.data);
      int w = 0, h = 0;
      // An image whose size cannot be read is written under the current format.
      if (JpegSize(image, &w, &h) && (w != format.width || h != format.height)) {
        progress.Done();
        if (w % 2 || h % 2) {
          Error("record: the input's image size changed to " + std::to_string(w) + "x" +
                std::to_string(h) + " at frame " + std::to_string(n) +
                "; the writer takes even sizes only");
          rc = kExitFail;
          break;
        }
        Error("record: the input's image size changed from " + std::to_string(format.width) +
              "x" + std::to_string(format.height) + " to " + std::to_string(w) + "x" +
              std::to_string(h) + " at frame " + std::to_string(n) + "; a new file starts there");
        format.width = w;
        format.height = h;
        // All cameras record the same input, so each one has to change format before the new image
        // is written.
        for (Camera& c : cams)
          if (!c.out->ChangeFormat(format, &error)) {
            Error("record: " + error);
            rc = kExitFail;
            break;
          }
        // The break above leaves only the camera loop; this one ends the recording.
        if (rc != kExitOk) break;
      }
    }
    if (o.realtime) {
      // Due times are counted from the start, not from the previous frame, so a late frame does
      // not delay the later ones: frame 90 at 30 fps is due 3 seconds in.
      auto due = start + std::chrono::duration<double>(static_cast<double>(n) / fps);
      std::this_thread::sleep_until(due);
    }
    const double seconds = static_cast<double>(n) / fps;
    for (Camera& c : cams) {
      CameraOutput& out = *c.out;
      // The switch comes before the frame is written and before the key flag is worked out, so
      // this frame is the first of the new file and is judged by that file's count.
      if (out.segmentFrames() >= perSegment && !out.NextSegment(&error)) {
        Error("record: " + error);
        rc = kExitFail;
        break;
      }
      if (c.pattern) {
        // The pattern's frame n, as each camera's source counts them.
        CameraPacket frame;
        if (c.pattern->Next(&frame, &error) != FrameSource::Result::kPacket) {
          Error("record: " + error);
          rc = kExitFail;
          break;
        }
        image.swap(frame.data);
      }
      // Uses n, the frame number of the whole run, so numbering goes on across segments.
      std::vector<std::uint8_t> data = PrivateData(n, c.number);
      // Counted within the current file, not over the run, so a file's first frame is a key frame
      // whatever the interval. With an interval of 30, frames 0, 30 and 60 of the file are
      // flagged.
      bool key = out.segmentFrames() % static_cast<std::uint64_t>(o.keyInterval) == 0;
      if (!out.Frame(key, image, data, &error)) {
        progress.Done();
        Error("record: writing frame " + std::to_string(n) + " to " + out.path() +
              " failed: " + error);
        rc = kExitFail;
        break;
      }
      if (o.gps) {
        std::string g = GpsRecord(n, seconds, c.number, startWall);
        if (!out.Gps(g, &error)) {
          progress.Done();
          Error("record: writing the GPS record of frame " + std::to_string(n) + " to " +
                out.path() + " failed: " + error);
          rc = kExitFail;
          break;
        }
      }
      if (o.audio) {
        // The samples that fall into this frame's interval, as a continuous tone.
        std::uint64_t due = static_cast<std::uint64_t>(
            std::floor(static_cast<double>(n + 1) * o.sampleRate / fps));
        // The total due is worked out from the start and the samples already written are taken
        // off, so rounding never adds up. 8000 Hz at 30 fps gives totals of 266, 533 and 800,
        // hence blocks of 266, 267 and 267 samples.
        std::uint64_t count = due - c.audioSamples;
        c.audioSamples = due;
        audio.resize(count * 2);
        for (std::uint64_t s = 0; s < count; ++s) {
          // 0.3 of full scale peaks at about 9830, well within 16 bits.
          double v = std::sin(c.tonePhase) * 0.3 * 32767.0;
          c.tonePhase += 2 * kPi * o.toneHz / o.sampleRate;
          if (c.tonePhase > 2 * kPi) c.tonePhase -= 2 * kPi;
          qel::PutLE16(audio.data() + 2 * s, static_cast<WORD>(static_cast<std::int16_t>(v)));
        }
        if (count > 0 && !out.Audio(audio, &error)) {
          progress.Done();
          Error("record: writing audio of frame " + std::to_string(n) + " to " + out.path() +
                " failed: " + error);
          rc = kExitFail;
          break;
        }
      }
    }
    // A failure inside the camera loop only left that loop; the recording ends here.
    if (rc != kExitOk) break;
    if (progress.enabled() && (n % 10 == 0)) {
      char line[160];
      std::snprintf(line, sizeof line, "recording %s: frame %llu%s  %.1f s  %s",
                    cams[0].out->path().c_str(), static_cast<unsigned long long>(n + 1),
                    toEnd ? "" : ("/" + std::to_string(total)).c_str(), seconds,
                    HumanBytes(cams[0].out->FileSize()).c_str());
      progress.Update(line);
    }
  }
  // Reached however the loop ended: all frames written, end of input, a stop request or a failure.
  for (Camera& c : cams) c.out->Close();
  progress.Done();
  // An interrupt is reported but does not change the exit code.
  if (os::StopRequested()) Error("record: interrupted; the files written so far are closed");
  return rc;
}

cli::Command RecordCommand() {
  // The options below keep plain pointers into this object. The action captures the shared
  // pointer, which keeps the object alive until the command has run.
  auto o = std::make_shared<RecordOptions>();
  // RunRecord relies on the checks attached here and does not repeat them: at least one camera,
  // because it reads cams[0]; a key interval of at least 1, because it takes a remainder by it;
  // and a rate above zero, because it divides by it.
  return {
      "record",
      "Record a test pattern, an MJPEG stream or a camera into an AVI file through the library",
      {
          cli::Option("OUT", &o->output,
                      "Output file (.avi); numbered when segmenting or with several cameras")
              .Required(),
          cli::Option("-d,--duration", &o->duration, "Seconds to record (default 10)")
              .Check(cli::Above(0)),
          cli::Option("-n,--frames", &o->frames,
                      "Frames to record per camera (instead of --duration)")
              .Check(cli::Whole(0, cli::kNoLimit))
              .Excludes("--duration"),
          {"-s,--size", &o->size, "Frame size WIDTHxHEIGHT of the test pattern (default 320x240)"},
          cli::Option("-r,--rate", &o->rate, "Frames per second (default 30)")
              .Check(cli::Between(0.1, 1000))
              .Given(&o->rateGiven),
          cli::Option("-q,--quality", &o->quality, "JPEG quality 1-100 (default 80)")
              .Check(cli::Whole(1, 100)),
          {"-i,--input", &o->input,
           "Record a camera instead of the test pattern: an rtsp://, http://, udp:// or tcp:// "
           "URL, a file, or - for stdin (any container; an MJPEG byte stream takes --rate)"},
          cli::Option("--rtsp-transport", &o->rtspTransport,
                      "RTSP over tcp or udp (default: libavformat's choice)")
              .Check(cli::OneOf({"tcp", "udp"})),
          cli::Option("--timeout", &o->timeoutSeconds,
                      "Camera input: seconds without a packet before reconnecting (default 5)")
              .Check(cli::Between(0.1, 3600)),
          {"--no-audio", &o->noAudio, "Camera input: leave the camera's audio out"},
          cli::Option(
              "--max-segment-bytes", &o->maxSegmentBytes,
              "Camera input: start a new file before one reaches this size (default: 4 GiB)")
              .Check(cli::SizeRange(std::uint64_t{1} << 20, std::uint64_t{0xFFFFFFFF})),
          {"-a,--audio", &o->audio, "Add a PCM tone as audio stream (16-bit mono)"},
          cli::Option("--tone", &o->toneHz, "Tone frequency in Hz (default 440)")
              .Check(cli::Between(1, 20000)),
          cli::Option("--sample-rate", &o->sampleRate, "Audio sample rate (default 8000)")
              .Check(cli::Whole(1000, 192000)),
          {"-g,--gps", &o->gps, "Add a GPS stream: one text position record per frame"},
          {"-m,--mark", &o->mark, "Store the recording mark (checked by 'qelavi verify')"},
          {"-x,--extra", &o->extras,
           "Extra chunk stored after the index: ID=TEXT or ID=@FILE (ID is 4 characters); "
           "repeatable"},
          cli::Option(
              "-c,--camera", &o->camera,
              "Camera number for live sharing (players find the recording with 'qelavi follow "
              "--camera N')")
              .Check(cli::Whole(0, cli::kNoLimit)),
          cli::Option(
              "--cameras", &o->cameras,
              "Record this many cameras at once (default 1); with --camera N they are cameras N, "
              "N+1, ...")
              .Check(cli::Whole(1, 16)),
          cli::Option("--segment-seconds", &o->segmentSeconds,
                      "Start a new numbered file every N seconds of recording")
              .Check(cli::Above(0)),
          {"--realtime", &o->realtime,
           "Pace frames in real time (so a player can follow); default is as fast as possible"},
          cli::Option("-k,--key-interval", &o->keyInterval,
                      "Flag every Nth frame as key frame (default 1: every MJPEG frame)")
              .Check(cli::Whole(1, 100000)),
          cli::Option("--writer", &o->writer,
                      "Writer to record with: v2 (default) or legacy (the older class: no GPS, "
                      "mark or live "
                      "sharing)")
              .Check(cli::OneOf({"v2", "legacy"})),
          {"-y,--overwrite", &o->overwrite,
           "Replace OUT when it exists (never a file another process is recording)"},
      },
      [o](const std::string&) { return RunRecord(*o); }};
}

}  // namespace qelavi
