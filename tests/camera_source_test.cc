// What the camera source shows of a URL and which sources it retries.
#include "camera/source.h"

#include <gtest/gtest.h>

namespace {

TEST(CameraSourceTest, PasswordsNeverShow) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"rtsp://admin:s3cret@10.0.0.5:554/stream1", "rtsp://admin:***@10.0.0.5:554/stream1"},
      {"rtsp://admin:p@ss@10.0.0.5/x", "rtsp://admin:***@10.0.0.5/x"},
      {"rtsp://admin:pa/ss@10.0.0.5/x", "rtsp://admin:***@10.0.0.5/x"},
      {"http://user:pw@cam.local/video.cgi?a=b", "http://user:***@cam.local/video.cgi?a=b"},
      {"rtsp://admin@10.0.0.5/x", "rtsp://admin@10.0.0.5/x"},
      {"rtsp://10.0.0.5:554/x", "rtsp://10.0.0.5:554/x"},
      {"/rec/in:put@x.ts", "/rec/in:put@x.ts"},
      {"-", "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(qelavi::MaskCredentials(c.url), c.shown) << c.url;
}

TEST(CameraSourceTest, NetworkSourcesAreTheOnesRetried) {
  for (const char* u : {"rtsp://h/x", "http://h/x", "https://h/x", "udp://127.0.0.1:5000",
                        "tcp://127.0.0.1:5000", "rtmp://h/x"})
    EXPECT_TRUE(qelavi::IsNetworkSource(u)) << u;
  for (const char* u : {"-", "/tmp/a.ts", "cam.mp4", "file:a.ts"})
    EXPECT_FALSE(qelavi::IsNetworkSource(u)) << u;
}

}  // namespace
