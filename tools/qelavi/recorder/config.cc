/*
 * Turns TOML text into a Config that is either complete or refused as a whole. LoadConfig reads
 * the file and hands its text to ParseConfig, which walks the tables, compares the cameras with
 * each other and fills in defaults last. The reading helpers share one list of problems and go on
 * after a bad value, so one run can report several mistakes; a syntax error ends it at once. The
 * caller's Config is written only when the list stays empty.
 */
#include "recorder/config.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "camera/source.h"
#include "catalog/file_name.h"
#include "recorder/recorder.h"

namespace qelavi::recorder {

namespace {

// Does not own the list, so out must outlive it. The sort at the end of ParseConfig reads the line
// number back from the FILE:LINE: start of each message, so that start must keep its shape.
struct Problems {
  std::string file;
  std::vector<std::string>* out;
  void Add(const toml::source_region& where, const std::string& key, const std::string& what) {
    out->push_back(file + ":" + std::to_string(where.begin.line) + ": " + key + ": " + what);
  }
};

const char* TypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a number";
    case toml::node_type::boolean: return "true or false";
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    default: return "a date or time";
  }
}

bool ReadString(const toml::node& n, const std::string& key, Problems& p, std::string* out) {
  if (!n.is_string()) {
    p.Add(n.source(), key, std::string("must be a string, not ") + TypeName(n));
    return false;
  }
  *out = n.as_string()->get();
  return true;
}

// Takes integers and floats alike, so 300 and 300.0 give the same value. Only the lower bound is
// checked here; callers with an upper bound test it after a true return.
bool ReadNumber(const toml::node& n, const std::string& key, Problems& p, double min,
                double* out) {
  if (!n.is_number()) {
    p.Add(n.source(), key, std::string("must be a number, not ") + TypeName(n));
    return false;
  }
  double v = n.is_integer() ? static_cast<double>(n.as_integer()->get())
                            : n.as_floating_point()->get();
  // TOML has inf and nan as floats, and nan < min is false, so the comparison alone would let nan
  // through.
  if (!std::isfinite(v) || v < min) {
    std::ostringstream s;
    s << "must be at least " << min;
    p.Add(n.source(), key, s.str());
    return false;
  }
  *out = v;
  return true;
}

// An integer is a count of bytes and a string goes through ParseSize. A bare float is refused: a
// fraction needs the text form, as in "1.5G".
bool ReadSize(const toml::node& n, const std::string& key, Problems& p, std::uint64_t* out) {
  if (n.is_integer()) {
    std::int64_t v = n.as_integer()->get();
    if (v < 0) {
      p.Add(n.source(), key, "must not be negative");
      return false;
    }
    *out = static_cast<std::uint64_t>(v);
    return true;
  }
  if (n.is_string() && ParseSize(n.as_string()->get(), out)) return true;
  std::string given = n.is_string() ? std::string(n.as_string()->get()) : "";
  // Quoted back on the one line of the message.
  for (char& ch : given)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  p.Add(n.source(), key,
        n.is_string() ? "must be a size, not \"" + given + "\"; " + kSizeUnits
                      : std::string("must be a size (a number of bytes or a text such as 500G), "
                                    "not ") + TypeName(n));
  return false;
}

// No path separators and nothing that walks out of the storage directory:
// the name becomes a folder and the start of every file name.
std::string UnsafeName(const std::string& name) {
  if (name.empty()) return "must not be empty";
  if (name == "." || name == "..") return "must not be '.' or '..'";
  if (name.size() > 64) return "must be at most 64 characters";
  for (unsigned char c : name) {
    if (c == '/' || c == '\\') return "must not contain '/' or '\\'";
    // A newline would also break the lock file, which holds one segment path a line.
    if (c < 0x20 || c == 0x7f) return "must not contain control characters";
  }
  if (name.find("..") != std::string::npos) return "must not contain '..'";
  return "";
}

