// cameras: every camera being recorded on this machine right now, by any
// writer of the library: its camera record names the file, the live index
// gives the frames so far, and the first frame's private data (a time record)
// says since when.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "boundary/interfaces.h"
#include "common/le.h"
#include "recorder/status.h"
#include "recording/frame_time.h"
#include "support/messages.h"
#include "tool.h"

namespace qelavi {

namespace {

constexpr char kRecordPrefix[] = "QXQEA_CAMERA";
// Camera numbers asked for directly, beside those whose record shows up
// among the system's shared-memory objects.
constexpr int kProbedCameras = 256;

// Camera numbers whose camera record seems to exist: the shared-memory
// objects' names end in the record's name.
std::set<int> ListedCameras() {
  std::set<int> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/shm", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::size_t at = name.rfind(kRecordPrefix);
    if (at == std::string::npos) continue;
    std::string digits = name.substr(at + sizeof kRecordPrefix - 1);
    if (digits.empty() || digits.size() > 10 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      continue;
    long long n = std::stoll(digits);
    if (n <= 0x7fffffff) out.insert(static_cast<int>(n));
  }
  return out;
}

// Wall-clock start of a recording from its first frame's private data: the
// camera time record, or the test pattern's milliseconds.
std::int64_t StartFromPrivateData(const std::vector<BYTE>& d) {
  if (auto t = DecodeFrameTime(d.data(), d.size())) return t->wallUs / 1000000;
  if (d.size() >= 20 && qel::GetLE32(d.data()) == qel::MakeFourCC("QPD1")) {
    std::uint64_t ms = qel::GetLE32(d.data() + 12) | (std::uint64_t{qel::GetLE32(d.data() + 16)} << 32);
    return static_cast<std::int64_t>(ms / 1000);
  }
  return 0;
}

// The camera's name as the recorder whose store holds the file says it:
// the recorder writes DIR/NAME/NAME_....avi and lists NAME with its number
// in DIR/status.json. "" for a file of another writer, or a store whose
// status file lies elsewhere.
class StoreNames {
 public:
  std::string NameOf(const std::string& file, int camera) {
    const std::filesystem::path folder = std::filesystem::path(file).parent_path();
    const std::string store = folder.parent_path().string();
    auto it = stores_.find(store);
    if (it == stores_.end()) it = stores_.emplace(store, Read(store + "/status.json")).first;
    if (!it->second) return "";
    for (const recorder::CameraEntry& c : it->second->cameras)
      if (c.number == camera && c.name == folder.filename().string()) return c.name;
    return "";
  }

 private:
  static std::optional<recorder::Status> Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    recorder::Status s;
    std::string error;
    if (!recorder::ParseStatusJson(text.str(), &s, &error)) return std::nullopt;
    return s;
  }
  std::map<std::string, std::optional<recorder::Status>> stores_;
};

struct Entry {
  int camera = 0;
  std::string name;  // "" when no recorder's store names it
  std::string path;
  bool live = false;  // the live index could be opened
  std::uint64_t frames = 0;
  std::int64_t since = 0;
};

}  // namespace

int RunCameras(const CamerasOptions& o) {
  std::set<int> numbers = ListedCameras();
  for (int i = 0; i < kProbedCameras; ++i) numbers.insert(i);
  CQelReadAVI* reader = QelReadAVI_Create();
  if (!reader || !reader->Init()) {
    Error("cameras: the live reader cannot start");
    if (reader) QelReadAVI_Release(reader);
    return kExitFail;
  }
  std::vector<Entry> found;
  std::vector<BYTE> data;
  StoreNames names;
  for (int n : numbers) {
    char path[260] = {};  // the camera record holds at most 259 characters
    if (!reader->GetCameraFile(n, path)) continue;
    Entry e;
    e.camera = n;
    e.path = path;
    e.name = names.NameOf(e.path, n);
    BITMAPINFOHEADER bih{};
    DWORD fps = 0;
    if (reader->Open(path, &bih, &fps) == 1) {
      e.live = true;
      DWORD count = 0;
      if (reader->GetFrameCount(&count) == 1) e.frames = count;
      DWORD size = 0;
      if (e.frames > 0 && reader->ReadFrame(1, 0, &size, nullptr) == 1 && size <= 4096) {
        data.assign(size, 0);
        if (reader->ReadFrame(1, 0, &size, data.data()) == 1) e.since = StartFromPrivateData(data);
      }
      reader->Close();
    }
    found.push_back(std::move(e));
  }
  reader->Release();
  QelReadAVI_Release(reader);

  if (o.json) {
    nlohmann::json arr = nlohmann::json::array();
    for (const Entry& e : found)
      arr.push_back({{"camera", e.camera},
                     {"name", e.name.empty() ? nlohmann::json() : nlohmann::json(e.name)},
                     {"file", e.path},
                     {"recording", e.live},
                     {"frames", e.frames},
                     {"since", e.since}});
    std::printf("%s\n", arr.dump(2).c_str());
    return kExitOk;
  }
  if (found.empty()) {
    std::printf("no camera is being recorded\n");
    return kExitOk;
  }
  std::printf("%6s  %-16s  %10s  %-23s  %s\n", "CAMERA", "NAME", "FRAMES", "SINCE", "FILE");
  for (const Entry& e : found)
    std::printf("%6d  %-16s  %10s  %-23s  %s\n", e.camera, e.name.empty() ? "-" : e.name.c_str(),
                e.live ? std::to_string(e.frames).c_str() : "-", recorder::LocalTimeText(e.since).c_str(),
                e.path.c_str());
  return kExitOk;
}

cli::Command CamerasCommand() {
  auto o = std::make_shared<CamerasOptions>();
  return {"cameras",
          "List every camera being recorded on this machine, by any writer",
          {
              {"-j,--json", &o->json, "JSON output"},
          },
          [o](const std::string&) { return RunCameras(*o); }};
}

}  // namespace qelavi
