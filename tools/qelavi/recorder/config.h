// The recorder's configuration: a TOML file with one [storage] table and one
// [[camera]] table per camera.
//
//   [storage]
//   directory = "/var/lib/qelavi"   # required; each camera records into DIR/NAME/
//   segment_seconds = 300           # length of one file
//   keep_days = 30                  # delete finished files older than this
//   max_bytes = "500G"              # keep the files of all cameras below this
//   min_free = "10G"                # keep this much free on the disk
//   status_file = "..."             # default DIR/status.json
//
//   [[camera]]
//   name = "front"                  # required; the folder under DIR
//   number = 1                      # required; the camera number players ask for
//   source = "rtsp://..."           # required
//   audio = false
//   rate = 25                       # frames per second of a source without times
//   segment_seconds = 60            # overrides [storage]
//   keep_days = 7                   # overrides [storage]; 0: no age limit
//   reconnect_max_seconds = 10      # longest wait between two connection tries
//
// Sizes are a whole number of bytes or a text with a K, M, G or T suffix
// (also KB, KiB ... ; powers of 1024). A limit of 0 (the default) is no
// limit: keep_days = 0 keeps files whatever their age, leaving them to
// max_bytes and min_free.
#ifndef QELAVI_RECORDER_CONFIG_H_
#define QELAVI_RECORDER_CONFIG_H_

#include <cstdint>
#include <string>
#include <vector>

namespace qelavi::recorder {

struct StorageConfig {
  std::string directory;
  double segmentSeconds = 300;
  double keepDays = 0;
  std::uint64_t maxBytes = 0;
  std::uint64_t minFreeBytes = 0;
  std::string statusFile;  // always set after loading
  bool operator==(const StorageConfig&) const = default;
};

struct CameraConfig {
  std::string name;
  int number = -1;
  std::string source;
  bool audio = false;
  double rate = 25;
  double segmentSeconds = 0;  // after loading: the storage's value unless overridden
  double keepDays = 0;        // likewise; 0: no age limit
  // A camera that fails is tried again 1 s, 2 s, 4 s ... apart, never more
  // than this: a camera back after an outage records again within it.
  double reconnectMaxSeconds = 10;
  int line = 0;               // where its table starts, for messages
  // Two cameras are the same recording job when everything that shapes
  // their files is the same; the line does not count.
  bool SameJob(const CameraConfig& o) const {
    return name == o.name && number == o.number && source == o.source && audio == o.audio &&
           rate == o.rate && segmentSeconds == o.segmentSeconds && keepDays == o.keepDays &&
           reconnectMaxSeconds == o.reconnectMaxSeconds;
  }
};

struct Config {
  std::string path;
  StorageConfig storage;
  std::vector<CameraConfig> cameras;
};

// Reads and checks the file. On failure returns false and one line per
// problem, each "FILE:LINE: KEY: what is wrong" (KEY as camera[N].key or
// storage.key); a syntax error gives the parser's line and column.
bool LoadConfig(const std::string& path, Config* out, std::vector<std::string>* errors);
// The same from text in memory; `path` only names it in messages.
bool ParseConfig(const std::string& text, const std::string& path, Config* out,
                 std::vector<std::string>* errors);

// What `recorder --check` prints of a loaded config: the storage and its
// limits, then per camera its source (password masked), segment length,
// the retention that applies to its files and its audio setting, one line
// each, every line ending in '\n'.
std::string DescribeConfig(const Config& cfg);

// A source URL with its password replaced by "***" (and a user without
// password kept), fit for logs and the status file.
std::string MaskSource(const std::string& source);

// "500G", "1.5T", "1048576": bytes; false for anything else.
bool ParseSize(const std::string& text, std::uint64_t* bytes);
// The units ParseSize takes, as one line for a message.
extern const char kSizeUnits[];

// Why no camera input takes `source` (a URL of a scheme libavformat has no
// input for), or "" when one does. Paths, "file:" and "pattern" pass.
std::string UnreadableSource(const std::string& source);

}  // namespace qelavi::recorder

#endif  // QELAVI_RECORDER_CONFIG_H_
