/*
 * Builds the configurator window in code, fills its fields from ConfiguratorForm, and reaches
 * three buttons through the object names that connectSlotsByName matches to the on_<name>_<signal>
 * slots. SaveConfig validates the form and saves it through ConfiguratorForm. Create XML validates
 * the form and runs CameraListExporter inside the click handler. Close closes the window. Whether
 * changes are unsaved is found each time by comparing the fields with what the form holds as
 * stored, so a save that could not store everything still leaves changes reported. A close first
 * cancels a running export and then asks about saving; when the event loop is about to quit, the
 * program offers to start the launcher if it is not running.
 */
#include "desktop/configurator/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include "common/log_qt.h"
#include "common/process_log.h"
#include "desktop/common/dark_style.h"
#include "desktop/common/settings_key.h"
#include "desktop/common/tool_translation.h"
#include "desktop/configurator/camera_list_exporter.h"
#include "desktop/configurator/file_manager.h"
#include "desktop/configurator/password_file.h"
#include "desktop/configurator/tool_runs.h"

namespace {

// These are the tools ConfiguratorForm calls during a save. The password file update always uses
// the web server group named by SettingsKey, and migration is runConfigMigrator.
ConfiguratorForm::Tools realTools() {
  ConfiguratorForm::Tools tools;
  tools.updatePasswordFile = [](const QString& folder, const QString& login,
                                const QString& password) {
    return updateHtpasswd(folder, login, password, SettingsKey::webServerGroup());
  };
  tools.migrate = runConfigMigrator;
  return tools;
}

// Builds a right-aligned label for the left column of a form grid; its object name is what the
// tests look up.
QLabel* gridLabel(const char* name, const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  return label;
}

template <class W>
W* named(const char* name, QWidget* parent) {
  auto* widget = new W(parent);
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

// The range 1..65535 keeps every port valid. QSpinBox clamps values outside it, so setValue(70000)
// shows 65535.
QSpinBox* portBox(const char* name, int initial, QWidget* parent) {
  auto* box = named<QSpinBox>(name, parent);
  box->setRange(1, 65535);
  box->setValue(initial);
  return box;
}

}  // namespace

// The style and translators are installed before setupUi so the tr() texts it sets come out
// translated. loadSettings calls setText on login and password, which fires their textChanged
// slots through the names already connected. That is why credentialsChanged_ is reset afterwards:
// it should mean edits made by the operator only.
MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), form_(realTools()) {
  QApplication::setStyle(new DarkStyle);
  installRussianTranslation(translator_, QStringLiteral("camerasheettool"));
  installRussianTranslation(commonTranslator_, QStringLiteral("desktop_common"));
  installRussianTranslation(qtTranslator_, QStringLiteral("qtbase"));
  connect(qApp, &QCoreApplication::aboutToQuit, this, &MainWindow::beforeApplicationClose);
  setupUi();
  loadSettings();
  credentialsChanged_ = false;
}

MainWindow::~MainWindow() = default;

