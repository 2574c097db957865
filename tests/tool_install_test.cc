// The library as a new user installs it: `cmake --install` into a prefix of
// their own, the README's host example built from its own text with
// find_package and with pkg-config and run, the one public header alone,
// and the installed qelavi run as installed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace {

using qeltest::FileExists;
using qeltest::RunCommand;
using qeltest::ShellQuote;

// The code blocks of README.md's section on linking, by their language.
std::vector<std::string> ReadmeBlocks(const std::string& language) {
  // The result is empty when the README lacks the heading or the section has no block in this
  // language. The callers check the count before they index, so either case fails there with a
  // plain message.
  std::ifstream in(QEL_SOURCE_DIR "/README.md");
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  const std::size_t from = text.find("## Linking against the library");
  // The section ends at the next second-level heading; a "###" heading does not match, as the
  // search wants a space after two hashes. When the heading is missing, from + 1 wraps to 0 and
  // this search is harmless, because the next line returns before its result is used.
  const std::size_t to = text.find("\n## ", from + 1);
  if (from == std::string::npos) return {};
  text = text.substr(from, to == std::string::npos ? std::string::npos : to - from);
  std::vector<std::string> blocks;
  // The newline belongs to the pattern, so the language must match in full: asking for "c" would
  // not find a "cpp" block.
  const std::string open = "```" + language + "\n";
  for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
    at += open.size();
    const std::size_t end = text.find("```", at);
    blocks.push_back(text.substr(at, end - at));
    // The search goes on from the closing fence, which cannot match the opening pattern because
    // the language is missing after it. Without a closing fence, end is npos: the block takes the
    // rest of the section and the next find ends the loop.
    at = end;
  }
  return blocks;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// SetUp installs the build tree and makes the input frames anew for each test. Its checks are
// fatal, and googletest skips the test body after a fatal failure in SetUp, so the tests may rely
// on prefix_ being installed.
class ToolInstallTest : public qeltest::QelTest {
 protected:
  void SetUp() override {
    QelTest::SetUp();
    prefix_ = Path("prefix");
    std::string out;
    ASSERT_EQ(RunCommand("cmake --install " + ShellQuote(QEL_BINARY_DIR) + " --prefix " +
                             ShellQuote(prefix_),
                         &out),
              0)
        << out;
    // The two-digit numbers run from frame-01.jpg to frame-12.jpg, so a shell glob, which sorts by
    // name, hands the frames over in order.
    ASSERT_EQ(RunCommand("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=30 -frames:v 12 " +
                         ShellQuote(Path("frame-%02d.jpg"))), 0);
  }
  // Runs a program as a user's shell would: no library path of the build.
  int Run(const std::string& cmd, std::string* out) {
    // Without LD_LIBRARY_PATH a program must find the shared library through its own run path. The
    // env prefix reaches just the first command in cmd, so callers pass a single command and no
    // "&&" chain.
    return RunCommand("env -u LD_LIBRARY_PATH " + cmd, out);
  }
  // The host records the frames; the installed qelavi checks the file.
  void ExpectHostRecords(const std::string& host) {
    // The recording is named after the host program. Both hosts of the README test are called
    // "host", so the second run writes to the same host.avi as the first.
    const std::string avi = Path(FileName(host) + ".avi");
    std::string out;
    // The glob stands outside the quotes so that the shell expands it; inside them the host would
    // get a literal asterisk.
    ASSERT_EQ(Run(ShellQuote(host) + " " + ShellQuote(avi) + " " + ShellQuote(Dir()) +
                      "/frame-*.jpg",
                  &out),
              0)
        << out;
    EXPECT_EQ(out, avi + ": 12 frames\n");
    ASSERT_EQ(Run(ShellQuote(prefix_ + "/bin/qelavi") + " info --json " + ShellQuote(avi), &out),
              0)
        << out;
    nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
    EXPECT_EQ(j["state"], "closed");
    EXPECT_EQ(j["frames"], 12);
    EXPECT_EQ(Run(ShellQuote(prefix_ + "/bin/qelavi") + " verify " + ShellQuote(avi), &out), 0)
        << out;
    // ffprobe decodes and counts the frames itself, which checks the file without the project's
    // own reader. The false keeps stderr out of the text compared below.
    EXPECT_EQ(RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                         "stream=nb_read_frames -of "
                         "csv=p=0 " + ShellQuote(avi), &out, false), 0);
    EXPECT_EQ(out, "12\n");
  }
  // For a name without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name comes
  // back.
  static std::string FileName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

  std::string prefix_;
};

