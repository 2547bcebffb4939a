// gui_freeze_bench: the longest time the configurator's GUI thread stops
// serving its event loop while it takes a large database answer, against
// the least any GUI thread does to take the same bytes.
//
//   gui_freeze_bench [--mb N] [--rows N] [--rounds N]
//
// Every figure is the longest gap between two ticks of a 20 ms timer of the
// GUI thread (a window that stops answering shows as such a gap):
//   anchor        a plain socket on the GUI thread reads the N MB answer
//                 and drops each piece (the least a GUI thread can do);
//   call          the database call (callForText) takes the same answer,
//                 announced by Content-Length and sent until the close;
//   above the cap an answer without Content-Length that grows past the
//                 size cap (the call ends at the cap);
//   export        "Create XML" as a whole on a table of N cameras: the
//                 call, the table's parse, the file written, the rows freed;
//   close         the same, with the window closed once the whole answer is
//                 sent: its figure is the time from the close to the end.
// Each is measured `rounds` times (the longest is printed) and as a ratio
// to the anchor; the goal is under 1 s. Exit 0 when measured, 1 on a set-up
// failure.
#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "desktop/common/text_call.h"
#include "desktop/configurator/camera_list_exporter.h"
#include "tests/support/answer_watch.h"
#include "tests/support/xmlrpc_standin.h"

