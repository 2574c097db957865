// Writes the seed corpora of the fuzz targets: real recordings made by the
// recording writer, the older writer and the WAV recorder (finished ones,
// continued ones and ones cut off as a killed writer leaves them), and for the
// live index loader the segments that the writer publishes.
//
//   fuzz_make_seeds OUTDIR     (writes OUTDIR/<target>/<seed>)
#include <cstdio>
#include <filesystem>

#include "annexb_case.h"
#include "frame_time_case.h"
#include "live_index_case.h"
#include "mjpeg_split_case.h"
#include "support/harness.h"

namespace {

using qelfuzz::Bytes;
namespace fs = std::filesystem;

fs::path g_out;
int g_failures = 0;

void Save(const std::string& target, const std::string& name, const Bytes& bytes) {
  fs::create_directories(g_out / target);
  if (!qelfuzz::WriteBytes((g_out / target / name).string(), bytes.data(), bytes.size())) ++g_failures;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_make_seeds: %s failed\n", what);
    ++g_failures;
  }
}

Bytes Payload(std::size_t n, int seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed * 29 + i * 7);
  return b;
}

struct V2Options {
  int frames = 4;
  bool gps = false, audio = false, mark = false, extra = false;
  int keyEvery = 2;
};

bool RecordV2(const std::string& path, const V2Options& o) {
  CQelEditAVICore w;
  if (!w.Init() || !w.OpenFile(path.c_str(), false, false)) return false;
  WAVEFORMATEX wfx{1, 1, 1000, 2000, 2, 16, 0};
  DWORD gpsInfo[6] = {1, 10, 0, 0, 0, 0};
  const DWORD flags = (o.gps ? QEA_FLAG_GPS : 0) | (o.audio ? QEA_FLAG_AUDIO : 0) |
                      (o.mark ? QEA_FLAG_MARK : 0);
  if (!w.SetFormat(32, 24, static_cast<LONG>(qel::MakeFourCC('M', 'J', 'P', 'G')), 1, 10, flags,
                   o.audio ? &wfx : nullptr, o.gps ? gpsInfo : nullptr, nullptr))
    return false;
  for (int i = 0; i < o.frames; ++i) {
    Bytes v = Payload(static_cast<std::size_t>(40 + 17 * i), i), d = Payload(static_cast<std::size_t>(i % 3 ? 6 + i : 0), i + 50);
    if (!w.WriteData(i % o.keyEvery == 0, v.data(), static_cast<LONG>(v.size()), d.data(),
                     static_cast<LONG>(d.size())))
      return false;
    if (o.gps) {
      Bytes g = Payload(static_cast<std::size_t>(9 + i % 2), i + 90);
      if (!w.ExCommand(QEA_EXCMD_GPS_DATA, static_cast<LONG>(g.size()), g.data(), 0)) return false;
    }
    if (o.audio && i % 2 == 1) {
      Bytes a = Payload(50, i + 120);
      if (!w.WriteAudioData(a.data(), static_cast<LONG>(a.size()))) return false;
    }
  }
  if (o.extra) {
    Bytes x = Payload(5, 7);
    if (!w.FileWriteData(qel::MakeFourCC('n', 'o', 't', 'e'), x.data(), static_cast<LONG>(x.size())))
      return false;
  }
  w.CloseFile();
  return true;
}

bool RecordLegacy(const std::string& path, bool audio, int frames, bool append) {
  CQelEditAVI w;
  if (!w.Init()) return false;
  if (append) {
    if (!w.OpenFile(path.c_str(), true, false)) return false;
  } else {
    if (!w.OpenFile(path.c_str(), false, true)) return false;
    WAVEFORMATEX wfx{1, 1, 1000, 2000, 2, 16, 0};
    if (!w.SetFormat(32, 24, static_cast<LONG>(qel::MakeFourCC('M', 'J', 'P', 'G')), 1, 10,
                     audio ? 0x2u : 0u, audio ? &wfx : nullptr, nullptr, nullptr))
      return false;
  }
  for (int i = 0; i < frames; ++i) {
    Bytes v = Payload(static_cast<std::size_t>(33 + 11 * i), i + 3), d = Payload(5, i);
    if (!w.WriteData(i == 0, v.data(), static_cast<LONG>(v.size()), d.data(), static_cast<LONG>(d.size())))
      return false;
    if (audio) {
      Bytes a = Payload(41, i);
      if (!w.WriteAudioData(a.data(), static_cast<LONG>(a.size()))) return false;
    }
  }
  w.CloseFile();
  return true;
}

