// XQuery look-ups in a camera's settings XML, reporting into the request
// report under kind 3 ("XML parsing error").
//
// The settings XML holds the camera's account; neither it nor what is read
// from it is written to the report, the log or the debug output.
#pragma once

#include <QString>

// string(path) evaluated over the XML text, with every line feed and every
// "amp;" removed from the result (an ampersand that reaches the text as an
// entity keeps only the ampersand). Empty when the XML does not parse or the
// query fails; both record the error "QXMLQuery::setFocus failed due parsing
// error" (kind 3).
QString xmlQueryString(const QString& xml, const QString& path);
// fromBase64Text of xmlQueryString.
QString xmlQueryBase64(const QString& xml, const QString& path);
// The UTF-8 text of the base64 (RFC 4648) in a text; characters outside the
// alphabet are skipped.
QString fromBase64Text(const QString& text);
