// The library's build commit identifier: 40 hexadecimal digits fixed when the
// build is configured (zeros outside a git checkout).
#pragma once

namespace avi {
const char* commitId();
}
