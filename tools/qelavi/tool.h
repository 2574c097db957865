// The commands of qelavi: each one's options, what runs it, and the table
// that puts it on the command line (command.h), defined in the command's own
// file. main.cc lists the tables.
#ifndef QELAVI_TOOL_H_
#define QELAVI_TOOL_H_

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "command.h"

namespace qelavi {

namespace catalog {
struct Row;
}

struct InfoOptions {
  std::vector<std::string> files;
  bool json = false;
};
int RunInfo(const InfoOptions& o);

struct VerifyOptions {
  std::vector<std::string> files;
  bool requireMark = false;  // a recording without the mark fails
  bool quiet = false;
};
int RunVerify(const VerifyOptions& o);

struct RepairOptions {
  std::string file;
  bool mark = false;
  bool dryRun = false;
};
int RunRepair(const RepairOptions& o);

struct SnapshotOptions {
  std::string file;
  std::string dir, camera;  // instead of file: the camera's recording in a storage directory
  std::int64_t frame = 0;
  std::string time;  // wall-clock time, instead of frame
  std::string output;
};
int RunSnapshot(const SnapshotOptions& o);

struct ExportOptions {
  std::vector<std::string> files;
  std::string dir, camera;  // instead of files: the camera's recordings in a storage directory
  std::string from, to;  // wall-clock times
  std::string output;    // .mp4 or .mkv
  bool overwrite = false;
};
int RunExport(const ExportOptions& o);

// export's and snapshot's form that finds recordings in a storage directory
// (--dir with --camera) instead of taking files. StoreFormUsage reports a
// command line with both forms, neither, or half of the store form, and
// returns kExitUsage then (else kExitOk). StoreCameraRows brings the
// store's catalog up to date and gives the camera's rows in time order, and
// *dir the directory as paths are joined to it; false, reported, when that
// fails or the camera has no recordings.
int StoreFormUsage(const char* command, const std::string& dir, const std::string& camera,
                   bool files, const char* fileWord);
bool StoreCameraRows(const char* command, const std::string& givenDir, const std::string& camera,
                     std::string* dir, std::vector<catalog::Row>* rows);

struct RecordOptions {
  std::string output;
  double duration = -1;  // unset: 10 s, or the whole input stream
  std::int64_t frames = -1;
  std::string size = "320x240";
  double rate = 30.0;
  bool rateGiven = false;
  int quality = 80;
  std::string input;  // MJPEG stream, "-" for stdin
  bool audio = false;
  double toneHz = 440.0;
  int sampleRate = 8000;
  bool gps = false;
  bool mark = false;
  std::vector<std::string> extras;
  int camera = -1;
  int cameras = 1;
  double segmentSeconds = 0;
  bool realtime = false;
  int keyInterval = 1;
  std::string writer = "v2";  // v2 or legacy
  bool overwrite = false;     // replace an existing OUT (never one a writer holds)
  // Camera input (a URL, or a file or stdin that is not an MJPEG stream).
  std::string rtspTransport;  // "", "tcp", "udp"
  double timeoutSeconds = 5;
  bool noAudio = false;
  std::uint64_t maxSegmentBytes = 0;  // 0: the 4 GiB limit of the format
};
int RunRecord(const RecordOptions& o);
// record --input for cameras (record_camera.cc). RecordInputIsMjpeg tells
// whether the input is an MJPEG byte stream (a source that cannot be read is
// left to the MJPEG path's errors); RecordStdin is standard input with the
// bytes looked at put back.
bool RecordInputIsMjpeg(const std::string& input);
std::istream& RecordStdin();
int RunCameraRecord(const RecordOptions& o);

struct FollowOptions {
  int camera = -1;
  std::string path;
  std::string outDir;     // numbered JPEGs
  std::string outFile;    // MJPEG stream to a file instead of stdout
  std::int64_t frames = -1;
  double waitSeconds = 10.0;
  double idleSeconds = 3.0;
  int pollMs = 50;
  bool fromNewest = false;  // start at the newest key frame of the recording in progress
  std::string mux;          // "": the frames as recorded; "mpegts": inside MPEG-TS
};
int RunFollow(const FollowOptions& o);

struct WavOptions {
  std::string output;
  double duration = 5.0;
  double toneHz = 440.0;
  int sampleRate = 8000;
  std::string format = "pcm";  // pcm or ima
  std::string start;           // YYYY-MM-DDTHH:MM:SS[.mmm]; empty: now
  double blockMs = 250.0;
  std::vector<std::string> extras;
  std::string writer = "wave";  // wave (the WAV recorder) or avi (the writer's audio-only mode)
  std::uint32_t info1 = 0, info2 = 0;
};
int RunWav(const WavOptions& o);

struct DemoOptions {
  std::string dir = "qelavi-demo";
  double seconds = 10.0;
};
int RunDemo(const DemoOptions& o, const std::string& self);

struct RecorderOptions {
  std::string config;
  bool check = false;  // load the config, print what it holds, start nothing
};
int RunRecorderService(const RecorderOptions& o);

struct StatusOptions {
  std::string config;
  bool json = false;
};
int RunStatus(const StatusOptions& o);

struct CamerasOptions {
  bool json = false;
};
int RunCameras(const CamerasOptions& o);

struct CatalogOptions {
  std::string dir;
  bool check = false;  // compare, change nothing
};
int RunCatalog(const CatalogOptions& o);

// The commands' tables, in the order the help lists them.
cli::Command RecordCommand();
cli::Command InfoCommand();
cli::Command VerifyCommand();
cli::Command FollowCommand();
cli::Command SnapshotCommand();
cli::Command ExportCommand();
cli::Command RepairCommand();
cli::Command WavCommand();
cli::Command ServeCommand();
cli::Command DemoCommand();
cli::Command RecorderCommand();
cli::Command StatusCommand();
cli::Command CamerasCommand();
cli::Command CatalogCommand();

}  // namespace qelavi

#endif  // QELAVI_TOOL_H_
