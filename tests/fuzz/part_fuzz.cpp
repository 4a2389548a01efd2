// Partition tables (MBR with its EBR chain, GPT, Apple, Amiga, SGI) read by
// the partition reader from a disk held in memory, and every volume it lists
// opened through the block layer ("?vol_idx=K") over the same bytes.
// Input: u8 sector-size choice (512, 1024, 2048, 4096), u32 disk size in
// sectors beyond the input (the disk reads as zeros there), then the disk's
// first bytes.
#include <algorithm>

#include "fuzz_common.h"
#include "libpart/libpart.h"

namespace {

struct MemDisk {
  const uint8_t *data;
  size_t size;      /* bytes held */
  uint64_t dev_size; /* bytes the device has */
};

int64_t mem_read(void *user, void *buf, uint64_t len, uint64_t offset)
{
  const MemDisk *d = static_cast<const MemDisk *>(user);
  // The reader promises to ask only for ranges inside the device.
  if (offset > d->dev_size || len > d->dev_size - offset) __builtin_trap();
  memset(buf, 0, len);
  if (offset < d->size) memcpy(buf, d->data + offset, std::min<uint64_t>(len, d->size - offset));
  return static_cast<int64_t>(len);
}

const char *mem_error(void *) { return "no error"; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::block_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  fuzz::Input in(data, size);
  const uint32_t sector = 512u << (in.u8() % 4);
  const uint64_t extra = in.u32() % (1u << 22);
  const auto disk_bytes = in.rest();
  MemDisk disk{disk_bytes.first, disk_bytes.second, 0};
  libpart_dev dev{};
  dev.user = &disk;
  dev.read = mem_read;
  dev.strerror = mem_error;
  dev.sector_size = sector;
  dev.size = (disk.size + sector - 1) / sector * sector + extra * sector;
  disk.dev_size = dev.size;
  part_vols list{};
  char msg[4096] = "";
  if (libpart_get_dev(&dev, &list, msg) == 0) {
    const uint32_t count = list.count;
    libpart_free(&list);
    for (uint32_t k = 1; k <= count && k <= 8; k++) {
      part_vol vol{};
      (void)libpart_get_vol_dev(&dev, static_cast<int>(k), &vol, msg);
    }
    // The block layer's path over a 512-byte-sector file of the same bytes.
    if (sector == 512 && count > 0 && disk.size > 0) {
      fuzz::MemFiles files;
      const std::string path = files.add("disk.img", disk.data, disk.size);
      for (uint32_t k = 1; k <= count && k <= 4; k++)
        fuzz::open_and_read(path + "?vol_idx=" + std::to_string(k), fuzz::kOpenRO, k);
    }
  }
  return 0;
}
