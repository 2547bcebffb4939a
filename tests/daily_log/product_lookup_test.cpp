// The product lookup as a program of the system meets it: a copy of a small
// program placed in (or outside) the install folders asks which product it
// belongs to.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/product_lock.h"
#include "platform/registry.h"
#include "tests/daily_log/child_process.h"
#include "tests/daily_log/product_fixture.h"

namespace {

namespace fs = std::filesystem;
using daily_log_test::Child;
using daily_log_test::wide;

const fs::path kProbe = daily_log_test::binFolder() / "daily_log_probe";

struct LookupCase {
  const char* name;
  const char* proFolder;   // as stored in the registry, below the test folder; null: not installed
  const char* liteFolder;  // the same for the light product
  const char* programIn;   // where the program runs from
  const char* parentIn;    // where its parent runs from; null: the test is its parent
  const wchar_t* running;  // the product lock held, or null
  const char* detected;
  const char* key;
};

// gtest shows the case by its name rather than its bytes.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

constexpr char kPro[] = "HKLM\\SOFTWARE\\VELMO\\VIREO_PRO";
constexpr char kLite[] = "HKLM\\SOFTWARE\\VELMO\\VireoVideoLite";

const LookupCase kCases[] = {
    {"full product folder", "pro", "lite", "pro", nullptr, nullptr, "0", kPro},
    {"its VideoComponent folder", "pro", "lite", "pro/VideoComponent", nullptr, nullptr, "0", kPro},
    {"light product folder", "pro", "lite", "lite", nullptr, nullptr, "1", kLite},
    {"light VideoComponent is no match", "pro", "lite", "lite/VideoComponent", nullptr, nullptr,
     "none", kPro},
    {"folder stored with a trailing slash", "pro", "lite/", "lite", nullptr, nullptr, "1", kLite},
    {"folder stored in other case", "pro", "Lite", "lite", nullptr, nullptr, "none", kPro},
    {"parent in the light folder decides", "pro", "lite", "elsewhere", "lite", nullptr, "1", kLite},
    {"own folder before the parent's", "pro", "lite", "pro", "lite", nullptr, "0", kPro},
    // Each product is tried with both folders before the next product.
    {"full product's parent before own light folder", "pro", "lite", "lite", "pro", nullptr, "0",
     kPro},
    {"unrelated, light product running", "pro", "lite", "elsewhere", nullptr, L"Vireo Video Lite",
     "1", kLite},
    {"unrelated, nothing running", "pro", "lite", "elsewhere", nullptr, nullptr, "none", kPro},
    {"unrelated, only the light product", nullptr, "lite", "elsewhere", nullptr, nullptr, "none",
     kLite},
    {"nothing installed", nullptr, nullptr, "elsewhere", nullptr, nullptr, "none", "none"},
};

class ProductLookupTest : public ::testing::TestWithParam<LookupCase> {
 protected:
  // A copy, not a link: the kernel reports the file a link points to.
  std::string placeProgram(const std::string& folder) {
    const fs::path target = dir_.path() / folder / "daily_log_probe";
    fs::create_directories(target.parent_path());
    fs::copy_file(kProbe, target, fs::copy_options::overwrite_existing);
    return target.string();
  }

  test_support::TempDir dir_;
};

TEST_P(ProductLookupTest, DecidesTheProductAndItsKey) {
  const LookupCase& c = GetParam();
  ASSERT_TRUE(fs::exists(kProbe)) << kProbe;
  platform::RegistryStore store(dir_.file("registry"));
  if (c.proFolder != nullptr) {
    ASSERT_TRUE(store.set(daily_log_test::kProPathKey, L"Path",
                          platform::regString(wide(dir_.file(c.proFolder)))));
  }
  if (c.liteFolder != nullptr) {
    ASSERT_TRUE(store.set(daily_log_test::kLiteKey, L"InstallPath",
                          platform::regString(wide(dir_.file(c.liteFolder)))));
  }
  const std::map<std::string, std::string> env = {{"VELMO_REGISTRY_ROOT", store.root()},
                                                  {"VELMO_RUN_DIR", dir_.file("run")}};
  ::setenv("VELMO_RUN_DIR", dir_.file("run").c_str(), 1);
  std::optional<platform::ProductLock> lock;
  if (c.running != nullptr) {
    lock.emplace(c.running);
    ASSERT_TRUE(lock->held());
  }
  ::unsetenv("VELMO_RUN_DIR");

  const std::string program = placeProgram(c.programIn);
  std::optional<Child> child;
  if (c.parentIn != nullptr) {
    child.emplace(placeProgram(c.parentIn), std::vector<std::string>{"spawn", program, "detect"},
                  env);
  } else {
    child.emplace(program, std::vector<std::string>{"detect"}, env);
  }
  ASSERT_TRUE(child->started());
  EXPECT_EQ(child->readAll(), std::string("detected=") + c.detected + "\nkey=" + c.key + "\n");
  EXPECT_EQ(child->wait(), 0);
}

// A program that serves one request per process decides the product once:
// the light product starting afterwards changes what a fresh lookup finds,
// not what the program was handed first.
TEST(ProductLookupOnce, LaterCallersGetTheFirstLookupsKey) {
  ASSERT_TRUE(fs::exists(kProbe)) << kProbe;
  for (const bool once : {false, true}) {
    SCOPED_TRACE(once ? "once per process" : "each call");
    test_support::TempDir dir;
    platform::RegistryStore store(dir.file("registry"));
    ASSERT_TRUE(store.set(daily_log_test::kProPathKey, L"Path",
                          platform::regString(wide(dir.file("pro")))));
    ASSERT_TRUE(store.set(daily_log_test::kLiteKey, L"InstallPath",
                          platform::regString(wide(dir.file("lite")))));
    std::vector<std::string> args{"keys"};
    if (once) args.push_back("--once");
    Child child(kProbe.string(), args,
                {{"VELMO_REGISTRY_ROOT", store.root()}, {"VELMO_RUN_DIR", dir.file("run")}});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.readLine(), std::string("key=") + kPro);

    ::setenv("VELMO_RUN_DIR", dir.file("run").c_str(), 1);
    platform::ProductLock lite(L"Vireo Video Lite");
    ::unsetenv("VELMO_RUN_DIR");
    ASSERT_TRUE(lite.held());
    ASSERT_TRUE(child.send("again"));
    EXPECT_EQ(child.readLine(), std::string("key=") + (once ? kPro : kLite));
    child.closeInput();
    EXPECT_EQ(child.wait(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ProductLookupTest, ::testing::ValuesIn(kCases));

}  // namespace