bool RecordWav(const std::string& path, bool ima) {
  CQelEditWave* rec = QelEWav_Create(nullptr);
  if (!rec) return false;
  SYSTEMTIME start{2026, 12, 3, 23, 4, 5, 6, 7};
  Bytes fmt(ima ? 20 : 18, 0);
  if (ima) {
    qel::PutLE16(&fmt[0], 0x11);
    qel::PutLE16(&fmt[2], 1);
    qel::PutLE32(&fmt[4], 8000);
    qel::PutLE32(&fmt[8], 4055);
    qel::PutLE16(&fmt[12], 256);
    qel::PutLE16(&fmt[14], 4);
    qel::PutLE16(&fmt[16], 2);
    qel::PutLE16(&fmt[18], 505);
  } else {
    qel::PutLE16(&fmt[0], 1);
    qel::PutLE16(&fmt[2], 1);
    qel::PutLE32(&fmt[4], 1000);
    qel::PutLE32(&fmt[8], 2000);
    qel::PutLE16(&fmt[12], 2);
    qel::PutLE16(&fmt[14], 16);
  }
  bool ok = rec->OpenFile(path.c_str(), &start) &&
            rec->SetFormat(reinterpret_cast<const WAVEFORMATEX*>(fmt.data()), 1, 2, 0, 0);
  Bytes block = Payload(ima ? 256 : 200, 1);
  for (int i = 0; ok && i < 2; ++i) ok = rec->WriteAudioData(block.data(), static_cast<LONG>(block.size()));
  rec->CloseFile();
  QelEWav_Release(rec);
  return ok;
}

// The writer's audio-only mode writes a WAV file.
bool RecordAviWave(const std::string& path) {
  CQelEditAVICore w;
  WAVEFORMATEX wfx{1, 1, 1000, 2000, 2, 16, 0};
  if (!w.Init() || !w.OpenFile(path.c_str(), false, false) ||
      !w.SetFormat(0, 0, 0, 0, 0, QEA_FLAG_WAVE_ONLY, &wfx, nullptr, nullptr))
    return false;
  Bytes a = Payload(300, 3);
  bool ok = w.WriteAudioData(a.data(), static_cast<LONG>(a.size()));
  w.CloseFile();
  return ok;
}

// A recording as a killed writer leaves it: the writer is stopped while the
// file is open (its staged tail and its close never reach the disk), and the
// file is cut short to keep the seed small.
Bytes KilledRecording(const std::string& path, bool gps, std::size_t keep) {
  CQelEditAVICore w;
  DWORD gpsInfo[6] = {1, 10, 0, 0, 0, 0};
  if (!w.Init() || !w.OpenFile(path.c_str(), false, false) ||
      !w.SetFormat(32, 24, static_cast<LONG>(qel::MakeFourCC('M', 'J', 'P', 'G')), 1, 10,
                   gps ? QEA_FLAG_GPS : 0, nullptr, gps ? gpsInfo : nullptr, nullptr))
    return {};
  int i = 0;
  while (qelfuzz::ReadBytes(path).size() < keep) {
    Bytes v = Payload(static_cast<std::size_t>(300 + i % 50), i), d = Payload(7, i);
    if (!w.WriteData(i % 4 == 0, v.data(), static_cast<LONG>(v.size()), d.data(), 7)) return {};
    if (gps) {
      Bytes g = Payload(10, i);
      w.ExCommand(QEA_EXCMD_GPS_DATA, 10, g.data(), 0);
    }
    ++i;
  }
  Bytes file = qelfuzz::ReadBytes(path);
  file.resize(keep);
  return file;
}

Bytes Cut(Bytes b, std::size_t n) {
  b.resize(std::min(n, b.size()));
  return b;
}

