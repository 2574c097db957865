// The writers under test, each with a recording clip cut into single
// operations: the recording writer (AVI with audio, GPS, mark and live
// sharing; and its audio-only WAV mode), the WAV recorder and the legacy
// writer. Payloads are deterministic, so two recordings of the same clip are
// byte-identical files.
#ifndef QEL_TESTS_RELIABILITY_SUBJECTS_H_
#define QEL_TESTS_RELIABILITY_SUBJECTS_H_

#include <memory>
#include <string>
#include <vector>

#include "support/reliability_util.h"

namespace rel {

// The one sound format used by all the subjects here. The derived fields must agree with the basic
// ones: a block is 1 channel * 16 bits / 8 = 2 bytes, and a second is 8000 * 2 = 16000 bytes.
inline WAVEFORMATEX Pcm16Mono() {
  WAVEFORMATEX f{};
  f.wFormatTag = 1;
  f.nChannels = 1;
  f.nSamplesPerSec = 8000;
  f.nBlockAlign = 2;
  f.nAvgBytesPerSec = 16000;
  f.wBitsPerSample = 16;
  f.cbSize = 0;
  return f;
}

// ---- The recording writer, AVI -------------------------------------------------------

// A clip with audio, GPS and the recording mark, published live under a
// camera: 120 frames of 24 to 44 KB (frame 5 alone spans three 262144-byte
// staging buffers), each followed by an audio block and a GPS record; an
// extra chunk and checksum data queued for the close.
class WriterAvi : public Subject {
 public:
  static constexpr DWORD kFlags = QEA_FLAG_AUDIO | QEA_FLAG_GPS | QEA_FLAG_MARK;

  // All payloads are made here, once, because the steps of a script keep pointers to them. The
  // short clip has 20 frames of its own but takes its audio and GPS from the lists of the full
  // clip, so ShortScript() needs a frames value of at least 20.
  explicit WriterAvi(int camera, int frames = 120) : camera_(camera) {
    api_ = static_cast<CQelEditAVI2Ex*>(QelEA_Create());
    if (api_) api_->Init();
    for (int i = 0; i < frames; ++i) {
      // Sizes jump about so that frames meet the buffer ends at varying places. Frame 3 gives
      // 24000 + 23757 % 20000 + 1 = 27758 bytes; the largest the formula can give is 24000 + 19999
      // + 1 = 44000.
      const std::size_t v = i == 5 ? 600001 : 24000 + (static_cast<std::size_t>(i) * 7919) % 20000 + (i & 1);
      // Every twelfth frame is a key frame: 0, 12, 24 and so on, ten of them in 120. The second
      // argument to Pattern starts from a different base for each list, 4000 apart for video,
      // frame data, audio and GPS, so no number is shared between these four in a clip of up to
      // 4000 frames.
      frames_.push_back({i % 12 == 0, Pattern(v, 1000u + static_cast<unsigned>(i)),
                         Pattern(40 + static_cast<std::size_t>(i % 5), 5000u + static_cast<unsigned>(i))});
      // 801 is odd, and a RIFF chunk of odd length is followed by a pad byte that its size field
      // does not count.
      audio_.push_back(Pattern(801, 9000u + static_cast<unsigned>(i)));
      gps_.push_back(Pattern(37, 13000u + static_cast<unsigned>(i)));
    }
    // About 2.5 staging buffers.
    for (int i = 0; i < 20; ++i)
      short_.push_back({i % 12 == 0, Pattern(30001 + static_cast<std::size_t>(i), 200u + static_cast<unsigned>(i)),
                        Pattern(16, 300u + static_cast<unsigned>(i))});
  }
  ~WriterAvi() override {
    // Creation may have failed, so the pointer is tested. Release() comes first, as it is called
    // on the object that QelEA_Release() then takes back.
    if (api_) {
      api_->Release();
      QelEA_Release(api_);
    }
  }
  const char* Name() const override { return "recording writer (AVI)"; }
  const std::vector<ExpectedFrame>& Frames() const override { return frames_; }
  bool HasFileOpenEvent() const override { return true; }
  int Camera() const override { return camera_; }
  CQelEditAVI2Ex* api() const { return api_; }

