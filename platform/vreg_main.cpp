// vreg: reads and writes the registry store, for operators and tests.
//
//   vreg set KEY NAME TYPE VALUE... [--view 32|64]
//   vreg get KEY NAME [--view 32|64]
//   vreg delete KEY [NAME] [--view 32|64]
//   vreg list KEY [--view 32|64]
//
// Example: vreg set 'HKLM\SOFTWARE\VELMO\KMTR' GlobalPort REG_DWORD 8080 --view 32
//
// The store is the one of VELMO_REGISTRY_ROOT (else /var/lib/velmo/registry).
// Exit status: 0 done, 1 key or value not found (or the store failed),
// 2 usage error.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/registry_names.h"
#include "platform/text.h"

namespace {

using platform::RegValue;
using platform::RegView;

// The exit statuses that main and run return. Also failed maps a store error to kExitUsage when
// errno is EINVAL and to kExitNotFound otherwise, so status 1 covers a missing key as well as any
// other store failure.
constexpr int kExitOk = 0;
constexpr int kExitNotFound = 1;
constexpr int kExitUsage = 2;

// Printed to standard output when --help or -h is the only argument, and to standard error after
// the message of each UsageError.
constexpr char kUsage[] =
    "usage: vreg set KEY NAME TYPE VALUE... [--view 32|64]\n"
    "       vreg get KEY NAME [--view 32|64]\n"
    "       vreg delete KEY [NAME] [--view 32|64]\n"
    "       vreg list KEY [--view 32|64]\n"
    "KEY: HKLM\\... or HKEY_LOCAL_MACHINE\\...; NAME \"\" or \"@\": the default value.\n"
    "TYPE: REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ (one VALUE per string), REG_DWORD and\n"
    "REG_QWORD (decimal or 0x hex), REG_BINARY (hex bytes).\n";

struct TypeName {
  uint32_t type;
  const char* name;
};
// typeName reads this table one way to print a numeric type, and typeFromName reads it the other
// way to parse a TYPE argument. REG_NONE is here only so that list can print it by name, since
// typeFromName skips it and set cannot create it.
constexpr TypeName kTypeNames[] = {
    {platform::kRegNone, "REG_NONE"},         {platform::kRegSz, "REG_SZ"},
    {platform::kRegExpandSz, "REG_EXPAND_SZ"}, {platform::kRegBinary, "REG_BINARY"},
    {platform::kRegDword, "REG_DWORD"},       {platform::kRegMultiSz, "REG_MULTI_SZ"},
    {platform::kRegQword, "REG_QWORD"},
};

// Thrown for any bad command line, whether from parsing or from run. main catches it and prints
// its message and the usage, then exits 2. Store failures do not throw; they return a status
// through failed.
struct UsageError {
  std::string message;
};

std::string typeName(uint32_t type) {
  for (const TypeName& entry : kTypeNames) {
    if (entry.type == type) return entry.name;
  }
  // A type missing from the table still prints, as its number behind a prefix, e.g. a type N
  // prints as REG_TYPE_N.
  return "REG_TYPE_" + std::to_string(type);
}

std::optional<uint32_t> typeFromName(const std::string& name) {
  // Both sides are lowered with toLowerAscii, so "reg_dword" and "Reg_DWord" both match REG_DWORD.
  std::wstring wanted = platform::toLowerAscii(platform::utf8ToWide(name));
  for (const TypeName& entry : kTypeNames) {
    if (entry.type != platform::kRegNone &&
        wanted == platform::toLowerAscii(platform::utf8ToWide(entry.name)))
      return entry.type;
  }
  return std::nullopt;
}

std::wstring valueName(const std::string& arg) {
  // "@" names the default, unnamed value, which is stored under the empty name; an argument ""
  // gives the same empty name. displayName turns the empty name back into "@" for list.
  return arg == "@" ? std::wstring() : platform::utf8ToWide(arg);
}

std::string displayName(const std::wstring& name) {
  return name.empty() ? "@" : platform::wideToUtf8(name);
}

uint64_t parseNumber(const std::string& text, uint64_t max) {
  // Only bare decimal digits, or hex digits after 0x or 0X, are accepted, which rules out the sign
  // and whitespace strtoull would take. "0x" alone is too short to count as hex, so it fails the
  // decimal check on the 'x'.
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  std::string digits = hex ? text.substr(2) : text;
  if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") !=
                            std::string::npos)
    throw UsageError{"not a number: " + text};
  errno = 0;
  unsigned long long value = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
  // errno is cleared above so that ERANGE here means only a value beyond 64 bits; the caller's max
  // is checked separately. E.g. "0x1F" gives 31, and "4294967296" with max UINT32_MAX is out of
  // range.
  if (errno == ERANGE || value > max) throw UsageError{"number out of range: " + text};
  return value;
}

