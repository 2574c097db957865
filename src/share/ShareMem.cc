// CShareMem over the named mappings of the platform layer.
#include "share/ShareMem.h"

CShareMem::~CShareMem() { Close(); }

BYTE* CShareMem::Create(const char* name, DWORD size, DWORD access) {
  Close();
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name);
  if (!mapping) return nullptr;
  m_hMapping = mapping;
  // The view, when it fails, leaves the handle held until Close, so the name
  // stays alive exactly as long as this object says it does.
  m_pBase = static_cast<BYTE*>(MapViewOfFile(mapping, access, 0, 0, size));
  if (m_pBase) m_dwSize = size;
  return m_pBase;
}

BYTE* CShareMem::Open(const char* name, DWORD access) {
  Close();
  HANDLE mapping = OpenFileMappingA(access, FALSE, name);
  if (!mapping) return nullptr;
  m_hMapping = mapping;
  // The whole object, whatever size its creator gave it.
  m_pBase = static_cast<BYTE*>(MapViewOfFile(mapping, access, 0, 0, 0));
  return m_pBase;
}

bool CShareMem::OpenHandle(const char* name, DWORD access) {
  Close();
  m_hMapping = OpenFileMappingA(access, FALSE, name);
  return m_hMapping != nullptr;
}

long long CShareMem::Read(std::size_t offset, void* out, std::size_t bytes) const {
  if (!m_hMapping) return -1;
  return QelReadMapping(m_hMapping, offset, out, bytes);
}

void CShareMem::Close() {
  if (m_pBase) {
    UnmapViewOfFile(m_pBase);
    m_pBase = nullptr;
  }
  m_dwSize = 0;
  if (m_hMapping) {
    CloseHandle(m_hMapping);
    m_hMapping = nullptr;
  }
}