  // The steps point into this object, so it has to outlive the script it returns.
  std::vector<Step> Script(const std::string& path) override { return Build(path, frames_, true); }
  std::vector<Step> ShortScript(const std::string& path) override {
    return Build(path, short_, true);
  }

  DWORD LogicalSize() override { return api_->GetFileSize(); }
  // Probes whether the writer is back in its idle state and returns what is wrong, or an empty
  // string. The problems are added up, so one call reports all of them.
  std::string IdleProblem() override {
    std::string why;
    if (api_->GetFrameCount() != 0) why += " frame count " + std::to_string(api_->GetFrameCount());
    if (api_->GetFileSize() != 0) why += " file size " + std::to_string(api_->GetFileSize());
    BYTE b = 1;
    if (api_->WriteData(true, &b, 1, &b, 1)) why += " accepts frames";
    // 0x40000 is 262144, the staging buffer size the clip is laid out for, so a probe that
    // succeeds leaves that size in place for the next recording.
    if (!api_->SetBufferSize(0x40000)) why += " refuses SetBufferSize (a recording is open)";
    return why;
  }

 private:
  // Turns a clip into steps, each with a name, an action that returns success, and the log text
  // that goes with a failure (empty where none is expected). Nothing is written while building;
  // the writer is called when the steps run, in the order of the list. The frames argument must be
  // a member list, since the steps keep the addresses of its elements.
  std::vector<Step> Build(const std::string& path, const std::vector<ExpectedFrame>& frames,
                          bool full) {
    std::vector<Step> s;
    CQelEditAVI2Ex* w = api_;
    const int cam = camera_;
    // The camera is set before the file is opened, so the number is already known when the
    // recording starts.
    s.push_back({"ExCommand(camera)", [w, cam] { return w->ExCommand(QEA_EXCMD_SET_CAMERA, cam, nullptr, 0); }, ""});
    s.push_back({"OpenFile", [w, path] { return w->OpenFile(path.c_str(), false, false); }, ""});
    // The format and GPS arrays are locals of the action, so they are made afresh on each run and
    // live just as long as the call.
    s.push_back({"SetFormat", [this, w] {
                   WAVEFORMATEX wfx = Pcm16Mono();
                   DWORD gpsInfo[6] = {1, 1, 0, 0, 0, 0};
                   return w->SetFormat(320, 240, static_cast<LONG>(qel::MakeFourCC("QELX")), 10,
                                       300, kFlags, &wfx, gpsInfo, nullptr);
                 }, ""});
    for (std::size_t i = 0; i < frames.size(); ++i) {
      // Stays valid because the lists are filled in the constructor and not changed afterwards.
      // Adding to one later could move its elements and leave the steps with dangling pointers.
      const ExpectedFrame* f = &frames[i];
      Step frame{"WriteData #" + std::to_string(i),
                 [w, f] { return w->WriteData(f->key, Ptr(f->video), Len(f->video), Ptr(f->data), Len(f->data)); },
                 ">>QEA<< WriteData exception -- cause(%d)\n"};
      // Ties the step to its entry in the expected frames. The audio, GPS and other steps do not
      // set this field.
      frame.frame = static_cast<int>(i);
      s.push_back(frame);
      if (!full) continue;
      const Bytes* a = &audio_[i];
      const Bytes* g = &gps_[i];
      s.push_back({"WriteAudioData #" + std::to_string(i), [w, a] { return w->WriteAudioData(Ptr(*a), Len(*a)); },
                   ">>QEA<< Write Audio Data CFileException..\n"});
      s.push_back({"GPS #" + std::to_string(i),
                   [w, g] { return w->ExCommand(QEA_EXCMD_GPS_DATA, Len(*g), Ptr(*g), 0); },
                   ">>QEA<< Write GPS Data CFileException..\n"});
      // Comes after 127034 payload bytes (123516 of video, 166 of frame data, 3204 of audio, 148
      // of GPS), less than one 262144-byte buffer and before the large frame 5.
      if (i == 3) {
        s.push_back({"FileWriteData", [w] {
                       BYTE extra[5] = {'x', 't', 'r', 'a', '!'};
                       return w->FileWriteData(qel::MakeFourCC("EXTR"), extra, 5);
                     }, ""});
      }
      // Handed over in mid-recording, after the large frame, with more than a hundred frames still
      // to come in the full clip.
      if (i == 10) {
        s.push_back({"SetCheckSumData", [w] {
                       BYTE sum[9] = {'s', 'u', 'm', 's', 1, 2, 3, 4, 5};
                       return w->SetCheckSumData(sum, 9);
                     }, ""});
      }
    }
    // CloseFile() gives no result to pass on, so the step reports success whatever happens during
    // the close. A failure there has to be found by other means.
    s.push_back({"CloseFile", [w] {
                   w->CloseFile();
                   return true;
                 }, ""});
    return s;
  }

