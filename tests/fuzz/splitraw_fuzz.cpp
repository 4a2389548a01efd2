// Split raw images (img.000, img.001, ... or img.001, img.002, ...) through
// the block layer's open and a few reads. Input: fuzz::Image (fuzz_common.h),
// up to four pieces in order; variant & 1 numbers them from 001.
#include <cstdio>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::block_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const fuzz::Image img = fuzz::image_input(data, size, 4);
  if (img.files.empty()) return 0;
  const int first = img.variant & 1;
  fuzz::MemFiles files;
  std::string url;
  for (size_t i = 0; i < img.files.size(); i++) {
    char name[16];
    snprintf(name, sizeof name, "img.%03d", first + static_cast<int>(i));
    const std::string path = files.add(name, img, i);
    if (i == 0) url = "file://" + path;
  }
  fuzz::open_and_read(url, fuzz::kOpenRO, img.seed);
  return 0;
}
