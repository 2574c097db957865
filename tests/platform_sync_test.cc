// Mutexes and events: process-local and named, across real processes.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/named_object.h"
#include "platform/sync.h"
#include "support/test_env.h"

namespace {

using qeltest::Child;
using qeltest::Pipe;

// The OS name is appended straight to the directory, so this relies on OsName giving a name that
// starts with a slash. A name that OsName refuses gives an empty string instead of a path.
std::string ShmPath(qel::NamedKind kind, const std::string& name) {
  std::string os;
  if (!qel::NamedObject::OsName(kind, name.c_str(), &os)) return "";
  return "/dev/shm" + os;
}

// Asks stat for the permission bits in octal and strips the trailing newline, so that "600\n"
// compares equal to "600".
std::string ModeOf(const std::string& path) {
  std::string out;
  qeltest::RunCommand("stat -c %a " + qeltest::ShellQuote(path), &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Whether process pid is blocked (sleeping) rather than running: the state
// letter of /proc/<pid>/stat.
bool IsSleeping(int pid) {
  auto bytes = qeltest::ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
  std::string s(bytes.begin(), bytes.end());
  // The command name stands in parentheses in this file and may itself hold spaces or parentheses,
  // so the last ')' is the one to look for. In "42 (a) b) S 1" the state letter is two characters
  // after the second ')'. Text with no ')' counts as not sleeping.
  auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'S';
}

// Waits (bounded) until pid sleeps, so that a kill lands inside its wait.
bool WaitUntilSleeping(int pid) {
  // 20000 rounds of at least 500 microseconds give a child 10 seconds or more to fall asleep.
  // Callers first receive the child's message on a pipe, so that its start-up is over before the
  // polling begins.
  for (int i = 0; i < 20000; ++i) {
    if (IsSleeping(pid)) return true;
    std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return false;
}

class SyncTest : public qeltest::QelTest {};

// ---- Mutexes -------------------------------------------------------------------

TEST_F(SyncTest, UnnamedMutexIsRecursiveAndExcludesOtherThreads) {
  CMutex m;
  ASSERT_TRUE(m.IsValid());
  EXPECT_EQ(m.Wait(), WAIT_OBJECT_0);
  EXPECT_EQ(m.Wait(0), WAIT_OBJECT_0);  // recursion
  DWORD other = 0;
  // Starts as TRUE so that the check for FALSE below passes only if the thread's Unlock really
  // returned it.
  BOOL otherUnlock = TRUE;
  // The contender has to be another thread: the mutex is recursive, so a further Wait on this one
  // would succeed. The join makes both results final before they are checked.
  std::thread([&] {
    other = m.Wait(50);
    otherUnlock = m.Unlock();  // not the owner
  }).join();
  EXPECT_EQ(other, WAIT_TIMEOUT);
  EXPECT_FALSE(otherUnlock);
  EXPECT_TRUE(m.Unlock());
  std::thread([&] { other = m.Wait(0); }).join();
  EXPECT_EQ(other, WAIT_TIMEOUT);  // still held once
  EXPECT_TRUE(m.Unlock());
  EXPECT_FALSE(m.Unlock());  // not held any more
  std::thread([&] {
    other = m.Wait(0);
    m.Unlock();
  }).join();
  EXPECT_EQ(other, WAIT_OBJECT_0);
}

TEST_F(SyncTest, UnnamedMutexInitiallyOwned) {
  CMutex m(TRUE);
  DWORD other = 0;
  // The constructor's TRUE already made this thread the owner, with a single hold, which is why
  // the one Unlock below is enough to free the mutex.
  std::thread([&] { other = m.Wait(0); }).join();
  EXPECT_EQ(other, WAIT_TIMEOUT);
  EXPECT_TRUE(m.Unlock());
  std::thread([&] {
    other = m.Wait(0);
    m.Unlock();
  }).join();
  EXPECT_EQ(other, WAIT_OBJECT_0);
}

TEST_F(SyncTest, MutexOfAnExitedThreadIsAbandoned) {
  // The cast gives both list elements the type const char*; a bare nullptr beside a string literal
  // would leave the loop with no common type to deduce.
  for (const char* name : {static_cast<const char*>(nullptr), "thread.avi"}) {
    SCOPED_TRACE(name ? name : "unnamed");
    CMutex m(FALSE, name);
    DWORD first = 0;
    std::thread([&] { first = m.Wait(0); }).join();  // exits holding it
    EXPECT_EQ(first, WAIT_OBJECT_0);
    // WAIT_ABANDONED still hands over ownership, with one hold: the first Unlock succeeds and the
    // second is refused. The mark is used up by this wait, so the next thread sees a plain
    // WAIT_OBJECT_0.
    EXPECT_EQ(m.Wait(60000), WAIT_ABANDONED);
    EXPECT_TRUE(m.Unlock());
    EXPECT_FALSE(m.Unlock());
    DWORD other = 0;
    std::thread([&] {
      other = m.Wait(0);
      m.Unlock();
    }).join();
    EXPECT_EQ(other, WAIT_OBJECT_0);
  }
}

TEST_F(SyncTest, NamedMutexExcludesAnotherProcess) {
  CMutex m(FALSE, "rec.avi");
  ASSERT_TRUE(m.IsValid());
  ASSERT_EQ(m.Wait(), WAIT_OBJECT_0);
  Pipe toChild, toParent;
  Child c = Child::Fork([&] {
    // The child opens the mutex by name instead of using the copy of m that fork gave it. Its
    // return codes 2 to 5 tell which step failed when c.Wait() is not 0.
    CMutex mine(FALSE, "rec.avi");
    if (!mine.IsValid()) return 2;
    // The parent unlocks only after the message that follows this timeout, so the first wait is
    // sure to meet a held mutex and the second one a mutex that has been released.
    if (mine.Wait(100) != WAIT_TIMEOUT) return 3;
    toParent.Send();
    char ch;
    if (!toChild.Receive(&ch)) return 4;
    if (mine.Wait(60000) != WAIT_OBJECT_0) return 5;
    mine.Unlock();
    return 0;
  });
  char ch;
  ASSERT_TRUE(toParent.Receive(&ch));
  EXPECT_TRUE(m.Unlock());
  toChild.Send();
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_EQ(m.Wait(0), WAIT_OBJECT_0);
  m.Unlock();
}

TEST_F(SyncTest, InitialOwnershipGoesOnlyToTheCreator) {
  CMutex created(TRUE, "owned");
  ASSERT_TRUE(created.IsValid());
  // A second construction opens the live mutex; its TRUE does not make it
  // an owner, and the creator still holds it.
  Child c = Child::Fork([] {
    CMutex opened(TRUE, "owned");
    if (!opened.IsValid()) return 2;
    return opened.Wait(0) == WAIT_TIMEOUT ? 0 : 3;
  });
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_TRUE(created.Unlock());
  Child d = Child::Fork([] {
    // The object created above is still alive, so this too is an open and its TRUE is ignored. The
    // wait succeeds only because the creator has unlocked.
    CMutex opened(TRUE, "owned");
    if (opened.Wait(0) != WAIT_OBJECT_0) return 3;
    opened.Unlock();
    return 0;
  });
  EXPECT_EQ(d.Wait(), 0);
}

TEST_F(SyncTest, MutexOfKilledOwnerIsAbandonedThenNormal) {
  CMutex m(FALSE, "cam01_0001.avi");
  ASSERT_TRUE(m.IsValid());
  Pipe toParent;
  Child c = Child::Fork([&] {
    CMutex mine(FALSE, "cam01_0001.avi");
    if (mine.Wait(0) != WAIT_OBJECT_0) return 2;
    // A second hold checks that the death of the owner drops every level at once: after the kill,
    // the parent's single wait and single Unlock leave the mutex free.
    mine.Wait(0);  // recursively, twice
    toParent.Send();
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  char ch;
  // The kill must not come before this message, or the child could die without owning the mutex
  // and the later wait would not report it as abandoned.
  ASSERT_TRUE(toParent.Receive(&ch));
  EXPECT_EQ(m.Wait(0), WAIT_TIMEOUT);
  c.Kill(9);
  // A child ended by a signal reports 128 plus the signal number, here 137.
  EXPECT_EQ(c.Wait(), 128 + 9);
  EXPECT_EQ(m.Wait(60000), WAIT_ABANDONED);
  EXPECT_TRUE(m.Unlock());
  EXPECT_EQ(m.Wait(0), WAIT_OBJECT_0);  // consistent again: a plain acquire
  EXPECT_TRUE(m.Unlock());
  Child d = Child::Fork([] {
    CMutex again(FALSE, "cam01_0001.avi");
    if (again.Wait(0) != WAIT_OBJECT_0) return 3;
    again.Unlock();
    return 0;
  });
  EXPECT_EQ(d.Wait(), 0);
}

TEST_F(SyncTest, ClosingAHeldMutexLetsItGo) {
  // Keeps the named object alive while m is closed. Without it, closing m would be the last close
  // and remove the name, and the child would then create a new free mutex, which proves nothing
  // about the held one.
  CMutex keeper(FALSE, "held");
  {
    CMutex m(FALSE, "held");
    ASSERT_EQ(m.Wait(), WAIT_OBJECT_0);
    ASSERT_EQ(m.Wait(), WAIT_OBJECT_0);
  }
  Child c = Child::Fork([] {
    CMutex m(FALSE, "held");
    if (m.Wait(0) != WAIT_OBJECT_0) return 3;
    m.Unlock();
    return 0;
  });
  EXPECT_EQ(c.Wait(), 0);
}

// ---- Events --------------------------------------------------------------------

struct EventCase {
  const char* name;  // null: process-local
  // A manual-reset event stays signalled until ResetEvent; an auto-reset one is cleared by the
  // first wait that succeeds.
  bool manual;
  bool initial;
};

class EventKindTest : public qeltest::QelTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(EventKindTest, StateFollowsKind) {
  const EventCase& c = GetParam();
  // The constructor takes the initial state first and the kind second, the reverse of the order in
  // EventCase. EventCase{nullptr, false, true} is therefore an auto-reset event that starts
  // signalled.
  CEvent e(c.initial, c.manual, c.name);
  ASSERT_TRUE(e.IsValid());
  EXPECT_EQ(e.Wait(0), c.initial ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
  // For an auto-reset event the wait above has already consumed an initial signal, so it has to be
  // set again before the next checks.
  ASSERT_TRUE(e.SetEvent());
  EXPECT_EQ(e.Wait(0), WAIT_OBJECT_0);
  // An auto-reset event was reset by the wait that found it signalled.
  EXPECT_EQ(e.Wait(0), c.manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
  EXPECT_EQ(e.Lock(0), c.manual ? TRUE : FALSE);
  ASSERT_TRUE(e.SetEvent());
  ASSERT_TRUE(e.ResetEvent());
  EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(&e, 0), WAIT_TIMEOUT);
  e.SetEvent();
  EXPECT_EQ(WaitForSingleObject(&e, 0), WAIT_OBJECT_0);
}

// Process-local or named, auto or manual, clear or signalled: eight cases. The four named ones can
// share a name because closing the last holder removes the object, so the next case creates its
// own with its own flags.
INSTANTIATE_TEST_SUITE_P(Kinds, EventKindTest,
                         ::testing::Values(EventCase{nullptr, false, false},
                                           EventCase{nullptr, false, true},
                                           EventCase{nullptr, true, false},
                                           EventCase{nullptr, true, true},
                                           EventCase{"E_FILEOPEN", false, false},
                                           EventCase{"E_FILEOPEN", false, true},
                                           EventCase{"E_FILEOPEN", true, false},
                                           EventCase{"E_FILEOPEN", true, true}));

TEST_F(SyncTest, WaitOnUnsignalledEventTimesOut) {
  for (const char* name : {static_cast<const char*>(nullptr), "QUIET"}) {
    CEvent e(FALSE, TRUE, name);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(e.Wait(200), WAIT_TIMEOUT);
    // Only the lower bound is checked, since a busy machine may wake the waiter late. A steady
    // clock keeps changes of the system time out of the measurement.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  }
}

TEST_F(SyncTest, UnnamedEventWakesAnotherThread) {
  CEvent e;
  DWORD r = 0;
  std::thread t([&] { r = e.Wait(60000); });
  // This may run before the thread has begun to wait. The event then stays signalled until that
  // wait takes it, so either order passes.
  e.SetEvent();
  t.join();
  EXPECT_EQ(r, WAIT_OBJECT_0);
  EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);
}

TEST_F(SyncTest, OpeningAnExistingEventKeepsKindAndState) {
  CEvent first(TRUE, TRUE, "CAM.AVI_FILEOPEN");  // manual, signalled
  ASSERT_TRUE(first.IsValid());
  Child c = Child::Fork([] {
    CEvent second(FALSE, FALSE, "CAM.AVI_FILEOPEN");  // flags ignored
    if (!second.IsValid()) return 2;
    if (second.Wait(0) != WAIT_OBJECT_0) return 3;
    // An auto-reset event would have been cleared by the wait before this one and would time out
    // here.
    if (second.Wait(0) != WAIT_OBJECT_0) return 4;  // still manual
    second.ResetEvent();
    return 0;
  });
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_EQ(first.Wait(0), WAIT_TIMEOUT);  // the child's reset reached us

  CEvent autoFirst(FALSE, FALSE, "AUTO");
  CEvent autoSecond(TRUE, TRUE, "AUTO");  // opens: stays non-signalled, auto
  EXPECT_EQ(autoSecond.Wait(0), WAIT_TIMEOUT);
  autoFirst.SetEvent();
  // Both objects stand for one event, so this wait uses up the only signal and autoFirst finds
  // none left.
  EXPECT_EQ(autoSecond.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(autoFirst.Wait(0), WAIT_TIMEOUT);
}

TEST_F(SyncTest, EventSetInOneProcessWakesWaiterInAnother) {
  CEvent e(FALSE, FALSE, "WAKE");
  ASSERT_TRUE(e.IsValid());
  Pipe toParent;
  Child c = Child::Fork([&] {
    CEvent::OpenResult res;
    // OpenExisting hands back an object that the caller must delete, or null when nothing was
    // opened.
    std::unique_ptr<CEvent> mine(CEvent::OpenExisting("WAKE", &res));
    if (!mine || res != CEvent::kOpened) return 2;
    toParent.Send();
    return mine->Wait(60000) == WAIT_OBJECT_0 ? 0 : 3;
  });
  char ch;
  ASSERT_TRUE(toParent.Receive(&ch));
  // Ensures that SetEvent has to wake a process already blocked. Set earlier, the event would let
  // the child's wait return at once and the wake-up would go untested.
  ASSERT_TRUE(WaitUntilSleeping(c.pid()));
  e.SetEvent();
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);  // the child's wait consumed it
}

TEST_F(SyncTest, AutoResetEventReleasesOneWaiterPerSet) {
  CEvent e(FALSE, FALSE, "ONE");
  Pipe ready, woke;
  auto waiter = [&] {
    CEvent mine(FALSE, FALSE, "ONE");
    ready.Send();
    if (mine.Wait(60000) != WAIT_OBJECT_0) return 2;
    woke.Send();
    return 0;
  };
  Child a = Child::Fork(waiter);
  Child b = Child::Fork(waiter);
  char ch;
  // One message comes from each child, in either order. Both must be asleep before the first
  // SetEvent, so that two waiters compete for one signal.
  ASSERT_TRUE(ready.Receive(&ch));
  ASSERT_TRUE(ready.Receive(&ch));
  ASSERT_TRUE(WaitUntilSleeping(a.pid()));
  ASSERT_TRUE(WaitUntilSleeping(b.pid()));
  e.SetEvent();
  ASSERT_TRUE(woke.Receive(&ch));
  EXPECT_FALSE(woke.Receive(&ch, 300));  // the other one still waits
  e.SetEvent();
  EXPECT_TRUE(woke.Receive(&ch));
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_EQ(b.Wait(), 0);
}

TEST_F(SyncTest, WaiterKilledInsideWaitDoesNotBlockSetEvent) {
  // Held through all rounds, so each victim and setter opens this same object and any harm done by
  // a killed waiter would carry over to the next round.
  CEvent e(FALSE, TRUE, "KILLED");
  for (int round = 0; round < 3; ++round) {
    Pipe ready;
    Child victim = Child::Fork([&] {
      CEvent mine(FALSE, TRUE, "KILLED");
      ready.Send();
      mine.Wait(INFINITE);
      return 0;
    });
    char ch;
    ASSERT_TRUE(ready.Receive(&ch));
    ASSERT_TRUE(WaitUntilSleeping(victim.pid()));
    victim.Kill(9);
    EXPECT_EQ(victim.Wait(), 128 + 9);
    // Set and reset from a child, so a hang shows as a failed wait.
    Child setter = Child::Fork([] {
      CEvent mine(FALSE, TRUE, "KILLED");
      mine.SetEvent();
      // Needed for the next round: a manual-reset event left signalled would let the next victim's
      // wait return at once, and it would never be seen asleep.
      mine.ResetEvent();
      return 0;
    });
    ASSERT_EQ(setter.Wait(30000), 0) << "round " << round;
  }
  Pipe ready;
  Child waiter = Child::Fork([&] {
    CEvent mine(FALSE, TRUE, "KILLED");
    ready.Send();
    return mine.Wait(60000) == WAIT_OBJECT_0 ? 0 : 3;
  });
  char ch;
  ASSERT_TRUE(ready.Receive(&ch));
  // There is no need to wait for the child to sleep here, because a manual-reset event stays
  // signalled and a late wait still finds it.
  e.SetEvent();
  EXPECT_EQ(waiter.Wait(), 0);
}

TEST_F(SyncTest, OpenExistingNeverCreates) {
  // Starts with a value other than the expected one, so the check for kMissing shows that the call
  // wrote it. A valid name that nobody holds gives kMissing, while a refused or null name gives
  // kFailed.
  CEvent::OpenResult res = CEvent::kOpened;
  EXPECT_EQ(CEvent::OpenExisting("NOBODY", &res), nullptr);
  EXPECT_EQ(res, CEvent::kMissing);
  EXPECT_FALSE(qeltest::FileExists(ShmPath(qel::NamedKind::kEvent, "NOBODY")));
  EXPECT_EQ(CEvent::OpenExisting("bad/name", &res), nullptr);
  EXPECT_EQ(res, CEvent::kFailed);
  EXPECT_EQ(CEvent::OpenExisting(nullptr, &res), nullptr);
  EXPECT_EQ(res, CEvent::kFailed);
  EXPECT_EQ(CEvent::OpenExisting("NOBODY"), nullptr);  // no result pointer

  CEvent e(TRUE, TRUE, "THERE");
  std::unique_ptr<CEvent> opened(CEvent::OpenExisting("THERE", &res));
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(res, CEvent::kOpened);
  EXPECT_EQ(opened->Wait(0), WAIT_OBJECT_0);
}

// ---- Names and lifetime ----------------------------------------------------------

TEST_F(SyncTest, InvalidNamesFail) {
  const std::string tooLong(300, 'n');
  // The empty string is refused, unlike a null name, which makes a process-local object.
  for (const char* name : {"a/b", "a\\b", "Global\\x", "/lead", "", tooLong.c_str()}) {
    SCOPED_TRACE(std::string(name).substr(0, 20));
    CMutex m(FALSE, name);
    EXPECT_FALSE(m.IsValid());
    EXPECT_EQ(m.Wait(0), WAIT_FAILED);
    EXPECT_FALSE(m.Lock(0));
    CEvent e(TRUE, TRUE, name);
    EXPECT_FALSE(e.IsValid());
    EXPECT_EQ(e.Wait(0), WAIT_FAILED);
    EXPECT_FALSE(e.SetEvent());
  }
  // The longest name that fits still works.
  std::string os;
  ASSERT_TRUE(qel::NamedObject::OsName(qel::NamedKind::kEvent, "x", &os));
  // The size less 2 leaves out the leading slash and the "x", and so gives the length of what
  // OsName adds. If os had 32 characters, 30 would be added and 225 remain for the name, filling
  // the 255 that Linux allows in a file name. It is computed because the added part depends on the
  // namespace.
  std::string longest(255 - (os.size() - 2), 'x');
  CEvent fits(FALSE, FALSE, longest.c_str());
  EXPECT_TRUE(fits.IsValid());
  CEvent over(FALSE, FALSE, (longest + "x").c_str());
  EXPECT_FALSE(over.IsValid());
}

TEST_F(SyncTest, LastCloseRemovesNameAndObjectsAreOwnerOnly) {
  const std::string eventPath = ShmPath(qel::NamedKind::kEvent, "LIFE");
  const std::string mutexPath = ShmPath(qel::NamedKind::kMutex, "life");
  {
    auto a = std::make_unique<CEvent>(TRUE, TRUE, "LIFE");
    auto m = std::make_unique<CMutex>(FALSE, "life");
    ASSERT_TRUE(qeltest::FileExists(eventPath));
    ASSERT_TRUE(qeltest::FileExists(mutexPath));
    EXPECT_EQ(ModeOf(eventPath), "600");
    EXPECT_EQ(ModeOf(mutexPath), "600");
    // Opens the event while a still holds it, so its own FALSE flags are ignored. The successful
    // wait below therefore shows the state that a created.
    auto b = std::make_unique<CEvent>(FALSE, FALSE, "LIFE");
    a.reset();  // b still holds it
    EXPECT_TRUE(qeltest::FileExists(eventPath));
    EXPECT_EQ(b->Wait(0), WAIT_OBJECT_0);  // the state lived on
    b.reset();
    EXPECT_FALSE(qeltest::FileExists(eventPath));
    m.reset();
    EXPECT_FALSE(qeltest::FileExists(mutexPath));
  }
  CEvent::OpenResult res;
  EXPECT_EQ(CEvent::OpenExisting("LIFE", &res), nullptr);
  EXPECT_EQ(res, CEvent::kMissing);
  // Asks for a non-signalled event where the old one was signalled, so the timeout below proves
  // that no state was left over.
  CEvent fresh(FALSE, TRUE, "LIFE");  // created anew with its own flags
  EXPECT_EQ(fresh.Wait(0), WAIT_TIMEOUT);
}

TEST_F(SyncTest, ObjectsOfAKilledProcessAreGone) {
  Pipe toParent;
  Child c = Child::Fork([&] {
    CEvent e(TRUE, TRUE, "DEAD_FILEOPEN");
    CMutex m(FALSE, "dead.avi");
    if (!e.IsValid() || !m.IsValid() || m.Wait(0) != WAIT_OBJECT_0) return 2;
    toParent.Send();
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  char ch;
  ASSERT_TRUE(toParent.Receive(&ch));
  // SIGKILL lets no destructor run, so neither object is closed by the child's own code.
  c.Kill(9);
  ASSERT_EQ(c.Wait(), 128 + 9);
  // The names are still on /dev/shm, but nobody holds them.
  CEvent::OpenResult res;
  EXPECT_EQ(CEvent::OpenExisting("DEAD_FILEOPEN", &res), nullptr);
  EXPECT_EQ(res, CEvent::kMissing);
  CEvent e(FALSE, FALSE, "DEAD_FILEOPEN");  // a fresh auto-reset, unsignalled event
  EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);
  e.SetEvent();
  EXPECT_EQ(e.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);
  // The parent held no object of this name when the owner died, so the mutex starts anew. Where
  // another process keeps it open, as in MutexOfKilledOwnerIsAbandonedThenNormal, the next wait
  // reports WAIT_ABANDONED instead.
  CMutex m(FALSE, "dead.avi");  // fresh: not abandoned, not held
  EXPECT_EQ(m.Wait(0), WAIT_OBJECT_0);
  m.Unlock();
}

TEST_F(SyncTest, NamespacesKeepObjectsApart) {
  // Only namespaces made from this test's own: a recorder or another test on
  // this machine may hold objects of any other, the default one included.
  const std::string mine = Namespace();
  CEvent here(TRUE, TRUE, "SHARED_NAME");
  ASSERT_TRUE(here.IsValid());
  // Near misses of the test's own namespace: one character longer, a dotted extension and one
  // character shorter. A comparison by prefix alone would mix them up.
  for (const std::string& other : {mine + "o", mine + ".x", mine.substr(0, mine.size() - 1)}) {
    SCOPED_TRACE(other);
    ::setenv("QEL_OBJECT_NAMESPACE", other.c_str(), 1);
    CEvent::OpenResult res;
    EXPECT_EQ(CEvent::OpenExisting("SHARED_NAME", &res), nullptr);
    EXPECT_EQ(res, CEvent::kMissing);
    // If the namespaces ran together, this would open the signalled event above and the wait would
    // succeed.
    CEvent there(FALSE, TRUE, "SHARED_NAME");
    EXPECT_EQ(there.Wait(0), WAIT_TIMEOUT);  // a different object
  }
  // Without a namespace the name is another object's, compared by OS name
  // so that nothing of the default namespace is touched.
  std::string ours, unnamespaced;
  ::setenv("QEL_OBJECT_NAMESPACE", mine.c_str(), 1);
  ASSERT_TRUE(qel::NamedObject::OsName(qel::NamedKind::kEvent, "SHARED_NAME", &ours));
  ::unsetenv("QEL_OBJECT_NAMESPACE");
  ASSERT_TRUE(qel::NamedObject::OsName(qel::NamedKind::kEvent, "SHARED_NAME", &unnamespaced));
  EXPECT_NE(ours, unnamespaced);
  // A namespace and a name that only together spell the same text.
  ::setenv("QEL_OBJECT_NAMESPACE", (mine + ".b").c_str(), 1);
  // Joined with a plain dot, namespace mine.b with name c and namespace mine with name b.c would
  // both read mine.b.c. The lookup below must still not find this event.
  CEvent dotted(TRUE, TRUE, "c");
  ::setenv("QEL_OBJECT_NAMESPACE", mine.c_str(), 1);
  CEvent::OpenResult res;
  EXPECT_EQ(CEvent::OpenExisting("b.c", &res), nullptr);
  EXPECT_EQ(res, CEvent::kMissing);
  // With the namespace restored, the first event is found again and still signalled, untouched by
  // those created under the other namespaces.
  std::unique_ptr<CEvent> back(CEvent::OpenExisting("SHARED_NAME", &res));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Wait(0), WAIT_OBJECT_0);
}

}  // namespace
