/* The fixed message table of the verr codes, its lookup, and the caller-owned
 * error record (set, read, copy). Everything here is reentrant: the table is
 * constant and records belong to their callers. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "libpal/comm/verr.h"
#include "libpal/env/os_malloc.h"
#include "libpal/string/str_safe.h"
#include "libpal/env/pal_log.h"

namespace {

// Turns status codes into fixed texts and fills, reads and copies error records. A lookup walks
// the constant rows from the top and returns the text of the first row with the code. errp_set
// stores the source place, the code and, if a format is given, a finished text; errp_msg returns
// that text, or asks the table when the text is empty. An empty msg therefore means "use the text
// of the code", and the functions rely on that convention. A record has to be set before it is
// read or copied, and no lock guards it, so threads that share one must take turns themselves.
struct verr_row {
  // verr2str returns this very pointer, so it has to name text that lives as long as the program,
  // as string literals do. Callers neither free it nor write to it.
  const char *msg;
  // The search key. If two rows carried the same code, the upper one would win and the lower one
  // would never be returned.
  int32_t code;
};

/* Codes falling, with the warning 203 between the search and internal families.
 * Texts are printed as they stand; peers and logs see them verbatim. */
constexpr verr_row k_verr_rows[] = {
    {"Success.", VERR_SUCCESS},
    {"General failure - DON'T USE THIS!!!.", VERR_GENERAL_FAILURE},
    {"Invalid parameter.", VERR_INVALID_PARAMETER},
    {"Invalid magic or cookie.", VERR_INVALID_MAGIC},
    {"Invalid handle.", VERR_INVALID_HANDLE},
    {"Failed to lock the address range.", VERR_LOCK_FAILED},
    {"Invalid memory pointer.", VERR_INVALID_POINTER},
    {"Failed to patch the IDT.", VERR_IDT_FAILED},
    {"Memory allocation failed.", VERR_NO_MEMORY},
    {"Already loaded.", VERR_ALREADY_LOADED},
    {"Permission denied.", VERR_PERMISSION_DENIED},
    {"Version mismatch.", VERR_VERSION_MISMATCH},
    {"The request function is not implemented.", VERR_NOT_IMPLEMENTED},
    {"Invalid flags was given.", VERR_INVALID_FLAGS},
    {"The request was aborted.", VERR_CANCELLED},
    {"Not equal.", VERR_NOT_EQUAL},
    {"The specified path does not point at a symbolic link.", VERR_NOT_SYMLINK},
    {"Failed to allocate temporary memory.", VERR_NO_TMP_MEMORY},
    {"Invalid file mode mask (RTFMODE).", VERR_INVALID_FMODE},
    {"Incorrect call order.", VERR_WRONG_ORDER},
    {"There is no TLS (thread local storage) available for storing the current thread.", VERR_NO_TLS_FOR_SELF},
    {"Failed to set the TLS (thread local storage) entry which points to our thread structure.",
     VERR_FAILED_TO_SET_SELF_TLS},
    {"Not able to allocate contiguous memory.", VERR_NO_CONT_MEMORY},
    {"No memory available for page table or page directory.", VERR_NO_PAGE_MEMORY},
    {"Already initialized.", VERR_ALREADY_INITIALIZED},
    {"The specified thread is dead.", VERR_THREAD_IS_DEAD},
    {"The specified thread is not waitable.", VERR_THREAD_NOT_WAITABLE},
    {"Pagetable not present.", VERR_PAGE_TABLE_NOT_PRESENT},
    {"Invalid context. Typically an API was used by the wrong thread.", VERR_INVALID_CONTEXT},
    {"The per process timer is busy.", VERR_TIMER_BUSY},
    {"Address conflict.", VERR_ADDRESS_CONFLICT},
    {"Unresolved (unknown) host platform error.", VERR_UNRESOLVED_ERROR},
    {"Invalid function.", VERR_INVALID_FUNCTION},
    {"Not supported.", VERR_NOT_SUPPORTED},
    {"Access denied.", VERR_ACCESS_DENIED},
    {"Call interrupted.", VERR_INTERRUPTED},
    {"Timeout.", VERR_TIMEOUT},
    {"Buffer too small to save result.", VERR_BUFFER_OVERFLOW},
    {"Data size overflow.", VERR_TOO_MUCH_DATA},
    {"Max threads number reached.", VERR_MAX_THRDS_REACHED},
    {"Max process number reached.", VERR_MAX_PROCS_REACHED},
    {"The recipient process has refused the signal.", VERR_SIGNAL_REFUSED},
    {"A signal is already pending.", VERR_SIGNAL_PENDING},
    {"The signal being posted is not correct.", VERR_SIGNAL_INVALID},
    {"The state changed. This is a generic error message and needs a context to make sense.", VERR_STATE_CHANGED},
    {"Error while parsing UUID string.", VERR_INVALID_UUID_FORMAT},
    {"The specified process was not found.", VERR_PROCESS_NOT_FOUND},
    {"The process specified to a non-block wait had not exited.", VERR_PROCESS_RUNNING},
    {"Retry the operation.", VERR_TRY_AGAIN},
    {"Generic parse error.", VERR_PARSE_ERROR},
    {"Value out of range.", VERR_OUT_OF_RANGE},
    {"A numeric conversion encountered a value which was too big for the target.", VERR_NUMBER_TOO_BIG},
    {"The number begin converted (string) contained no digits.", VERR_NO_DIGITS},
    {"Encountered a '-' during conversion to an unsigned value.", VERR_NEGATIVE_UNSIGNED},
    {"Error while characters translation (unicode and so).", VERR_NO_TRANSLATION},
    {"Encountered unicode code point which is reserved for use as endian indicator (0xffff or 0xfffe).",
     VERR_CODE_POINT_ENDIAN_INDICATOR},
    {"Encountered unicode code point in the surrogate range (0xd800 to 0xdfff).", VERR_CODE_POINT_SURROGATE},
    {"A string claiming to be UTF-8 is incorrectly encoded.", VERR_INVALID_UTF8_ENCODING},
    {"A string claiming to be in UTF-16 is incorrectly encoded.", VERR_INVALID_UTF16_ENCODING},
    {"Encountered a unicode code point which cannot be represented as UTF-16.", VERR_CANT_RECODE_AS_UTF16},
    {"Got an out of memory condition trying to allocate a string.", VERR_NO_STR_MEMORY},
    {"Got an out of memory condition trying to allocate a UTF-16 (/UCS-2) string.", VERR_NO_UTF16_MEMORY},
    {"Get an out of memory condition trying to allocate a code point array.", VERR_NO_CODE_POINT_MEMORY},
    {"Can't free the memory because it's used in mapping.", VERR_MEMORY_BUSY},
    {"The timer can't be started because it's already active.", VERR_TIMER_ACTIVE},
    {"The timer can't be stopped because it's already suspended.", VERR_TIMER_SUSPENDED},
    {"The operation was cancelled by the user (copy) or another thread (local ipc).", VERR_STOPPED},
    {"Failed to initialize a memory object. Exactly what this means is OS specific.", VERR_MEMOBJ_INIT_FAILED},
    {"Out of memory condition when allocating memory with low physical backing.", VERR_NO_LOW_MEMORY},
    {"Out of memory condition when allocating physical memory (without mapping).", VERR_NO_PHYS_MEMORY},
    {"The address (virtual or physical) is too big.", VERR_ADDRESS_TOO_BIG},
    {"Failed to map a memory object.", VERR_MAP_FAILED},
    {"Trailing characters.", VERR_TRAILING_CHARS},
    {"Trailing spaces.", VERR_TRAILING_SPACES},
    {"Generic not found error.", VERR_NOT_FOUND},
    {"Generic invalid state error.", VERR_INVALID_STATE},
    {"Generic out of resources error.", VERR_OUT_OF_RESOURCES},
    {"No more handles available, too many open handles.", VERR_NO_MORE_HANDLES},
    {"Preemption is disabled. The requested operation can only be performed when preemption is enabled.",
     VERR_PREEMPT_DISABLED},
    {"End of string.", VERR_END_OF_STRING},
    {"A page count is out of range.", VERR_PAGE_COUNT_OUT_OF_RANGE},
    {"Generic object destroyed status.", VERR_OBJECT_DESTROYED},
    {"Generic dangling objects status.", VERR_DANGLING_OBJECTS},
    {"Invalid Base64 encoding.", VERR_INVALID_BASE64_ENCODING},
    {"Return instigated by a callback or similar.", VERR_CALLBACK_RETURN},
    {"Authentication failure.", VERR_AUTHENTICATION_FAILURE},
    {"Not a power of two.", VERR_NOT_POWER_OF_TWO},
    {"Status code, typically given as a parameter, that isn't supposed to be used.", VERR_IGNORED},
    {"Concurrent access to the object is not allowed.", VERR_CONCURRENT_ACCESS},
    {"The caller does not have a reference to the object. This status is used when two threads is caught sharing the "
     "same object reference.",
     VERR_CALLER_NO_REFERENCE},
    {"Generic no change error.", VERR_NO_CHANGE},
    {"Out of memory condition when allocating executable memory.", VERR_NO_EXEC_MEMORY},
    {"The alignment is not supported.", VERR_UNSUPPORTED_ALIGNMENT},
    {"Duplicate something.", VERR_DUPLICATE},
    {"Something is missing.", VERR_MISSING},
    {"Unresolved (unknown) file i/o error.", VERR_FILE_IO_ERROR},
    {"File/Device open failed.", VERR_OPEN_FAILED},
    {"File not found.", VERR_FILE_NOT_FOUND},
    {"Path not found.", VERR_PATH_NOT_FOUND},
    {"Invalid (malformed) file/path name.", VERR_INVALID_NAME},
    {"The object in question already exists.", VERR_ALREADY_EXISTS},
    {"Too many open files.", VERR_TOO_MANY_OPEN_FILES},
    {"Seek error.", VERR_SEEK},
    {"Seek below file start.", VERR_NEGATIVE_SEEK},
    {"Trying to seek on device.", VERR_SEEK_ON_DEVICE},
    {"Reached the end of the file.", VERR_EOF},
    {"Generic file read error.", VERR_READ_ERROR},
    {"Generic file write error.", VERR_WRITE_ERROR},
    {"Write protect error.", VERR_WRITE_PROTECT},
    {"Sharing violation, file is being used by another process.", VERR_SHARING_VIOLATION},
    {"Unable to lock a region of a file.", VERR_FILE_LOCK_FAILED},
    {"File access error, another process has locked a portion of the file.", VERR_FILE_LOCK_VIOLATION},
    {"File or directory can't be created.", VERR_CANT_CREATE},
    {"Directory can't be deleted.", VERR_CANT_DELETE_DIRECTORY},
    {"Can't move file to another disk.", VERR_NOT_SAME_DEVICE},
    {"The filename or extension is too long.", VERR_FILENAME_TOO_LONG},
    {"Media not present in drive.", VERR_MEDIA_NOT_PRESENT},
    {"The type of media was not recognized. Not formatted?.", VERR_MEDIA_NOT_RECOGNIZED},
    {"Can't unlock - region was not locked.", VERR_FILE_NOT_LOCKED},
    {"Unrecoverable error: lock was lost.", VERR_FILE_LOCK_LOST},
    {"Can't delete directory with files.", VERR_DIR_NOT_EMPTY},
    {"A directory operation was attempted on a non-directory object.", VERR_NOT_A_DIRECTORY},
    {"A non-directory operation was attempted on a directory object.", VERR_IS_A_DIRECTORY},
    {"Tried to grow a file beyond the limit imposed by the process or the filesystem.", VERR_FILE_TOO_BIG},
    {"No pending request the aio context has to wait for completion.", VERR_FILE_AIO_NO_REQUEST},
    {"The request could not be canceled or prepared for another transfer because it is still in progress.",
     VERR_FILE_AIO_IN_PROGRESS},
    {"The request could not be canceled because it already completed.", VERR_FILE_AIO_COMPLETED},
    {"The I/O context couldn't be destroyed because there are still pending requests.", VERR_FILE_AIO_BUSY},
    {"The requests couldn't be submitted because that would exceed the capacity of the context.",
     VERR_FILE_AIO_LIMIT_EXCEEDED},
    {"The request was canceled.", VERR_FILE_AIO_CANCELED},
    {"The request wasn't submitted so it can't be canceled.", VERR_FILE_AIO_NOT_SUBMITTED},
    {"A request was not prepared and thus could not be submitted.", VERR_FILE_AIO_NOT_PREPARED},
    {"Not all requests could be submitted due to resource shortage.", VERR_FILE_AIO_INSUFFICIENT_RESOURCES},
    {"Device or resource is busy.", VERR_RESOURCE_BUSY},
    {"A file operation was attempted on a non-file object.", VERR_NOT_A_FILE},
    {"A non-file operation was attempted on a file object.", VERR_IS_A_FILE},
    {"Unexpected filesystem object type.", VERR_UNEXPECTED_FS_OBJ_TYPE},
    {"A path does not start with a root specification.", VERR_PATH_DOES_NOT_START_WITH_ROOT},
    {"A path is relative, expected an absolute path.", VERR_PATH_IS_RELATIVE},
    {"A path is not relative (start with root), expected an relative path.", VERR_PATH_IS_NOT_RELATIVE},
    {"Zero length path.", VERR_PATH_ZERO_LENGTH},
    {"There are not enough events available on the host to create the I/O context. This exact meaning is host platform "
     "dependent.",
     VERR_FILE_AIO_INSUFFICIENT_EVENTS},
    {"Invalid file head data.", VERR_INVALID_FILE_HEAD},
    {"Invalid file baby data.", VERR_INVALID_FILE_BODY},
    {"The specified file is read only.", VERR_FILE_READ_ONLY},
    {"Unresolved (unknown) disk i/o error.", VERR_DISK_IO_ERROR},
    {"Invalid drive number.", VERR_INVALID_DRIVE},
    {"Disk is full.", VERR_DISK_FULL},
    {"Disk was changed.", VERR_DISK_CHANGE},
    {"Drive is locked.", VERR_DRIVE_LOCKED},
    {"The specified disk or diskette cannot be accessed.", VERR_DISK_INVALID_FORMAT},
    {"Too many symbolic links.", VERR_TOO_MANY_SYMLINKS},
    {"The OS does not support setting the time stamps on a symbolic link.", VERR_NS_SYMLINK_SET_TIME},
    {"The OS does not support changing the owner of a symbolic link.", VERR_NS_SYMLINK_CHANGE_OWNER},
    {"Symbolic link not allowed.", VERR_SYMLINK_NOT_ALLOWED},
    {"Unresolved (unknown) search error.", VERR_SEARCH_ERROR},
    {"No more files found.", VERR_NO_MORE_FILES},
    {"No more search handles available.", VERR_NO_MORE_SEARCH_HANDLES},
    {"RTDirReadEx() failed to retrieve the extra data which was requested.", VWRN_NO_DIRENT_INFO},
    {"Internal error - this should never happen.", VERR_INTERNAL_ERROR},
    {"Internal error no. 2.", VERR_INTERNAL_ERROR_2},
    {"Internal error no. 3.", VERR_INTERNAL_ERROR_3},
    {"Internal error no. 4.", VERR_INTERNAL_ERROR_4},
    {"Internal error no. 5.", VERR_INTERNAL_ERROR_5},
    {"Internal error: Unexpected status code.", VERR_IPE_UNEXPECTED_STATUS},
    {"Internal error: Unexpected status code.", VERR_IPE_UNEXPECTED_INFO_STATUS},
    {"Internal error: Unexpected status code.", VERR_IPE_UNEXPECTED_ERROR_STATUS},
    {"Internal error: Uninitialized status code. @remarks This is used by value elsewhere.",
     VERR_IPE_UNINITIALIZED_STATUS},
    {"Internal error: Supposedly unreachable default case in a switch.", VERR_IPE_NOT_REACHED_DEFAULT_CASE},
    {"Device i/o error.", VERR_DEV_IO_ERROR},
    {"Device i/o: Bad unit.", VERR_IO_BAD_UNIT},
    {"Device i/o: Not ready.", VERR_IO_NOT_READY},
    {"Device i/o: Bad command.", VERR_IO_BAD_COMMAND},
    {"Device i/o: CRC error.", VERR_IO_CRC},
    {"Device i/o: Bad length.", VERR_IO_BAD_LENGTH},
    {"Device i/o: Sector not found.", VERR_IO_SECTOR_NOT_FOUND},
    {"Device i/o: General failure.", VERR_IO_GEN_FAILURE},
    {"Device i/o: No such device or address.", VERR_IO_NO_SUCH_DEVICE},
    {"Unresolved (unknown) pipe i/o error.", VERR_PIPE_IO_ERROR},
    {"Broken pipe.", VERR_BROKEN_PIPE},
    {"Bad pipe.", VERR_BAD_PIPE},
    {"Pipe is busy.", VERR_PIPE_BUSY},
    {"No data in pipe.", VERR_NO_DATA},
    {"Pipe is not connected.", VERR_PIPE_NOT_CONNECTED},
    {"More data available in pipe.", VERR_MORE_DATA},
    {"Expected read pipe, got a write pipe instead.", VERR_PIPE_NOT_READ},
    {"Expected write pipe, got a read pipe instead.", VERR_PIPE_NOT_WRITE},
    {"Unresolved (unknown) semaphore error.", VERR_SEM_ERROR},
    {"Too many semaphores.", VERR_TOO_MANY_SEMAPHORES},
    {"Exclusive semaphore is owned by another process.", VERR_EXCL_SEM_ALREADY_OWNED},
    {"The semaphore is set and cannot be closed.", VERR_SEM_IS_SET},
    {"The semaphore cannot be set again.", VERR_TOO_MANY_SEM_REQUESTS},
    {"Attempt to release mutex not owned by caller.", VERR_NOT_OWNER},
    {"The semaphore has been opened too many times.", VERR_TOO_MANY_OPENS},
    {"The maximum posts for the event semaphore has been reached.", VERR_TOO_MANY_POSTS},
    {"The event semaphore has already been posted.", VERR_ALREADY_POSTED},
    {"The event semaphore has already been reset.", VERR_ALREADY_RESET},
    {"The semaphore is in use.", VERR_SEM_BUSY},
    {"The previous ownership of this semaphore has ended.", VERR_SEM_OWNER_DIED},
    {"Failed to open semaphore by name - not found.", VERR_SEM_NOT_FOUND},
    {"Semaphore destroyed while waiting.", VERR_SEM_DESTROYED},
    {"Nested ownership requests are not permitted for this semaphore type.", VERR_SEM_NESTED},
    {"Deadlock detected.", VERR_DEADLOCK},
    {"Ping-Pong listen or speak out of turn error.", VERR_WRONG_TURN},
    {"Tried to take a semaphore in a bad context.", VERR_SEM_BAD_CONTEXT},
    {"Wrong locking order detected.", VERR_SEM_LV_WRONG_ORDER},
    {"Wrong release order detected.", VERR_SEM_LV_WRONG_RELEASE_ORDER},
    {"Attempt to recursively enter a non-recursive lock.", VERR_SEM_LV_NESTED},
    {"Invalid parameters passed to the lock validator.", VERR_SEM_LV_INVALID_PARAMETER},
    {"The lock validator detected a deadlock.", VERR_SEM_LV_DEADLOCK},
    {"The lock validator detected an existing deadlock. The deadlock was not caused by the current operation, but "
     "existed already.",
     VERR_SEM_LV_EXISTING_DEADLOCK},
    {"Not the lock owner according our records.", VERR_SEM_LV_NOT_OWNER},
    {"An illegal lock upgrade was attempted.", VERR_SEM_LV_ILLEGAL_UPGRADE},
    {"The thread is not a valid signaller of the event.", VERR_SEM_LV_NOT_SIGNALLER},
    {"Internal error in the lock validator or related components.", VERR_SEM_LV_INTERNAL_ERROR},
    {"Unresolved (unknown) network error.", VERR_NET_IO_ERROR},
    {"The network is busy or is out of resources.", VERR_NET_OUT_OF_RESOURCES},
    {"Net host name not found.", VERR_NET_HOST_NOT_FOUND},
    {"Network path not found.", VERR_NET_PATH_NOT_FOUND},
    {"General network printing error.", VERR_NET_PRINT_ERROR},
    {"The machine is not on the network.", VERR_NET_NO_NETWORK},
    {"Name is not unique on the network.", VERR_NET_NOT_UNIQUE_NAME},
    {"Operation in progress.", VERR_NET_IN_PROGRESS},
    {"Operation already in progress.", VERR_NET_ALREADY_IN_PROGRESS},
    {"Attempted socket operation with a non-socket handle. (This includes closed handles.).", VERR_NET_NOT_SOCKET},
    {"Destination address required.", VERR_NET_DEST_ADDRESS_REQUIRED},
    {"Message too long.", VERR_NET_MSG_SIZE},
    {"Protocol wrong type for socket.", VERR_NET_PROTOCOL_TYPE},
    {"Protocol not available.", VERR_NET_PROTOCOL_NOT_AVAILABLE},
    {"Protocol not supported.", VERR_NET_PROTOCOL_NOT_SUPPORTED},
    {"Socket type not supported.", VERR_NET_SOCKET_TYPE_NOT_SUPPORTED},
    {"Operation not supported.", VERR_NET_OPERATION_NOT_SUPPORTED},
    {"Protocol family not supported.", VERR_NET_PROTOCOL_FAMILY_NOT_SUPPORTED},
    {"Address family not supported by protocol family.", VERR_NET_ADDRESS_FAMILY_NOT_SUPPORTED},
    {"Address already in use.", VERR_NET_ADDRESS_IN_USE},
    {"Can't assign requested address.", VERR_NET_ADDRESS_NOT_AVAILABLE},
    {"Network is down.", VERR_NET_DOWN},
    {"Network is unreachable.", VERR_NET_UNREACHABLE},
    {"Network dropped connection on reset.", VERR_NET_CONNECTION_RESET},
    {"Software caused connection abort.", VERR_NET_CONNECTION_ABORTED},
    {"Connection reset by peer.", VERR_NET_CONNECTION_RESET_BY_PEER},
    {"No buffer space available.", VERR_NET_NO_BUFFER_SPACE},
    {"Socket is already connected.", VERR_NET_ALREADY_CONNECTED},
    {"Socket is not connected.", VERR_NET_NOT_CONNECTED},
    {"Can't send after socket shutdown.", VERR_NET_SHUTDOWN},
    {"Too many references: can't splice.", VERR_NET_TOO_MANY_REFERENCES},
    {"Too many references: can't splice.", VERR_NET_TOO_MANY_REFERENCES_2},
    {"Connection refused.", VERR_NET_CONNECTION_REFUSED},
    {"Host is down.", VERR_NET_HOST_DOWN},
    {"No route to host.", VERR_NET_HOST_UNREACHABLE},
    {"Protocol error.", VERR_NET_PROTOCOL_ERROR},
    {"Incomplete packet was submitted by guest.", VERR_NET_INCOMPLETE_TX_PACKET},
    {"Invalid executable signature.", VERR_INVALID_EXE_SIGNATURE},
    {"Bad executable or dir.", VERR_BAD_EXE_FORMAT},
    {"Symbol (export) not found.", VERR_SYMBOL_NOT_FOUND},
    {"Module not found.", VERR_MODULE_NOT_FOUND},
    {"Code signing error.", VERR_CODE_SIGNING_ERROR},
    {"This indicates that the process does not have sufficient privileges to perform the operation.",
     VERR_PRIVILEGE_NOT_HELD},
    {"An account is restricted in a certain way.", VERR_ACCOUNT_RESTRICTED},
};

