/* Internal to the virtual-file layer: the driver tables, one per file, and
 * the buffer procedures the open and close code shares with the I/O code. */
#pragma once
#include "libpal/vfile/vfile.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const qnile_drv_ops g_qnile_file_ops; /* 0 */
extern const qnile_drv_ops g_qnile_str_ops;  /* 1 */
extern const qnile_drv_ops g_qnile_tmp_ops;  /* 2 */
extern const qnile_drv_ops g_qnile_mem_ops;  /* 3 */
extern const qnile_drv_ops g_qnile_cmd_ops;  /* 4 */
extern const qnile_drv_ops g_qnile_fd_ops;   /* 5 */

/* Writes the buffered bytes, then n bytes of data, retrying after short
 * writes; the write buffer is empty afterwards. On a driver failure the error
 * flag is set. Returns the bytes of data written, or -1 when the buffered
 * bytes were not all written. */
int64_t __qnile_writv(VFILE *f, const uint8_t *data, uint64_t n);

/* Read cursor over a text in memory, shared by the string and command-output
 * drivers: seek and read never reach outside [text, text + len). */
typedef struct qnile_text_cursor {
  const char *text;
  uint64_t pos;
  uint64_t len;
} qnile_text_cursor;
int64_t qnile_text_seek(qnile_text_cursor *c, int64_t offset, int whence);
int64_t qnile_text_read(qnile_text_cursor *c, void *buf, uint64_t n);

#ifdef __cplusplus
}
#endif
