// demo: two cameras record the test pattern with audio, GPS and the mark, in
// real time, while a second process follows camera 0 through the live
// reader; then the result is inspected and verified and a snapshot is taken.
#include <cmath>
#include <filesystem>
#include <memory>

#include "support/messages.h"
#include "support/processes.h"
#include "tool.h"

namespace qelavi {

namespace {

void Banner(const std::string& text) {
  std::printf("\n== %s\n", text.c_str());
  // Flushed so that the title is out before the step it announces begins.
  std::fflush(stdout);
}

}  // namespace

int RunDemo(const DemoOptions& o, const std::string& self) {
  std::error_code ec;
  // A directory that exists already is no error, so the demo can run again in the same place.
  std::filesystem::create_directories(o.dir, ec);
  if (ec) {
    Error("demo: cannot create " + o.dir + ": " + ec.message());
    return kExitFail;
  }
  // "out//demo/" becomes "out/demo", so the names joined below hold single slashes; the size test
  // in the loop spares "/" itself.
  std::string dir = std::filesystem::path(o.dir).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // The recorder is given rec.avi, while the later steps read rec-cam0.avi and rec-cam1.avi: those
  // two must be the names RunRecord makes from it for two cameras.
  const std::string base = dir + "/rec.avi";
  const std::string cam0 = dir + "/rec-cam0.avi", cam1 = dir + "/rec-cam1.avi";
  const std::string live = dir + "/follow-cam0.mjpeg";
  const std::string snap = dir + "/snapshot.jpg";
  const double fps = 30;
  // Rounded to the nearest frame: 10 s gives 300, and 1.25 s gives 38 from 37.5.
  const std::int64_t frames = std::llround(o.seconds * fps);

  Banner("qelavi demo: " + std::to_string(frames) + " frames (" +
         std::to_string(static_cast<int>(o.seconds)) +
         " s) from two cameras, with audio, GPS and the recording mark");
  std::printf("recording %s and %s in real time;\na second process follows camera 0 live into %s\n",
              cam0.c_str(), cam1.c_str(), live.c_str());
  // The buffer is emptied before the fork below; text left in it would be copied into the child
  // and could come out twice.
  std::fflush(stdout);

  // The follower is started before the recorder, so it must put up with there being no recording
  // yet. It asks for the same number of frames as the recorder is told to write.
  FollowOptions fol;
  fol.camera = 0;
  fol.outFile = live;
  fol.frames = frames;
  fol.waitSeconds = 20;
  fol.idleSeconds = 5;
  int child = os::ForkChild([&] { return RunFollow(fol); });
  if (child < 0) {
    Error("demo: cannot start the follower process");
    return kExitFail;
  }

  RecordOptions rec;
  rec.output = base;
  rec.frames = frames;
  rec.rate = fps;
  rec.audio = true;
  rec.gps = true;
  rec.mark = true;
  // Must agree with fol.camera above, or the follower would look for a different camera.
  rec.camera = 0;
  rec.cameras = 2;
  rec.realtime = true;
  rec.overwrite = true;  // the demo's own files of an earlier run
  rec.extras = {"NOTE=recorded by qelavi demo"};
  int rc = RunRecord(rec);
  // Waited for before rc is looked at, so a failed recording does not return with the child still
  // unreaped. When both fail, the recorder's status is the one returned.
  int followRc = os::WaitChild(child);
  if (rc != kExitOk) return rc;
  if (followRc != 0) {
    Error("demo: the follower ended with status " + std::to_string(followRc));
    return kExitFail;
  }

  Banner("qelavi info " + cam0 + " " + cam1);
  InfoOptions info;
  info.files = {cam0, cam1};
  rc = RunInfo(info);
  if (rc != kExitOk) return rc;

  Banner("qelavi verify " + cam0 + " " + cam1);
  VerifyOptions ver;
  ver.files = {cam0, cam1};
  // Not acted on yet: the snapshot and the list of files still follow a failed verification, and
  // this becomes the demo's exit status at the end unless the snapshot fails first.
  int verifyRc = RunVerify(ver);

  Banner("qelavi snapshot " + cam0 + " --frame " + std::to_string(frames / 2) + " -o " + snap);
  SnapshotOptions sn;
  sn.file = cam0;
  // The middle frame by integer division: 150 of 300, 22 of 45.
  sn.frame = frames / 2;
  sn.output = snap;
  rc = RunSnapshot(sn);
  if (rc != kExitOk) return rc;

  Banner("where the files are");
  std::printf("  %s   camera 0 (MJPEG video, PCM audio, GPS, mark)\n", cam0.c_str());
  std::printf("  %s   camera 1\n", cam1.c_str());
  std::printf("  %s   what the live follower received while camera 0 recorded\n", live.c_str());
  std::printf("  %s   frame %lld of camera 0\n", snap.c_str(), static_cast<long long>(frames / 2));
  std::printf("\nplay them:\n");
  std::printf("  ffplay %s\n", cam0.c_str());
  std::printf("  ffplay -framerate 30 -f mjpeg %s\n", live.c_str());
  std::printf("  ffmpeg -i %s -map 0:v -map 0:a -c:v libx264 -c:a aac %s/cam0.mp4\n", cam0.c_str(),
              dir.c_str());
  std::printf("live, in two terminals:\n");
  std::printf("  %s record %s/live.avi -y --camera 5 --realtime --duration 30\n", self.c_str(),
              dir.c_str());
  std::printf("  %s follow --camera 5 | ffplay -framerate 30 -f mjpeg -\n", self.c_str());
  std::fflush(stdout);
  return verifyRc;
}

cli::Command DemoCommand() {
  // The option table holds plain pointers into *o and is used after this function has returned.
  // The shared pointer captured by run keeps those fields alive, so run must live as long as the
  // options are being filled.
  auto o = std::make_shared<DemoOptions>();
  return {"demo",
          "Record two cameras with audio, GPS and the mark while following one live, then inspect "
          "the result",
          {
              {"--dir", &o->dir, "Directory for the files (default ./qelavi-demo)"},
              cli::Option("--seconds", &o->seconds, "Length of the recording (default 10)")
                  .Check(cli::Between(1, 3600)),
          },
          [o](const std::string& self) { return RunDemo(*o, self); }};
}

}  // namespace qelavi
