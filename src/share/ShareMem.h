// CShareMem: one named shared-memory mapping with at most one view.
#ifndef QEL_SHARE_SHAREMEM_H_
#define QEL_SHARE_SHAREMEM_H_

#include <cstddef>

#include "common/qel_types.h"
#include "platform/mapping.h"

class CShareMem {
 public:
  CShareMem() = default;
  virtual ~CShareMem();
  CShareMem(const CShareMem&) = delete;
  CShareMem& operator=(const CShareMem&) = delete;

  // Creates (or reaches the live one of that name) and maps size bytes with
  // the given access (FILE_MAP_WRITE). Releases what the object held first.
  // Returns the view, or null (the handle may still be held until Close when
  // only the view failed).
  BYTE* Create(const char* name, DWORD size, DWORD access);
  // Opens an existing mapping and maps the whole object; m_dwSize stays 0.
  BYTE* Open(const char* name, DWORD access);
  // Opens an existing mapping without mapping a view; false when none of
  // that name is live.
  bool OpenHandle(const char* name, DWORD access);
  // Copies bytes of the object held from offset through its descriptor, not
  // through a view: an object that another process has shrunk reads short
  // instead of faulting. Returns the bytes copied, -1 when nothing is held.
  long long Read(std::size_t offset, void* out, std::size_t bytes) const;
  // Unmaps and closes; harmless on an empty object.
  void Close();

  // Bytes of the current view (0 when nothing is mapped).
  std::size_t GetViewSize() const { return m_pBase ? QelGetViewSize(m_pBase) : 0; }

  BYTE* m_pBase = nullptr;
  DWORD m_dwSize = 0;
  HANDLE m_hMapping = nullptr;
};

#endif  // QEL_SHARE_SHAREMEM_H_