// The array takes its length from the initializer, so a row lost or doubled in a merge would
// otherwise go unnoticed. With 8-byte pointers a row takes 16 bytes (8 + 4 + 4 of padding), and
// 4144 / 16 gives 259. Adding a row means raising this number as well. Only the count is checked:
// rows in another order, or one code listed twice, still build.
static_assert(sizeof(k_verr_rows) / sizeof(k_verr_rows[0]) == 259, "message table has 259 rows");

}  // namespace

// Returns a constant text for whatever code is passed, never null, so the result can go straight
// into a "%s". The text does not identify the code: several rows share one wording, such as the
// three "Unexpected status code." rows, so log the number too where it matters.
extern "C" const char *verr2str(int code)
{
  // A plain scan does not depend on the order of the rows. A binary search would, and the warning
  // that stands out of sequence among the falling codes would break it. The cost is small for the
  // first rows, while an unknown code is compared with all 259. Binding by reference avoids
  // copying each row.
  for (const verr_row &row : k_verr_rows) {
    // The pointer leads into constant data, not into the loop, so it stays valid after the return
    // and may be kept by the caller.
    if (row.code == code) return row.msg;
  }
  // A miss is logged because the returned text does not carry the number. The cast is there since
  // %x expects an unsigned argument: if no row held -99999, the line would show it as -99999 and
  // as 0xfffe7961. The word errno in the text refers to the code passed in, not to the C library's
  // variable.
  LOGD("pal", "Invalid errno=%d (0x%x)\n", code, (unsigned)code);
  // A fixed text instead of null keeps callers from needing a check before they print. It also
  // means that a null test cannot tell a miss from a hit.
  return "Invalid error code";
}

