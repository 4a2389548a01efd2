/* The block driver "qnsd": a file on a remote qnsd server ("qnp://" over TCP,
 * "qnps://" over TLS), reached through the qnsd client. The argument records
 * of the server-side job control codes live here. */
#pragma once
#include <stdint.h>

#include "libblock/bd.h"

#ifdef __cplusplus
extern "C" {
#endif

/* BD_IOCTL_HASH_INIT, BD_IOCTL_BCOUNT_INIT. */
typedef struct bd_qnsd_job_init_t {
  uint32_t a;
  uint64_t b;
  int8_t c;
  uint8_t reserved;
  char text[]; /* NUL-terminated */
} bd_qnsd_job_init_t;

/* BD_IOCTL_HASH_GET, BD_IOCTL_BCOUNT_GET. */
typedef struct bd_qnsd_job_get_t {
  uint64_t a;
  uint64_t b;
  void *reply;
  uint64_t reply_cap;
} bd_qnsd_job_get_t;

/* BD_IOCTL_HASH_CTL. */
typedef struct bd_qnsd_job_ctl_t {
  uint32_t a;
  void *reply;
  uint64_t reply_cap;
} bd_qnsd_job_ctl_t;

/* BD_IOCTL_HASH_GET2. */
typedef struct bd_qnsd_job_get2_t {
  uint64_t unused;
  void *reply;
  uint64_t reply_cap;
} bd_qnsd_job_get2_t;

/* Runs the qnsd client's one-time initialisation, then gives the table. */
const bdrv_ops *bdrv_qnsd_drv(void);

#ifdef __cplusplus
}
#endif
