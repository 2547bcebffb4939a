// The configurator's window: the settings form, "SaveConfig", "Create XML"
// and "Close"; the closing questions when the event loop ends. The logic
// lives in ConfiguratorForm and CameraListExporter; what a save could not
// do is shown in one box. The Russian translation beside the program
// (camerasheettool_ru.qm, and Qt's own qtbase_ru.qm) is loaded when present.
#pragma once

#include <QMainWindow>
#include <QTranslator>
#include <memory>

#include "desktop/configurator/camera_list_exporter.h"
#include "desktop/configurator/configurator_form.h"

class QLineEdit;
class QSpinBox;
class QTabWidget;

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  QString publicAddress() const;
  QString login() const;
  QString password() const;
  QString rtspPort() const { return QStringLiteral("554"); }
  // How long "Create XML" waits for the database (CameraListExporter's
  // default unless set).
  void setDatabaseTimeoutMs(int ms) { databaseTimeoutMs_ = ms; }
  // Whether the form holds values the settings key does not (also after a
  // save that could not store them).
  bool hasUnsavedChanges() const;

 private slots:
  void on_pushButton_clicked();
  void on_pushButton_2_clicked();
  void on_pbSaveConfig_clicked();
  void beforeApplicationClose();
  void on_leLogin_textChanged(const QString& text);
  void on_lePassword_textChanged(const QString& text);

 private:
  void setupUi();
  void loadSettings();
  FormValues formValues() const;
  bool validateForm();

  QTranslator translator_;
  QTranslator qtTranslator_;
  ConfiguratorForm form_;
  QTabWidget* tabWidget_ = nullptr;
  QLineEdit* databaseAddress_ = nullptr;
  QSpinBox* databasePort_ = nullptr;
  QLineEdit* publicAddress_ = nullptr;
  QSpinBox* publicPort_ = nullptr;
  QLineEdit* login_ = nullptr;
  QLineEdit* password_ = nullptr;
  bool credentialsChanged_ = false;
  int databaseTimeoutMs_ = CameraListExporter::kDatabaseTimeoutMs;
};