namespace {

using test_support::XmlRpcStandIn;

struct Figure {
  qint64 freezeMs = 0;
  qint64 wallMs = 0;
};

// The longest gap and the wall time of `work`, run on the GUI thread.
Figure measure(const std::function<void()>& work) {
  test_support::AnswerWatch watch;
  work();
  return {watch.longestGapMs(), watch.elapsedMs()};
}

// A plain socket on this thread sends the call and drops every piece of
// the answer as it arrives, until the server closes.
void plainRead(int port) {
  QTcpSocket socket;
  QEventLoop loop;
  QObject::connect(&socket, &QTcpSocket::readyRead, [&] {
    char piece[64 * 1024];
    while (socket.read(piece, sizeof piece) > 0) {
    }
  });
  QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
  QObject::connect(&socket, &QTcpSocket::errorOccurred, &loop, &QEventLoop::quit);
  socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
  const QByteArray body = "<?xml version=\"1.0\"?><methodCall/>";
  socket.write("POST / HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: " +
               QByteArray::number(body.size()) + "\r\n\r\n" + body);
  loop.exec();
}

TextCallResult call(int port) {
  TextCall call;
  call.host = QStringLiteral("127.0.0.1");
  call.port = port;
  call.method = QStringLiteral("GetTableData");
  call.timeoutMs = 600000;
  return callForText(call);
}

// The answer of a table of `rows` cameras, each with its settings XML.
std::string cameraTable(int rows) {
  std::string text = std::to_string(rows) + ";+;ID;-;GIndex;-;Name;-;Settings;+;";
  const std::string settings =
      "<Camera><Model>VX-2</Model><RecordParams><RequiredFPS>25</RequiredFPS><Resolution>"
      "1920x1080</Resolution><VideoBitrate>4096</VideoBitrate></RecordParams></Camera>";
  for (int i = 1; i <= rows; ++i) {
    const std::string n = std::to_string(i);
    text += n + ";-;" + n + ";-;Camera " + n + ";-;" + settings + ";+;";
  }
  return XmlRpcStandIn::answer(text);
}

bool exportList(const QString& folder, int port, TextCallCancel* cancel = nullptr) {
  CameraListExporter::Ui ui;
  ui.cancel = cancel;
  ui.setBusy = [](bool) {};
  bool failed = false;
  ui.showError = [&](const QString& title, const QString& text) {
    std::fprintf(stderr, "%s: %s\n", qPrintable(title), qPrintable(text));
    failed = true;
  };
  ui.showFile = [](const QString&, const QString&) { return true; };
  ui.showNotice = [](const QString&, const QString&) {};
  CameraListExporter exporter(folder, ui, 600000);
  const bool written =
      exporter.exportCameraList({"192.0.2.1", "admin", "secret"}, QStringLiteral("127.0.0.1"), port,
                                QStringLiteral("xml-schema.xml"));
  return cancel != nullptr ? !written && !failed : written && !failed;
}

void print(const char* name, const Figure& figure, qint64 anchorMs) {
  std::printf(
      "%-44s %8lld %8.2f %9lld   %s\n", name, static_cast<long long>(figure.freezeMs),
      static_cast<double>(figure.freezeMs) / static_cast<double>(std::max<qint64>(1, anchorMs)),
      static_cast<long long>(figure.wallMs), figure.freezeMs < 1000 ? "ok" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  int mb = 250;
  int rows = 500000;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mb") == 0) mb = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QTemporaryDir folder;
  if (!folder.isValid()) {
    std::fprintf(stderr, "no temporary folder\n");
    return 1;
  }
  std::ofstream(QDir(folder.path()).filePath("xml-schema.xml").toStdString())
      << "<List count=\"{RowCount}\">{MainLineStart}<Cam>{Name}</Cam><Model>{Model}</Model>"
         "<Url>{RTSP}</Url>{MainLineEnd}</List>";

  const std::string answer =
      XmlRpcStandIn::answer(std::string(static_cast<size_t>(mb) * 1000 * 1000, 'x'));
  const std::string aboveCap = XmlRpcStandIn::answer(
      std::string(static_cast<size_t>(TextCall().maxBytes) + 16 * 1024 * 1024, 'x'));
  const std::string table = cameraTable(rows);

  Figure anchor, announced, untilClose, capped, exported, closed;
  auto longest = [](Figure& kept, const Figure& got) {
    kept.freezeMs = std::max(kept.freezeMs, got.freezeMs);
    kept.wallMs = std::max(kept.wallMs, got.wallMs);
  };
  bool ok = true;
  for (int round = 0; round < rounds && ok; ++round) {
    {
      XmlRpcStandIn server(answer, XmlRpcStandIn::Length::kAnnounced);
      longest(anchor, measure([&] { plainRead(server.port()); }));
    }
    for (auto [length, figure] : {std::pair{XmlRpcStandIn::Length::kAnnounced, &announced},
                                  std::pair{XmlRpcStandIn::Length::kUntilClose, &untilClose}}) {
      XmlRpcStandIn server(answer, length);
      TextCallResult result;
      longest(*figure, measure([&] { result = call(server.port()); }));
      ok = ok && result.outcome == TextCallResult::kAnswered &&
           result.text.size() == mb * 1000 * 1000;
    }
    {
      XmlRpcStandIn server(aboveCap, XmlRpcStandIn::Length::kUntilClose);
      TextCallResult result;
      longest(capped, measure([&] { result = call(server.port()); }));
      ok = ok && result.outcome == TextCallResult::kTooLarge;
    }
    {
      XmlRpcStandIn server(table, XmlRpcStandIn::Length::kAnnounced);
      bool written = false;
      longest(exported, measure([&] { written = exportList(folder.path(), server.port()); }));
      ok = ok && written;
    }
    {
      TextCallCancel cancel;
      QElapsedTimer sinceClose;
      XmlRpcStandIn server(table, XmlRpcStandIn::Length::kAnnounced, [&] {
        QMetaObject::invokeMethod(
            &cancel,
            [&] {
              sinceClose.start();
              cancel.cancel();
            },
            Qt::QueuedConnection);
      });
      bool ended = false;
      const Figure figure =
          measure([&] { ended = exportList(folder.path(), server.port(), &cancel); });
      ok = ok && ended && sinceClose.isValid();
      longest(closed, {sinceClose.isValid() ? sinceClose.elapsed() : figure.wallMs, figure.wallMs});
    }
  }
  if (!ok) {
    std::fprintf(stderr, "a call did not end as it should\n");
    return 1;
  }
  std::printf("GUI freeze on a large answer: longest gap of a 20 ms timer, of %d rounds\n", rounds);
  std::printf("%-44s %8s %8s %9s   %s\n", "what", "freeze", "ratio", "wall ms", "goal < 1000 ms");
  const std::string size = std::to_string(mb) + " MB";
  print(("anchor: plain read of " + size).c_str(), anchor, anchor.freezeMs);
  print(("call, " + size + ", Content-Length").c_str(), announced, anchor.freezeMs);
  print(("call, " + size + ", until the close").c_str(), untilClose, anchor.freezeMs);
  print("call above the cap, until the close", capped, anchor.freezeMs);
  print(("Create XML, " + std::to_string(rows) + " cameras").c_str(), exported, anchor.freezeMs);
  print("  closed once sent: close to the work's end", closed, anchor.freezeMs);
  return 0;
}
