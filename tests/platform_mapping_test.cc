// Named file mappings on shared memory: sharing between processes, sizes,
// access, lifetime and names.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/mapping.h"
#include "platform/named_object.h"
#include "support/test_env.h"

namespace {

using qeltest::Child;
using qeltest::Pipe;

std::string ShmPath(const std::string& name) {
  std::string os;
  if (!qel::NamedObject::OsName(qel::NamedKind::kMapping, name.c_str(), &os)) return "";
  return "/dev/shm" + os;
}

HANDLE Create(const char* name, DWORD size, DWORD protect = PAGE_READWRITE) {
  return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, protect, 0, size, name);
}

BYTE ByteAt(std::size_t i) { return static_cast<BYTE>((i * 131 + 7) & 0xFF); }

bool AllZero(const BYTE* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

class MappingTest : public qeltest::QelTest {};

TEST_F(MappingTest, ChildCreatesParentSeesItsBytes) {
  constexpr DWORD kSize = 144004;  // not a whole number of pages
  Pipe toParent, toChild;
  Child c = Child::Fork([&] {
    HANDLE h = Create("CAM01_0001.AVI_DATAINDEX0", kSize);
    if (!h) return 2;
    auto* p = static_cast<BYTE*>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, kSize));
    if (!p) return 3;
    if (!AllZero(p, kSize)) return 4;
    for (std::size_t i = 0; i < kSize; ++i) p[i] = ByteAt(i);
    toParent.Send();
    char ch;
    if (!toChild.Receive(&ch)) return 5;
    // The parent wrote into the last byte through its own view.
    if (p[kSize - 1] != 0xEE) return 6;
    UnmapViewOfFile(p);
    CloseHandle(h);
    return 0;
  });
  char ch;
  ASSERT_TRUE(toParent.Receive(&ch));
  HANDLE h = OpenFileMappingA(FILE_MAP_WRITE, FALSE, "CAM01_0001.AVI_DATAINDEX0");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(QelGetMappingSize(h), kSize);
  auto* p = static_cast<BYTE*>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0));  // the whole object
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(QelGetViewSize(p), kSize);
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < kSize; ++i) mismatches += p[i] != ByteAt(i);
  EXPECT_EQ(mismatches, 0u);
  p[kSize - 1] = 0xEE;
  toChild.Send();
  EXPECT_EQ(c.Wait(), 0);
  // The child let go; the parent's handle keeps the object and its bytes.
  EXPECT_EQ(p[0], ByteAt(0));
  EXPECT_TRUE(UnmapViewOfFile(p));
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, "CAM01_0001.AVI_DATAINDEX0"), nullptr);
  EXPECT_FALSE(qeltest::FileExists(ShmPath("CAM01_0001.AVI_DATAINDEX0")));
}

TEST_F(MappingTest, NewMappingIsZeroFilledAndOwnerOnly) {
  HANDLE h = Create("QXQEA_CAMERA0", 260);
  ASSERT_NE(h, nullptr);
  auto* p = static_cast<BYTE*>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 260));
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(AllZero(p, 260));
  std::string mode;
  qeltest::RunCommand("stat -c %a " + qeltest::ShellQuote(ShmPath("QXQEA_CAMERA0")), &mode);
  EXPECT_EQ(mode, "600\n");
  UnmapViewOfFile(p);
  CloseHandle(h);
}

TEST_F(MappingTest, CreateOfALiveNameOpensItWhateverItsSize) {
  HANDLE first = Create("SEG", 8192);
  ASSERT_NE(first, nullptr);
  auto* p = static_cast<BYTE*>(MapViewOfFile(first, FILE_MAP_WRITE, 0, 0, 8192));
  ASSERT_NE(p, nullptr);
  std::memcpy(p + 5000, "path", 5);

  struct Case {
    DWORD createSize;
    std::size_t viewBytes;
    bool maps;
  };
  const Case kCases[] = {
      {100, 100, true},     // smaller: maps what it asks for
      {100, 0, true},       // 0: the whole existing object
      {10000, 10000, false},  // larger than the live object
      {10000, 8192, true},
      {8192, 8193, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.createSize);
    HANDLE h = Create("SEG", c.createSize);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(QelGetMappingSize(h), 8192u);
    auto* q = static_cast<BYTE*>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, c.viewBytes));
    EXPECT_EQ(q != nullptr, c.maps);
    if (q) {
      EXPECT_EQ(QelGetViewSize(q), c.viewBytes ? c.viewBytes : 8192u);
      if (QelGetViewSize(q) > 5000) {
        EXPECT_STREQ(reinterpret_cast<const char*>(q + 5000), "path");
      }
      UnmapViewOfFile(q);
    }
    CloseHandle(h);
  }
  UnmapViewOfFile(p);
  CloseHandle(first);
}

