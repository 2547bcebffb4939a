/*
 * Tests the product lookup of common/product_install.h. Folder matching is checked with plain
 * inputs and no registry. The remaining tests run on the ProductRegistryTest fixture, whose store_
 * and installPro/installLite set up product keys, and cover four areas: reading the install path,
 * each way that reading fails, the order in which running and installed products decide the
 * product, and the process helpers.
 */
#include "common/product_install.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/errors.h"
#include "platform/product_lock.h"
#include "platform/system_error.h"
#include "tests/daily_log/product_fixture.h"

// The test program itself lives in no install folder, and neither does its
// parent, so here the product is decided by the running products and the
// fallback order. Folder matches are tested with real programs placed in
// install folders (tests/daily_log).

namespace {

using daily_log_test::kLiteKey;
using daily_log_test::kProKey;
using daily_log_test::kProPathKey;
using daily_log_test::sizedText;
using daily_log_test::wide;
using vr_util::InstalledSoftware;

// One isInstallFolder case: the product type, its install folder, the program's image path and the
// expected answer.
struct FolderCase {
  int type;
  const wchar_t* installFolder;
  const wchar_t* imagePath;
  bool matches;
};

// Both paths are split into elements. For "/opt/pro/VideoComponent/vrdump" the program's folder is
// {"/", "opt", "pro", "VideoComponent"}, which equals the folder "/opt/pro" plus the extra element
// that only type 0 accepts. Elements are compared case-sensitively, so "videocomponent" and
// "/opt/Pro" fail. A backslash separates like a slash, a trailing separator is dropped, and an
// empty image path never matches.
TEST(IsInstallFolderTest, ComparesTheProgramFolderElementByElement) {
  const FolderCase cases[] = {
      {0, L"/opt/pro", L"/opt/pro/WebCgiGate", true},
      {0, L"/opt/pro/", L"/opt/pro/WebCgiGate", true},
      {0, L"\\opt\\pro", L"/opt/pro/WebCgiGate", true},
      {0, L"/opt/pro", L"/opt/pro/VideoComponent/vrdump", true},
      {0, L"/opt/pro", L"/opt/pro/videocomponent/vrdump", false},
      {0, L"/opt/pro", L"/opt/pro/other/vrdump", false},
      {0, L"/opt/Pro", L"/opt/pro/WebCgiGate", false},
      {0, L"/opt/pro", L"/opt/WebCgiGate", false},
      {0, L"/opt/pro", L"", false},
      {1, L"/opt/lite", L"/opt/lite/ServiceDeck", true},
      {1, L"/opt/lite", L"/opt/lite/VideoComponent/ServiceDeck", false},
  };
  for (const FolderCase& c : cases) {
    InstalledSoftware entry;
    entry.type = c.type;
    entry.installFolder = c.installFolder;
    EXPECT_EQ(vr_util::isInstallFolder(entry, c.imagePath), c.matches)
        << c.type << " " << daily_log_test::narrow(c.installFolder) << " "
        << daily_log_test::narrow(c.imagePath);
  }
}

class ProductInstallTest : public daily_log_test::ProductRegistryTest {};

// Type 0 reads its value from the INSTALLPATH sub-key, yet keyOut receives the VIREO_PRO key
// itself. Type 1 has no sub-key and reads InstallPath directly from its key.
TEST_F(ProductInstallTest, InstallPathOfReadsTheRowsValue) {
  installPro(dir_.file("pro"));
  installLite(dir_.file("lite"));
  vr_util::ProductKey key;
  EXPECT_EQ(vr_util::installPathOf(0, &key), wide(dir_.file("pro")));
  EXPECT_EQ(key.path(), kProKey) << "the product key, not its sub-key";
  EXPECT_EQ(vr_util::installPathOf(1, &key), wide(dir_.file("lite")));
  EXPECT_EQ(key.path(), kLiteKey);
  EXPECT_EQ(vr_util::installPathOf(1, nullptr), wide(dir_.file("lite")));
}

// 260 wide characters make 520 bytes, exactly the limit, so this is no EOVERFLOW. bufferText finds
// no NUL and keeps all 260. The binary type is not checked.
TEST_F(ProductInstallTest, InstallPathTakesAFullBufferWithoutNul) {
  const std::wstring full(260, L'x');
  ASSERT_TRUE(store_.set(kProPathKey, L"Path", sizedText(full, 520, platform::kRegBinary)));
  EXPECT_EQ(vr_util::installPathOf(0, nullptr), full);
}

// Traces each PathLookup failure through throwLookupFailure. Type 7 has no row in the product
// table, so the lookup ends with "unsupported software type".
TEST_F(ProductInstallTest, InstallPathOfFailures) {
  EXPECT_THROW(
      {
        try {
          vr_util::installPathOf(7, nullptr);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "unsupported software type");
          throw;
        }
      },
      std::runtime_error);

  try {
    // With no product key, keyExists fails without setting errno, so openKey reports ENOENT in a
    // winapi_error_exception.
    vr_util::installPathOf(0, nullptr);
    ADD_FAILURE() << "no key";
  } catch (const winapi_error_exception& e) {
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_EQ(std::string(e.what()).rfind("Get \"VIREO_PRO\" key failed", 0), 0u) << e.what();
  }

