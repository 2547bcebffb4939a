// The name under which an export file is written until it is whole. The
// writer renames it to the export's own name when it closes it; the web
// server never serves it; the service deletes it with its task and, at
// start, whatever a killed run left.
#pragma once

#include <string>

namespace media {

inline constexpr char kPartialSuffix[] = ".part";

inline std::string partial_name(const std::string& file_name) { return file_name + kPartialSuffix; }

}  // namespace media
