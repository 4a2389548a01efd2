// VDI images through the block layer's open and a few reads, read-only and
// (variant & 1) read-write, as the service opens a writable export.
// Input: fuzz::Image (fuzz_common.h), one file, img.vdi.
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
  const std::string path = files.add("img.vdi", img, 0);
  fuzz::open_and_read(path, img.variant & 1 ? fuzz::kOpenRW : fuzz::kOpenRO, img.seed);
  return 0;
}
