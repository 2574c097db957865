// The reader against the general-purpose demuxer, both from the page cache
// (read).
#include "bench_common.h"

namespace qelbench {

// ReadFrame in order (each frame's video, then its private data) against
// av_read_frame, both from the page cache. The reader opens the recording
// while it is being recorded; libavformat reads the same file once it is
// closed.
void Reader(const Options& o) {
  const std::size_t rsizes[] = {4096, 65536};
  for (std::size_t size : rsizes) {
    std::vector<BYTE> frame = MakeFrame(size, 3);
    std::uint64_t frames = ((o.quick ? 32ull : 256ull) << 20) / size;
    std::string path = o.dir + "/qel_bench_read.avi";
    CQelEditAVI2* w = QelEA_Create();
    w->Init();
    static_cast<CQelEditAVI2Ex*>(w)->ExCommand(2, 7, nullptr, 0);
    bool ok = w->OpenFile(path.c_str(), false, false) &&
              w->SetFormat(640, 480, COMPRESSTYPE_MJPG, 1, 30, 0, nullptr, nullptr, nullptr);
    for (std::uint64_t i = 0; ok && i < frames; ++i)
      ok = w->WriteData(IsKey(i), frame.data(), static_cast<LONG>(size), nullptr, 0);
    WarmCache(path);
    std::vector<double> oursFps;
    std::uint64_t got = 0, bad = 0, visible = 0;
    CQelReadAVI* r = QelReadAVI_Create();
    if (r && r->Init()) {
      std::vector<BYTE> buf(size + 16), data(64);
      for (int round = 0; round < std::max(3, o.rounds); ++round) {
        BITMAPINFOHEADER bih;
        DWORD fps = 0;
        if (r->Open(path.c_str(), &bih, &fps) != 1) break;
        DWORD count = 0;
        r->GetFrameCount(&count);
        visible = count;
        got = 0;
        std::uint64_t t0 = NowNs();
        for (DWORD i = 0; i < count; ++i) {
          DWORD s = static_cast<DWORD>(buf.size()), ds = static_cast<DWORD>(data.size());
          if (r->ReadFrame(0, i, &s, buf.data()) == 1 && r->ReadFrame(1, i, &ds, data.data()) == 1)
            ++got;
        }
        double sec = static_cast<double>(NowNs() - t0) / 1e9;
        oursFps.push_back(static_cast<double>(got) / sec);
        // The payloads are what was written (checked outside the timing).
        for (DWORD i = 0; i < count; i += 997) {
          DWORD s = static_cast<DWORD>(buf.size());
          if (r->ReadFrame(0, i, &s, buf.data()) != 1 || s != size ||
              std::memcmp(buf.data(), frame.data(), size) != 0)
            ++bad;
        }
        r->Close();
      }
      r->Release();
    }
    QelReadAVI_Release(r);
    w->CloseFile();
    w->Release();
    QelEA_Release(w);
    const double of = oursFps.empty() ? 0 : *std::max_element(oursFps.begin(), oursFps.end());
    std::string kib = std::to_string(size / 1024) + " KiB";
    // The live index holds the frames already on disk: all but the last
    // buffer's worth.
    std::string note = got == visible && visible > 0 && bad == 0
                           ? std::to_string(visible) + " of " + std::to_string(frames) +
                                 " frames live; best of rounds; target >= 2"
                           : "(the reader missed frames or read wrong bytes)";
#ifdef QEL_BENCH_HAVE_LIBAV
    std::vector<double> lavFps;
    std::uint64_t lframes = 0;
    for (int round = 0; round < std::max(3, o.rounds); ++round) {
      WarmCache(path);
      std::uint64_t lbytes = 0;
      RunResult lr = ReadLibav(path, &lbytes);
      lframes = lr.frames;
      lavFps.push_back(static_cast<double>(lr.frames) / lr.seconds);
    }
    const double lf = *std::max_element(lavFps.begin(), lavFps.end());
    if (lframes != frames) note += " (lavf read " + std::to_string(lframes) + " frames)";
    Row("reader frames/s in order, " + kib + " (vs lavf)", Fmt("%.0f", of), Fmt("%.0f", lf),
        Ratio(of, lf), note);
#else
    Row("reader frames/s in order, " + kib, Fmt("%.0f", of), "-", "-", note);
#endif
    unlink(path.c_str());
  }
}

}  // namespace qelbench
