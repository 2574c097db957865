// qelavi: record, inspect, verify, follow and repair recordings made with the
// QelEditAVI library.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <string>

#include "serve/server.h"
#include "support/os.h"
#include "tool.h"

using namespace qelavi;

namespace {

constexpr double kNoLimit = std::numeric_limits<double>::infinity();

// Numbers in messages as a person writes them: 0.1, 1000, 192000.
std::string Plain(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.10g", v);
  return b;
}

std::string Allowed(double lo, double hi, bool whole, bool aboveLo) {
  std::string kind = whole ? "a whole number" : "a number";
  if (aboveLo) return kind + " above " + Plain(lo);
  if (std::isinf(hi)) return kind + " of " + Plain(lo) + " or more";
  return kind + " from " + Plain(lo) + " to " + Plain(hi);
}

// A range check whose message names the allowed range in plain numbers.
CLI::Validator Range(double lo, double hi, bool whole, bool aboveLo) {
  const std::string allowed = Allowed(lo, hi, whole, aboveLo);
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        const char* s = text.c_str();
        char* end = nullptr;
        errno = 0;
        double v = std::strtod(s, &end);
        bool number = end != s && *end == 0 && std::isfinite(v) && errno == 0;
        if (!number || (whole && v != std::floor(v)))
          return "'" + text + "' is not " + (whole ? "a whole number" : "a number") + "; give " +
                 allowed;
        if ((aboveLo ? v <= lo : v < lo) || v > hi) return text + " is out of range; give " + allowed;
        return "";
      },
      aboveLo ? "above " + Plain(lo)
      : std::isinf(hi) ? Plain(lo) + " or more" : Plain(lo) + " to " + Plain(hi));
}
CLI::Validator Between(double lo, double hi) { return Range(lo, hi, false, false); }
CLI::Validator Whole(double lo, double hi) { return Range(lo, hi, true, false); }
CLI::Validator Above(double lo) { return Range(lo, kNoLimit, false, true); }

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"qelavi - record, inspect, verify, follow and repair multi-camera AVI "
               "recordings.\nRun 'qelavi COMMAND --help' for the options of a command."};
  app.name("qelavi");
  app.require_subcommand(1);
  app.set_version_flag("--version", "qelavi 2.0.0");

  RecordOptions rec;
  CLI::App* record = app.add_subcommand(
      "record", "Record a test pattern, an MJPEG stream or a camera into an AVI file through the library");
  record->add_option("OUT", rec.output, "Output file (.avi); numbered when segmenting or with "
                                        "several cameras")->required();
  auto* dur = record->add_option("-d,--duration", rec.duration, "Seconds to record (default 10)")
                  ->check(Above(0));
  record->add_option("-n,--frames", rec.frames, "Frames to record per camera (instead of "
                                                "--duration)")
      ->check(Whole(0, kNoLimit))->excludes(dur);
  record->add_option("-s,--size", rec.size, "Frame size WIDTHxHEIGHT of the test pattern "
                                            "(default 320x240)");
  auto* rateOpt = record->add_option("-r,--rate", rec.rate, "Frames per second (default 30)")
                      ->check(Between(0.1, 1000));
  record->add_option("-q,--quality", rec.quality, "JPEG quality 1-100 (default 80)")
      ->check(Whole(1, 100));
  record->add_option("-i,--input", rec.input, "Record a camera instead of the test pattern: an "
                                              "rtsp://, http://, udp:// or tcp:// URL, a file, or - "
                                              "for stdin (any container; an MJPEG byte stream "
                                              "takes --rate)");
  record->add_option("--rtsp-transport", rec.rtspTransport, "RTSP over tcp or udp (default: "
                                                            "libavformat's choice)")
      ->check(CLI::IsMember({"tcp", "udp"}));
  record->add_option("--timeout", rec.timeoutSeconds, "Camera input: seconds without a packet "
                                                      "before reconnecting (default 5)")
      ->check(Between(0.1, 3600));
  record->add_flag("--no-audio", rec.noAudio, "Camera input: leave the camera's audio out");
  record->add_option("--max-segment-bytes", rec.maxSegmentBytes, "Camera input: start a new "
                                                                "file before one reaches this "
                                                                "size (default: 4 GiB)")
      ->check(CLI::Range(std::uint64_t{1} << 20, std::uint64_t{0xFFFFFFFF}));
  record->add_flag("-a,--audio", rec.audio, "Add a PCM tone as audio stream (16-bit mono)");
  record->add_option("--tone", rec.toneHz, "Tone frequency in Hz (default 440)")
      ->check(Between(1, 20000));
  record->add_option("--sample-rate", rec.sampleRate, "Audio sample rate (default 8000)")
      ->check(Whole(1000, 192000));
  record->add_flag("-g,--gps", rec.gps, "Add a GPS stream: one text position record per frame");
  record->add_flag("-m,--mark", rec.mark, "Store the recording mark (checked by 'qelavi verify')");
  record->add_option("-x,--extra", rec.extras, "Extra chunk stored after the index: ID=TEXT or "
                                               "ID=@FILE (ID is 4 characters); repeatable");
  record->add_option("-c,--camera", rec.camera, "Camera number for live sharing (players find the "
                                                "recording with 'qelavi follow --camera N')")
      ->check(Whole(0, kNoLimit));
  record->add_option("--cameras", rec.cameras, "Record this many cameras at once (default 1); "
                                               "with --camera N they are cameras N, N+1, ...")
      ->check(Whole(1, 16));
  record->add_option("--segment-seconds", rec.segmentSeconds,
                     "Start a new numbered file every N seconds of recording")
      ->check(Above(0));
  record->add_flag("--realtime", rec.realtime, "Pace frames in real time (so a player can "
                                               "follow); default is as fast as possible");
  record->add_option("-k,--key-interval", rec.keyInterval, "Flag every Nth frame as key frame "
                                                           "(default 1: every MJPEG frame)")
      ->check(Whole(1, 100000));
  record->add_option("--writer", rec.writer, "Writer to record with: v2 (default) or legacy (the "
                                             "older class: no GPS, mark or live sharing)")
      ->check(CLI::IsMember({"v2", "legacy"}));
  record->add_flag("-y,--overwrite", rec.overwrite, "Replace OUT when it exists (never a file "
                                                   "another process is recording)");

  InfoOptions info;
  CLI::App* infoCmd = app.add_subcommand("info", "Describe recordings: streams, counts, "
                                                 "duration, extras, trailer, state");
  infoCmd->add_option("FILE", info.files, "AVI or WAV files")->required();
  infoCmd->add_flag("-j,--json", info.json, "JSON output (one object, or an array for several "
                                            "files)");

  VerifyOptions ver;
  CLI::App* verify = app.add_subcommand(
      "verify", "Recompute the recording mark and check idx1 against movi; exit 0 only when all "
                "holds");
  verify->add_option("FILE", ver.files, "AVI files (WAV files: structure only)")->required();
  verify->add_flag("--require-mark", ver.requireMark, "Fail recordings made without the "
                                                      "recording mark");
  // Accepted for scripts written when a missing mark failed; it is the default now.
  verify->add_flag("--allow-no-mark")->group("");
  verify->add_flag("--quiet", ver.quiet, "Print nothing; the exit code tells");

  FollowOptions fol;
  CLI::App* follow = app.add_subcommand(
      "follow", "Play a recording while it is being written, through the live reader");
  follow->add_option("PATH", fol.path, "Recording to follow (instead of --camera)");
  follow->add_option("-c,--camera", fol.camera, "Follow this camera, across its recordings")
      ->check(Whole(0, kNoLimit));
  follow->add_option("-o,--output", fol.outFile, "Write the MJPEG stream to this file instead "
                                                 "of stdout");
  follow->add_option("-D,--dir", fol.outDir, "Write numbered JPEG files into this directory");
  follow->add_option("-n,--frames", fol.frames, "Stop after this many frames")
      ->check(Whole(0, kNoLimit));
  follow->add_flag("--now", fol.fromNewest, "Start at the newest key frame of the recording in "
                                             "progress instead of its first frame");
  follow->add_option("--mux", fol.mux, "Wrap the frames in a container: mpegts (H.264, H.265, "
                                       "MPEG-4 video); default: the frames as recorded")
      ->check(CLI::IsMember({"mpegts"}));
  follow->add_option("--wait", fol.waitSeconds, "Seconds to wait for the camera to start "
                                                "recording (default 10)")
      ->check(Between(0, kNoLimit));
  follow->add_option("--idle", fol.idleSeconds, "Seconds to wait for the camera's next "
                                                "recording before ending (default 3)")
      ->check(Between(0, kNoLimit));

  SnapshotOptions snap;
  CLI::App* snapshot = app.add_subcommand("snapshot", "Write one frame as an image");
  snapshot->add_option("FILE", snap.file, "AVI recording (closed or still growing)")->required();
  auto* snapFrame = snapshot->add_option("-f,--frame", snap.frame, "Frame number (default 0; "
                                                                  "negative counts from the end)");
  snapshot->add_option("-t,--time", snap.time, "The frame on show at this wall-clock time "
                                                "(YYYY-MM-DDTHH:MM:SS[.ffffff][Z|+HH:MM], local "
                                                "time unless a zone is given) of a camera "
                                                "recording")
      ->excludes(snapFrame);
  snapshot->add_option("-o,--output", snap.output, "Image file to write (.jpg)")->required();

  ExportOptions exp;
  CLI::App* exportCmd = app.add_subcommand(
      "export", "Join a camera's recordings over a wall-clock range into one MP4 or Matroska "
                "file, copied without re-encoding");
  exportCmd->add_option("FILE", exp.files, "The camera's AVI recordings (segments)")->required();
  exportCmd->add_option("--from", exp.from, "Start: YYYY-MM-DDTHH:MM:SS[.ffffff][Z|+HH:MM] (local "
                                            "time unless a zone is given); the output starts at the "
                                            "key frame at or before it")->required();
  exportCmd->add_option("--to", exp.to, "End (exclusive), in the same form")->required();
  exportCmd->add_option("-o,--output", exp.output, "Output file: .mp4 or .mkv")->required();
  exportCmd->add_flag("-y,--overwrite", exp.overwrite, "Replace the output when it exists");

  RepairOptions rep;
  CLI::App* repair = app.add_subcommand(
      "repair", "Finish an interrupted recording: rebuild idx1, patch the header, cut the tail");
  repair->add_option("FILE", rep.file, "AVI recording whose writer did not close it")->required();
  repair->add_flag("-m,--mark", rep.mark, "Also store the recording mark, as the writer does for "
                                          "recordings with the mark");
  repair->add_flag("--dry-run", rep.dryRun, "Report what would be kept and dropped; change "
                                            "nothing");

  WavOptions wav;
  CLI::App* wavCmd = app.add_subcommand("wav", "Record a tone into a WAV file through the WAV "
                                               "recorder");
  wavCmd->add_option("OUT", wav.output, "Output file (.wav)")->required();
  wavCmd->add_option("-d,--duration", wav.duration, "Seconds (default 5)")
      ->check(Above(0));
  wavCmd->add_option("--tone", wav.toneHz, "Tone frequency in Hz (default 440)")
      ->check(Between(1, 20000));
  wavCmd->add_option("--sample-rate", wav.sampleRate, "Sample rate (default 8000)")
      ->check(Whole(1000, 192000));
  wavCmd->add_option("-F,--format", wav.format, "pcm (16-bit) or ima (IMA ADPCM, 505-sample "
                                                "blocks)")
      ->check(CLI::IsMember({"pcm", "ima"}));
  wavCmd->add_option("--start", wav.start, "Start time stored in the file, "
                                           "YYYY-MM-DDTHH:MM:SS[.mmm] (default: now)");
  wavCmd->add_option("--block-ms", wav.blockMs, "Milliseconds of audio per block (default 250)")
      ->check(Between(1, 10000));
  wavCmd->add_option("-x,--extra", wav.extras, "Extra chunk: ID=TEXT or ID=@FILE; repeatable");
  wavCmd->add_option("--info", wav.info1, "First info value of the start-time record");
  wavCmd->add_option("--info2", wav.info2, "Second info value of the start-time record");
  wavCmd->add_option("--writer", wav.writer, "wave (the WAV recorder, default) or avi (the "
                                             "recording writer's audio-only mode)")
      ->check(CLI::IsMember({"wave", "avi"}));

  serve::ServeOptions srv;
  CLI::App* serveCmd = app.add_subcommand(
      "serve", "Serve the live cameras and the recordings of a directory to a browser over HTTP");
  serveCmd->add_option("--dir", srv.dir, "Directory of the recordings; nothing outside it is "
                                         "served")->required();
  serveCmd->add_option("-l,--listen", srv.listen, "ADDR:PORT to listen on (default "
                                                  "127.0.0.1:8080; port 0 picks a free one)");
  serveCmd->add_option("--token", srv.tokenFile, "File holding the access token the page asks "
                                                 "for (needed off the loopback)");
  serveCmd->add_flag("--no-auth", srv.noAuth, "Serve off the loopback without a token");
  serveCmd->add_option("--cameras", srv.cameras, "Look for live cameras 0 to N-1 (default 64)")
      ->check(CLI::Range(1, 4096));
  serveCmd->add_option("--max-clients", srv.maxClients, "Connections served at once (default "
                                                        "256); more wait their turn")
      ->check(CLI::Range(4, 4096));
  serveCmd->add_option("--idle", srv.idleSeconds, "Seconds a connection may wait between "
                                                  "requests or inside one (default 10)")
      ->check(CLI::Range(1, 3600));

  DemoOptions demo;
  CLI::App* demoCmd = app.add_subcommand(
      "demo", "Record two cameras with audio, GPS and the mark while following one live, then "
              "inspect the result");
  demoCmd->add_option("--dir", demo.dir, "Directory for the files (default ./qelavi-demo)");
  demoCmd->add_option("--seconds", demo.seconds, "Length of the recording (default 10)")
      ->check(Between(1, 3600));

  RecorderOptions recd;
  CLI::App* recorderCmd = app.add_subcommand(
      "recorder", "Record every camera of a config file continuously, with retention, crash "
                  "recovery and a status file (SIGHUP rereads the config)");
  recorderCmd->add_option("--config", recd.config, "TOML config file")->required();
  recorderCmd->add_flag("--check", recd.check, "Check the config and print what it holds; "
                                               "start nothing");

  StatusOptions stat;
  CLI::App* statusCmd = app.add_subcommand("status", "Show what a running recorder is doing");
  statusCmd->add_option("--config", stat.config, "The recorder's TOML config file")->required();
  statusCmd->add_flag("-j,--json", stat.json, "Print the status file itself (JSON)");

  CamerasOptions cams;
  CLI::App* camerasCmd = app.add_subcommand(
      "cameras", "List every camera being recorded on this machine, by any writer");
  camerasCmd->add_flag("-j,--json", cams.json, "JSON output");

  bool known = false;
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; }))
    if (argc > 1 && sub->get_name() == argv[1]) known = true;
  if (argc > 1 && argv[1][0] != '-' && !known) {
    Error(std::string("unknown command '") + argv[1] + "' (see qelavi --help)");
    return kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    std::string msg = e.what();
    for (char& c : msg)
      if (c == '\n') c = ' ';
    if (known) msg = std::string(argv[1]) + ": " + msg;
    Error(msg);
    return kExitUsage;
  }

  try {
    if (follow->parsed()) {
      if ((fol.camera >= 0) == !fol.path.empty()) {
        Error("follow: give either --camera N or a PATH");
        return kExitUsage;
      }
      if (!fol.outDir.empty() && !fol.outFile.empty()) {
        Error("follow: --output and --dir exclude each other");
        return kExitUsage;
      }
      if (!fol.mux.empty() && !fol.outDir.empty()) {
        Error("follow: --mux writes one stream; it excludes --dir");
        return kExitUsage;
      }
      if (fol.outDir.empty() && fol.outFile.empty() && os::IsTerminal(1)) {
        Error("follow: refusing to write an MJPEG stream to a terminal; pipe it (| ffplay -f "
              "mjpeg -) or use --output/--dir");
        return kExitUsage;
      }
      return RunFollow(fol);
    }
    if (record->parsed()) {
      rec.rateGiven = rateOpt->count() > 0;
      return RunRecord(rec);
    }
    if (infoCmd->parsed()) return RunInfo(info);
    if (verify->parsed()) return RunVerify(ver);
    if (snapshot->parsed()) return RunSnapshot(snap);
    if (exportCmd->parsed()) return RunExport(exp);
    if (repair->parsed()) return RunRepair(rep);
    if (wavCmd->parsed()) return RunWav(wav);
    if (demoCmd->parsed()) return RunDemo(demo, argv[0]);
    if (recorderCmd->parsed()) return RunRecorderService(recd);
    if (statusCmd->parsed()) return RunStatus(stat);
    if (camerasCmd->parsed()) return RunCameras(cams);
    if (serveCmd->parsed()) return serve::RunServe(srv);
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    Error(std::string(argv[1]) + ": out of memory");
    return kExitFail;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    Error(std::string(argv[1]) + ": " + e.what());
    return kExitFail;
  }
  return kExitUsage;
}