TEST_F(MappingTest, AccessIsEnforced) {
  HANDLE w = Create("ACC", 4096);
  ASSERT_NE(w, nullptr);
  auto* wp = static_cast<BYTE*>(MapViewOfFile(w, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(wp, nullptr);
  wp[10] = 42;
  HANDLE r = OpenFileMappingA(FILE_MAP_READ, FALSE, "ACC");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(MapViewOfFile(r, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  auto* rp = static_cast<const BYTE*>(MapViewOfFile(r, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(rp, nullptr);
  EXPECT_EQ(rp[10], 42);
  EXPECT_EQ(MapViewOfFile(r, 0, 0, 0, 0), nullptr);
  HANDLE ro = Create("ACC_RO", 4096, PAGE_READONLY);
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(MapViewOfFile(ro, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  EXPECT_TRUE(CloseHandle(ro));
  EXPECT_TRUE(UnmapViewOfFile(rp));
  EXPECT_TRUE(UnmapViewOfFile(wp));
  EXPECT_TRUE(CloseHandle(r));
  EXPECT_TRUE(CloseHandle(w));
}

TEST_F(MappingTest, BadArgumentsFail) {
  int local = 0;
  EXPECT_EQ(CreateFileMappingA(nullptr, nullptr, PAGE_READWRITE, 0, 100, "X"), nullptr);
  EXPECT_EQ(Create("X", 0), nullptr);
  EXPECT_EQ(Create("X", 100, 0x40 /* PAGE_EXECUTE_READWRITE */), nullptr);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, nullptr), nullptr);
  EXPECT_EQ(MapViewOfFile(nullptr, FILE_MAP_READ, 0, 0, 0), nullptr);
  EXPECT_FALSE(UnmapViewOfFile(&local));
  EXPECT_FALSE(UnmapViewOfFile(nullptr));
  EXPECT_EQ(QelGetViewSize(&local), 0u);
  EXPECT_EQ(QelGetMappingSize(nullptr), 0u);
  // A view that does not start at a view's base is not a view.
  HANDLE h = Create("X", 8192);
  auto* p = static_cast<BYTE*>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(QelGetViewSize(p + 1), 0u);
  EXPECT_FALSE(UnmapViewOfFile(p + 1));
  EXPECT_EQ(MapViewOfFile(h, FILE_MAP_READ, 0, 4096, 0), nullptr);  // off the 64 KiB grain
  EXPECT_TRUE(UnmapViewOfFile(p));
  EXPECT_FALSE(UnmapViewOfFile(p));  // twice
  CloseHandle(h);
}

TEST_F(MappingTest, UnnamedMappingBelongsToItsHandle) {
  HANDLE a = Create(nullptr, 4096);
  HANDLE b = Create(nullptr, 4096);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  auto* pa = static_cast<BYTE*>(MapViewOfFile(a, FILE_MAP_WRITE, 0, 0, 0));
  auto* pb = static_cast<BYTE*>(MapViewOfFile(b, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(pa, nullptr);
  ASSERT_NE(pb, nullptr);
  pa[0] = 1;
  EXPECT_EQ(pb[0], 0);
  EXPECT_EQ(QelGetMappingSize(a), 4096u);
  UnmapViewOfFile(pa);
  UnmapViewOfFile(pb);
  CloseHandle(a);
  CloseHandle(b);
}

TEST_F(MappingTest, ViewsAtAGrainOffset) {
  constexpr DWORD kSize = 3 * 65536 + 100;
  HANDLE h = Create("BIG", kSize);
  ASSERT_NE(h, nullptr);
  auto* all = static_cast<BYTE*>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(all, nullptr);
  all[2 * 65536 + 3] = 0x5A;
  auto* tail = static_cast<BYTE*>(MapViewOfFile(h, FILE_MAP_READ, 0, 2 * 65536, 0));
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(QelGetViewSize(tail), kSize - 2 * 65536u);
  EXPECT_EQ(tail[3], 0x5A);
  EXPECT_EQ(MapViewOfFile(h, FILE_MAP_READ, 0, 4 * 65536, 0), nullptr);  // past the end
  UnmapViewOfFile(tail);
  UnmapViewOfFile(all);
  CloseHandle(h);
}

TEST_F(MappingTest, LastHandleOrViewRemovesTheName) {
  HANDLE a = Create("LIFE", 4096);
  HANDLE b = OpenFileMappingA(FILE_MAP_READ, FALSE, "LIFE");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  auto* view = static_cast<BYTE*>(MapViewOfFile(a, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  view[0] = 9;
  CloseHandle(a);
  CloseHandle(b);
  // The view still holds the object, as a Windows view does.
  EXPECT_TRUE(qeltest::FileExists(ShmPath("LIFE")));
  HANDLE c = OpenFileMappingA(FILE_MAP_READ, FALSE, "LIFE");
  ASSERT_NE(c, nullptr);
  auto* again = static_cast<const BYTE*>(MapViewOfFile(c, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again[0], 9);
  UnmapViewOfFile(again);
  CloseHandle(c);
  EXPECT_EQ(view[0], 9);
  UnmapViewOfFile(view);
  EXPECT_FALSE(qeltest::FileExists(ShmPath("LIFE")));
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, "LIFE"), nullptr);
  HANDLE fresh = Create("LIFE", 4096);
  auto* p = static_cast<const BYTE*>(MapViewOfFile(fresh, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 0);  // a new object, zero-filled
  UnmapViewOfFile(p);
  CloseHandle(fresh);
}

TEST_F(MappingTest, CloseNeverRemovesASuccessorsName) {
  // Someone removes the name from /dev/shm by hand and a new object takes
  // it; closing the old handle must leave the new object alone.
  HANDLE old = Create("TAKEN", 4096);
  ASSERT_NE(old, nullptr);
  ASSERT_EQ(qeltest::RunCommand("rm -f " + qeltest::ShellQuote(ShmPath("TAKEN"))), 0);
  HANDLE successor = Create("TAKEN", 8192);
  ASSERT_NE(successor, nullptr);
  EXPECT_EQ(QelGetMappingSize(successor), 8192u);
  CloseHandle(old);
  HANDLE opened = OpenFileMappingA(FILE_MAP_READ, FALSE, "TAKEN");
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(QelGetMappingSize(opened), 8192u);
  CloseHandle(opened);
  CloseHandle(successor);
  EXPECT_FALSE(qeltest::FileExists(ShmPath("TAKEN")));
}

TEST_F(MappingTest, MappingOfAKilledProcessIsAbsent) {
  Pipe toParent;
  Child c = Child::Fork([&] {
    HANDLE h = Create("CAM.AVI_KEYLIST0", 2408);
    auto* p = static_cast<BYTE*>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 2408));
    if (!p) return 2;
    std::memset(p, 0xAB, 2408);
    toParent.Send();
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  char ch;
  ASSERT_TRUE(toParent.Receive(&ch));
  c.Kill(9);
  ASSERT_EQ(c.Wait(), 128 + 9);
  EXPECT_TRUE(qeltest::FileExists(ShmPath("CAM.AVI_KEYLIST0")));  // left behind by the kill
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, "CAM.AVI_KEYLIST0"), nullptr);
  EXPECT_FALSE(qeltest::FileExists(ShmPath("CAM.AVI_KEYLIST0")));  // the open cleared it

  // A creator after the kill gets a fresh object of its own size.
  Child again = Child::Fork([&] {
    HANDLE h = Create("CAM.AVI_KEYLIST1", 2400);
    if (!MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0)) return 2;
    toParent.Send();
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  ASSERT_TRUE(toParent.Receive(&ch));
  again.Kill(9);
  ASSERT_EQ(again.Wait(), 128 + 9);
  HANDLE h = Create("CAM.AVI_KEYLIST1", 600);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(QelGetMappingSize(h), 600u);
  CloseHandle(h);
}

TEST_F(MappingTest, LeftoverThatNobodyHoldsIsAbsent) {
  // Whatever a dead process left under the name, finished or not.
  const std::string path = ShmPath("LEFT");
  struct Case {
    const char* what;
    std::string contents;
  };
  std::string finished(8192, '\0');
  std::memcpy(&finished[0], "QELN\1\0\0\0\0\x10\0\0", 12);
  const Case kCases[] = {{"empty", ""}, {"junk", "not an object"}, {"finished", finished}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    qeltest::WriteFileBytes(path, std::vector<std::uint8_t>(c.contents.begin(), c.contents.end()));
    ASSERT_TRUE(qeltest::FileExists(path));
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, "LEFT"), nullptr);
    qeltest::WriteFileBytes(path, std::vector<std::uint8_t>(c.contents.begin(), c.contents.end()));
    HANDLE h = Create("LEFT", 300);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(QelGetMappingSize(h), 300u);
    auto* p = static_cast<const BYTE*>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(AllZero(p, 300));
    UnmapViewOfFile(p);
    CloseHandle(h);
    EXPECT_FALSE(qeltest::FileExists(path));
  }
}

// Whether process pid is blocked (sleeping): the state letter of
// /proc/<pid>/stat.
bool WaitUntilSleeping(int pid) {
  for (int i = 0; i < 20000; ++i) {
    auto bytes = qeltest::ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
    std::string s(bytes.begin(), bytes.end());
    auto close = s.rfind(')');
    if (close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'S') return true;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return false;
}

TEST_F(MappingTest, CreatorKilledWhileInitialisingLeavesNothingAlive) {
  Pipe inInit, results;
  // The creator stops inside its initialisation, holding the exclusive lock.
  Child creator = Child::Fork([&] {
    std::unique_ptr<qel::NamedObject> obj;
    qel::NamedObject::Acquire(qel::NamedKind::kMapping, "HALF", true, 4096,
                              [&](BYTE*) {
                                inInit.Send();
                                for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
                                return true;
                              },
                              &obj);
    return 2;
  });
  char ch;
  ASSERT_TRUE(inInit.Receive(&ch));
  // An opener and a creator arrive and wait for the initialisation.
  Child opener = Child::Fork([&] {
    HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, "HALF");
    results.Send(h ? 'o' : 'm');
    return 0;
  });
  Child second = Child::Fork([&] {
    HANDLE h = Create("HALF", 8192);
    const BYTE* p = h ? static_cast<const BYTE*>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0)) : nullptr;
    bool good = p && QelGetMappingSize(h) == 8192 && AllZero(p, 8192);
    results.Send(good ? 'c' : 'f');
    inInit.Receive(&ch);  // hold it until the parent has looked
    return 0;
  });
  ASSERT_TRUE(WaitUntilSleeping(opener.pid()));
  ASSERT_TRUE(WaitUntilSleeping(second.pid()));
  creator.Kill(9);
  ASSERT_EQ(creator.Wait(), 128 + 9);
  std::string got;
  ASSERT_TRUE(results.Receive(&ch));
  got += ch;
  ASSERT_TRUE(results.Receive(&ch));
  got += ch;
  // The opener found no finished object; the second creator made its own.
  // (The opener may also arrive after the second creator and open its
  // object: 'o' is then right.)
  EXPECT_NE(got.find('c'), std::string::npos) << got;
  EXPECT_EQ(got.find('f'), std::string::npos) << got;
  HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, "HALF");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(QelGetMappingSize(h), 8192u);
  CloseHandle(h);
  inInit.Send();
  EXPECT_EQ(opener.Wait(), 0);
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, "HALF"), nullptr);
}

TEST_F(MappingTest, SizeThatDoesNotFitFailsAndLeavesNoName) {
  // 1 TiB: far more than /dev/shm holds; reserved up front, so the create
  // fails instead of a store faulting later.
  HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0x100, 0, "HUGE");
  EXPECT_EQ(h, nullptr);
  EXPECT_FALSE(qeltest::FileExists(ShmPath("HUGE")));
}

TEST_F(MappingTest, InvalidNamesFail) {
  const std::string tooLong(300, 'n');
  for (const char* name : {"a/b", "a\\b", "Local\\seg", "", tooLong.c_str()}) {
    SCOPED_TRACE(std::string(name).substr(0, 20));
    EXPECT_EQ(Create(name, 100), nullptr);
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, name), nullptr);
  }
}