// Why a camera's folder, DIR/NAME, would be one of the files the recorder
// keeps in the storage directory itself; "" when it is not.
std::string OwnFileClash(const std::string& name, const StorageConfig& s) {
  namespace fs = std::filesystem;
  const std::string lock = fs::path(StorageLockPath(s.directory)).filename().string();
  if (name == lock) return "'" + name + "' is the name of the recorder's lock file in the storage directory";
  // The catalog's database and the files SQLite keeps beside it.
  const std::string catalogFile = catalog::kCatalogFileName;
  if (name == catalogFile || name.compare(0, catalogFile.size() + 1, catalogFile + "-") == 0)
    return "'" + name + "' is the name of the catalog's database in the storage directory";
  // The status file, and its temporary copies written beside it, when it
  // lies in the storage directory (as it does unless status_file says
  // otherwise).
  std::string status = "status.json";
  // This runs before ParseConfig fills in the default, so an empty statusFile still means
  // status.json in the storage directory.
  if (!s.statusFile.empty()) {
    const fs::path file = fs::path(s.statusFile).lexically_normal();
    // The added slash makes parent_path drop only an empty last part: "/data" becomes "/data/",
    // whose parent "/data" equals that of "/data/s.json". Normalizing folds a doubled slash, so a
    // directory written with a trailing slash compares the same.
    if (file.parent_path() != fs::path(s.directory + "/").lexically_normal().parent_path())
      return "";
    status = file.filename().string();
  }
  if (name == status) return "'" + name + "' is the name of the recorder's status file in the storage directory";
  if (name.compare(0, status.size() + 1, status + ".") == 0)
    return "'" + name + "' is a name the recorder gives the status file's temporary copies";
  return "";
}

// haveDir is set only for a directory that is a non-empty string.
void ReadStorage(const toml::table& t, Problems& p, StorageConfig* s, bool* haveDir) {
  for (auto&& [k, v] : t) {
    const std::string key = "storage." + std::string(k.str());
    if (k == "directory") {
      if (ReadString(v, key, p, &s->directory)) {
        if (s->directory.empty()) p.Add(v.source(), key, "must not be empty");
        else *haveDir = true;
      }
    } else if (k == "segment_seconds") {
      // A value over the limit is already stored when the problem is added; ParseConfig drops the
      // whole Config once there is a problem.
      if (ReadNumber(v, key, p, 1, &s->segmentSeconds) && s->segmentSeconds > 86400)
        p.Add(v.source(), key, "must be at most 86400 (one day)");
    } else if (k == "keep_days") {
      ReadNumber(v, key, p, 0, &s->keepDays);
    } else if (k == "max_bytes") {
      ReadSize(v, key, p, &s->maxBytes);
    } else if (k == "min_free") {
      ReadSize(v, key, p, &s->minFreeBytes);
    } else if (k == "status_file") {
      if (ReadString(v, key, p, &s->statusFile) && s->statusFile.empty())
        p.Add(v.source(), key, "must not be empty");
    } else {
      p.Add(k.source(), key,
            "unknown key (known: directory, segment_seconds, keep_days, max_bytes, min_free, "
            "status_file)");
    }
  }
}

// index counts from 1, as the messages show it. Keys left out keep the field's default, and a 0 in
// segmentSeconds or keepDays is later replaced by the storage's value.
void ReadCamera(const toml::table& t, std::size_t index, Problems& p, CameraConfig* c) {
  const std::string prefix = "camera[" + std::to_string(index) + "]";
  bool haveNumber = false;
  for (auto&& [k, v] : t) {
    const std::string key = prefix + "." + std::string(k.str());
    if (k == "name") {
      if (ReadString(v, key, p, &c->name)) {
        std::string why = UnsafeName(c->name);
        if (!why.empty()) {
          p.Add(v.source(), key, why);
          // With an empty name ParseConfig skips the clash and duplicate checks, so a refused name
          // gets one message.
          c->name.clear();
        }
      }
    } else if (k == "number") {
      if (!v.is_integer()) {
        p.Add(v.source(), key, std::string("must be an integer, not ") + TypeName(v));
        c->number = -2;
      } else if (v.as_integer()->get() < 0 || v.as_integer()->get() > 0x7fffffff) {
        p.Add(v.source(), key, "must be 0 or more");
        c->number = -2;
      } else {
        c->number = static_cast<int>(v.as_integer()->get());
        haveNumber = true;
      }
    } else if (k == "source") {
      if (ReadString(v, key, p, &c->source)) {
        const std::string why = c->source.empty() ? "must not be empty" : UnreadableSource(c->source);
        if (!why.empty()) p.Add(v.source(), key, why);
      }
    } else if (k == "audio") {
      if (!v.is_boolean()) p.Add(v.source(), key, std::string("must be true or false, not ") +
                                                      TypeName(v));
      else c->audio = v.as_boolean()->get();
    } else if (k == "rate") {
      if (ReadNumber(v, key, p, 0.1, &c->rate) && c->rate > 1000)
        p.Add(v.source(), key, "must be at most 1000");
    } else if (k == "segment_seconds") {
      if (ReadNumber(v, key, p, 1, &c->segmentSeconds) && c->segmentSeconds > 86400)
        p.Add(v.source(), key, "must be at most 86400 (one day)");
    } else if (k == "keep_days") {
      ReadNumber(v, key, p, 0, &c->keepDays);
      // 0 already stands for "not given" in this field, so a written 0 is held as -1 until
      // ParseConfig has applied the storage's keep_days.
      if (c->keepDays == 0) c->keepDays = -1;  // explicitly unlimited
    } else if (k == "reconnect_max_seconds") {
      if (ReadNumber(v, key, p, 1, &c->reconnectMaxSeconds) && c->reconnectMaxSeconds > 3600)
        p.Add(v.source(), key, "must be at most 3600 (one hour)");
    } else {
      p.Add(k.source(), key,
            "unknown key (known: name, number, source, audio, rate, segment_seconds, keep_days, "
            "reconnect_max_seconds)");
    }
  }
  // Tests for the key, not its value: a key with a bad value has its own message and is not called
  // missing as well.
  if (!t.contains("name")) p.Add(t.source(), prefix + ".name", "missing (every camera needs one)");
  if (!t.contains("number"))
    p.Add(t.source(), prefix + ".number", "missing (every camera needs one)");
  if (!t.contains("source"))
    p.Add(t.source(), prefix + ".source", "missing (every camera needs one)");
  if (!haveNumber && c->number == -1) c->number = -2;
}

}  // namespace

