/*
 * Checks parseDumpOptions against a table of command lines, comparing the parsed options and
 * searching the log for expected lines, and pins down exitCodeForError's mapping. Each case gets a
 * fresh file logger in its own temp directory, so one case's log lines cannot satisfy another.
 */
#include "dump_writer/dump_options.h"

#include <gtest/gtest.h>

#include "common/process_log.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace {

struct OptionsCase {
  const char* name;
  std::vector<std::wstring> tokens;
  // The option fields are compared only when result is 0; the error rows leave them zero.
  int result;
  uint32_t dumpType;
  uint32_t timeoutMs;
  std::wstring info;
  std::wstring connection;
  std::vector<const char*> logLines;  // each must appear in the log
};

void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

class ParseDumpOptions : public testing::TestWithParam<OptionsCase> {
 protected:
  void SetUp() override {
    setProcessLogger(new vr_util::Log(platform::utf8ToWide(dir_.file("vrdump.log"))));
  }
  void TearDown() override { setProcessLogger(nullptr); }

  test_support::TempDir dir_;
};

TEST_P(ParseDumpOptions, ReadsTokensLeftToRight) {
  const OptionsCase& c = GetParam();
  DumpOptions options;
  EXPECT_EQ(parseDumpOptions(c.tokens, options), c.result);
  if (c.result == 0) {
    EXPECT_EQ(options.dumpType, c.dumpType);
    EXPECT_EQ(options.timeoutMs, c.timeoutMs);
    EXPECT_EQ(options.info, c.info);
    EXPECT_EQ(options.connectionName, c.connection);
  }
  // The logger is taken down before its file is read; TearDown sets it to null again.
  setProcessLogger(nullptr);
  const std::string log = test_support::readTextFile(dir_.file("vrdump.log"));
  for (const char* line : c.logLines)
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// TimeoutStopsAtTheX: reading stops at the 'x' and leaves 0. TimeoutMinusOneWaitsForever: -1 cast
// to uint32 is 0xFFFFFFFF, which means no limit. TimeoutWithoutValue: "--full" is not taken as the
// value and still applies, while timeoutMs keeps 5000. InfoAtTheEnd: an option in last place has
// no value. OptionsAreCaseSensitive: "--FULL" matches no option, and since "App" is already the
// name, it counts as a second name.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseDumpOptions,
    testing::Values(
        OptionsCase{"HandlerCommandLine",
                    {L"--timeout", L"30000", L"--info", L"a b", L"--full", L"App_12"},
                    0,
                    kMiniDumpWithFullMemory,
                    30000,
                    L"a b",
                    L"App_12",
                    {"|     | Set FULL dump type (with process memory)",
                     "|     | Set connection name: App_12"}},
        OptionsCase{"Defaults", {L"App"}, 0, kMiniDumpNormal, 5000, L"", L"App", {}},
        OptionsCase{
            "TimeoutZero", {L"--timeout", L"0", L"App"}, 0, kMiniDumpNormal, 0, L"", L"App", {}},
        OptionsCase{"TimeoutStopsAtTheX",
                    {L"--timeout", L"0x10", L"App"},
                    0,
                    kMiniDumpNormal,
                    0,
                    L"",
                    L"App",
                    {}},
        OptionsCase{"TimeoutMinusOneWaitsForever",
                    {L"--timeout", L"-1", L"App"},
                    0,
                    kMiniDumpNormal,
                    0xFFFFFFFFu,
                    L"",
                    L"App",
                    {}},
        OptionsCase{"TimeoutNotANumber",
                    {L"--timeout", L"abc", L"App"},
                    kExitInvalidTimeout,
                    0,
                    0,
                    L"",
                    L"",
                    {"|ERROR| Invalid timeout value"}},
        OptionsCase{"TimeoutWithoutValue",
                    {L"--timeout", L"--full", L"App"},
                    0,
                    kMiniDumpWithFullMemory,
                    5000,
                    L"",
                    L"App",
                    {"|WARNI| Timeout parameter isn't set. Use default: 5 sec",
                     "Set FULL dump type (with process memory)"}},
        OptionsCase{"InfoWithoutValue",
                    {L"--info", L"--full", L"App"},
                    0,
                    kMiniDumpWithFullMemory,
                    5000,
                    L"",
                    L"App",
                    {"|WARNI| Ignore parameter: --info"}},
        OptionsCase{"InfoAtTheEnd",
                    {L"App", L"--info"},
                    0,
                    kMiniDumpNormal,
                    5000,
                    L"",
                    L"App",
                    {"Ignore parameter: --info"}},
        OptionsCase{"OptionsAreCaseSensitive",
                    {L"App", L"--FULL"},
                    kExitSecondConnectionName,
                    0,
                    0,
                    L"",
                    L"",
                    {"|ERROR| Invalid parameter: \"--FULL\""}},
        OptionsCase{"SecondName",
                    {L"My", L"App"},
                    kExitSecondConnectionName,
                    0,
                    0,
                    L"",
                    L"",
                    {"Invalid parameter: \"App\""}}));

// 155 maps to 255 just as out-of-range codes do, and no input reaches 0 to 4.
TEST(ExitCodeForError, NeverMeetsTheFixedCodes) {
  EXPECT_EQ(exitCodeForError(1), 101);
  EXPECT_EQ(exitCodeForError(2), 102);    // ENOENT
  EXPECT_EQ(exitCodeForError(133), 233);  // the highest errno
  EXPECT_EQ(exitCodeForError(155), 255);
  EXPECT_EQ(exitCodeForError(0), 255);
  EXPECT_EQ(exitCodeForError(1000), 255);
}

}  // namespace
