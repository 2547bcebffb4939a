/*
 * Exports the camera table from the database service into a file expanded from a template.
 * exportCameraList marks the window busy and fetches the table text with a GetTableData call
 * through callForText, then runs writeList off the calling thread. writeList parses the rows in
 * blocks and notes cameras whose Settings XML fails to load. It expands the template with the rows
 * and the owner's values and writes the result through an AtomicFile that replaces the earlier
 * list only on commit. Back on the caller's thread, each outcome becomes a log line and usually a
 * box, and ui_.cancel is heeded between stages.
 */
#include "desktop/configurator/camera_list_exporter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QVariantMap>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

#include "common/log_qt.h"
#include "common/process_log.h"
#include "desktop/common/off_thread.h"
#include "desktop/common/system_reason.h"
#include "desktop/common/text_call.h"
#include "desktop/configurator/xml_doc.h"
#include "platform/atomic_file.h"

namespace {

// For a list name that is a link leading nowhere: where it leads, and the
// first thing on the way there that does not exist (the target's folder,
// or one above it). Empty when the name is no such link.
struct DanglingLink {
  QString target;
  QString missing;
};
// Links are followed for at most 40 hops, which ends a cycle of links. The search then walks up
// from the target until a parent exists or the root is reached. For a target
// /mnt/share/lists/cams.xml where only /mnt exists, `missing` becomes /mnt/share/lists and then
// /mnt/share.
DanglingLink danglingLink(const QString& path) {
  QFileInfo info(path);
  // A name that is not a link, or a link whose target exists, gives an empty result.
  if (!info.isSymLink() || info.exists()) return {};
  for (int hops = 0; hops < 40 && info.isSymLink(); ++hops) info.setFile(info.symLinkTarget());
  DanglingLink link{info.absoluteFilePath(), info.absoluteFilePath()};
  while (!QFileInfo::exists(QFileInfo(link.missing).absolutePath()) &&
         QFileInfo(link.missing).absolutePath() != link.missing) {
    link.missing = QFileInfo(link.missing).absolutePath();
  }
  return link;
}

template <class... Ts>
void log(int level, const Ts&... pieces) {
  // Every line is tagged with the thread and "exportCameraList".
  logStream(level, currentThreadId(), " @ ", "exportCameraList", " @ ", pieces...);
}

// A table text announces its row count first; "0;+;" is a table without
// rows.
bool isEmptyTable(const QString& text) { return text.startsWith(QLatin1String("0;+;")); }

// The rows of a table text, as parseTableText gives them, parsed a block of
// rows at a time so that `stop` is heeded between blocks (no rows once it
// is): each block is parsed as a table of its own, with the same columns.
QList<TableRow> parseTableTextUntil(const QString& text, const std::function<bool()>& stop) {
  const QLatin1String separator(";+;");
  const int countEnd = text.indexOf(separator);
  const int columnsEnd = countEnd < 0 ? -1 : text.indexOf(separator, countEnd + separator.size());
  // A text without a second separator, such as "0;+;" or one with no separator at all, goes to
  // parseTableText unchanged.
  if (columnsEnd < 0) return parseTableText(text);  // a table without rows at most
  bool ok = false;
  const int count = text.leftRef(countEnd).toInt(&ok, 10);
  // A count that does not read, or one of zero or less, gives no rows. writeList then tells an
  // empty table from a foreign text by the "0;+;" prefix.
  if (!ok || count <= 0) return {};
  const QString columns =
      text.mid(countEnd + separator.size(), columnsEnd - countEnd - separator.size());
  constexpr int kBlockRows = 4096;
  QList<TableRow> rows;
  int at = columnsEnd + separator.size();  // where the next row's item starts
  for (int done = 0; done < count;) {
    if (stop()) return {};
    // The next rows' items; a text that ends with the separator has no item
    // after it.
    int end = at;
    int taken = 0;
    while (taken < std::min(kBlockRows, count - done) && end < text.size()) {
      const int next = text.indexOf(separator, end);
      // The last item may lack a trailing separator, in which case it runs to the end of the text.
      end = next < 0 ? text.size() : next + separator.size();
      ++taken;
    }
    // Fewer items than the count announces: no table.
    if (taken < std::min(kBlockRows, count - done)) return {};
    QString block =
        QString::number(taken) + separator + columns + separator + text.mid(at, end - at);
    // A last item without a trailing separator gets one, so every block has the same shape.
    if (!block.endsWith(separator)) block += separator;
    rows << parseTableText(block);
    done += taken;
    at = end;
  }
  return rows;
}

// Why a camera's Settings text gives no values; empty when it reads (or is
// empty: a camera without settings is no fault).
QString settingsProblem(const QString& settingsXml) {
  if (settingsXml.isEmpty()) return QString();
  XmlDoc doc;
  // The reason is XmlDoc's own load error text.
  return doc.loadFromString(settingsXml) ? QString() : doc.loadError();
}

}  // namespace

