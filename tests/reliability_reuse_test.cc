// Recordings made where real recorders make them: through a relative path
// while the host changes its working directory, and over an older, longer
// file of the same name that the new recording does not get to close (the
// writer is killed, or its disk runs full at a real file-size limit). Each of
// the four writers: the recording writer in AVI and WAV mode, the WAV
// recorder and the older class.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/reliability_subjects.h"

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

class ReuseTest : public qeltest::QelTest,
                  public ::testing::WithParamInterface<rel::SubjectKind> {};

// The cut to length at close goes to the file the writer recorded, not to
// whatever its relative path names after a change of directory: the
// unrelated file of the same name keeps every byte, and the recording is the
// same file as one made without the change.
TEST_P(ReuseTest, CloseCutsTheRecordingNotWhatItsRelativePathNamesNow) {
  const std::unique_ptr<rel::Subject> subject = GetParam().make(-1, 40);
  rel::Subject& s = *subject;
  const std::string name = std::string("rec") + s.Extension();
  const std::string reference = Path("reference" + std::string(s.Extension()));
  for (const rel::Step& st : s.Script(reference)) ASSERT_TRUE(st.run()) << st.name;
  const Bytes want = rel::ReadBytes(reference);
  ASSERT_GT(want.size(), 100000u);

  const std::string recordDir = Path("record");
  const std::string otherDir = Path("other");
  std::filesystem::create_directory(recordDir);
  std::filesystem::create_directory(otherDir);
  const Bytes unrelated = rel::Pattern(1 << 20, 4242u);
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

INSTANTIATE_TEST_SUITE_P(Writers, ReuseTest, ::testing::ValuesIn(rel::kAllSubjects),
                         rel::SubjectTestName);

// ---- A new recording over an older, longer file -------------------------------------

// Payloads filled with an eight-byte word naming their recording, "PATTERNA"
// or "PATTERNB", with the unit's number in their first four bytes: any piece
// of the older recording left in the file shows its word.
Bytes Tagged(std::size_t n, char tag, int unit) {
  static const char kWord[] = "PATTERN?";
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 8 == 7 ? tag : kWord[i % 8]);
  qel::PutLE32(b.data(), static_cast<DWORD>(unit));
  return b;
}

