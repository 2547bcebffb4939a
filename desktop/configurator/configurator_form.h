// What the configurator's window edits, without the widgets: loading the
// settings key into the form's values, telling unsaved changes, checking
// the form and saving it.
//
// Defaults for missing values (this tool's): DataBaseServerAddr "127.0.0.1",
// DataBaseServerPort 8086, GlobalIPAddres "", GlobalPort 80, GlobalLogin
// "pelto", GlobalPassword the default password, InstallPath "".
//
// A save writes, in this order, GlobalPassword (stored form), GlobalLogin,
// GlobalPort, GlobalIPAddres, DataBaseServerAddr, DataBaseServerPort. Before
// that it rewrites the HTTP server's password file when the credentials were
// edited, and runs the configuration migration when the port changes (with
// the new port, before it is written). The key is limited to its owner and
// the web server's group before the password is written. What fails on the
// way is reported, as a text for the operator, and the rest goes on; but
// what a failed step stands for is not recorded as done: without the new
// password file the login and password are not written (the key and the web
// server keep one password), and without a successful migration the port
// is not written. The form then still differs from the key, and the next
// save tries again.
//
// Stored values whose file is damaged are not overwritten on a guess: a
// save replaces that file only after the operator was told
// (replaceDamagedOnSave), else it saves nothing and says so.
//
// A password must be Latin-1 text: the key stores its Latin-1 bytes (other
// characters become "?") while the password file would get UTF-8, and the
// web server and the export service would then know different passwords.
//
// REQUIRES: a QCoreApplication.
#pragma once

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <functional>

#include "desktop/configurator/password_file.h"
#include "desktop/configurator/tool_runs.h"
#include "platform/registry.h"

struct FormValues {
  QString databaseAddress;
  int databasePort = 8086;
  QString publicAddress;
  int publicPort = 80;
  QString login;
  QString password;
};

enum class FormProblem { kNone, kNoPublicAddress, kNoLogin, kPasswordNotLatin1 };

class ConfiguratorForm {
  Q_DECLARE_TR_FUNCTIONS(ConfiguratorForm)

 public:
  struct Tools {
    std::function<PasswordFileResult(const QString& installFolder, const QString& login,
                                     const QString& password)>
        updatePasswordFile;
    std::function<MigrationResult(const QString& installFolder, int port)> migrate;
  };

  explicit ConfiguratorForm(Tools tools,
                            platform::RegistryStore& store = platform::RegistryStore::instance());

  // What a load found of the stored values.
  enum class Stored {
    kRead,      // read (or none yet)
    kNoAccess,  // could not be read: no right to read them, a broken store
    kDamaged,   // their file is not a values file
  };

  // The key's values with this tool's defaults; *stored (when given) says
  // whether the defaults stand in for values that could not be read.
  FormValues load(Stored* stored = nullptr) const;
  // The file that holds the key's values, for the operator.
  QString storedFile() const;
  // Once the operator has been told that the stored values are damaged,
  // the next save replaces their file; until then a save refuses to.
  void replaceDamagedOnSave() { replaceDamaged_ = true; }
  // Whether the form holds values other than the key's (texts exactly).
  bool differs(const FormValues& values) const;
  static FormProblem validate(const FormValues& values);
  // False (nothing run or written) when the form does not validate. Each
  // thing that failed adds a sentence (translated) to *problems when
  // given; none is added when all went well.
  bool save(const FormValues& values, bool credentialsChanged, QStringList* problems = nullptr);

 private:
  Tools tools_;
  platform::RegistryStore& store_;
  bool replaceDamaged_ = false;
};
