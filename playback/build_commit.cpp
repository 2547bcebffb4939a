/*
 * Answers the commit identifier that PLAYBACK_COMMIT_ID fixes at build time, or forty zeros when
 * the macro is undefined; sizeof counts the terminating null, hence 41.
 */
#include "playback/build_commit.h"

#ifndef PLAYBACK_COMMIT_ID
#define PLAYBACK_COMMIT_ID "0000000000000000000000000000000000000000"
#endif

namespace playback {

const char* buildCommit() {
  static_assert(sizeof(PLAYBACK_COMMIT_ID) == 41, "the commit identifier has 40 digits");
  return PLAYBACK_COMMIT_ID;
}

}  // namespace playback