  int camera_;
  CQelEditAVI2Ex* api_ = nullptr;
  std::vector<ExpectedFrame> frames_, short_;
  std::vector<Bytes> audio_, gps_;
};

// ---- The recording writer, audio-only WAV mode -------------------------------------------

class WriterWave : public Subject {
 public:
  // Uses the same writer class as the AVI subject, but a script without any frame steps.
  WriterWave() {
    api_ = static_cast<CQelEditAVI2Ex*>(QelEA_Create());
    if (api_) api_->Init();
    for (int i = 0; i < 120; ++i) {
      // Block 5 gives 20000 + 15005 % 14000 + 1 = 21006 bytes. Block 7 is the one large block, and
      // as the short script takes the first ten blocks, it is part of both scripts.
      const std::size_t n = i == 7 ? 700001 : 20000 + (static_cast<std::size_t>(i) * 3001) % 14000 + (i & 1);
      blocks_.push_back(Pattern(n, 40000u + static_cast<unsigned>(i)));
    }
  }
  ~WriterWave() override {
    if (api_) {
      api_->Release();
      QelEA_Release(api_);
    }
  }
  const char* Name() const override { return "recording writer (audio-only WAV)"; }
  const char* Extension() const override { return ".wav"; }
  bool IsAvi() const override { return false; }
  bool HasFileOpenEvent() const override { return true; }
  // There are no frames to expect, but the interface returns a reference, so an empty member list
  // stands behind it.
  const std::vector<ExpectedFrame>& Frames() const override { return none_; }
  std::vector<Step> Script(const std::string& path) override { return Build(path, blocks_.size()); }
  // About 2.5 staging buffers.
  std::vector<Step> ShortScript(const std::string& path) override { return Build(path, 10); }
  DWORD LogicalSize() override { return api_->GetFileSize(); }
  std::string IdleProblem() override {
    std::string why;
    if (api_->GetFileSize() != 0) why += " file size " + std::to_string(api_->GetFileSize());
    // Two bytes are one whole sample of 16-bit mono, so a refusal cannot be put down to a partial
    // sample.
    BYTE b[2] = {1, 2};
    if (api_->WriteAudioData(b, 2)) why += " accepts audio";
    if (!api_->SetBufferSize(0x40000)) why += " refuses SetBufferSize (a recording is open)";
    return why;
  }

 private:
  std::vector<Step> Build(const std::string& path, std::size_t blocks) {
    std::vector<Step> s;
    CQelEditAVI2Ex* w = api_;
    s.push_back({"OpenFile", [w, path] { return w->OpenFile(path.c_str(), false, false); }, ""});
    // With the wave-only flag, the picture size, codec and rate arguments are all zero; only the
    // sound format carries information.
    s.push_back({"SetFormat", [w] {
                   WAVEFORMATEX wfx = Pcm16Mono();
                   return w->SetFormat(0, 0, 0, 0, 0, QEA_FLAG_WAVE_ONLY, &wfx, nullptr, nullptr);
                 }, ""});
    for (std::size_t i = 0; i < blocks; ++i) {
      const Bytes* b = &blocks_[i];
      s.push_back({"WriteAudioData #" + std::to_string(i), [w, b] { return w->WriteAudioData(Ptr(*b), Len(*b)); },
                   ">>QEA<< Write Audio Data CFileException..\n"});
    }
    // The extra chunk and the checksum follow the last audio block here, while the AVI script
    // hands them over between frames. Seven bytes is again an odd length.
    s.push_back({"FileWriteData", [w] {
                   BYTE extra[7] = {1, 2, 3, 4, 5, 6, 7};
                   return w->FileWriteData(qel::MakeFourCC("EXTR"), extra, 7);
                 }, ""});
    s.push_back({"SetCheckSumData", [w] {
                   BYTE sum[9] = {'s', 'u', 'm', 's', 9, 8, 7, 6, 5};
                   return w->SetCheckSumData(sum, 9);
                 }, ""});
    s.push_back({"CloseFile", [w] {
                   w->CloseFile();
                   return true;
                 }, ""});
    return s;
  }

