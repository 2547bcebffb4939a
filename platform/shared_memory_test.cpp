/*
 * Tests both shared memory classes against the real shared memory filesystem. A created object is
 * private, zero-filled and exclusive, its writes show through a second handle, and its name goes
 * away with its creator. A SignalSafeSharedMemory replaces a leftover object and is read back
 * through SharedMemory::open.
 */
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/named_event.h"

#include "tests/support/test_support.h"

namespace platform {
namespace {

using test_support::shmEntryExists;
using test_support::uniqueObjectName;

TEST(SharedMemory, IsZeroFilledPrivateAndSharedBetweenHandles) {
  const std::wstring name = uniqueObjectName(L"memory");
  // Drops the leading slash of the shm_open name to get the entry name shmEntryExists looks up.
  const std::string entry = posixObjectName(name).substr(1);
  {
    auto memory = SharedMemory::create(name, 1056);
    ASSERT_NE(memory, nullptr);
    mode_t mode = 0;
    ASSERT_TRUE(shmEntryExists(entry, &mode));
    EXPECT_EQ(mode, 0600u);
    // A second create of a taken name fails even with a different size.
    EXPECT_EQ(SharedMemory::create(name, 16), nullptr);
    EXPECT_EQ(errno, EEXIST);

    auto writer = memory->map(true);
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(writer->size(), 1056u);
    // All 1056 bytes must read as zero before anything is written.
    EXPECT_EQ(std::count(writer->data(), writer->data() + writer->size(), 0), 1056);
    std::memcpy(writer->data() + 1000, "block", 5);

    auto reader = SharedMemory::open(name, false);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->size(), 1056u);
    // A handle opened read-only refuses a writable view.
    EXPECT_EQ(reader->map(true), nullptr) << "a read-only handle gives no writable view";
    auto view = reader->map(false);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::memcmp(view->data() + 1000, "block", 5), 0);
  }
  // Leaving the scope destroys the creator, which unlinks; the reader's destruction does not.
  EXPECT_FALSE(shmEntryExists(entry));
  EXPECT_EQ(SharedMemory::open(name, false), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST(SignalSafeSharedMemory, IsTheObjectASharedMemoryOpens) {
  const std::wstring name = uniqueObjectName(L"safe-memory");
  const std::string entry = posixObjectName(name).substr(1);
  SignalSafeSharedMemory memory;
  ASSERT_TRUE(memory.prepare(name, 1056));
  // The leftover of a killed creator.
  const int leftover = shm_open(posixObjectName(name).c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(leftover, 0);
  close(leftover);
  ASSERT_TRUE(memory.create());
  mode_t mode = 0;
  ASSERT_TRUE(shmEntryExists(entry, &mode));
  EXPECT_EQ(mode, 0600u);
  uint8_t* data = memory.map();
  ASSERT_NE(data, nullptr);
  // Writing the last byte, 1055, checks that the whole 1056 bytes are mapped.
  data[1055] = 7;
  memory.unmap(data);
  auto opened = SharedMemory::open(name, false);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->size(), 1056u);
  auto view = opened->map(false);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->data()[0], 0);
  EXPECT_EQ(view->data()[1055], 7);
  memory.close();
  EXPECT_FALSE(shmEntryExists(entry));
}

}  // namespace
}  // namespace platform
