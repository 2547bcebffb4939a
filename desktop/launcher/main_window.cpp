#include "desktop/launcher/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QEventLoop>
#include <QFile>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLocale>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSpacerItem>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <functional>
#include <optional>

#include "common/log_qt.h"
#include "common/process_log.h"
#include "desktop/common/dark_style.h"
#include "desktop/common/settings_key.h"
#include "desktop/common/tool_translation.h"
#include "desktop/launcher/process_end_watch.h"
#include "platform/process.h"

namespace {

// The state stays readable while the rows are disabled: its text keeps the
// enabled white (the style's disabled grey is lost on red and green).
const char* kRunningSheet =
    "QLabel { background-color : green;} QLabel:disabled { color : white; }";
const char* kStoppedSheet =
    "QLabel { background-color : red; } QLabel:disabled { color : white; }";
const char* kUnknownSheet =
    "QLabel { background-color : grey; } QLabel:disabled { color : white; }";

// A box shown while a button's wait cursor stands gets the ordinary one.
void showBox(QMessageBox::Icon icon, QWidget* window, const QString& title, const QString& text) {
  QApplication::setOverrideCursor(Qt::ArrowCursor);
  QMessageBox(icon, title, text, QMessageBox::Ok, window).exec();
  QApplication::restoreOverrideCursor();
}

// The warning goes to a box over the window unless the caller has its own;
// the export service's start begins its watch.
ServerControl::Config forWindow(ServerControl::Config config, QWidget* window,
                                std::function<void(uint32_t pid)> exportStarted) {
  if (!config.warn) {
    config.warn = [window](const QString& title, const QString& text) {
      showBox(QMessageBox::Warning, window, title, text);
    };
  }
  config.exportStarted = [exportStarted = std::move(exportStarted),
                          also = std::move(config.exportStarted)](uint32_t pid) {
    exportStarted(pid);
    if (also) also(pid);
  };
  return config;
}

// While starts and stops run: the rows and buttons are disabled, under the
// wait cursor. The window keeps painting and answering meanwhile (every
// wait runs in the event loop): the operator's clicks and keys reach the
// disabled buttons, which drop them (input a wait held back, the light
// server's call, is let through to them before they are enabled again),
// and «Закрыть», which closes as the window manager's close does: a close
// is held for the end of the action (closeEvent). Boxes have
// the window as parent, which stays enabled for them. *acting holds
// meanwhile.
class Busy {
 public:
  Busy(QWidget* controls, bool* acting)
      : controls_(controls), acting_(acting), focus_(controls->window()->focusWidget()) {
    *acting_ = true;
    controls_->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
  }
  ~Busy() {
    QCoreApplication::processEvents();
    controls_->setEnabled(true);
    // Disabled, the pressed button lost the focus: the keyboard goes on
    // from it.
    if (focus_ && focus_->isEnabled()) focus_->setFocus(Qt::OtherFocusReason);
    QApplication::restoreOverrideCursor();
    *acting_ = false;
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  QWidget* controls_;
  bool* acting_;
  QPointer<QWidget> focus_;
};

template <class W>
W* named(const char* name, const QString& text, QWidget* parent) {
  auto* widget = new W(text, parent);
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

}  // namespace

MainWindow::MainWindow(ServerControl::Config config, QWidget* parent)
    : QMainWindow(parent),
      control_(forWindow(config, this, [this](uint32_t pid) { watchExportService(pid); })),
      programFolder_(config.programFolder) {
  installRussianTranslation(commonTranslator_, QStringLiteral("desktop_common"));
  installRussianTranslation(qtTranslator_, QStringLiteral("qtbase"));
  QApplication::setStyle(new DarkStyle);
  setupUi();
  checkState(false);
  threads_->addItem(QString::fromUtf8("По умолчанию"));
  for (int i = 1; i <= QThread::idealThreadCount(); ++i) threads_->addItem(QString::number(i));
}

MainWindow::~MainWindow() = default;

// The starts take seconds (a failing service's more): they wait until the
// window is on the screen, so that the operator sees it at once and the
// outcome arrives in its rows.
void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (startAtOpenPending_ && windowHandle() != nullptr) windowHandle()->installEventFilter(this);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (startAtOpenPending_ && watched == windowHandle() && event->type() == QEvent::Expose &&
      windowHandle()->isExposed()) {
    startAtOpenPending_ = false;
    windowHandle()->removeEventFilter(this);
    // Under way from here: a close that comes before it begins waits for
    // it, as one during it does, and halts it before its first step.
    acting_ = true;
    // After this exposure has been drawn.
    QTimer::singleShot(0, this, &MainWindow::startAtOpen);
  }
  return QMainWindow::eventFilter(watched, event);
}

void MainWindow::startAtOpen() {
  {
    const Busy busy(rows_, &acting_);
    checkState(true);
  }
  refreshTimer_ = std::make_unique<QTimer>();
  refreshTimer_->setInterval(15000);
  connect(refreshTimer_.get(), &QTimer::timeout, this, qOverload<>(&MainWindow::checkState));
  refreshTimer_->start();
  startedAtOpen_ = true;
  if (!actionOver()) return;
  // Told once the servers have started, so that a box nobody answers holds
  // no start back.
  const QString damaged = control_.damagedSettingsFile();
  if (!damaged.isEmpty()) {
    logStream(1, currentThreadId(), " @ ", "MainWindow::startAtOpen", " @ ",
              "the settings file is damaged: ", damaged);
    showBox(QMessageBox::Warning, this, QString::fromUtf8("Ошибка"),
            SettingsKey::damagedText(damaged) +
                QString::fromUtf8(" Серверы запускаются со значениями по умолчанию; сохранение "
                                  "в окне «Настроить» заменит этот файл."));
  }
}

bool MainWindow::actionOver() {
  if (closeAsked_) {
    closeAsked_ = false;
    if (close()) return false;
  }
  if (exportEndPending_) {
    exportEndPending_ = false;
    if (exportWatch_) exportServiceEnded();
  }
  return true;
}

void MainWindow::setupUi() {
  setObjectName("MainWindow");
  setFixedSize(598, 302);
  setWindowTitle(QString::fromUtf8("ВЕЛМО "));
  auto* central = new QWidget(this);
  central->setObjectName("centralWidget");
  auto* layout = new QVBoxLayout(central);
  layout->setSpacing(6);
  layout->setContentsMargins(11, 11, 11, 11);
  // The rows, disabled while a start or stop runs; «Закрыть» below them is
  // not: it closes as the window manager's close does.
  rows_ = new QWidget(central);
  rows_->setObjectName("rows");
  auto* grid = new QGridLayout(rows_);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(6);
  grid->addItem(new QSpacerItem(40, 20, QSizePolicy::Fixed, QSizePolicy::Minimum), 0, 1);
  grid->addItem(new QSpacerItem(40, 20, QSizePolicy::Fixed, QSizePolicy::Minimum), 0, 3);
  grid->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), 1, 5);
  grid->addLayout(new QHBoxLayout(), 4, 5);
  struct Row {
    const char* label;
    const char* labelText;
    const char* state;
    const char* stateText;
    const char* button;
    const char* buttonText;
    QLabel** stateOut;
    QPushButton** buttonOut;
  };
  QPushButton* configButton = nullptr;
  const Row rows[] = {
      {"label", " Конфигурация сервера", "lbConfigState", "Не задана", "btConfigSet", "Настроить",
       &configState_, &configButton},
      {"label_2", "HTTP Сервер", "lbHttpState", "Не запущен", "btStartService", "Запуск", &httpState_,
       &httpButton_},
      {"label_3", "RTSP Сервер", "lbRtspState", "Не запущен", "pbStrtRTSP", "Запуск", &rtspState_,
       &rtspButton_},
      {"lbVRL", "Вирео Видео Сервер", "lbVRLState", "Не запущен", "pbVRLStart", "Запуск", &lightState_,
       &lightButton_},
      {"label_4", "Сервер экспорта", "lbArcState", "Не запущен", "pbArcStart", "Запуск", &exportState_,
       &exportButton_},
  };
  int row = 0;
  for (const Row& r : rows) {
    auto* label = named<QLabel>(r.label, QString::fromUtf8(r.labelText), rows_);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    *r.stateOut = named<QLabel>(r.state, QString::fromUtf8(r.stateText), rows_);
    (*r.stateOut)->setAlignment(Qt::AlignCenter);
    *r.buttonOut = named<QPushButton>(r.button, QString::fromUtf8(r.buttonText), rows_);
    grid->addWidget(label, row, 0);
    grid->addWidget(*r.stateOut, row, 2);
    grid->addWidget(*r.buttonOut, row, 4);
    ++row;
  }
  auto* threadsLabel = named<QLabel>("lblThreads", QString::fromUtf8("Кол-во потоков"), rows_);
  threadsLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  threads_ = new QComboBox(rows_);
  threads_->setObjectName("cmbThreads");
  grid->addWidget(threadsLabel, row, 0);
  grid->addWidget(threads_, row, 4);
  layout->addWidget(rows_);
  layout->addItem(new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Expanding));
  auto* frame = new QFrame(central);
  frame->setObjectName("frame");
  frame->setFrameShape(QFrame::StyledPanel);
  frame->setFrameShadow(QFrame::Raised);
  frame->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  frame->setMinimumHeight(35);
  auto* close = named<QPushButton>("btClose", QString::fromUtf8("Закрыть"), frame);
  close->setGeometry(480, 0, 93, 28);
  layout->addWidget(frame);
  setCentralWidget(central);
  auto* menu = new QMenuBar(this);
  menu->setObjectName("menuBar");
  menu->setFixedHeight(21);
  setMenuBar(menu);
  auto* status = new QStatusBar(this);
  status->setObjectName("statusBar");
  setStatusBar(status);
  QMetaObject::connectSlotsByName(this);
}

