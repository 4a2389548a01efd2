/* Pcap file writer. The file is written through a plain descriptor at
 * offsets the writer keeps itself, so it always knows where the last whole
 * packet ends and can cut a torn one off at once; there is no stream buffer
 * that could hold half a packet or write it out later. */
#include "libpal/mpcap/mpcap.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "libpal/env/pal_log.h"
#include "libpal/env/os_malloc.h"

namespace {

constexpr const char *kTag = "bsv";

void put32(uint8_t *p, uint32_t v, bool swap)
{
  for (int i = 0; i < 4; i++) p[swap ? 3 - i : i] = static_cast<uint8_t>(v >> (8 * i));
}

void put16(uint8_t *p, uint16_t v, bool swap)
{
  p[swap ? 1 : 0] = static_cast<uint8_t>(v);
  p[swap ? 0 : 1] = static_cast<uint8_t>(v >> 8);
}

uint32_t get32(const uint8_t *p, bool swap)
{
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(p[swap ? 3 - i : i]) << (8 * i);
  return v;
}

bool write_all(int fd, const void *buf, size_t n, int64_t off)
{
  const auto *p = static_cast<const uint8_t *>(buf);
  while (n > 0) {
    const ssize_t w = pwrite(fd, p, n, off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    off += w;
  }
  return true;
}

bool read_all(int fd, void *buf, size_t n, int64_t off)
{
  auto *p = static_cast<uint8_t *>(buf);
  while (n > 0) {
    const ssize_t r = pread(fd, p, n, off);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    off += r;
  }
  return true;
}

void remember_ident(pcap_dumper *d)
{
  struct stat st;
  if (d->fd >= 0 && fstat(d->fd, &st) == 0) {
    d->dev = static_cast<uint64_t>(st.st_dev);
    d->ino = static_cast<uint64_t>(st.st_ino);
  }
}

pcap_dumper *dumper_new(const pcap_header *header, const char *path)
{
  auto *d = static_cast<pcap_dumper *>(os_malloc0(sizeof(pcap_dumper)));
  if (d == nullptr) return nullptr;
  d->header = *header;
  d->fd = -1;
  d->path = os_strdup(path);
  if (d->path == nullptr) {
    os_free(d);
    return nullptr;
  }
  return d;
}

void dumper_free(pcap_dumper *d)
{
  if (d->fd >= 0) close(d->fd);
  os_free(d->path);
  os_free(d);
}

/* Where the last whole packet of an open file ends, walking from the header. */
int64_t whole_end(int fd, int64_t size, bool swap)
{
  int64_t off = PCAP_HEADER_SIZE;
  uint8_t ph[PCAP_PKTHDR_SIZE];
  while (off + PCAP_PKTHDR_SIZE <= size && read_all(fd, ph, sizeof ph, off)) {
    const int64_t next = off + PCAP_PKTHDR_SIZE + get32(ph + 8, swap);
    if (next > size) break;
    off = next;
  }
  return off;
}

/* Opens d->path for appending (see pcap_dump_open_append). */
bool open_append(pcap_dumper *d)
{
  const int fd = open(d->path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  const auto size = static_cast<int64_t>(st.st_size);
  if (size == 0) {
    if (!write_all(fd, d->header.bytes, PCAP_HEADER_SIZE, 0)) {
      (void)!ftruncate(fd, 0);
      close(fd);
      return false;
    }
    d->end = PCAP_HEADER_SIZE;
  } else {
    uint8_t have[PCAP_HEADER_SIZE];
    if (size < PCAP_HEADER_SIZE || !read_all(fd, have, sizeof have, 0) || memcmp(have, d->header.bytes, 4) != 0 ||
        memcmp(have + 20, d->header.bytes + 20, 4) != 0) {
      LOGE(kTag, "[%s] is no pcap file of this byte order and link type\n", d->path);
      close(fd);
      return false;
    }
    d->end = whole_end(fd, size, d->header.swap != 0);
    if (d->end < size) (void)!ftruncate(fd, d->end);
  }
  d->fd = fd;
  remember_ident(d);
  return true;
}

}  // namespace

extern "C" {

pcap_header *pcap_open_dead(int linktype, int snaplen, int order)
{
  auto *h = static_cast<pcap_header *>(os_malloc0(sizeof(pcap_header)));
  if (h == nullptr) return nullptr;
  const bool swap = order == 1;
  h->swap = swap ? 1 : 0;
  put32(h->bytes, PCAP_MAGIC, swap);
  put16(h->bytes + 4, 2, swap);
  put16(h->bytes + 6, 4, swap);
  put32(h->bytes + 8, 0, swap);
  put32(h->bytes + 12, 0, swap);
  put32(h->bytes + 16, static_cast<uint32_t>(snaplen), swap);
  put32(h->bytes + 20, static_cast<uint32_t>(linktype), swap);
  return h;
}

void pcap_close(pcap_header *header) { os_free(header); }

uint32_t pcap_header_linktype(const pcap_header *header)
{
  return header != nullptr ? get32(header->bytes + 20, header->swap != 0) : 0;
}

pcap_dumper *pcap_dump_open(const pcap_header *header, const char *path)
{
  if (header == nullptr || path == nullptr) return nullptr;
  pcap_dumper *d = dumper_new(header, path);
  if (d == nullptr) return nullptr;
  d->fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (d->fd < 0 || !write_all(d->fd, header->bytes, PCAP_HEADER_SIZE, 0)) {
    dumper_free(d);
    return nullptr;
  }
  d->end = PCAP_HEADER_SIZE;
  remember_ident(d);
  return d;
}

pcap_dumper *pcap_dump_open_append(const pcap_header *header, const char *path)
{
  if (header == nullptr || path == nullptr) return nullptr;
  pcap_dumper *d = dumper_new(header, path);
  if (d == nullptr) return nullptr;
  if (!open_append(d)) {
    dumper_free(d);
    return nullptr;
  }
  return d;
}

int pcap_dump_write(pcap_dumper *d, const pcap_pkthdr *h, const void *bytes)
{
  if (d == nullptr || h == nullptr || (bytes == nullptr && h->caplen > 0)) return -1;
  /* A file deleted under the writer is made again, as a log file would be. */
  struct stat st;
  if (d->fd >= 0 && fstat(d->fd, &st) == 0 && st.st_nlink == 0) {
    close(d->fd);
    d->fd = -1;
  }
  if (d->fd < 0 && !open_append(d)) return -1;
  const bool swap = d->header.swap != 0;
  uint8_t ph[PCAP_PKTHDR_SIZE];
  put32(ph, h->sec, swap);
  put32(ph + 4, h->usec, swap);
  put32(ph + 8, h->caplen, swap);
  put32(ph + 12, h->len, swap);
  if (!write_all(d->fd, ph, sizeof ph, d->end) ||
      (h->caplen > 0 && !write_all(d->fd, bytes, h->caplen, d->end + PCAP_PKTHDR_SIZE))) {
    /* Whatever part of the packet reached the file goes again. */
    (void)!ftruncate(d->fd, d->end);
    return -1;
  }
  d->end += PCAP_PKTHDR_SIZE + static_cast<int64_t>(h->caplen);
  return 0;
}

int pcap_dump_set_fsize(pcap_dumper *d, int64_t cap)
{
  if (d == nullptr || d->fd < 0) return -1;
  struct stat st;
  if (fstat(d->fd, &st) != 0) {
    LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "ftell error: ");
    return -1;
  }
  const auto size = static_cast<int64_t>(st.st_size);
  if (size < cap) return 0;

  /* Drop at least half the cap, and at least what lies beyond it, so an
   * appended file that was far larger is capped at once. Only the packet
   * headers are read for the walk. */
  const int64_t target = std::max<int64_t>(cap / 2, size - cap + PCAP_HEADER_SIZE);
  const bool swap = d->header.swap != 0;
  int64_t off = PCAP_HEADER_SIZE;
  do {
    uint8_t ph[PCAP_PKTHDR_SIZE];
    if (off + PCAP_PKTHDR_SIZE > size || !read_all(d->fd, ph, sizeof ph, off)) {
      LOGE(kTag, "file error offset=%d fsize=%d\n", static_cast<int>(off), static_cast<int>(size));
      return -1;
    }
    off += PCAP_PKTHDR_SIZE + get32(ph + 8, swap);
  } while (off < target);
  if (off > size) {
    LOGE(kTag, "file error offset=%d fsize=%d\n", static_cast<int>(off), static_cast<int>(size));
    return -1;
  }

  /* The newer packets move forward to just after the header, piece by
   * piece (the source always lies ahead of the destination). */
  constexpr size_t kPiece = 65536;
  std::unique_ptr<uint8_t, decltype(&os_free)> buf(static_cast<uint8_t *>(os_malloc(kPiece)), &os_free);
  if (buf == nullptr) return -1;
  const int64_t kept = size - off;
  bool ok = true;
  for (int64_t done = 0; ok && done < kept;) {
    const auto n = static_cast<size_t>(std::min<int64_t>(kPiece, kept - done));
    ok = read_all(d->fd, buf.get(), n, off + done) && write_all(d->fd, buf.get(), n, PCAP_HEADER_SIZE + done);
    done += static_cast<int64_t>(n);
  }
  if (!ok || ftruncate(d->fd, PCAP_HEADER_SIZE + kept) != 0) {
    /* Half moved: only the header is surely whole. */
    LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "fopen error: ");
    (void)!ftruncate(d->fd, PCAP_HEADER_SIZE);
    d->end = PCAP_HEADER_SIZE;
    return -1;
  }
  d->end = PCAP_HEADER_SIZE + kept;
  return 0;
}

int pcap_dump_flush(pcap_dumper *d) { return d != nullptr && d->fd >= 0 ? 0 : -1; }

void pcap_dump_close(pcap_dumper *d)
{
  if (d != nullptr) dumper_free(d);
}

int pcap_dump_reopen(pcap_dumper *d)
{
  if (d == nullptr) return -1;
  if (d->fd >= 0) {
    struct stat st;
    if (fstat(d->fd, &st) == 0 && static_cast<uint64_t>(st.st_dev) == d->dev &&
        static_cast<uint64_t>(st.st_ino) == d->ino)
      return 0;
    /* Closed, or the number names something else now: never close it. */
    d->fd = -1;
  }
  return open_append(d) ? 0 : -1;
}

}  // extern "C"