bool Contains(const Bytes& hay, const std::string& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

enum class Kind { kWriterAvi, kWriterWave, kRecorder, kLegacy };

struct Writer {
  Kind kind;
  const char* testName;
  const char* ext;
  bool avi;
};

constexpr Writer kWriters[] = {
    {Kind::kWriterAvi, "RecordingWriterAvi", ".avi", true},
    {Kind::kWriterWave, "RecordingWriterAudioOnlyWav", ".wav", false},
    {Kind::kRecorder, "WavRecorder", ".wav", false},
    {Kind::kLegacy, "LegacyWriter", ".avi", true},
};

constexpr int kUnits = 200;

std::size_t UnitSize(int i) { return 30000 + static_cast<std::size_t>(i) * 38 % 5000 * 2; }
ExpectedFrame UnitFrame(char tag, int i) {
  return {i % 10 == 0, Tagged(UnitSize(i), tag, i), Tagged(16, tag, i)};
}

// Records `units` units (frames, or audio blocks) of the recording `tag` over
// path, without the audio-only recorders' extra chunks; after(i) runs once
// unit i is written. false as soon as an operation fails (the recording is
// then left as the failure left it); true after a full close.
bool Record(Kind kind, const std::string& path, char tag, int units,
            const std::function<void(int)>& after) {
  WAVEFORMATEX pcm = rel::Pcm16Mono();
  switch (kind) {
    case Kind::kWriterAvi:
    case Kind::kWriterWave: {
      auto* w = static_cast<CQelEditAVI2Ex*>(QelEA_Create());
      std::unique_ptr<CQelEditAVI2Ex, void (*)(CQelEditAVI2Ex*)> owner(
          w, [](CQelEditAVI2Ex* p) { QelEA_Release(p); });
      const bool wave = kind == Kind::kWriterWave;
      if (!w || !w->Init() || !w->OpenFile(path.c_str(), false, false)) return false;
      if (!w->SetFormat(320, 240, static_cast<LONG>(qel::MakeFourCC("QELX")), 1, 30,
                        wave ? QEA_FLAG_WAVE_ONLY : 0, &pcm, nullptr, nullptr))
        return false;
      for (int i = 0; i < units; ++i) {
        ExpectedFrame f = UnitFrame(tag, i);
        const bool ok = wave ? w->WriteAudioData(rel::Ptr(f.video), rel::Len(f.video))
                             : w->WriteData(f.key, rel::Ptr(f.video), rel::Len(f.video),
                                            rel::Ptr(f.data), rel::Len(f.data));
        if (!ok) return false;
        after(i);
      }
      w->CloseFile();
      return true;
    }
    case Kind::kRecorder: {
      std::unique_ptr<CQelEditWave, void (*)(CQelEditWave*)> w(QelEWav_Create(nullptr),
                                                               QelEWav_Release);
      if (!w || !w->OpenFile(path.c_str(), nullptr) || !w->SetFormat(&pcm, 0, 0, 0, 0))
        return false;
      for (int i = 0; i < units; ++i) {
        ExpectedFrame f = UnitFrame(tag, i);
        if (!w->WriteAudioData(f.video.data(), rel::Len(f.video))) return false;
        after(i);
      }
      w->CloseFile();
      return true;
    }
    case Kind::kLegacy: {
      CQelEditAVI w;
      // Neither continued nor created: written over the file from its start.
      if (!w.Init() || !w.OpenFile(path.c_str(), false, false)) return false;
      if (!w.SetFormat(320, 240, static_cast<LONG>(qel::MakeFourCC("QELX")), 1, 30, 0, nullptr,
                       nullptr, nullptr))
        return false;
      for (int i = 0; i < units; ++i) {
        ExpectedFrame f = UnitFrame(tag, i);
        if (!w.WriteData(f.key, rel::Ptr(f.video), rel::Len(f.video), rel::Ptr(f.data),
                         rel::Len(f.data)))
          return false;
        after(i);
      }
      w.CloseFile();
      return true;
    }
  }
  return false;
}

class ReusedFileTest : public qeltest::QelTest,
                       public ::testing::WithParamInterface<Writer> {
 protected:
  // What a recording of B that never closed left in path, over the finished
  // recording A: no byte of A, and B's units from the start.
  void CheckOnlyB(const Writer& w, const std::string& path) {
    const Bytes onDisk = rel::ReadBytes(path);
    ASSERT_GT(onDisk.size(), 100000u) << "nothing of the second recording reached the disk";
    EXPECT_FALSE(Contains(onDisk, "PATTERNA"))
        << "bytes of the older recording are left in the " << onDisk.size() << "-byte file";
    if (!w.avi) {
      // The WAV header of B, then B's audio and nothing else.
      Bytes stream;
      for (int i = 0; i < kUnits; ++i) {
        const Bytes b = Tagged(UnitSize(i), 'B', i);
        stream.insert(stream.end(), b.begin(), b.end());
      }
      ASSERT_EQ(rel::IdAt(onDisk, 8), "WAVE");
      const std::size_t head = 58;
      ASSERT_LE(onDisk.size() - head, stream.size());
      EXPECT_TRUE(std::equal(onDisk.begin() + head, onDisk.end(), stream.begin()))
          << "the file is not B's audio from its start";
      return;
    }
    if (!rel::HaveQelavi()) GTEST_SKIP() << "qelavi is not built";
    std::string out;
    ASSERT_EQ(rel::RunRepair(path, &out), 0) << out;
    const Bytes repaired = rel::ReadBytes(path);
    EXPECT_FALSE(Contains(repaired, "PATTERNA")) << "the repair kept bytes of the older recording";
    std::string why;
    const std::vector<rel::FoundFrame> found = rel::FinishedFrames(repaired, &why);
    EXPECT_EQ(why, "");
    std::vector<ExpectedFrame> expected;
    for (int i = 0; i < kUnits; ++i) expected.push_back(UnitFrame('B', i));
    ASSERT_GT(found.size(), 0u);
    ASSERT_LT(found.size(), static_cast<std::size_t>(kUnits));
    EXPECT_EQ(rel::CompareFrames(found, expected, found.size()), "")
        << "a repaired frame is not the second recording's";
  }
};

// B is killed with SIGKILL once it has written more than a staging buffer
// (2 MiB on the largest sectors) and much less than A.
TEST_P(ReusedFileTest, KilledRecordingOverALongerFileKeepsNothingOfIt) {
  const Writer& w = GetParam();
  const std::string path = Path(std::string("killed") + w.ext);
  ASSERT_TRUE(Record(w.kind, path, 'A', kUnits, [](int) {}));
  ASSERT_GT(qeltest::FileLength(path), 6000000u);

  qeltest::Pipe ready, never;
  qeltest::Child child = qeltest::Child::Fork([&] {
    ready.CloseRead();
    Record(w.kind, path, 'B', kUnits, [&](int i) {
      if (i != 100) return;
      ready.Send('k');
      char x;
      for (;;) never.Receive(&x);  // until killed
    });
    return 1;
  });
  ready.CloseWrite();
  char c = 0;
  ASSERT_TRUE(ready.Receive(&c)) << "the second recording never got half-way";
  child.Kill(9);
  EXPECT_EQ(child.Wait(), 128 + 9);
  CheckOnlyB(w, path);
}

// B's disk runs full at a real file-size limit in the child: the write that
// crosses it fails, and the file holds B up to the limit and nothing of A.
TEST_P(ReusedFileTest, RecordingOverALongerFileThatHitsAFileSizeLimitKeepsNothingOfIt) {
  constexpr std::uint64_t kLimit = 3000000 + 4093;
  const Writer& w = GetParam();
  const std::string path = Path(std::string("limited") + w.ext);
  ASSERT_TRUE(Record(w.kind, path, 'A', kUnits, [](int) {}));
  ASSERT_GT(qeltest::FileLength(path), 2 * kLimit);

  qeltest::Child child = qeltest::Child::Fork([&] {
    qeltest::LimitFileSize(kLimit);
    // 0: a write failed, as it must under the limit.
    return Record(w.kind, path, 'B', kUnits, [](int) {}) ? 1 : 0;
  });
  EXPECT_EQ(child.Wait(), 0) << "the recording did not fail at the limit";
  EXPECT_LE(qeltest::FileLength(path), kLimit);
  CheckOnlyB(w, path);
}

// Until a recording really starts, the older file is not touched: a close
// without a format, or after a format that was refused, leaves it byte for
// byte as it was.
TEST_P(ReusedFileTest, OlderFileStaysWholeUntilAFormatIsSet) {
  const Bytes older = Tagged(300000, 'A', 0);
  WAVEFORMATEX pcm = rel::Pcm16Mono();
  const LONG qelx = static_cast<LONG>(qel::MakeFourCC("QELX"));
  const Writer& w = GetParam();
  for (bool tryFormat : {false, true}) {
    SCOPED_TRACE(tryFormat ? "refused format" : "no format");
    const std::string path = Path(std::string("older") + w.ext);
    qeltest::WriteFileBytes(path, older);
    switch (w.kind) {
      case Kind::kWriterAvi:
      case Kind::kWriterWave: {
        auto* api = static_cast<CQelEditAVI2Ex*>(QelEA_Create());
        ASSERT_TRUE(api->Init());
        ASSERT_TRUE(api->OpenFile(path.c_str(), false, false));
        if (tryFormat) {
          const bool wave = w.kind == Kind::kWriterWave;
          EXPECT_FALSE(api->SetFormat(wave ? 0 : 321, 240, qelx, 1, 30,
                                      wave ? QEA_FLAG_WAVE_ONLY : 0, wave ? nullptr : &pcm,
                                      nullptr, nullptr));
        }
        api->CloseFile();
        QelEA_Release(api);
        break;
      }
      case Kind::kRecorder: {
        CQelEditWave* rec = QelEWav_Create(nullptr);
        ASSERT_TRUE(rec->OpenFile(path.c_str(), nullptr));
        if (tryFormat) EXPECT_FALSE(rec->SetFormat(nullptr, 0, 0, 0, 0));
        rec->CloseFile();
        QelEWav_Release(rec);
        break;
      }
      case Kind::kLegacy: {
        CQelEditAVI legacy;
        ASSERT_TRUE(legacy.Init());
        ASSERT_TRUE(legacy.OpenFile(path.c_str(), false, false));
        if (tryFormat)
          EXPECT_FALSE(legacy.SetFormat(320, 241, qelx, 1, 30, 0, nullptr, nullptr, nullptr));
        legacy.CloseFile();
        break;
      }
    }
    EXPECT_TRUE(rel::ReadBytes(path) == older) << "the older file changed";
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, ReusedFileTest, ::testing::ValuesIn(kWriters),
                         [](const ::testing::TestParamInfo<Writer>& info) {
                           return std::string(info.param.testName);
                         });

}  // namespace