int MainWindow::threads() const {
  return threads_->currentIndex() > 0 ? threads_->currentText().toInt() : 0;
}

void MainWindow::showRow(QLabel* state, QPushButton* button, bool running) {
  state->setStyleSheet(QString::fromLatin1(running ? kRunningSheet : kStoppedSheet));
  state->setText(QString::fromUtf8(running ? " Запущен " : " Не запущен "));
  button->setText(QString::fromUtf8(running ? " Остановить " : " Запустить "));
}

void MainWindow::checkState(bool doStart) {
  const ServerControl::States states =
      control_.checkState(doStart, threads(), [this] { return closeAsked_; });
  configState_->setStyleSheet(QString::fromLatin1(states.configSet ? kRunningSheet : kStoppedSheet));
  configState_->setText(QString::fromUtf8(states.configSet ? " Задана " : " Не задана "));
  webRunning_ = states.web;
  exportRunning_ = states.exportService;
  lightRunning_ = states.light;
  streamRunning_ = states.stream;
  showRow(httpState_, httpButton_, webRunning_);
  // Not "not running" when it is not known (another user's service): the
  // reason stands in the state's tip and the status bar, and the button's
  // start says it.
  if (!states.webUnknown.isEmpty()) {
    httpState_->setStyleSheet(QString::fromLatin1(kUnknownSheet));
    httpState_->setText(QString::fromUtf8(" Не известно "));
  }
  httpState_->setToolTip(states.webUnknown);
  if (!states.webUnknown.isEmpty() || !webUnknown_.isEmpty()) {
    statusBar()->showMessage(states.webUnknown);
  }
  webUnknown_ = states.webUnknown;
  showRow(exportState_, exportButton_, exportRunning_);
  showRow(lightState_, lightButton_, lightRunning_);
  showRow(rtspState_, rtspButton_, streamRunning_);
}