// The segments the writer publishes for a recording: records and key entries
// of every frame, as its scan finds them.
Bytes LiveSeed(const Bytes& file, DWORD extraKeys, bool continuation) {
  const qelfuzz::ScanResult s = qelfuzz::ReferenceScan(file);
  std::vector<Bytes> segs(qelfuzz::LiveLayout::kSegments);
  segs[0].assign(qel::kKeyList0Size, 0);
  segs[3].assign(qel::kDataIndex0Size, 0);
  const DWORD keys = static_cast<DWORD>(s.keys.size()) + extraKeys;
  qel::PutLE32(&segs[0][0], static_cast<DWORD>(s.records.size()));
  qel::PutLE32(&segs[0][4], keys);
  for (std::size_t j = 0; j < s.keys.size(); ++j) qel::PutLE32(&segs[0][8 + 4 * j], s.keys[j]);
  segs[3][0] = s.gps ? 1 : 0;
  for (std::size_t n = 0; n < s.records.size(); ++n) {
    BYTE* r = &segs[3][4 + 16 * n];
    qel::PutLE32(r, s.records[n].dwOffset);
    qel::PutLE32(r + 4, s.records[n].dwVideoSize);
    qel::PutLE32(r + 8, s.records[n].dwDataSize);
    qel::PutLE32(r + 12, s.records[n].dwGpsSize);
  }
  if (continuation) {
    segs[1].assign(qel::kKeyListSize, 0);
    qel::PutLE32(&segs[1][0], 1);
    segs[4].assign(qel::kDataIndexSize, 0);
  }
  return qelfuzz::EncodeLiveInput(segs);
}