  // This gives the product a key but no INSTALLPATH sub-key, so the lookup stops at kSubKey. The
  // api_error_exception handler comes first so that any more derived type is caught there and
  // fails the test.
  setProValue(L"VideoDebug", platform::regString(L"true"));
  try {
    vr_util::installPathOf(0, nullptr);
    ADD_FAILURE() << "no sub-key";
  } catch (const api_error_exception&) {
    ADD_FAILURE() << "a missing sub-key is a plain runtime error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Open registry key failed");
  }

  struct ValueCase {
    const char* name;
    std::optional<platform::RegValue> value;
    uint32_t error;
  };
  // Both cases reach the value step and raise com_exception through throwIfFailed. A missing value
  // gives ENOENT, and 522 bytes exceed the 520-byte buffer and give EOVERFLOW.
  const ValueCase cases[] = {
      {"missing value", std::nullopt, ENOENT},
      {"over 520 bytes", sizedText(L"/opt/pro", 522), EOVERFLOW},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The sub-key must exist so that the failure comes from the value step. The removal clears
    // what the previous case stored.
    store_.createKey(kProPathKey);
    store_.removeValue(kProPathKey, L"Path");
    if (c.value) {
      ASSERT_TRUE(store_.set(kProPathKey, L"Path", *c.value));
    }
    try {
      vr_util::installPathOf(0, nullptr);
      ADD_FAILURE() << "read";
    } catch (const com_exception& e) {
      EXPECT_EQ(e.hresult(), platform::hresultFromWin32(c.error));
      EXPECT_EQ(
          std::string(e.what()).rfind("Query \"VIREO_PRO\" install path registry key value", 0), 0u)
          << e.what();
    }
  }
}

struct FallbackCase {
  const char* name;
  bool pro;
  bool lite;
  const wchar_t* running;  // the lock held, or null
  std::optional<int> detected;
  const wchar_t* key;  // the product key found, or null
};

// The test program matches no install folder, so only the held lock picks the product. Otherwise
// productInstallPath tries type 0 and then type 1. A held lock for an uninstalled product gives no
// detection, and the lookup falls back to the full product. When nothing is installed,
// lookUpProductKey catches the final throw and returns an empty key.
TEST_F(ProductInstallTest, RunningProductThenFullThenLight) {
  const FallbackCase cases[] = {
      {"both installed, nothing runs", true, true, nullptr, std::nullopt, kProKey},
      {"light product runs", true, true, L"Vireo Video Lite", 1, kLiteKey},
      {"full product runs", true, true, L"Vireo Video Driver", 0, kProKey},
      {"running but not installed", true, false, L"Vireo Video Lite", std::nullopt, kProKey},
      {"only the light product", false, true, nullptr, std::nullopt, kLiteKey},
      {"nothing installed", false, false, nullptr, std::nullopt, nullptr},
  };
  for (const FallbackCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty product tree.
    store_.removeKey(L"HKLM\\SOFTWARE\\VELMO");
    if (c.pro) installPro(dir_.file("pro"));
    if (c.lite) installLite(dir_.file("lite"));
    // The lock lives for one iteration only, so it is released before the next case.
    std::optional<platform::ProductLock> lock;
    if (c.running) lock.emplace(c.running);

    std::optional<InstalledSoftware> detected = vr_util::detectSoftwareType();
    ASSERT_EQ(detected.has_value(), c.detected.has_value());
    if (detected) {
      EXPECT_EQ(detected->type, *c.detected);
    }
    const vr_util::ProductKey key = vr_util::openProductKey();
    ASSERT_EQ(static_cast<bool>(key), c.key != nullptr);
    if (key) {
      EXPECT_EQ(key.path(), c.key);
    }
  }
}

// The full product's lookup fails at the value, so productInstallPath goes on to installPathOf(1)
// and returns the light product's folder and key.
TEST_F(ProductInstallTest, FullProductWithoutValueFallsBackToLight) {
  store_.createKey(kProPathKey);
  installLite(dir_.file("lite"));
  vr_util::ProductKey key;
  EXPECT_EQ(vr_util::productInstallPath(&key), wide(dir_.file("lite")));
  EXPECT_EQ(key.path(), kLiteKey);
}

// runningSoftwareType returns the first row whose lock is held. With both locks held it returns
// type 0 even though the light lock was taken first.
TEST_F(ProductInstallTest, RunningProductsAreProbedInTableOrder) {
  EXPECT_EQ(vr_util::runningSoftwareType(), std::nullopt);
  platform::ProductLock lite(L"Vireo Video Lite");
  EXPECT_EQ(vr_util::runningSoftwareType(), 1);
  platform::ProductLock pro(L"Vireo Video Driver");
  EXPECT_EQ(vr_util::runningSoftwareType(), 0);
}

TEST_F(ProductInstallTest, ProcessHelpers) {
  const uint32_t self = static_cast<uint32_t>(::getpid());
  EXPECT_EQ(vr_util::parentProcessId(self), static_cast<uint32_t>(::getppid()));
  EXPECT_FALSE(vr_util::processImagePathById(self).empty());
  try {
    // Opening process 0 fails, so the error is ESRCH.
    vr_util::processImagePathById(0);
    ADD_FAILURE() << "no such process";
  } catch (const winapi_error_exception& e) {
    EXPECT_EQ(e.code(), ESRCH);
    EXPECT_EQ(std::string(e.what()).rfind("OpenProcess failed", 0), 0u);
  }
}

}  // namespace