TEST_F(ToolInstallTest, TheInstalledToolRunsAsInstalled) {
  std::string out;
  ASSERT_TRUE(FileExists(prefix_ + "/bin/qelavi"));
  EXPECT_EQ(Run(ShellQuote(prefix_ + "/bin/qelavi") + " --help", &out), 0) << out;
  EXPECT_NE(out.find("Usage: qelavi"), std::string::npos) << out;
  // The run path names the library by its place beside the tool, not the
  // build tree's.
  EXPECT_EQ(RunCommand("readelf -d " + ShellQuote(prefix_ + "/bin/qelavi") +
                       " | grep -E 'RUNPATH|RPATH'", &out), 0);
  // The loader replaces $ORIGIN with the directory of the running program, so PREFIX/bin/qelavi
  // looks in PREFIX/bin/../lib. That holds for whatever prefix was chosen at install time.
  EXPECT_NE(out.find("$ORIGIN/../lib"), std::string::npos) << out;
  EXPECT_EQ(out.find(QEL_BINARY_DIR), std::string::npos) << out;
}

TEST_F(ToolInstallTest, TheReadmeHostBuildsWithFindPackageAndWithPkgConfig) {
  const std::vector<std::string> cpp = ReadmeBlocks("cpp");
  const std::vector<std::string> cmake = ReadmeBlocks("cmake");
  const std::vector<std::string> sh = ReadmeBlocks("sh");
  ASSERT_EQ(cpp.size(), 1u);
  ASSERT_EQ(cmake.size(), 1u);
  std::string gxx;
  // When several shell blocks mention pkg-config, the last one is used.
  for (const std::string& block : sh)
    if (block.find("pkg-config") != std::string::npos) gxx = block;
  ASSERT_FALSE(gxx.empty());

  const std::string src = Path("host");
  ASSERT_EQ(RunCommand("mkdir " + ShellQuote(src)), 0);
  WriteText(src + "/host.cc", cpp[0]);
  WriteText(src + "/CMakeLists.txt", cmake[0]);
  std::string out;
  // find_package, from the prefix alone.
  ASSERT_EQ(RunCommand("cmake -S " + ShellQuote(src) + " -B " + ShellQuote(src + "/build") +
                           " -DCMAKE_PREFIX_PATH=" + ShellQuote(prefix_) +
                           " -DCMAKE_CXX_FLAGS=" + ShellQuote(QEL_HOST_CXXFLAGS) + " && cmake --build " +
                           ShellQuote(src + "/build"),
                       &out),
            0)
      << out;
  ExpectHostRecords(src + "/build/host");

  // pkg-config, with the README's own lines and "$HOME/qel" standing for the
  // prefix (and this build's sanitizers, when it has them).
  std::string script = gxx;
  // The length 9 is that of "$HOME/qel". The loop ends because each pass removes one occurrence,
  // which requires that prefix_ does not contain that text itself.
  for (std::size_t at; (at = script.find("$HOME/qel")) != std::string::npos;)
    script.replace(at, 9, prefix_);
  // The 4 characters of "g++ " are put back with the flags behind them. The README block must
  // contain a "g++ " call: without one, find gives npos and replace throws.
  script.replace(script.find("g++ "), 4, std::string("g++ ") + QEL_HOST_CXXFLAGS + " ");
  // The script runs in the directory that holds host.cc and must leave its program there as
  // "host". The CMake build has its own subdirectory, so the two programs do not overwrite one
  // another.
  ASSERT_EQ(RunCommand("cd " + ShellQuote(src) + " && " + script, &out), 0) << script << out;
  ExpectHostRecords(src + "/host");
}

TEST_F(ToolInstallTest, TheRecorderUnitNamesTheInstalledToolAndItsReadme) {
  const std::string unit = prefix_ + "/lib/systemd/system/qelavi-recorder.service";
  std::ifstream in(unit);
  ASSERT_TRUE(in.good()) << unit;
  std::string execStart, documentation;
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 tests for a prefix; 10 and 14 are the lengths of the two keys with
    // their equals signs. If a key is repeated, the last line counts.
    if (line.rfind("ExecStart=", 0) == 0) execStart = line.substr(10);
    if (line.rfind("Documentation=", 0) == 0) documentation = line.substr(14);
  }
  // The paths of this prefix, not those of /usr/local the unit is written
  // for.
  EXPECT_EQ(execStart.substr(0, execStart.find(' ')), prefix_ + "/bin/qelavi") << execStart;
  ASSERT_EQ(documentation, "file://" + prefix_ + "/share/doc/qelavi/README.md");
  std::ifstream readme(documentation.substr(7)), source(QEL_SOURCE_DIR "/README.md");
  ASSERT_TRUE(readme.good());
  std::stringstream installed, ours;
  installed << readme.rdbuf();
  ours << source.rdbuf();
  EXPECT_EQ(installed.str(), ours.str());
  std::string out;
  // The unit is checked by systemd itself where systemd-analyze is installed; elsewhere the step
  // is skipped and the test can still pass.
  if (RunCommand("command -v systemd-analyze", &out) == 0)
    EXPECT_EQ(RunCommand("systemd-analyze verify " + ShellQuote(unit), &out), 0) << out;
}

