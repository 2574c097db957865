// The recorder's config: what loads, with which defaults and overrides, and
// every mistake as one line naming the file, the line and the key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recorder/config.h"

namespace {

using qelavi::recorder::Config;
using qelavi::recorder::MaskSource;
using qelavi::recorder::ParseConfig;
using qelavi::recorder::ParseSize;

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

TEST(RecorderConfigTest, LoadsStorageAndCamerasWithDefaultsAndOverrides) {
  const std::string text = R"(
[storage]
directory = "/srv/rec"
segment_seconds = 120
keep_days = 30
max_bytes = "2T"
min_free = 1073741824

[[camera]]
name = "front"
number = 0
source = "rtsp://admin:secret@10.0.0.5/stream1"
audio = true

[[camera]]
name = "yard"
number = 7
source = "/srv/yard.mjpeg"
rate = 12.5
segment_seconds = 30
keep_days = 0
)";
  Config cfg;
  std::vector<std::string> errors;
  ASSERT_TRUE(ParseConfig(text, "rec.toml", &cfg, &errors)) << Join(errors);
  EXPECT_EQ(cfg.storage.directory, "/srv/rec");
  EXPECT_EQ(cfg.storage.statusFile, "/srv/rec/status.json");
  EXPECT_EQ(cfg.storage.maxBytes, 2ull << 40);
  EXPECT_EQ(cfg.storage.minFreeBytes, 1ull << 30);
  ASSERT_EQ(cfg.cameras.size(), 2u);
  const auto& front = cfg.cameras[0];
  EXPECT_EQ(front.name, "front");
  EXPECT_EQ(front.number, 0);  // camera 0 is a camera like any other
  EXPECT_TRUE(front.audio);
  EXPECT_EQ(front.segmentSeconds, 120);  // from [storage]
  EXPECT_EQ(front.keepDays, 30);
  EXPECT_EQ(front.line, 9);
  const auto& yard = cfg.cameras[1];
  EXPECT_EQ(yard.rate, 12.5);
  EXPECT_EQ(yard.segmentSeconds, 30);
  EXPECT_EQ(yard.keepDays, 0);  // kept for ever, whatever [storage] says
  EXPECT_FALSE(yard.audio);
}