  CQelEditAVI2Ex* api_ = nullptr;
  std::vector<Bytes> blocks_;
  std::vector<ExpectedFrame> none_;
};

// ---- The WAV recorder -------------------------------------------------------------------

// An 8192-byte staging buffer, 110 blocks of about 1.5 KB (some of odd length)
// and one of 30001 bytes that spans four buffers.
class WaveRecorder : public Subject {
 public:
  // Shared by the script and the idle probe, so probing does not change the buffer size that a
  // later recording uses.
  static constexpr LONG kBuffer = 8192;
  WaveRecorder() : w_(QelEWav_Create(nullptr)) {
    for (int i = 0; i < 110; ++i) {
      // Block 2 gives 1200 + 1154 % 700 = 1654 bytes. The short script ends at block 11, so the
      // 30001-byte block 20 occurs in the full script only.
      const std::size_t n = i == 20 ? 30001 : 1200 + (static_cast<std::size_t>(i) * 577) % 700 + (i & 1);
      blocks_.push_back(Pattern(n, 70000u + static_cast<unsigned>(i)));
    }
  }
  ~WaveRecorder() override { QelEWav_Release(w_); }
  const char* Name() const override { return "WAV recorder"; }
  const char* Extension() const override { return ".wav"; }
  bool IsAvi() const override { return false; }
  const std::vector<ExpectedFrame>& Frames() const override { return none_; }
  std::vector<Step> Script(const std::string& path) override { return Build(path, blocks_.size()); }
  // About 2.5 staging buffers.
  std::vector<Step> ShortScript(const std::string& path) override { return Build(path, 12); }
  // A constant, during a recording as well as after it, so it tells nothing about the bytes
  // written.
  DWORD LogicalSize() override { return 0; }
  // Tests the idle state by what the recorder accepts: audio must be refused and a new buffer size
  // taken. No frame count or file size is asked for, unlike with the other writers.
  std::string IdleProblem() override {
    std::string why;
    BYTE b[2] = {1, 2};
    if (w_->WriteAudioData(b, 2)) why += " accepts audio";
    if (!w_->SetBufferSize(kBuffer)) why += " refuses SetBufferSize (a file is open)";
    return why;
  }

 private:
  std::vector<Step> Build(const std::string& path, std::size_t blocks) {
    std::vector<Step> s;
    CQelEditWave* w = w_;
    // Has to come before OpenFile, because the recorder is expected to refuse a new buffer size
    // while a file is open.
    s.push_back({"SetBufferSize", [w] { return w->SetBufferSize(kBuffer); }, ""});
    s.push_back({"OpenFile", [w, path] {
                   // A fixed start time instead of the clock keeps two recordings of the clip
                   // identical. SYSTEMTIME has the weekday as its third field, so 2 is Tuesday and
                   // 14 is the day of the month.
                   SYSTEMTIME t{2024, 5, 2, 14, 10, 20, 30, 400};
                   return w->OpenFile(path.c_str(), &t);
                 }, ""});
    s.push_back({"SetFormat", [w] {
                   WAVEFORMATEX wfx = Pcm16Mono();
                   return w->SetFormat(&wfx, 11, 22, 0, 0);
                 }, ""});
    for (std::size_t i = 0; i < blocks; ++i) {
      const Bytes* b = &blocks_[i];
      s.push_back({"WriteAudioData #" + std::to_string(i), [w, b] { return w->WriteAudioData(b->data(), Len(*b)); },
                   ">>QEW<< Write Audio Data CFileException..cause(%d)\n"});
    }
    s.push_back({"FileWriteData", [w] {
                   BYTE extra[7] = {1, 2, 3, 4, 5, 6, 7};
                   return w->FileWriteData(qel::MakeFourCC("EXTR"), extra, 7);
                 }, ""});
    s.push_back({"SetCheckSumData", [w] {
                   BYTE sum[9] = {'s', 'u', 'm', 's', 9, 8, 7, 6, 5};
                   return w->SetCheckSumData(sum, 9);
                 }, ""});
    s.push_back({"CloseFile", [w] {
                   w->CloseFile();
                   return true;
                 }, ""});
    return s;
  }

