// Showing a file to the operator: the desktop's file manager opens its
// folder with the file selected (org.freedesktop.FileManager1.ShowItems on
// the session bus), else the folder is opened through QDesktopServices.
// Never through a shell. True when the file manager showed the file; false
// when only the folder went to the desktop's opener, which may show nothing
// (the caller then names the file).
#pragma once

#include <QString>

bool showInFileManager(const QString& folder, const QString& file);
