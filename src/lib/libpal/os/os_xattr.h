/* Extended attributes of a path, never following a final symbolic link. A
 * name without a namespace ("user.", "trusted.", "security.", "system.") is a
 * user attribute; a missing attribute fails with ENODATA. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Set flags: 0 create or replace, 1 create only, 2 replace only. */
enum { OS_XATTR_ANY = 0, OS_XATTR_CREATE = 1, OS_XATTR_REPLACE = 2 };

/* The system flag of a set flag; any other flag is logged and means 0. */
int pl_setxattr_flag_2_os(int flag);

/* Value length, or -1 with errno; a null buffer asks the length only. */
int64_t os_getxattr(const char *path, const char *name, void *buffer, size_t size);
/* 0 or -1 with errno. */
int os_setxattr(const char *path, const char *name, const void *data, size_t size, int flag);
/* Size of the NUL-separated name list (names as the system knows them,
 * namespace included), or -1; a null buffer asks the size only. */
int64_t os_listxattr(const char *path, char *buffer, size_t size);

#ifdef __cplusplus
}
#endif
