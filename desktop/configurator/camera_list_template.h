// The camera-list template engine: expands a template file into the camera
// list, repeating one block of it per camera.
//
// The template is read in pieces, each ending with its first '>' or '}' (or
// at the end). A piece with a '{' keeps the text before it and has the
// token from that '{' to the next '}' replaced: "{RowCount}" by the number
// of cameras plus 4, "{MainLineEnd}" by nothing, "{MainLineStart}" by the
// row block, any other token by itself. The row block is made of the pieces
// that follow, each expanded as above, up to the first piece that expands
// to nothing (a piece that is exactly "{MainLineEnd}"), and is written once
// per camera: in it, every piece with a '{' becomes the value of the
// placeholder it names (the text before its '{' is dropped), and an empty
// name ("{}") ends that camera's output there. Blocks do not nest: inside a
// block, "{MainLineStart}" is an ordinary token, so as a placeholder it
// gives nothing.
//
// Placeholders (exact names): Model, Name, IPAddr, Channel, Login,
// Password, Bitrate, Fps, Resolutoin, RTSP; any other name gives nothing.
// Values are XML-escaped, so a name with "&" or "<" keeps the file
// well-formed.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>
#include <utility>

#include "cgi/backends/table_text.h"

// What the camera list takes from the configurator's form.
struct CameraListOwnerValues {
  QString publicAddress;
  QString login;
  QString password;
  QString rtspPort = QStringLiteral("554");
};

class CameraListTemplate {
 public:
  CameraListTemplate(QByteArray templateBytes, QList<TableRow> rows, CameraListOwnerValues owner);

  // The whole output, as UTF-8 text.
  QString expandAll();
  // Checked before each camera's output: once it is true, the rest of the
  // cameras are left out (the caller drops the output).
  void stopWhen(std::function<bool()> stop) { stop_ = std::move(stop); }

 private:
  QString nextPiece();
  QString expand(const QString& piece);
  QString rowBlock();
  QString rowOutput(const QString& block, const TableRow& row) const;
  QString placeholder(const QString& name, const TableRow& row) const;

  QByteArray template_;
  int readCount_ = 0;
  bool collectingBlock_ = false;  // while rowBlock() takes its pieces
  QList<TableRow> rows_;
  CameraListOwnerValues owner_;
  std::function<bool()> stop_;
};

// The camera's settings that the list shows, read from a row's Settings XML
// (all empty when it is not well-formed); an fps or bitrate of "0" is empty.
struct CameraSettingsValues {
  QString model;
  QString fps;
  QString resolution;
  QString bitrate;
};
CameraSettingsValues readCameraSettings(const QString& settingsXml);
