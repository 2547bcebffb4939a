/*
 * Tests the connection settings against a registry store rooted in a temporary directory. Values
 * are written where the configurator writes them, under the plain key in the 32-bit view, and read
 * back through the WOW6432Node path in the 64-bit view that the settings use. A table drives each
 * reader through missing, stored, malformed and case-changed values, and checks both the returned
 * text and the warnings in the request report. Reader adapters turn every reader, whatever its
 * return type, into a function yielding QString, so one table can hold them all. Further tests
 * check that values are read afresh on every call, that each object records the key, and pin the
 * dotted-address rules.
 */
#include "cgi/connection_settings.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/qt_test_printers.h"
#include "cgi/request_report.h"
#include "common/log_qt.h"
#include "tests/support/test_support.h"

namespace {

using platform::RegValue;
using Reader = std::function<QString(const VireoConnectionSettings&)>;

// The key as the configurator writes it: the 32-bit view of the plain path.
const wchar_t kConfiguratorKey[] = L"HKLM\\SOFTWARE\\VELMO\\KMTR";

// Renders the int as decimal text so it compares with the table's result strings.
Reader port(int (VireoConnectionSettings::*reader)() const) {
  return [reader](const VireoConnectionSettings& s) { return QString::number((s.*reader)()); };
}

// Text readers already return QString; wrapping them only gives them the common Reader type.
Reader text(QString (VireoConnectionSettings::*reader)() const) {
  return [reader](const VireoConnectionSettings& s) { return (s.*reader)(); };
}

// The database server's port and address from their one reading.
Reader dataBaseServer() {
  return [](const VireoConnectionSettings& s) {
    int port = 0;
    QString address;
    s.dataBaseServer(&port, &address);
    return QString::number(port) + " " + address;
  };
}

// Must match the text readOrWarn builds character for character, since the table compares whole
// warning lists.
QString missing(const char* name, const char* defaultValue) {
  return QString("Failed read %1 value from registry. Using default value = %2")
      .arg(name, defaultValue);
}

class ConnectionSettingsTest : public ::testing::Test {
 protected:
  // The report is one process-wide instance, so it is reset here to keep entries from earlier
  // tests out of the comparisons.
  ConnectionSettingsTest() { RequestReport::resetForTesting(); }

  void store(const std::wstring& name, const RegValue& value) {
    // ASSERT_TRUE in this void helper returns only from the helper on failure; the calling test
    // goes on running.
    ASSERT_TRUE(store_->set(kConfiguratorKey, name, value, platform::RegView::k32));
  }

