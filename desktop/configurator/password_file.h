// The HTTP server's password file: one user, rewritten by the web server's
// own htpasswd tool whenever the configurator saves changed credentials.
//
//   <install folder>/Apache24/bin/htpasswd          the tool
//   <install folder>/Apache24/passwords/file        the file
//
// The password reaches the tool on its standard input ("-i"), never on its
// command line; the hash is bcrypt ("-B"). The tool writes a new file in a
// private folder beside the old one, which replaces the old file only when
// the tool succeeded, readable by its owner and the web server's group.
// A login the file format cannot hold (":" or a control character) and a
// password with a line break (the tool reads one line) are refused before
// anything runs, as is a run without the tool or without the file's folder.
#pragma once

#include <QString>

enum class PasswordFileResult {
  kWritten,
  kBadLogin,
  kBadPassword,
  kToolMissing,    // no executable file at the tool's path
  kFolderMissing,  // the file's folder does not exist
  kToolFailed,     // could not run, or ended with an error
  kNotReplaced,    // the new file could not be put in place
};

// The tool's and the file's paths above, for messages that name them.
QString htpasswdPath(const QString& installFolder);
QString passwordFilePath(const QString& installFolder);

PasswordFileResult updateHtpasswd(const QString& installFolder, const QString& login,
                                  const QString& password, const QString& webServerGroup);
