// The configurator's window as the operator uses it, in the Russian of its
// translation (built beside the tests): its buttons pressed with QTest, its
// boxes answered (tests/support/message_boxes.h). The window works on the
// process's own registry store, a temporary one (desktop_test_main.cpp).
#include "desktop/configurator/main_window.h"

#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <QWindow>
#include <QtTest/QTest>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "desktop/configurator/camera_list_exporter.h"
#include "desktop/configurator/xml_doc.h"
#include "platform/registry.h"
#include "tests/desktop/closing_peer.h"
#include "tests/support/answer_watch.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/message_boxes.h"
#include "tests/support/mounts.h"
#include "tests/support/test_support.h"
#include "tests/support/xmlrpc_standin.h"

namespace {

using test_support::MessageBoxAnswers;
using test_support::ReadOnlyMount;
using test_support::XmlRpcStandIn;

const std::wstring kVelmo = L"HKLM\\SOFTWARE\\WOW6432Node\\VELMO";
const std::wstring kKey = kVelmo + L"\\KMTR";

class ConfiguratorWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    store().removeKey(kVelmo);
    install_ = QString::fromStdString(dir_.file("install"));  // without htpasswd
    store().set(kKey, L"InstallPath", platform::regString(install_.toStdWString()));
    QApplication::setQuitOnLastWindowClosed(false);  // no event loop to end here
    window_ = std::make_unique<MainWindow>();
    window_->show();
  }

  static platform::RegistryStore& store() { return platform::RegistryStore::instance(); }

  template <class W>
  W* child(const char* name) const {
    return window_->findChild<W*>(QString::fromLatin1(name));
  }

  void press(const char* button) { QTest::mouseClick(child<QPushButton>(button), Qt::LeftButton); }

  QString stored(const wchar_t* name) const {
    const auto value = store().get(kKey, name);
    return value ? QString::fromStdWString(platform::regValueText(*value)) : QStringLiteral("none");
  }

  static std::string registryRoot() { return std::getenv("VELMO_REGISTRY_ROOT"); }

  test_support::TempDir dir_;
  QString install_;
  std::unique_ptr<ReadOnlyMount> readOnly_;
  std::unique_ptr<test_support::SmallFileSystem> full_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(ConfiguratorWindow, SpeaksRussian) {
  EXPECT_EQ(window_->windowTitle(), QString::fromUtf8("Настройка HTTP-сервера Вирео"));
  EXPECT_EQ(child<QTabWidget>("tabWidget")->tabText(1),
            QString::fromUtf8("Параметры HTTP-сервера"));
  EXPECT_EQ(child<QPushButton>("pbSaveConfig")->text(), QString::fromUtf8("Сохранить"));
  EXPECT_EQ(child<QPushButton>("pushButton_2")->text(), QString::fromUtf8("Закрыть"));
  // The field labels end with a colon, as "IP-адрес:" and "Порт:" do.
  for (const auto& [label, text] :
       {std::pair{"label_4", "Логин:"}, std::pair{"label_5", "Пароль:"}}) {
    EXPECT_EQ(child<QLabel>(label)->text(), QString::fromUtf8(text));
  }
}

