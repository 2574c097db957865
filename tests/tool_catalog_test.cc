// qelavi catalog as a real process over real directories: the files of
// `record` (test pattern segments, no time records), a store the recorder
// service wrote (time records, camera numbers in its status file), a file
// being recorded and one left unfinished by a kill; damaged databases
// rebuilt from the files; files changed, added and removed behind the
// catalog's back; --check.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/file_name.h"
#include "catalog/index.h"
#include "recording/avi_file.h"
#include "recording/wall_index.h"
#include "support/files.h"
#include "support/forwarding_files.h"
#include "support/test_env.h"
#include "support/tool_test_util.h"

namespace {

namespace fs = std::filesystem;
using qelavi::catalog::Database;
using qelavi::catalog::Row;
using qelavi::catalog::State;
using qeltest::Child;
using qeltest::ReadFileBytes;
using qeltest::ShellQuote;
using tooltest::kTool;
using tooltest::Tool;

std::string Text(const std::string& path) {
  const auto b = ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

class ToolCatalogTest : public qeltest::QelTest {
 protected:
  void TearDown() override {
    for (Child& c : children_) {
      c.Kill(SIGKILL);
      c.Wait();
    }
    qeltest::QelTest::TearDown();
  }

  static std::string DbFile(const std::string& dir) {
    return dir + "/" + qelavi::catalog::kCatalogFileName;
  }

  // `qelavi record` segments: test pattern, a key frame every 10th frame.
  void Record(const std::string& out, int frames, double segmentSeconds = 1) {
    std::string log;
    ASSERT_EQ(Tool("record -n " + std::to_string(frames) + " -k 10 --segment-seconds " +
                       std::to_string(segmentSeconds) + " " + ShellQuote(out),
                   &log),
              0)
        << log;
  }

  int Catalog(const std::string& dir, std::string* out, const std::string& flags = "") {
    return Tool("catalog --dir " + ShellQuote(dir) + flags, out);
  }

  std::map<std::string, Row> Rows(const std::string& dir) {
    Database db;
    std::string error, why;
    std::vector<Row> rows;
    EXPECT_TRUE(db.Open(DbFile(dir), Database::kRead, &error, &why)) << error;
    EXPECT_TRUE(db.Rows(&rows, &error)) << error;
    std::map<std::string, Row> out;
    for (Row& r : rows) out[r.path] = r;
    return out;
  }

  // Every .avi beneath dir against its row, as the full walk and the
  // wall-clock index of every frame see the file.
  std::map<std::string, Row> ExpectRowsMatchFiles(const std::string& dir) {
    std::map<std::string, Row> rows = Rows(dir);
    std::size_t files = 0;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
      if (it->path().extension() != ".avi" || it->is_symlink()) continue;
      const std::string rel = fs::relative(it->path(), dir).string();
      SCOPED_TRACE(rel);
      qelavi::WallClockIndex idx;
      qelavi::AviFile avi;
      std::string error;
      auto found = rows.find(rel);
      if (!qelavi::WallClockIndex::Load(it->path().string(), &idx, &avi, &error)) {
        // Not (yet) a recording, such as a segment killed before its
        // header reached the disk: no row.
        EXPECT_EQ(found, rows.end()) << error;
        continue;
      }
      ++files;
      if (found == rows.end()) {
        ADD_FAILURE() << "no row";
        continue;
      }
      const Row& row = found->second;
      EXPECT_EQ(row.frames, idx.size());
      EXPECT_EQ(row.fileSize, fs::file_size(it->path()));
      EXPECT_EQ(row.bytes, fs::file_size(it->path()));
      EXPECT_EQ(row.codec, avi.streams[0].compression);
      EXPECT_EQ(row.width, avi.streams[0].width);
      EXPECT_EQ(row.height, std::abs(avi.streams[0].height));
      EXPECT_EQ(row.timed, idx.hasTimes());
      std::vector<std::size_t> keys;
      for (std::size_t i = 0; i < idx.size(); ++i)
        if (idx.frames()[i].key && !idx.frames()[i].gap) keys.push_back(i);
      EXPECT_EQ(row.keyFrames.size(), keys.size());
      if (row.keyFrames.size() != keys.size()) continue;
      if (idx.hasTimes()) {
        EXPECT_EQ(row.firstUs, idx.firstUs());
        EXPECT_EQ(row.lastUs, idx.lastUs());
        for (std::size_t k = 0; k < keys.size(); ++k) {
          EXPECT_EQ(row.keyFrames[k].frame, keys[k]);
          EXPECT_EQ(row.keyFrames[k].wallUs, idx.TimeOf(keys[k])) << "key frame " << k;
        }
      } else if (!keys.empty()) {
        // Placed at the rate, the last frame at the file's modification time.
        EXPECT_EQ(row.lastUs - row.firstUs,
                  static_cast<std::int64_t>(idx.size() - 1) * idx.frameIntervalUs());
        EXPECT_EQ(row.keyFrames.back().frame, keys.back());
      }
      if (avi.closedCleanly) EXPECT_EQ(row.state, State::kClosed);
      if (!avi.finished) EXPECT_NE(row.state, State::kClosed);
    }
    EXPECT_EQ(rows.size(), files);
    return rows;
  }

  std::vector<Child> children_;
};

TEST_F(ToolCatalogTest, RowsOfRecordSegmentsMatchTheFiles) {
  const std::string dir = Path("rec");
  fs::create_directories(dir + "/lobby");
  Record(dir + "/cam.avi", 95);             // 4 segments, the last one short
  Record(dir + "/lobby/door.avi", 40, 2);   // one camera in a folder
  std::string out;
  ASSERT_EQ(Catalog(dir, &out), 0) << out;
  EXPECT_NE(out.find(dir + ": 5 recordings (5 indexed, 0 unchanged, 0 dropped)"),
            std::string::npos)
      << out;
  auto rows = ExpectRowsMatchFiles(dir);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows["cam-0004.avi"].frames, 5u);
  EXPECT_EQ(rows["cam-0001.avi"].keyFrames.size(), 3u);
  for (const auto& [path, row] : rows) {
    EXPECT_EQ(row.camera, path.rfind("lobby/", 0) == 0 ? "lobby/door" : "cam") << path;
    EXPECT_EQ(row.cameraNumber, -1) << path;
    EXPECT_EQ(row.state, State::kClosed) << path;
    EXPECT_EQ(qelavi::FourCCString(row.codec), "MJPG") << path;
  }
  // A second run reads nothing it has.
  ASSERT_EQ(Catalog(dir, &out), 0) << out;
  EXPECT_NE(out.find(dir + ": 5 recordings (0 indexed, 5 unchanged, 0 dropped)"),
            std::string::npos)
      << out;
  const auto db = ReadFileBytes(DbFile(dir));
  ASSERT_EQ(Catalog(dir, &out, " --check"), 0) << out;
  EXPECT_NE(out.find("the catalog matches the files"), std::string::npos) << out;
  // Nothing changed, nothing left beside it.
  EXPECT_EQ(ReadFileBytes(DbFile(dir)), db);
  for (const char* suffix : {"-wal", "-shm", "-journal"})
    EXPECT_FALSE(fs::exists(DbFile(dir) + suffix)) << suffix;
}

