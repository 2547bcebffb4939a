#include "common/crash_block.h"

#include "platform/text.h"

namespace {

void putU32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t getU32(const uint8_t* at) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(at[i]) << (8 * i);
  return value;
}

bool putPath(uint8_t* field, const std::wstring& path) {
  const std::u16string units = platform::wideToUtf16(path);
  if (units.size() >= DumpParams::kPathUnits) return false;
  for (size_t i = 0; i < units.size(); ++i) {
    field[2 * i] = static_cast<uint8_t>(units[i]);
    field[2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
  }
  return true;
}

std::wstring getPath(const uint8_t* field) {
  std::u16string units;
  for (size_t i = 0; i < DumpParams::kPathUnits; ++i) {
    const char16_t unit = static_cast<char16_t>(field[2 * i] | (field[2 * i + 1] << 8));
    if (unit == 0) break;
    units += unit;
  }
  return platform::utf16ToWide(units);
}

}  // namespace

std::wstring dumpStartEventName(const std::wstring& connectionName) {
  return connectionName + L"_vrdump_StartEvent";
}

std::wstring dumpParamsMemoryName(const std::wstring& connectionName) {
  return connectionName + L"_vrdump_ParamsMemory";
}

bool writeDumpParams(const DumpParams& params, uint8_t* block) {
  putU32(block + DumpParams::kProcessIdOffset, params.processId);
  putU32(block + DumpParams::kThreadIdOffset, params.threadId);
  putU32(block + DumpParams::kExceptionPointersOffset,
         static_cast<uint32_t>(params.exceptionPointers));
  putU32(block + DumpParams::kExceptionPointersHighOffset,
         static_cast<uint32_t>(params.exceptionPointers >> 32));
  const bool dumpPathFits = putPath(block + DumpParams::kDumpPathOffset, params.dumpPath);
  const bool logPathFits = putPath(block + DumpParams::kWriterLogPathOffset, params.writerLogPath);
  return dumpPathFits && logPathFits;
}

DumpParams readDumpParams(const uint8_t* block) {
  DumpParams params;
  params.processId = getU32(block + DumpParams::kProcessIdOffset);
  params.threadId = getU32(block + DumpParams::kThreadIdOffset);
  params.exceptionPointers =
      getU32(block + DumpParams::kExceptionPointersOffset) |
      static_cast<uint64_t>(getU32(block + DumpParams::kExceptionPointersHighOffset)) << 32;
  params.dumpPath = getPath(block + DumpParams::kDumpPathOffset);
  params.writerLogPath = getPath(block + DumpParams::kWriterLogPathOffset);
  return params;
}