// A save that fails on the way says what failed, in one box, and records
// nothing it stands for: the form still differs from the key, so closing
// asks again and the next save tries again. A save asked for at Close that
// fails keeps the window open with the edit in it. Tools that run long
// leave the window answering (its timer ticks on).
TEST_F(ConfiguratorWindow, FailedSavesSayWhyAndKeepTheEdit) {
  const QString migrator = install_ + "/ServerModules/config_migrator";
  struct Case {
    const char* name;
    std::function<void()> prepare;  // the install folder and the edit
    QString box;
    std::function<void()> mend;  // what makes the next save succeed
    const char* button = "pbSaveConfig";
  };
  auto installMigrator = [&] {
    ASSERT_TRUE(QDir().mkpath(install_ + "/ServerModules"));
    QFile::remove(migrator);
    ASSERT_TRUE(QFile::copy(VELMO_SOURCE_DIR_DEFAULT "/tests/desktop/config_migrator_standin.py",
                            migrator));
    QFile::setPermissions(migrator, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
  };
  auto installHtpasswd = [&] {
    ASSERT_TRUE(QDir().mkpath(install_ + "/Apache24/bin"));
    ASSERT_TRUE(QFile::copy("/usr/bin/htpasswd", install_ + "/Apache24/bin/htpasswd"));
  };
  const QString valuesFile = QString::fromStdString(store().valuesFile(kKey));
  const Case cases[] = {
      {"read-only store",
       [&] {
         child<QLineEdit>("leInternetIP")->setText("192.0.2.2");
         readOnly_ = std::make_unique<ReadOnlyMount>(registryRoot());
       },
       QString::fromUtf8("Ошибка: Не удалось ограничить доступ к ключу настроек владельцем и "
                         "группой веб-сервера: файловая система только для чтения (Read-only file "
                         "system).\n\n"
                         "Настройки не сохранены: не удалось записать файл %1 ключа настроек "
                         "HKEY_LOCAL_MACHINE\\SOFTWARE\\VELMO\\KMTR: файловая система только для "
                         "чтения (Read-only file system).")
           .arg(valuesFile),
       [&] { readOnly_.reset(); }},
      {"full store",
       [&] {
         child<QLineEdit>("leInternetIP")->setText("192.0.2.2");
         // The store's files on a small file system of their own, full.
         const std::string copy = dir_.file("store-copy");
         std::filesystem::copy(registryRoot(), copy, std::filesystem::copy_options::recursive);
         full_ = std::make_unique<test_support::SmallFileSystem>(registryRoot());
         std::filesystem::copy(copy, registryRoot(), std::filesystem::copy_options::recursive);
         full_->fill();
       },
       QString::fromUtf8("Ошибка: Настройки не сохранены: не удалось записать файл %1 ключа "
                         "настроек HKEY_LOCAL_MACHINE\\SOFTWARE\\VELMO\\KMTR: на диске нет места "
                         "(No space left on device).")
           .arg(valuesFile),
       [&] { full_.reset(); }},
      {"missing migrator", [&] { child<QSpinBox>("sbInternetPort")->setValue(8080); },
       QString::fromUtf8("Ошибка: Конфигурация не перенесена на новый порт 8080: нет программы "
                         "%1. Порт остаётся 80.")
           .arg(migrator),
       installMigrator},
      {"migrator exit 3",
       [&] {
         installMigrator();
         setenv("VELMO_STANDIN_EXIT", "3", 1);
         setenv("VELMO_STANDIN_SLEEP", "4", 1);
         child<QSpinBox>("sbInternetPort")->setValue(8080);
       },
       QString::fromUtf8("Ошибка: Конфигурация не перенесена на новый порт 8080: %1 завершилась "
                         "с кодом 3. Порт остаётся 80.")
           .arg(migrator),
       [] {
         unsetenv("VELMO_STANDIN_EXIT");
         unsetenv("VELMO_STANDIN_SLEEP");
       }},
      {"missing password folder",
       [&] {
         installHtpasswd();
         QTest::keyClicks(child<QLineEdit>("leLogin"), "x");
       },
       QString::fromUtf8("Ошибка: Файл паролей веб-сервера не записан: его папка "
                         "%1/Apache24/passwords не существует. Логин и пароль тоже не сохранены.")
           .arg(install_),
       [&] { ASSERT_TRUE(QDir().mkpath(install_ + "/Apache24/passwords")); }},
      {"failed save at Close", [&] { child<QSpinBox>("sbInternetPort")->setValue(8080); },
       QString::fromUtf8("Несохранённые изменения: Сохранить параметры перед выходом?|"
                         "Ошибка: Конфигурация не перенесена на новый порт 8080: нет программы "
                         "%1. Порт остаётся 80.")
           .arg(migrator),
       installMigrator, "pushButton_2"},
  };
  const std::string record = dir_.file("record");
  setenv("VELMO_STANDIN_RECORD", record.c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(install_).removeRecursively();
    store().removeKey(kVelmo);
    store().set(kKey, L"InstallPath", platform::regString(install_.toStdWString()));
    store().set(kKey, L"GlobalIPAddres", platform::regString(L"192.0.2.1"));
    window_ = std::make_unique<MainWindow>();
    window_->show();
    ASSERT_FALSE(window_->hasUnsavedChanges());
    c.prepare();
    {
      test_support::AnswerWatch watch;
      MessageBoxAnswers boxes({QMessageBox::Yes});  // to the question at Close
      press(c.button);
      EXPECT_EQ(boxes.seen().join("|").toStdString(), c.box.toStdString());
      // A blocking wait for the 4 s migration would show as a gap of 4 s.
      EXPECT_LT(watch.longestGapMs(), 2000) << "the window stopped answering";
    }
    EXPECT_TRUE(window_->isVisible());
    EXPECT_TRUE(window_->hasUnsavedChanges());
    c.mend();
    EXPECT_TRUE(window_->hasUnsavedChanges());
    MessageBoxAnswers boxes;
    press("pbSaveConfig");
    EXPECT_EQ(boxes.seen().join("|").toStdString(), "");
    EXPECT_FALSE(window_->hasUnsavedChanges());
  }
  unsetenv("VELMO_STANDIN_RECORD");
  // The retried migration ran with the new port.
  EXPECT_EQ(test_support::readFile(record), (install_ + "\n8080\n\n").repeated(4).toStdString());
}

TEST_F(ConfiguratorWindow, UnreadableSettingsAreSaidAtStart) {
  // A folder where the key's values file belongs: it cannot be read.
  window_.reset();
  const std::string values = store().valuesFile(kKey);
  std::filesystem::remove(values);
  std::filesystem::create_directories(values);
  MessageBoxAnswers boxes;
  window_ = std::make_unique<MainWindow>();
  std::filesystem::remove(values);
  EXPECT_EQ(boxes.seen().join("|").toStdString(),
            QString::fromUtf8("Ошибка: Настройки не прочитаны: нет прав на чтение ключа настроек "
                              "HKEY_LOCAL_MACHINE\\SOFTWARE\\VELMO\\KMTR? В форме значения по "
                              "умолчанию; сохранение заменит сохранённые значения.")
                .toStdString());
  EXPECT_EQ(child<QLineEdit>("leLogin")->text(), QStringLiteral("pelto"));
}

TEST_F(ConfiguratorWindow, APasswordOutsideLatin1IsRefused) {
  child<QLineEdit>("leInternetIP")->setText("192.0.2.1");
  child<QLineEdit>("lePassword")->setText(QString::fromUtf8("Жук"));
  child<QTabWidget>("tabWidget")->setCurrentIndex(0);
  MessageBoxAnswers boxes;
  press("pbSaveConfig");
  EXPECT_EQ(boxes.seen(),
            QStringList{QString::fromUtf8("Ошибка: Пароль может содержать только латинские буквы, "
                                          "цифры и знаки (Latin-1)!")});
  EXPECT_EQ(child<QTabWidget>("tabWidget")->currentIndex(), 1);
  EXPECT_EQ(window_->focusWidget(), child<QLineEdit>("lePassword"));
  EXPECT_EQ(stored(L"GlobalPassword"), QStringLiteral("none"));
}

// A fault answer of the database with this faultString.
std::string faultAnswer(const std::string& reason) {
  return "<?xml version=\"1.0\"?><methodResponse><fault><value><struct><member><name>faultCode"
         "</name><value><int>4</int></value></member><member><name>faultString</name><value>"
         "<string>" +
         reason + "</string></value></member></struct></value></fault></methodResponse>";
}

// "Create XML" ends every database call within its time-out with one box
// that says what failed and why, in one sentence each. The window keeps
// answering meanwhile: the call, the parse and the file are off its thread
// (how long it may stop at most is measured by tests/bench/gui_freeze; here
// a freeze as long as a whole call is caught).
TEST_F(ConfiguratorWindow, DatabaseCallsEndWithABoxThatSaysWhatFailed) {
  // The silent database's time-out; the others answer, also 131 MB under
  // AddressSanitizer on a loaded machine, well within the longer one.
  constexpr int kShortTimeoutMs = 2500;
  // An answer that begins and stalls: its beginning arrives well within it,
  // however loaded the machine.
  constexpr int kBegunTimeoutMs = 10000;
  constexpr int kLongTimeoutMs = 60000;
  constexpr int kMB = 1000 * 1000;
  const QString badSettings = "<Camera><Model>VX-2</Camera>";
  XmlDoc probe;
  ASSERT_FALSE(probe.loadFromString(badSettings));
  const QString folder = QString::fromStdString(dir_.file("list"));
  ASSERT_TRUE(QDir().mkpath(folder));
  window_->setListFolder(folder);
  const QString output = folder + "/" + CameraListExporter::kOutputName;
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<value>";
  // An array where the text belongs: 131 MB of small elements.
  std::string array = "<?xml version=\"1.0\"?><methodResponse><params><param><value><array><data>";
  const std::string element = "<value><i4>1</i4></value>";
  array.reserve(131 * kMB + 128);
  while (array.size() < 131 * kMB) array += element;
  array += "</data></array></value></param></params></methodResponse>";
  struct Case {
    const char* name;
    std::string body;  // empty: the database never answers
    QString box;       // %1: host and port
    XmlRpcStandIn::Length length = XmlRpcStandIn::Length::kAnnounced;
    std::string status = "200 OK";
    bool holdOpen = false;  // the connection stays open after the body
  };
  const std::string halfTable = XmlRpcStandIn::answer("1;+;GIndex;-;Name;+;1;-;Gate;+;");
  const QString halfSize = QString::number(halfTable.size());
  Case cases[] = {
      {"silent database", "",
       QString::fromUtf8("Ошибка: Сервер базы данных %1 не ответил за 2,5 с; список камер не "
                         "записан.")},
      {"answer begun, not finished in time", halfTable,
       QString::fromUtf8("Ошибка: Сервер базы данных %1 не закончил ответ за 10 с; список камер "
                         "не записан."),
       XmlRpcStandIn::Length::kCutHalfWay, "200 OK", true},
      {"HTTP 500", "<html><body>Internal error</body></html>",
       QString::fromUtf8("Ошибка: Сервер базы данных %1 ответил кодом HTTP 500 Internal Server "
                         "Error; список камер не записан."),
       XmlRpcStandIn::Length::kAnnounced, "500 Internal Server Error"},
      {"answer broken off half-way, Content-Length longer than the body", halfTable,
       QString::fromUtf8("Ошибка: Ответ сервера базы данных %1 оборвался после %3 из объявленных "
                         "%4 байт; список камер не записан.")
           .replace("%3", halfSize)
           .replace("%4", QString::number(2 * halfTable.size())),
       XmlRpcStandIn::Length::kCutHalfWay},
      {"malformed answer", "<?xml version=\"1.0\"?><methodResponse><params>" + deep,
       QString::fromUtf8("Ошибка: Не удалось прочитать ответ сервера базы данных %1: ответ "
                         "вложен глубже 64 элементов (строка 1). Список камер не записан.")},
      {"mismatched tags",
       "<?xml version=\"1.0\"?><methodResponse><params></param></params></methodResponse>",
       QString::fromUtf8("Ошибка: Не удалось прочитать ответ сервера базы данных %1: "
                         "открывающий тег не совпадает с закрывающим (строка 1). Список камер не "
                         "записан.")},
      {"answer cut short without Content-Length",
       "<?xml version=\"1.0\"?><methodResponse><params><param><value><string>1;+;",
       QString::fromUtf8("Ошибка: Не удалось прочитать ответ сервера базы данных %1: "
                         "неожиданный конец документа (строка 1). Список камер не записан."),
       XmlRpcStandIn::Length::kUntilClose},
      {"refusal whose reason ends with a full stop", faultAnswer("Too many clients."),
       QString::fromUtf8("Ошибка: Сервер базы данных %1 отклонил запрос: Too many clients. "
                         "Список камер не записан.")},
      {"refusal without a reason", faultAnswer(""),
       QString::fromUtf8("Ошибка: Сервер базы данных %1 отклонил запрос, не назвав причину; "
                         "список камер не записан.")},
      {"50 MB Settings text",
       XmlRpcStandIn::answer("1;+;GIndex;-;Name;-;Settings;+;4;-;Hall;-;<Camera>" +
                             std::string(50 * kMB, 'x') + "</Camera>;+;"),
       QString::fromUtf8("Список камер: Не удалось прочитать настройки этих камер; их модель, "
                         "частота кадров, разрешение и битрейт в списке оставлены пустыми:\n"
                         "Hall (канал 4): длиннее 4194304 символов\n\n"
                         "Список камер записан в файл %2.")},
      {"50 MB that is not a table", XmlRpcStandIn::answer(std::string(50 * kMB, 'x')),
       QString::fromUtf8("Ошибка: Ответ сервера базы данных %1 (50000000 символов) не является "
                         "таблицей камер; список камер не записан.")},
      {"131 MB of small elements", std::move(array),
       QString::fromUtf8("Ошибка: Не удалось прочитать ответ сервера базы данных %1: его "
                         "значение не текст. Список камер не записан.")},
      {"camera with bad settings",
       XmlRpcStandIn::answer(("2;+;ID;-;GIndex;-;Name;-;Settings;+;1;-;5;-;Gate;-;" + badSettings +
                              ";+;2;-;6;-;Yard;-;;+;")
                                 .toStdString()),
       QString::fromUtf8("Список камер: Не удалось прочитать настройки этих камер; их модель, "
                         "частота кадров, разрешение и битрейт в списке оставлены пустыми:\n"
                         "Gate (канал 5): %1\n\nСписок камер записан в файл %2.")
           .arg(probe.loadError(), "%2")},
  };
  std::ofstream((folder + "/xml-schema.xml").toStdString())
      << "<List>{MainLineStart}<Cam>{Name}</Cam>{MainLineEnd}</List>";
  child<QLineEdit>("leInternetIP")->setText("192.0.2.1");
  child<QLineEdit>("leDB_IPAddr")->setText("127.0.0.1");
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool silent = c.body.empty() || c.holdOpen;
    // Chosen before the body moves into the stand-in.
    const int timeoutMs =
        c.holdOpen ? kBegunTimeoutMs : c.body.empty() ? kShortTimeoutMs : kLongTimeoutMs;
    std::atomic<bool> boxSeen{false};
    std::function<void()> afterBody;
    if (c.holdOpen) {
      afterBody = [&] {
        while (!boxSeen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      };
    }
    XmlRpcStandIn database(std::move(c.body), c.length, afterBody, c.status);
    child<QSpinBox>("sbDB_Port")->setValue(database.port());
    window_->setDatabaseTimeoutMs(timeoutMs);
    test_support::AnswerWatch watch;
    MessageBoxAnswers boxes;
    press("pushButton");
    boxSeen = true;  // the held connection may end
    if (silent) {  // ended by its own time-out, not by the longer one
      EXPECT_GE(watch.elapsedMs(), timeoutMs);
      EXPECT_LT(watch.elapsedMs(), kLongTimeoutMs);
    }
    EXPECT_LT(watch.longestGapMs(), kLongTimeoutMs) << "the window stopped answering";
    const QString box = QString(c.box)
                            .replace("%1", "127.0.0.1:" + QString::number(database.port()))
                            .replace("%2", output);
    EXPECT_EQ(boxes.seen().join("|").toStdString(), box.toStdString());
    EXPECT_TRUE(window_->isEnabled());
    EXPECT_TRUE(window_->isVisible());
  }
  EXPECT_EQ(QString::fromStdString(test_support::readFile(output.toStdString())),
            "<List><Cam>Gate</Cam><Cam>Yard</Cam></List>");
}

// A close of the window at any point of "Create XML" ends its work without
// a box and without a file, and the window closes: while the database is
// silent, and once a large camera table has been sent (while it arrives, is
// read, parsed and expanded). The unsaved form asks its question, which the
// operator answers "No".
TEST_F(ConfiguratorWindow, ACloseDuringCreateXmlEndsItAndClosesTheWindow) {
  constexpr int kTimeoutMs = 120000;
  const QString folder = QString::fromStdString(dir_.file("list"));
  ASSERT_TRUE(QDir().mkpath(folder));
  const QString output = folder + "/" + CameraListExporter::kOutputName;
  std::ofstream((folder + "/xml-schema.xml").toStdString())
      << "<List>{MainLineStart}<Cam>{Name}</Cam><Url>{RTSP}</Url>{MainLineEnd}</List>";
  // 131 MB: 700,000 cameras with their settings.
  std::string table = "700000;+;ID;-;GIndex;-;Name;-;Settings;+;";
  table.reserve(131 * 1000 * 1000);
  for (int i = 1; i <= 700000; ++i) {
    const std::string n = std::to_string(i);
    table += n + ";-;" + n + ";-;Camera " + n +
             ";-;<Camera><Model>VX-2</Model><RecordParams><RequiredFPS>25</RequiredFPS>"
             "<Resolution>1920x1080</Resolution><VideoBitrate>4096</VideoBitrate></RecordParams>"
             "<Note>xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx</Note></Camera>;+;";
  }
  struct Case {
    const char* name;
    std::string body;  // empty: the database never answers
  } cases[] = {{"silent database", ""}, {"large camera table", XmlRpcStandIn::answer(table)}};
  table = std::string();
  const QString question =
      QString::fromUtf8("Несохранённые изменения: Сохранить параметры перед выходом?");
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    window_ = std::make_unique<MainWindow>();
    window_->show();
    window_->setDatabaseTimeoutMs(kTimeoutMs);
    window_->setListFolder(folder);
    child<QLineEdit>("leInternetIP")->setText("192.0.2.1");
    child<QLineEdit>("leDB_IPAddr")->setText("127.0.0.1");
    QElapsedTimer sinceClose;
    // As the window manager closes a window.
    auto closeWindow = [this, &sinceClose] {
      sinceClose.start();
      QCoreApplication::postEvent(window_->windowHandle(), new QCloseEvent);
    };
    QPointer<MainWindow> window(window_.get());
    if (c.body.empty()) QTimer::singleShot(500, window_.get(), closeWindow);
    XmlRpcStandIn server(std::move(c.body), XmlRpcStandIn::Length::kAnnounced,
                         [window, closeWindow] {
                           QMetaObject::invokeMethod(window, closeWindow, Qt::QueuedConnection);
                         });
    child<QSpinBox>("sbDB_Port")->setValue(server.port());
    MessageBoxAnswers boxes;
    press("pushButton");
    ASSERT_TRUE(sinceClose.isValid()) << "the work ended before the close";
    // Ended by the close, not by the time-out or the work's own end.
    EXPECT_LT(sinceClose.elapsed(), kTimeoutMs / 10);
    EXPECT_EQ(boxes.seen(), QStringList{question});
    EXPECT_FALSE(window_->isVisible());
    EXPECT_TRUE(window_->isEnabled());
    EXPECT_FALSE(QFile::exists(output));
  }
}

