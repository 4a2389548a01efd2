// md superblocks through a RAID project over member bytes: the block layer
// opens a qni project of type raid_mdadm whose members are the input's
// files, and reads a little of the set.
// Input: fuzz::Image (fuzz_common.h): up to six member files m0.img ...;
// variant & 1 lists a missing slot after them (a degraded set).
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::block_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const fuzz::Image img = fuzz::image_input(data, size, 6);
  if (img.files.empty()) return 0;
  fuzz::MemFiles files;
  std::string project = "[base]\ntype=raid_mdadm\n[raid_dlist]\n";
  for (size_t i = 0; i < img.files.size(); i++) {
    const std::string name = "m" + std::to_string(i) + ".img";
    files.add(name, img, i);
    project += "d" + std::to_string(i) + "=" + files.path(name) + "\n";
  }
  if (img.variant & 1) project += "dx=raid://slot/missing\n";
  const std::string path =
      files.add("set.qni", reinterpret_cast<const uint8_t *>(project.data()), project.size());
  fuzz::open_and_read(path, fuzz::kOpenRO, img.seed);
  return 0;
}
