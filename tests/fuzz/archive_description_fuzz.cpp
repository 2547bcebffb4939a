// The archive description as the export service reads it: the answer of
// /api/v1/get_archive through the envelope and the record reader, its log
// text, then the playlist built from it (ranges cut and laid end to end).
// A wrong shape is an exception (the export run fails the task with its
// text); anything else the fuzzer finds is a fault.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

#include "export_server/archive_client.h"
#include "export_server/playlist/playlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  try {
    zelk_single_archive_entry_info info =
        service_http::unwrapAnswer<api::ArchiveApi>(body, zelk_single_archive_entry_info());
    std::ostringstream text;
    text << info;
    media::Playlist playlist;
    const auto from = info.from;
    const auto to = info.to;
    playlist.init(media::PlaylistRequest{std::move(info), from, to});
    static_cast<void>(playlist.total_duration());
  } catch (const std::exception&) {
    // A description of the wrong shape: the task fails with the text.
  }
  return 0;
}