// Stored settings whose file is damaged: the form says so and names the
// file, shows the defaults, and the save replaces the file. A file damaged
// after the form was loaded is not replaced on a guess: the save says so.
TEST_F(ConfiguratorWindow, DamagedStoredSettingsAreNamedAndReplacedOnlyAfterTheOperatorWasTold) {
  window_.reset();
  const std::string file = store().valuesFile(kKey);
  const QString damagedBox =
      QString::fromUtf8(
          "Ошибка: Сохранённые настройки повреждены: файл %1 не является файлом "
          "настроек. В форме значения по умолчанию; сохранение заменит этот файл.")
          .arg(QString::fromStdString(file));
  std::ofstream(file, std::ios::trunc) << "not a values file\n";
  {
    MessageBoxAnswers boxes;
    window_ = std::make_unique<MainWindow>();
    EXPECT_EQ(boxes.seen(), QStringList{damagedBox});
  }
  window_->show();
  EXPECT_EQ(child<QLineEdit>("leLogin")->text(), QStringLiteral("pelto"));
  child<QLineEdit>("leInternetIP")->setText("192.0.2.9");
  {
    MessageBoxAnswers boxes;
    press("pbSaveConfig");
    EXPECT_EQ(boxes.seen(), QStringList{});
  }
  EXPECT_FALSE(window_->hasUnsavedChanges());
  EXPECT_EQ(stored(L"GlobalIPAddres"), QStringLiteral("192.0.2.9"));

  // Damaged again behind the open form: kept, and the save says why.
  std::ofstream(file, std::ios::trunc) << "damaged again\n";
  child<QLineEdit>("leInternetIP")->setText("192.0.2.10");
  {
    MessageBoxAnswers boxes;
    press("pbSaveConfig");
    EXPECT_EQ(boxes.seen(),
              QStringList{QString::fromUtf8("Ошибка: Настройки не сохранены: сохранённые "
                                            "настройки в файле %1 повреждены.")
                              .arg(QString::fromStdString(file))});
  }
  EXPECT_EQ(test_support::readFile(file), "damaged again\n");
  EXPECT_TRUE(window_->hasUnsavedChanges());
}

