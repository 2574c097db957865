// The server's checks on what a request names: paths inside the served
// directory, listen addresses, tokens and cookies, times and camera names.
#include <filesystem>

#include "serve/catalog.h"
#include "serve/guard.h"
#include "serve/server.h"
#include "support/forwarding_files.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using qelavi::serve::PathVerdict;

// Adds nothing to the base fixture; the tests use its Path() to place scratch files.
class ServeGuardTest : public qeltest::QelTest {};

// The disk as a kernel without openat2 leaves it: every open beneath a
// directory found by the walk one component at a time.
class WalkingFiles final : public qeltest::ForwardingFiles {
 public:
  WalkingFiles() { qelavi::SetCurrentFiles(this); }
  ~WalkingFiles() override { qelavi::SetCurrentFiles(nullptr); }
  int OpenReadBeneath(const std::string& root, const std::string& relative) override {
    ++walks;
    return qelavi::OpenReadBeneathByWalk(root, relative);
  }
  int walks = 0;
};

TEST_F(ServeGuardTest, OnlyRegularFilesInsideTheDirectoryResolve) {
  const std::string root = Path("root");
  fs::create_directories(root + "/sub");
  fs::create_directories(Path("outside"));
  qeltest::WriteFileBytes(root + "/a.avi", {1});
  qeltest::WriteFileBytes(root + "/sub/b.avi", {2});
  qeltest::WriteFileBytes(Path("outside/secret.avi"), {3});
  qeltest::WriteFileBytes(Path("rootless.avi"), {4});  // shares the directory name as a prefix
  fs::create_symlink(Path("outside/secret.avi"), root + "/out.avi");
  fs::create_symlink(Path("outside"), root + "/outdir");
  fs::create_symlink("sub/b.avi", root + "/in.avi");
  fs::create_symlink(root + "/gone.avi", root + "/dangling.avi");
  fs::create_symlink(Path("rootless.avi"), root + "/prefix.avi");
  fs::create_symlink("sub", root + "/sublink");
  fs::create_directories(root + "/dir.avi");
  // The recorder's own files beside its recordings, and an export.
  for (const char* f : {"/status.json", "/.recorder.lock", "/status.json.tmp", "/sub/x.mp4.part",
                        "/sub/x.mp4", "/sub/still.JPG"})
    qeltest::WriteFileBytes(root + f, {5});
  const std::string canonical = fs::canonical(root).string();

  struct Case {
    std::string rel;
    PathVerdict verdict;
    std::string target;  // for kOk, relative to root
  };
  const Case cases[] = {
      {"a.avi", PathVerdict::kOk, "a.avi"},
      {"sub/b.avi", PathVerdict::kOk, "sub/b.avi"},
      {"in.avi", PathVerdict::kForbidden, ""},         // a link, even one that stays inside
      {"sub//./b.avi", PathVerdict::kOk, "sub/b.avi"},
      {"sub/../a.avi", PathVerdict::kForbidden, ""},   // climbs, even when it lands inside
      {"../outside/secret.avi", PathVerdict::kForbidden, ""},
      {"..", PathVerdict::kForbidden, ""},
      {"sub/..\\..\\rootless.avi", PathVerdict::kForbidden, ""},
      {"/etc/passwd", PathVerdict::kForbidden, ""},
      {"\\etc\\passwd", PathVerdict::kForbidden, ""},
      {"out.avi", PathVerdict::kForbidden, ""},        // a link out of the directory
      {"outdir/secret.avi", PathVerdict::kForbidden, ""},
      {"prefix.avi", PathVerdict::kForbidden, ""},     // /x/root vs /x/rootless.avi
      {std::string("a.avi\0.jpg", 10), PathVerdict::kForbidden, ""},
      {"", PathVerdict::kForbidden, ""},
      {"missing.avi", PathVerdict::kMissing, ""},
      {"dangling.avi", PathVerdict::kForbidden, ""},
      {"sub", PathVerdict::kForbidden, ""},            // a directory is no recording
      {"dir.avi", PathVerdict::kMissing, ""},          // nor is a directory named like one
      {"sublink/b.avi", PathVerdict::kForbidden, ""},  // a link to a directory inside
      {"status.json", PathVerdict::kForbidden, ""},
      {".recorder.lock", PathVerdict::kForbidden, ""},
      {"status.json.tmp", PathVerdict::kForbidden, ""},
      {"sub/x.mp4.part", PathVerdict::kForbidden, ""},  // an export not yet whole
      {"sub/x.mp4", PathVerdict::kOk, "sub/x.mp4"},
      {"sub/still.JPG", PathVerdict::kOk, "sub/still.JPG"},
  };
  auto check = [&](const char* how) {
    for (const Case& c : cases) {
      std::string out;
      EXPECT_EQ(qelavi::serve::ResolveUnder(canonical, c.rel, &out), c.verdict) << how << c.rel;
      if (c.verdict == PathVerdict::kOk) {
        EXPECT_EQ(out, canonical + "/" + c.target) << how << c.rel;
      }
    }
  };
  check("openat2: ");
  {
    WalkingFiles walk;
    check("walk: ");
    EXPECT_GT(walk.walks, 0);
  }
  std::string out;
  EXPECT_TRUE(qelavi::serve::IsInside(canonical, root + "/in.avi", &out));
  EXPECT_FALSE(qelavi::serve::IsInside(canonical, root + "/out.avi", &out));
  EXPECT_FALSE(qelavi::serve::IsInside(canonical, "sub/b.avi", &out));  // camera records are absolute
}

