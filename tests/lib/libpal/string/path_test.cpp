// Paths: the tests and in-place edits, joining, normalisation (checked against
// Python's posixpath.normpath) and resolution to an absolute path, which must
// fail visibly rather than hand back a cut or relative result.
#include <pwd.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/string/path.h"
#include "liblog/log2.h"
#include "lib/liblog/log2_capture.h"

// Drives the libpal path functions through tables of inputs and expected results, one gtest case
// per group of functions. Two helpers carry the shared work: scoped_env pins or removes HOME so
// that "~" has a known answer, and normalize turns the C result of path_normalize_imp into a
// comparable string. Tests that look for a logged failure create a log_capture before the call and
// search it afterwards. The sanitizer hook lets the program install its own SIGSEGV handler under
// AddressSanitizer.
extern "C" const char *__asan_default_options() { return "allow_user_segv_handler=1"; }

namespace {

using log_capture = log2test::text_capture;

// Sets an environment variable for one scope and puts the old value back.
struct scoped_env {
  std::string name;
  // Tells an unset variable from one set to an empty string; without it the destructor would turn
  // "unset" into "set but empty".
  bool had;
  std::string old;
  scoped_env(const char *n, const char *value) : name(n)
  {
    // The old value is copied before the change, because setenv or unsetenv may invalidate the
    // pointer that getenv returned.
    const char *v = getenv(n);
    had = v != nullptr;
    if (had) old = v;
    if (value)
      setenv(n, value, 1);
    else
      unsetenv(n);
  }
  ~scoped_env()
  {
    if (had)
      setenv(name.c_str(), old.c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};

std::string repeat(const std::string &unit, int n)
{
  std::string s;
  for (int i = 0; i < n; i++) s += unit;
  return s;
}

// Normalises into a heap buffer of exactly size bytes, so the sanitizer sees
// any write past it; "<null>" for a failure.
std::string normalize(const std::string &path, size_t size = 4096)
{
  // The 'Z' fill holds no NUL, so an unterminated result makes the string construction below read
  // past the heap block rather than end by luck on a zero byte.
  std::vector<char> out(size, 'Z');
  const char *r = path_normalize_imp(out.data(), size, path.c_str());
  if (r == nullptr) return "<null>";
  EXPECT_EQ(r, out.data());
  return r;
}

TEST(PathTest, AbsoluteRelativeTailSep)
{
  // Absolute and relative are not opposites: "c:name" and "ab:\\srv" answer yes to both, so each
  // predicate has its own column. A drive is a letter, so "1:/x" is only relative.
  const struct {
    const char *path;
    bool absolute, relative, tail_sep;
  } cases[] = {
      {"/a", true, false, false},         {"\\a\\", true, false, true},           {"C:\\a", true, false, false},
      {"C:/a/", true, false, true},       {"c:name", true, true, false},  // a drive and a name: both at once
      {"http://h/x", true, false, false}, {"svn+ssh://h", true, false, false},    {"x:\\\\srv", true, false, false},
      {"ab:\\\\srv", true, true, false},  {"\\\\srv\\share", true, false, false}, {"a/b", false, true, false},
      {"~/x", false, true, false},        {"1:/x", false, true, false},           {"", false, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_is_absolute(c.path), c.absolute);
    EXPECT_EQ(path_is_relative(c.path), c.relative);
    EXPECT_EQ(path_has_tail_sep(c.path), c.tail_sep);
  }
  log_capture log;
  EXPECT_FALSE(path_is_absolute(nullptr));
  EXPECT_TRUE(log.has("expr[path]: chk_assert failed")) << log.all();
}

TEST(PathTest, InPlaceEdits)
{
  enum op { DIRNAME, BASENAME, CUT_LAST, STRIP_EXT, STRIP_TAIL, UNIFY_SLASH, UNIFY_BACK, CLEAN, FIX_DRIVE };
  // DIRNAME keeps the separator it cuts after and empties a bare name, while CUT_LAST drops the
  // separator and leaves a bare name alone: "a/b/c" gives "a/b/" against "a/b", "name" gives ""
  // against "name". STRIP_EXT cuts at the last dot of the last component, so the dot in
  // "dir.d/file" stays.
  const struct {
    op kind;
    const char *in, *out;
  } cases[] = {
      {DIRNAME, "a/b/c", "a/b/"},
      {DIRNAME, "name", ""},
      {DIRNAME, "/a", "/"},
      {DIRNAME, "a\\b", "a\\"},
      {BASENAME, "/a/b", "b"},
      {BASENAME, "name", "name"},
      {BASENAME, "a/", ""},
      {BASENAME, "c:\\x\\y.txt", "y.txt"},
      {CUT_LAST, "a/b/c", "a/b"},
      {CUT_LAST, "name", "name"},
      {CUT_LAST, "/a", ""},
      {STRIP_EXT, "dir.d/file", "dir.d/file"},
      {STRIP_EXT, "dir/file.tar.gz", "dir/file.tar"},
      {STRIP_EXT, "a\\b.c\\d", "a\\b.c\\d"},
      {STRIP_TAIL, "a/", "a"},
      {STRIP_TAIL, "a\\", "a"},
      {STRIP_TAIL, "a//", "a/"},
      {STRIP_TAIL, "/", "/"},
      {STRIP_TAIL, "", ""},
      {UNIFY_SLASH, "a\\\\b//c\\", "a/b/c/"},
      {UNIFY_BACK, "a/b\\\\c", "a\\b\\c"},
      {CLEAN, " \"file:///tmp//x\" ", "/tmp/x"},
      {CLEAN, "'C:\\\\dir\\\\f'", "C:/dir/f"},
      {CLEAN, "////", "/"},
      {CLEAN, "\\\\srv\\\\s", "/srv/s"},
      {CLEAN, "  a//b  ", "a/b"},
      {FIX_DRIVE, "C:\\x", "/C_/x"},
      {FIX_DRIVE, "/C:/x", "/C_/x"},
      {FIX_DRIVE, " d:\\\\a\\b ", "/d_/a/b"},
      {FIX_DRIVE, "/ab", "/ab"},
      {FIX_DRIVE, "x", "x"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " [" + c.in + "]");
    char buf[64];
    strcpy(buf, c.in);
    const char *r = nullptr;
    switch (c.kind) {
      case DIRNAME:
        r = path_dirname(buf);
        break;
      case BASENAME:
        r = path_basename(buf);
        break;
      case CUT_LAST:
        r = path_cut_last(buf);
        break;
      case STRIP_EXT:
        r = path_strip_ext(buf);
        break;
      case STRIP_TAIL:
        r = path_strip_tail_sep(buf);
        break;
      case UNIFY_SLASH:
        r = path_unify_slash(buf);
        break;
      case UNIFY_BACK:
        r = path_unify_sep(buf, '\\');
        break;
      case CLEAN:
        r = path_clean(buf);
        break;
      case FIX_DRIVE:
        // This edit is given the buffer size because it can lengthen the text: "C:\x" has 4
        // characters, "/C_/x" has 5.
        r = path_fix_drive(buf, sizeof buf);
        break;
    }
    EXPECT_STREQ(r, c.out);
    // The last component lies at the end of the text, so its pointer need not equal buf; the other
    // edits must return the start of the buffer.
    if (c.kind != BASENAME) {
      EXPECT_EQ(r, buf);
    }
  }
  // A drive prefix that cannot grow by its "/" empties the path.
  log_capture log;
  // "C:/x" and its NUL fill all 5 bytes, and "/C_/x" would need 6.
  char small[5] = "C:/x";
  EXPECT_STREQ(path_fix_drive(small, sizeof small), "");
}

TEST(PathTest, AppendJoin)
{
  // One separator ends up between base and component whichever side brings it, and an empty
  // component still adds it. In the size rows "abc", "/", "x" and the NUL make 6 bytes, so 5 stops
  // at the component and 4 at the separator.
  const struct {
    const char *base;
    size_t size;
    const char *component;
    int ret;
    const char *out;
  } cases[] = {
      {"", 64, "x", 0, "/x"},       {"/a", 64, "b", 0, "/a/b"},
      {"/a/", 64, "/b", 0, "/a/b"}, {"a\\", 64, "\\b", 0, "a\\b"},
      {"/a", 64, "", 0, "/a/"},     {"abc", 6, "x", 0, "abc/x"},  // exactly fits with its NUL
      {"abc", 5, "x", -1, ""},                                    // the component does not fit: nothing is kept
      {"abc", 4, "x", -1, ""},                                    // the "/" does not fit
      {"abcdef", 4, "x", -1, ""},                                 // the base does not fit
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.component);
    log_capture log;
    std::vector<char> out(c.size);
    EXPECT_EQ(path_join(out.data(), c.size, c.base, c.component), c.ret);
    EXPECT_STREQ(out.data(), c.out);
  }
  char path[16] = "a";
  EXPECT_EQ(path_append(path, sizeof path, "b"), 0);
  EXPECT_EQ(path_append(path, sizeof path, "/c"), 0);
  EXPECT_STREQ(path, "a/b/c");
}

TEST(PathTest, SameDir)
{
  // Only the part before the last separator is compared, with "\" equal to "/" and runs of
  // separators folded; two bare names share the empty directory. Letter case counts.
  EXPECT_TRUE(path_same_dir("/a/b/c.txt", "\\a\\b\\d.txt"));
  EXPECT_TRUE(path_same_dir("/a//b/c", "/a/b/d"));
  EXPECT_TRUE(path_same_dir("x", "y"));
  EXPECT_FALSE(path_same_dir("/a/b/c", "/a/c/c"));
  EXPECT_FALSE(path_same_dir("/A/x", "/a/y"));
  // Paths too long to compare are not taken as the same directory.
  log_capture log;
  // The two directories differ, so an implementation that emptied both sides on overflow and then
  // compared them would wrongly answer true here.
  std::string long_a = "/" + std::string(5000, 'a') + "/x";
  std::string long_b = "/" + std::string(5000, 'b') + "/y";
  EXPECT_FALSE(path_same_dir(long_a.c_str(), long_b.c_str()));
}

// Expected values from Python's posixpath.normpath.
TEST(PathNormalize, MatchesPosixNormpath)
{
  // A ".." takes back the component before it, is dropped at the root, and is kept when a relative
  // path has nothing left to take back. In "a/../../b" the first ".." removes "a", the second
  // stays, and "b" follows: "../b". A relative path that cancels out entirely becomes ".".
  const struct {
    const char *in, *out;
  } cases[] = {
      {"a/./b//c/", "a/b/c"},
      {"/../x", "/x"},
      {"../x", "../x"},
      {"a/../../b", "../b"},
      {"a/..", "."},
      {"/", "/"},
      {"", "."},
      {".hidden/../f", "f"},
      {".", "."},
      {"..", ".."},
      {"./", "."},
      {"../", ".."},
      {"/..", "/"},
      {"/../..", "/"},
      {"///a//b///", "/a/b"},
      {"a/b/c/../../d", "a/d"},
      {"../../a/./../b", "../../b"},
      {"a/.../b", "a/.../b"},
      {"...", "..."},
      {"a/..b/c", "a/..b/c"},
      {"a/b../..", "a"},
      {"/a/./b/./", "/a/b"},
      {"x/y/../../..", ".."},
      {"/x/y/../../..", "/"},
      {"./a/./", "a"},
      {"a//..//..//b", "../b"},
      {".a/.b/../.c", ".a/.c"},
      {"/a/b/c/d/../../../../..", "/"},
      {"a/b/./../c/./d/..", "a/c"},
      {"../a/../..", "../.."},
      {"./../.", ".."},
      {"/./", "/"},
      {"a/./.", "a"},
      {"..a/b", "..a/b"},
      {"/.hidden/..", "/"},
      {"../..//../x/", "../../../x"},
  };
  for (const auto &c : cases) EXPECT_EQ(normalize(c.in), c.out) << "[" << c.in << "]";
}

// Random paths through both normalisers. POSIX leaves a leading "//" to the
// implementation; Python keeps it, we fold it like any other run of "/".
TEST(PathNormalize, RandomPathsAgainstPython)
{
  const char *parts[] = {"a", "b", "..", ".", "", ".h", "...", "c.d", "..x"};
  std::mt19937 rng(20240611);
  std::vector<std::string> inputs;
  for (int i = 0; i < 3000; i++) {
    std::string p = rng() % 2 ? "/" : "";
    int n = static_cast<int>(rng() % 9);
    // The empty part yields doubled slashes. No part holds a newline, which keeps one path per
    // line in the file.
    for (int k = 0; k < n; k++) p += std::string(k ? "/" : "") + parts[rng() % (sizeof parts / sizeof *parts)];
    if (rng() % 4 == 0) p += "/";
    inputs.push_back(p);
  }
  char name[] = "/tmp/path_test_XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  FILE *in = fdopen(fd, "w");
  for (const std::string &p : inputs) fprintf(in, "%s\n", p.c_str());
  fclose(in);
  std::string cmd = std::string(
                        "python3 -c 'import sys, posixpath\n"
                        "for l in sys.stdin:\n"
                        "    r = posixpath.normpath(l[:-1])\n"
                        "    print(r[1:] if r.startswith(\"//\") else r)' < ") +
                    name + " 2>/dev/null";
  FILE *py = popen(cmd.c_str(), "r");
  ASSERT_NE(py, nullptr);
  std::vector<std::string> expected;
  char line[4096];
  while (fgets(line, sizeof line, py)) {
    line[strcspn(line, "\n")] = '\0';
    expected.push_back(line);
  }
  int status = pclose(py);
  unlink(name);
  // A missing interpreter gives a non-zero status and skips the test; a run that ends well but
  // with a different number of lines fails at the next check.
  if (status != 0 || expected.empty()) GTEST_SKIP() << "python3 is not available";
  ASSERT_EQ(expected.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); i++) EXPECT_EQ(normalize(inputs[i]), expected[i]) << "[" << inputs[i] << "]";
}

TEST(PathNormalize, Limits)
{
  // The size applies to the result, not the input: "ab/" fits 3 bytes as "ab", and the 5001
  // characters that end in "b" shrink to that one letter.
  const struct {
    std::string in;
    size_t size;
    const char *out;  // "<null>" for a failure
  } cases[] = {
      {repeat("a/", 255), 4096, nullptr},   // 255 components fit the stack
      {repeat("a/", 256), 4096, "<null>"},  // 256 do not
      {repeat("/a", 255), 4096, nullptr},
      {repeat("/a", 256), 4096, "<null>"},
      {repeat("../", 256), 4096, "<null>"},      // kept ".." count too
      {repeat("a/../", 1000) + "b", 4096, "b"},  // taken back ones do not
      {"abc/def", 8, "abc/def"},                 // exactly fits with its NUL
      {"abc/def", 7, "<null>"},
      {"ab/", 3, "ab"},
      {"", 1, "<null>"},  // "." needs 2 bytes
      {"/", 1, "<null>"},
      {"/", 2, "/"},
      {"x/..", 2, "."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in.substr(0, 20) + " size " + std::to_string(c.size));
    // A null expectation stands for the input without its trailing "/", which saves spelling out
    // 255 components. back() is reached only in those rows, and their inputs are not empty.
    std::string want = c.out ? c.out : c.in.substr(0, c.in.size() - (c.in.back() == '/' ? 1 : 0));
    EXPECT_EQ(normalize(c.in, c.size), want);
  }
  char out[8];
  EXPECT_EQ(path_normalize_imp(nullptr, 8, "a"), nullptr);
  EXPECT_EQ(path_normalize_imp(out, 8, nullptr), nullptr);
  EXPECT_EQ(path_normalize_imp(out, 0, "a"), nullptr);
}

TEST(PathResolve, Resolves)
{
  scoped_env home("HOME", "/u");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const struct {
    // Mode 0 keeps a drive, as in "C:/f"; mode 1 turns it into a directory, as in "/C_/y".
    int mode;
    // A null base means the current directory for a relative path. Only the "~" itself is replaced
    // by HOME, so "~bob/x" gives "/ubob/x" with no lookup of a user.
    const char *path, *base;
    std::string out;
  } cases[] = {
      {0, "~/log.txt", nullptr, "/u/log.txt"},
      {0, "~", nullptr, "/u"},
      {0, "~bob/x", nullptr, "/ubob/x"},
      {0, "logs/a.txt", "/var", "/var/logs/a.txt"},
      {0, "x/../..", "/", "/"},
      {0, "rel/./f", nullptr, std::string(cwd) + "/rel/f"},
      {0, "C:\\dir\\..\\f", nullptr, "C:/f"},
      {0, "/a/./b/../c/", nullptr, "/a/c"},
      {0, "C:", nullptr, "C:"},
      {0, "\\\\.\\PhysicalDrive0", nullptr, "\\\\.\\PhysicalDrive0"},
      {0, "file:///tmp//x/../y", nullptr, "/tmp/y"},
      {1, "C:\\x\\..\\y", nullptr, "/C_/y"},
      {1, "\\C:\\x", nullptr, "/C_/x"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<char> out(4096, 'Z');
    EXPECT_EQ(path_resolve_mode(c.mode, c.path, c.base, out.data(), out.size()), out.data());
    EXPECT_EQ(std::string(out.data()), c.out);
  }
  char out[4096];
  EXPECT_STREQ(path_resolve("a", "/b", out, sizeof out), "/b/a");
}

TEST(PathResolve, HomeFromPasswordEntry)
{
  scoped_env home("HOME", nullptr);
  struct passwd *pw = getpwuid(getuid());
  if (pw == nullptr || pw->pw_dir == nullptr) GTEST_SKIP() << "no password entry";
  // The home directory goes through the normaliser too, since the entry may hold a trailing or
  // doubled "/" that the resolved path will not have.
  std::vector<char> want(4096);
  ASSERT_NE(path_normalize_imp(want.data(), want.size(), (std::string(pw->pw_dir) + "/x").c_str()), nullptr);
  char out[4096];
  EXPECT_STREQ(path_resolve("~/x", nullptr, out, sizeof out), want.data());
}

// Each failure leaves an empty text and a NULL result, never a shortened or
// relative path that a caller would then use.
TEST(PathResolve, FailuresAreVisible)
{
  // HOME is 4096 characters long, one byte too many for a 4096-byte buffer once the NUL is added.
  scoped_env home("HOME", ("/" + std::string(4095, 'h')).c_str());
  // At 4095 characters the base alone just fits with its NUL, so it is adding "/x" that overflows.
  // The string must outlive the table, which keeps its c_str().
  const std::string long_base = "/" + std::string(4094, 'b');
  const struct {
    std::string path;
    const char *base;
    size_t size;
    const char *record;
  } cases[] = {
      {repeat("a/", 300), "/", 4096, "path_normalize_imp [/a/a/a/"},
      {"/abc/def", nullptr, 4, "path_normalize_imp [/abc/def] error"},
      {"C:/abc", nullptr, 2, "path_normalize_imp [C:/abc] error"},
      {"/" + std::string(5000, 'p'), nullptr, 4096, "buf_size=4096"},
      {"~/x", nullptr, 4096, "buf_size=4096"},
      {"x", long_base.c_str(), 4096, "buf_size=4096"},
      {"C:", nullptr, 2, "buf_size=2"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path.substr(0, 20));
    log_capture log;
    std::vector<char> out(c.size, 'Z');
    EXPECT_EQ(path_resolve(c.path.c_str(), c.base, out.data(), out.size()), nullptr);
    EXPECT_STREQ(out.data(), "");
    EXPECT_TRUE(log.has(c.record)) << log.all().substr(0, 300);
  }
}

}  // namespace
