/* System, volume and block-device facts read from the kernel's own files
 * (uname, /etc/os-release, statvfs, mountinfo, /sys/block, by-label links);
 * no command is run. The "_src" forms take those roots as parameters. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Where the facts are read; a null record or null field means the live file. */
typedef struct os_devinfo_src_t {
  const char *sysfs;     /* "/sys" */
  const char *mountinfo; /* "/proc/self/mountinfo" */
  const char *by_label;  /* "/dev/disk/by-label" */
} os_devinfo_src_t;

/* One line of the mount table. */
typedef struct os_mount_t {
  uint32_t major;
  uint32_t minor;
  char root[4096]; /* the mounted part of the file system */
  char dir[4096];  /* mount point */
  char fs_type[64];
  char source[4096];
} os_mount_t;

/* A block device (whole disk or partition) as /sys/block shows it. */
typedef struct os_devinfo_t {
  char name[256]; /* kernel name, "sda1" */
  char disk[256]; /* the whole disk's kernel name, "sda" */
  uint32_t is_partition;
  uint32_t major;
  uint32_t minor;
  uint32_t sector_size; /* logical block size of the disk; 512 when unknown */
  uint64_t size;        /* bytes */
  char model[256];      /* the disk's model text, "" when it has none */
  char label[256];      /* file-system label, "" when it has none */
  uint32_t mounted;     /* 1 when mnt_dir and fs_type are known */
  char mnt_dir[4096];
  char fs_type[64];
} os_devinfo_t;

/* Volume facts of os_get_disk_info. */
typedef struct os_disk_info {
  int32_t state;    /* always 0 */
  int32_t name_max; /* always 255 */
  uint64_t avail_bytes;
  uint64_t free_bytes;
  uint64_t total_bytes;
  char fs_type[16];
  char volume_name[256];
} os_disk_info;

/* "sysname nodename release version machine product-version": uname and the
 * VERSION_ID of /etc/os-release. 0 or -1. */
int os_get_info(char *buffer, size_t size);

/* The path itself or its nearest existing ancestor ("/" at worst). 0. */
int os_path_existing_parent(const char *path, char *out, size_t size);

/* The mount that holds path: the longest mount point that is a prefix of the
 * canonical path (the last such line wins, as later mounts cover earlier
 * ones). 0, or -1 when none is found. */
int os_mount_find_path(const os_devinfo_src_t *src, const char *path, os_mount_t *out);
/* The first mount of a device number (one of its root if any). 0 or -1. */
int os_mount_find_dev(const os_devinfo_src_t *src, uint32_t major, uint32_t minor, os_mount_t *out);

/* Facts of a device path ("/dev/sda1", a link to one, or a node whose
 * device number sysfs knows). 0, or -1 when it is no known block device. */
int os_devinfo_get(const os_devinfo_src_t *src, const char *dev_path, os_devinfo_t *out);
/* Device paths of every disk and partition, one per line ("/dev/sda\n");
 * a new text freed with os_free, or null when none can be listed. */
char *os_devinfo_list(const os_devinfo_src_t *src);

/* The mount point of the volume that holds path (4096 bytes). 0 or -1. */
int os_statfs_mount(const char *path, char *out);
int os_statfs_mount_src(const os_devinfo_src_t *src, const char *path, char *out);

/* Sizes, type and name of the volume that holds path. 0 or -1. */
int os_get_disk_info(const char *path, os_disk_info *info);
int os_get_disk_info_src(const os_devinfo_src_t *src, const char *path, os_disk_info *info);

/* "mnt_dir" or "mnt_type" of a device path or mount point ("" when it is not
 * mounted); any other key leaves out untouched. 0. */
int os_mnt_info_get(const char *path, const char *key, char *out, size_t size);
int os_mnt_info_get_src(const os_devinfo_src_t *src, const char *path, const char *key, char *out, size_t size);

/* Media name of a device: "PhysicalMemory" for /dev/mem, /dev/pmem and
 * /dev/ram, else the model of its disk ("" when unknown). 0. */
int os_dev_name_get(char *out, size_t size, const char *dev_path);
int os_dev_name_get_src(const os_devinfo_src_t *src, char *out, size_t size, const char *dev_path);

#ifdef __cplusplus
}
#endif
