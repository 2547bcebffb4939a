// The export service's answers as WebCgiGate's export client reads them:
// the answer envelope and the records of the create, status, remove and
// list answers. A wrong shape is an exception (the client's callers turn it
// into a report entry); anything else the fuzzer finds is a fault.
#include <exception>
#include <vector>

#include "cgi/backends/export_client.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

template <class T>
void read(const std::string& body) {
  try {
    exporting::unwrapAnswer(body, T{});
  } catch (const std::exception&) {
    // The answer of a wrong shape: reported by the caller.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body = fuzz_support::text(data, size);
  read<exporting::ExportTaskRef>(body);
  read<exporting::Status>(body);
  read<exporting::RemoveResult>(body);
  read<std::vector<exporting::Status>>(body);
  try {
    exporting::get_id_from(body);
  } catch (const std::exception&) {
  }
  exporting::stateFromName(body);
  return 0;
}