std::vector<uint8_t> parseHex(const std::string& text) {
  std::string digits;
  for (char c : text) {
    // Spaces, commas and colons may appear anywhere, so "de ad:BE,ef" gives the four bytes de ad
    // be ef. Empty text gives zero bytes.
    if (c == ' ' || c == ',' || c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw UsageError{"not hex bytes: " + text};
    digits += c;
  }
  // The remaining digits are read in pairs, so an odd count is rejected rather than padded.
  if (digits.size() % 2 != 0) throw UsageError{"odd number of hex digits: " + text};
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < digits.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

RegValue buildValue(uint32_t type, const std::vector<std::string>& items) {
  // REG_MULTI_SZ takes every VALUE after TYPE, even none, which gives an empty list. Each string
  // in it must be non-empty.
  if (type == platform::kRegMultiSz) {
    std::vector<std::wstring> strings;
    for (const std::string& item : items) {
      if (item.empty()) throw UsageError{"REG_MULTI_SZ strings cannot be empty"};
      strings.push_back(platform::utf8ToWide(item));
    }
    return platform::regMultiString(strings);
  }
  if (items.size() != 1) throw UsageError{typeName(type) + " takes exactly one VALUE"};
  const std::string& text = items[0];
  switch (type) {
    case platform::kRegSz:
    case platform::kRegExpandSz:
      return platform::regString(platform::utf8ToWide(text), type);
    case platform::kRegDword:
      // parseNumber caps the value at UINT32_MAX, so the cast loses no bits.
      return platform::regDword(static_cast<uint32_t>(parseNumber(text, UINT32_MAX)));
    case platform::kRegQword:
      return platform::regQword(parseNumber(text, UINT64_MAX));
    // typeFromName never yields REG_NONE, so only REG_BINARY reaches this branch.
    default:
      return platform::regBinary(parseHex(text));
  }
}

// The value as text; the strings of a REG_MULTI_SZ are joined by `separator`.
std::string valueText(const RegValue& value, const std::string& separator) {
  switch (value.type) {
    case platform::kRegSz:
    case platform::kRegExpandSz:
      return platform::wideToUtf8(platform::regValueText(value));
    case platform::kRegMultiSz: {
      std::string out;
      for (const std::wstring& item : platform::regValueItems(value)) {
        if (!out.empty()) out += separator;
        out += platform::wideToUtf8(item);
      }
      return out;
    }
    // Covers DWORD, QWORD, BINARY, NONE and unknown types: a value regValueNumber reads as a
    // number prints in decimal, and anything else prints as hex bytes.
    default:
      if (auto number = platform::regValueNumber(value)) return std::to_string(*number);
      return platform::registry_detail::toHex(value.data);
  }
}

struct Command {
  std::string verb;
  std::vector<std::string> args;
  // Used when no --view option is given.
  RegView view = RegView::k64;
};

// The first non-option argument is the verb, and the rest are args in order. --view N or --view=N
// may appear anywhere before "--". After "--" every argument is taken as verb or arg, so a VALUE
// that begins with "--" can be passed.
Command parseCommandLine(int argc, char** argv) {
  Command command;
  bool optionsDone = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string view;
    if (!optionsDone && arg == "--") {
      optionsDone = true;
      continue;
    } else if (!optionsDone && arg == "--view") {
      if (++i == argc) throw UsageError{"--view needs 32 or 64"};
      view = argv[i];
    } else if (!optionsDone && arg.rfind("--view=", 0) == 0) {
      view = arg.substr(7);
    } else if (command.verb.empty()) {
      command.verb = arg;
      continue;
    } else {
      command.args.push_back(arg);
      continue;
    }
    // Only the two --view branches reach this check, because every other branch continues.
    if (view == "32") {
      command.view = RegView::k32;
    } else if (view != "64") {
      throw UsageError{"--view needs 32 or 64, not " + view};
    }
  }
  return command;
}

void requireArgs(const Command& command, size_t min, size_t max) {
  // Both bounds are inclusive: requireArgs(command, 1, 2) accepts one or two args.
  if (command.args.size() < min || command.args.size() > max)
    throw UsageError{"wrong number of arguments for " + command.verb};
}

// The store's failure as a message and exit status. A write that meets a
// missing file (a values file linked to a folder that is gone) found its
// key all the same: `writing` says the system's reason instead.
int failed(const std::string& what, bool writing = false) {
  // errno is read first, before any output can change it.
  int error = errno;
  if (error == EINVAL) {
    std::cerr << "vreg: " << what << ": not a valid key path (HKLM\\... expected)\n";
    return kExitUsage;
  }
  if (error == ENOENT && !writing) {
    std::cerr << "vreg: " << what << ": not found\n";
  } else {
    // Most often the default store, which only root may change.
    std::cerr << "vreg: " << what << ": " << std::strerror(error) << " (in the store "
              << platform::RegistryStore::instance().root()
              << "; VELMO_REGISTRY_ROOT names another)\n";
  }
  return kExitNotFound;
}

int run(const Command& command) {
  platform::RegistryStore& store = platform::RegistryStore::instance();
  const std::vector<std::string>& args = command.args;
  if (command.verb == "set") {
    // Only KEY, NAME and TYPE are counted here; buildValue checks how many VALUE arguments follow
    // TYPE.
    if (args.size() < 3) throw UsageError{"wrong number of arguments for set"};
    auto type = typeFromName(args[2]);
    if (!type) throw UsageError{"unknown TYPE " + args[2]};
    RegValue value = buildValue(*type, std::vector<std::string>(args.begin() + 3, args.end()));
    if (!store.set(platform::utf8ToWide(args[0]), valueName(args[1]), value, command.view))
      return failed(args[0], true);
    return kExitOk;
  }
  if (command.verb == "get") {
    requireArgs(command, 2, 2);
    auto value = store.get(platform::utf8ToWide(args[0]), valueName(args[1]), command.view);
    if (!value) return failed(args[0] + " " + args[1]);
    // A REG_MULTI_SZ prints one string per line, while list joins its strings with a literal \0.
    std::cout << valueText(*value, "\n") << "\n";
    return kExitOk;
  }
  if (command.verb == "delete") {
    requireArgs(command, 1, 2);
    std::wstring key = platform::utf8ToWide(args[0]);
    // KEY alone removes the whole key; KEY NAME removes only that value.
    bool done = args.size() == 1 ? store.removeKey(key, command.view)
                                 : store.removeValue(key, valueName(args[1]), command.view);
    return done ? kExitOk : failed(args.size() == 1 ? args[0] : args[0] + " " + args[1]);
  }
  if (command.verb == "list") {
    requireArgs(command, 1, 1);
    std::wstring key = platform::utf8ToWide(args[0]);
    // Checked first so that a missing key is reported as not found rather than printed as an empty
    // listing.
    if (!store.keyExists(key, command.view)) return failed(args[0]);
    for (const std::wstring& name : store.valueNames(key, command.view)) {
      auto value = store.get(key, name, command.view);
      if (!value) continue;  // removed meanwhile
      std::cout << displayName(name) << "\t" << typeName(value->type) << "\t"
                << valueText(*value, "\\0") << "\n";
    }
    for (const std::wstring& sub : store.subKeys(key, command.view))
      std::cout << platform::wideToUtf8(sub) << "\\\n";
    return kExitOk;
  }
  // No arguments at all leave the verb empty and land here.
  throw UsageError{command.verb.empty() ? "no command" : "unknown command " + command.verb};
}

}  // namespace

int main(int argc, char** argv) {
  // --help is honoured only as the sole argument; in any other position it is taken as a verb or
  // arg.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::cout << kUsage;
    return kExitOk;
  }
  try {
    return run(parseCommandLine(argc, argv));
  } catch (const UsageError& error) {
    std::cerr << "vreg: " << error.message << "\n" << kUsage;
    return kExitUsage;
  }
}
