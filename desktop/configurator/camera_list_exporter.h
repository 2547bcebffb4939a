// CameraListExporter: the "Create XML" action. Asks the video server's
// database for the cameras, expands the template file of the program folder
// (camera_list_template.h) into the camera-list file beside it and shows
// that file in the desktop's file manager.
//
// The file holds the web login and password in clear, so it is written
// readable by its owner only, and replaced whole (a failed write leaves the
// earlier file).
//
// REQUIRES: a QApplication. Runs on the GUI thread; the query waits in a
// local event loop without a time-out (database_worker.h).
#pragma once

#include <QString>
#include <functional>

#include "desktop/configurator/camera_list_template.h"

class CameraListExporter {
 public:
  static constexpr const char* kOutputName = "svedeniya-o-sisteme-svn-v-formate-xml.xml";
  static constexpr const char* kQuery =
      "SELECT c.ID, c.GIndex, c.GType, c.CamNumber, c.Name, c.Settings, v.TCP_IP FROM Cameras c "
      "JOIN vInsp AS v ON c.GType=v.GIndex WHERE v.VInspType=80";

  // What the export shows and asks of its window.
  struct Ui {
    std::function<void(bool busy)> setBusy;  // disable the window, wait cursor
    std::function<void(const QString& title, const QString& text)> showError;
    std::function<void(const QString& folder, const QString& file)> showFile;
  };

  CameraListExporter(QString programFolder, Ui ui);

  // True when the file was written.
  bool exportCameraList(const CameraListOwnerValues& owner, const QString& databaseAddress,
                        int databasePort, const QString& templateName);

 private:
  QString programFolder_;
  Ui ui_;
};
