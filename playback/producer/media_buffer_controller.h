// CVRMediaBufferController: the reference-counted holder of a file's codec
// extradata that the producer lends through zelk_get_media_info (valid
// until the producer's end).
#pragma once

#include <atomic>
#include <vector>

#include "playback/producer/producer_api.h"

namespace producer {

class CVRMediaBufferController final : public IVRMediaBufferController {
 public:
  int32_t release() override;
  int32_t set(int32_t size, const void* data, const char** out) override;
  void get(const char** outData, int32_t* outSize) override;

 private:
  ~CVRMediaBufferController() override = default;
  std::atomic<int32_t> refs_{1};
  std::vector<char> bytes_;
};

}  // namespace producer
