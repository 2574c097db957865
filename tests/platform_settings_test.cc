// The settings file, debug output, time and text services.
#include <string>
#include <vector>

#include "platform/text.h"
#include "platform/winapi.h"
#include "support/test_env.h"

namespace {

using qeltest::ReadFileText;

// The text is written as bytes, so a test decides each line ending and blank line itself and can
// compare the whole file afterwards.
void Spit(const std::string& path, const std::string& text) {
  qeltest::WriteFileBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

class SettingsTest : public qeltest::QelTest {};

TEST_F(SettingsTest, ReadsFollowTheWindowsRules) {
  // Debug stands in two sections with different values, so a lookup that ignored the section would
  // give 7 instead of 12. The spaces around the key and the lower-case section name are part of
  // the test.
  Spit(Path("QelEA.ini"),
       "; comment\n[Other]\nDebug=7\n[qea]\n  debug =  12abc \nNeg=-3\nWord=yes\n");
  struct Case {
    const char* section;
    const char* key;
    int def;
    UINT want;
  };
  const Case cases[] = {
      {"QEA", "Debug", 0, 12},       // section and key case-insensitive, leading integer
      {"QEA", "Missing", 5, 5},      // default when the key is absent
      {"Nope", "Debug", 9, 9},       // default when the section is absent
      {"QEA", "Neg", 0, static_cast<UINT>(-3)},
      {"QEA", "Word", 4, 0},         // no leading digits: 0
      {"Other", "Debug", 0, 7},
  };
  for (const Case& c : cases)
    EXPECT_EQ(GetPrivateProfileIntA(c.section, c.key, c.def, "QelEA.ini"), c.want)
        << c.section << "/" << c.key;
  // With QEL_SETTINGS_DIR gone, the bare file name resolves under XDG_CONFIG_HOME. The default 3
  // proves the move: the file written above would still have given 12.
  qeltest::UnsetEnvVar("QEL_SETTINGS_DIR");
  qeltest::SetEnvVar("XDG_CONFIG_HOME", Dir() + "/xdg");
  EXPECT_EQ(GetPrivateProfileIntA("QEA", "Debug", 3, "QelEA.ini"), 3u) << "no file there yet";
  EXPECT_TRUE(WritePrivateProfileStringA("QEA", "Debug", "1", "QelEA.ini"));
  EXPECT_EQ(ReadFileText(Dir() + "/xdg/QelEA.ini"), "[QEA]\nDebug=1\n") << "the directory is made";
  qeltest::UnsetEnvVar("XDG_CONFIG_HOME");
}

TEST_F(SettingsTest, WritesKeepTheRestOfTheFile) {
  std::string ini = Path("QelEA.ini");
  // [Tail] follows [Debug] so that a new key has to be inserted inside its section; one simply
  // appended to the file would land under [Tail]. The blank line must survive too.
  Spit(ini, "[QEA]\nDebug=1\n\n[Debug]\n/rec/a.avi=1 F, 1:2:3.4\n[Tail]\nx=1\n");
  EXPECT_TRUE(WritePrivateProfileStringA("Debug", "/rec/a.avi", "9 F, 10:11:12.13", "QelEA.ini"));
  // The lower-case section name must find [Debug] and leave its heading as spelled, not start a
  // second section.
  EXPECT_TRUE(WritePrivateProfileStringA("debug", "/rec/b.avi", "2 F, 0:0:0.0", "QelEA.ini"));
  EXPECT_TRUE(WritePrivateProfileStringA("New", "k", "v", "QelEA.ini"));
  EXPECT_EQ(ReadFileText(ini),
            "[QEA]\nDebug=1\n\n[Debug]\n/rec/a.avi=9 F, 10:11:12.13\n/rec/b.avi=2 F, 0:0:0.0\n"
            "[Tail]\nx=1\n[New]\nk=v\n");
  EXPECT_TRUE(WritePrivateProfileStringA("QEA", "Debug", nullptr, "QelEA.ini")) << "removes the key";
  EXPECT_EQ(GetPrivateProfileIntA("QEA", "Debug", 0, "QelEA.ini"), 0u);
  char buf[64];
  // The result counts the characters copied without the terminator: "9 F, 10:11:12.13" has 16.
  EXPECT_EQ(GetPrivateProfileStringA("Debug", "/REC/A.AVI", "", buf, sizeof(buf), "QelEA.ini"), 16u);
  EXPECT_STREQ(buf, "9 F, 10:11:12.13");
}

TEST_F(SettingsTest, RefusesWhatWouldBreakTheFile) {
  std::string ini = Path("QelEA.ini");
  Spit(ini, "[QEA]\nDebug=1\n");
  struct Case {
    const char* key;
    const char* value;
  };
  // Each pair holds a character with a meaning in the file's syntax. A line break in the value
  // would add a second [QEA] section with Debug=0, and the key "a=b" would read back as key "a"
  // with value "b=1".
  const Case cases[] = {{"a\nb", "1"}, {"a", "1\n[QEA]\nDebug=0"}, {"a=b", "1"},
                        {"a]", "1"},   {"a", "x\ry"}};
  for (const Case& c : cases) EXPECT_FALSE(WritePrivateProfileStringA("QEA", c.key, c.value, "QelEA.ini"));
  EXPECT_EQ(ReadFileText(ini), "[QEA]\nDebug=1\n");
  std::string out;
  // The -a matters, since a temporary file whose name starts with a dot would otherwise not be
  // listed.
  qeltest::RunCommand("ls -a " + qeltest::ShellQuote(Dir()), &out);
  EXPECT_EQ(out.find(".tmp"), std::string::npos) << "no temporary file is left: " << out;
}

class DebugTimeTextTest : public qeltest::QelTest {};

TEST_F(DebugTimeTextTest, DebugLinesReachTheSink) {
  OutputDebugStringA(">>QEA<< one\n");
  EXPECT_TRUE(HasDebugLine(">>QEA<< one\n"));
  // Without a callback the environment variable chooses the sink.
  qel::SetDebugOutputCallback(nullptr, nullptr);
  std::string log = Path("debug.log");
  qeltest::SetEnvVar("QEL_DEBUG_OUTPUT", log);
  OutputDebugStringA("first\n");
  OutputDebugStringA("second\n");
  // The third line must not reach the log, so a change of the variable has to take effect between
  // two calls.
  qeltest::UnsetEnvVar("QEL_DEBUG_OUTPUT");
  OutputDebugStringA("nowhere\n");
  EXPECT_EQ(ReadFileText(log), "first\nsecond\n");
}

TEST_F(DebugTimeTextTest, ClockAndLocalTime) {
  DWORD a = GetTickCount();
  DWORD b = GetTickCount();
  // Unsigned subtraction stays right if the count wraps between the calls: from 0xFFFFFFFE to 3 is
  // 5.
  EXPECT_LE(static_cast<DWORD>(b - a), 60000u);
  SYSTEMTIME t{};
  GetLocalTime(&t);
  EXPECT_GE(t.wYear, 2024);
  EXPECT_TRUE(t.wMonth >= 1 && t.wMonth <= 12);
  EXPECT_TRUE(t.wDay >= 1 && t.wDay <= 31);
  EXPECT_LE(t.wHour, 23);
  EXPECT_LE(t.wMilliseconds, 999);
  qeltest::FaultEnv env;
  // 0x100000005 is 2^32 + 5, so the low 32 bits leave 5; advancing by 41 then gives 46.
  env.FreezeClock(0x100000005ull);
  EXPECT_EQ(GetTickCount(), 5u) << "the tick count wraps at 32 bits";
  env.AdvanceClock(41);
  EXPECT_EQ(GetTickCount(), 46u);
}

TEST_F(DebugTimeTextTest, FormattingIsBoundedAndUpperCasingIsAscii) {
  char small[8];
  // No size is passed, so the limit must come from the array itself. The full text has 17
  // characters; 7 and the terminator fit, and the result is the stored length, not the full one.
  EXPECT_EQ(wsprintfA(small, "%s_FileOpen", "cam1.avi"), 7);
  EXPECT_STREQ(small, "cam1.av");
  char line[128];
  wsprintfA(line, ">>QEA<< WriteData exception -- cause(%d)\n", 13);
  EXPECT_STREQ(line, ">>QEA<< WriteData exception -- cause(13)\n");

  CString name;
  name.Format("%s_FileOpen", "k\xC3\xa4mera1.avi");  // "kämera1.avi" in UTF-8
  name.MakeUpper();
  EXPECT_STREQ(name, "K\xC3\xa4MERA1.AVI_FILEOPEN") << "multi-byte characters stay as they are";
  CString path("D:\\rec\\cam1.avi");
  // Find gives a zero-based position, here 1 after the drive letter, and -1 when the text is
  // absent.
  EXPECT_EQ(path.Find(":\\"), 1);
  EXPECT_STREQ(path.Left(3), "D:\\");
  EXPECT_EQ(CString("rec/cam1.avi").Find(":\\"), -1);
}

}  // namespace
