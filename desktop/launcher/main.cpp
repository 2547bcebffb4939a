// ServiceDeck: starts, watches and stops the server programs and the HTTP
// server's service, and opens the configurator.
#include <QApplication>

#include "desktop/common/dark_style.h"
#include "desktop/common/tool_log.h"
#include "desktop/launcher/main_window.h"

int main(int argc, char** argv) {
  DarkStyleResources resources;
  installToolLog(L"ServiceDeck");
  QApplication app(argc, argv);
  ServerControl::Config config;
  config.programFolder = QCoreApplication::applicationDirPath();
  MainWindow window(config);
  window.show();
  return app.exec();
}