TEST_F(ToolCatalogTest, LinksOutOfTheDirectoryAreNotFollowed) {
  const std::string dir = Path("rec"), outside = Path("outside");
  fs::create_directories(dir);
  fs::create_directories(outside);
  Record(dir + "/cam.avi", 30);
  Record(outside + "/far.avi", 30);
  fs::create_directory_symlink(outside, dir + "/linked");
  fs::create_symlink(outside + "/far-0001.avi", dir + "/near-0001.avi");
  std::string out;
  ASSERT_EQ(Catalog(dir, &out), 0) << out;
  auto rows = Rows(dir);
  ASSERT_EQ(rows.size(), 1u) << out;
  EXPECT_TRUE(rows.count("cam-0001.avi"));
}

// The recorder's store: camera names and numbers from the recorder, time
// records in every frame; the segment a SIGKILL left behind is unfinished
// until a recovery closes it, and a file a writer holds is being recorded.
TEST_F(ToolCatalogTest, RowsOfTheRecordersStoreMatchTheFiles) {
  const std::string store = Path("store");
  std::ofstream(Path("recorder.toml"))
      << "[storage]\ndirectory = \"" << store << "\"\nsegment_seconds = 1\n"
      << "[[camera]]\nname = \"front\"\nnumber = 21\nsource = \"pattern:64x48\"\nrate = 10\n"
      << "[[camera]]\nname = \"yard\"\nnumber = 7\nsource = \"pattern:32x32\"\nrate = 5\n";
  const std::string log = Path("recorder.err");
  children_.push_back(
      Child::Spawn({kTool, "recorder", "--config", Path("recorder.toml")}, Path("recorder.out"), log));
  auto closed = [&](const std::string& camera) {
    std::size_t n = 0;
    const std::string text = Text(log), what = camera + ": closed";
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  for (int i = 0; i < 1200 && (closed("front") < 3 || closed("yard") < 2); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(closed("front"), 3u) << Text(log);
  ASSERT_GE(closed("yard"), 2u) << Text(log);
  children_.back().Kill(SIGKILL);
  children_.back().Wait();

  std::string out;
  ASSERT_EQ(Catalog(store, &out), 0) << out;
  auto rows = ExpectRowsMatchFiles(store);
  std::size_t unfinished = 0;
  for (const auto& [path, row] : rows) {
    SCOPED_TRACE(path);
    const std::string camera = path.substr(0, path.find('/'));
    EXPECT_EQ(row.camera, camera);
    EXPECT_EQ(row.cameraNumber, camera == "front" ? 21 : 7);
    EXPECT_TRUE(row.timed);
    EXPECT_GT(row.frames, 0u);
    EXPECT_LE(row.firstUs, row.lastUs);
    if (row.state == State::kUnfinished) ++unfinished;
    else EXPECT_EQ(row.state, State::kClosed);
  }
  // At most the segment each camera was writing when it was killed.
  EXPECT_LE(unfinished, 2u);
  EXPECT_GE(rows.size(), 5u);

  // A recording being made now.
  const std::string live = store + "/front/live-0001.avi";
  children_.push_back(tooltest::StartLongRecording(live));
  ASSERT_EQ(Catalog(store, &out), 0) << out;
  rows = Rows(store);
  ASSERT_TRUE(rows.count("front/live-0001.avi")) << out;
  EXPECT_EQ(rows["front/live-0001.avi"].state, State::kRecording);
  EXPECT_EQ(rows["front/live-0001.avi"].cameraNumber, -1);  // not the recorder's own name
}

// Whatever the database file holds, the files decide: a missing, truncated,
// foreign or newer-schema catalog is rebuilt, and --check reports it without
// touching it.
TEST_F(ToolCatalogTest, ADamagedOrForeignDatabaseIsRebuiltFromTheFiles) {
  const std::string dir = Path("rec");
  fs::create_directories(dir);
  Record(dir + "/cam.avi", 600, 0.5);  // 40 segments: a database of several pages
  std::string out;
  ASSERT_EQ(Catalog(dir, &out), 0) << out;
  const auto good = ReadFileBytes(DbFile(dir));
  ASSERT_GT(good.size(), 8192u);

  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    const char* why;  // in the message; "" for none
  };
  auto truncate = [](std::uintmax_t size) {
    return [size](const std::string& f) { fs::resize_file(f, size); };
  };
  auto setVersion = [](int version) {
    return [version](const std::string& f) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(f.c_str(), &db), SQLITE_OK);
      const std::string sql = "PRAGMA user_version = " + std::to_string(version);
      EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    };
  };
  const Case cases[] = {
      {"deleted", [](const std::string& f) { fs::remove(f); }, ""},
      {"truncated to half", truncate(good.size() / 2), "damaged"},
      {"truncated to 100 bytes", truncate(100), "damaged"},
      {"not a database", [](const std::string& f) { std::ofstream(f) << std::string(9000, 'x'); },
       "not a database"},
      {"newer schema", setVersion(Database::kSchemaVersion + 1), "written by a newer catalog"},
      {"foreign tables at version 1",
       [&](const std::string& f) {
         fs::remove(f);
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(f.c_str(), &db), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE recordings (path TEXT); PRAGMA user_version = 1",
                                nullptr, nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(db);
       },
       "not a catalog of this layout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Catalog(dir, &out), 0) << out;  // whole again
    c.damage(DbFile(dir));
    const bool present = fs::exists(DbFile(dir));
    const auto before = present ? ReadFileBytes(DbFile(dir)) : decltype(good){};
    EXPECT_EQ(Catalog(dir, &out, " --check"), 1) << out;
    if (*c.why) EXPECT_NE(out.find(c.why), std::string::npos) << out;
    EXPECT_EQ(fs::exists(DbFile(dir)), present);
    if (present) EXPECT_EQ(ReadFileBytes(DbFile(dir)), before) << "--check changed the file";

    ASSERT_EQ(Catalog(dir, &out), 0) << out;
    EXPECT_NE(out.find(dir + ": 40 recordings (40 indexed, 0 unchanged, 0 dropped)"),
              std::string::npos)
        << out;
    if (*c.why) {
      EXPECT_NE(out.find(c.why), std::string::npos) << out;
      EXPECT_NE(out.find("rebuilt from the files"), std::string::npos) << out;
    }
    ExpectRowsMatchFiles(dir);
    EXPECT_EQ(Catalog(dir, &out, " --check"), 0) << out;
  }
}