CameraListExporter::CameraListExporter(QString programFolder, Ui ui, int databaseTimeoutMs)
    : programFolder_(std::move(programFolder)),
      ui_(std::move(ui)),
      databaseTimeoutMs_(databaseTimeoutMs) {}

bool CameraListExporter::exportCameraList(const CameraListOwnerValues& owner,
                                          const QString& databaseAddress, int databasePort,
                                          const QString& templateName) {
  // The window stays busy through both the call and the writing, and busy is cleared whichever way
  // they end.
  ui_.setBusy(true);
  TextCall call;
  call.host = databaseAddress;
  call.port = databasePort;
  call.method = QStringLiteral("GetTableData");
  // The single argument is a struct naming the sender and carrying the SQL query kQuery.
  call.arguments = {QVariantMap{{QStringLiteral("SenderName"), QStringLiteral("VRL")},
                                {QStringLiteral("sqlRequest"), QString::fromLatin1(kQuery)}}};
  call.timeoutMs = databaseTimeoutMs_;
  call.cancel = ui_.cancel;
  TextCallResult answer = callForText(call);
  const QString server = QStringLiteral("%1:%2").arg(databaseAddress).arg(databasePort);
  const QString templatePath = programFolder_ + "/" + templateName;
  const QString outputPath = programFolder_ + "/" + QString::fromLatin1(kOutputName);
  Written written;
  // Writing happens only after an answer. A cancel made while writeList runs reports the export as
  // cancelled, whatever writeList returned.
  if (answer.outcome == TextCallResult::kAnswered) {
    // The answer, its rows and the file are handled, and let go, there.
    runOffThread(
        [&] { written = writeList(std::move(answer.text), owner, templatePath, outputPath); },
        ui_.cancel != nullptr ? OffThreadInput::kLetThrough : OffThreadInput::kHoldBack);
    if (ui_.cancel != nullptr && ui_.cancel->isCancelled()) written.outcome = Written::kCancelled;
  }
  ui_.setBusy(false);
  // Every outcome except kAnswered returns here, so the second switch sees only the results of
  // writing a real answer.
  switch (answer.outcome) {
    case TextCallResult::kCancelled:
      // A cancel gets only a log line and no box.
      log(3, "cancelled while waiting for ", server);
      return false;
    case TextCallResult::kAnswered:
      break;
    case TextCallResult::kNoConnection:
      log(1, "no connection to ", server, ": ", answer.detail);
      ui_.showError("Error connect", "Error connecting to database server " + databaseAddress);
      return false;
    case TextCallResult::kClosed:
      log(1, server, " closed the connection without an answer");
      ui_.showError(tr("Error"), tr("The database server %1 closed the connection without an "
                                    "answer; the camera list was not written.")
                                     .arg(server));
      return false;
    case TextCallResult::kNoAnswer:
    case TextCallResult::kUnfinished: {
      const bool begun = answer.outcome == TextCallResult::kUnfinished;
      log(1, begun ? "unfinished answer from " : "no answer from ", server, " within ",
          databaseTimeoutMs_, " ms");
      ui_.showError(tr("Error"),
                    (begun ? tr("The database server %1 did not finish its answer within %2 s; "
                                "the camera list was not written.")
                           : tr("The database server %1 did not answer within %2 s; the "
                                "camera list was not written."))
                        .arg(server)
                        .arg(QLocale(QLocale::Russian).toString(databaseTimeoutMs_ / 1000.0)));
      return false;
    }
    case TextCallResult::kHttpStatus:
      log(1, "HTTP status ", answer.detail, " from ", server);
      ui_.showError(tr("Error"), tr("The database server %1 answered with the HTTP status %2; "
                                    "the camera list was not written.")
                                     .arg(server, answer.detail));
      return false;
    case TextCallResult::kCutShort:
      log(1, "the answer of ", server, " broke off after ", answer.received, " bytes of ",
          answer.announced);
      ui_.showError(tr("Error"),
                    (answer.announced < 0
                         ? tr("The answer of the database server %1 broke off after %2 bytes; "
                              "the camera list was not written.")
                               .arg(server)
                               .arg(answer.received)
                         : tr("The answer of the database server %1 broke off after %2 of the "
                              "%3 bytes it announced; the camera list was not written.")
                               .arg(server)
                               .arg(answer.received)
                               .arg(answer.announced)));
      return false;
    case TextCallResult::kTooLarge:
      ui_.showError(tr("Error"), tr("The answer of the database server %1 is larger than %2 MiB; "
                                    "the camera list was not written.")
                                     .arg(server)
                                     .arg(TextCall().maxBytes / (1024 * 1024)));
      return false;
    case TextCallResult::kUnreadable:
      log(1, "unreadable answer from ", server, ": ", answer.detail);
      ui_.showError(tr("Error"), tr("The answer of the database server %1 could not be read: %2. "
                                    "The camera list was not written.")
                                     .arg(server, answer.detail));
      return false;
    case TextCallResult::kFault:
      log(1, "fault from ", server, ": ", answer.detail);
      ui_.showError(tr("Error"),
                    withoutClosingStop(answer.detail).isEmpty()
                        ? tr("The database server %1 refused the query without saying why; the "
                             "camera list was not written.")
                              .arg(server)
                        : tr("The database server %1 refused the query: %2. The camera list was "
                             "not written.")
                              .arg(server, withoutClosingStop(answer.detail)));
      return false;
  }
  switch (written.outcome) {
    case Written::kCancelled:
      log(3, "cancelled while writing the camera list");
      return false;
    case Written::kEmptyText:
      ui_.showError(tr("Error"), tr("The database server %1 answered with an empty text; "
                                    "the camera list was not written.")
                                     .arg(server));
      return false;
    case Written::kNotATable:
      log(1, "the answer is not a camera table, ", written.textSize, " characters");
      ui_.showError(tr("Error"), tr("The answer of the database server %1 (%2 characters) is "
                                    "not a camera table; the camera list was not written.")
                                     .arg(server)
                                     .arg(written.textSize));
      return false;
    case Written::kNoTemplate:
      // The log takes strerror's text, while the box takes systemReason's.
      log(1, "couldn't open the template ", templatePath, ": ", std::strerror(written.error));
      ui_.showError(
          tr("Error open file"),
          tr("Can't open schema file %1: %2.").arg(templatePath, systemReason(written.error)));
      return false;
    case Written::kNotOpened: {
      log(1, "couldn't open the camera list ", outputPath, ": ", std::strerror(written.error));
      // Only ENOENT is checked for a dangling link. A link whose target's folder is missing then
      // names that folder instead of the bare system reason.
      const DanglingLink link =
          written.error == ENOENT ? danglingLink(outputPath) : DanglingLink();
      ui_.showError(tr("Error open file"),
                    link.missing.isEmpty()
                        ? tr("Can't open output file %1: %2.")
                              .arg(outputPath, systemReason(written.error))
                        : tr("Can't open output file %1: it is a link to %2, and %3 does not "
                             "exist.")
                              .arg(outputPath, link.target, link.missing));
      return false;
    }
    case Written::kNotWritten:
      log(1, "couldn't write the camera list ", outputPath, ": ", std::strerror(written.error));
      ui_.showError(tr("Error"),
                    (QFileInfo::exists(outputPath)
                         ? tr("The camera list could not be written to %1: %2. The earlier list "
                              "in that file is left as it was.")
                         : tr("The camera list could not be written to %1: %2."))
                        .arg(QDir::toNativeSeparators(outputPath), systemReason(written.error)));
      return false;
    case Written::kWritten:
      break;
  }
  const QFileInfo file(outputPath);
  const QString shownPath = QDir::toNativeSeparators(file.absoluteFilePath());
  // showFile reports whether the file was shown. When it was not, the notice below still names the
  // path.
  const bool shown = ui_.showFile(QDir::toNativeSeparators(file.absolutePath()), shownPath);
  QStringList unreadCameras = written.unreadCameras;
  QString notice;
  if (!unreadCameras.isEmpty()) {
    log(2, "cameras whose settings could not be read: ", unreadCameras.join("; "));
    constexpr int kNamed = 20;  // the box stays readable; the log has them all
    // With 25 unreadable cameras, the box names 20 of them and adds "... and 5 more cameras (see
    // the log)".
    if (unreadCameras.size() > kNamed) {
      const int more = unreadCameras.size() - kNamed;
      unreadCameras.erase(unreadCameras.begin() + kNamed, unreadCameras.end());
      unreadCameras << tr("... and %1 more cameras (see the log)").arg(more);
    }
    notice = tr("The settings of these cameras could not be read; their model, fps, resolution "
                "and bitrate are left empty in the list:\n%1\n\n")
                 .arg(unreadCameras.join(QLatin1Char('\n')));
  }
  if (!notice.isEmpty() || !shown) {
    ui_.showNotice(tr("Camera list"),
                   notice + tr("The camera list was written to %1.").arg(shownPath));
  }
  return true;
}

