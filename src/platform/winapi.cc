// Settings file, debugger output and time.
#include "platform/winapi.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/env.h"

namespace {

// Held while a settings file is read and during the whole read, change and replace of a write, so
// threads of this process don't lose one another's changes.
std::mutex g_settings_mu;

// A name with a slash is used as a path as it stands; a bare name goes through the directory
// search in SettingsPath.
bool HasDirectory(const char* name) { return std::strchr(name, '/') != nullptr; }

// Makes dir and its parents (for the default settings directories).
void MakeDirs(const std::string& dir) {
  std::string cur;
  for (std::size_t i = 0; i < dir.size(); ++i) {
    cur += dir[i];
    // Runs at a slash after the first byte and at the end: "/a/b" makes "/a/" and then "/a/b". The
    // result is ignored because a directory that already exists also makes mkdir fail.
    if ((dir[i] == '/' && i > 0) || i + 1 == dir.size()) ::mkdir(cur.c_str(), 0755);
  }
}

// Picks the directory for a bare name: QEL_SETTINGS_DIR, then XDG_CONFIG_HOME, then .config under
// HOME, where an empty variable counts as unset. An empty result means that there is no usable
// path, and callers must check for it.
std::string SettingsPath(const char* fileName, bool forWriting) {
  if (!fileName || !*fileName) return std::string();
  if (HasDirectory(fileName)) return fileName;
  std::string dir;
  bool isDefault = false;
  if (const char* d = std::getenv("QEL_SETTINGS_DIR"); d && *d) {
    dir = d;
  } else if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    dir = x;
    isDefault = true;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    dir = std::string(h) + "/.config";
    isDefault = true;
  } else {
    return std::string();
  }
  // Reading must not leave directories behind, so only a write makes them, and only for the
  // default places; a directory named by QEL_SETTINGS_DIR is not created here.
  if (forWriting && isDefault) MakeDirs(dir);
  return dir + "/" + fileName;
}

// Returns false when the file can't be opened, with *out untouched; WritePrivateProfileStringA
// relies on that to start from empty text.
bool ReadWhole(const std::string& path, std::string* out) {
  qel::Env* env = qel::CurrentEnv();
  int fd = env->OpenFile(path.c_str(), qel::kEnvRead, 0);
  if (fd < 0) return false;
  out->clear();
  char buf[4096];
  std::uint64_t off = 0;
  for (;;) {
    std::int64_t n = env->ReadAt(fd, buf, sizeof(buf), off);
    if (n == -EINTR) continue;
    if (n <= 0) break;
    out->append(buf, static_cast<std::size_t>(n));
    off += static_cast<std::uint64_t>(n);
    if (out->size() > (16u << 20)) break;  // a settings file is small
  }
  env->CloseFile(fd);
  return true;
}

std::string Trim(const std::string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
  return s.substr(a, b - a);
}

// Folds ASCII letters only, so the result doesn't depend on the locale and other bytes must match
// exactly.
bool EqualNoCase(const std::string& a, const char* b) {
  std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A final newline adds no extra line, but blank lines inside are kept: "a\r\n\nb\n" gives "a", ""
// and "b". The '\r' is dropped, so a file that is written back ends its lines with '\n' alone.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

// "[name]" -> name; empty optional when the line is no section header.
bool SectionName(const std::string& line, std::string* name) {
  std::string t = Trim(line);
  // Text after the bracket is ignored: " [ Main ] x" gives "Main".
  if (t.size() < 2 || t.front() != '[') return false;
  auto close = t.find(']');
  if (close == std::string::npos) return false;
  *name = Trim(t.substr(1, close - 1));
  return true;
}

bool KeyValue(const std::string& line, std::string* key, std::string* value) {
  // Splits at the first '=', so a value may contain more of them: "a = b=c" gives "a" and "b=c".
  auto eq = line.find('=');
  if (eq == std::string::npos) return false;
  *key = Trim(line.substr(0, eq));
  *value = Trim(line.substr(eq + 1));
  return true;
}

bool LookUp(const char* app, const char* key, const char* fileName, std::string* value) {
  if (!app || !key) return false;
  std::string path = SettingsPath(fileName, false);
  if (path.empty()) return false;
  std::string text;
  {
    // Only the read needs the lock; the parsing below works on a private copy.
    std::lock_guard<std::mutex> g(g_settings_mu);
    if (!ReadWhole(path, &text)) return false;
  }
  bool inSection = false;
  for (const std::string& line : SplitLines(text)) {
    std::string sec;
    if (SectionName(line, &sec)) {
      inSection = EqualNoCase(sec, app);
      continue;
    }
    std::string k, v;
    if (inSection && KeyValue(line, &k, &v) && EqualNoCase(k, key)) {
      // One pair of quotes is removed after trimming, which lets a value keep its outer blanks.
      // The size check leaves a lone quote as it is.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      *value = v;
      return true;
    }
  }
  return false;
}

}  // namespace

