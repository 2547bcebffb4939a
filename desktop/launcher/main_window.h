// The launcher's window: one row per server with its state and a toggle
// button, the configurator button, the export threads and "Закрыть". The
// work is ServerControl's; this shows its states, its warning (in a box,
// unless the config brings its own `warn`) and, when a start button's
// server does not run afterwards, a box saying why; a damaged settings file
// is named in a box once the start when it opens is over. While the configurator
// it starts runs, the window takes no input but keeps painting; while a start
// or stop runs (the start when it opens included), its rows and buttons are
// disabled and it keeps painting, the boxes coming once the action is over.
// A close that comes meanwhile (the window manager's, Alt+F4, «Закрыть»,
// which stays usable) waits for the step under way: no later step runs, and
// the close question is asked once the action is over. While the
// configurator runs the whole window is disabled, «Закрыть» with it, and a
// close of the window manager's is taken once the configurator has ended.
// The shared
// texts and Qt's own are loaded from their Russian translations
// (tool_translation.h).
#pragma once

#include <QMainWindow>
#include <QTranslator>
#include <memory>

#include "desktop/launcher/server_control.h"

class ProcessEndWatch;
class QComboBox;
class QLabel;
class QPushButton;
class QTimer;

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  // Shows the servers' states; once the window is first on the screen, it
  // starts every server that does not run (the rows then show the outcome),
  // and from then on refreshes every 15 seconds.
  explicit MainWindow(ServerControl::Config config, QWidget* parent = nullptr);
  ~MainWindow() override;

  // Whether the start when the window opened, and its box, are over.
  bool startedAtOpen() const { return startedAtOpen_; }

 public slots:
  void checkState(bool doStart);
  void checkState() { checkState(false); }

 private slots:
  void on_btConfigSet_clicked();
  void on_btClose_clicked();
  void on_btStartService_clicked();
  void on_pbStrtRTSP_clicked();
  void on_pbVRLStart_clicked();
  void on_pbArcStart_clicked();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void setupUi();
  int threads() const;
  void showRow(QLabel* state, QPushButton* button, bool running);
  void showStartFailure(bool started, const QString& server, const QString& why);
  // Watches the export service this window started (from its start on):
  // its end refreshes the rows at once and, soon after the start, says why
  // in a box; an end during an action is told once the action is over.
  void watchExportService(uint32_t pid);
  void exportServiceEnded();
  void startAtOpen();
  // What waited for the action that is over: the close question, then an
  // end of the export service. False when the window has closed.
  bool actionOver();

  QTranslator commonTranslator_;
  QTranslator qtTranslator_;
  ServerControl control_;
  QString programFolder_;
  std::unique_ptr<QTimer> refreshTimer_;
  std::unique_ptr<ProcessEndWatch> exportWatch_;
  bool webRunning_ = false;
  bool lightRunning_ = false;
  bool streamRunning_ = false;
  bool exportRunning_ = false;
  QString webUnknown_;  // why the web service's state could not be read
  QLabel* configState_ = nullptr;
  QLabel* httpState_ = nullptr;
  QLabel* rtspState_ = nullptr;
  QLabel* lightState_ = nullptr;
  QLabel* exportState_ = nullptr;
  QPushButton* httpButton_ = nullptr;
  QPushButton* rtspButton_ = nullptr;
  QPushButton* lightButton_ = nullptr;
  QPushButton* exportButton_ = nullptr;
  QComboBox* threads_ = nullptr;
  QWidget* rows_ = nullptr;  // every row and the threads box
  bool startAtOpenPending_ = true;
  bool startedAtOpen_ = false;
  bool acting_ = false;            // a start or stop runs
  bool closeAsked_ = false;        // a close came while it ran
  bool exportEndPending_ = false;  // the export service ended while it ran
};
