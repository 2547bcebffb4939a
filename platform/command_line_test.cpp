#include "platform/command_line.h"

#include <gtest/gtest.h>

#include "platform/process_info.h"

namespace platform {
namespace {

struct SplitCase {
  const wchar_t* commandLine;
  std::vector<std::wstring> args;
};

class CommandLineSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(CommandLineSplit, FollowsTheWindowsRules) {
  EXPECT_EQ(commandLineToArgv(GetParam().commandLine), GetParam().args);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineSplit,
    testing::Values(SplitCase{L"vrdump --timeout 30000 --full SampleApp",
                              {L"vrdump", L"--timeout", L"30000", L"--full", L"SampleApp"}},
                    SplitCase{L"p \t a\tb  ", {L"p", L"a", L"b"}},
                    // The program name takes no escapes and ends at its closing quote.
                    SplitCase{L"\"C:\\Program Files\\a\\\"b c",
                              {L"C:\\Program Files\\a\\", L"b", L"c"}},
                    SplitCase{L"p\\\"x y", {L"p\\\"x", L"y"}},
                    SplitCase{L"p \"a b c\" d", {L"p", L"a b c", L"d"}},
                    SplitCase{L"p a\\\\\\b d\"e f\"g h", {L"p", L"a\\\\\\b", L"de fg", L"h"}},
                    SplitCase{L"p a\\\\\\\"b c", {L"p", L"a\\\"b", L"c"}},
                    SplitCase{L"p a\\\\\\\\\"b c\" d", {L"p", L"a\\\\b c", L"d"}},
                    SplitCase{L"p \"ab\\\"c\" \"\\\\\" d", {L"p", L"ab\"c", L"\\", L"d"}},
                    // A doubled quote inside a quoted part is a literal quote and ends
                    // the part.
                    SplitCase{L"p \"a\"\"b c\"", {L"p", L"a\"b", L"c"}},
                    SplitCase{L"p \"\"\"\" x", {L"p", L"\" x"}},
                    SplitCase{L"p \"\" x", {L"p", L"", L"x"}},
                    SplitCase{L"p a\"b c", {L"p", L"ab c"}},
                    // The info text of a crash hand-over, quoted because of its blanks.
                    SplitCase{L"p --info \"a \"b\" c\" App", {L"p", L"--info", L"a b c", L"App"}},
                    SplitCase{L"  ", {L""}}));

TEST(CommandLineSplit, EmptyTextGivesTheRunningProgram) {
  EXPECT_EQ(commandLineToArgv(L""), std::vector<std::wstring>{currentImagePath()});
}

}  // namespace
}  // namespace platform