UINT GetPrivateProfileIntA(const char* appName, const char* keyName, int defaultValue,
                           const char* fileName) {
  std::string v;
  if (!LookUp(appName, keyName, fileName, &v)) return static_cast<UINT>(defaultValue);
  // The leading integer: optional sign, then decimal digits; none gives 0.
  std::size_t i = 0;
  bool neg = false;
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) neg = v[i++] == '-';
  std::uint64_t n = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
    n = n * 10 + static_cast<std::uint64_t>(v[i] - '0');
    // Clamping at every digit keeps n * 10 within 64 bits however long the number is.
    if (n > 0xFFFFFFFFull) n = 0xFFFFFFFFull;
    ++i;
  }
  UINT r = static_cast<UINT>(n);
  // A negative number comes back in two's complement: "-5" gives 4294967291, which is -5 again
  // once cast to int.
  return neg ? static_cast<UINT>(0u - r) : r;
}

DWORD GetPrivateProfileStringA(const char* appName, const char* keyName, const char* defaultValue,
                               char* out, DWORD size, const char* fileName) {
  if (!out || size == 0) return 0;
  std::string v;
  if (!LookUp(appName, keyName, fileName, &v)) v = defaultValue ? defaultValue : "";
  // size is at least 1 here, so size - 1 can't wrap. With size 4, "hello" is stored as "hel" and 3
  // is returned.
  std::size_t n = v.size() < size - 1 ? v.size() : size - 1;
  std::memcpy(out, v.data(), n);
  out[n] = 0;
  return static_cast<DWORD>(n);
}

BOOL WritePrivateProfileStringA(const char* appName, const char* keyName, const char* value,
                                const char* fileName) {
  if (!appName || !*appName || !keyName || !*keyName) return FALSE;
  // A line break inside a name or value would add lines of its own to the file. A null value
  // passes, as it asks for the key to be deleted.
  auto hasBreak = [](const char* s) { return s && (std::strchr(s, '\n') || std::strchr(s, '\r')); };
  if (hasBreak(appName) || hasBreak(keyName) || hasBreak(value)) return FALSE;
  // KeyValue would split such a key at its own '=', and SectionName would end a section name at
  // its first ']'.
  if (std::strchr(keyName, '=') || std::strchr(keyName, ']') || std::strchr(appName, ']'))
    return FALSE;
  std::string path = SettingsPath(fileName, true);
  if (path.empty()) return FALSE;

  std::lock_guard<std::mutex> g(g_settings_mu);
  std::string text;
  ReadWhole(path, &text);  // a missing file is an empty one
  std::vector<std::string> lines = SplitLines(text);

  std::string newLine = std::string(keyName) + "=" + (value ? value : "");
  bool inSection = false;
  bool sectionSeen = false;
  bool done = false;
  std::size_t insertAt = lines.size();
  for (std::size_t i = 0; i < lines.size() && !done; ++i) {
    std::string sec;
    if (SectionName(lines[i], &sec)) {
      if (inSection) {
        insertAt = i;
        break;
      }
      inSection = EqualNoCase(sec, appName);
      if (inSection) {
        sectionSeen = true;
        insertAt = i + 1;
      }
      continue;
    }
    std::string k, v;
    if (inSection && KeyValue(lines[i], &k, &v) && EqualNoCase(k, keyName)) {
      if (value) {
        lines[i] = newLine;
      } else {
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
      }
      // Only the first match is changed, the same one that LookUp finds first in this section.
      // Ending the loop here also means that i is not used after the erase.
      done = true;
    } else if (inSection && !Trim(lines[i]).empty()) {
      insertAt = i + 1;
    }
  }
  // Deleting a key that isn't there adds nothing, yet the file is still written back and the call
  // can return TRUE.
  if (!done && value) {
    if (!sectionSeen) {
      lines.push_back(std::string("[") + appName + "]");
      lines.push_back(newLine);
    } else {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), newLine);
    }
  }
  std::string out;
  for (const std::string& l : lines) {
    out += l;
    out += '\n';
  }

  qel::Env* env = qel::CurrentEnv();
  // The new text goes to a temporary file beside the target and takes its place by rename, so a
  // failed write leaves the old settings alone. The process id keeps processes apart, and the
  // mutex keeps threads apart.
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  int fd = env->OpenFile(tmp.c_str(), qel::kEnvWrite | qel::kEnvCreate | qel::kEnvTruncate, 0644);
  if (fd < 0) return FALSE;
  std::size_t doneBytes = 0;
  bool ok = true;
  while (doneBytes < out.size()) {
    std::int64_t n = env->WriteAt(fd, out.data() + doneBytes, out.size() - doneBytes, doneBytes);
    if (n == -EINTR) continue;
    // Zero counts as failure too, since a write that makes no progress would loop forever.
    if (n <= 0) {
      ok = false;
      break;
    }
    doneBytes += static_cast<std::size_t>(n);
  }
  // Closed before the rename, because an error reported only at close must also stop the
  // replacement.
  if (env->CloseFile(fd) < 0) ok = false;
  if (!ok || env->Rename(tmp.c_str(), path.c_str()) < 0) {
    env->Remove(tmp.c_str());
    return FALSE;
  }
  return TRUE;
}

void OutputDebugStringA(const char* text) {
  if (text) qel::CurrentEnv()->DebugOutput(text);
}

// The cast keeps the low 32 bits, so the count wraps to 0 after about 49.7 days; compare two ticks
// by unsigned subtraction.
DWORD GetTickCount() { return static_cast<DWORD>(qel::CurrentEnv()->MonotonicMs()); }

void GetLocalTime(SYSTEMTIME* time) {
  if (time) qel::CurrentEnv()->LocalTime(time);
}
