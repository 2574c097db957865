// How the memory allocator keeps what a long-running process freed.
#ifndef QELAVI_SUPPORT_ALLOCATOR_H_
#define QELAVI_SUPPORT_ALLOCATOR_H_

namespace qelavi::os {

// Hands the pages of freed memory back to the system. The allocator keeps
// what its threads' areas once held; a server that runs for months with
// many threads calls this now and then so that its resident memory follows
// what it holds, not the most it ever held.
void ReleaseFreeMemory();

// Lets the allocator keep at most `most` areas of its own, shared by all
// threads. It otherwise gives threads areas of their own, up to eight per
// core, and each area keeps the free space its threads' frees left behind:
// with a hundred connection threads each holding a little, the process
// grows for many minutes while what it holds stays the same. Call it before
// the first thread starts.
void LimitAllocatorAreas(int most);

}  // namespace qelavi::os

#endif  // QELAVI_SUPPORT_ALLOCATOR_H_
