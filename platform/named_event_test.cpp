#include "platform/named_event.h"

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
  EXPECT_EQ(posixObjectName(L"\u0416"), "/\xD0\x96");
}

TEST(NamedEvent, CreatedPrivateExclusiveRemovedByCreator) {
  const std::wstring name = uniqueObjectName(L"event");
  const std::string entry = "sem." + posixObjectName(name).substr(1);
  {
    auto event = NamedEvent::create(name);
    ASSERT_NE(event, nullptr);
    mode_t mode = 0;
    ASSERT_TRUE(shmEntryExists(entry, &mode));
    EXPECT_EQ(mode, 0600u);
    EXPECT_EQ(NamedEvent::create(name), nullptr);
    EXPECT_EQ(errno, EEXIST);
    auto opened = NamedEvent::open(name);
    ASSERT_NE(opened, nullptr);
    opened.reset();
    EXPECT_TRUE(shmEntryExists(entry)) << "an opener does not remove the name";
  }
  EXPECT_FALSE(shmEntryExists(entry));
  EXPECT_EQ(NamedEvent::open(name), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST(NamedEvent, IsAutoResetAndDoesNotCount) {
  auto event = NamedEvent::create(uniqueObjectName(L"autoreset"));
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->wait(0), NamedEvent::WaitResult::kTimedOut);
  ASSERT_TRUE(event->set());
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
  EXPECT_FALSE(NamedEvent::remove(name)) << "the second creator removed its own name";
}

}  // namespace
}  // namespace platform
