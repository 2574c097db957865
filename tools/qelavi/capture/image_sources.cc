#include "capture/image_sources.h"

#include <fstream>

#include "camera/mjpeg.h"
#include "capture/clock.h"

namespace qelavi {

namespace {

// What the image sources share: their description and the packet of one
// image.
class ImageSource : public FrameSource {
 public:
  ImageSource(int width, int height) {
    video_.codec = VideoCodec::kMjpeg;
    video_.fourcc = 0x47504A4D;  // "MJPG"
    video_.codecName = "MJPEG";
    video_.width = width;
    video_.height = height;
  }
  const CameraVideo& video() const override { return video_; }
  const CameraAudio& audio() const override { return audio_; }
  const std::string& audioLeftOut() const override { return none_; }
  bool live() const override { return false; }
  std::int64_t openedUs() const override { return openedUs_; }
  void Stop() override {}

 protected:
  void Opened() { openedUs_ = SystemClock().WallUs(); }
  static void Image(CameraPacket* p, std::vector<std::uint8_t>* jpeg) {
    *p = CameraPacket{};
    p->video = true;
    p->key = true;
    p->data.swap(*jpeg);
    p->arrivalUs = SystemClock().WallUs();
  }

 private:
  CameraVideo video_;
  CameraAudio audio_;
  std::string none_;
  std::int64_t openedUs_ = 0;
};

class PatternSource : public ImageSource {
 public:
  PatternSource(int w, int h, int camera, int quality)
      : ImageSource(w, h), w_(w), h_(h), camera_(camera), quality_(quality) {}
  bool Open(const CameraSourceOptions&, std::string*) override {
    if (!pattern_) pattern_ = std::make_unique<TestPattern>(w_, h_, quality_);
    Opened();
    return true;
  }
  Result Next(CameraPacket* p, std::string* error) override {
    std::vector<std::uint8_t> jpeg;
    if (!pattern_->Encode(n_++, camera_, &jpeg, error)) return Result::kFailed;
    Image(p, &jpeg);
    return Result::kPacket;
  }

 private:
  int w_, h_, camera_, quality_;
  std::uint32_t n_ = 0;
  std::unique_ptr<TestPattern> pattern_;
};

// The images of a stream, one after the other.
class MjpegSource : public ImageSource {
 public:
  MjpegSource() : ImageSource(0, 0) {}
  Result Next(CameraPacket* p, std::string* error) override {
    if (!split_) return Result::kEnd;
    const std::string before = *error;
    std::vector<std::uint8_t> jpeg;
    if (split_->Next(&jpeg, error)) {
      Image(p, &jpeg);
      return Result::kPacket;
    }
    return *error != before ? Result::kFailed : Result::kEnd;
  }

 protected:
  std::unique_ptr<MjpegSplitter> split_;
};

class MjpegFileSource : public MjpegSource {
 public:
  explicit MjpegFileSource(std::string path) : path_(std::move(path)) {}
  bool Open(const CameraSourceOptions&, std::string* error) override {
    split_.reset();
    in_ = std::make_unique<std::ifstream>(path_, std::ios::binary);
    if (!*in_) {
      *error = "cannot open " + path_;
      return false;
    }
    split_ = std::make_unique<MjpegSplitter>(*in_);
    Opened();
    return true;
  }

 private:
  std::string path_;
  std::unique_ptr<std::ifstream> in_;
};

class MjpegStreamSource : public MjpegSource {
 public:
  explicit MjpegStreamSource(std::istream& in) : in_(in) {}
  bool Open(const CameraSourceOptions&, std::string*) override {
    if (!split_) split_ = std::make_unique<MjpegSplitter>(in_);
    Opened();
    return true;
  }

 private:
  std::istream& in_;
};

}  // namespace

std::unique_ptr<FrameSource> MakePatternFrameSource(int width, int height, int camera,
                                                    int quality) {
  return std::make_unique<PatternSource>(width, height, camera, quality);
}

std::unique_ptr<FrameSource> MakeMjpegFileFrameSource(const std::string& path) {
  return std::make_unique<MjpegFileSource>(path);
}

std::unique_ptr<FrameSource> MakeMjpegStreamFrameSource(std::istream& in) {
  return std::make_unique<MjpegStreamSource>(in);
}

}  // namespace qelavi
