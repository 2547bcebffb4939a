/*
 * Replaces the HTTP server's one-user password file by running htpasswd on a new file in a scratch
 * folder, then renaming that file over the old one. updateHtpasswd checks the login, the password,
 * the tool and the folder in that order. Each refusal returns before anything runs or is written,
 * and every failure is logged through logLine. The tool runs off the calling thread, and
 * limitToWebGroup sets the new file's mode and group before the rename.
 */
#include "desktop/configurator/password_file.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "common/log_qt.h"
#include "common/process_log.h"
#include "desktop/common/off_thread.h"
#include "platform/program_input.h"

namespace {

// Code units below 0x20 and DEL (0x7f) count, so a tab (0x09) in a login is refused; characters
// above 0x7f pass.
bool hasControlCharacter(const QString& text) {
  for (const QChar c : text) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) return true;
  }
  return false;
}

void logLine(int level, const QString& text) {
  logStream(level, currentThreadId(), " @ ", "updateHtpasswd", " @ ", text);
}

// Owner read-write, the web server's group read; the owner alone when the
// group is unknown.
bool limitToWebGroup(const QByteArray& path, const QString& group) {
  const struct group* entry = getgrnam(group.toLocal8Bit().constData());
  if (entry == nullptr) return ::chmod(path.constData(), 0600) == 0;
  // Mode 0600 comes first, so the file is never group-readable while it still has its creation
  // group; only after chown does the group read bit get added. The && chain stops at the first
  // call that fails.
  return ::chmod(path.constData(), 0600) == 0 &&
         ::chown(path.constData(), static_cast<uid_t>(-1), entry->gr_gid) == 0 &&
         ::chmod(path.constData(), 0640) == 0;
}

}  // namespace

QString htpasswdPath(const QString& installFolder) {
  return installFolder + "/Apache24/bin/htpasswd";
}

QString passwordFilePath(const QString& installFolder) {
  return installFolder + "/Apache24/passwords/file";
}

PasswordFileResult updateHtpasswd(const QString& installFolder, const QString& login,
                                  const QString& password, const QString& webServerGroup) {
  if (login.isEmpty() || login.contains(QLatin1Char(':')) || hasControlCharacter(login)) {
    logLine(2, "login refused for the password file: " + login);
    return PasswordFileResult::kBadLogin;
  }
  if (password.contains(QLatin1Char('\n')) || password.contains(QLatin1Char('\r'))) {
    logLine(2, "password with a line break refused for the password file");
    return PasswordFileResult::kBadPassword;
  }
  const QString tool = htpasswdPath(installFolder);
  const QString target = passwordFilePath(installFolder);
  // isExecutable is also true for a searchable folder, hence the isDir check.
  if (!QFileInfo(tool).isExecutable() || QFileInfo(tool).isDir()) {
    logLine(1, "no htpasswd; the password file is left as it was: " + tool);
    return PasswordFileResult::kToolMissing;
  }
  if (!QFileInfo(QFileInfo(target).absolutePath()).isDir()) {
    logLine(1, "no folder for the password file: " + QFileInfo(target).absolutePath());
    return PasswordFileResult::kFolderMissing;
  }
  // The scratch folder sits in the target's own folder, so the rename stays on one file system.
  // QTemporaryDir fills in the XXXXXX and removes the folder, with anything left in it, on every
  // return path.
  QTemporaryDir scratch(QFileInfo(target).absolutePath() + "/.htpasswd-XXXXXX");
  if (!scratch.isValid()) {
    logLine(1, "no folder for the new password file beside " + target);
    return PasswordFileResult::kNotReplaced;
  }
  const QString fresh = scratch.filePath("file");
  logLine(3, "execute: " + tool + " -i -c -B " + fresh + " " + login);
  // The tool hashes with bcrypt, which takes a while: the window keeps
  // answering meanwhile.
  std::optional<platform::ProcessExit> exit;
  // exit is read only after runOffThread returns; an empty exit means the tool could not be run.
  // The added newline ends the one line the tool reads.
  runOffThread([&] {
    exit = platform::runWithInput(
        QFile::encodeName(tool).toStdString(),
        {QFile::encodeName(tool).toStdString(), "-i", "-c", "-B",
         QFile::encodeName(fresh).toStdString(), login.toUtf8().toStdString()},
        (password + "\n").toUtf8().toStdString());
  });
  // The new file's existence is checked as well as the exit code, so a zero exit that wrote
  // nothing still counts as kToolFailed.
  if (!exit || !exit->exited || exit->exitCode != 0 || !QFile::exists(fresh)) {
    logLine(1, "htpasswd failed; the password file is left as it was: " + tool);
    return PasswordFileResult::kToolFailed;
  }
  const QByteArray freshPath = QFile::encodeName(fresh);
  // A failed permission change skips the rename and leaves the old file as it was. After a rename
  // the scratch folder is empty, so its removal leaves only the new file.
  if (!limitToWebGroup(freshPath, webServerGroup) ||
      ::rename(freshPath.constData(), QFile::encodeName(target).constData()) != 0) {
    logLine(1, "couldn't replace the password file " + target);
    return PasswordFileResult::kNotReplaced;
  }
  return PasswordFileResult::kWritten;
}