const char kSizeUnits[] =
    "a size is a number of bytes, or a number with one of the units K, M, G, T (or KB, MB, GB, "
    "TB, or KiB, MiB, GiB, TiB: all powers of 1024), such as 500G or \"1.5 TB\"";

// Judges only the text before the first "://" and leaves the list of supported schemes to
// InputTakesScheme. A source without "://", such as file:clip.mjpeg, passes here whether or not it
// can be opened.
std::string UnreadableSource(const std::string& source) {
  const std::size_t sep = source.find("://");
  if (sep == std::string::npos) return "";
  const std::string scheme = source.substr(0, sep);
  // A path may hold "://" further on; a scheme is letters, digits, + - .
  // after a letter.
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return "";
  for (unsigned char ch : scheme)
    if (!std::isalnum(ch) && ch != '+' && ch != '-' && ch != '.') return "";
  if (InputTakesScheme(scheme)) return "";
  return "no camera input reads " + scheme +
         ":// (sources: rtsp://, rtsps://, http://, https://, udp://, tcp://, rtp://, srt://, "
         "rtmp://, a file, file:PATH, pattern or pattern:WIDTHxHEIGHT)";
}

// stod reads the number and sets used to where it stopped; the rest, less its leading spaces, must
// be exactly one of the units. "1.5 TB" gives 1.5 and "TB", so 1.5 * 1024^4 = 1649267441664. Units
// are case-sensitive: "500g" is refused. On failure bytes is left as it was.
bool ParseSize(const std::string& text, std::uint64_t* bytes) {
  if (text.empty()) return false;
  std::size_t used = 0;
  double v = 0;
  try {
    v = std::stod(text, &used);
  } catch (const std::exception&) {
    return false;
  }
  std::string unit = text.substr(used);
  while (!unit.empty() && unit.front() == ' ') unit.erase(0, 1);
  double mul = 1;
  if (unit.empty() || unit == "B") mul = 1;
  else if (unit == "K" || unit == "KB" || unit == "KiB") mul = 1024.0;
  else if (unit == "M" || unit == "MB" || unit == "MiB") mul = 1024.0 * 1024;
  else if (unit == "G" || unit == "GB" || unit == "GiB") mul = 1024.0 * 1024 * 1024;
  else if (unit == "T" || unit == "TB" || unit == "TiB") mul = 1024.0 * 1024 * 1024 * 1024;
  else return false;
  double b = v * mul;
  // "-0" gives a value that is not below 0, so the sign is looked for in the text too.
  if (!std::isfinite(b) || b < 0 || b >= 1.8e19 || text[0] == '-' || text[0] == '+') return false;
  *bytes = static_cast<std::uint64_t>(std::llround(b));
  return true;
}

