/* Chained segment copies: many small reads or writes at scattered offsets of
 * one file, carried in one request buffer so that a caller pays for one
 * request instead of many. Integers are in the machine's byte order.
 *
 * Read request:  u64 base; then pairs {u32 offset; u32 length}.
 * Read reply:    per pair served, {u32 count; count bytes of data}.
 * Write request: u64 base; then records {u32 offset; u32 length; data}.
 * Write reply:   one u32 count per record served.
 * A segment's file position is base + offset. */
#pragma once
#include <stdint.h>

#include "libpal/comm/verr.h"
#include "libpal/os/os_file.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Positional I/O of one open file; the file driver keeps one per open file
 * (os_file_pread, os_file_pwrit, os_file_last_vperror). */
typedef struct file_chain_iov {
  int64_t (*pread)(os_file_t *file, void *buf, uint64_t len, int64_t offset);
  int64_t (*pwrit)(os_file_t *file, const void *data, uint64_t len, int64_t offset);
  int (*vperror)(void *file, errp_t *errp); /* writes the current system error */
} file_chain_iov;

/* Bytes of reply used, or -1 with the reason in errp (when one is given).
 * A segment that transfers fewer bytes than asked ends the request. */
int64_t file_chain_cpread_buf(os_file_t *file, const file_chain_iov *iov, const void *req, uint64_t req_len,
                              void *reply, uint64_t reply_cap, errp_t *errp);
int64_t file_chain_cpwrite_buf(os_file_t *file, const file_chain_iov *iov, const void *req, uint64_t req_len,
                               void *reply, uint64_t reply_cap, errp_t *errp);

#ifdef __cplusplus
}
#endif