  // Owned by this object: created in the constructor and given back through QelEWav_Release() in
  // the destructor, not with delete.
  CQelEditWave* w_;
  std::vector<Bytes> blocks_;
  std::vector<ExpectedFrame> none_;
};

// ---- The legacy writer -----------------------------------------------------------------

// The default 65536-byte buffer; 400 frames of 1.5 to 4.5 KB with audio, frame
// 4 spanning three buffers; an extra chunk and a checksum chunk.
class LegacyWriter : public Subject {
 public:
  // The writer is an ordinary C++ object here, so unique_ptr frees it and no destructor is written
  // out. Both clips draw on the same audio list; the 40 short frames use the first 40 of its 400
  // blocks.
  LegacyWriter() : w_(std::make_unique<CQelEditAVI>()) {
    w_->Init();
    for (int i = 0; i < 400; ++i) {
      // Frame 2 gives 1500 + 15838 % 3000 = 2338 bytes. Frame 4 comes early enough to be in the
      // full script's first few steps, and the short clip has no frame of that size.
      const std::size_t v = i == 4 ? 150001 : 1500 + (static_cast<std::size_t>(i) * 7919) % 3000 + (i & 1);
      // A key frame every 15 frames, so 27 of them in the full clip, the last at frame 390.
      frames_.push_back({i % 15 == 0, Pattern(v, 20000u + static_cast<unsigned>(i)),
                         Pattern(30 + static_cast<std::size_t>(i % 3), 25000u + static_cast<unsigned>(i))});
      audio_.push_back(Pattern(401, 30000u + static_cast<unsigned>(i)));
    }
    // About 2.5 staging buffers.
    for (int i = 0; i < 40; ++i)
      short_.push_back({i % 15 == 0, Pattern(3801 + static_cast<std::size_t>(i), 600u + static_cast<unsigned>(i)),
                        Pattern(12, 700u + static_cast<unsigned>(i))});
  }
  const char* Name() const override { return "legacy writer"; }
  const std::vector<ExpectedFrame>& Frames() const override { return frames_; }
  std::vector<Step> Script(const std::string& path) override { return Build(path, frames_, true); }
  std::vector<Step> ShortScript(const std::string& path) override {
    return Build(path, short_, true);
  }
  DWORD LogicalSize() override { return w_->GetFileSize(); }
  // Has no buffer size probe; refusing a frame is the only sign of a closed file that is tested
  // besides the two counters.
  std::string IdleProblem() override {
    std::string why;
    if (w_->GetFrameCount() != 0) why += " frame count " + std::to_string(w_->GetFrameCount());
    if (w_->GetFileSize() != 0) why += " file size " + std::to_string(w_->GetFileSize());
    BYTE b = 1;
    if (w_->WriteData(true, &b, 1, &b, 1)) why += " accepts frames";
    return why;
  }

