// The configurator's window as the operator uses it, in the Russian of its
// translation (built beside the tests): its buttons pressed with QTest, its
// boxes answered (tests/support/message_boxes.h). The window works on the
// process's own registry store, a temporary one (desktop_test_main.cpp).
#include "desktop/configurator/main_window.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QtTest/QTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/registry.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/message_boxes.h"
#include "tests/support/test_support.h"

namespace {

using test_support::MessageBoxAnswers;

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

  test_support::TempDir dir_;
  QString install_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(ConfiguratorWindow, SpeaksRussian) {
  EXPECT_EQ(window_->windowTitle(), QString::fromUtf8("Настройка HTTP-сервера Вирео"));
  EXPECT_EQ(child<QTabWidget>("tabWidget")->tabText(1),
            QString::fromUtf8("Параметры HTTP-сервера"));
  EXPECT_EQ(child<QPushButton>("pbSaveConfig")->text(), QString::fromUtf8("Сохранить"));
  EXPECT_EQ(child<QPushButton>("pushButton_2")->text(), QString::fromUtf8("Закрыть"));
}

TEST_F(ConfiguratorWindow, ASaveWithoutHtpasswdSaysSoAndWritesTheKey) {
  child<QLineEdit>("leInternetIP")->setText("192.0.2.1");
  QTest::keyClicks(child<QLineEdit>("leLogin"), "x");
  MessageBoxAnswers boxes;
  press("pbSaveConfig");
  EXPECT_EQ(
      boxes.seen(),
      QStringList{QString::fromUtf8("Ошибка: Файл паролей веб-сервера не записан: нет программы "
                                    "htpasswd по пути %1/Apache24/bin/htpasswd.")
                      .arg(install_)});
  EXPECT_EQ(stored(L"GlobalLogin"), QStringLiteral("peltox"));
  EXPECT_EQ(stored(L"GlobalIPAddres"), QStringLiteral("192.0.2.1"));
}

TEST_F(ConfiguratorWindow, ASaveThatCannotWriteTheKeySaysSo) {
  // A file where the key's folder belongs: not even root writes there.
  const std::filesystem::path velmo =
      std::filesystem::path(std::getenv("VELMO_REGISTRY_ROOT")) / "hklm/software/wow6432node/velmo";
  store().removeKey(kVelmo);
  std::filesystem::create_directories(velmo.parent_path());
  std::ofstream(velmo.string()) << "not a folder";
  child<QLineEdit>("leInternetIP")->setText("192.0.2.1");
  MessageBoxAnswers boxes;
  press("pbSaveConfig");
  std::filesystem::remove(velmo);
  ASSERT_EQ(boxes.seen().size(), 1);
  EXPECT_TRUE(boxes.seen()[0].startsWith(QString::fromUtf8("Ошибка: ")));
  EXPECT_TRUE(boxes.seen()[0].endsWith(
      QString::fromUtf8("Настройки не сохранены: не удалось записать ключ настроек "
                        "HKEY_LOCAL_MACHINE\\SOFTWARE\\VELMO\\KMTR (нет прав на его изменение?).")))
      << boxes.seen()[0].toStdString();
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

TEST_F(ConfiguratorWindow, CreateXmlWithoutTheDatabaseSaysSo) {
  child<QLineEdit>("leInternetIP")->setText("192.0.2.1");
  child<QLineEdit>("leDB_IPAddr")->setText("127.0.0.1");
  const int port = test_support::unusedLoopbackPort();
  ASSERT_NE(port, 0);
  child<QSpinBox>("sbDB_Port")->setValue(port);
  MessageBoxAnswers boxes;
  press("pushButton");
  EXPECT_EQ(boxes.seen(),
            QStringList{"Error connect: Error connecting to database server 127.0.0.1"});
  EXPECT_TRUE(window_->isEnabled());
}

TEST_F(ConfiguratorWindow, ClosingQuestionsSaveAndLeaveLauncher) {
  child<QLineEdit>("leInternetIP")->setText("192.0.2.7");
  press("pushButton_2");
  EXPECT_FALSE(window_->isVisible());
  // What the end of the event loop runs.
  MessageBoxAnswers boxes({QMessageBox::Yes, QMessageBox::No});
  ASSERT_TRUE(QMetaObject::invokeMethod(window_.get(), "beforeApplicationClose"));
  EXPECT_EQ(
      boxes.seen(),
      (QStringList{QString::fromUtf8("Несохранённые изменения: Сохранить параметры перед выходом?"),
                   QString::fromUtf8("Запуск ServiceDeck: Запустить сервер интеграции Вирео?")}));
  EXPECT_EQ(stored(L"GlobalIPAddres"), QStringLiteral("192.0.2.7"));
}

}  // namespace
