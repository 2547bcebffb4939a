/*
 * Checks how the log values of the product key are read and how LogLevelWatcher reports their
 * changes. Tests set or remove single values through setProValue and store_.removeValue. The
 * reading tests call the free functions directly. The watcher tests connect slots that push into
 * an EventQueue, and the test thread takes the events out and compares them in order. The
 * constructor takes its first readings before it returns, so a change made right after it is
 * reported.
 */
#include "common/log_settings.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <stdexcept>
#include <variant>

#include "tests/daily_log/product_fixture.h"

namespace {

using daily_log_test::EventQueue;
using daily_log_test::kProKey;
using daily_log_test::sizedText;
using platform::RegValue;

// Installs the product so that the product key exists; tests that need no key remove it again.
class LogSettingsTest : public daily_log_test::ProductRegistryTest {
 protected:
  void SetUp() override {
    ProductRegistryTest::SetUp();
    installPro(dir_.file("pro"));
  }
};

struct SettingsCase {
  const char* name;
  std::optional<RegValue> videoDebug;
  std::optional<RegValue> videoLogLevel;
  unsigned level;
  bool enabled;
};

TEST_F(LogSettingsTest, CombinesVideoDebugAndVideoLogLevel) {
  using platform::regDword;
  using platform::regString;
  // Read together, the cases show the rules. With no answer from VideoDebug, logging stays on.
  // "true" or "false" in any case moves the level to 3 unless VideoLogLevel gives one. "yes",
  // expandable text and text in 18 bytes give no answer. Levels above 5 are capped, and an 8-byte
  // qword is ignored.
  const SettingsCase cases[] = {
      {"neither value", std::nullopt, std::nullopt, 1, true},
      {"TRUE in capitals", regString(L"TRUE"), std::nullopt, 3, true},
      {"false", regString(L"false"), std::nullopt, 3, false},
      {"yes is no answer", regString(L"yes"), std::nullopt, 1, true},
      {"expandable text", regString(L"true", platform::kRegExpandSz), std::nullopt, 1, true},
      {"false in 16 bytes", sizedText(L"false", 16), std::nullopt, 3, false},
      {"false in 18 bytes", sizedText(L"false", 18), std::nullopt, 1, true},
      {"dword 4 with false", regString(L"false"), regDword(4), 4, false},
      {"dword 0", std::nullopt, regDword(0), 0, true},
      {"dword 7 is capped", std::nullopt, regDword(7), 5, true},
      {"dword all ones", std::nullopt, regDword(0xFFFFFFFFu), 5, true},
      {"qword is too long", std::nullopt, platform::regQword(2), 1, true},
      {"one binary byte", std::nullopt, platform::regBinary({2}), 2, true},
      {"text 3 reads as its byte", std::nullopt, regString(L"3"), 5, true},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    store_.removeValue(kProKey, L"VideoDebug");
    store_.removeValue(kProKey, L"VideoLogLevel");
    if (c.videoDebug) setProValue(L"VideoDebug", *c.videoDebug);
    if (c.videoLogLevel) setProValue(L"VideoLogLevel", *c.videoLogLevel);

    // Preset to 1, as readLogSettings requires; the cases where neither value is read expect this
    // 1 back.
    unsigned level = 1;
    EXPECT_EQ(vr_util::readLogSettings(&level), c.enabled);
    EXPECT_EQ(level, c.level);
  }
}

TEST_F(LogSettingsTest, TextThreeIsFourBytesOfData) {
  // The digit and the NUL in UTF-16: 0x33 0x00 0x00 0x00.
  EXPECT_EQ(platform::regString(L"3").data.size(), 4u);
  // The level comes from the raw bytes, not from parsing text: those four bytes read little-endian
  // give 51, which the cap turns into 5.
  setProValue(L"VideoLogLevel", platform::regString(L"3"));
  const vr_util::ProductKey key = vr_util::openProductKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(vr_util::readVideoLogLevel(key), 5u);
}

// Without the product key the result is off, the caller's level is untouched, a null level pointer
// is accepted, and the path reads as absent.
TEST_F(LogSettingsTest, NoProductKeyLeavesTheLevel) {
  store_.removeKey(L"HKLM\\SOFTWARE\\VELMO");
  unsigned level = 4;
  EXPECT_FALSE(vr_util::readLogSettings(&level));
  EXPECT_EQ(level, 4u);
  EXPECT_FALSE(vr_util::readLogSettings(nullptr));
  EXPECT_EQ(vr_util::readVideoLogPath(), std::nullopt);
}

struct PathCase {
  const char* name;
  std::optional<RegValue> value;
  std::optional<std::wstring> path;
};

TEST_F(LogSettingsTest, ReadsVideoLogPathAsItsDataLessTheNul) {
  // Worked case: 7 bytes lose the odd last byte, and of the 3 UTF-16 units left the last is
  // dropped as the terminator even though it is "c", leaving "ab". One byte holds no whole unit
  // and so gives no value.
  const PathCase cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"text", platform::regString(L"/srv/logs"), L"/srv/logs"},
      {"empty text", platform::regString(L""), L""},
      {"expandable text", platform::regString(L"/srv", platform::kRegExpandSz), std::nullopt},
      {"dword", platform::regDword(1), std::nullopt},
      {"one byte", sizedText(L"a", 1), std::nullopt},
      {"odd last byte dropped", sizedText(L"abc", 7), L"ab"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    store_.removeValue(kProKey, L"VideoLogPath");
    if (c.value) setProValue(L"VideoLogPath", *c.value);
    EXPECT_EQ(vr_util::readVideoLogPath(), c.path);
  }
}

