#!/usr/bin/env bash
# Installs, on Debian 12, exactly the packages that are missing: toolchain,
# the libraries qnbd links against, and the real peers the tests drive.
set -euo pipefail

packages=(
  # toolchain and test framework
  build-essential cmake pkg-config libgtest-dev libgmock-dev python3
  # libraries
  libewf-dev libvmdk-dev libvhdi-dev libsmraw-dev libqcow-dev
  libcurl4-openssl-dev libmbedtls-dev liblz4-dev libxxhash-dev zlib1g-dev libbz2-dev
  # peers for tests
  libnbd-bin python3-libnbd qemu-utils nbdkit ewf-tools parted fdisk socat openssl
  python3-cryptography python3-lz4 xxhash lighttpd python3-pyftpdlib tinyproxy tinyproxy-bin
  microsocks dante-server fio procps
  # disk-image driver: image files read through a libbfio handle of its own
  libbfio-dev
  # VMDK stream writer: vmdkinfo reads the images it makes
  libvmdk-utils
  # robustness tests: losetup makes the loop devices of the sub-sector write races
  mount
  # log records: pcap log files and the UDP record collector
  tshark tcpdump wireshark-common python3-crcmod
  # debug web console: curl for the end-to-end calls, headless Chromium for the page
  curl chromium chromium-driver python3-selenium
  # web console: ss shows the console's listening socket
  iproute2
  # fresh-machine audit (CI): lighttpd's TLS module is a package of its own;
  # sh, rm, dd, split and truncate, which tests run, are Essential but listed
  lighttpd-mod-openssl
  coreutils dash
  # RAID and qni: mdadm --examine and grub-fstest prove the md fixtures
  mdadm grub-common
  # README recipes: xxd turns tshark's hex of log records back into text
  xxd
  # VMDK writer: strace kills the service inside a flush, or slows its close of an image
  strace
  # refusals: setpriv runs a test server as another user (util-linux is Essential, listed all the same)
  util-linux
  # fuzzing (scripts/fuzz.sh): clang and its libFuzzer and sanitizer runtimes
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
