/*
 * Packs the crash hand-over record into a fixed little-endian byte block and unpacks it again. The
 * 64-bit pointer is split into low and high words at separate offsets. Each path goes into a field
 * of kPathUnits UTF-16 units and relies on the block being zero-filled for its NUL. On the writing
 * side, UTF-8 is decoded by hand into local buffers, so the crash-path overload allocates nothing.
 * On the reading side, units are read up to the first zero and converted to a wide string.
 */
#include "common/crash_block.h"

#include "platform/text.h"

namespace {

// Lowest byte first on any host: 0x12345678 is stored as 78 56 34 12.
void putU32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t getU32(const uint8_t* at) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(at[i]) << (8 * i);
  return value;
}

// The next code point of UTF-8 text; U+FFFD for a byte that does not begin
// a valid sequence (which is then skipped alone).
char32_t nextCodePoint(const unsigned char*& text) {
  const unsigned char lead = *text++;
  if (lead < 0x80) return lead;
  // C0 and C1 could only start overlong forms, so two-byte leads begin at C2. Continuation bytes
  // 80–BF get length 0.
  const int length = lead >= 0xF0 && lead < 0xF5 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  // Bytes F5–FF fall through to length 3 above, so they are refused here.
  if (length == 0 || lead >= 0xF5) return 0xFFFD;
  // Keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
  char32_t code = lead & (0x7F >> length);
  for (int i = 1; i < length; ++i) {
    // A NUL or other non-continuation byte ends the sequence before it is consumed, so decoding
    // never runs past the terminator.
    if ((text[i - 1] & 0xC0) != 0x80) return 0xFFFD;
    code = (code << 6) | (text[i - 1] & 0x3F);
  }
  const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  // Overlong forms and surrogates are refused: E0 80 80 decodes to 0, which is below 0x800, and ED
  // A0 80 decodes to D800.
  if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) return 0xFFFD;
  // Continuation bytes are consumed only on success, so a refused lead is skipped alone.
  text += length - 1;
  return code;
}

void putUnit(uint8_t* field, size_t index, char16_t unit) {
  field[2 * index] = static_cast<uint8_t>(unit);
  field[2 * index + 1] = static_cast<uint8_t>(unit >> 8);
}

// Writes UTF-8 text as UTF-16 into a zero-filled field; a text that does not
// fit with its NUL leaves the field zero.
bool putPath(uint8_t* field, const char* path) {
  size_t units = 0;
  for (const auto* text = reinterpret_cast<const unsigned char*>(path); *text != 0;) {
    const char32_t code = nextCodePoint(text);
    const size_t needed = code >= 0x10000 ? 2 : 1;
    // One unit stays free for the NUL, so at most 259 units fit. A four-byte code point arriving
    // at unit 258 needs 260 and is refused, and the units already written are zeroed.
    if (units + needed >= DumpParams::kPathUnits) {
      for (size_t i = 0; i < 2 * units; ++i) field[i] = 0;
      return false;
    }
    if (needed == 2) {
      // U+1F600: 0xF600 >> 10 = 0x3D and 0xF600 & 0x3FF = 0x200, giving D83D DE00.
      putUnit(field, units++, static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
      putUnit(field, units++, static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      putUnit(field, units++, static_cast<char16_t>(code));
    }
  }
  return true;
}

std::wstring getPath(const uint8_t* field) {
  std::u16string units;
  // A field with no zero unit is read whole, all kPathUnits units.
  for (size_t i = 0; i < DumpParams::kPathUnits; ++i) {
    const char16_t unit = static_cast<char16_t>(field[2 * i] | (field[2 * i + 1] << 8));
    if (unit == 0) break;
    units += unit;
  }
  return platform::utf16ToWide(units);
}

}  // namespace

// Both processes must derive the same name from the connection name, so only a fixed suffix is
// added.
std::wstring dumpStartEventName(const std::wstring& connectionName) {
  return connectionName + L"_vrdump_StartEvent";
}

std::wstring dumpParamsMemoryName(const std::wstring& connectionName) {
  return connectionName + L"_vrdump_ParamsMemory";
}

// Converts the paths to UTF-8 and uses the allocation-free overload, so both overloads write one
// layout.
bool writeDumpParams(const DumpParams& params, uint8_t* block) {
  return writeDumpParams(params.processId, params.threadId, params.exceptionPointers,
                         platform::wideToUtf8(params.dumpPath).c_str(),
                         platform::wideToUtf8(params.writerLogPath).c_str(), block);
}

bool writeDumpParams(uint32_t processId, uint32_t threadId, uint64_t exceptionPointers,
                     const char* dumpPath, const char* writerLogPath, uint8_t* block) {
  putU32(block + DumpParams::kProcessIdOffset, processId);
  putU32(block + DumpParams::kThreadIdOffset, threadId);
  putU32(block + DumpParams::kExceptionPointersOffset, static_cast<uint32_t>(exceptionPointers));
  putU32(block + DumpParams::kExceptionPointersHighOffset,
         static_cast<uint32_t>(exceptionPointers >> 32));
  // Both paths are written even when the first does not fit; the result is false if either field
  // is left empty.
  const bool dumpPathFits = putPath(block + DumpParams::kDumpPathOffset, dumpPath);
  const bool logPathFits = putPath(block + DumpParams::kWriterLogPathOffset, writerLogPath);
  return dumpPathFits && logPathFits;
}

DumpParams readDumpParams(const uint8_t* block) {
  DumpParams params;
  params.processId = getU32(block + DumpParams::kProcessIdOffset);
  params.threadId = getU32(block + DumpParams::kThreadIdOffset);
  // The high word is widened to 64 bits before the shift, so it is not lost as it would be in 32
  // bits.
  params.exceptionPointers =
      getU32(block + DumpParams::kExceptionPointersOffset) |
      static_cast<uint64_t>(getU32(block + DumpParams::kExceptionPointersHighOffset)) << 32;
  params.dumpPath = getPath(block + DumpParams::kDumpPathOffset);
  params.writerLogPath = getPath(block + DumpParams::kWriterLogPathOffset);
  return params;
}
