#include "desktop/configurator/configurator_form.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/log_qt.h"
#include "common/process_log.h"
#include "desktop/common/settings_key.h"

namespace sv = settings_values;

ConfiguratorForm::ConfiguratorForm(Tools tools, platform::RegistryStore& store)
    : tools_(std::move(tools)), store_(store) {}

FormValues ConfiguratorForm::load() const {
  const SettingsKey key(store_);
  FormValues values;
  values.databaseAddress = key.text(sv::kDataBaseServerAddr, QStringLiteral("127.0.0.1"));
  values.databasePort = key.number(sv::kDataBaseServerPort, 8086);
  values.publicAddress = key.text(sv::kGlobalIPAddres, QString());
  values.publicPort = key.number(sv::kGlobalPort, 80);
  values.login = key.text(sv::kGlobalLogin, QStringLiteral("pelto"));
  values.password = key.password();
  return values;
}

bool ConfiguratorForm::differs(const FormValues& values) const {
  const FormValues stored = load();
  return values.databaseAddress != stored.databaseAddress ||
         values.databasePort != stored.databasePort ||
         values.publicAddress != stored.publicAddress || values.publicPort != stored.publicPort ||
         values.login != stored.login || values.password != stored.password;
}

FormProblem ConfiguratorForm::validate(const FormValues& values) {
  if (values.publicAddress.isEmpty()) return FormProblem::kNoPublicAddress;
  if (values.login.isEmpty()) return FormProblem::kNoLogin;
  return FormProblem::kNone;
}

bool ConfiguratorForm::save(const FormValues& values, bool credentialsChanged) {
  if (validate(values) != FormProblem::kNone) return false;
  SettingsKey key(store_);
  const QString installFolder = key.text(sv::kInstallPath, QString());
  if (credentialsChanged) tools_.updatePasswordFile(installFolder, values.login, values.password);
  if (values.publicPort != key.number(sv::kGlobalPort, 80)) {
    tools_.migrate(installFolder, values.publicPort);
  }
  if (!key.limitReaders()) {
    logStream(2, currentThreadId(), " @ ", "saveConfig", " @ ",
              "couldn't limit the readers of the settings key: ", std::strerror(errno));
  }
  key.setPassword(values.password);
  key.setText(sv::kGlobalLogin, values.login);
  key.setNumber(sv::kGlobalPort, values.publicPort);
  key.setText(sv::kGlobalIPAddres, values.publicAddress);
  key.setText(sv::kDataBaseServerAddr, values.databaseAddress);
  key.setNumber(sv::kDataBaseServerPort, values.databasePort);
  key.sync();
  return true;
}
