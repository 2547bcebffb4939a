// The build's commit identifier: 40 hexadecimal digits fixed when the build
// is configured (zeros outside a git checkout). Each library of the playback
// chain carries its own copy.
#pragma once

namespace playback {
const char* buildCommit();
}
