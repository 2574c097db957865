// export and snapshot of a storage directory (--dir, --camera) against the
// forms that take files: two cameras in the recorder's layout over several
// segments, one of them across midnight, a gap between two, times given in
// local time. The store form must write what the file form writes given
// the files the range needs, bring the catalog up to date first, and keep
// working where the directory's catalog cannot be written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/file_name.h"
#include "recording/wall_index.h"
#include "support/media_test_util.h"
#include "support/tool_test_util.h"

namespace {

namespace fs = std::filesystem;
using mediatest::Clip;
using mediatest::Shell;
using qeltest::ReadFileBytes;
using qeltest::ShellQuote;
using tooltest::Tool;

constexpr std::int64_t kFrameUs = 40000;  // 25 fps
constexpr std::size_t kSegmentFrames = 50;  // 2 s
// Central European time without daylight saving: midnight local is 23:00Z.
constexpr char kZone[] = "CET-1";

std::int64_t Utc(const std::string& text) {
  std::int64_t us = 0;
  std::string error;
  EXPECT_TRUE(qelavi::ParseWallTime(text, &us, &error)) << error;
  return us;
}

struct ToolRun {
  int code = -1;
  std::string out, err;
};

class StoreOutputTest : public qeltest::QelTest {
 protected:
  void SetUp() override {
    QelTest::SetUp();
    const char* tz = std::getenv("TZ");
    if (tz) savedZone_ = tz;
    hadZone_ = tz != nullptr;
    setenv("TZ", kZone, 1);
    tzset();
    const std::string mkv = Path("source.mkv");
    ASSERT_TRUE(mediatest::EncodeClip(mkv, "libx264", 8.0, 25, 10, "160x120", "aac"));
    ASSERT_TRUE(mediatest::DemuxClip(mkv, &clip_));
    clip_.rate = 25;
    ASSERT_GE(clip_.video.size(), 4 * kSegmentFrames);
    store_ = Path("store");
  }
  void TearDown() override {
    if (hadZone_) setenv("TZ", savedZone_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    QelTest::TearDown();
  }

  // Camera `camera`'s segment NAME/NAME_YYYYMMDD-HHMMSS.avi of clip frames
  // [first, first + 50), its first frame at the local time `local`.
  std::string Segment(const std::string& camera, const std::string& local, std::size_t first) {
    const std::string day = local.substr(0, 4) + local.substr(5, 2) + local.substr(8, 2);
    const std::string time = local.substr(11, 2) + local.substr(14, 2) + local.substr(17, 2);
    const std::string rel = camera + "/" + camera + "_" + day + "-" + time + ".avi";
    fs::create_directories(store_ + "/" + camera);
    mediatest::RecordingPlan plan;
    plan.first = first;
    plan.count = kSegmentFrames;
    plan.startWallUs = Utc(local);
    EXPECT_TRUE(mediatest::WriteRecording(store_ + "/" + rel, clip_, plan)) << rel;
    return store_ + "/" + rel;
  }

  ToolRun Qelavi(const std::string& args) {
    ToolRun r;
    const std::string err = Path("stderr.txt");
    r.code = Tool(args + " 2>" + ShellQuote(err), &r.out, false);
    const auto b = ReadFileBytes(err);
    r.err.assign(b.begin(), b.end());
    return r;
  }

  std::string Packets(const std::string& file) {
    return Shell("ffprobe -v error -show_packets -show_data_hash md5 " + ShellQuote(file));
  }

  Clip clip_;
  std::string store_;
  std::string savedZone_;
  bool hadZone_ = false;
};

TEST_F(StoreOutputTest, ExportAndSnapshotOfACameraEqualTheFileForms) {
  // door: 23:59:55, 23:59:57, 23:59:59 (into the next day), a gap, then
  // 00:00:05; yard over the same times, its own picture.
  std::vector<std::string> door = {
      Segment("door", "2026-12-24T23:59:55", 0),
      Segment("door", "2026-12-24T23:59:57", 50),
      Segment("door", "2026-12-24T23:59:59", 100),
  };
  std::vector<std::string> yard = {
      Segment("yard", "2026-12-24T23:59:55", 100),
      Segment("yard", "2026-12-24T23:59:57", 150),
  };
  std::string printed;
  ASSERT_EQ(Tool("catalog --dir " + ShellQuote(store_), &printed), 0) << printed;
  // Written after the catalog was kept: found all the same.
  door.push_back(Segment("door", "2026-12-25T00:00:05", 150));

  struct ExportCase {
    const char* what;
    const char* camera;
    const char* from;
    const char* to;
    std::vector<std::string> files;  // what the range needs
  };
  const std::vector<ExportCase> exports = {
      {"all of door, across midnight and the gap", "door", "2026-12-24T23:59:56",
       "2026-12-25T00:00:06.5", door},
      {"after midnight only", "door", "2026-12-25T00:00:00", "2026-12-25T00:00:06",
       {door[2], door[3]}},
      {"inside one segment", "door", "2026-12-24T23:59:57.5", "2026-12-24T23:59:58.5", {door[1]}},
      {"yard, given in UTC", "yard", "2026-12-24T22:59:54Z", "2026-12-24T22:59:58Z", yard},
  };
  for (const ExportCase& c : exports) {
    SCOPED_TRACE(c.what);
    const std::string range = std::string(" --from ") + c.from + " --to " + c.to;
    const std::string byStore = Path("store.mp4"), byFiles = Path("files.mp4");
    std::string files;
    for (const std::string& f : c.files) files += " " + ShellQuote(f);
    ToolRun s = Qelavi("export -y --dir " + ShellQuote(store_) + " --camera " + c.camera + range +
                   " -o " + ShellQuote(byStore));
    ToolRun f = Qelavi("export -y" + files + range + " -o " + ShellQuote(byFiles));
    ASSERT_EQ(f.code, 0) << f.err;
    ASSERT_EQ(s.code, 0) << s.err;
    EXPECT_EQ(s.out.substr(s.out.find(':')), f.out.substr(f.out.find(':')));
    EXPECT_EQ(ReadFileBytes(byStore), ReadFileBytes(byFiles));
    EXPECT_EQ(Packets(byStore), Packets(byFiles));
  }
  // Brought up to date in the directory itself: the late segment has its row.
  {
    qelavi::catalog::Database db;
    std::string error, why;
    std::vector<qelavi::catalog::Row> rows;
    ASSERT_TRUE(db.Open(store_ + "/" + qelavi::catalog::kCatalogFileName,
                        qelavi::catalog::Database::kRead, &error, &why))
        << error;
    ASSERT_TRUE(db.Rows(&rows, &error)) << error;
    EXPECT_EQ(rows.size(), door.size() + yard.size());
  }

  struct SnapshotCase {
    const char* what;
    const char* time;
    std::string file;  // the recording the time picks
    int code;
  };
  const std::vector<SnapshotCase> snapshots = {
      {"inside a segment", "2026-12-24T23:59:58.3", door[1], 0},
      {"just after midnight", "2026-12-25T00:00:00.5", door[2], 0},
      {"the first frame", "2026-12-24T23:59:55", door[0], 0},
      // In the gap, the recording after it, whose times the error names.
      {"in the gap", "2026-12-25T00:00:03", door[3], 1},
      {"before everything", "2026-12-24T23:00:00", door[0], 1},
      {"after everything", "2026-12-25T01:00:00", door[3], 1},
  };
  for (const SnapshotCase& c : snapshots) {
    SCOPED_TRACE(c.what);
    const std::string byStore = Path("store.jpg"), byFile = Path("file.jpg");
    fs::remove(byStore);
    fs::remove(byFile);
    ToolRun s = Qelavi("snapshot --dir " + ShellQuote(store_) + " --camera door --time " + c.time +
                   " -o " + ShellQuote(byStore));
    ToolRun f = Qelavi("snapshot " + ShellQuote(c.file) + " --time " + c.time + " -o " +
                   ShellQuote(byFile));
    EXPECT_EQ(f.code, c.code) << f.err;
    EXPECT_EQ(s.code, c.code) << s.err;
    // The same report but for the image's name.
    EXPECT_EQ(s.out.substr(s.out.find(':') + 1), f.out.substr(f.out.find(':') + 1));
    EXPECT_EQ(s.err, f.err);
    if (c.code == 0) {
      ASSERT_TRUE(fs::exists(byStore));
      EXPECT_EQ(ReadFileBytes(byStore), ReadFileBytes(byFile));
    }
  }
}

TEST_F(StoreOutputTest, UnknownCamerasEmptyRangesAndBadCommandLines) {
  const std::string seg = Segment("door", "2026-12-24T23:59:55", 0);
  Segment("yard", "2026-12-24T23:59:55", 50);
  const std::string dir = " --dir " + ShellQuote(store_);
  const std::string out = " -o " + ShellQuote(Path("out.mp4"));
  const std::string range = " --from 2026-12-24T23:59:55 --to 2026-12-24T23:59:56";
  struct Case {
    const char* what;
    std::string args;
    int code;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"unknown camera", "export" + dir + " --camera gate" + range + out, 1,
       "holds no recordings of camera gate (its cameras: door, yard)"},
      {"unknown camera, snapshot", "snapshot" + dir + " --camera gate -t 2026-12-24T23:59:55 -o x.jpg",
       1, "holds no recordings of camera gate"},
      {"empty range", "export" + dir + " --camera door --from 2026-12-25T01:00:00 --to "
                          "2026-12-25T01:01:00" + out,
       1, "nothing recorded from 2026-12-25T00:00:00.000000Z to 2026-12-25T00:01:00.000000Z; the 1 "
          "recording of camera door covers 2026-12-24T22:59:55.000000Z to "
          "2026-12-24T22:59:56.960000Z"},
      {"files and a store", "export " + ShellQuote(seg) + dir + " --camera door" + range + out, 2,
       "not both"},
      {"neither", "export" + range + out, 2, "give FILE, or --dir and --camera"},
      {"a store without a camera", "export" + dir + range + out, 2, "go together"},
      {"a camera without a store", "snapshot --camera door -t 2026-12-24T23:59:55 -o x.jpg", 2,
       "go together"},
      {"snapshot of a store by frame number", "snapshot" + dir + " --camera door -f 3 -o x.jpg", 2,
       "take --time"},
      {"a directory that is none", "export --dir " + ShellQuote(Path("none")) + " --camera door" +
                                       range + out,
       1, "not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ToolRun r = Qelavi(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // The file form's empty range is the same kind of error.
  ToolRun f = Qelavi("export " + ShellQuote(seg) +
                 " --from 2026-12-25T01:00:00 --to 2026-12-25T01:01:00" + out);
  EXPECT_EQ(f.code, 1);
  EXPECT_NE(f.err.find("export: nothing recorded from"), std::string::npos) << f.err;
}

TEST_F(StoreOutputTest, AStoreWhoseCatalogCannotBeWrittenIsIndexedElsewhere) {
  const std::vector<std::string> door = {Segment("door", "2026-12-24T23:59:55", 0),
                                         Segment("door", "2026-12-24T23:59:57", 50)};
  // A directory where the database belongs: no database can be made
  // there, whoever runs the tool.
  const std::string db = store_ + "/" + qelavi::catalog::kCatalogFileName;
  fs::create_directories(db);
  { std::ofstream(db + "/keep") << "x"; }
  const std::string range = " --from 2026-12-24T23:59:55 --to 2026-12-24T23:59:59";
  ToolRun s = Qelavi("export --dir " + ShellQuote(store_) + " --camera door" + range + " -o " +
                 ShellQuote(Path("store.mp4")));
  ToolRun f = Qelavi("export " + ShellQuote(door[0]) + " " + ShellQuote(door[1]) + range + " -o " +
                 ShellQuote(Path("files.mp4")));
  ASSERT_EQ(f.code, 0) << f.err;
  ASSERT_EQ(s.code, 0) << s.err;
  EXPECT_NE(s.err.find("indexed into a temporary catalog instead"), std::string::npos) << s.err;
  EXPECT_EQ(ReadFileBytes(Path("store.mp4")), ReadFileBytes(Path("files.mp4")));
  // Nothing was written into the store, and the temporary catalog is gone.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(store_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{qelavi::catalog::kCatalogFileName, "door"}));
  EXPECT_TRUE(fs::exists(db + "/keep"));
}

}  // namespace