void MainWindow::showStartFailure(bool started, const QString& server, const QString& why) {
  if (started) return;
  showBox(QMessageBox::Critical, this, QString::fromUtf8("Ошибка"),
          QString::fromUtf8("%1 не запущен.\n%2").arg(server, why));
}

void MainWindow::on_btStartService_clicked() {
  const bool starting = !webRunning_;
  QString why;
  bool running = false;
  {
    const Busy busy(rows_, &acting_);
    running = control_.startHTTPSrv(starting, &why);
    control_.pause(400);
    checkState();
  }
  if (starting) showStartFailure(running, QString::fromUtf8("HTTP Сервер"), why);
  actionOver();
}

void MainWindow::on_pbArcStart_clicked() {
  QString why;
  bool started = true;
  {
    const Busy busy(rows_, &acting_);
    if (exportRunning_) {
      exportWatch_.reset();  // its end is wanted now
      control_.stopProgram("clip_export_server.exe");
    } else {
      started = control_.startArcSrv(threads(), &why);
    }
    if (!started) {  // the start's box says why
      exportWatch_.reset();
      exportEndPending_ = false;
    }
    checkState();
  }
  showStartFailure(started, QString::fromUtf8("Сервер экспорта"), why);
  actionOver();
}

void MainWindow::watchExportService(uint32_t pid) {
  exportEndPending_ = false;
  exportWatch_ = std::make_unique<ProcessEndWatch>(pid);
  if (!exportWatch_->isValid()) {
    exportWatch_.reset();  // the 15 s refresh will tell
    return;
  }
  connect(exportWatch_.get(), &ProcessEndWatch::ended, this, &MainWindow::exportServiceEnded);
}

