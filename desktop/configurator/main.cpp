// CameraSheetTool: edits the shared settings, rewrites the HTTP server's
// password file and writes the camera list.
#include <QApplication>

#include "desktop/common/dark_style.h"
#include "desktop/common/tool_log.h"
#include "desktop/configurator/main_window.h"

int main(int argc, char** argv) {
  DarkStyleResources resources;
  installToolLog(L"CameraSheetTool");
  QApplication app(argc, argv);
  MainWindow window;
  window.show();
  return app.exec();
}
