/*
 * Holds a copy of lent bytes under a reference count: release deletes the holder when the count
 * reaches zero, set replaces the copy, and get lends it.
 */
#include "playback/producer/media_buffer_controller.h"

namespace producer {

int32_t CVRMediaBufferController::release() {
  const int32_t left = --refs_;
  if (left == 0) delete this;
  return left;
}

// A size of zero or less, or null data, returns -2 and keeps the old bytes.
int32_t CVRMediaBufferController::set(int32_t size, const void* data, const char** out) {
  if (size <= 0 || data == nullptr) return -2;
  const char* p = static_cast<const char*>(data);
  bytes_.assign(p, p + size);
  if (out != nullptr) *out = bytes_.data();
  return 0;
}

void CVRMediaBufferController::get(const char** outData, int32_t* outSize) {
  if (outData != nullptr) *outData = bytes_.data();
  if (outSize != nullptr) *outSize = static_cast<int32_t>(bytes_.size());
}

}  // namespace producer
