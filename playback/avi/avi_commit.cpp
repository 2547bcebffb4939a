/*
 * Hands out the build's commit identifier; the static_assert holds it to 40 characters plus the
 * terminator, and the fallback define applies only when the build supplies none.
 */
#include "playback/avi/avi_commit.h"

#ifndef AVI_COMMIT_ID
#define AVI_COMMIT_ID "0000000000000000000000000000000000000000"
#endif

namespace avi {

const char* commitId() {
  static_assert(sizeof(AVI_COMMIT_ID) == 41, "the commit identifier has 40 digits");
  return AVI_COMMIT_ID;
}

}  // namespace avi