void MainWindow::exportServiceEnded() {
  if (acting_) {  // told once the action is over
    exportEndPending_ = true;
    return;
  }
  constexpr qint64 kSoonMs = 10000;
  const uint32_t pid = exportWatch_->pid();
  // As its reaping saw it: how it ended and how long it ran, from its own
  // start to its end.
  const std::optional<ServerControl::ProgramEnd> end = control_.programEnd(pid);
  const qint64 ran = end ? end->ranMs : exportWatch_->ranMs();
  exportWatch_.release()->deleteLater();  // its signal may still be running
  checkState();
  // An orderly end that a stop asked for (another window's) is no failure.
  const bool stopped = end && end->exit.exited && end->exit.exitCode == 0 &&
                       control_.stopAsked("clip_export_server.exe", pid);
  if (stopped) {
    logStream(3, currentThreadId(), " @ ", "MainWindow::exportServiceEnded", " @ ",
              "the export service ended after a stop asked of it");
  }
  if (ran < kSoonMs && !stopped) {
    const QString seconds = QLocale(QLocale::Russian).toString(ran / 1000.0, 'f', 1);
    const QString how =
        end ? ServerControl::howItEnded(end->exit, true) : QString::fromUtf8("остановился");
    showBox(QMessageBox::Critical, this, QString::fromUtf8("Ошибка"),
            QString::fromUtf8("Сервер экспорта %1 через %2 с после запуска.\n%3")
                .arg(how, seconds, control_.exportServiceLog(pid)));
  }
}

void MainWindow::on_pbVRLStart_clicked() {
  QString why;
  bool done = true;
  const bool stopping = lightRunning_;
  {
    const Busy busy(rows_, &acting_);
    done = stopping ? control_.stopVRLSrv(&why) : control_.startVRLSrv(&why);
    checkState();
  }
  if (!stopping) {
    showStartFailure(done, QString::fromUtf8("Вирео Видео Сервер"), why);
  } else if (!done && !why.isEmpty()) {
    showBox(QMessageBox::Critical, this, QString::fromUtf8("Ошибка"),
            QString::fromUtf8("Вирео Видео Сервер не остановлен.\n%1").arg(why));
  }
  actionOver();
}

void MainWindow::on_pbStrtRTSP_clicked() {
  QString why;
  bool started = true;
  {
    const Busy busy(rows_, &acting_);
    if (streamRunning_) {
      control_.stopProgram("stream_server.exe");
    } else {
      started = control_.startRTSPSrv(&why);
    }
    checkState();
  }
  showStartFailure(started, QString::fromUtf8("RTSP Сервер"), why);
  actionOver();
}

void MainWindow::on_btConfigSet_clicked() {
  const QString program = programFolder_ + "/CameraSheetTool";
  logStream(3, currentThreadId(), " @ ", "MainWindow::on_btConfigSet_clicked", " @ ", "execute: ",
            program);
  const std::string path = QFile::encodeName(program).toStdString();
  auto child = platform::ChildProcess::start(path, {path});
  if (!child) return;
  // The window takes no input until the configurator has ended, but keeps
  // painting: its end is awaited in the event loop.
  setEnabled(false);
  ProcessEndWatch end(static_cast<uint32_t>(child->pid()));
  if (end.isValid()) {
    QEventLoop loop;
    connect(&end, &ProcessEndWatch::ended, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
  }
  const bool ended = child->wait().has_value();  // at once when it has ended
  setEnabled(true);
  if (ended) checkState();
}

void MainWindow::on_btClose_clicked() { close(); }

void MainWindow::closeEvent(QCloseEvent* event) {
  // Asked once the step under way is over (actionOver), never inside it:
  // a question and stops inside a start's wait would let the start go on
  // after them.
  if (acting_) {
    closeAsked_ = true;
    event->ignore();
    return;
  }
  QMessageBox box(QMessageBox::Question, tr("Закрытие"),
                  QString::fromUtf8("Остановить серверные приложения при выходе?"),
                  QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
  box.setWindowTitle(QString::fromUtf8("Закрытие"));
  // With their keys (Alt+Д, Alt+Н, Alt+О), as the configurator's boxes.
  box.setButtonText(QMessageBox::Yes, QString::fromUtf8("&Да"));
  box.setButtonText(QMessageBox::No, QString::fromUtf8("&Нет"));
  box.setButtonText(QMessageBox::Cancel, QString::fromUtf8("&Отмена"));
  box.setDefaultButton(QMessageBox::Yes);
  const int answer = box.exec();
  if (answer == QMessageBox::Cancel) {
    event->ignore();
    return;
  }
  if (answer == QMessageBox::Yes) {
    exportWatch_.reset();
    const Busy busy(rows_, &acting_);
    control_.stopProgram("stream_server.exe");
    control_.stopProgram("clip_export_server.exe");
  }
  closeAsked_ = false;  // a close that came during the stops is this one
  exportEndPending_ = false;
  event->accept();
}
