/* errno values to verr codes, and the texts of errno values. The map is a
 * table of symbolic names: glibc folds several names onto one value and lacks
 * others, so rows are guarded and the first row of a value wins. */
#include <errno.h>
#include <string.h>

#include "libpal/comm/verr.h"
#include "libpal/string/str_list.h"
#include "libpal/string/str_safe.h"
#include "libpal/env/pal_log.h"

namespace {

// Translates errno values into the program's own negative codes and into readable text.
// os_verr_get scans a constant table from the top and falls back to a general failure, while the
// text functions ask the C library and do not use the table. os_errno_str writes into the caller's
// buffer; os_last_error_str reads the calling thread's errno and returns a string the caller does
// not own.
struct eno_row {
  int eno;
  int32_t code;
};

// Several errno values share a code, so the mapping cannot be reversed: EPERM and EACCES both give
// VERR_ACCESS_DENIED, ENOSPC and EDQUOT both give VERR_DISK_FULL. A new row for a value already
// listed has no effect unless it is placed above the old one.
constexpr eno_row k_eno_to_verr[] = {
    {0, VERR_SUCCESS},
    {EPERM, VERR_ACCESS_DENIED},
    {ENOENT, VERR_FILE_NOT_FOUND},
    {ESRCH, VERR_PROCESS_NOT_FOUND},
    {EINTR, VERR_INTERRUPTED},
    {EIO, VERR_DEV_IO_ERROR},
    {ENXIO, VERR_IO_NO_SUCH_DEVICE},
    {E2BIG, VERR_TOO_MUCH_DATA},
    {ENOEXEC, VERR_BAD_EXE_FORMAT},
    {EBADF, VERR_INVALID_HANDLE},
    {ECHILD, VERR_PROCESS_NOT_FOUND},
    {EDEADLK, VERR_DEADLOCK},
    {ENOMEM, VERR_NO_MEMORY},
    {EACCES, VERR_ACCESS_DENIED},
    {EFAULT, VERR_INVALID_POINTER},
    {EBUSY, VERR_RESOURCE_BUSY},
    {EEXIST, VERR_ALREADY_EXISTS},
    {EXDEV, VERR_NOT_SAME_DEVICE},
    {ENODEV, VERR_FILE_NOT_FOUND},
    {ENOTDIR, VERR_PATH_NOT_FOUND},
    {EISDIR, VERR_IS_A_DIRECTORY},
    {EINVAL, VERR_INVALID_PARAMETER},
    {ENFILE, VERR_TOO_MANY_OPEN_FILES},
    {EMFILE, VERR_TOO_MANY_OPEN_FILES},
    {ENOTTY, VERR_INVALID_FUNCTION},
    {ETXTBSY, VERR_SHARING_VIOLATION},
    {EFBIG, VERR_FILE_TOO_BIG},
    {ENOSPC, VERR_DISK_FULL},
    {ESPIPE, VERR_SEEK_ON_DEVICE},
    {EROFS, VERR_WRITE_PROTECT},
    {EPIPE, VERR_BROKEN_PIPE},
    {EDOM, VERR_INVALID_PARAMETER},
    {ERANGE, VERR_INVALID_PARAMETER},
    {EAGAIN, VERR_TRY_AGAIN},
    {EINPROGRESS, VERR_NET_IN_PROGRESS},
    {EALREADY, VERR_NET_ALREADY_IN_PROGRESS},
    {ENOTSOCK, VERR_NET_NOT_SOCKET},
    {EDESTADDRREQ, VERR_NET_DEST_ADDRESS_REQUIRED},
    {EMSGSIZE, VERR_NET_MSG_SIZE},
    {EPROTOTYPE, VERR_NET_PROTOCOL_TYPE},
    {ENOPROTOOPT, VERR_NET_PROTOCOL_NOT_AVAILABLE},
    {EPROTONOSUPPORT, VERR_NET_PROTOCOL_NOT_SUPPORTED},
    {ESOCKTNOSUPPORT, VERR_NET_SOCKET_TYPE_NOT_SUPPORTED},
    /* glibc: ENOTSUP == EOPNOTSUPP, so both read as "not supported". */
    {ENOTSUP, VERR_NOT_SUPPORTED},
    {EPFNOSUPPORT, VERR_NET_PROTOCOL_FAMILY_NOT_SUPPORTED},
    {EAFNOSUPPORT, VERR_NET_ADDRESS_FAMILY_NOT_SUPPORTED},
    {EADDRINUSE, VERR_NET_ADDRESS_IN_USE},
    {EADDRNOTAVAIL, VERR_NET_ADDRESS_NOT_AVAILABLE},
    {ENETDOWN, VERR_NET_DOWN},
    {ENETUNREACH, VERR_NET_UNREACHABLE},
    {ENETRESET, VERR_NET_CONNECTION_RESET},
    {ECONNABORTED, VERR_NET_CONNECTION_ABORTED},
    {ECONNRESET, VERR_NET_CONNECTION_RESET_BY_PEER},
    {ENOBUFS, VERR_NET_NO_BUFFER_SPACE},
    {EISCONN, VERR_NET_ALREADY_CONNECTED},
    {ENOTCONN, VERR_NET_NOT_CONNECTED},
    {ESHUTDOWN, VERR_NET_SHUTDOWN},
#ifdef ETOOMANYREFS
    {ETOOMANYREFS, VERR_NET_TOO_MANY_REFERENCES},
#endif
    {ETIMEDOUT, VERR_TIMEOUT},
    {ECONNREFUSED, VERR_NET_CONNECTION_REFUSED},
    {ELOOP, VERR_TOO_MANY_SYMLINKS},
    {ENAMETOOLONG, VERR_FILENAME_TOO_LONG},
    {EHOSTDOWN, VERR_NET_HOST_DOWN},
    {EHOSTUNREACH, VERR_NET_HOST_UNREACHABLE},
    {ENOTEMPTY, VERR_DIR_NOT_EMPTY},
#ifdef EPROCLIM
    {EPROCLIM, VERR_MAX_PROCS_REACHED},
#endif
#ifdef EDQUOT
    {EDQUOT, VERR_DISK_FULL},
#endif
    {ENOLCK, VERR_FILE_LOCK_FAILED},
    {ENOSYS, VERR_NOT_IMPLEMENTED},
    {EOVERFLOW, VERR_TOO_MUCH_DATA},
    {ECANCELED, VERR_CANCELLED},
    {EILSEQ, VERR_NO_TRANSLATION},
/* Missing attributes: glibc has no ENOATTR and reports ENODATA. */
#ifdef ENOATTR
    {ENOATTR, VERR_NO_DATA},
#endif
#ifdef ENODATA
    {ENODATA, VERR_NO_DATA},
#endif
    {EPROTO, VERR_NET_PROTOCOL_ERROR},
};

}  // namespace

