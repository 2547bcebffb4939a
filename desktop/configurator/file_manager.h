// Showing a file to the operator: the desktop's file manager opens its
// folder with the file selected (org.freedesktop.FileManager1.ShowItems on
// the session bus), else the folder is opened through QDesktopServices.
// Never through a shell.
#pragma once

#include <QString>

void showInFileManager(const QString& folder, const QString& file);
