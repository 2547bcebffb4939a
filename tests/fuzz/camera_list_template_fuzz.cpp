// The camera-list template engine: a template file and the cameras'
// Settings XML from the database.
//
// Input: the template, a zero byte, then the Settings text that each of two
// cameras carries (without a zero byte, the template alone and empty
// settings).
#include "desktop/configurator/camera_list_template.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::silenceQt();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray input = fuzz_support::bytes(data, size);
  const int split = input.indexOf('\0');
  const QByteArray templateBytes = split < 0 ? input : input.left(split);
  const QString settings = split < 0 ? QString() : QString::fromUtf8(input.mid(split + 1));
  QList<TableRow> rows;
  for (const char* index : {"1", "2"}) {
    TableRow row;
    row.insert(QStringLiteral("GIndex"), QString::fromLatin1(index));
    row.insert(QStringLiteral("Name"), QStringLiteral("Camera <&>"));
    row.insert(QStringLiteral("Settings"), settings);
    rows.append(row);
  }
  CameraListTemplate(templateBytes, rows, {"203.0.113.5", "user", "pass"}).expandAll();
  return 0;
}