TEST_F(ServeGuardTest, ListenAddressesAndLoopback) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    int port;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080, true},
      {"127.1.2.3:0", true, "127.1.2.3", 0, true},
      {"localhost:80", true, "localhost", 80, true},
      {"[::1]:8080", true, "::1", 8080, true},
      {"0.0.0.0:8080", true, "0.0.0.0", 8080, false},
      {"192.168.1.5:8080", true, "192.168.1.5", 8080, false},
      {"127.0.0.1.evil.example:80", true, "127.0.0.1.evil.example", 80, false},
      {"127.0.0.256:80", true, "127.0.0.256", 80, false},
      {"[::]:8080", true, "::", 8080, false},
      {"127.0.0.1", false, "", 0, false},
      {"127.0.0.1:", false, "", 0, false},
      {":8080", false, "", 0, false},
      {"127.0.0.1:65536", false, "", 0, false},
      {"127.0.0.1:80a", false, "", 0, false},
  };
  for (const Case& c : cases) {
    std::string host, error;
    // Starts at -1 so that a port left unset cannot pass for the row that expects port 0.
    int port = -1;
    ASSERT_EQ(qelavi::serve::ParseListen(c.text, &host, &port, &error), c.ok) << c.text;
    // For refused addresses the host, port and loopback columns are only fillers and are not
    // compared.
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
    // Takes the host as ParseListen returned it, so the IPv6 row is checked as ::1, without
    // brackets.
    EXPECT_EQ(qelavi::serve::IsLoopbackHost(host), c.loopback) << c.text;
  }
}

TEST_F(ServeGuardTest, TokensAndCookies) {
  using qelavi::serve::ConstantTimeEqual;
  EXPECT_TRUE(ConstantTimeEqual("s3cret-token-0123", "s3cret-token-0123"));
  EXPECT_FALSE(ConstantTimeEqual("s3cret-token-0123", "s3cret-token-0124"));
  // One character short, then one too many: a common prefix must not count as equal.
  EXPECT_FALSE(ConstantTimeEqual("s3cret-token-0123", "s3cret-token-012"));
  EXPECT_FALSE(ConstantTimeEqual("s3cret-token-0123", "s3cret-token-01234"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));

  struct TokenCase {
    std::string content;
    bool ok;
    std::string token;
  };
  // Only the first line counts, with the blanks around it removed. The 16-letter token passes and
  // the 5-letter one does not. The rows with a space or a semicolon are 18 characters long, so it
  // is the character that gets them refused, not the length; a semicolon would also end a cookie's
  // value.
  const TokenCase tokens[] = {
      {"  abcdefghijklmnop\n", true, "abcdefghijklmnop"},
      {"abcdefghijklmnopqrst\nsecond line ignored\n", true, "abcdefghijklmnopqrst"},
      {"short\n", false, ""},
      {"abcdefgh ijklmnopq\n", false, ""},
      {"abcdefgh;ijklmnopq\n", false, ""},
      {"", false, ""},
  };
  for (const TokenCase& c : tokens) {
    const std::string file = Path("token");
    qeltest::WriteFileBytes(file, std::vector<std::uint8_t>(c.content.begin(), c.content.end()));
    std::string error;
    auto t = qelavi::serve::ReadTokenFile(file, &error);
    EXPECT_EQ(t.has_value(), c.ok) << c.content;
    // EXPECT_EQ above does not end the test, so t is tested again before it is dereferenced.
    if (c.ok && t) EXPECT_EQ(*t, c.token);
    // A refusal has to come with a message.
    if (!c.ok) EXPECT_FALSE(error.empty());
  }
  std::string error;
  EXPECT_FALSE(qelavi::serve::ReadTokenFile(Path("missing"), &error));

  using qelavi::serve::CookieValue;
  // The fallback turns an absent cookie into a plain mismatch instead of reading an empty
  // optional.
  EXPECT_EQ(CookieValue("a=1; qelavi_token=xyz; b=2", "qelavi_token").value_or("-"), "xyz");
  EXPECT_EQ(CookieValue("qelavi_token=xyz", "qelavi_token").value_or("-"), "xyz");
  // The name must match in full: one cookie has an extra letter in front, the other one behind.
  EXPECT_FALSE(CookieValue("xqelavi_token=xyz; qelavi_tokenx=1", "qelavi_token"));
  EXPECT_FALSE(CookieValue("", "qelavi_token"));
}

