// Text-mode C streams: every LF written leaves as CR LF, as the Windows C
// run-time does for files opened in text mode.
#pragma once

#include <cstdio>
#include <string>

namespace platform {

// Opens `path` for appending in text mode with other writers kept out
// (_wfsopen(path, L"a", _SH_DENYWR)): readers may open it, a second writer
// (this process or another) fails. Returns null with errno set on failure.
// ftell() reports the byte offset in the file.
FILE* openTextAppendDenyWrite(const std::string& path);

// A text-mode stream over an open descriptor (for example standard output
// for the CGI answer). The descriptor is not closed by fclose unless
// closeFd is set.
FILE* openTextStreamOnFd(int fd, bool closeFd);

}  // namespace platform
