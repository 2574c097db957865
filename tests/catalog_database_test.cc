// The catalog's database on its own: rows stored and read back whole, the
// key-frame blob, a schema brought forward from an empty file, and readers
// that a writer's open transaction does not block.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "support/test_env.h"

namespace {

using qelavi::catalog::Database;
using qelavi::catalog::DecodeKeyFrames;
using qelavi::catalog::EncodeKeyFrames;
using qelavi::catalog::KeyFrame;
using qelavi::catalog::Row;
using qelavi::catalog::State;

class CatalogDatabaseTest : public qeltest::QelTest {
 protected:
  static Row Sample(const std::string& path) {
    Row r;
    r.path = path;
    r.camera = "site/door";
    r.cameraNumber = 12;
    r.firstUs = 1799000000000000;
    r.lastUs = r.firstUs + 299'960'000;
    r.frames = 7500;
    r.bytes = r.fileSize = 5'000'000'000ull;  // past 4 GiB: 64-bit columns
    r.codec = 0x34363248;
    r.width = 1920;
    r.height = 1080;
    r.fps = 25;
    r.state = State::kRepaired;
    r.timed = true;
    for (std::uint64_t k = 0; k < 300; ++k) r.keyFrames.push_back({k * 25, r.firstUs + int64_t(k) * 1'000'000});
    r.mtimeNs = 1799000300123456789;
    r.inode = 0xFFFFFFFF12ull;
    return r;
  }
};

TEST_F(CatalogDatabaseTest, RowsComeBackAsStored) {
  const std::string file = Path("c.sqlite3");
  Database db;
  std::string error, why;
  ASSERT_TRUE(db.Open(file, Database::kWrite, &error, &why)) << error;
  EXPECT_EQ(why, "");
  Row a = Sample("door/door_20270104-154423.avi");
  Row b = Sample("x-0001.avi");
  b.cameraNumber = -1;
  b.state = State::kRecording;
  b.keyFrames.clear();
  b.path = "it's \"quoted\"; DROP TABLE recordings; --.avi";  // values are bound, never spliced
  ASSERT_TRUE(db.Put(a, &error)) << error;
  ASSERT_TRUE(db.Put(b, &error)) << error;
  a.frames = 7501;  // replaced, not added
  ASSERT_TRUE(db.Put(a, &error)) << error;
  std::vector<Row> rows;
  ASSERT_TRUE(db.Rows(&rows, &error)) << error;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], a);
  EXPECT_EQ(rows[1], b);
  ASSERT_TRUE(db.Remove(a.path, &error)) << error;
  ASSERT_TRUE(db.Rows(&rows, &error)) << error;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], b);
  EXPECT_EQ(db.SchemaVersion(&error), Database::kSchemaVersion);
}

TEST_F(CatalogDatabaseTest, KeyFramesTakeAFewBytesEachAndNeverStepBack) {
  std::vector<KeyFrame> keys;
  for (std::uint64_t k = 0; k < 300; ++k) keys.push_back({k * 25, 1799000000000000 + int64_t(k) * 1'000'000});
  const std::string blob = EncodeKeyFrames(keys);
  EXPECT_LE(blob.size(), 300u * 5 + 16);
  std::vector<KeyFrame> back;
  ASSERT_TRUE(DecodeKeyFrames(blob, &back));
  EXPECT_EQ(back, keys);
  // A time before its predecessor is stored as that time.
  ASSERT_TRUE(DecodeKeyFrames(EncodeKeyFrames({{0, 5000}, {10, 4000}, {20, 6000}}), &back));
  EXPECT_EQ(back, (std::vector<KeyFrame>{{0, 5000}, {10, 5000}, {20, 6000}}));
  ASSERT_TRUE(DecodeKeyFrames(EncodeKeyFrames({}), &back));
  EXPECT_TRUE(back.empty());
  // Cut short or with bytes after its end: refused.
  EXPECT_FALSE(DecodeKeyFrames(blob.substr(0, blob.size() - 1), &back));
  EXPECT_FALSE(DecodeKeyFrames(blob + '\0', &back));
  EXPECT_FALSE(DecodeKeyFrames("", &back));
}

TEST_F(CatalogDatabaseTest, AnEmptyDatabaseIsBroughtForwardAndReadersAreNotBlocked) {
  const std::string file = Path("c.sqlite3");
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE unrelated (x); DROP TABLE unrelated;", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  std::string error, why;
  Database reader;
  EXPECT_FALSE(reader.Open(file, Database::kRead, &error, &why));  // schema 0: nothing to read
  Database writer;
  ASSERT_TRUE(writer.Open(file, Database::kWrite, &error, &why)) << error;
  EXPECT_EQ(why, "");  // migrated, not rebuilt
  EXPECT_EQ(writer.SchemaVersion(&error), Database::kSchemaVersion);
  ASSERT_TRUE(writer.Put(Sample("a.avi"), &error)) << error;

  // A write transaction held open: a reader still opens and sees the last
  // commit, not the row being written.
  ASSERT_TRUE(writer.Begin(&error)) << error;
  ASSERT_TRUE(writer.Put(Sample("b.avi"), &error)) << error;
  ASSERT_TRUE(reader.Open(file, Database::kRead, &error, &why)) << error << why;
  std::vector<Row> rows;
  ASSERT_TRUE(reader.Rows(&rows, &error)) << error;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, "a.avi");
  ASSERT_TRUE(writer.Commit(&error)) << error;
  ASSERT_TRUE(reader.Rows(&rows, &error)) << error;
  EXPECT_EQ(rows.size(), 2u);
}

// Another process holding the database locked says nothing against it:
// the open fails (after the busy timeout) and the rows stay.
TEST_F(CatalogDatabaseTest, ALockedDatabaseIsNotRebuilt) {
  const std::string file = Path("c.sqlite3");
  std::string error, why;
  {
    Database db;
    ASSERT_TRUE(db.Open(file, Database::kWrite, &error, &why)) << error;
    ASSERT_TRUE(db.Put(Sample("a.avi"), &error)) << error;
  }
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  {
    Database db;
    EXPECT_FALSE(db.Open(file, Database::kWrite, &error, &why));
    EXPECT_EQ(why, "") << "taken for a damaged database";
    EXPECT_NE(error.find("locked"), std::string::npos) << error;
  }
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  Database db;
  ASSERT_TRUE(db.Open(file, Database::kRead, &error, &why)) << error;
  std::vector<Row> rows;
  ASSERT_TRUE(db.Rows(&rows, &error)) << error;
  EXPECT_EQ(rows.size(), 1u);
}

}  // namespace
