// CameraListExporter: the "Create XML" action. Asks the video server's
// database for the cameras, expands the template file of the program folder
// (camera_list_template.h) into the camera-list file beside it and shows
// that file in the desktop's file manager.
//
// The file holds the web login and password in clear, so it is written
// readable by its owner only. It is written as a file without a name
// beside the earlier one (where the name's link leads, when it is a link;
// platform/atomic_file.h), every write and the sync checked, and named over the
// earlier one only when whole: a full disk or any other failed write leaves
// the earlier file as it was, a killed write leaves no file, and the box
// names the file and the system's reason.
//
// The database call (GetTableData, {"SenderName": "VRL", "sqlRequest":
// kQuery}) ends within its time-out (text_call.h). The call, the answer's
// rows, the expansion, the file's writing and the letting go of the rows
// all run off the GUI thread, so the window keeps answering. A cancel (the
// window is closing) ends the export at any of these steps, without a box
// and without a new file. Every other failure ends in one box that says
// what failed: no connection ("Error connect"), no answer within the
// time-out, an answer that cannot be read, a refusal (with the server's
// reason), an answer that is not a camera table. A camera whose Settings
// text is not well-formed XML keeps its row with empty settings values;
// such cameras are named in the box that follows the export. When no file
// manager shows the file, a box names it.
//
// REQUIRES: a QApplication. Runs on the GUI thread.
#pragma once

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <functional>

#include "desktop/common/text_call.h"
#include "desktop/configurator/camera_list_template.h"

class CameraListExporter {
  Q_DECLARE_TR_FUNCTIONS(CameraListExporter)

 public:
  static constexpr const char* kOutputName = "svedeniya-o-sisteme-svn-v-formate-xml.xml";
  static constexpr const char* kQuery =
      "SELECT c.ID, c.GIndex, c.GType, c.CamNumber, c.Name, c.Settings, v.TCP_IP FROM Cameras c "
      "JOIN vInsp AS v ON c.GType=v.GIndex WHERE v.VInspType=80";
  static constexpr int kDatabaseTimeoutMs = 10000;

  // What the export shows and asks of its window.
  struct Ui {
    std::function<void(bool busy)> setBusy;  // disable the window, wait cursor
    std::function<void(const QString& title, const QString& text)> showError;
    // Shows the written file; false when nothing could show it.
    std::function<bool(const QString& folder, const QString& file)> showFile;
    // What the operator should know after a written file (cameras whose
    // settings could not be read, a file no file manager showed).
    std::function<void(const QString& title, const QString& text)> showNotice;
    // Ends the database call when cancelled; none when not given.
    TextCallCancel* cancel = nullptr;
  };

  CameraListExporter(QString programFolder, Ui ui, int databaseTimeoutMs = kDatabaseTimeoutMs);

  // True when the file was written.
  bool exportCameraList(const CameraListOwnerValues& owner, const QString& databaseAddress,
                        int databasePort, const QString& templateName);

 private:
  // What the work off the GUI thread came to.
  struct Written {
    enum Outcome {
      kWritten,
      kCancelled,
      kEmptyText,
      kNotATable,
      kNoTemplate,
      kNotOpened,  // no new file could be made beside the output
      kNotWritten,  // a write, the sync, the close or the rename failed
    };
    Outcome outcome = kWritten;
    int textSize = 0;           // the answer's, in characters
    QStringList unreadCameras;  // whose Settings text did not read
    int error = 0;              // kNoTemplate, kNotOpened, kNotWritten: the errno
  };

  // Reads the answer's rows, expands the template and writes the file;
  // the answer and the rows are let go there too. Runs off the GUI thread
  // and heeds the cancel at every step: the file is then left as it was.
  Written writeList(QString text, const CameraListOwnerValues& owner, const QString& templatePath,
                    const QString& outputPath) const;

  QString programFolder_;
  Ui ui_;
  int databaseTimeoutMs_;
};