 private:
  // Same scheme as for the recording writer, without camera or GPS steps. The actions hold the
  // bare pointer of w_ and the addresses of list elements, so the steps must not be run after this
  // object is gone.
  std::vector<Step> Build(const std::string& path, const std::vector<ExpectedFrame>& frames,
                          bool full) {
    std::vector<Step> s;
    CQelEditAVI* w = w_.get();
    s.push_back({"OpenFile", [w, path] { return w->OpenFile(path.c_str(), false, true); }, ""});
    s.push_back({"SetFormat", [w] {
                   WAVEFORMATEX wfx = Pcm16Mono();
                   return w->SetFormat(320, 240, static_cast<LONG>(qel::MakeFourCC("QELX")), 10,
                                       300, 0x2, &wfx, nullptr, nullptr);
                 }, ""});
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const ExpectedFrame* f = &frames[i];
      // The legacy writer logs nothing when a frame cannot be written.
      Step frame{"WriteData #" + std::to_string(i),
                 [w, f] { return w->WriteData(f->key, Ptr(f->video), Len(f->video), Ptr(f->data), Len(f->data)); },
                 ""};
      frame.frame = static_cast<int>(i);
      s.push_back(frame);
      if (!full) continue;
      const Bytes* a = &audio_[i];
      s.push_back({"WriteAudioData #" + std::to_string(i), [w, a] { return w->WriteAudioData(Ptr(*a), Len(*a)); },
                   ">>QEA<< Write Audio Data CFileException..\n"});
      // Both chunks are handed over after 8554 payload bytes (7258 of video, 93 of frame data,
      // 1203 of audio), well within the first 65536-byte buffer and before the large frame 4.
      if (i == 2) {
        s.push_back({"FileWriteData", [w] {
                       BYTE extra[5] = {'x', 't', 'r', 'a', '!'};
                       return w->FileWriteData(qel::MakeFourCC("EXTR"), extra, 5);
                     }, ""});
        s.push_back({"SetCheckSumData", [w] {
                       BYTE sum[11] = {'s', 'u', 'm', 's', 1, 2, 3, 4, 5, 6, 7};
                       return w->SetCheckSumData(sum, 11);
                     }, ""});
      }
    }
    s.push_back({"CloseFile", [w] {
                   w->CloseFile();
                   return true;
                 }, ""});
    return s;
  }

  std::unique_ptr<CQelEditAVI> w_;
  std::vector<ExpectedFrame> frames_, short_;
  std::vector<Bytes> audio_;
};

// ---- The writers as test parameters ---------------------------------------------------

// One writer of the sweeps: the name its tests carry and how to make it. The
// camera number matters to the recording writer alone (its live index is
// published under it), and so does the clip length in frames (0: its full clip).
struct SubjectKind {
  // Becomes part of a GoogleTest test name, so it must be unique in the table and free of spaces
  // and punctuation. The text from Name() would not do, as it holds spaces and brackets.
  const char* testName;
  // A plain function pointer, so the lambdas in the table must not capture anything. Each call
  // makes a new writer that the caller owns.
  std::unique_ptr<Subject> (*make)(int camera, int frames);
};

// A writer added here joins every sweep that takes its parameters from this table. The last three
// entries ignore both arguments.
inline const SubjectKind kAllSubjects[] = {
    {"RecordingWriterAvi",
     [](int camera, int frames) -> std::unique_ptr<Subject> {
       // Any count above 0 is passed on; 0 or less leaves the length to the constructor's default,
       // which keeps that number in one place.
       return frames > 0 ? std::make_unique<WriterAvi>(camera, frames)
                         : std::make_unique<WriterAvi>(camera);
     }},
    {"RecordingWriterAudioOnlyWav",
     [](int, int) -> std::unique_ptr<Subject> { return std::make_unique<WriterWave>(); }},
    {"WavRecorder",
     [](int, int) -> std::unique_ptr<Subject> { return std::make_unique<WaveRecorder>(); }},
    {"LegacyWriter",
     [](int, int) -> std::unique_ptr<Subject> { return std::make_unique<LegacyWriter>(); }},
};

// Name generator for parameterized tests: without one, GoogleTest would tell the writers apart by
// their index alone.
inline std::string SubjectTestName(const ::testing::TestParamInfo<SubjectKind>& info) {
  return info.param.testName;
}

}  // namespace rel

#endif  // QEL_TESTS_RELIABILITY_SUBJECTS_H_