// EAGAIN, for example, gives VERR_TRY_AGAIN (-52), and 0 gives VERR_SUCCESS. Pass the positive
// errno value: a negated one matches no row.
extern "C" int os_verr_get(int eno)
{
  for (const eno_row &row : k_eno_to_verr) {
    if (row.eno == eno) return row.code;
  }
  // An unlisted value is logged because the returned code no longer tells which errno it was.
  LOGW("pal", "unkown eno=%d\n", eno);
  return VERR_GENERAL_FAILURE;
}

extern "C" char *os_errno_str(int eno, char *buf, uint32_t size)
{
  if (buf == nullptr || size == 0) return buf;
  // Zero is answered here, giving the same "ok" as os_last_error_str.
  if (eno == 0) {
    str_safecopy_trunc(buf, size, "ok");
    return buf;
  }
  char tmp[256];
  /* GNU strerror_r may return a constant text instead of filling tmp. */
  const char *text = strerror_r(eno, tmp, sizeof(tmp));
  // text may point into tmp or at a library string, so it is copied to buf before returning; text
  // that does not fit is cut.
  str_safecopy_trunc(buf, size, text != nullptr ? text : "");
  str_trim(buf);
  // The check follows the trim, so text that trims to nothing is replaced by the number as well,
  // 200 being shown as 200 (0xc8).
  if (buf[0] == '\0') str_sprintf_s(buf, size, "unkown os_errno=%u (0x%x)", (unsigned)eno, (unsigned)eno);
  return buf;
}

extern "C" const char *os_last_error_str(void)
{
  // Call this right after the failure: successful library calls need not reset errno, and later
  // ones may change it. The text from strerror may be overwritten by another strerror call, so
  // copy it if it has to last.
  int eno = errno;
  if (eno == 0) return "ok";
  return strerror(eno);
}

// File errors arrive in errno like the others on POSIX, so the general function serves.
extern "C" const char *os_file_last_error_str(void) { return os_last_error_str(); }

extern "C" void os_errno_clear(void) {}