TEST_F(ToolInstallTest, AStrippedInstallRunsWithoutSymbols) {
  const std::string stripped = Path("stripped");
  std::string out;
  ASSERT_EQ(RunCommand("cmake --install " + ShellQuote(QEL_BINARY_DIR) + " --prefix " +
                           ShellQuote(stripped) + " --strip",
                       &out),
            0)
      << out;
  for (const std::string& file :
       {stripped + "/bin/qelavi", stripped + "/lib/libQelEditAVIDllV2.so"}) {
    SCOPED_TRACE(file);
    ASSERT_EQ(RunCommand("readelf -S --wide " + ShellQuote(file), &out, false), 0) << out;
    // The dynamic symbol table has to survive stripping, since the loader resolves the library's
    // functions through it. The static table and the debug sections are what --strip removes.
    EXPECT_NE(out.find(".dynsym"), std::string::npos) << out;
    EXPECT_EQ(out.find(".symtab"), std::string::npos) << out;
    EXPECT_EQ(out.find(".debug_"), std::string::npos) << out;
  }
  EXPECT_EQ(Run(ShellQuote(stripped + "/bin/qelavi") + " record " + ShellQuote(Path("s.avi")) +
                    " -n 5",
                &out),
            0)
      << out;
  EXPECT_EQ(Run(ShellQuote(stripped + "/bin/qelavi") + " verify " + ShellQuote(Path("s.avi")), &out),
            0)
      << out;
}

TEST_F(ToolInstallTest, ThePublicHeaderStandsAlone) {
  struct Case {
    const char* name;
    std::string includes, flags;
  };
  const std::string inc = prefix_ + "/include";
  // The last case reaches the declarations by both include paths in one source file, so a type
  // defined twice would stop the compile.
  const Case cases[] = {
      {"the one header", "#include <QelEditAVIDllV2/QelEditAVIDllV2.h>\n", "-I" + inc},
      {"the older headers", "#include \"boundary/interfaces.h\"\n#include \"legacy/QelEditAVI.h\"\n",
       "-I" + inc + "/QelEditAVIDllV2"},
      {"both", "#include \"boundary/interfaces.h\"\n#include <QelEditAVIDllV2/QelEditAVIDllV2.h>\n",
       "-I" + inc + " -I" + inc + "/QelEditAVIDllV2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every declaration a host names, used.
    const std::string code =
        c.includes +
        "int main() {\n"
        "  CQelEditAVI2* w = QelEA_Create();\n"
        "  CQelEditAVI2Ex* x = static_cast<CQelEditAVI2Ex*>(w);\n"
        "  LONG version = 0;\n"
        "  x->ExCommand(QEA_EXCMD_VERSION, 0, &version, 0);\n"
        "  QelEA_Release(w);\n"
        "  CQelReadAVI* r = QelReadAVI_Create();\n"
        "  BITMAPINFOHEADER bih{};\n"
        "  DWORD fps = 0;\n"
        "  (void)bih; (void)fps;\n"
        "  QelReadAVI_Release(r);\n"
        "  CQelEditWave* wav = QelEWav_Create(nullptr);\n"
        "  SYSTEMTIME t{};\n"
        "  WAVEFORMATEX f{};\n"
        "  (void)t; (void)f;\n"
        "  QelEWav_Release(wav);\n"
        "  CQelEditAVI legacy;\n"
        "  return version == 8400 && legacy.Init() ? 0 : 1;\n"
        "}\n";
    const std::string file = Path("uses.cc");
    WriteText(file, code);
    std::string out;
    // QEL_HOST_CXXFLAGS has to be a string literal here, as it is joined to its neighbours by the
    // compiler. The -rpath option names the installed lib directory, because Run clears
    // LD_LIBRARY_PATH before it starts the program.
    ASSERT_EQ(RunCommand("g++ -std=c++20 -Wall -Wextra -Werror " QEL_HOST_CXXFLAGS " " + c.flags +
                             " " +
                             ShellQuote(file) + " -o " + ShellQuote(Path("uses")) + " -L" +
                             ShellQuote(prefix_ + "/lib") + " -lQelEditAVIDllV2 -Wl,-rpath," +
                             ShellQuote(prefix_ + "/lib"),
                         &out),
              0)
        << out;
    EXPECT_EQ(Run(ShellQuote(Path("uses")), &out), 0) << out;
  }
}

}  // namespace