// Camera input: MJPEG streams of the test pattern `record` uses (with bytes
// between the images, an image straddling the splitter's first read, a
// stream cut inside an image) and time records of camera frames.
void CameraSeeds() {
  qelavi::TestPattern pattern(48, 32, 60);
  std::vector<Bytes> jpeg(3);
  std::string error;
  for (std::uint32_t n = 0; n < jpeg.size(); ++n)
    Check(pattern.Encode(n, 1, &jpeg[n], &error), "test pattern");
  auto stream = [&](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Bytes junk = {0x12, 0xFF, 0x00, 0xFF, 0xD9, 0x34};
  Save("mjpeg_split", "three_images.bin", stream({{0x00}, jpeg[0], jpeg[1], jpeg[2]}));
  Save("mjpeg_split", "bytes_between.bin", stream({{0x00}, junk, jpeg[0], junk, jpeg[1], junk}));
  // The images start 40 bytes before the first 64 KiB read ends.
  Save("mjpeg_split", "across_reads.bin", stream({{0x0F, 40, 0}, jpeg[0], jpeg[1]}));
  Bytes cut = stream({{0x00}, jpeg[0], jpeg[1]});
  cut.resize(cut.size() - jpeg[1].size() / 2);
  Save("mjpeg_split", "cut_in_image.bin", cut);

  // Annex B frames: extradata with the parameter sets, a key frame without
  // them, a frame between, a key frame with its own (input layout of the
  // annexb target).
  auto nal = [](std::initializer_list<std::uint8_t> header, std::size_t n, std::uint8_t fill) {
    Bytes b = {0, 0, 0, 1};
    b.insert(b.end(), header);
    b.insert(b.end(), n, fill);
    return b;
  };
  auto frame = [](bool key, const Bytes& b) {
    Bytes out = {static_cast<std::uint8_t>(key ? 1 : 0), static_cast<std::uint8_t>(b.size() & 0xFF),
                 static_cast<std::uint8_t>(b.size() >> 8)};
    out.insert(out.end(), b.begin(), b.end());
    return out;
  };
  struct Codec {
    const char* name;
    std::uint8_t id;
    Bytes sets, idr, slice;
  };
  const Codec codecs[] = {
      {"h264.bin", 0, stream({nal({0x67, 0x42}, 6, 0x11), nal({0x68}, 3, 0x22)}), nal({0x65}, 20, 0x33),
       nal({0x41}, 12, 0x44)},
      {"h265.bin", 1,
       stream({nal({0x40, 0x01}, 6, 0x11), nal({0x42, 0x01}, 8, 0x22), nal({0x44, 0x01}, 3, 0x33)}),
       nal({0x26, 0x01}, 20, 0x55), nal({0x02, 0x01}, 12, 0x66)},
  };
  for (const Codec& c : codecs)
    Save("annexb", c.name,
         stream({{c.id, static_cast<std::uint8_t>(c.sets.size())}, c.sets, frame(true, c.idr),
                 frame(false, c.slice), frame(true, stream({c.sets, c.idr}))}));

  struct Time {
    const char* name;
    qelavi::FrameTime t;
    std::size_t extra;
  };
  const Time times[] = {
      {"frame.bin", {1767225600123456, 40000, 1, 0}, 0},
      {"gap.bin", {1767225600523456, 440000, 11, qelavi::kFrameTimeGap}, 0},
      {"no_pts_longer_payload.bin", {1767225601000000, 0, 7, qelavi::kFrameTimeNoPts}, 9},
  };
  for (const Time& t : times) {
    Bytes b(qelavi::kFrameTimeSize + t.extra, 0x5A);
    qelavi::EncodeFrameTime(t.t, b.data());
    Save("frame_time", t.name, b);
  }
  {
    // A B-frame's record with its presentation offset.
    qelavi::FrameTime t{1767225600163456, 200000, 2, 0, 80000};
    Bytes b(qelavi::kFrameTimeMaxSize);
    qelavi::EncodeFrameTimeWithOffset(t, b.data());
    Save("frame_time", "presentation_offset.bin", b);
  }
}

// Config files of the recorder: the README's, one with every key, and a few
// a user gets wrong.
void RecorderSeeds() {
  auto save = [](const char* name, const std::string& text) {
    Save("recorder_config", name, Bytes(text.begin(), text.end()));
  };
  save("two_cameras.toml",
       "[storage]\ndirectory = \"/srv/rec\"\nsegment_seconds = 120\nkeep_days = 30\n"
       "max_bytes = \"2T\"\nmin_free = 1073741824\n\n[[camera]]\nname = \"front\"\nnumber = 0\n"
       "source = \"rtsp://admin:secret@10.0.0.5/stream1\"\naudio = true\n\n[[camera]]\n"
       "name = \"yard\"\nnumber = 7\nsource = \"/srv/yard.mjpeg\"\nrate = 12.5\n"
       "segment_seconds = 30\nkeep_days = 0\n");
  save("status_file.toml",
       "[storage]\ndirectory = \"rec\"\nstatus_file = \"/run/qelavi/status.json\"\n"
       "max_bytes = \"1.5G\"\nmin_free = \"10M\"\n[[camera]]\nname = \"a\"\nnumber = 1\n"
       "source = \"http://u@cam/video.mjpg\"\n");
  save("mistakes.toml",
       "[storage]\nsegment_seconds = -1\nmax_bytes = \"12Q\"\n[[camera]]\nname = \"a\"\nnumber = 1\n"
       "source = \"x\"\n[[camera]]\nname = \"a\"\nnumber = 1\n[camera.extra]\nkey = 1\nunknown = 3\n");
  save("not_toml.toml", "[storage\ndirectory = \"/srv\n[[camera]]\nname = 'b'\n");
}

// Requests as `serve` checks them, one line each for a path under /files/,
// a token, a Cookie header, a time, a listen address and a recording's path:
// files inside the directory, climbing and linked ways out, bad tokens.
void ServeSeeds() {
  const char* const kSeeds[][2] = {
      {"backslashes.txt", "sub/..\\\\..\\\\rootless.avi\ntok;en,with\"bad\\\\chars!!\nqelavi_tokenx=1;qelavi_token\nnot a time\nlocalhost:80\n-1234.avi"},
      {"climbs.txt", "../outside/secret.avi\nshort\nqelavi_token=\n2026-12-25T06:00:00Z\n[::1]:0\nfront.avi"},
      {"inside.txt", "sub/b.avi\nabcdefghijklmnop0123\nfoo=1; qelavi_token=abcdefghijklmnop0123; x=y\n1766640000.5\n127.0.0.1:8080\ncam1/front-0007.avi"},
      {"link_in.txt", "in.avi\nabcdefghijklmnop0123\n\n@99999999999999\n127.0.0.256:1\ndir.v2/name"},
      {"link_out.txt", "out.avi\n  spaced-token-value-x  \nqelavi_token=wrong; qelavi_token=spaced-token-value-x\n2026-12-25T06:00:00.250+02:00\n0.0.0.0:65536\nsub/deeper/c-0001.avi"},
  };
  for (const auto& seed : kSeeds) {
    const std::string text = seed[1];
    Save("serve_request", seed[0], Bytes(text.begin(), text.end()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds OUTDIR\n");
    return 2;
  }
  g_out = argv[1];
  qelfuzz::Workspace ws("seeds");
  auto file = [&](const char* name) { return ws.Path(name); };

  struct Rec {
    const char* name;
    V2Options o;
  };
  const Rec v2[] = {
      {"v2_plain.avi", {4, false, false, false, false, 2}},
      {"v2_gps.avi", {4, true, false, false, false, 3}},
      {"v2_audio_gps_mark.avi", {3, true, true, true, false, 1}},
      {"v2_audio_extra.avi", {3, false, true, false, true, 2}},
  };
  std::vector<std::pair<std::string, Bytes>> avi;
  for (const Rec& r : v2) {
    Check(RecordV2(file(r.name), r.o), r.name);
    avi.push_back({r.name, qelfuzz::ReadBytes(file(r.name))});
  }
  Check(RecordLegacy(file("legacy.avi"), false, 4, false), "legacy");
  avi.push_back({"legacy.avi", qelfuzz::ReadBytes(file("legacy.avi"))});
  Check(RecordLegacy(file("legacy_audio.avi"), true, 3, false), "legacy audio");
  Check(RecordLegacy(file("legacy_audio.avi"), true, 2, true), "legacy continued");
  avi.push_back({"legacy_audio_continued.avi", qelfuzz::ReadBytes(file("legacy_audio.avi"))});
  const Bytes killed = KilledRecording(file("killed.avi"), false, 5000);
  const Bytes killedGps = KilledRecording(file("killed_gps.avi"), true, 5000);
  Check(!killed.empty() && !killedGps.empty(), "killed recordings");
  avi.push_back({"killed_cut.avi", killed});
  avi.push_back({"killed_gps_cut.avi", killedGps});
  avi.push_back({"v2_gps_cut_in_frame.avi", Cut(avi[1].second, 2200)});
  avi.push_back({"legacy_cut_in_frame.avi", Cut(avi[4].second, 2150)});

  Check(RecordWav(file("pcm.wav"), false), "wav pcm");
  Check(RecordWav(file("ima.wav"), true), "wav ima");
  Check(RecordAviWave(file("avi_audio_only.wav")), "audio-only");

  for (const auto& [name, bytes] : avi) {
    Save("reader_scan", name, bytes);
    Save("legacy_continue", name, bytes);
    Save("qelavi_parse", name, bytes);
    Save("qelavi_repair", name, bytes);
  }
  for (const char* wav : {"pcm.wav", "ima.wav", "avi_audio_only.wav"}) {
    Save("qelavi_parse", wav, qelfuzz::ReadBytes(file(wav)));
    Save("qelavi_repair", wav, qelfuzz::ReadBytes(file(wav)));
  }

  // The live index target reads its own recording; its seeds are the index a
  // writer publishes for it, whole, with a claim of more key entries than
  // segment 0 holds, and with continuation segments.
  Check(qelfuzz::RecordSmallFile(file("live.avi"), 12, true), "live recording");
  const Bytes live = qelfuzz::ReadBytes(file("live.avi"));
  Save("live_index", "published.bin", LiveSeed(live, 0, false));
  Save("live_index", "keys_beyond_segment0.bin", LiveSeed(live, 600, false));
  Save("live_index", "continuation_segments.bin", LiveSeed(live, 600, true));
  CameraSeeds();
  RecorderSeeds();
  ServeSeeds();
  return g_failures ? 1 : 0;
}
