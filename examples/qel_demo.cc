// qel_demo: records a short demonstration through the public interface.
//
// A host creates a writer with QelEA_Create, initialises it, opens a file,
// declares the streams with SetFormat and hands over frames, audio blocks and
// GPS records; CloseFile writes the index and finishes the header. The frames
// here are synthetic bytes under a private FOURCC (a player shows the streams
// and counts the frames but cannot decode the pictures), the audio is a real
// 16-bit PCM tone, and the recording carries a mark.
//
// Usage: qel_demo [output.avi]   (default: <temp dir>/qel_demo/demo.avi)
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "boundary/interfaces.h"

namespace {

DWORD Le32(const std::vector<unsigned char>& b, std::size_t off) {
  return static_cast<DWORD>(b[off]) | (static_cast<DWORD>(b[off + 1]) << 8) |
         (static_cast<DWORD>(b[off + 2]) << 16) | (static_cast<DWORD>(b[off + 3]) << 24);
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  fs::path out;
  if (argc > 1) {
    out = argv[1];
  } else {
    out = fs::temp_directory_path() / "qel_demo" / "demo.avi";
  }
  std::error_code ec;
  if (out.has_parent_path()) fs::create_directories(out.parent_path(), ec);
  out = fs::absolute(out, ec);
  const std::string path = out.string();

  auto* writer = static_cast<CQelEditAVI2Ex*>(QelEA_Create());
  if (!writer || !writer->Init()) {
    std::fprintf(stderr, "qel_demo: cannot create the writer\n");
    return 1;
  }
  LONG version = 0;
  writer->ExCommand(QEA_EXCMD_VERSION, 0, &version, 0);
  std::printf("writer version %ld\n", static_cast<long>(version));

  if (!writer->OpenFile(path.c_str(), false, false)) {
    std::fprintf(stderr, "qel_demo: cannot open %s\n", path.c_str());
    QelEA_Release(writer);
    return 1;
  }
  const WORD rate = 8000;
  WAVEFORMATEX pcm{1, 1, rate, rate * 2u, 2, 16, 0};
  DWORD gpsInfo[6] = {10, 300, 0, 0, 0, 0};
  const DWORD flags = QEA_FLAG_AUDIO | QEA_FLAG_GPS | QEA_FLAG_MARK;
  if (!writer->SetFormat(320, 240, COMPRESSTYPE_QELX, 10, 300, flags, &pcm, gpsInfo, nullptr)) {
    std::fprintf(stderr, "qel_demo: SetFormat refused\n");
    writer->CloseFile();
    QelEA_Release(writer);
    return 1;
  }
  std::printf("recording %s: 320x240 at 30 fps, PCM 8 kHz mono, GPS stream, mark\n",
              path.c_str());

  const int frames = 90;  // three seconds
  const int samplesPerFrame = rate / 30;
  int written = 0;
  for (int i = 0; i < frames; ++i) {
    std::vector<BYTE> video(4000 + (i % 7) * 100);
    for (std::size_t k = 0; k < video.size(); ++k) video[k] = static_cast<BYTE>(k * 31 + i);
    char info[32];
    const int infoLen = std::snprintf(info, sizeof info, "frame %d", i);
    if (!writer->WriteData(i % 30 == 0, video.data(), static_cast<LONG>(video.size()),
                           reinterpret_cast<BYTE*>(info), infoLen)) {
      std::fprintf(stderr, "qel_demo: WriteData failed at frame %d\n", i);
      break;
    }
    ++written;
    char gps[48];
    const int gpsLen = std::snprintf(gps, sizeof gps, "$GPS,%d,52.%04d,N,13.%04d,E", i, i, 2 * i);
    writer->ExCommand(QEA_EXCMD_GPS_DATA, gpsLen, gps, 0);
    std::vector<BYTE> audio(2 * samplesPerFrame);
    for (int s = 0; s < samplesPerFrame; ++s) {
      const double t = static_cast<double>(i * samplesPerFrame + s) / rate;
      const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265358979 * 440 * t));
      audio[2 * s] = static_cast<BYTE>(v & 0xFF);
      audio[2 * s + 1] = static_cast<BYTE>((v >> 8) & 0xFF);
    }
    writer->WriteAudioData(audio.data(), static_cast<LONG>(audio.size()));
  }
  const char note[] = "qel_demo";
  writer->FileWriteData(0x6f6d6564 /* "demo" */, const_cast<char*>(note), sizeof note - 1);
  std::printf("wrote %d frames, %lu bytes before closing\n", written,
              static_cast<unsigned long>(writer->GetFileSize()));
  writer->CloseFile();
  writer->Release();
  QelEA_Release(writer);

  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), {});
  if (file.size() < 2048) {
    std::fprintf(stderr, "qel_demo: %s is too short\n", path.c_str());
    return 1;
  }
  std::printf("finished file: %zu bytes, RIFF size %lu, %lu frames, %lu streams, movi size %lu\n",
              file.size(), static_cast<unsigned long>(Le32(file, 4)),
              static_cast<unsigned long>(Le32(file, 48)), static_cast<unsigned long>(Le32(file, 56)),
              static_cast<unsigned long>(Le32(file, 2040)));
  std::printf("the file is at %s\n", path.c_str());
  return 0;
}
