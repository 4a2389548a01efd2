/* The verr error-code space, its message table and the caller-owned error record. */
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Codes used across modules by name; the full table is in verrmsg.cpp. */
enum {
  /* Success is 0 and every failure listed here is negative, so callers can test for a value below
     0. */
  VERR_SUCCESS = 0,
  VERR_GENERAL_FAILURE = -1,
  VERR_INVALID_PARAMETER = -2,
  VERR_INVALID_MAGIC = -3,
  VERR_INVALID_HANDLE = -4,
  VERR_INVALID_POINTER = -6,
  VERR_NO_MEMORY = -8,
  /* Not what os_verr_get returns for EPERM or EACCES; both give VERR_ACCESS_DENIED. */
  VERR_PERMISSION_DENIED = -10,
  VERR_NOT_IMPLEMENTED = -12,
  VERR_INVALID_FLAGS = -13,
  VERR_CANCELLED = -14,
  VERR_ALREADY_INITIALIZED = -28,
  VERR_NOT_SUPPORTED = -37,
  VERR_ACCESS_DENIED = -38,
  VERR_INTERRUPTED = -39,
  VERR_TIMEOUT = -40,
  VERR_BUFFER_OVERFLOW = -41,
  VERR_TOO_MUCH_DATA = -42,
  VERR_TRY_AGAIN = -52,
  VERR_STOPPED = -70,
  VERR_FILE_IO_ERROR = -100,
  VERR_OPEN_FAILED = -101,
  /* os_verr_get returns this for ENODEV as well as ENOENT. */
  VERR_FILE_NOT_FOUND = -102,
  VERR_PATH_NOT_FOUND = -103,
  VERR_INVALID_NAME = -104,
  VERR_ALREADY_EXISTS = -105,
  VERR_SEEK = -107,
  VERR_EOF = -110,
  VERR_READ_ERROR = -111,
  VERR_WRITE_ERROR = -112,
  VERR_WRITE_PROTECT = -113,
  VERR_DISK_FULL = -152,
  VERR_DEV_IO_ERROR = -250,
  VERR_NET_IO_ERROR = -400,
  /* Comes from ENETRESET; ECONNRESET maps to VERR_NET_CONNECTION_RESET_BY_PEER instead. */
  VERR_NET_CONNECTION_RESET = -452,
  VERR_NET_CONNECTION_REFUSED = -461,
};

/* Caller-owned error record. */
typedef struct errp_t {
  /* file and func are bare pointers, so their strings must outlive the record; the __FILE__ and
     __func__ that ERRP_SET passes do. */
  const char *file;
  const char *func;
  int32_t line;
  int32_t code;
  /* Stored inline, which makes each record larger than 4 KB; mind this on small stacks. */
  char msg[4096];
} errp_t;

/* The attribute lets the compiler check the arguments from the seventh on against fmt, the sixth. */
void errp_set(errp_t *errp, const char *file, int line, const char *func, int code, const char *fmt, ...)
    __attribute__((format(printf, 6, 7)));
const char *errp_msg(const errp_t *errp);
void errp_copy(errp_t *dst, const errp_t *src);

const char *verr2str(int code);
int os_verr_get(int eno);
int verr_2_posix(int code);

char *os_errno_str(int eno, char *buf, uint32_t size);
const char *os_last_error_str(void);
const char *os_file_last_error_str(void);
void os_errno_set_verr(int code);
void os_sock_errno_set_verr(int code);
void os_errno_clear(void);

#ifdef __cplusplus
}
#endif

/* ERRP_SET(errp, code, fmt, ...) fills errp with the caller's place. */
#define ERRP_SET(errp, code, ...) errp_set((errp), __FILE__, __LINE__, __func__, (code), __VA_ARGS__)
