// The loopback media servers the camera tests record from, read by ffprobe:
// what each serves, authentication, a restart on the same port, and a server
// that never answers.
#include "support/media_servers.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace {

using qeltest::RunCommand;
using qeltest::ShellQuote;

// Each test starts one server, gives its URL to Codecs and compares the string that comes back;
// the inherited fixture supplies the temporary directory.
class MediaServersTest : public qeltest::QelTest {};

// The streams ffprobe finds at url, as "codec,codec,...", or "" on failure.
std::string Codecs(const std::string& url, const std::string& extra = "") {
  std::string out;
  // The shell returns the status of tr, the last command, so a failing ffprobe shows as empty
  // output, not through rc. sort -u makes the result independent of stream order: H.264 with PCMA
  // gives "h264,pcm_alaw,".
  int rc = RunCommand("ffprobe -v error " + extra + " -show_entries stream=codec_name -of csv=p=0 " +
                          ShellQuote(url) + " | grep . | sort -u | tr '\\n' ,",
                      &out, false);
  return rc == 0 ? out : "";
}

TEST_F(MediaServersTest, RtspServesH264AndPcmaAndComesBackOnItsPort) {
  qeltest::RtspServer server;
  ASSERT_TRUE(server.running()) << server.error();
  EXPECT_EQ(Codecs(server.url(), "-rtsp_transport tcp"), "h264,pcm_alaw,");
  const int port = server.port();
  server.Stop();
  // The timeout is in microseconds: 2 s at most for a server that is gone.
  EXPECT_EQ(Codecs(server.url(), "-rtsp_transport tcp -timeout 2000000"), "");
  ASSERT_TRUE(server.Start()) << server.error();
  EXPECT_EQ(server.port(), port);
  EXPECT_EQ(Codecs(server.url(), "-rtsp_transport tcp"), "h264,pcm_alaw,");
}

TEST_F(MediaServersTest, RtspWithCredentialsRefusesClientsWithout) {
  qeltest::RtspServer::Options o;
  o.user = "viewer:s3cret";
  o.audio = false;
  qeltest::RtspServer server(o);
  ASSERT_TRUE(server.running()) << server.error();
  // Both URLs go to the same running server, so an empty result here cannot come from a server
  // that is down.
  EXPECT_EQ(Codecs(server.url(false), "-rtsp_transport tcp"), "");
  EXPECT_EQ(Codecs(server.url(true), "-rtsp_transport tcp"), "h264,");
}

TEST_F(MediaServersTest, HttpStreamsTheFileOnce) {
  const std::string ts = Path("src.ts");
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25 -t 1 "
                       "-c:v libx265 -x265-params log-level=error -f mpegts " +
                       ShellQuote(ts)),
            0);
  qeltest::HttpStreamServer server(ts);
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(Codecs(server.url()), "hevc,");
}

TEST_F(MediaServersTest, SilentServerTakesTheConnectionAndSaysNothing) {
  qeltest::SilentServer server;
  ASSERT_GT(server.port(), 0);
  // ffprobe gives up after 500000 microseconds (0.5 s) without data; otherwise it could wait on
  // the open connection.
  EXPECT_EQ(Codecs("tcp://127.0.0.1:" + std::to_string(server.port()),
                   "-rw_timeout 500000 -f mpegts"),
            "");
  // Shows that the empty result came from silence after a connection, not from a refused one.
  EXPECT_GE(server.accepted(), 1);
}

}  // namespace
