// Retention: the plan deletes exactly the oldest finished recordings until
// every limit holds, and the deleter never removes a file being recorded or
// played.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "recorder/retention.h"
#include "support/os.h"
#include "support/test_env.h"

namespace {

using qelavi::recorder::Deleter;
using qelavi::recorder::Deletion;
using qelavi::recorder::Limits;
using qelavi::recorder::ListSegments;
using qelavi::recorder::OpenFiles;
using qelavi::recorder::PlanRetention;
using qelavi::recorder::Segment;

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kNow = 1'800'000'000;

// Names of the deleted segments, in the order deleted.
std::vector<std::string> Deleted(const std::vector<Segment>& segs,
                                 const std::vector<Deletion>& plan) {
  std::vector<std::string> out;
  for (const Deletion& d : plan) out.push_back(segs[d.index].path);
  return out;
}

TEST(RecorderRetentionTest, PlanDeletesTheOldestUntilEveryLimitHolds) {
  // Given out of order: the plan sorts by end time.
  const std::vector<Segment> segs = {
      {"a3", "a", 100, kNow - 1 * kDay},  {"a1", "a", 100, kNow - 40 * kDay},
      {"b1", "b", 300, kNow - 35 * kDay}, {"a2", "a", 100, kNow - 10 * kDay},
      {"b2", "b", 300, kNow - 2 * kDay},
  };
  struct Case {
    const char* what;
    std::uint64_t maxBytes, minFree;
    double keepDays;
    std::map<std::string, double> perCamera;
    std::uint64_t total, free;
    std::vector<std::string> deleted;
  };
  const std::vector<Case> cases = {
      {"nothing over any limit", 0, 0, 0, {}, 900, 0, {}},
      {"age: older than 30 days", 0, 0, 30, {}, 900, 1000, {"a1", "b1"}},
      {"age limit of one camera", 0, 0, 0, {{"a", 5}}, 900, 1000, {"a1", "a2"}},
      {"a camera kept for ever beside a default", 0, 0, 30, {{"a", 0}, {"b", 30}}, 900, 1000,
       {"b1"}},
      // 900 plus the 200 being recorded: 1100 bytes against 800 allowed.
      {"bytes: the oldest until below", 800, 0, 0, {}, 1100, 1000, {"a1", "b1"}},
      {"bytes: exactly at the limit is kept", 800, 0, 0, {}, 800, 1000, {}},
      {"free space: the oldest until enough is free", 0, 500, 0, {}, 900, 50, {"a1", "b1", "a2"}},
      {"every limit: age first, then bytes", 400, 0, 30, {}, 900, 1000, {"a1", "b1", "a2"}},
      {"nothing left to delete", 0, 1u << 30, 0, {}, 900, 0, {"a1", "b1", "a2", "b2", "a3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Limits l;
    l.maxBytes = c.maxBytes;
    l.minFreeBytes = c.minFree;
    l.keepDays = c.keepDays;
    if (!c.perCamera.empty())
      l.keepDaysOf = [&](const std::string& cam) {
        auto it = c.perCamera.find(cam);
        return it == c.perCamera.end() ? c.keepDays : it->second;
      };
    EXPECT_EQ(Deleted(segs, PlanRetention(segs, l, c.total, c.free, kNow)), c.deleted);
  }
}

TEST(RecorderRetentionTest, PlanGivesTheReasonOfEachDeletion) {
  const std::vector<Segment> segs = {{"old", "a", 10, kNow - 9 * kDay},
                                     {"big", "a", 1000, kNow - 2 * kDay},
                                     {"new", "a", 10, kNow - 1 * kDay}};
  Limits l;
  l.keepDays = 7;
  l.maxBytes = 500;
  l.minFreeBytes = 100;
  std::vector<Deletion> plan = PlanRetention(segs, l, 1020, 0, kNow);
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].reason, "older than 7 days");
  EXPECT_EQ(plan[1].reason, "over max_bytes");
  // The free space now suffices (the 1010 bytes freed); "new" stays.
}

class RecorderDeleterTest : public qeltest::QelTest {
 protected:
  std::string Make(const std::string& rel, std::size_t bytes, std::int64_t ageSeconds) {
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    { std::ofstream(Path(rel), std::ios::binary) << std::string(bytes, 'x'); }
    auto t = std::chrono::file_clock::now() - std::chrono::seconds(ageSeconds);
    std::filesystem::last_write_time(Path(rel), t);
    return Path(rel);
  }
};

TEST_F(RecorderDeleterTest, ListsRecordingsOfEveryCameraOldestFirst) {
  Make("front/f2.avi", 30, 100);
  Make("front/f1.avi", 10, 3 * kDay);
  Make("yard/y1.avi", 20, 2 * kDay);
  Make("yard/notes.txt", 5, 9 * kDay);    // not a recording
  Make("loose.avi", 5, 9 * kDay);         // not in a camera's folder
  std::vector<Segment> segs = ListSegments(Dir());
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].path, Path("front/f1.avi"));
  EXPECT_EQ(segs[0].camera, "front");
  EXPECT_EQ(segs[0].bytes, 10u);
  EXPECT_EQ(segs[1].path, Path("yard/y1.avi"));
  EXPECT_EQ(segs[2].path, Path("front/f2.avi"));
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  EXPECT_NEAR(static_cast<double>(now - segs[0].mtime), 3.0 * kDay, 5);
}

TEST_F(RecorderDeleterTest, NeverDeletesAFileBeingRecordedOrPlayed) {
  const std::string mine = Make("a/mine.avi", 10, 10);
  const std::string locked = Make("a/locked.avi", 10, 10);
  const std::string played = Make("a/played.avi", 10, 10);
  const std::string done = Make("a/done.avi", 10, 10);
  Deleter del([&](const std::string& p) { return p == mine; });

  qelavi::os::LockedFile writer;  // what a writer of the library holds
  std::string error;
  ASSERT_TRUE(writer.Acquire(locked, &error)) << error;
  std::ifstream player(played, std::ios::binary);
  ASSERT_TRUE(player.good());
  const std::set<std::string> open = OpenFiles();
  ASSERT_TRUE(open.count(played)) << "this system does not show open files";

  // The announcement comes for the file that passed every check, while it
  // is still there (the recorder logs it before the unlink).
  std::vector<std::string> announced;
  auto deleting = [&](const std::string& p) {
    return [&announced, p] {
      EXPECT_TRUE(qeltest::FileExists(p)) << p;
      announced.push_back(p);
    };
  };
  EXPECT_EQ(del.Delete(mine, open, deleting(mine)), "being recorded here");
  EXPECT_EQ(del.Delete(locked, open, deleting(locked)), "being recorded by another writer");
  EXPECT_EQ(del.Delete(played, open, deleting(played)), "open in a player");
  EXPECT_TRUE(announced.empty());
  EXPECT_EQ(del.Delete(done, open, deleting(done)), "");
  EXPECT_EQ(announced, std::vector<std::string>{done});
  for (const std::string& p : {mine, locked, played}) EXPECT_TRUE(qeltest::FileExists(p)) << p;
  EXPECT_FALSE(qeltest::FileExists(done));
  EXPECT_NE(del.Delete(done, open), "");  // gone already: not reported as deleted
}

}  // namespace