// Fills the record in an order that keeps it useful when formatting fails: place and code go in
// first, the text last. The text is copied into the record, while file and func are kept as
// pointers. The old msg stays untouched until the new text is complete, which is what lets a
// caller pass the old text as an argument.
extern "C" void errp_set(errp_t *errp, const char *file, int line, const char *func, int code, const char *fmt, ...)
{
  // A caller that wants no details may pass null. The variable arguments are not read in that
  // case.
  if (errp == nullptr) return;
  // Only the pointer is stored, and the same goes for func below. Both strings must outlive the
  // record and its copies; __FILE__ and __func__ do, a local buffer would not.
  errp->file = file;
  errp->func = func;
  errp->line = line;
  // Overwriting the code before formatting does no harm to a wrapped message, because the
  // arguments were evaluated before the call. Say the record holds VERR_EOF with an empty msg, and
  // the caller passes VERR_READ_ERROR, "read: %s" and errp_msg(errp). The argument is already the
  // table's text for VERR_EOF, so msg becomes "read: Reached the end of the file." while the code
  // becomes VERR_READ_ERROR.
  errp->code = code;
  // Null means that there is nothing to add to the code. It has to be caught before the formatting
  // call, which needs a real format string. An empty format ends in the same state by the longer
  // way, since it yields a text of length zero.
  if (fmt == nullptr) {
    // Records are reused, so without this the text of an earlier error would be reported together
    // with the new code. Clearing the first byte is enough, as readers stop at the terminator.
    errp->msg[0] = '\0';
    return;
  }
  /* Callers wrap the record's previous text ("open: %s" with errp_msg(errp)),
   * so the arguments may point into msg: format aside, then store. */
  char text[sizeof(errp->msg)];
  va_list ap;
  // Started only after the early returns above, so that va_end is reached on each path that has
  // begun reading the arguments.
  va_start(ap, fmt);
  // The result is negative on failure, otherwise the length the full text would have had. A text
  // that is too long is cut to fit and still terminated, and does not count as a failure. That is
  // why r is tested for its sign and not used as a length.
  int r = os_vsnprintf(text, sizeof(text), fmt, ap);
  // Comes before the test of r, so the failing path ends the argument list as well.
  va_end(ap);
  /* A failed format leaves no half-written text behind. */
  if (r < 0) {
    // With msg empty, errp_msg falls back to the table text of the new code, so the reader still
    // gets a message that matches the error.
    errp->msg[0] = '\0';
    // Place and code were stored earlier and stay valid; only the detail text is lost.
    return;
  }
  // Measures what is really in the buffer, since r may be larger than that. If msg had 8 bytes,
  // "open: file" would give r = 10, but text would hold "open: f" and n would be 7. The limit of
  // size minus one leaves room for the terminator.
  const size_t n = strnlen(text, sizeof(text) - 1);
  // text is a separate array, so source and target cannot overlap even when the arguments pointed
  // into msg. Both have the same size, so n bytes fit.
  memcpy(errp->msg, text, n);
  // n is at most sizeof(msg) - 1, so this write stays inside the array. It is needed because the
  // copy above leaves the terminator out and older, longer text may still follow.
  errp->msg[n] = '\0';
}

