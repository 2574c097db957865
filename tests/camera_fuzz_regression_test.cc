// The camera input's fuzz cases in the normal suite: every saved input of
// the mjpeg_split and annexb targets, and streams built here around the
// splitter's 64 KiB reads, go through the same checks (fuzz/mjpeg_split_case.h,
// fuzz/annexb_case.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../fuzz/annexb_case.h"
#include "../fuzz/mjpeg_split_case.h"
#include "support/fuzz_inputs.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A small image as the splitter's grammar has it: start, one segment with a
// length, a scan whose data holds a stuffed FF 00 and a restart marker, end.
Bytes Image(std::uint8_t fill) {
  return {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, fill, fill, 0xFF, 0xDA, 0x00, 0x03, 0x01,
          fill, 0xFF, 0x00, fill, 0xFF, 0xD3, fill, 0xFF, 0xD9};
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Expect {
  std::size_t images;
  std::uint64_t skipped;
  bool cut;
};

Expect Split(const Bytes& input) {
  const std::string stream = qelfuzz::MjpegSplitStream(input.data(), input.size());
  qelfuzz::SplitResult r;
  EXPECT_EQ(qelfuzz::SplitChecked(stream, &r), "");
  return {r.images.size(), r.skipped, !r.error.empty()};
}

TEST(CameraFuzzRegressionTest, MjpegSplitterTakesEverySavedInput) {
  const std::vector<qeltest::FuzzInput> inputs = qeltest::FuzzInputs("mjpeg_split");
  ASSERT_FALSE(inputs.empty());
  for (const qeltest::FuzzInput& in : inputs)
    EXPECT_EQ(qelfuzz::MjpegSplitCase(in.bytes.data(), in.bytes.size()), "") << in.name;
  // The seeds hold what their names say.
  struct Seed {
    const char* name;
    Expect want;
  };
  const Seed kSeeds[] = {{"corpus/three_images.bin", {3, 0, false}},
                         {"corpus/bytes_between.bin", {2, 18, false}},
                         {"corpus/across_reads.bin", {3, 0, false}},
                         {"corpus/cut_in_image.bin", {1, 0, true}}};
  for (const Seed& s : kSeeds) {
    bool found = false;
    for (const qeltest::FuzzInput& in : inputs) {
      if (in.name != s.name) continue;
      found = true;
      const Expect got = Split(in.bytes);
      EXPECT_EQ(got.images, s.want.images) << s.name;
      EXPECT_EQ(got.cut, s.want.cut) << s.name;
      if (!s.want.cut) EXPECT_EQ(got.skipped, s.want.skipped) << s.name;
    }
    EXPECT_TRUE(found) << s.name;
  }
}

// Images placed so that the first 64 KiB read ends before, inside and right
// after each of their markers, and streams that end inside an image.
TEST(CameraFuzzRegressionTest, MjpegSplitterAcrossItsReads) {
  const Bytes a = Image(0x11), b = Image(0x22);
  struct Case {
    const char* what;
    Bytes input;
    Expect want;  // the filler image counts as one
  };
  std::vector<Case> cases;
  for (std::uint16_t before : {0, 1, 2, 3, 8, 13, 21, 22, 23, 4095}) {
    const Bytes layout = {0x0F, static_cast<std::uint8_t>(before & 0xFF),
                          static_cast<std::uint8_t>(before >> 8)};
    cases.push_back({"two images", Concat({layout, a, b}), {3, 0, false}});
    cases.push_back({"junk then an image", Concat({layout, {0xFF, 0xFF, 0x00}, a}), {2, 3, false}});
    Bytes cut = Concat({layout, a, b});
    cut.resize(cut.size() - 5);
    cases.push_back({"second image cut", cut, {2, 0, true}});
  }
  cases.push_back({"only junk", {0x00, 0x12, 0xFF, 0x00, 0xFF}, {0, 4, false}});
  cases.push_back({"a start marker and nothing", {0x00, 0xFF, 0xD8}, {0, 0, true}});
  cases.push_back({"a segment too short to be one", Concat({{0x00, 0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01}, a}),
                   {1, 6, false}});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", layout " + std::to_string(c.input[0]) + "/" +
                 std::to_string(c.input.size() > 1 ? c.input[1] : 0));
    EXPECT_EQ(qelfuzz::MjpegSplitCase(c.input.data(), c.input.size()), "");
    const Expect got = Split(c.input);
    EXPECT_EQ(got.images, c.want.images);
    EXPECT_EQ(got.cut, c.want.cut);
    if (!c.want.cut) EXPECT_EQ(got.skipped, c.want.skipped);
  }
}

// Frames in Annex B: every saved input of the annexb target, among them a
// key frame opened by an access unit delimiter, which keeps the delimiter in
// front of the parameter sets put in.
TEST(CameraFuzzRegressionTest, AnnexBTakesEverySavedInput) {
  const std::vector<qeltest::FuzzInput> inputs = qeltest::FuzzInputs("annexb");
  ASSERT_FALSE(inputs.empty());
  for (const qeltest::FuzzInput& in : inputs)
    EXPECT_EQ(qelfuzz::AnnexBCase(in.bytes.data(), in.bytes.size()), "") << in.name;
}

}  // namespace
