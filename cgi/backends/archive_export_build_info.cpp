/*
 * Returns the values the build wrote into archive_export_build_values.h, each as UTF-8 text and as
 * a wide string converted with platform::utf8ToWide, and writes them all to the process log.
 */
#include "cgi/backends/archive_export_build_info.h"

// Written by the build (archive_export_build_values.h.in).
#include "archive_export_build_values.h"
#include "common/log.h"
#include "common/process_log.h"
#include "platform/text.h"

std::string BuildInfo::commit() { return kBuildCommit; }
// std::string::substr copies fewer than 7 characters if the commit is shorter, without throwing.
std::string BuildInfo::shortCommit() { return commit().substr(0, 7); }
std::string BuildInfo::name() { return kBuildName; }
std::string BuildInfo::config() { return kBuildConfig; }
std::string BuildInfo::number() { return kBuildNumber; }
std::string BuildInfo::branch() { return kBuildBranch; }
std::string BuildInfo::date() { return kBuildDate; }

std::wstring BuildInfo::commitW() { return platform::utf8ToWide(commit()); }
std::wstring BuildInfo::shortCommitW() { return platform::utf8ToWide(shortCommit()); }
std::wstring BuildInfo::nameW() { return platform::utf8ToWide(name()); }
std::wstring BuildInfo::configW() { return platform::utf8ToWide(config()); }
std::wstring BuildInfo::numberW() { return platform::utf8ToWide(number()); }
std::wstring BuildInfo::branchW() { return platform::utf8ToWide(branch()); }
std::wstring BuildInfo::dateW() { return platform::utf8ToWide(date()); }

// One logStream call gives one log entry, and the labels are padded to the same width so the
// values line up under each other.
void BuildInfo::print() {
  logStream(vr_util::Log::Info, "\n clip_export_client:", "\n    commit: ", commit(),
            "\n      name: ", name(), "\n    config: ", config(), "\n    number: ", number(),
            "\n    branch: ", branch(), "\n      date: ", date());
}