TEST_F(MappingTest, NamespacesKeepMappingsApart) {
  // Only namespaces made from this test's own: a recorder or another test on
  // this machine may hold objects of any other, the default one included.
  const std::string mine = Namespace();
  HANDLE here = Create("QXQEA_CAMERA1", 260);
  auto* p = static_cast<BYTE*>(MapViewOfFile(here, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(p, nullptr);
  p[0] = 'D';
  for (const std::string& other : {mine + "o", mine + ".x", mine.substr(0, mine.size() - 1)}) {
    SCOPED_TRACE(other);
    ::setenv("QEL_OBJECT_NAMESPACE", other.c_str(), 1);
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, "QXQEA_CAMERA1"), nullptr);
    HANDLE there = Create("QXQEA_CAMERA1", 260);
    auto* q = static_cast<const BYTE*>(MapViewOfFile(there, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q[0], 0);
    UnmapViewOfFile(q);
    CloseHandle(there);
  }
  // Without a namespace the name leads to another object; it is compared by
  // its OS name, so that nothing of the default namespace is touched.
  ::setenv("QEL_OBJECT_NAMESPACE", mine.c_str(), 1);
  const std::string ours = ShmPath("QXQEA_CAMERA1");
  ::unsetenv("QEL_OBJECT_NAMESPACE");
  const std::string unnamespaced = ShmPath("QXQEA_CAMERA1");
  ::setenv("QEL_OBJECT_NAMESPACE", mine.c_str(), 1);
  ASSERT_FALSE(ours.empty());
  ASSERT_FALSE(unnamespaced.empty());
  EXPECT_NE(ours, unnamespaced);
  EXPECT_TRUE(qeltest::FileExists(ours));

  HANDLE back = OpenFileMappingA(FILE_MAP_READ, FALSE, "QXQEA_CAMERA1");
  ASSERT_NE(back, nullptr);
  auto* q = static_cast<const BYTE*>(MapViewOfFile(back, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q[0], 'D');
  UnmapViewOfFile(q);
  CloseHandle(back);
  UnmapViewOfFile(p);
  CloseHandle(here);
}

// Many processes create, open and close one name at once. While a process
// holds a handle the name must lead to that same object (a handle on an
// object whose name was removed or replaced would share with nobody), every
// object it reaches is finished, and once all are gone the name is gone.
TEST_F(MappingTest, RacingCreatorsAndClosersAgree) {
  constexpr int kProcs = 4;
  constexpr int kRounds = 400;
  Child kids[kProcs];
  for (int k = 0; k < kProcs; ++k) {
    kids[k] = Child::Fork([k] {
      for (int i = 0; i < kRounds; ++i) {
        HANDLE h = (i + k) % 3 == 0 ? OpenFileMappingA(FILE_MAP_WRITE, FALSE, "RACE")
                                    : Create("RACE", 4096);
        if (!h) continue;  // an open that found nobody
        if (QelGetMappingSize(h) != 4096) return 2;
        auto* p = static_cast<BYTE*>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0));
        if (!p) return 3;
        BYTE token = static_cast<BYTE>(i + 1);
        p[64 + k] = token;
        HANDLE again = OpenFileMappingA(FILE_MAP_READ, FALSE, "RACE");
        if (!again) return 4;  // our own handle keeps the name
        auto* q = static_cast<const BYTE*>(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 0));
        if (!q) return 5;
        if (q[64 + k] != token) return 6;  // the name leads somewhere else
        UnmapViewOfFile(q);
        CloseHandle(again);
        UnmapViewOfFile(p);
        CloseHandle(h);
      }
      return 0;
    });
  }
  for (auto& kid : kids) EXPECT_EQ(kid.Wait(), 0);
  EXPECT_FALSE(qeltest::FileExists(ShmPath("RACE")));
}

}  // namespace
