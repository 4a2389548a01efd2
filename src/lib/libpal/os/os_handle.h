/* Handles of the platform layer: a file or socket handle is the system's
 * descriptor plus one, so that a zero-filled record holds no descriptor.
 * The only place that knows the encoding. */
#pragma once
#include <stdint.h>

/* The descriptor behind a handle; -1 for the handle 0 (none). */
static inline int os_handle_fd(uint64_t handle) { return (int)((int64_t)handle - 1); }
/* The handle of a descriptor; 0 for a negative descriptor. */
static inline uint64_t os_handle_of_fd(int fd) { return fd < 0 ? 0 : (uint64_t)fd + 1; }
