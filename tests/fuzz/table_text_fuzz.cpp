// The table text of the video server's database service, read directly.
#include "cgi/backends/table_text.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  parseTableText(QString::fromUtf8(fuzz_support::bytes(data, size)));
  return 0;
}
