// qni through the block layer's open and a few reads: project files over
// member files, and the cache files beside a source.
// Input: fuzz::Image (fuzz_common.h). variant & 1 clear: the first file is
// the project set.qni, the others its members a.raw, b.raw, c.raw (the names
// the seed projects list). variant & 1 set: the first file is the source
// src.raw, the second the cache file src.cache, opened as
// "src.raw?wcache=src.cache", read-write when variant & 2.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::block_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const char *const kProject[] = {"set.qni", "a.raw", "b.raw", "c.raw"};
  static const char *const kCache[] = {"src.raw", "src.cache"};
  const bool cache = (size > 0 && (data[0] & 1) != 0);
  const fuzz::Image img = fuzz::image_input(data, size, cache ? 2 : 4);
  if (img.files.empty()) return 0;
  fuzz::MemFiles files;
  for (size_t i = 0; i < img.files.size(); i++)
    files.add(cache ? kCache[i] : kProject[i], img, i);
  if (!cache) {
    fuzz::open_and_read(files.path(kProject[0]), fuzz::kOpenRO, img.seed);
    return 0;
  }
  const std::string url = files.path(kCache[0]) + "?wcache=" + files.path(kCache[1]);
  fuzz::open_and_read(url, img.variant & 2 ? fuzz::kOpenRW : fuzz::kOpenRO, img.seed);
  return 0;
}
