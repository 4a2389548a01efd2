/* Directory listings with types, attributes, link targets, optional file
 * hashes and attribute lists; the subdirectory test; pruning a directory to
 * its newest files (names that sort by age: log files, fault dumps). */
#pragma once
#include <stdint.h>

#include "libpal/os/os_fs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Listing flags. */
enum {
  OS_DIR_F_LINK_ABS = 0x2,    /* link targets made absolute */
  OS_DIR_F_XATTR = 0x4,       /* fill the extended-attribute list */
  OS_DIR_F_SUBDIR = 0x20,     /* mark directories that have a subdirectory */
  OS_DIR_F_HASH = 0x40,       /* hash regular files and attribute values (implies OS_DIR_F_XATTR) */
  OS_DIR_F_NO_DIRS = 0x100,   /* skip directories */
  OS_DIR_F_DIRS_ONLY = 0x200, /* list directories only */
  OS_DIR_F_MOUNTS = 0x10000,  /* mark directories on another device with 0x100 and target "." */
};

/* One entry; overwritten by each os_readdir of the same handle.
 * attr.type: 1 directory, 2 regular file or symbolic link, 3 FIFO, device or
 * socket, 0 when the name could not be examined; plus the bits
 * OS_ATTR_F_LINK (a link: the low bits are its target's type, or the link's
 * own when the target is missing; or a mount point under OS_DIR_F_MOUNTS),
 * OS_ATTR_F_SPARSE and OS_ATTR_F_HAS_SUBDIR. The other attributes are the
 * entry's own (a link is not followed). */
typedef struct os_dir_entry_t {
  os_file_attr_t attr;
  /* "name\tX\tlength[\thash]\n" per attribute; null when there is none. */
  char *extras;
  char link[4096]; /* link target, or "." for a mount point */
  char name[512];
  char hash[64]; /* digest of a regular file under OS_DIR_F_HASH */
} os_dir_entry_t;

typedef struct os_dir_opts_t {
  uint32_t flags;
  const char *path;
  const char *filter;    /* "|"-separated globs, case-sensitive; null or "" for all */
  const char *hash_algo; /* "crc32c", "crc32c_s", "md5" or "xxh3" (OS_DIR_F_HASH) */
  uint64_t hash_param;   /* largest file or value that is hashed, in bytes */
} os_dir_opts_t;

typedef struct os_dir_t os_dir_t;

/* A path that is a symbolic link lists the link's target. Null with errno on
 * failure (also when the hash algorithm is unknown). */
os_dir_t *os_dir_open_ex(const os_dir_opts_t *opts);
os_dir_t *os_dir_open(const char *path);
os_dir_t *os_dir_open_filter(const char *path, const char *filter);
os_dir_t *os_dir_open3(const char *path, const char *filter, uint32_t flags);
/* The next entry, or null at the end (errno 0) or on a read error (errno
 * set). "." and ".." are not listed. */
os_dir_entry_t *os_readdir(os_dir_t *d);
int os_dir_close(os_dir_t *d); /* 0 */

/* 1 when the directory has a subdirectory (links to directories do not
 * count), 0 when not, -1 when it cannot be listed. */
int os_dir_is_has_subdir(const char *path);

/* Removes the regular files (links to them included) matching filter whose
 * names sort first, byte-wise, until at most keep remain. 0, or -1 when the
 * directory cannot be listed or a removal fails. */
int os_dir_prune(const char *dir, const char *filter, int keep);

#ifdef __cplusplus
}
#endif
