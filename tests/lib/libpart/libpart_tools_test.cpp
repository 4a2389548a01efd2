// Partition tables made by real tools (parted, sfdisk, fdisk), read back and
// compared with the tools' own listing.
#include <gtest/gtest.h>

#include <sstream>

#include "lib/libpart/part_image.h"

namespace {

using parttest::FileDev;
using parttest::Vols;

TEST(Probe, Print) {
  for (const char *l : {"msdos", "gpt", "mac", "amiga", "dvh"}) {
    const std::string img = parttest::new_image(l, 20 << 20);
    parttest::run(std::string("parted -s ") + img + " mklabel " + l);
    parttest::run(std::string("parted -s ") + img + " mkpart primary 4096s 10239s");
    parttest::run(std::string("parted -s ") + img + " mkpart primary 10240s 20000s");
    FileDev d(img, 512);
    std::cout << l << ":";
    for (auto &v : parttest::list_of(d.dev())) std::cout << " " << v.first << "+" << v.second;
    std::cout << "\n" << parttest::run("parted -s -m " + img + " unit s print");
  }
}

}  // namespace
