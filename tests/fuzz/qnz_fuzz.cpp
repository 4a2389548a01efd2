// qnz images with their "_off" index file through the block layer's open and
// a few reads. Input: fuzz::Image (fuzz_common.h): the image (img.qnz) and,
// when present, its index (img.qnz_off); variant & 1 opens read-write, as an
// export that appends to the image does.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::block_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const fuzz::Image img = fuzz::image_input(data, size, 2);
  if (img.files.empty()) return 0;
  fuzz::MemFiles files;
  const std::string path = files.add("img.qnz", img, 0);
  if (img.files.size() > 1) files.add("img.qnz_off", img, 1);
  fuzz::open_and_read(path, img.variant & 1 ? fuzz::kOpenRW : fuzz::kOpenRO, img.seed);
  return 0;
}
