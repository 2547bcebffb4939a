/*
 * Builds the version line and the start-up build block from the values fixed in build_values.h.
 */
#include "export_server/build_info.h"

#include "build_values.h"

namespace exporting {

namespace {

std::string six_lines() {
  return std::string("\n    commit: ") + kBuildCommit + "\n      name: " + kBuildName +
         "\n    config: " + kBuildConfig + "\n    number: " + kBuildNumber +
         "\n    branch: " + kBuildBranch + "\n      date: " + kBuildDate;
}

}  // namespace

std::string build_commit() { return kBuildCommit; }

// substr returns the whole commit when it is shorter than seven characters.
std::string build_short_commit() { return build_commit().substr(0, 7); }

std::string version_line() {
  return "clip_export_server (" + build_short_commit() + "  " + kBuildDate + ")";
}

std::string build_info_text() {
  // The api_client block repeats the program's six values and the media client shows only the same
  // commit, since all three share one build.
  return "clip_export_server:" + six_lines() + "\n api_client:" + six_lines() +
         "\n media_client:" + "\n    commit: " + kBuildCommit;
}

}  // namespace exporting
