// BuildInfo: what the export client of this program was built from, fixed
// when the program is built (commit, code name, configuration, build
// number, branch and UTC build time).
#pragma once

#include <string>

struct BuildInfo {
  static std::string commit();       // 40 lower-case hex digits
  static std::string shortCommit();  // its first 7 digits
  static std::string name();         // the project's code name
  static std::string config();       // the build configuration
  static std::string number();       // decimal digits
  static std::string branch();
  static std::string date();  // e.g. 2024-03-01T10:00:00Z

  static std::wstring commitW();
  static std::wstring shortCommitW();
  static std::wstring nameW();
  static std::wstring configW();
  static std::wstring numberW();
  static std::wstring branchW();
  static std::wstring dateW();

  // One entry at level 3 in the process log, when one is installed.
  static void print();
};