// The result has one of two lifetimes. A pointer into the record changes with the next errp_set or
// errp_copy on it and ends with the record; a pointer into the table stays good for the whole run.
// Callers cannot tell which they got, so they should copy the text if they need it longer. Unlike
// errp_set, this function requires a record that is not null.
extern "C" const char *errp_msg(const errp_t *errp)
{
  // The first byte alone decides, so a format that produced an empty text counts as no text at
  // all.
  if (errp->msg[0] != '\0') return errp->msg;
  // Nothing is stored back into the record, so the lookup runs again on each read. For a code
  // without a row, each read therefore also writes the log line again.
  return verr2str(errp->code);
}

// Makes dst report the same error as src, replacing what it held. The text is duplicated, so src
// can be reused or released afterwards without changing the message in dst. Both pointers must be
// valid, as neither is checked for null.
extern "C" void errp_copy(errp_t *dst, const errp_t *src)
{
  // Copying a record onto itself would change nothing, and without this test the string copy below
  // would get one buffer as both source and target.
  if (dst == src) return;
  // Members are copied one by one, so a field added to errp_t has to be added here too or copies
  // will lose it.
  dst->line = src->line;
  // Both records now share the file and func strings. This holds together only because those
  // strings are expected to outlive every record that points to them.
  dst->file = src->file;
  dst->func = src->func;
  // Needed even when src has a text of its own to show: if msg is empty, errp_msg on the copy
  // derives its answer from this code.
  dst->code = src->code;
  // Bounded by the target's size. Both records have the same type, so a text that fitted src also
  // fits dst in full. src->msg must be terminated, which errp_set ensures on each path that writes
  // it.
  str_safecopy(dst->msg, sizeof(dst->msg), src->msg);
}