  // Declared before the store, so the directory exists when the store is built from its path and
  // is destroyed only after the store.
  test_support::TempDir root_;
  std::unique_ptr<platform::RegistryStore> store_ =
      std::make_unique<platform::RegistryStore>(root_.path().string());
};

TEST_F(ConnectionSettingsTest, ReadersGiveValuesDefaultsAndWarnings) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::wstring, RegValue>> stored;
    Reader reader;
    QString result;
    QStringList warnings;
  };
  using S = VireoConnectionSettings;
  // Each case gives the values to store, the reader, its expected text and the exact ordered list
  // of settings warnings; an empty list asserts that no warning was added.
  const Case cases[] = {
      {"db port missing", {}, port(&S::dataBaseServerPort), "8086",
       {missing("DataBaseServerPort", "8086")}},
      {"db address missing", {}, text(&S::dataBaseServerAddr), "127.0.0.1",
       {missing("DataBaseServerAddr", "127.0.0.1")}},
      {"db server missing", {}, dataBaseServer(), "8086 127.0.0.1",
       {missing("DataBaseServerPort", "8086"), missing("DataBaseServerAddr", "127.0.0.1")}},
      {"db server stored, names in any case",
       {{L"databaseserverport", platform::regDword(8082)},
        {L"DATABASESERVERADDR", platform::regString(L"10.0.0.7")}},
       dataBaseServer(), "8082 10.0.0.7", {}},
      {"db server port error text, address host name",
       {{L"DataBaseServerPort", platform::regString(L"error")},
        {L"DataBaseServerAddr", platform::regString(L"dbhost")}},
       dataBaseServer(), "8086 127.0.0.1", {missing("DataBaseServerPort", "8086")}},
      {"db address stored", {{L"DataBaseServerAddr", platform::regString(L"10.0.0.5")}},
       text(&S::dataBaseServerAddr), "10.0.0.5", {}},
      {"name case ignored", {{L"databaseserveraddr", platform::regString(L"10.0.0.6")}},
       text(&S::dataBaseServerAddr), "10.0.0.6", {}},
      {"db address host name", {{L"DataBaseServerAddr", platform::regString(L"dbhost")}},
       text(&S::dataBaseServerAddr), "127.0.0.1", {}},
      {"address with blanks", {{L"ArchiveServerAddress", platform::regString(L" 10.0.0.5")}},
       text(&S::archiveServerAddress), "127.0.0.1", {}},
      {"address not range-tested", {{L"ArchiveServerAddress", platform::regString(L"999.1.1.1")}},
       text(&S::archiveServerAddress), "999.1.1.1", {}},
      {"archive address missing", {}, text(&S::archiveServerAddress), "127.0.0.1",
       {missing("ArchiveServerAddress", "127.0.0.1")}},
      {"port as text", {{L"ArchiveServerPort", platform::regString(L"31000")}},
       port(&S::archiveServerPort), "31000", {}},
      {"port not a number", {{L"ArchiveServerPort", platform::regString(L"abc")}},
       port(&S::archiveServerPort), "30300", {}},
      {"port empty text", {{L"ArchiveServerPort", platform::regString(L"")}},
       port(&S::archiveServerPort), "30300", {}},
      {"port as number", {{L"GlobalRTSPPort", platform::regDword(8554)}},
       port(&S::globalRTSPPort), "8554", {}},
      {"port not range-tested", {{L"MediaServerPort", platform::regDword(70000)}},
       port(&S::mediaServerPort), "70000", {}},
      {"stored error text", {{L"GlobalPort", platform::regString(L"error")}},
       port(&S::globalPort), "80", {missing("GlobalPort", "80")}},
      {"archive port missing", {}, port(&S::archiveServerPort), "30300",
       {missing("ArchiveServerPort", "30300")}},
      {"https port missing", {}, port(&S::globalHttpsPort), "443",
       {missing("GlobalHttpsPort", "443")}},
      {"rtsp port missing", {}, port(&S::globalRTSPPort), "554", {missing("GlobalRTSPPort", "554")}},
      {"media port missing", {}, port(&S::mediaServerPort), "8881",
       {missing("MediaServerPort", "8881")}},
      {"global address missing", {}, text(&S::globalIPAddres), "127.0.0.1", {}},
      {"global address host name", {{L"GlobalIPAddres", platform::regString(L"example")}},
       text(&S::globalIPAddres), "127.0.0.1", {}},
      {"export links fall back silently", {}, text(&S::ipAddrForExportLinks), "127.0.0.1", {}},
      {"export links fall back to global",
       {{L"GlobalIPAddres", platform::regString(L"192.168.1.2")},
        {L"IPAddrForExportLinks", platform::regString(L"")}},
       text(&S::ipAddrForExportLinks), "192.168.1.2", {}},
      {"export links host name", {{L"IPAddrForExportLinks", platform::regString(L"video.example")}},
       text(&S::ipAddrForExportLinks), "video.example", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the key first makes each case start empty, so values stored by an earlier case
    // cannot leak into it.
    store_->removeKey(kConfiguratorKey, platform::RegView::k32);
    for (const auto& value : c.stored) store(value.first, value.second);
    // Reset after storing and before the settings object is built, so only this case's constructor
    // entry and warnings are in the report.
    RequestReport::resetForTesting();
    VireoConnectionSettings settings(*store_);
    EXPECT_EQ(c.reader(settings), c.result);
    EXPECT_EQ(RequestReport::instance().warnings(kReportSettingsWarning), c.warnings);
    // A bad or missing value may add a warning, but no reader may turn it into an error.
    EXPECT_FALSE(RequestReport::instance().hasError());
  }
}

TEST_F(ConnectionSettingsTest, RecordsTheKeyAndReadsOnEveryCall) {
  VireoConnectionSettings first(*store_);
  // Nothing is stored yet, so the default 8086 comes back; the writes that follow, read through
  // the same object, show that no value is cached.
  EXPECT_EQ(first.dataBaseServerPort(), 8086);
  store(L"DataBaseServerPort", platform::regDword(8082));
  EXPECT_EQ(first.dataBaseServerPort(), 8082);
  store(L"DataBaseServerPort", platform::regDword(8083));
  // The single-reading path also sees the latest write, and with no address stored it falls back
  // to 127.0.0.1.
  EXPECT_EQ(dataBaseServer()(first), "8083 127.0.0.1");
  VireoConnectionSettings second(*store_);
  // Each constructed object adds the key as info once, so two objects give two identical entries.
  EXPECT_EQ(RequestReport::instance().infos(kReportSettingsWarning),
            (QStringList{"HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\VELMO\\KMTR",
                         "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\VELMO\\KMTR"}));
}

TEST(DottedIPv4Text, FourGroupsOfOneToThreeDigits) {
  struct Case {
    const char* text;
    bool dotted;
  };
  // Accepts up to three digits per group, with leading zeros and no range limit, and rejects
  // short, long, empty, padded and non-digit texts.
  const Case cases[] = {
      {"10.0.0.5", true},     {"999.999.999.999", true}, {"01.002.3.4", true},
      {"", false},            {"1.2.3", false},          {"1.2.3.4.", false},
      {".1.2.3.4", false},    {"1..2.3", false},         {"1234.1.1.1", false},
      {"1.2.3.4.5", false},   {" 1.2.3.4", false},       {"1.2.3.4 ", false},
      {"1.2.3.x", false},     {"dbhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isDottedIPv4Text(QString::fromUtf8(c.text)), c.dotted);
  }
  // Digits of other scripts are no digits here.
  EXPECT_FALSE(isDottedIPv4Text(QStringLiteral("\u0663.1.1.1")));
}

}  // namespace
