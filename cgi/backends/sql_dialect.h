// The two SQL dialects of the video server's database service and the
// pieces of SQL text that WebCgiGate puts into them.
//
// Port 8082 selects the 8082 dialect (times as quoted 'dd.MM.yyyy hh:mm:ss'
// texts inside CAST(... AS datetime), TOP(n)); every other port the default
// dialect (times as OLE automation date numbers, LIMIT n).
#pragma once

#include <QString>
#include <optional>

enum class SqlDialect { Port8082, Default };

SqlDialect sqlDialectForPort(int port);

// The ISO time text as the 8082 dialect's quoted local time, e.g.
// '01.05.2024 10:00:00'. A UTC text ("Z") is moved to local time; a text
// with a numeric offset keeps its own wall-clock digits; a text without a
// suffix is local already. A text that is no time gives ''.
QString sqlTimeText(const QString& isoText);

// An OLE date as the default dialect's number: printf's %.16g, e.g.
// 45413.41666666666.
QString sqlOleDateText(double oleDate);

// The camera id of a request as it may enter SQL text: the value of a plain
// base-10 32-bit integer text (the request checks' own reading), nothing for
// any other text.
std::optional<int> sqlCameraId(const QString& text);
