// A camera's Settings XML as the database serves it, through the
// configurator's XML wrapper: the load with its depth and length bounds, the
// path lookups of the camera list and the stream reader's own check.
#include "desktop/configurator/camera_list_template.h"
#include "desktop/configurator/xml_doc.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::silenceQt();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString text = QString::fromUtf8(fuzz_support::bytes(data, size));
  XmlDoc doc;
  if (doc.loadFromString(text)) {
    for (const char* path :
         {"/Camera/Model", "/Camera/RecordParams/Resolution", "/", "//", "/a/"}) {
      doc.readText(QString::fromLatin1(path), QString());
    }
  }
  XmlDoc::isWellFormed(text);
  readCameraSettings(text);
  return 0;
}
