// What clip_export_server was built from, fixed when it is built: commit
// (40 hexadecimal digits), code name, configuration, build number, branch
// and UTC build time. The archive API client and the media client are built
// from the same tree, so they carry the same values.
#pragma once

#include <string>

namespace exporting {

std::string build_commit();
std::string build_short_commit();  // the first 7 digits

// "clip_export_server (<short commit>  <date>)"
std::string version_line();

// The build information block printed at start-up, without a final line
// break: the program's six values, the archive API client's six, the media
// client's commit.
std::string build_info_text();

}  // namespace exporting
