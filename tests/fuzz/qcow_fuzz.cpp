// QCOW images (version 1, 2 and 3) through the block layer's open and a few
// reads. Input: fuzz::Image (fuzz_common.h), one file; variant % 3 names it
// img.qcow, img.qcow2 or img.qcow3.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::block_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const char *const kNames[] = {"img.qcow", "img.qcow2", "img.qcow3"};
  const fuzz::Image img = fuzz::image_input(data, size, 1);
  if (img.files.empty()) return 0;
  fuzz::MemFiles files;
  const std::string path = files.add(kNames[img.variant % 3], img, 0);
  fuzz::open_and_read("file://" + path, fuzz::kOpenRO, img.seed);
  return 0;
}