std::string MaskSource(const std::string& source) {
  std::size_t scheme = source.find("://");
  if (scheme == std::string::npos) return source;
  std::size_t hostStart = scheme + 3;
  std::size_t end = source.find_first_of("/?#", hostStart);
  if (end == std::string::npos) end = source.size();
  // The last '@' of the host part splits the login from the host, so a password that itself holds
  // an '@' is masked whole.
  std::size_t at = source.rfind('@', end);
  if (at == std::string::npos || at < hostStart) return source;
  std::size_t colon = source.find(':', hostStart);
  if (colon == std::string::npos || colon > at) return source;  // a user name alone
  return source.substr(0, colon + 1) + "***" + source.substr(at);
}

// The order matters: the tables are read first, since the clash check needs the whole storage
// table wherever it stands in the file. Then cameras are compared, and defaults are filled in only
// once no problem is left.
bool ParseConfig(const std::string& text, const std::string& path, Config* out,
                 std::vector<std::string>* errors) {
  errors->clear();
  Problems p{path, errors};
  toml::table root;
  try {
    root = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    errors->push_back(path + ":" + std::to_string(e.source().begin.line) + ":" +
                      std::to_string(e.source().begin.column) + ": " +
                      std::string(e.description()));
    return false;
  }
  Config cfg;
  cfg.path = path;
  bool haveDir = false;
  bool haveStorage = false;
  for (auto&& [k, v] : root) {
    if (k == "storage") {
      if (!v.is_table()) {
        p.Add(v.source(), "storage", "must be a table ([storage])");
        continue;
      }
      haveStorage = true;
      ReadStorage(*v.as_table(), p, &cfg.storage, &haveDir);
    } else if (k == "camera") {
      // This test also covers the pointers followed below: every element is then a table, so
      // as_table is not null.
      if (!v.is_array_of_tables()) {
        p.Add(v.source(), "camera", "must be tables written as [[camera]]");
        continue;
      }
      const toml::array& arr = *v.as_array();
      for (std::size_t i = 0; i < arr.size(); ++i) {
        CameraConfig c;
        c.line = static_cast<int>(arr[i].source().begin.line);
        ReadCamera(*arr[i].as_table(), i + 1, p, &c);
        cfg.cameras.push_back(c);
      }
    } else {
      p.Add(k.source(), std::string(k.str()), "unknown key (known: [storage], [[camera]])");
    }
  }
  if (!haveStorage) {
    errors->push_back(path + ":1: storage: missing ([storage] with a directory)");
  } else if (!haveDir && errors->empty()) {
    // A directory of the wrong type or an empty one leaves haveDir false too, but has its message
    // already, hence the test for an empty list.
    p.Add(root["storage"].node()->source(), "storage.directory", "missing");
  }

  // Names become folders and numbers name the live records: both unique.
  std::map<std::string, const CameraConfig*> names;
  // Both maps point into cfg.cameras, which must not change size while they are in use.
  std::map<int, const CameraConfig*> numbers;
  for (std::size_t i = 0; i < cfg.cameras.size(); ++i) {
    const CameraConfig& c = cfg.cameras[i];
    // Index i fits both lists, as the loop above added one CameraConfig for each array element,
    // even one with problems.
    const toml::table& t = *root["camera"].as_array()->get(i)->as_table();
    const std::string prefix = "camera[" + std::to_string(i + 1) + "]";
    if (!c.name.empty()) {
      const std::string clash = OwnFileClash(c.name, cfg.storage);
      if (!clash.empty())
        p.Add(t["name"].node()->source(), prefix + ".name", clash + "; choose another name");
      // emplace keeps an entry that is already there, so on a duplicate it refers to the earlier
      // camera.
      auto [it, fresh] = names.emplace(c.name, &c);
      if (!fresh)
        p.Add(t["name"].node()->source(), prefix + ".name",
              "duplicate camera name '" + c.name + "' (also the camera at line " +
                  std::to_string(it->second->line) + ")");
    }
    if (c.number >= 0) {
      auto [it, fresh] = numbers.emplace(c.number, &c);
      if (!fresh)
        p.Add(t["number"].node()->source(), prefix + ".number",
              "duplicate camera number " + std::to_string(c.number) + " (also camera '" +
                  it->second->name + "' at line " + std::to_string(it->second->line) + ")");
    }
  }
  if (!errors->empty()) {
    // In the order of the file, whatever order the tables keep their keys in.
    auto line = [&](const std::string& e) {
      // For "a.toml:12: ..." this skips 6 + 1 characters and atoi stops at the next colon, giving
      // 12. Skipping by length also works for a path with colons in it.
      return std::atoi(e.c_str() + path.size() + 1);
    };
    std::stable_sort(errors->begin(), errors->end(),
                     [&](const std::string& a, const std::string& b) { return line(a) < line(b); });
    return false;
  }

  if (cfg.storage.statusFile.empty()) cfg.storage.statusFile = cfg.storage.directory + "/status.json";
  for (CameraConfig& c : cfg.cameras) {
    // 0 can only mean "not given", as ReadNumber refuses values below 1. A reload compares these
    // final values through SameJob, so a new storage value restarts the cameras that inherit it.
    if (c.segmentSeconds == 0) c.segmentSeconds = cfg.storage.segmentSeconds;
    // With 30 in [storage], a camera without the key holds 0 and gets 30; one with keep_days = 0
    // holds -1, is passed over here and becomes 0, no limit, on the next line. Swapping the two
    // lines would give it 30.
    if (c.keepDays == 0) c.keepDays = cfg.storage.keepDays;
    if (c.keepDays < 0) c.keepDays = 0;
  }
  *out = std::move(cfg);
  return true;
}

