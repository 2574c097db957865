// Recordings made where real recorders make them: through a relative path
// while the host changes its working directory. Each of the four writers:
// the recording writer in AVI and WAV mode, the WAV recorder and the older
// class.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "reliability_subjects.h"

namespace {

using rel::Bytes;
using rel::ExpectedFrame;

// Changes the working directory and puts the old one back when it ends.
class WorkingDirectory {
 public:
  WorkingDirectory() : saved_(std::filesystem::current_path()) {}
  ~WorkingDirectory() { std::filesystem::current_path(saved_); }
  void Enter(const std::string& dir) { std::filesystem::current_path(dir); }

 private:
  std::filesystem::path saved_;
};

class ReuseTest : public qeltest::QelTest {};

// The cut to length at close goes to the file the writer recorded, not to
// whatever its relative path names after a change of directory: the
// unrelated file of the same name keeps every byte, and the recording is the
// same file as one made without the change.
TEST_F(ReuseTest, CloseCutsTheRecordingNotWhatItsRelativePathNamesNow) {
  rel::WriterAvi avi(-1, 40);
  rel::WriterWave wave;
  rel::WaveRecorder recorder;
  rel::LegacyWriter legacy;
  rel::Subject* subjects[] = {&avi, &wave, &recorder, &legacy};
  for (std::size_t i = 0; i < std::size(subjects); ++i) {
    rel::Subject& s = *subjects[i];
    SCOPED_TRACE(s.Name());
    const std::string name = std::string("rec") + s.Extension();
    const std::string reference = Path("reference_" + std::to_string(i) + s.Extension());
    for (const rel::Step& st : s.Script(reference)) ASSERT_TRUE(st.run()) << st.name;
    const Bytes want = rel::ReadBytes(reference);
    ASSERT_GT(want.size(), 100000u);

    const std::string recordDir = Path("record_" + std::to_string(i));
    const std::string otherDir = Path("other_" + std::to_string(i));
    std::filesystem::create_directory(recordDir);
    std::filesystem::create_directory(otherDir);
    const Bytes unrelated = rel::Pattern(1 << 20, 4242u + static_cast<unsigned>(i));
    qeltest::WriteFileBytes(otherDir + "/" + name, unrelated);
    {
      WorkingDirectory cwd;
      cwd.Enter(recordDir);
      for (const rel::Step& st : s.Script(name)) {
        if (st.name == "CloseFile") cwd.Enter(otherDir);
        ASSERT_TRUE(st.run()) << st.name;
      }
    }
    EXPECT_TRUE(rel::ReadBytes(otherDir + "/" + name) == unrelated)
        << "the unrelated file changed: " << qeltest::FileLength(otherDir + "/" + name)
        << " bytes";
    const Bytes got = rel::ReadBytes(recordDir + "/" + name);
    EXPECT_TRUE(got == want) << "the recording has " << got.size() << " bytes, the same "
                             << "recording without the change of directory " << want.size();
  }
}

}  // namespace
