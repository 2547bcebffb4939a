/*
 * Implements the template engine and the Settings reader. expandAll pulls pieces through nextPiece
 * and lets expand replace each piece's first token. On "{MainLineStart}", rowBlock keeps pulling
 * pieces from the same read position, so the main loop resumes after the block's "{MainLineEnd}".
 * rowOutput then splits the collected block again for each camera and fills every placeholder from
 * the row and the owner values.
 */
#include "desktop/configurator/camera_list_template.h"

#include <utility>

#include "desktop/configurator/xml_doc.h"

namespace {

bool endsPiece(char c) { return c == '>' || c == '}'; }

// Only the exact text "0" becomes empty; other values, such as "00", are kept as they are.
QString zeroIsEmpty(const QString& value) { return value == QLatin1String("0") ? QString() : value; }

// Splits text into pieces that end with their first '>' or '}'.
QStringList rowPieces(const QString& block) {
  QStringList pieces;
  int start = 0;
  for (int i = 0; i < block.size(); ++i) {
    if (block[i] == QLatin1Char('>') || block[i] == QLatin1Char('}')) {
      pieces << block.mid(start, i + 1 - start);
      start = i + 1;
    }
  }
  if (start < block.size()) pieces << block.mid(start);
  return pieces;
}

}  // namespace

CameraSettingsValues readCameraSettings(const QString& settingsXml) {
  CameraSettingsValues values;
  XmlDoc doc;
  // A Settings text that does not load leaves all four values empty.
  if (!doc.loadFromString(settingsXml)) return values;
  values.model = doc.readText(QStringLiteral("/Camera/Model"), QString());
  values.fps = zeroIsEmpty(doc.readText(QStringLiteral("/Camera/RecordParams/RequiredFPS"), QString()));
  values.resolution = doc.readText(QStringLiteral("/Camera/RecordParams/Resolution"), QString());
  values.bitrate =
      zeroIsEmpty(doc.readText(QStringLiteral("/Camera/RecordParams/VideoBitrate"), QString()));
  return values;
}

CameraListTemplate::CameraListTemplate(QByteArray templateBytes, QList<TableRow> rows,
                                       CameraListOwnerValues owner)
    : template_(std::move(templateBytes)), rows_(std::move(rows)), owner_(std::move(owner)) {}

QString CameraListTemplate::expandAll() {
  readCount_ = 0;
  QString out;
  for (QString piece = nextPiece(); !piece.isEmpty(); piece = nextPiece()) out += expand(piece);
  return out;
}

QString CameraListTemplate::nextPiece() {
  const int start = readCount_;
  // The ending byte is consumed too, so the next piece starts after it. At the template's end the
  // piece is empty, which ends both reading loops.
  while (readCount_ < template_.size()) {
    if (endsPiece(template_[readCount_++])) break;
  }
  // Pieces end at ASCII bytes, so a UTF-8 character is never cut.
  return QString::fromUtf8(template_.constData() + start, readCount_ - start);
}

QString CameraListTemplate::expand(const QString& piece) {
  const int open = piece.indexOf(QLatin1Char('{'));
  if (open < 0) return piece;
  const int close = piece.indexOf(QLatin1Char('}'), open);
  // Without a '}' after the '{', the token runs to the piece's end (as in "{a>"). It then matches
  // none of the names below and is kept as it is.
  const QString token = close < 0 ? piece.mid(open) : piece.mid(open, close - open + 1);
  QString value = token;
  if (token == QLatin1String("{RowCount}")) {
    // Two cameras give 6.
    value = QString::number(rows_.size() + 4);
  } else if (token == QLatin1String("{MainLineStart}") && !collectingBlock_) {
    value = rowBlock();
  } else if (token == QLatin1String("{MainLineEnd}")) {
    value.clear();
  }
  return piece.left(open) + value;
}

QString CameraListTemplate::rowBlock() {
  // A block inside a block would repeat the inner one per camera for every
  // camera of the outer one, so a few nested starts multiply the output
  // beyond any use: inside a block the start token is an ordinary token.
  collectingBlock_ = true;
  QString block;
  for (QString piece = nextPiece(); !piece.isEmpty(); piece = nextPiece()) {
    const QString expansion = expand(piece);
    // Only a piece that is exactly "{MainLineEnd}" expands to nothing; the empty piece at the
    // template's end also ends the loop.
    if (expansion.isEmpty()) break;
    block += expansion;
  }
  collectingBlock_ = false;
  QString out;
  for (const TableRow& row : rows_) {
    // Checked before each camera: once it is true, that camera and every later one are left out,
    // and the output so far is returned.
    if (stop_ && stop_()) break;
    out += rowOutput(block, row);
  }
  return out;
}

QString CameraListTemplate::rowOutput(const QString& block, const TableRow& row) const {
  QString out;
  for (const QString& piece : rowPieces(block)) {
    const int open = piece.indexOf(QLatin1Char('{'));
    if (open < 0) {
      out += piece;
      continue;
    }
    const int close = piece.indexOf(QLatin1Char('}'), open);
    // The text before '{' is dropped, so "x{Name}" gives only the name. A '{' with no '}' takes
    // the rest of the piece as the name.
    const QString name = close < 0 ? piece.mid(open + 1) : piece.mid(open + 1, close - open - 1);
    if (name.isEmpty()) break;
    // Escaping keeps an "&" in a name as "&amp;", so the output stays well-formed.
    out += placeholder(name, row).toHtmlEscaped();
  }
  return out;
}

QString CameraListTemplate::placeholder(const QString& name, const TableRow& row) const {
  const QString channel = row.value(QStringLiteral("GIndex")).toString();
  if (name == QLatin1String("Name")) return row.value(QStringLiteral("Name")).toString();
  if (name == QLatin1String("IPAddr")) return owner_.publicAddress;
  if (name == QLatin1String("Channel")) return channel;
  if (name == QLatin1String("Login")) return owner_.login;
  if (name == QLatin1String("Password")) return owner_.password;
  if (name == QLatin1String("RTSP")) {
    return QStringLiteral("rtsp://%1:%2/live?id=%3").arg(owner_.publicAddress, owner_.rtspPort, channel);
  }
  // Parsed again for each settings placeholder, so a block that uses both Model and Fps reads the
  // Settings text twice per camera.
  const CameraSettingsValues settings =
      readCameraSettings(row.value(QStringLiteral("Settings")).toString());
  if (name == QLatin1String("Model")) return settings.model;
  if (name == QLatin1String("Bitrate")) return settings.bitrate;
  if (name == QLatin1String("Fps")) return settings.fps;
  if (name == QLatin1String("Resolutoin")) return settings.resolution;
  return QString();
}