// Every widget and layout is parented as it is created, so Qt's parent chain owns and deletes them
// with the window.
void MainWindow::setupUi() {
  setObjectName("MainWindow");
  resize(712, 403);
  setWindowTitle(tr("Vireo http server configurator"));
  auto* central = named<QWidget>("centralWidget", this);
  auto* layout = new QVBoxLayout(central);
  layout->setObjectName("verticalLayout");
  layout->setSpacing(6);
  layout->setContentsMargins(11, 11, 11, 11);

  tabWidget_ = named<QTabWidget>("tabWidget", central);
  auto* database = named<QWidget>("tabDatabase2", tabWidget_);
  auto* databaseLayout = new QVBoxLayout(database);
  databaseLayout->setObjectName("verticalLayout_3");
  databaseLayout->setSpacing(6);
  databaseLayout->setContentsMargins(11, 11, 11, 11);
  auto* grid = new QGridLayout();
  grid->setObjectName("gridLayout");
  grid->setSpacing(6);
  databaseAddress_ = named<QLineEdit>("leDB_IPAddr", database);
  databasePort_ = portBox("sbDB_Port", 8086, database);
  grid->addWidget(gridLabel("label", tr("Server IP address:"), database), 1, 0);
  grid->addWidget(databaseAddress_, 1, 1);
  grid->addWidget(gridLabel("label_2", tr("Server port:"), database), 2, 0);
  grid->addWidget(databasePort_, 2, 1);
  grid->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 3, 0);
  grid->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), 2, 2);
  databaseLayout->addLayout(grid);
  tabWidget_->addTab(database, tr("Database parameters"));

  auto* internet = named<QWidget>("tabInternet", tabWidget_);
  auto* internetLayout = new QVBoxLayout(internet);
  internetLayout->setObjectName("verticalLayout_2");
  internetLayout->setSpacing(6);
  internetLayout->setContentsMargins(11, 11, 11, 11);
  auto* grid2 = new QGridLayout();
  grid2->setObjectName("gridLayout_2");
  grid2->setSpacing(6);
  publicAddress_ = named<QLineEdit>("leInternetIP", internet);
  publicPort_ = portBox("sbInternetPort", 80, internet);
  login_ = named<QLineEdit>("leLogin", internet);
  password_ = named<QLineEdit>("lePassword", internet);
  // Echo mode only hides the typed text; password() and formValues() still read it in clear.
  password_->setEchoMode(QLineEdit::Password);
  grid2->addWidget(gridLabel("label_3", tr("IP address:"), internet), 0, 0);
  grid2->addWidget(publicAddress_, 0, 2);
  grid2->addWidget(gridLabel("label_6", tr("Port:"), internet), 1, 0);
  grid2->addWidget(publicPort_, 1, 2);
  grid2->addWidget(gridLabel("label_4", tr("Login:"), internet), 2, 0);
  grid2->addWidget(login_, 2, 2);
  grid2->addWidget(gridLabel("label_5", tr("Password:"), internet), 3, 0);
  grid2->addWidget(password_, 3, 2);
  grid2->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), 3, 3);
  internetLayout->addLayout(grid2);
  internetLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
  tabWidget_->addTab(internet, tr("HTTP server parameters"));
  layout->addWidget(tabWidget_);

  auto* frame = named<QFrame>("frame", central);
  frame->setFrameShape(QFrame::StyledPanel);
  frame->setFrameShadow(QFrame::Raised);
  frame->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* buttons = new QHBoxLayout(frame);
  buttons->setObjectName("horizontalLayout");
  buttons->setSpacing(6);
  buttons->setContentsMargins(11, 11, 11, 11);
  buttons->addItem(new QSpacerItem(524, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  // The object names are what the slots are named after: pbSaveConfig is SaveConfig, pushButton is
  // Create XML and pushButton_2 is Close.
  for (const auto& [name, text] : {std::pair{"pbSaveConfig", tr("SaveConfig")},
                                   std::pair{"pushButton", tr("Create XML")},
                                   std::pair{"pushButton_2", tr("Close")}}) {
    auto* button = named<QPushButton>(name, frame);
    button->setText(text);
    buttons->addWidget(button);
  }
  layout->addWidget(frame);
  setCentralWidget(central);
  auto* menu = named<QMenuBar>("menuBar", this);
  menu->setGeometry(0, 0, 712, 26);
  setMenuBar(menu);
  // Starts on the database tab. validateForm switches to tab 1 itself, because every field it can
  // flag lives there.
  tabWidget_->setCurrentIndex(0);
  QMetaObject::connectSlotsByName(this);
}

QString MainWindow::publicAddress() const { return publicAddress_->text(); }
QString MainWindow::login() const { return login_->text(); }
QString MainWindow::password() const { return password_->text(); }

// Takes a snapshot of all six fields. validate, save and differs all judge this same set.
FormValues MainWindow::formValues() const {
  FormValues values;
  values.databaseAddress = databaseAddress_->text();
  values.databasePort = databasePort_->value();
  values.publicAddress = publicAddress_->text();
  values.publicPort = publicPort_->value();
  values.login = login_->text();
  values.password = password_->text();
  return values;
}

// load reports through stored how the read went; kRead stays if load leaves it unchanged. The
// fields receive the returned values in every case. A damaged file is marked for replacement only
// after the warning box has been dismissed, so a save can overwrite it only once the operator has
// been told.
void MainWindow::loadSettings() {
  ConfiguratorForm::Stored stored = ConfiguratorForm::Stored::kRead;
  const FormValues values = form_.load(&stored);
  if (stored == ConfiguratorForm::Stored::kNoAccess) {
    logStream(1, currentThreadId(), " @ ", "loadSettings", " @ ", "couldn't read the settings key ",
              SettingsKey::kPath);
    QMessageBox::warning(this, tr("Error"),
                         tr("The settings could not be read: no right to read the settings key "
                            "%1? The form shows the defaults; a save replaces the stored values.")
                             .arg(QString::fromLatin1(SettingsKey::kPath)));
  } else if (stored == ConfiguratorForm::Stored::kDamaged) {
    const QString file = form_.storedFile();
    logStream(1, currentThreadId(), " @ ", "loadSettings", " @ ",
              "the settings file is damaged: ", file);
    QMessageBox::warning(this, tr("Error"),
                         SettingsKey::damagedText(file) + " " +
                             tr("The form shows the defaults; a save replaces that file."));
    form_.replaceDamagedOnSave();
  }
  databaseAddress_->setText(values.databaseAddress);
  databasePort_->setValue(values.databasePort);
  publicAddress_->setText(values.publicAddress);
  publicPort_->setValue(values.publicPort);
  login_->setText(values.login);
  password_->setText(values.password);
}

// Each problem selects a message and the field to focus. Tab 1 is shown before setFocus so the
// focus lands on a visible widget. For example, the password "Жук" gives kPasswordNotLatin1: a
// warning, then tab 1 with the password field focused.
bool MainWindow::validateForm() {
  QString text;
  QLineEdit* field = nullptr;
  switch (ConfiguratorForm::validate(formValues())) {
    case FormProblem::kNone:
      return true;
    case FormProblem::kNoPublicAddress:
      text = tr("No internet addeess is provided!");
      field = publicAddress_;
      break;
    case FormProblem::kNoLogin:
      text = tr("No login is provided!");
      field = login_;
      break;
    case FormProblem::kPasswordNotLatin1:
      text = tr("The password may hold Latin letters, digits and signs only (Latin-1)!");
      field = password_;
      break;
  }
  QMessageBox::warning(this, tr("Error"), text);
  tabWidget_->setCurrentIndex(1);
  field->setFocus();
  return false;
}

void MainWindow::on_pushButton_clicked() {
  if (!validateForm()) return;
  CameraListExporter::Ui ui;
  // setOverrideCursor stacks, so each busy=true must be followed by a busy=false for the normal
  // cursor to return.
  ui.setBusy = [this](bool busy) {
    setEnabled(!busy);
    if (busy) {
      QApplication::setOverrideCursor(Qt::WaitCursor);
    } else {
      QApplication::restoreOverrideCursor();
    }
  };
  ui.showError = [this](const QString& title, const QString& text) {
    QMessageBox::critical(this, title, text);
  };
  ui.showFile = showInFileManager;
  ui.showNotice = [this](const QString& title, const QString& text) {
    QMessageBox::information(this, title, text);
  };
  // cancel lives on this function's stack. exportCancel_ exposes it so closeEvent can end the
  // export, and it is cleared after exportCameraList returns, before cancel is destroyed.
  TextCallCancel cancel;
  ui.cancel = &cancel;
  exportCancel_ = &cancel;
  // An empty listFolder_ means the program's own folder, where both the template and the list are
  // looked for.
  CameraListExporter exporter(
      listFolder_.isEmpty() ? QCoreApplication::applicationDirPath() : listFolder_, ui,
      databaseTimeoutMs_);
  exporter.exportCameraList({publicAddress(), login(), password(), rtspPort()},
                            databaseAddress_->text(), databasePort_->value(),
                            QStringLiteral("xml-schema.xml"));
  exportCancel_ = nullptr;
}

void MainWindow::on_pushButton_2_clicked() { close(); }

// credentialsChanged_ tells save whether the login or password was edited since loading. The
// result comes from differs rather than from problems, so a partial save returns false. Several
// problems share one box, separated by blank lines.
bool MainWindow::saveForm() {
  if (!validateForm()) return false;
  QStringList problems;
  form_.save(formValues(), credentialsChanged_, &problems);
  if (!problems.isEmpty()) QMessageBox::critical(this, tr("Error"), problems.join("\n\n"));
  return !hasUnsavedChanges();
}

void MainWindow::on_pbSaveConfig_clicked() { saveForm(); }

bool MainWindow::hasUnsavedChanges() const { return form_.differs(formValues()); }

// The export is cancelled before any box appears. In the && chain, the question is asked only when
// changes are unsaved, the save runs only on Yes, and the close is refused only when that save
// fails. No changes, or a "No", both reach accept.
void MainWindow::closeEvent(QCloseEvent* event) {
  // A running export ends without a box and without a file; the window
  // does not wait for what its work still has to let go of.
  if (exportCancel_ != nullptr) exportCancel_->cancel();
  if (hasUnsavedChanges() &&
      QMessageBox::question(this, QObject::tr("Unsaved changes"),
                            QObject::tr("Save parameters before quit?"),
                            QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes &&
      !saveForm()) {
    event->ignore();  // the edit stays in the form; its box said why
    return;
  }
  event->accept();
}

// Runs on aboutToQuit, connected in the constructor. The box has no parent because the window is
// already closed by then.
void MainWindow::beforeApplicationClose() {
  // Unsaved changes were settled when the window closed.
  if (!launcherRunning() &&
      QMessageBox::question(nullptr, QObject::tr("Start launcher"),
                            QObject::tr("Do you want to start the Vireo Integration Server?"),
                            QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes) {
    startLauncher(QCoreApplication::applicationDirPath());
  }
}

// Any text change sets the flag, including setText calls; the constructor clears it after
// loadSettings.
void MainWindow::on_leLogin_textChanged(const QString&) { credentialsChanged_ = true; }
void MainWindow::on_lePassword_textChanged(const QString&) { credentialsChanged_ = true; }