// No database to answer: nobody listens on its port, or it takes the
// connection and closes it without an answer; each says which.
TEST_F(ConfiguratorWindow, CreateXmlWithoutTheDatabaseSaysSo) {
  child<QLineEdit>("leInternetIP")->setText("192.0.2.1");
  child<QLineEdit>("leDB_IPAddr")->setText("127.0.0.1");
  desktop_test::ClosingPeer closing;
  struct Case {
    const char* name;
    int port;
    QString box;
  } cases[] = {
      {"nobody listens", test_support::unusedLoopbackPort(),
       "Error connect: Error connecting to database server 127.0.0.1"},
      {"closed without an answer", closing.port(),
       QString::fromUtf8("Ошибка: Сервер базы данных 127.0.0.1:%1 закрыл соединение, не ответив; "
                         "список камер не записан.")
           .arg(closing.port())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.port, 0);
    child<QSpinBox>("sbDB_Port")->setValue(c.port);
    MessageBoxAnswers boxes;
    press("pushButton");
    EXPECT_EQ(boxes.seen(), QStringList{c.box});
    EXPECT_TRUE(window_->isEnabled());
  }
}

// Closing asks about unsaved changes while the form is shown: "Yes" saves
// and closes, "No" closes without saving. The launcher question comes when
// the event loop ends.
TEST_F(ConfiguratorWindow, ClosingQuestionsSaveAndLeaveLauncher) {
  const QString question =
      QString::fromUtf8("Несохранённые изменения: Сохранить параметры перед выходом?");
  struct Case {
    QMessageBox::StandardButton answer;
    QString stored;
  } cases[] = {{QMessageBox::No, "none"}, {QMessageBox::Yes, "192.0.2.7"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.toStdString());
    window_->show();
    child<QLineEdit>("leInternetIP")->setText("192.0.2.7");
    MessageBoxAnswers boxes({c.answer});
    press("pushButton_2");
    EXPECT_EQ(boxes.seen(), QStringList{question});
    EXPECT_FALSE(window_->isVisible());
    EXPECT_EQ(stored(L"GlobalIPAddres"), c.stored);
  }
  // What the end of the event loop runs.
  MessageBoxAnswers boxes({QMessageBox::No});
  ASSERT_TRUE(QMetaObject::invokeMethod(window_.get(), "beforeApplicationClose"));
  EXPECT_EQ(
      boxes.seen(),
      QStringList{QString::fromUtf8("Запуск ServiceDeck: Запустить сервер интеграции Вирео?")});
}

}  // namespace
