// VMDK images through the block layer's open and a few reads: a sparse or
// stream-optimised image alone, or a descriptor with its extent files.
// Input: fuzz::Image (fuzz_common.h). The first file is img.vmdk; the others
// are, in order, img-s001.vmdk, img-s002.vmdk, img-flat.vmdk (the names
// qemu-img gives the extents of "img.vmdk", which its descriptors name).
#include <stdio.h>
#include <string.h>

#include "fuzz_common.h"

namespace {

/* libvmdk grows its grain directory list one entry at a time. The
 * instrumented build's realloc always copies, so a directory near the 65,536
 * entries the driver allows (a 2 TiB extent) takes minutes to open there,
 * against under a second in the optimised build: inputs whose sparse headers
 * ask for more than this are passed over (the e2e tests open the large ones). */
constexpr uint64_t kMaxFuzzedDirectory = 4096;

uint64_t le(const uint8_t *p, int n)
{
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

/* The grain directory entries the sparse header of the file at path asks
 * for (its footer's, for a stream), as the driver's check counts them; 0 for
 * a file that is no sparse extent. */
uint64_t directory_entries(const std::string &path)
{
  uint8_t h[80] = {};
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  bool ok = fread(h, 1, sizeof h, f) == sizeof h && memcmp(h, "KDMV", 4) == 0;
  if (ok && le(h + 56, 8) == UINT64_MAX)
    ok = fseek(f, -1024, SEEK_END) == 0 && fread(h, 1, sizeof h, f) == sizeof h;
  fclose(f);
  const uint64_t grain = le(h + 20, 8), per_table = le(h + 44, 4);
  if (!ok || grain == 0 || per_table == 0) return 0;
  return (le(h + 12, 8) / grain + 1) / per_table + 1;
}

}  // namespace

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
  for (size_t i = 0; i < img.files.size(); i++)
    if (directory_entries(files.add(kNames[i], img, i)) > kMaxFuzzedDirectory) return 0;
  fuzz::open_and_read("file://" + files.path(kNames[0]), fuzz::kOpenRO, img.seed);
  return 0;
}