TEST(RegValueKindTest, OnlyFiveTypesHaveAKind) {
  const std::pair<uint32_t, int> cases[] = {
      {platform::kRegNone, 0},     {platform::kRegBinary, 1},      {platform::kRegDword, 2},
      {platform::kRegQword, 3},    {platform::kRegSz, 4},          {platform::kRegExpandSz, -1},
      {platform::kRegMultiSz, -1}, {5 /* big-endian dword */, -1},
  };
  for (const auto& [type, kind] : cases) EXPECT_EQ(vr_util::regValueKind(type), kind) << type;
}

// What the watcher told, in order.
struct LevelEvent {
  unsigned level;
  bool enabled;
  bool operator==(const LevelEvent& o) const { return level == o.level && enabled == o.enabled; }
};
using WatchEvent = std::variant<LevelEvent, std::wstring>;

// Slots run on the watcher's thread, so they only push into the queue; the test thread takes
// events out with next().
void record(vr_util::LogLevelWatcher& watcher, EventQueue<WatchEvent>& events) {
  watcher.levelChanged.connect([&events](unsigned level, bool enabled) {
    events.push(LevelEvent{level, enabled});
  });
  watcher.pathChanged.connect([&events](const std::wstring& path) { events.push(path); });
}

TEST_F(LogSettingsTest, WatcherReportsEachChangeOnce) {
  setProValue(L"VideoDebug", platform::regString(L"true"));
  setProValue(L"VideoLogLevel", platform::regDword(3));
  setProValue(L"VideoLogPath", platform::regString(L"/start"));
  EventQueue<WatchEvent> events;
  vr_util::LogLevelWatcher watcher;
  record(watcher, events);

  struct Step {
    const wchar_t* name;
    std::optional<RegValue> value;  // nullopt: the value is removed
    std::optional<WatchEvent> expected;
  };
  // Rewriting "/start", an unrelated value, the same level or the same path reports nothing, and
  // so does removing VideoLogPath or setting it empty. "/A" after "/a" counts as new text. Level 9
  // arrives capped to 5, and removing VideoDebug reads as logging on.
  const Step steps[] = {
      {L"VideoLogPath", platform::regString(L"/start"), std::nullopt},
      {L"VideoLogLevel", platform::regDword(4), WatchEvent(LevelEvent{4, true})},
      {L"Unrelated", platform::regString(L"x"), std::nullopt},
      {L"VideoDebug", platform::regString(L"false"), WatchEvent(LevelEvent{4, false})},
      {L"VideoLogPath", platform::regString(L"/a"), WatchEvent(std::wstring(L"/a"))},
      {L"VideoLogPath", platform::regString(L"/a"), std::nullopt},
      {L"VideoLogPath", std::nullopt, std::nullopt},
      {L"VideoLogPath", platform::regString(L""), std::nullopt},
      {L"VideoLogPath", platform::regString(L"/A"), WatchEvent(std::wstring(L"/A"))},
      {L"VideoLogLevel", platform::regDword(4), std::nullopt},
      {L"VideoLogLevel", platform::regDword(9), WatchEvent(LevelEvent{5, false})},
      {L"VideoDebug", std::nullopt, WatchEvent(LevelEvent{5, true})},
      // Last, so that every earlier wake-up has been handled before the end.
      {L"VideoLogPath", platform::regString(L"/end"), WatchEvent(std::wstring(L"/end"))},
  };
  std::vector<WatchEvent> expected;
  for (const Step& step : steps) {
    if (step.value) {
      setProValue(step.name, *step.value);
    } else {
      store_.removeValue(kProKey, step.name);
    }
    // Only steps that expect an event wait for one; a stray event from a silent step would show up
    // as a wrong next event or in the final count.
    if (!step.expected) continue;
    expected.push_back(*step.expected);
    std::optional<WatchEvent> got = events.next();
    ASSERT_TRUE(got) << "no event after setting " << daily_log_test::narrow(step.name);
    EXPECT_EQ(*got, *step.expected) << daily_log_test::narrow(step.name);
  }
  watcher.stop();
  EXPECT_EQ(events.size(), 0u) << "a change was reported twice";
}

