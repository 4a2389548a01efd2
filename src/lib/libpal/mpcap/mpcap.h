/* Classic pcap files (microsecond time stamps) written packet by packet:
 * the 24-byte file header in either byte order, whole-packet writes that
 * never leave a torn packet behind, appending to a compatible file, and the
 * size cap that drops the older half of the packets. Messages carry "bsv". */
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  PCAP_MAGIC = 0xa1b2c3d4u,
  PCAP_HEADER_SIZE = 24,
  PCAP_PKTHDR_SIZE = 16,
};

typedef struct pcap_header {
  uint8_t bytes[PCAP_HEADER_SIZE]; /* in the file's byte order */
  int swap;                        /* 1: fields are written big-endian */
} pcap_header;

typedef struct pcap_pkthdr {
  uint32_t sec;
  uint32_t usec;
  uint32_t caplen;
  uint32_t len;
} pcap_pkthdr;

typedef struct pcap_dumper {
  pcap_header header;
  int mode;     /* 0 */
  int fd;       /* -1 when the file is not open */
  char *path;   /* os_malloc'd copy */
  int64_t end;  /* file size: the end of the last whole packet */
  uint64_t dev; /* identity of fd, for the check after a fork */
  uint64_t ino;
} pcap_dumper;

/* A header for link type and snapshot length; order 0 little-endian, 1
 * big-endian. Freed with pcap_close. */
pcap_header *pcap_open_dead(int linktype, int snaplen, int order);
void pcap_close(pcap_header *header);
/* The link type of a header. */
uint32_t pcap_header_linktype(const pcap_header *header);

/* Creates or empties the file and writes the header; null on failure. */
pcap_dumper *pcap_dump_open(const pcap_header *header, const char *path);
/* Opens for appending: an empty (or new) file gets the header; a file that
 * already holds a pcap header of the same byte order and link type is
 * extended, after a torn last packet (an earlier crash) has been cut off;
 * anything else is left untouched and gives null. */
pcap_dumper *pcap_dump_open_append(const pcap_header *header, const char *path);
/* One packet, whole or not at all: on a short write the file is cut back to
 * its last whole packet. 0, or -1. A dumper whose file is not open, or was
 * deleted, opens it again for appending first (a new file gets the header). */
int pcap_dump_write(pcap_dumper *dumper, const pcap_pkthdr *h, const void *bytes);
/* Once the file has reached cap bytes, drops its older packets: at least the
 * first half of the cap, and at least what lies beyond the cap, keeping the
 * header and whole packets. 0, or -1 when the file could not be read or
 * rewritten (it then holds whole packets still). */
int pcap_dump_set_fsize(pcap_dumper *dumper, int64_t cap);
/* Packets go to the file as they are written: 0, or -1 when no file is open. */
int pcap_dump_flush(pcap_dumper *dumper);
void pcap_dump_close(pcap_dumper *dumper);
/* After a fork: keeps the descriptor when it is still the file opened, else
 * forgets it without closing it (its number may be someone else's now) and
 * opens the file again for appending. 0, or -1. */
int pcap_dump_reopen(pcap_dumper *dumper);

#ifdef __cplusplus
}
#endif