// Files replaced, removed and added behind the catalog's back: --check names
// each difference and changes nothing; the next run re-indexes the changed
// file, drops the gone one's row and indexes the new one.
TEST_F(ToolCatalogTest, FilesChangedBehindTheCatalogAreIndexedAgain) {
  const std::string dir = Path("rec");
  fs::create_directories(dir);
  Record(dir + "/cam.avi", 90);
  std::string out;
  ASSERT_EQ(Catalog(dir, &out), 0) << out;
  ASSERT_EQ(Rows(dir)["cam-0002.avi"].frames, 30u);

  // cam-0002 replaced by a shorter recording (a new inode), cam-0003 gone,
  // other-0001 new; cam-0001's bytes rewritten in place with its size kept.
  Record(Path("short.avi"), 12);
  fs::rename(Path("short-0001.avi"), dir + "/cam-0002.avi");
  fs::remove(dir + "/cam-0003.avi");
  Record(dir + "/other.avi", 20);
  const std::string first = dir + "/cam-0001.avi";
  const auto firstRow = Rows(dir)["cam-0001.avi"];
  {
    auto bytes = ReadFileBytes(first);
    std::fstream f(first, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(bytes.size() - 1));
    f.put(static_cast<char>(bytes.back() ^ 0x55));
  }
  fs::last_write_time(first, fs::last_write_time(first) + std::chrono::seconds(5));

  const auto db = ReadFileBytes(DbFile(dir));
  EXPECT_EQ(Catalog(dir, &out, " --check"), 1) << out;
  EXPECT_NE(out.find("row without file: cam-0003.avi"), std::string::npos) << out;
  EXPECT_NE(out.find("file without row: other-0001.avi"), std::string::npos) << out;
  EXPECT_NE(out.find("changed since indexed: cam-0002.avi"), std::string::npos) << out;
  EXPECT_NE(out.find("changed since indexed: cam-0001.avi"), std::string::npos) << out;
  EXPECT_EQ(ReadFileBytes(DbFile(dir)), db) << "--check changed the catalog";

  ASSERT_EQ(Catalog(dir, &out), 0) << out;
  EXPECT_NE(out.find(dir + ": 3 recordings (3 indexed, 0 unchanged, 1 dropped)"),
            std::string::npos)
      << out;
  auto rows = ExpectRowsMatchFiles(dir);
  EXPECT_EQ(rows["cam-0002.avi"].frames, 12u);
  EXPECT_FALSE(rows.count("cam-0003.avi"));
  EXPECT_EQ(rows["other-0001.avi"].camera, "other");
  EXPECT_NE(rows["cam-0001.avi"].mtimeNs, firstRow.mtimeNs);
  EXPECT_EQ(Catalog(dir, &out, " --check"), 0) << out;
}

