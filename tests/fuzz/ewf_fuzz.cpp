// EWF segment sets through the block layer's open and a few reads: up to four
// segment files of one kind (E01.., s01.., Ex01..) carved from one input.
// Input: fuzz::Image (fuzz_common.h); variant % 3 picks the kind, the files
// are segments 1, 2, ... of the set.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::block_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const char *const kExt[3][4] = {
      {"E01", "E02", "E03", "E04"}, {"s01", "s02", "s03", "s04"}, {"Ex01", "Ex02", "Ex03", "Ex04"}};
  const fuzz::Image img = fuzz::image_input(data, size, 4);
  if (img.files.empty()) return 0;
  const auto &ext = kExt[img.variant % 3];
  fuzz::MemFiles files;
  for (size_t i = 0; i < img.files.size(); i++)
    files.add(std::string("img.") + ext[i], img, i);
  fuzz::open_and_read("file://" + files.path(std::string("img.") + ext[0]), fuzz::kOpenRO, img.seed);
  return 0;
}
