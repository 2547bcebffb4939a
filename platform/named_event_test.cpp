/*
 * Tests the naming rule, the lifecycle and the auto-reset behaviour of NamedEvent and
 * SignalSafeEvent against the real /dev/shm entries. Each test takes its names from
 * uniqueObjectName, so runs do not collide, and checks entries and their modes through
 * shmEntryExists. The SignalSafeEvent test pairs a hand-made event with NamedEvent::open to show
 * that both sides read the file the same way.
 */
#include "platform/named_event.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "tests/support/test_support.h"

namespace platform {
namespace {

using test_support::shmEntryExists;
using test_support::uniqueObjectName;

TEST(PosixObjectName, HasOneLeadingSlashAndNoOther) {
  EXPECT_EQ(posixObjectName(L"App_vrdump_StartEvent"), "/App_vrdump_StartEvent");
  EXPECT_EQ(posixObjectName(L"a/b/c"), "/a_b_c");
  // U+0416 takes two bytes in UTF-8, so a non-ASCII name reaches the semaphore name encoded, not
  // narrowed.
  EXPECT_EQ(posixObjectName(L"\u0416"), "/\xD0\x96");
}

TEST(NamedEvent, CreatedPrivateExclusiveRemovedByCreator) {
  const std::wstring name = uniqueObjectName(L"event");
  // The /dev/shm entry is "sem." plus the POSIX name without its slash, the same rule
  // sharedObjectPath follows.
  const std::string entry = "sem." + posixObjectName(name).substr(1);
  {
    auto event = NamedEvent::create(name);
    ASSERT_NE(event, nullptr);
    mode_t mode = 0;
    ASSERT_TRUE(shmEntryExists(entry, &mode));
    EXPECT_EQ(mode, 0600u);
    // A second create on a live name fails with EEXIST instead of sharing it, so one holder alone
    // owns the name.
    EXPECT_EQ(NamedEvent::create(name), nullptr);
    EXPECT_EQ(errno, EEXIST);
    auto opened = NamedEvent::open(name);
    ASSERT_NE(opened, nullptr);
    opened.reset();
    EXPECT_TRUE(shmEntryExists(entry)) << "an opener does not remove the name";
  }
  // Leaving the scope destroys the creator, whose destructor unlinks the name, so a later open
  // fails with ENOENT.
  EXPECT_FALSE(shmEntryExists(entry));
  EXPECT_EQ(NamedEvent::open(name), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST(NamedEvent, IsAutoResetAndDoesNotCount) {
  auto event = NamedEvent::create(uniqueObjectName(L"autoreset"));
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->wait(0), NamedEvent::WaitResult::kTimedOut);
  ASSERT_TRUE(event->set());
  // Two sets before any wait leave a single signal: the first wait takes it and the second times
  // out, unlike a counting semaphore.
  ASSERT_TRUE(event->set());
  EXPECT_EQ(event->wait(0), NamedEvent::WaitResult::kSignalled);
  EXPECT_EQ(event->wait(0), NamedEvent::WaitResult::kTimedOut);
}

TEST(NamedEvent, WakesAWaiterOfAnotherHandle) {
  const std::wstring name = uniqueObjectName(L"wake");
  auto creator = NamedEvent::create(name);
  ASSERT_NE(creator, nullptr);
  auto opener = NamedEvent::open(name);
  ASSERT_NE(opener, nullptr);
  NamedEvent::WaitResult result = NamedEvent::WaitResult::kFailed;
  // The waiter blocks without a limit in the opener's handle, so the join returns only once the
  // creator's set has reached it.
  std::thread waiter([&] { result = opener->wait(kInfiniteWait); });
  ASSERT_TRUE(creator->set());
  waiter.join();
  EXPECT_EQ(result, NamedEvent::WaitResult::kSignalled);
}

TEST(NamedEvent, RemoveClearsANameLeftBehind) {
  const std::wstring name = uniqueObjectName(L"stale");
  auto event = NamedEvent::create(name);
  ASSERT_NE(event, nullptr);
  EXPECT_TRUE(NamedEvent::remove(name));
  EXPECT_NE(NamedEvent::create(name), nullptr);
  // The second creator's unique_ptr is a temporary, destroyed at the end of its statement, and it
  // unlinked its own name then. That leaves remove nothing to find.
  EXPECT_FALSE(NamedEvent::remove(name)) << "the second creator removed its own name";
}

// The crash path's event is the one NamedEvent opens: a waiter in another
// handle is woken by it, the creator's mode and removal are kept.
TEST(SignalSafeEvent, IsTheObjectANamedEventOpens) {
  const std::wstring name = uniqueObjectName(L"safe-event");
  const std::string entry = "sem." + posixObjectName(name).substr(1);
  SignalSafeEvent event;
  ASSERT_TRUE(event.prepare(name));
  // The leftover of a killed creator, set.
  sem_t* leftover = sem_open(posixObjectName(name).c_str(), O_CREAT, 0644, 1);
  ASSERT_NE(leftover, SEM_FAILED);
  sem_close(leftover);
  ASSERT_TRUE(event.create());
  mode_t mode = 0;
  ASSERT_TRUE(shmEntryExists(entry, &mode));
  EXPECT_EQ(mode, 0600u);
  auto opened = NamedEvent::open(name);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->wait(0), NamedEvent::WaitResult::kTimedOut) << "created not set";
  // The ten-second limit ends the wait, and the test, if the set never arrives.
  std::thread waiter([&] { EXPECT_EQ(opened->wait(10000), NamedEvent::WaitResult::kSignalled); });
  EXPECT_TRUE(event.set());
  waiter.join();
  EXPECT_TRUE(event.set());
  EXPECT_TRUE(event.set());
  EXPECT_EQ(opened->wait(0), NamedEvent::WaitResult::kSignalled);
  EXPECT_EQ(opened->wait(0), NamedEvent::WaitResult::kTimedOut) << "set twice is set once";
  event.close();
  EXPECT_FALSE(shmEntryExists(entry));
}

TEST(SignalSafeEvent, ANameThatDoesNotFitIsNotCreated) {
  SignalSafeEvent event;
  // PATH_MAX characters cannot fit a buffer sized from NAME_MAX. prepare fails and leaves the path
  // empty, create then reports ENAMETOOLONG without touching /dev/shm, and close does nothing.
  EXPECT_FALSE(event.prepare(std::wstring(PATH_MAX, L'e')));
  EXPECT_FALSE(event.create());
  EXPECT_EQ(errno, ENAMETOOLONG);
  event.close();
}

}  // namespace
}  // namespace platform