namespace {

std::string Number(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}

// "40.0 MiB (41943040 bytes)": what a size in the file came to.
std::string SizeText(std::uint64_t n) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(n);
  int u = 0;
  // A 64-bit count is at most 16 EiB, so the last unit is enough. 1536 is divided once and gives
  // "1.5 KiB (1536 bytes)".
  while (v >= 1024 && u < 6) {
    v /= 1024;
    ++u;
  }
  char b[64];
  if (u == 0) std::snprintf(b, sizeof b, "%llu bytes", static_cast<unsigned long long>(n));
  else std::snprintf(b, sizeof b, "%.1f %s (%llu bytes)", v, units[u], static_cast<unsigned long long>(n));
  return b;
}

std::string Days(double d) { return Number(d) + (d == 1 ? " day" : " days"); }

}  // namespace

// Expects a Config that ParseConfig accepted: only then is a keepDays of 0 a lack of limit and not
// a value still to be inherited.
std::string DescribeConfig(const Config& cfg) {
  const StorageConfig& st = cfg.storage;
  std::string out = cfg.path + ": " + std::to_string(cfg.cameras.size()) + " camera" +
                    (cfg.cameras.size() == 1 ? "" : "s") + " into " + st.directory + "\n";
  out += "  storage: max_bytes " +
         (st.maxBytes ? SizeText(st.maxBytes) + ", the oldest files of all cameras go beyond it"
                      : std::string("0, no limit")) +
         "; min_free " +
         (st.minFreeBytes ? SizeText(st.minFreeBytes) + " kept free on the disk"
                          : std::string("0, no limit")) +
         "; status file " + st.statusFile + "\n";
  for (const CameraConfig& c : cfg.cameras) {
    char head[96];
    // UnsafeName's limit of 64 keeps this within the buffer: 2 + 64 + 8 for " camera " + up to 10
    // digits + 2 is 86 characters.
    std::snprintf(head, sizeof head, "  %-16s camera %d  ", c.name.c_str(), c.number);
    out += head + MaskSource(c.source) + ", " + Number(c.segmentSeconds) + " s segments\n";
    out += std::string(20, ' ') + "keep_days " +
           (c.keepDays > 0 ? Number(c.keepDays) + ": files older than " + Days(c.keepDays) +
                                 " are deleted"
                           : std::string("0: no age limit, files stay until max_bytes or "
                                         "min_free needs their room")) +
           "; audio " +
           (c.audio ? "true: recorded when the camera sends a kind a recording carries"
                    : "false: video only") +
           "; reconnects at most " + Number(c.reconnectMaxSeconds) + " s apart\n";
  }
  return out;
}

// On an unreadable file assign replaces whatever errors held, just as ParseConfig clears it first,
// so old messages do not remain.
bool LoadConfig(const std::string& path, Config* out, std::vector<std::string>* errors) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    errors->assign(1, path + ": cannot read the config file");
    return false;
  }
  std::ostringstream s;
  s << in.rdbuf();
  return ParseConfig(s.str(), path, out, errors);
}

}  // namespace qelavi::recorder
