// Error codes: the message table, both errno maps (with the names glibc folds
// together), the error record and the errno texts.
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/comm/verr.h"
#include "liblog/log2.h"

namespace {

// Records of the process-wide logger: level and message (no prefix).
struct log_capture {
  // The callback is static and has no object to write to, so the records live in one vector shared
  // by all captures and built on first use.
  static std::vector<std::pair<int, std::string>> &records()
  {
    static std::vector<std::pair<int, std::string>> v;
    return v;
  }
  // Handed to the logger as a plain function pointer for both the normal and the error channel, so
  // records from both land in one list in arrival order. The text is taken by length, not up to a
  // terminator.
  static void on_line(int level, const char *, const char *line, int len)
  {
    records().emplace_back(level, std::string(line, (size_t)len));
  }
  // Takes over the process-wide logger for the lifetime of the object. Two captures alive at once
  // would share the records and restore each other's settings, so keep one at a time.
  log_capture()
  {
    records().clear();
    // The level has to be read before the next call changes it; otherwise the destructor would put
    // back LOG2_DBG instead of the earlier level.
    log2_ioctl(nullptr, LOG2_IOC_GET_LEVEL, &saved_level, sizeof(saved_level));
    // Setters carry the value in the pointer argument itself and pass size 0, whereas the query
    // above needs the address and size of a buffer.
    log2_ioctl(nullptr, LOG2_IOC_LEVEL, (void *)(intptr_t)LOG2_DBG, 0);
    log2_ioctl(nullptr, LOG2_IOC_FLAGS, (void *)(intptr_t)0, 0);
    log2_ioctl(nullptr, LOG2_IOC_NORMAL_CB, (void *)&on_line, 0);
    log2_ioctl(nullptr, LOG2_IOC_ERROR_CB, (void *)&on_line, 0);
  }
  // Detaches the callbacks and then resets the settings. Only the level returns to its saved
  // value: the flags go to LOG2_PF_DEFAULT and the callbacks to null, whatever they were before.
  ~log_capture()
  {
    log2_ioctl(nullptr, LOG2_IOC_NORMAL_CB, nullptr, 0);
    log2_ioctl(nullptr, LOG2_IOC_ERROR_CB, nullptr, 0);
    log2_ioctl(nullptr, LOG2_IOC_FLAGS, (void *)(intptr_t)LOG2_PF_DEFAULT, 0);
    log2_ioctl(nullptr, LOG2_IOC_LEVEL, (void *)(intptr_t)saved_level, 0);
  }
  // The initial value stands if the level query writes nothing, so the destructor never restores
  // an indeterminate level.
  int32_t saved_level = LOG2_DBG;
};

using records = std::vector<std::pair<int, std::string>>;

// The text verr2str gives for a code it does not know. The tests use it as the mark of an
// unassigned code.
constexpr const char *k_invalid = "Invalid error code";

TEST(VerrTable, HoldsExactly259CodesInItsFamilies)
{
  std::vector<int> codes;
  // The table is probed through its public lookup over -1000 .. 1000, so codes outside that window
  // would not be counted.
  for (int c = -1000; c <= 1000; c++) {
    if (strcmp(verr2str(c), k_invalid) != 0) codes.push_back(c);
  }
  EXPECT_EQ(codes.size(), 259u);
  struct family {
    // Both ends are inclusive, with lo the smaller number: the family -202 .. -200 has room for
    // three codes.
    int lo, hi;
    size_t count;
  };
  // Codes per family; the numbers inside a family are not contiguous.
  const family families[] = {{-99, 0, 95},     {-159, -100, 60}, {-202, -200, 3}, {203, 203, 1},
                             {-234, -225, 10}, {-258, -250, 9},  {-308, -300, 9}, {-377, -350, 28},
                             {-467, -400, 37}, {-619, -600, 5},  {-902, -901, 2}};
  size_t total = 0;
  for (const family &f : families) {
    size_t n = 0;
    // Each comparison adds 1 or 0, which counts the known codes inside the range.
    for (int c : codes) n += (c >= f.lo && c <= f.hi);
    EXPECT_EQ(n, f.count) << "family " << f.lo << ".." << f.hi;
    total += n;
  }
  // The ranges do not overlap, so no code is counted twice. The totals match only when each known
  // code lies in some family: 95 + 60 + 3 + 1 + 10 + 9 + 9 + 28 + 37 + 5 + 2 = 259.
  EXPECT_EQ(total, codes.size()) << "a code outside every family";
}

TEST(VerrTable, TextsAreVerbatim)
{
  struct row {
    int code;
    const char *text;
  };
  // Misspellings, doubled full stops and the odd characters are kept on purpose.
  const row rows[] = {
      {VERR_SUCCESS, "Success."},
      {VERR_GENERAL_FAILURE, "General failure - DON'T USE THIS!!!."},
      {VERR_CANCELLED, "The request was aborted."},
      {VERR_TIMEOUT, "Timeout."},
      {VERR_BUFFER_OVERFLOW, "Buffer too small to save result."},
      {VERR_NO_DIGITS, "The number begin converted (string) contained no digits."},
      {VERR_NO_CODE_POINT_MEMORY, "Get an out of memory condition trying to allocate a code point array."},
      {VERR_STOPPED, "The operation was cancelled by the user (copy) or another thread (local ipc)."},
      {VERR_MISSING, "Something is missing."},
      {VERR_MEDIA_NOT_RECOGNIZED, "The type of media was not recognized. Not formatted?."},
      {VERR_INVALID_FILE_BODY, "Invalid file baby data."},
      {VERR_PATH_IS_NOT_RELATIVE, "A path is not relative (start with root), expected an relative path."},
      {VERR_SYMLINK_NOT_ALLOWED, "Symbolic link not allowed."},
      {VWRN_NO_DIRENT_INFO, "RTDirReadEx() failed to retrieve the extra data which was requested."},
      {VERR_IPE_UNINITIALIZED_STATUS,
       "Internal error: Uninitialized status code. @remarks This is used by value elsewhere."},
      {VERR_IO_NO_SUCH_DEVICE, "Device i/o: No such device or address."},
      {VERR_PIPE_NOT_WRITE, "Expected write pipe, got a read pipe instead."},
      {VERR_SEM_LV_INTERNAL_ERROR, "Internal error in the lock validator or related components."},
      {VERR_NET_NOT_SOCKET, "Attempted socket operation with a non-socket handle. (This includes closed handles.)."},
      {VERR_NET_CONNECTION_RESET, "Network dropped connection on reset."},
      {VERR_NET_CONNECTION_RESET_BY_PEER, "Connection reset by peer."},
      {VERR_NET_INCOMPLETE_TX_PACKET, "Incomplete packet was submitted by guest."},
      {VERR_CODE_SIGNING_ERROR, "Code signing error."},
      {VERR_ACCOUNT_RESTRICTED, "An account is restricted in a certain way."},
  };
  for (const row &r : rows) EXPECT_STREQ(verr2str(r.code), r.text) << "code " << r.code;
}

TEST(VerrTable, SharedTextsAndUnknownCodes)
{
  // Codes -230 to -232 share one text, as do -459 and -460, so a text cannot be turned back into a
  // single code.
  EXPECT_STREQ(verr2str(-230), "Internal error: Unexpected status code.");
  EXPECT_STREQ(verr2str(-231), verr2str(-230));
  EXPECT_STREQ(verr2str(-232), verr2str(-230));
  EXPECT_STREQ(verr2str(-459), "Too many references: can't splice.");
  EXPECT_STREQ(verr2str(-460), verr2str(-459));
  // Several of these are holes inside a family, such as -15 and -94 in -99 .. 0. Others test an
  // edge or a sign: -160 is one past -159, and -203 is unknown although 203 is assigned.
  for (int code : {1, -15, -94, -160, -203, -462, -1000, 0x7fffffff}) {
    EXPECT_STREQ(verr2str(code), k_invalid) << code;
  }
}

// One row type serves both maps. The first table is read from eno to code and the second from code
// to eno, so the field order stays the same while the direction changes.
struct eno_pair {
  int eno;
  int code;
};

// errno -> verr. Several values share one code; glibc aliases are listed by
// both names so the test documents that they land on the same row.
const eno_pair k_eno_to_verr[] = {
    {0, 0},
    {EPERM, -38},
    {ENOENT, -102},
    {ESRCH, -50},
    {EINTR, -39},
    {EIO, -250},
    {ENXIO, -258},
    {E2BIG, -42},
    {ENOEXEC, -608},
    {EBADF, -4},
    {ECHILD, -50},
    {EDEADLK, -365},
    {ENOMEM, -8},
    {EACCES, -38},
    {EFAULT, -6},
    {EBUSY, -138},
    {EEXIST, -105},
    {EXDEV, -119},
    {ENODEV, -102},
    {ENOTDIR, -103},
    {EISDIR, -127},
    {EINVAL, -2},
    {ENFILE, -106},
    {EMFILE, -106},
    {ENOTTY, -36},
    {ETXTBSY, -114},
    {EFBIG, -128},
    {ENOSPC, -152},
    {ESPIPE, -109},
    {EROFS, -113},
    {EPIPE, -301},
    {EDOM, -2},
    {ERANGE, -2},
    {EAGAIN, -52},
    {EWOULDBLOCK, -52},
    {EINPROGRESS, -436},
    {EALREADY, -437},
    {ENOTSOCK, -438},
    {EDESTADDRREQ, -439},
    {EMSGSIZE, -440},
    {EPROTOTYPE, -441},
    {ENOPROTOOPT, -442},
    {EPROTONOSUPPORT, -443},
    {ESOCKTNOSUPPORT, -444},
    {ENOTSUP, -37},
    {EPFNOSUPPORT, -446},
    {EAFNOSUPPORT, -447},
    {EADDRINUSE, -448},
    {EADDRNOTAVAIL, -449},
    {ENETDOWN, -450},
    {ENETUNREACH, -451},
    {ENETRESET, -452},
    {ECONNABORTED, -453},
    {ECONNRESET, -454},
    {ENOBUFS, -455},
    {EISCONN, -456},
    {ENOTCONN, -457},
    {ESHUTDOWN, -458},
    {ETOOMANYREFS, -459},
    {ETIMEDOUT, -40},
    {ECONNREFUSED, -461},
    {ELOOP, -156},
    {ENAMETOOLONG, -120},
    {EHOSTDOWN, -464},
    {EHOSTUNREACH, -465},
    {ENOTEMPTY, -125},
    {EDQUOT, -152},
    {ENOLCK, -115},
    {ENOSYS, -12},
    {EOVERFLOW, -42},
    {ECANCELED, -14},
    {EILSEQ, -58},
    {ENODATA, -304},
    {EPROTO, -466},
#ifdef __GLIBC__
    // glibc: EOPNOTSUPP is ENOTSUP, so it reads as "not supported".
    {EOPNOTSUPP, -37},
#endif
};

TEST(VerrMap, ErrnoToVerr)
{
  // EXPECT rather than ASSERT lets one run report each wrong row, and the streamed errno tells
  // which one it was.
  for (const eno_pair &p : k_eno_to_verr) EXPECT_EQ(os_verr_get(p.eno), p.code) << "errno " << p.eno;
  // The first three are real errno values without a row; 4095 and -5 are outside the usual errno
  // numbers. All fall back to -1.
  for (int eno : {ENOTBLK, ECOMM, EBADMSG, 4095, -5}) EXPECT_EQ(os_verr_get(eno), -1) << "errno " << eno;
}

// verr -> errno.
const eno_pair k_verr_to_eno[] = {
    {EPERM, -1},
    {EINVAL, -2},
    {EBADF, -4},
    {EFAULT, -6},
    {ENOMEM, -8},
    {ENOSYS, -12},
    {ECANCELED, -14},
    {ENOTTY, -36},
    {ENOTSUP, -37},
    {EPERM, -38},
    {EINTR, -39},
    {ETIMEDOUT, -40},
    {E2BIG, -42},
    {ESRCH, -50},
    {EAGAIN, -52},
    {EILSEQ, -58},
    {ECANCELED, -70},
    {ENOENT, -102},
    {ENOTDIR, -103},
    {EEXIST, -105},
    {EMFILE, -106},
    {ESPIPE, -109},
    {EROFS, -113},
    {ETXTBSY, -114},
    {ENOLCK, -115},
    {EXDEV, -119},
    {ENAMETOOLONG, -120},
    {ENOTEMPTY, -125},
    {EISDIR, -127},
    {EFBIG, -128},
    {EBUSY, -138},
    {ENOSPC, -152},
    {ELOOP, -156},
    {EIO, -250},
    {ENXIO, -252},
    {ENXIO, -258},
    {EPIPE, -301},
    {ENODATA, -304},
    {EDEADLK, -365},
    {EINPROGRESS, -436},
    {EALREADY, -437},
    {ENOTSOCK, -438},
    {EDESTADDRREQ, -439},
    {EMSGSIZE, -440},
    {EPROTOTYPE, -441},
    {ENOPROTOOPT, -442},
    {EPROTONOSUPPORT, -443},
    {ESOCKTNOSUPPORT, -444},
    {EOPNOTSUPP, -445},
    {EPFNOSUPPORT, -446},
    {EAFNOSUPPORT, -447},
    {EADDRINUSE, -448},
    {EADDRNOTAVAIL, -449},
    {ENETDOWN, -450},
    {ENETUNREACH, -451},
    {ENETRESET, -452},
    {ECONNABORTED, -453},
    {ECONNRESET, -454},
    {ENOBUFS, -455},
    {EISCONN, -456},
    {ENOTCONN, -457},
    {ESHUTDOWN, -458},
    {ETOOMANYREFS, -459},
    {ECONNREFUSED, -461},
    {EHOSTDOWN, -464},
    {EHOSTUNREACH, -465},
    {EPROTO, -466},
    {ENOEXEC, -608},
    // No EPROCLIM here: a process limit reads as EAGAIN, as fork() reports it.
    {EAGAIN, -44},
    {0, 0},
};

TEST(VerrMap, VerrToErrno)
{
  for (const eno_pair &p : k_verr_to_eno) EXPECT_EQ(verr_2_posix(p.code), p.eno) << "code " << p.code;
  // The fallback is EPERM, which -1 and -38 also map to properly, so the return value alone does
  // not show that a code was unmapped. Having a text does not imply having an errno: -460 and 203
  // have texts and still land here.
  for (int code : {-3, -41, -100, -460, 203, 1, -99999}) EXPECT_EQ(verr_2_posix(code), EPERM) << code;
}

TEST(VerrLog, FallbacksLogOneRecordEach)
{
  // One call with its return value and the complete list of records it should log. An empty list
  // means the call must stay silent.
  struct log_case {
    const char *name;
    // A plain function pointer, so the lambdas in the table may not capture anything.
    int (*call)();
    int ret;
    records expect;
  };
  // Unknown codes are logged in decimal and as 32-bit hex, so -17 appears as 2^32 - 17 =
  // 0xffffffef. The -3 and -1 rows both return EPERM, and only the log record tells the fallback
  // from the mapped code.
  const log_case cases[] = {
      {"unknown code text", [] { return strcmp(verr2str(1), k_invalid); }, 0, {{LOG2_DBG, "Invalid errno=1 (0x1)\n"}}},
      {"negative unknown code",
       [] { return strcmp(verr2str(-17), k_invalid); },
       0,
       {{LOG2_DBG, "Invalid errno=-17 (0xffffffef)\n"}}},
      {"unmapped errno",
       [] { return os_verr_get(ENOTBLK); },
       -1,
       {{LOG2_WARN, "unkown eno=" + std::to_string(ENOTBLK) + "\n"}}},
      {"unmapped code", [] { return verr_2_posix(-3); }, EPERM, {{LOG2_WARN, "unkown verrno = -3\n"}}},
      {"general failure is mapped", [] { return verr_2_posix(-1); }, EPERM, {}},
      {"success", [] { return verr_2_posix(0); }, 0, {}},
  };
  for (const log_case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case empties the shared records, and it must exist before the call
    // so that its output is caught. It is released at the end of the iteration.
    log_capture cap;
    EXPECT_EQ(c.call(), c.ret);
    // Comparing whole lists checks level, text and number of records together, so a duplicate
    // record fails as well.
    EXPECT_EQ(log_capture::records(), c.expect);
  }
}

TEST(VerrMap, MapsAreNotInverses)
{
  // EACCES and EPERM both become -38, and -38 turns back into EPERM, so a round trip can lose the
  // original errno.
  EXPECT_EQ(os_verr_get(EACCES), -38);
  EXPECT_EQ(verr_2_posix(-38), EPERM);
  EXPECT_EQ(verr_2_posix(-12), ENOSYS);
  EXPECT_EQ(os_verr_get(ENOSYS), -12);
  // Some codes do survive the trip: -37 becomes ENOTSUP and returns as -37.
  EXPECT_EQ(os_verr_get(verr_2_posix(-37)), -37);
}

TEST(VerrErrno, SetFromCode)
{
  // Starting from zero ensures that the ENOENT seen below was written by the call.
  errno = 0;
  os_errno_set_verr(VERR_FILE_NOT_FOUND);
  EXPECT_EQ(errno, ENOENT);
  os_sock_errno_set_verr(VERR_NET_CONNECTION_REFUSED);
  EXPECT_EQ(errno, ECONNREFUSED);
  // A code without a mapping still sets errno, to the EPERM fallback, instead of leaving the
  // previous ECONNREFUSED in place.
  os_sock_errno_set_verr(-3);
  EXPECT_EQ(errno, EPERM);
}

TEST(ErrpRecord, SetReadAndCopy)
{
  errp_set(nullptr, "f.cpp", 1, "fn", -2, "ignored %d", 1);  // a null record is ignored

  errp_t e;
  // The record is filled with a non-zero pattern, so a field that errp_set failed to write would
  // show up, above all the terminator in msg[0].
  memset(&e, 0x5a, sizeof(e));
  // With a null format the message is left empty, and errp_msg then supplies the table text of the
  // code.
  errp_set(&e, "a.cpp", 42, "open_it", VERR_FILE_NOT_FOUND, nullptr);
  EXPECT_STREQ(e.file, "a.cpp");
  EXPECT_STREQ(e.func, "open_it");
  EXPECT_EQ(e.line, 42);
  EXPECT_EQ(e.code, VERR_FILE_NOT_FOUND);
  EXPECT_EQ(e.msg[0], '\0');
  EXPECT_STREQ(errp_msg(&e), "File not found.");

  // The macro fills in the source position of the call itself, which is why the file is checked
  // against this test's own name. The formatted message now takes precedence over the table text.
  ERRP_SET(&e, VERR_OPEN_FAILED, "open [%s] failed: %d", "x.img", 7);
  EXPECT_STREQ(errp_msg(&e), "open [x.img] failed: 7");
  EXPECT_EQ(e.code, VERR_OPEN_FAILED);
  EXPECT_EQ(std::string(e.file).find("verr_test.cpp") != std::string::npos, true);

  errp_t c;
  memset(&c, 0, sizeof(c));
  errp_copy(&c, &e);
  EXPECT_EQ(c.code, e.code);
  EXPECT_EQ(c.line, e.line);
  // These compare pointers, not characters: the copy shares the file and function strings with its
  // source. They must therefore outlive both records, which string literals do.
  EXPECT_EQ(c.file, e.file);
  EXPECT_EQ(c.func, e.func);
  // The message is stored inside the record, so here the contents are compared rather than the
  // address.
  EXPECT_STREQ(c.msg, e.msg);

  errp_t before = e;
  // Source and target are the same record, and a byte comparison with the earlier snapshot shows
  // that nothing changed.
  errp_copy(&e, &e);
  EXPECT_EQ(memcmp(&before, &e, sizeof(e)), 0);

  // A code outside the table with no message reads as the fallback text.
  errp_set(&e, "b.cpp", 1, "f", 1, nullptr);
  EXPECT_STREQ(errp_msg(&e), k_invalid);
  // The lookup is by exact number, sign included: 203 has a text of its own although most codes
  // are negative.
  errp_set(&e, "b.cpp", 1, "f", 203, nullptr);
  EXPECT_STREQ(errp_msg(&e), "RTDirReadEx() failed to retrieve the extra data which was requested.");
}

TEST(ErrpRecord, NewMessageMayWrapTheRecordsOwnText)
{
  errp_t e;
  ERRP_SET(&e, VERR_FILE_NOT_FOUND, "no [%s]", "a.img");
  // The argument may point into the very buffer being rewritten, so the new text has to be
  // formatted in full before the old one is overwritten. "no [a.img]" becomes "open: no [a.img]
  // (2)".
  ERRP_SET(&e, VERR_OPEN_FAILED, "open: %s (%d)", errp_msg(&e), 2);
  EXPECT_STREQ(e.msg, "open: no [a.img] (2)");
  // A record set without a message wraps the table text of its code.
  ERRP_SET(&e, VERR_TIMEOUT, nullptr);
  ERRP_SET(&e, VERR_TIMEOUT, "read: %s", errp_msg(&e));
  EXPECT_STREQ(e.msg, "read: Timeout.");
}

TEST(ErrpRecord, LongMessageIsCut)
{
  std::string big(5000, 'x');
  errp_t e;
  // Of the 5000 characters 4095 are kept, which with the terminator makes 4096 bytes.
  errp_set(&e, "a.cpp", 1, "f", -1, "%s", big.c_str());
  EXPECT_EQ(strlen(e.msg), 4095u);
  errp_t c;
  errp_copy(&c, &e);  // always fits: no overflow, nothing emptied
  EXPECT_EQ(strlen(c.msg), 4095u);
}

TEST(ErrnoText, TextsAndCuts)
{
  char buf[64];
  // The caller's buffer is also the return value, so the call can be used directly as an
  // expression. Errno 0 reads "ok" instead of the system's text for success.
  EXPECT_EQ(os_errno_str(0, buf, sizeof(buf)), buf);
  EXPECT_STREQ(buf, "ok");
  os_errno_str(ENOENT, buf, sizeof(buf));
  EXPECT_STREQ(buf, strerror(ENOENT));

  // A text longer than the buffer is cut and terminated.
  char small[6];
  // Filling the buffer with 'z' leaves no stray zero byte, so the length check passes only if the
  // call terminates the text itself.
  memset(small, 'z', sizeof(small));
  os_errno_str(ENOENT, small, sizeof(small));
  EXPECT_EQ(strlen(small), 5u);
  EXPECT_EQ(std::string(small), std::string(strerror(ENOENT)).substr(0, 5));

  // Cutting may leave white space at the end; the trim removes it.
  const std::string full = strerror(ENOENT);
  const size_t space = full.find(' ');
  ASSERT_NE(space, std::string::npos);
  // The size leaves room for the first word, the space after it and the terminator. For a text
  // starting "No such" the space is at 2, the buffer has 4 bytes, and the cut "No " is trimmed to
  // "No".
  std::vector<char> cut(space + 2);
  os_errno_str(ENOENT, cut.data(), (uint32_t)cut.size());
  EXPECT_EQ(std::string(cut.data()), full.substr(0, space));

  errno = 0;
  EXPECT_STREQ(os_last_error_str(), "ok");
  // Errno is set once for both lookups below, and the last check confirms that reading the text
  // leaves it alone.
  errno = EIO;
  EXPECT_STREQ(os_last_error_str(), strerror(EIO));
  EXPECT_STREQ(os_file_last_error_str(), strerror(EIO));
  EXPECT_EQ(errno, EIO);
  os_errno_clear();
}

}  // namespace
