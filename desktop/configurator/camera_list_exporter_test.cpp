/*
 * Drives the camera-list export end to end against a simulated video server and a temporary
 * program folder. The fixture's exporter only records its Ui callbacks: busy flags, error and
 * notice boxes as "title / text", and the shown folder and file. Each test runs one export and
 * then checks those records, the server's recorded SQL and the files left behind. Success cases
 * check the written XML and its owner-only mode. Failure cases check for a single box naming the
 * cause and that nothing new is left beside the earlier list. The last test kills a writer process
 * part-way through to show that an unfinished list never gets the list's name.
 */
#include "desktop/configurator/camera_list_exporter.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <filesystem>
#include <gtest/gtest.h>

#include "tests/support/video_server_test.h"
#include "desktop/configurator/xml_doc.h"
#include "platform/atomic_file.h"
#include "tests/support/mounts.h"
#include "tests/support/test_support.h"

namespace {

// Pieces end at '>' or '}', so each placeholder ends its own piece, and "{MainLineEnd}" follows
// "</Camera>" as a piece of its own, which ends the row block.
const char* kTemplate =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<System cameras=\"{RowCount}\">\n"
    "{MainLineStart}<Camera><Name>{Name}</Name><Channel>{Channel}</Channel><Model>{Model}</Model>"
    "<Fps>{Fps}</Fps><Url>{RTSP}</Url><Login>{Login}</Login></Camera>{MainLineEnd}\n</System>\n";

class CameraListExport : public VideoServerTest<0> {
 protected:
  // showFile always reports success, so no "no file manager" notice is expected. No cancel is set,
  // so every export runs to its end.
  CameraListExporter exporter(const QString& programFolder) {
    CameraListExporter::Ui ui;
    ui.setBusy = [this](bool busy) { busyCalls_.push_back(busy); };
    ui.showError = [this](const QString& title, const QString& text) {
      errors_ << title + " / " + text;
    };
    ui.showFile = [this](const QString& folder, const QString& file) {
      shown_ << folder << file;
      return true;
    };
    ui.showNotice = [this](const QString& title, const QString& text) {
      notices_ << title + " / " + text;
    };
    return CameraListExporter(programFolder, ui);
  }

  bool run(const QString& host, int port) {
    return exporter(folder()).exportCameraList({"10.0.0.9", "operator", "pw", "554"}, host, port,
                                               "xml-schema.xml");
  }

  // Void so the ASSERT_* macros can be used: a failed assertion returns from this helper only,
  // with a fatal failure recorded for the test.
  static void writeFile(const QString& path, const QByteArray& text) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(text), text.size());
    ASSERT_TRUE(file.flush());
  }
  void writeTemplate(const char* text) { writeFile(folder() + "/xml-schema.xml", text); }

  QString folder() const { return QString::fromStdString(dir_.path().string()); }
  QString output() const { return folder() + "/" + CameraListExporter::kOutputName; }

  test_support::TempDir dir_;
  std::vector<bool> busyCalls_;
  QStringList errors_;
  QStringList shown_;
  QStringList notices_;
};

