// Path helpers shared by the POSIX side of the platform layer.
#ifndef QEL_PLATFORM_POSIX_UTIL_H_
#define QEL_PLATFORM_POSIX_UTIL_H_

#include <string>

namespace qel {

// The current directory joined to a relative path; an absolute path as is.
std::string AbsolutePath(const char* path);
// Everything before the last '/', or "/" for a file in the root.
std::string DirectoryOf(const std::string& absolutePath);
// The part after the last '/' or '\\'.
std::string FileNameOf(const char* path);

}  // namespace qel

#endif  // QEL_PLATFORM_POSIX_UTIL_H_
