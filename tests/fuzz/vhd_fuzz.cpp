// VHD (fixed and dynamic) and VHDX images through the block layer's open and
// a few reads. Input: fuzz::Image (fuzz_common.h), one file; variant & 1
// names it img.vhdx, else img.vhd.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::block_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const fuzz::Image img = fuzz::image_input(data, size, 1);
  if (img.files.empty()) return 0;
  fuzz::MemFiles files;
  const std::string path = files.add(img.variant & 1 ? "img.vhdx" : "img.vhd", img, 0);
  fuzz::open_and_read("file://" + path, fuzz::kOpenRO, img.seed);
  return 0;
}
