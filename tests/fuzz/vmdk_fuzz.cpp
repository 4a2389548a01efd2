// VMDK images through the block layer's open and a few reads: a sparse or
// stream-optimised image alone, or a descriptor with its extent files.
// Input: fuzz::Image (fuzz_common.h). The first file is img.vmdk; the others
// are, in order, img-s001.vmdk, img-s002.vmdk, img-flat.vmdk (the names
// qemu-img gives the extents of "img.vmdk", which its descriptors name).
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::block_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const char *const kNames[] = {"img.vmdk", "img-s001.vmdk", "img-s002.vmdk", "img-flat.vmdk"};
  const fuzz::Image img = fuzz::image_input(data, size, 4);
  if (img.files.empty()) return 0;
  fuzz::MemFiles files;
  for (size_t i = 0; i < img.files.size(); i++) files.add(kNames[i], img, i);
  fuzz::open_and_read("file://" + files.path(kNames[0]), fuzz::kOpenRO, img.seed);
  return 0;
}
