#include "capture/frame_source.h"

namespace qelavi {

namespace {

class CameraFrameSource : public FrameSource {
 public:
  bool Open(const CameraSourceOptions& o, std::string* error) override {
    return src_.Open(o, error);
  }
  const CameraVideo& video() const override { return src_.video(); }
  const CameraAudio& audio() const override { return src_.audio(); }
  const std::string& audioLeftOut() const override { return src_.audioLeftOut(); }
  bool live() const override { return src_.live(); }
  std::int64_t openedUs() const override { return src_.openedUs(); }
  Result Next(CameraPacket* p, std::string* error) override { return src_.Next(p, error); }
  void Stop() override { src_.Stop(); }

 private:
  CameraSource src_;
};

}  // namespace

std::unique_ptr<FrameSource> MakeCameraFrameSource() {
  return std::make_unique<CameraFrameSource>();
}

}  // namespace qelavi