TEST_F(LogSettingsTest, StopWakesTheWaitingWorker) {
  EventQueue<WatchEvent> events;
  vr_util::LogLevelWatcher watcher;
  record(watcher, events);
  watcher.stop();  // returns only once the worker has left its wait
  // No worker is left after stop(), so this change can be checked at once.
  setProValue(L"VideoLogLevel", platform::regDword(5));
  EXPECT_EQ(events.size(), 0u);

  watcher.start();  // a new worker with a new baseline
  setProValue(L"VideoLogLevel", platform::regDword(2));
  // VideoDebug is absent, so the event carries logging on.
  std::optional<WatchEvent> got = events.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, WatchEvent(LevelEvent{2, true}));
}

// With no product key at construction the worker ends at once, so the key installed later and its
// level change go unnoticed; stop() still joins it.
TEST_F(LogSettingsTest, WithoutProductKeyTheWorkerEndsAtOnce) {
  store_.removeKey(L"HKLM\\SOFTWARE\\VELMO");
  EventQueue<WatchEvent> events;
  vr_util::LogLevelWatcher watcher;
  record(watcher, events);
  installPro(dir_.file("pro"));
  setProValue(L"VideoLogLevel", platform::regDword(4));
  watcher.stop();
  EXPECT_EQ(events.size(), 0u);
}

// The promise is set before throwing so the test knows the slot ran. Stderr is captured from
// before the change until stop() has joined the worker, and it must then hold exactly the one
// failure line.
TEST_F(LogSettingsTest, FailingSlotEndsTheWorkerWithAMessage) {
  std::promise<void> called;
  vr_util::LogLevelWatcher watcher;
  watcher.levelChanged.connect([&called](unsigned, bool) {
    called.set_value();
    throw std::runtime_error("slot broke");
  });
  ::testing::internal::CaptureStderr();
  setProValue(L"VideoLogLevel", platform::regDword(4));
  ASSERT_EQ(called.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  watcher.stop();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "LogLevelWatcher thread failed: slot broke\n");
}

}  // namespace
