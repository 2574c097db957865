// PLACEHOLDER until live sharing lands.
#include "share/ShareMem.h"

CShareMem::~CShareMem() { Close(); }
BYTE* CShareMem::Create(const char*, DWORD, DWORD) { Close(); return nullptr; }
BYTE* CShareMem::Open(const char*, DWORD) { Close(); return nullptr; }
void CShareMem::Close() {
  m_pBase = nullptr;
  m_dwSize = 0;
  m_hMapping = nullptr;
}
