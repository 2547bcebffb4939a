// The configurator's window: the settings form, "SaveConfig", "Create XML"
// and "Close". The logic lives in ConfiguratorForm and CameraListExporter;
// what a save could not do is shown in one box. The Russian translations
// beside the program (tool_translation.h) are loaded when present.
//
// Closing the window with unsaved changes asks whether to save them while
// the form is still shown; a save that fails there keeps the window open
// with the edit in it, so only the operator's "No" closes without saving.
// A close while "Create XML" runs ends its work (the call, the parse, the
// file) and closes as any close does, without waiting for that work to
// have let go of what it holds. When the event loop ends, the program offers to start the
// launcher.
#pragma once

#include <QMainWindow>
#include <QTranslator>
#include <memory>

#include "desktop/common/text_call.h"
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
  // Where "Create XML" finds its template and writes the list (the
  // program's folder unless set).
  void setListFolder(const QString& folder) { listFolder_ = folder; }
  // Whether the form holds values the settings key does not (also after a
  // save that could not store them).
  bool hasUnsavedChanges() const;

 protected:
  void closeEvent(QCloseEvent* event) override;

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
  // True when the form's values are all stored afterwards.
  bool saveForm();

  QTranslator translator_;
  QTranslator commonTranslator_;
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
  QString listFolder_;
  // Set while "Create XML" runs: a close ends its work.
  TextCallCancel* exportCancel_ = nullptr;
};
