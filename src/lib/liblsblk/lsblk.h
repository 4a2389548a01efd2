/* The system block device list: one text of "dev[N].key=[value]" lines
 * naming the disks behind mounted file systems, every disk and partition the
 * kernel knows, and the memory devices. The NBD export list and the shell's
 * "block" variable read it. Operator path: it reads sysfs and the mount table
 * afresh on every call and starts no command. */
#pragma once
#include <stdint.h>

#include "libpal/os/posix/os_devinfo.h"
#include "libpal/string/str_safe.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Where the facts come from. A null record, or a null field, means the live
 * system (/sys, /proc/self/mountinfo, /dev/disk/by-label, statvfs, /dev). */
typedef struct lsblk_src_t {
  os_devinfo_src_t dev;
  /* Size and free bytes of the file system mounted at dir: 0 or -1. */
  int (*volume_stat)(const char *dir, uint64_t *total_bytes, uint64_t *free_bytes);
  /* Where the node of a listed "/dev/NAME" must exist: "/dev". */
  const char *dev_dir;
} lsblk_src_t;

/* Test hook of vdev_add: a directory holding "sys", "mountinfo" and
 * "by-label" to read in place of the live system's (device nodes are still
 * looked for under /dev, where the server opens them). */
#define LSBLK_ROOT_ENV "QN_LSBLK_ROOT"

/* free_bytes of a device whose file system is not known. */
#define LSBLK_FREE_UNKNOWN UINT64_MAX

/* One device as the writer takes it. */
typedef struct lsblk_dev_t {
  uint64_t size;
  uint64_t free_bytes; /* LSBLK_FREE_UNKNOWN: not written */
  uint32_t sector_size;
  char model[256];
  char fs_type[64];
  char mnt_dir[4096];
} lsblk_dev_t;

struct lsblk_disks;

/* The text being built. */
typedef struct lsblk_list_t {
  str_buf *text;
  int32_t count;  /* devices written; the next one is dev[count] */
  int32_t failed; /* 1 once an append ran out of memory */
  const lsblk_src_t *src;
  /* The disks and partitions the kernel knows, while macos_lsblk runs. */
  struct lsblk_disks *disks;
} lsblk_list_t;

/* The list text (the caller frees it with os_free), or null when nothing
 * could be listed or memory ran out. Only devices whose node exists are
 * listed: a name the kernel knows but that cannot be opened would fail a
 * client that opens every listed export. */
char *vdev_add(void);
char *vdev_add_src(const lsblk_src_t *src);

/* 0, or -1 when no text buffer could be had. */
int lsblk_list_init(lsblk_list_t *list, const lsblk_src_t *src);
void lsblk_list_free(lsblk_list_t *list);
/* Hands over the text (null when empty or after a failed append) and frees the list. */
char *lsblk_list_detach(lsblk_list_t *list);

/* Adds the disks behind mounted file systems, then every other disk and
 * partition the kernel knows. */
void macos_lsblk(lsblk_list_t *list);
/* Reads the kernel's device list and each device's facts into the list;
 * 0, or -1 when none could be read. */
int mac_get_diskutil_info(lsblk_list_t *list);
/* One kernel-known device with its size, mount and model lines: 1 added, 0 not. */
int mac_check_and_add(lsblk_list_t *list, const char *path);
/* One device that is opened to learn its size: 1 added, 0 not. */
int check_and_add(lsblk_list_t *list, const char *path);

/* The writer: 1 added, 0 when the path is already listed (or memory ran out). */
int lsblk_add_dev(lsblk_list_t *list, const char *path, const lsblk_dev_t *record);
/* 1 when the text already holds the device path, else 0. */
int lsblk_has_name(const lsblk_list_t *list, const char *path);

#ifdef __cplusplus
}
#endif
