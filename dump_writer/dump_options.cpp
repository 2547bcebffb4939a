/*
 * Reads vrdump's command-line tokens into DumpOptions in one left-to-right pass, and maps system
 * error codes to exit codes above the fixed ones. Each option checks first whether the next token
 * can be its value, and consumes it with ++i only when it uses it.
 */
#include "dump_writer/dump_options.h"

#include <climits>
#include <cwchar>

#include "common/process_log.h"
#include "platform/text.h"

namespace {

// Used only in the warning text; a missing value leaves timeoutMs at its own default of 5000.
constexpr uint32_t kDefaultTimeoutSeconds = 5;

bool isOptionLike(const std::wstring& token) { return token.compare(0, 2, L"--") == 0; }

// The C run-time's wide-text-to-int: leading blanks, a sign, digits up to
// the first other character; out of range gives the nearest int.
int wideToInt(const std::wstring& text) {
  // The result is clamped to int, so "-1" gives -1, which later becomes 0xFFFFFFFF.
  const long long value = std::wcstoll(text.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

int parseDumpOptions(const std::vector<std::wstring>& tokens, DumpOptions& options) {
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::wstring& token = tokens[i];
    const bool hasValue = i + 1 < tokens.size() && !isOptionLike(tokens[i + 1]);
    if (token == L"--full") {
      options.dumpType = kMiniDumpWithFullMemory;
      logInfo("Set FULL dump type (with process memory)");
    } else if (token == L"--timeout") {
      if (!hasValue) {
        logWarning("Timeout parameter isn't set. Use default: %u sec", kDefaultTimeoutSeconds);
        continue;
      }
      const std::wstring& value = tokens[++i];
      const int timeout = wideToInt(value);
      // wcstoll gives 0 both for "0" and for text with no digits, so 0 passes only when the text
      // begins with '0': "0x10" passes as 0, "abc" fails.
      if (timeout == 0 && value.compare(0, 1, L"0") != 0) {
        logError("Invalid timeout value");
        return kExitInvalidTimeout;
      }
      options.timeoutMs = static_cast<uint32_t>(timeout);
    } else if (token == L"--info") {
      if (!hasValue) {
        logWarning("Ignore parameter: %s", platform::wideToUtf8(token).c_str());
        continue;
      }
      options.info = tokens[++i];
    } else if (options.connectionName.empty()) {
      options.connectionName = token;
      logInfo("Set connection name: %s", platform::wideToUtf8(token).c_str());
    } else {
      logError("Invalid parameter: \"%s\"", platform::wideToUtf8(token).c_str());
      return kExitSecondConnectionName;
    }
  }
  return 0;
}

int exitCodeForError(uint32_t code) {
  return code >= 1 && code <= 155 ? 100 + static_cast<int>(code) : 255;
}