// Runs off the caller's thread. The text is taken by value, so its memory can be released as soon
// as the rows are parsed.
CameraListExporter::Written CameraListExporter::writeList(QString text,
                                                          const CameraListOwnerValues& owner,
                                                          const QString& templatePath,
                                                          const QString& outputPath) const {
  const auto cancelled = [this] { return ui_.cancel != nullptr && ui_.cancel->isCancelled(); };
  Written written;
  written.textSize = text.size();
  if (text.isEmpty()) {
    written.outcome = Written::kEmptyText;
    return written;
  }
  QList<TableRow> rows = parseTableTextUntil(text, cancelled);
  // The empty-table check needs the text, so it is made before the text is released.
  const bool emptyTable = isEmptyTable(text);
  text = QString();
  if (cancelled()) {
    written.outcome = Written::kCancelled;
    return written;
  }
  if (rows.isEmpty() && !emptyTable) {
    written.outcome = Written::kNotATable;
    return written;
  }
  QFile templateFile(templatePath);
  // errno is cleared so that a leftover value is not taken for the open's reason. ENOENT stands in
  // when the open set none.
  errno = 0;
  if (!templateFile.open(QIODevice::ReadOnly)) {
    written.outcome = Written::kNoTemplate;
    written.error = errno != 0 ? errno : ENOENT;
    return written;
  }
  // Written beside the earlier list (where its name's link leads), which it
  // replaces only when whole; dropped when not.
  platform::AtomicFile output(QFile::encodeName(outputPath).toStdString());
  // A nonzero error means the output could not be created; that error is its errno value.
  if (output.error() != 0) {
    written.outcome = Written::kNotOpened;
    written.error = output.error();
    return written;
  }
  for (const TableRow& row : rows) {
    if (cancelled()) break;
    // The Settings XML is loaded here only to find the cameras whose settings fail to read. A
    // cancel stops the scan, and the check after the expansion then reports it.
    const QString why = settingsProblem(row.value(QStringLiteral("Settings")).toString());
    if (!why.isEmpty()) {
      written.unreadCameras << tr("%1 (channel %2): %3")
                                   .arg(row.value(QStringLiteral("Name")).toString(),
                                        row.value(QStringLiteral("GIndex")).toString(), why);
    }
  }
  // The rows move into the expander. stopWhen lets a cancel end the expansion, and the check below
  // reports it.
  CameraListTemplate expander(templateFile.readAll(), std::move(rows), owner);
  expander.stopWhen(cancelled);
  const QByteArray bytes = expander.expandAll().toUtf8();
  if (cancelled()) {
    written.outcome = Written::kCancelled;
    return written;
  }
  // On failure, errno carries the reason, and an output that is never committed leaves the earlier
  // list in place.
  if (!output.write(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size()))) ||
      !output.commit()) {
    written.outcome = Written::kNotWritten;
    written.error = errno;
  }
  return written;
}
