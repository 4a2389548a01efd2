/* The operation tables of the file kinds and the slot procedures they share.
 * Internal to the file abstraction: os_file.cpp chooses among the tables, the
 * kinds live in posix/os_file_kind_*.cpp. */
#pragma once
#include "libpal/os/os_file.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writable: os_file_set_std_fd_proc rebinds the std read/writ slots. */
extern os_file_ops_t g_os_local_file_ops;  /* "file" */
extern os_file_ops_t g_os_stdin_file_ops;  /* "stdin" */
extern os_file_ops_t g_os_stdout_file_ops; /* "stdout" */
extern os_file_ops_t g_os_stderr_file_ops; /* "stderr" */
extern os_file_ops_t g_os_null_file_ops;   /* "null" */
extern os_file_ops_t g_os_zero_file_ops;   /* "zero" */
extern os_file_ops_t g_os_random_file_ops; /* "random" */
extern os_file_ops_t g_os_xattr_file_ops;  /* "xattr" */

/* The standard procedures, put back by pl_std_fd_proc_reset. */
int64_t os_std_file_read(uint64_t h, void *buf, uint64_t len);
int64_t os_std_file_writ(uint64_t h, const void *data, uint64_t len);

/* Local size of a descriptor: seek to the end, else stat, else read probes. */
int64_t os_local_file_size_fd(int fd);
/* OS_FILE_GET_ATTR for a descriptor into an os_file_attr_t; 1 or 0. */
int os_local_file_get_attr(int fd, void *attr);
/* Media name of an open device (fd -1 when the kind has none) into out. */
void os_file_media_name(char *out, size_t size, int fd, const char *path);

#ifdef __cplusplus
}
#endif