// The Files of the disk, counting what is read.
class CountingFiles : public qeltest::ForwardingFiles {
 public:
  std::int64_t ReadAt(int fd, void* out, std::size_t count, std::uint64_t offset) override {
    ++reads;
    const std::int64_t n = ForwardingFiles::ReadAt(fd, out, count, offset);
    if (n > 0) bytes += static_cast<std::uint64_t>(n);
    return n;
  }
  std::uint64_t reads = 0, bytes = 0;
};

// A closed camera recording of 1,500 frames with a key frame a second is
// indexed from its header, its idx1 and the time records of its 60 key
// frames and its last frame, not by walking its 3,000 chunks; the same file
// left unfinished (no idx1) is walked, and gives the same frames and times.
TEST_F(ToolCatalogTest, AClosedRecordingIsIndexedFromItsIndexAndItsKeyFrames) {
  const std::string clip = Path("clip.ts"), dir = Path("rec");
  fs::create_directories(dir);
  ASSERT_EQ(qeltest::RunCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=64x48:rate=25 "
                                "-t 60 -c:v libx264 -preset ultrafast -g 25 -an -f mpegts " +
                                ShellQuote(clip)),
            0);
  std::string out;
  ASSERT_EQ(Tool("record --input " + ShellQuote(clip) + " -d 100 " + ShellQuote(dir + "/cam.avi"),
                 &out),
            0)
      << out;
  const std::string file = dir + "/cam.avi";

  auto index = [&](CountingFiles* files, Row* row) {
    qelavi::SetCurrentFiles(files);
    qelavi::FileReader r;
    std::string error;
    EXPECT_TRUE(r.OpenBeneath(dir, "cam.avi", &error)) << error;
    const auto result = qelavi::catalog::IndexRecording(r, dir, "cam.avi", row, &error);
    qelavi::SetCurrentFiles(nullptr);
    EXPECT_EQ(result, qelavi::catalog::IndexResult::kIndexed) << error;
  };
  CountingFiles closedFiles;
  Row closed;
  index(&closedFiles, &closed);
  EXPECT_EQ(closed.frames, 1500u);
  EXPECT_EQ(closed.keyFrames.size(), 60u);
  EXPECT_EQ(closed.state, State::kClosed);
  EXPECT_TRUE(closed.timed);
  // One read for idx1 (1,500 x 2 entries of 16 bytes), one per time record
  // read (key frames and the last) and a few for the header.
  EXPECT_LE(closedFiles.reads, 80u) << closedFiles.reads;
  EXPECT_LT(closedFiles.bytes, 48000 + 100 * qelavi::FileReader::kWindow);

  // The RIFF size cleared: what a writer that never closed leaves, for
  // which only the chunks say where the frames are.
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4);
    f.write("\0\0\0\0", 4);
  }
  CountingFiles walkedFiles;
  Row walked;
  index(&walkedFiles, &walked);
  EXPECT_EQ(walked.state, State::kUnfinished);
  EXPECT_GT(walkedFiles.reads, closedFiles.reads + 50) << walkedFiles.reads;
  EXPECT_EQ(walked.frames, closed.frames);
  EXPECT_EQ(walked.firstUs, closed.firstUs);
  EXPECT_EQ(walked.lastUs, closed.lastUs);
  EXPECT_EQ(walked.keyFrames, closed.keyFrames);
}

}  // namespace
