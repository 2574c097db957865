// Every HANDLE of the platform layer (files from CreateFileA, mappings)
// points at one of these; CloseHandle deletes it.
#ifndef QEL_PLATFORM_HANDLE_H_
#define QEL_PLATFORM_HANDLE_H_

struct QelHandleObject {
  virtual ~QelHandleObject() = default;
};

#endif  // QEL_PLATFORM_HANDLE_H_
