/* Reads with a time-out and complete writes on a serial line's descriptor
 * (the network transports' serial type). */
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Waits up to timeout_ms (negative: without end) for the first bytes, then
 * reads until size bytes are in, the line ends, or no more arrive within what
 * is left of the time-out. Bytes read; 0 on time-out or at the end of the
 * line with nothing read; -1 with errno when the wait or the first read fails. */
int64_t os_serial_read(int fd, void *buffer, size_t size, int timeout_ms);
/* Writes every byte, waiting while the line is full. length, or -1. */
int64_t os_serial_write(int fd, const void *bytes, size_t length);

#ifdef __cplusplus
}
#endif
