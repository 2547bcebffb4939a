// The web server's group in the desktop tools' tests. Run as root, the
// tests give files to www-data, as the tools do. Another user cannot give a
// file to a group it is not in: desktop_test_main.cpp then names the user's
// own group in VELMO_WEB_GROUP, the tools use that one, and a case that
// checks the group says in its output that www-data itself was not checked.
#pragma once

#include <grp.h>
#include <unistd.h>

#include <QString>
#include <cstdio>
#include <cstdlib>

namespace test_support {

// Called by the tests' main before anything runs.
inline void useOwnGroupForWebServerWithoutRoot() {
  if (::geteuid() == 0) return;
  if (const group* own = ::getgrgid(::getegid())) setenv("VELMO_WEB_GROUP", own->gr_name, 1);
}

// The group files given to the web server get in this run.
inline QString webGroupChecked() {
  const char* group = std::getenv("VELMO_WEB_GROUP");
  if (group == nullptr || *group == '\0') return QStringLiteral("www-data");
  std::fprintf(stderr,
               "NOT CHECKED (needs root): the files go to the web server's group www-data; "
               "checked with the user's group %s instead\n",
               group);
  return QString::fromLocal8Bit(group);
}

}  // namespace test_support