TEST_F(CameraListExport, WritesOneBlockPerCameraFromTheDatabase) {
  const QString settings =
      "<Camera><Model>VX-2</Model><RecordParams><RequiredFPS>25</RequiredFPS></RecordParams></Camera>";
  // Two rows: the first has a name with "&" and non-ASCII text and a full Settings text, the
  // second an empty Settings text.
  const QString table = "2;+;ID;-;GIndex;-;GType;-;CamNumber;-;Name;-;Settings;-;TCP_IP;+;"
                        "1;-;0;-;5;-;1;-;" + QString::fromUtf8("Вход & выход") + ";-;" + settings +
                        ";-;10.0.0.5;+;2;-;3;-;5;-;2;-;Yard;-;;-;10.0.0.5;+;";
  ASSERT_TRUE(server_->serve({{"tables", QJsonObject{{CameraListExporter::kQuery, table}}}}));
  writeTemplate(kTemplate);
  ASSERT_TRUE(run(server_->host(), server_->port()));

  EXPECT_EQ(busyCalls_, (std::vector<bool>{true, false}));
  EXPECT_TRUE(errors_.isEmpty()) << errors_.join('\n').toStdString();
  EXPECT_EQ(server_->sqlRequests(), QStringList{CameraListExporter::kQuery});
  QFile file(output());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(file.readAll());
  EXPECT_TRUE(XmlDoc::isWellFormed(text)) << text.toStdString();
  // RowCount is the number of rows plus 4: 2 + 4 = 6.
  EXPECT_TRUE(text.contains("cameras=\"6\""));
  EXPECT_TRUE(text.contains(QString::fromUtf8("<Name>Вход &amp; выход</Name><Channel>0</Channel>"
                                              "<Model>VX-2</Model><Fps>25</Fps>"
                                              "<Url>rtsp://10.0.0.9:554/live?id=0</Url>")))
      << text.toStdString();
  // The empty Settings text gives empty Model and Fps values; the test also expects no notice, so
  // an empty text is not reported as unreadable.
  EXPECT_TRUE(text.contains("<Name>Yard</Name><Channel>3</Channel><Model></Model><Fps></Fps>"));
  struct stat info {};
  ASSERT_EQ(stat(output().toLocal8Bit().constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);  // it holds the web login
  // showFile gets the folder first and then the file, so index 1 is the full output path.
  ASSERT_EQ(shown_.size(), 2);
  EXPECT_EQ(shown_[1], output());
  EXPECT_TRUE(notices_.isEmpty()) << notices_.join('\n').toStdString();
}

TEST_F(CameraListExport, CamerasWithUnreadableSettingsAreNamedAfterTheExport) {
  QString table = "25;+;GIndex;-;Name;-;Settings;+;";
  for (int i = 0; i < 25; ++i) {
    // Each Settings text closes <Camera> while <Model> is still open, so none of them is
    // well-formed and all 25 cameras are unreadable.
    table += QStringLiteral("%1;-;Cam%1;-;<Camera><Model>X</Camera>;+;").arg(i);
  }
  ASSERT_TRUE(server_->serve({{"tables", QJsonObject{{CameraListExporter::kQuery, table}}}}));
  writeTemplate(kTemplate);
  ASSERT_TRUE(run(server_->host(), server_->port()));
  ASSERT_EQ(notices_.size(), 1);
  const QStringList lines = notices_[0].split('\n');
  // The heading, twenty cameras, the rest counted, a blank line.
  ASSERT_EQ(lines.size(), 24);
  // The first twenty cameras are named with their channel (GIndex); the remaining 25 - 20 = 5 are
  // only counted.
  EXPECT_TRUE(lines[1].startsWith("Cam0 (channel 0): ")) << lines[1].toStdString();
  EXPECT_TRUE(lines[20].startsWith("Cam19 (channel 19): ")) << lines[20].toStdString();
  EXPECT_EQ(lines[21], "... and 5 more cameras (see the log)");
  EXPECT_TRUE(errors_.isEmpty());
}

TEST_F(CameraListExport, FailuresShowTheirBoxAndWriteNothing) {
  struct Case {
    const char* name;
    bool withTemplate;
    bool serverAnswers;
    QString error;
  };
  const QString templatePath = QString::fromStdString(dir_.file("xml-schema.xml"));
  // The first case points at a closed port, so no connection is made. The second keeps the server
  // answering but has no template. Its box quotes the system's reason after its own wording.
  const Case cases[] = {
      {"database refuses", true, false,
       "Error connect / Error connecting to database server " + server_->host()},
      {"template missing", false, true,
       "Error open file / Can't open schema file " + templatePath +
           ": no such file or folder (No such file or directory)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors_.clear();
    // Each case starts with no template, so a template written by an earlier case cannot carry
    // over into the next one.
    QFile::remove(templatePath);
    if (c.withTemplate) writeTemplate(kTemplate);
    ASSERT_TRUE(server_->serve({{"tables", QJsonObject{{CameraListExporter::kQuery, "0;+;"}}}}));
    const int port = c.serverAnswers ? server_->port() : SimulatedVideoServer::closedPort(server_->host());
    EXPECT_FALSE(run(server_->host(), port));
    EXPECT_EQ(errors_, QStringList{c.error});
    EXPECT_FALSE(QFile::exists(output()));
    EXPECT_TRUE(shown_.isEmpty());
  }
}

// The list is written whole or not at all: a full disk or a read-only
// folder leaves the earlier list (or none) as it was, with no file beside
// it, and the box names the file and the system's reason.
TEST_F(CameraListExport, AListThatCannotBeWrittenLeavesTheEarlierOne) {
  ASSERT_TRUE(server_->serve({{"tables", QJsonObject{{CameraListExporter::kQuery,
                                                      "1;+;GIndex;-;Name;-;Settings;+;0;-;Gate;-;;+;"}}}}));
  struct Case {
    const char* name;
    bool full;  // else read-only
    bool earlier;
    QString error;
  };
  // The full-disk box mentions the earlier list only when there is one. The read-only folder
  // already fails at opening the output, so it gets the open-file box instead.
  const Case cases[] = {
      {"full disk, earlier list", true, true,
       "Error / The camera list could not be written to " + output() +
           ": no space left on the disk (No space left on device). The earlier list in that "
           "file is left as it was."},
      {"full disk, no earlier list", true, false,
       "Error / The camera list could not be written to " + output() +
           ": no space left on the disk (No space left on device)."},
      {"read-only folder", false, true,
       "Error open file / Can't open output file " + output() +
           ": the file system is read-only (Read-only file system)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors_.clear();
    test_support::SmallFileSystem disk(dir_.path().string());
    writeTemplate(kTemplate);
    if (c.earlier) writeFile(output(), "<System>earlier</System>");
    // Declared after disk: locals are destroyed in reverse order, so the read-only mount ends
    // before the small file system does.
    std::unique_ptr<test_support::ReadOnlyMount> readOnly;
    if (c.full) {
      disk.fill();
    } else {
      readOnly = std::make_unique<test_support::ReadOnlyMount>(dir_.path().string());
    }
    EXPECT_FALSE(run(server_->host(), server_->port()));
    EXPECT_EQ(errors_, QStringList{c.error});
    QStringList expected{"xml-schema.xml"};
    if (c.full) expected << "filler";
    if (c.earlier) expected << CameraListExporter::kOutputName;
    expected.sort();
    // Hidden entries are listed too, so a leftover temporary file of any name would make this
    // listing differ.
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files | QDir::Hidden, QDir::Name), expected);
    if (c.earlier) {
      QFile file(output());
      ASSERT_TRUE(file.open(QIODevice::ReadOnly));
      EXPECT_EQ(file.readAll(), "<System>earlier</System>");
    }
    EXPECT_TRUE(shown_.isEmpty());
    EXPECT_TRUE(notices_.isEmpty());
  }
}

// The list's name as the operator set it up: a link (relative or not) to a
// list shared elsewhere is written through, where it leads, and stays a
// link; a folder under the list's name is left alone, and the box says so.
TEST_F(CameraListExport, AListNamedByALinkOrAFolder) {
  ASSERT_TRUE(server_->serve({{"tables", QJsonObject{{CameraListExporter::kQuery,
                                                      "1;+;GIndex;-;Name;-;Settings;+;0;-;Gate;-;;+;"}}}}));
  writeTemplate(kTemplate);
  const QString shared = QString::fromStdString(dir_.file("shared"));
  ASSERT_TRUE(QDir().mkpath(shared));
  const QString sharedList = shared + "/list.xml";
  // Three links reach sharedList: by an absolute path, by a path relative to the link's folder,
  // and through a second link. The folder case puts a directory under the list's name.
  struct Case {
    const char* name;
    QString link;  // empty: a folder has the list's name
    QString error;
  } cases[] = {
      {"absolute link", sharedList, {}},
      {"relative link", "shared/list.xml", {}},
      {"link to a link", "shared/hop.xml", {}},
      {"folder", {},
       "Error open file / Can't open output file " + output() +
           ": it is a folder (Is a directory)."},
  };
  // hop.xml holds the relative target list.xml, which resolves inside shared, so output leads to
  // shared/hop.xml and then to shared/list.xml.
  ASSERT_TRUE(QFile::link("list.xml", shared + "/hop.xml"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors_.clear();
    // Clears whatever the last case left under the output name, link or folder, and restores the
    // shared list's earlier text.
    QFile::remove(output());
    QDir(output()).removeRecursively();
    writeFile(sharedList, "<System>earlier</System>");
    if (c.link.isEmpty()) {
      ASSERT_TRUE(QDir().mkpath(output()));
    } else {
      ASSERT_EQ(::symlink(c.link.toLocal8Bit().constData(), output().toLocal8Bit().constData()), 0);
    }
    EXPECT_EQ(run(server_->host(), server_->port()), c.error.isEmpty());
    EXPECT_EQ(errors_, c.error.isEmpty() ? QStringList() : QStringList{c.error});
    // Nothing beside either file.
    EXPECT_EQ(QDir(shared).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name),
              (QStringList{"hop.xml", "list.xml"}));
    // The output name is listed once, as a link or a folder. The export neither replaced it with a
    // regular file nor left a temporary file beside it.
    EXPECT_EQ(QDir(folder()).entryList(
                  QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name),
              (QStringList{"shared", CameraListExporter::kOutputName, "xml-schema.xml"}));
    const QString text = QString::fromStdString(test_support::readFile(sharedList.toStdString()));
    if (c.link.isEmpty()) {
      EXPECT_TRUE(QFileInfo(output()).isDir());
      EXPECT_EQ(text, "<System>earlier</System>");
    } else {
      // The link keeps its exact target text, while the file it leads to gets the new list and the
      // owner-only mode.
      EXPECT_TRUE(QFileInfo(output()).isSymLink());
      EXPECT_EQ(std::filesystem::read_symlink(output().toStdString()).string(),
                c.link.toStdString());
      EXPECT_TRUE(text.contains("<Name>Gate</Name>")) << text.toStdString();
      struct stat info {};
      ASSERT_EQ(::stat(sharedList.toLocal8Bit().constData(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
  }
}

// A link as the list's name that leads nowhere: where its target's folder
// is missing, the box names the link, where it leads and what is missing;
// the link stays as it was. Where only the target file is missing, the list
// is written there.
TEST_F(CameraListExport, ALinkThatLeadsNowhereNamesWhatIsMissing) {
  ASSERT_TRUE(server_->serve({{"tables", QJsonObject{{CameraListExporter::kQuery,
                                                      "1;+;GIndex;-;Name;-;Settings;+;0;-;Gate;-;;+;"}}}}));
  writeTemplate(kTemplate);
  // gone is never created; each case checks that it still does not exist, so the export makes no
  // missing folders.
  const QString gone = QString::fromStdString(dir_.file("gone"));
  // For the relative link, the box shows the target resolved against the link's folder:
  // gone/list.xml is shown as gone + "/list.xml".
  struct Case {
    const char* name;
    QString link;
    QString error;
  } cases[] = {
      {"its folder is missing", gone + "/deeper/list.xml",
       "Error open file / Can't open output file " + output() + ": it is a link to " + gone +
           "/deeper/list.xml, and " + gone + " does not exist."},
      {"relative, its folder is missing", "gone/list.xml",
       "Error open file / Can't open output file " + output() + ": it is a link to " + gone +
           "/list.xml, and " + gone + " does not exist."},
      {"only the file is missing", QString::fromStdString(dir_.file("made.xml")), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors_.clear();
    QFile::remove(output());
    ASSERT_EQ(::symlink(c.link.toLocal8Bit().constData(), output().toLocal8Bit().constData()), 0);
    EXPECT_EQ(run(server_->host(), server_->port()), c.error.isEmpty());
    EXPECT_EQ(errors_, c.error.isEmpty() ? QStringList() : QStringList{c.error});
    EXPECT_EQ(std::filesystem::read_symlink(output().toStdString()).string(), c.link.toStdString());
    EXPECT_FALSE(QFileInfo::exists(gone));
  }
  // Only the last case wrote a file, at the link's target, which did not exist before.
  EXPECT_TRUE(QFileInfo(QString::fromStdString(dir_.file("made.xml"))).isFile());
}

// A write killed on the way (kill -9) leaves no file: the new list has no
// name until it is whole. Here the writing process is killed after half the
// list; the earlier list is all there is.
TEST_F(CameraListExport, AKilledWriteLeavesNoFile) {
  writeFile(output(), "<System>earlier</System>");
  // The write runs in a child process so that it can be ended by SIGKILL, which no handler can
  // catch, without ending the test itself.
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  // The child ends by raise or _exit and never returns into the test framework, so the parent's
  // inherited exit handlers and buffers are not run a second time.
  if (writer == 0) {
    platform::AtomicFile file(output().toStdString());
    // The child kills itself only after the new file opened and half a list was written. Any
    // earlier failure exits with 1, which fails the parent's signal check.
    if (file.error() == 0 && file.write("<System><Password>secret</Password>")) {
      ::raise(SIGKILL);
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Any leftover of the killed write, hidden or not, would show here; only the earlier list
  // remains, with its earlier text.
  EXPECT_EQ(QDir(folder()).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name),
            QStringList{CameraListExporter::kOutputName});
  EXPECT_EQ(test_support::readFile(output().toStdString()), "<System>earlier</System>");
}

}  // namespace