TEST(RecorderConfigTest, EveryMistakeIsOneLineWithFileLineAndKey) {
  struct Case {
    const char* what;
    const char* text;
    std::vector<std::string> lines;  // each expected line, in order
  };
  const std::vector<Case> cases = {
      {"unknown key in a camera",
       "[storage]\ndirectory = \"/srv/rec\"\n[[camera]]\nname = \"a\"\nnumber = 1\n"
       "source = \"pattern\"\nsorce = \"x\"\n",
       {"c.toml:7: camera[1].sorce: unknown key"}},
      {"unknown key in storage", "[storage]\ndirectory = \"/srv\"\nkeep_dayz = 3\n",
       {"c.toml:3: storage.keep_dayz: unknown key"}},
      {"unknown table", "[storage]\ndirectory = \"/srv\"\n[cameras]\n",
       {"c.toml:3: cameras: unknown key"}},
      {"wrong type",
       "[storage]\ndirectory = \"/srv/rec\"\n[[camera]]\nname = \"a\"\nnumber = \"one\"\n"
       "source = \"pattern\"\n",
       {"c.toml:5: camera[1].number: must be an integer, not a string"}},
      {"wrong type of a size", "[storage]\ndirectory = \"/srv\"\nmax_bytes = true\n",
       {"c.toml:3: storage.max_bytes: must be a size"}},
      {"bad size text", "[storage]\ndirectory = \"/srv\"\nmin_free = \"10 parsecs\"\n",
       {"c.toml:3: storage.min_free: must be a size"}},
      {"duplicate number",
       "[storage]\ndirectory = \"/srv/rec\"\n[[camera]]\nname = \"a\"\nnumber = 3\n"
       "source = \"pattern\"\n[[camera]]\nname = \"b\"\nnumber = 3\nsource = \"pattern\"\n",
       {"c.toml:9: camera[2].number: duplicate camera number 3 (also camera 'a' at line 3)"}},
      {"duplicate name",
       "[storage]\ndirectory = \"/srv/rec\"\n[[camera]]\nname = \"a\"\nnumber = 3\n"
       "source = \"pattern\"\n[[camera]]\nname = \"a\"\nnumber = 4\nsource = \"pattern\"\n",
       {"c.toml:8: camera[2].name: duplicate camera name 'a' (also the camera at line 3)"}},
      {"missing keys", "[storage]\ndirectory = \"/srv/rec\"\n\n[[camera]]\nname = \"a\"\n",
       {"c.toml:4: camera[1].number: missing", "c.toml:4: camera[1].source: missing"}},
      {"no storage", "[[camera]]\nname = \"a\"\nnumber = 1\nsource = \"pattern\"\n",
       {"c.toml:1: storage: missing"}},
      {"no directory", "[storage]\nsegment_seconds = 10\n",
       {"c.toml:1: storage.directory: missing"}},
      {"name with a slash",
       "[storage]\ndirectory = \"/srv\"\n[[camera]]\nname = \"../etc\"\nnumber = 1\n"
       "source = \"pattern\"\n",
       {"c.toml:4: camera[1].name: must not contain '/'"}},
      {"name of dots",
       "[storage]\ndirectory = \"/srv\"\n[[camera]]\nname = \"..\"\nnumber = 1\n"
       "source = \"pattern\"\n",
       {"c.toml:4: camera[1].name: must not be '.' or '..'"}},
      {"camera not an array of tables", "camera = 5\n[storage]\ndirectory = \"/srv/rec\"\n",
       {"c.toml:1: camera: must be tables written as [[camera]]"}},
      {"negative camera number",
       "[storage]\ndirectory = \"/srv\"\n[[camera]]\nname = \"a\"\nnumber = -1\n"
       "source = \"pattern\"\n",
       {"c.toml:5: camera[1].number: must be 0 or more"}},
      // A camera's folder must not take the place of the recorder's own
      // files in the storage directory.
      {"name of the status file",
       "[storage]\ndirectory = \"/srv\"\n[[camera]]\nname = \"status.json\"\nnumber = 1\n"
       "source = \"pattern\"\n",
       {"c.toml:4: camera[1].name: 'status.json' is the name of the recorder's status file"}},
      {"name of the lock file",
       "[storage]\ndirectory = \"/srv\"\n[[camera]]\nname = \".recorder.lock\"\nnumber = 1\n"
       "source = \"pattern\"\n",
       {"c.toml:4: camera[1].name: '.recorder.lock' is the name of the recorder's lock file"}},
      {"name of the status file's temporary copy",
       "[storage]\ndirectory = \"/srv\"\n[[camera]]\nname = \"status.json.tmp\"\nnumber = 1\n"
       "source = \"pattern\"\n",
       {"c.toml:4: camera[1].name: 'status.json.tmp' is a name the recorder gives"}},
      {"name of a status file named in the config",
       "[storage]\ndirectory = \"/srv/\"\nstatus_file = \"/srv/state\"\n[[camera]]\n"
       "name = \"state\"\nnumber = 1\nsource = \"pattern\"\n",
       {"c.toml:5: camera[1].name: 'state' is the name of the recorder's status file"}},
      {"segment too short", "[storage]\ndirectory = \"/srv\"\nsegment_seconds = 0\n",
       {"c.toml:3: storage.segment_seconds: must be at least 1"}},
      {"syntax error", "[storage]\ndirectory = \"/srv\n", {"c.toml:2:"}},
      {"a scheme no input reads",
       "[storage]\ndirectory = \"/srv\"\n[[camera]]\nname = \"a\"\nnumber = 1\n"
       "source = \"rtps://10.0.0.5/stream\"\n",
       {"c.toml:6: camera[1].source: no camera input reads rtps:// (sources: rtsp://"}},
      {"a size in units that do not exist", "[storage]\ndirectory = \"/srv\"\nmax_bytes = \"40mb\"\n",
       {"c.toml:3: storage.max_bytes: must be a size, not \"40mb\"; a size is a number of bytes, "
        "or a number with one of the units K, M, G, T (or KB, MB, GB, TB, or KiB, MiB, GiB, TiB: "
        "all powers of 1024)"}},
      {"a size across lines", "[storage]\ndirectory = \"/srv\"\nmin_free = \"4\\n0G\"\n",
       {"c.toml:3: storage.min_free: must be a size, not \"4?0G\"; a size is"}},
      {"reconnect wait too short",
       "[storage]\ndirectory = \"/srv\"\n[[camera]]\nname = \"a\"\nnumber = 1\n"
       "source = \"pattern\"\nreconnect_max_seconds = 0.5\n",
       {"c.toml:7: camera[1].reconnect_max_seconds: must be at least 1"}},
      {"reconnect wait too long",
       "[storage]\ndirectory = \"/srv\"\n[[camera]]\nname = \"a\"\nnumber = 1\n"
       "source = \"pattern\"\nreconnect_max_seconds = 7200\n",
       {"c.toml:7: camera[1].reconnect_max_seconds: must be at most 3600"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config cfg;
    std::vector<std::string> errors;
    EXPECT_FALSE(ParseConfig(c.text, "c.toml", &cfg, &errors));
    ASSERT_EQ(errors.size(), c.lines.size()) << Join(errors);
    for (std::size_t i = 0; i < errors.size(); ++i) {
      EXPECT_EQ(errors[i].rfind(c.lines[i], 0), 0u) << errors[i];
      EXPECT_EQ(errors[i].find('\n'), std::string::npos);
    }
  }
}

TEST(RecorderConfigTest, SourcesOfEveryInputPassAndOnlyUnknownSchemesAreRefused) {
  struct Case {
    const char* source;
    bool ok;
  };
  const Case cases[] = {
      {"rtsp://admin:pw@10.0.0.5/s", true}, {"rtsps://cam/s", true}, {"http://cam/v.mjpg", true},
      {"https://cam/v", true},  {"udp://0.0.0.0:5000", true},  {"tcp://cam:9000", true},
      {"rtp://cam:5004", true}, {"srt://cam:7000", true},      {"rtmp://cam/live", true},
      {"file:/srv/a.mjpeg", true}, {"file:///srv/a.ts", true}, {"/srv/a.ts", true},
      {"pattern", true},        {"pattern:320x240", true},
      // "://" further on is part of a path, not a scheme.
      {"/srv/odd://name.ts", true},
      {"rtps://cam/s", false},  {"htp://cam/v", false},        {"rtsp2://cam/s", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Config cfg;
    std::vector<std::string> errors;
    const std::string text = std::string("[storage]\ndirectory = \"/srv\"\n[[camera]]\nname = "
                                         "\"a\"\nnumber = 1\nsource = \"") + c.source + "\"\n";
    EXPECT_EQ(ParseConfig(text, "c.toml", &cfg, &errors), c.ok) << Join(errors);
    // The password stays out of the message too.
    for (const std::string& e : errors) EXPECT_EQ(e.find("pw@"), std::string::npos) << e;
  }
}

TEST(RecorderConfigTest, CheckShowsEachCamerasRetentionAudioAndReconnects) {
  const std::string text = R"(
[storage]
directory = "/srv/rec"
keep_days = 30
max_bytes = "40MB"
segment_seconds = 60

[[camera]]
name = "front"
number = 1
source = "rtsp://admin:secret@10.0.0.5/stream1"
audio = true

[[camera]]
name = "yard"
number = 2
source = "pattern"
keep_days = 0
reconnect_max_seconds = 3
)";
  Config cfg;
  std::vector<std::string> errors;
  ASSERT_TRUE(ParseConfig(text, "rec.toml", &cfg, &errors)) << Join(errors);
  EXPECT_EQ(cfg.cameras[0].reconnectMaxSeconds, 10);  // the default
  EXPECT_EQ(cfg.cameras[1].reconnectMaxSeconds, 3);
  EXPECT_EQ(qelavi::recorder::DescribeConfig(cfg),
            "rec.toml: 2 cameras into /srv/rec\n"
            "  storage: max_bytes 40.0 MiB (41943040 bytes), the oldest files of all cameras go "
            "beyond it; min_free 0, no limit; status file /srv/rec/status.json\n"
            "  front            camera 1  rtsp://admin:***@10.0.0.5/stream1, 60 s segments\n"
            "                    keep_days 30: files older than 30 days are deleted; audio true: "
            "recorded when the camera sends a kind a recording carries; reconnects at most 10 s "
            "apart\n"
            "  yard             camera 2  pattern, 60 s segments\n"
            "                    keep_days 0: no age limit, files stay until max_bytes or min_free "
            "needs their room; audio false: video only; reconnects at most 3 s apart\n");
  // A change of the reconnect wait is a change of the camera's job.
  qelavi::recorder::CameraConfig other = cfg.cameras[1];
  other.reconnectMaxSeconds = 4;
  EXPECT_FALSE(other.SameJob(cfg.cameras[1]));
}

// Only the files the recorder keeps in the storage directory itself take
// names from the cameras.
TEST(RecorderConfigTest, NamesOfTheRecordersFilesAreFreeWhereTheyDoNotClash) {
  struct Case {
    const char* statusFile;  // "" for the default
    const char* name;
  };
  const Case cases[] = {{"/run/qelavi/status.json", "status.json"},
                        {"/run/qelavi/status.json", "status.json.tmp"},
                        {"", "status.jsonx"},
                        {"", "status"},
                        {"", "recorder.lock"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "[storage]\ndirectory = \"/srv/rec\"\n";
    if (*c.statusFile) text += std::string("status_file = \"") + c.statusFile + "\"\n";
    text += std::string("[[camera]]\nname = \"") + c.name + "\"\nnumber = 1\nsource = \"pattern\"\n";
    Config cfg;
    std::vector<std::string> errors;
    EXPECT_TRUE(ParseConfig(text, "c.toml", &cfg, &errors)) << Join(errors);
  }
}

TEST(RecorderConfigTest, ThreeMistakesGiveThreeLines) {
  const std::string text =
      "[storage]\ndirectory = \"/srv\"\nsegment_secs = 5\n"
      "[[camera]]\nname = \"a\"\nnumber = 1\nsource = \"pattern\"\naudio = \"yes\"\n"
      "[[camera]]\nname = \"b\"\nnumber = 1\nsource = \"pattern\"\n";
  Config cfg;
  std::vector<std::string> errors;
  ASSERT_FALSE(ParseConfig(text, "/etc/qelavi/recorder.toml", &cfg, &errors));
  ASSERT_EQ(errors.size(), 3u) << Join(errors);
  EXPECT_EQ(errors[0], "/etc/qelavi/recorder.toml:3: storage.segment_secs: unknown key (known: "
                       "directory, segment_seconds, keep_days, max_bytes, min_free, status_file)");
  EXPECT_EQ(errors[1], "/etc/qelavi/recorder.toml:8: camera[1].audio: must be true or false, "
                       "not a string");
  EXPECT_EQ(errors[2], "/etc/qelavi/recorder.toml:11: camera[2].number: duplicate camera number "
                       "1 (also camera 'a' at line 4)");
}

TEST(RecorderConfigTest, PasswordsInSourcesAreMasked) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"rtsp://admin:secret@10.0.0.5:554/stream1", "rtsp://admin:***@10.0.0.5:554/stream1"},
      {"http://u:p%40ss@cam.local/video.mjpg", "http://u:***@cam.local/video.mjpg"},
      {"rtsp://:only@cam/x", "rtsp://:***@cam/x"},
      {"rtsp://admin@cam/x", "rtsp://admin@cam/x"},  // no password to hide
      {"rtsp://cam:554/x@y", "rtsp://cam:554/x@y"},   // '@' in the path, no user
      {"http://cam/a?user=x:y@z", "http://cam/a?user=x:y@z"},
      {"/srv/file.mjpeg", "/srv/file.mjpeg"},
      {"pattern", "pattern"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskSource(c.in), c.out) << c.in;
}

TEST(RecorderConfigTest, SizesTakeSuffixesInPowersOf1024) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {"0", true, 0},          {"4096", true, 4096},         {"10K", true, 10240},
      {"20M", true, 20ull << 20}, {"1.5G", true, 3ull << 29}, {"2T", true, 2ull << 40},
      {"500 GB", true, 500ull << 30}, {"40MB", true, 40ull << 20}, {"40MiB", true, 40ull << 20},
      {"", false, 0},          {"G", false, 0},              {"40mb", false, 0},
      {"-5G", false, 0},       {"5X", false, 0},             {"1e30T", false, 0},
  };
  for (const Case& c : cases) {
    std::uint64_t b = 99;
    EXPECT_EQ(ParseSize(c.text, &b), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(b, c.bytes) << c.text;
  }
}

}  // namespace