// Requests carry plain seconds (what the page's script writes) or a time
// as people write it; nothing else is a time.
TEST_F(ServeGuardTest, TimesInRequests) {
  using qelavi::serve::FormatTimeUs;
  using qelavi::serve::ParseTimeUs;
  struct Case {
    std::string text;
    std::optional<std::int64_t> us;
  };
  // The product is about 1.8e15, so it needs 64 bits.
  const std::int64_t t = 1798156800LL * 1000000;  // 2026-12-25T00:00:00Z
  // The offset is subtracted: 01:30 at +01:30 is midnight UTC, the same t. The row 17981568OO ends
  // in two letters O, not zeros, so trailing junk must fail the whole text.
  const Case cases[] = {
      {"1798156800", t},
      {"1798156800.25", t + 250000},
      {"@1798156800.5", t + 500000},
      {"2026-12-25T00:00:00Z", t},
      {"2026-12-25T01:30:00+01:30", t},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"17981568OO", std::nullopt},
      {"1.2.3", std::nullopt},
      {"-5", std::nullopt},
      {"", std::nullopt},
  };
  // Comparing optionals covers both outcomes, since an empty one equals only another empty one.
  for (const Case& c : cases) EXPECT_EQ(ParseTimeUs(c.text), c.us) << c.text;
  // The offset is 23:59:59.999123 into the day, so formatting must keep all six decimals for the
  // time to survive the round trip.
  EXPECT_EQ(ParseTimeUs(FormatTimeUs(t + 86399999123LL)), t + 86399999123LL);
}

TEST_F(ServeGuardTest, CameraNamesDropTheSegmentNumberAndTheRecordersTime) {
  struct Case {
    std::string file, camera;
  };
  const Case cases[] = {
      {"cam-0001.avi", "cam"},
      {"cam-0002.avi", "cam"},
      {"cam.avi", "cam"},
      {"yard-cam3-0012.avi", "yard-cam3"},
      {"lobby/door-123456.AVI", "lobby/door"},
      {"cam-001.avi", "cam-001"},       // three digits are part of the name
      {"2026-12-25.avi", "2026-12-25"},  // two digits are part of the name
      {"site-1/0001.avi", "site-1/0001"},
      {"a.b/c", "a.b/c"},
      {"1234-0001.avi", "1234"},  // a name of digits is a name
      // The recorder's layout: one camera over all its days.
      {"door/door_20270104-154423.avi", "door"},
      {"door/door_20270105-000001.avi", "door"},
      {"door/door_20270105-000001_2.avi", "door"},  // a second segment begun that second
      {"site/door/door_20270104-154423.avi", "site/door"},
      {"1234/1234_20270104-154423.avi", "1234"},
      {"door_20270104-154423.avi", "door"},
      {"yard/door_20270104-154423.avi", "yard/door"},
      {"door/door_2027014-154423.avi", "door/door_2027014"},  // no time: a segment number
      {"door/door_20270104-154423x.avi", "door/door_20270104-154423x"},
  };
  for (const Case& c : cases) EXPECT_EQ(qelavi::serve::CameraName(c.file), c.camera) << c.file;
}

}  // namespace
