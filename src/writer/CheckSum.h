// The recording mark: a small record of odd-byte counts over the frames and
// their data payloads, stored by the writer at close as the trailer
// "LIST" of type "mark".
#ifndef QEL_WRITER_CHECKSUM_H_
#define QEL_WRITER_CHECKSUM_H_

#include <cstdint>

#include "common/qel_types.h"

// A growable byte buffer allocated through the environment.
class MyGetBuf {
 public:
  MyGetBuf();
  virtual ~MyGetBuf();
  MyGetBuf(const MyGetBuf&) = delete;
  MyGetBuf& operator=(const MyGetBuf&) = delete;

  // Returns a buffer of at least `size` bytes. Growth starts at 1024 bytes
  // and doubles until `size` fits; with `keep` the old content is copied.
  // Returns nullptr when memory is exhausted (the old buffer stays valid).
  BYTE* GetBuf(DWORD size, bool keep);
  // Zeroes the whole buffer.
  void Zero();
  // Releases the buffer.
  void Free();

  BYTE* m_pData;
  DWORD m_nSize;
};

class CCheckSum {
 public:
  CCheckSum();
  virtual ~CCheckSum();
  CCheckSum(const CCheckSum&) = delete;
  CCheckSum& operator=(const CCheckSum&) = delete;

  // Starts a new mark (also the reset after a failed recording).
  bool Init();
  void Release();
  // Feeds frame `n`; returns the current mark length, or -1 when refused.
  int32_t AddFrame(DWORD n, bool key, const BYTE* video, DWORD vlen, const BYTE* data, DWORD dlen,
                   DWORD interval);
  // Hands out the finished mark and switches to the other buffer; returns
  // the mark length (0 when there is nothing to hand out).
  int32_t TakeMark(BYTE** out, DWORD* len);

  DWORD m_nMarkLen;
  MyGetBuf* m_pCurBuf;
  int32_t m_nCurIndex;
  MyGetBuf m_bufA;
  MyGetBuf m_bufB;
  bool m_bEnabled;
  bool m_bPending;
};

#endif  // QEL_WRITER_CHECKSUM_H_
