// The VMDK writer resuming an unfinished image: an image left by a writer
// that stopped (or anything else under that name) opened for writing through
// the block layer, read a little, appended to at its tail and closed, or
// finished.
// Input: fuzz::Image (fuzz_common.h), one file img.vmdk; the seed's low 36
// bits are the disk size in bytes the opener asks for ("?fsize="); variant & 1 finishes the image before the close.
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
  const std::string path = files.add("img.vmdk", img, 0);
  if (path.empty()) return 0;
  const uint64_t fsize = img.seed & ((uint64_t{1} << 36) - 1);
  char msg[4096] = "";
  bd_ctx *dev = bd_open((path + "?fsize=" + std::to_string(fsize)).c_str(), fuzz::kOpenRW, msg);
  if (dev == nullptr) return 0;
  fuzz::read_some(dev, img.seed);
  // A write where the writer stopped (the byte offset the unfinished header
  // keeps at 79), and one elsewhere.
  static std::vector<uint8_t> bytes(70000, 0x5a);
  uint64_t at = 0;
  if (FILE *f = fopen(path.c_str(), "rb")) {
    if (fseek(f, 79, SEEK_SET) != 0 || fread(&at, 8, 1, f) != 1) at = 0;
    fclose(f);
  }
  (void)bd_pwrite(dev, bytes.data(), bytes.size(), static_cast<int64_t>(at));
  (void)bd_pwrite(dev, bytes.data(), 512, static_cast<int64_t>(fsize / 2));
  if (img.variant & 1) (void)bd_ioctl(dev, BD_IOCTL_FINISH, nullptr, 0);
  bd_close(dev);
  return 0;
}
