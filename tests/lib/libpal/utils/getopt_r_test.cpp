// The reentrant option parser against the C library's own GNU getopt: both
// run over the same argument vectors (clusters, required and optional
// arguments, "--", the '+', '-' and ':' prefixes, POSIXLY_CORRECT) and must
// return the same options, arguments, indexes and final argument order.
#include "libpal/utils/getopt_r.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Each argument vector is parsed twice, by the C library's getopt and by getopt_r, and the
// recorded results are compared. Every call becomes a Step, and a Trace holds the steps of one
// parse plus the argument order it left behind. Argv gives each run its own pointer array, because
// both parsers may reorder it. Further tests cover what the comparison leaves out: interleaved
// parses, restarting, an index past the end, and message text. POSIXLY_CORRECT is process-wide
// state that changes the results, so tests set or clear it around their parses.
struct Step {
  int rc;
  int optind;
  int optopt;  // only where the result is an error
  std::string optarg;
  bool operator==(const Step &o) const
  {
    return rc == o.rc && optind == o.optind && optopt == o.optopt && optarg == o.optarg;
  }
};

// Lets the test library print readable steps when two traces differ.
std::ostream &operator<<(std::ostream &os, const Step &s)
{
  return os << "{rc=" << s.rc << " optind=" << s.optind << " optopt=" << s.optopt << " optarg=" << s.optarg << "}";
}

struct Trace {
  std::vector<Step> steps;
  std::vector<std::string> argv_after;
};

// Mutable argv built from strings, as main() would get it.
struct Argv {
  std::vector<std::string> store;
  std::vector<char *> ptrs;
  explicit Argv(const std::vector<std::string> &args) : store(args)
  {
    // The pointers refer to the strings in store, so store must not change afterwards. A parser
    // reorders only ptrs, and store keeps the original order.
    for (std::string &s : store) ptrs.push_back(s.data());
    // argv[argc] is null, as main() gets it; argc() leaves this entry out.
    ptrs.push_back(nullptr);
  }
  int argc() const { return int(ptrs.size() - 1); }
  char **argv() { return ptrs.data(); }
  // Reads through ptrs, so it shows the order after any permutation.
  std::vector<std::string> now() const
  {
    std::vector<std::string> v;
    for (size_t i = 0; i + 1 < ptrs.size(); i++) v.emplace_back(ptrs[i]);
    return v;
  }
};

// Keeps "no argument" apart from an empty argument, which a plain empty string would merge.
std::string arg_text(const char *p) { return p != nullptr ? std::string(p) : std::string("<null>"); }

Trace run_libc(const std::vector<std::string> &args, const char *opts)
{
  Argv a(args);
  Trace r;
  // In GNU getopt zero also discards scan state left by the previous vector and reads the prefix
  // and POSIXLY_CORRECT again; setting 1 would not promise that.
  optind = 0;  // a new parse
  opterr = 0;
  // The bound ends the test with a mismatch rather than a hang if a parser does not reach -1.
  for (int i = 0; i < 64; i++) {
    int rc = getopt(a.argc(), a.argv(), opts);
    // optopt has meaning only for an error result. It is recorded as 0 otherwise, so leftovers
    // from earlier calls cannot make the traces differ.
    r.steps.push_back({rc, optind, (rc == '?' || rc == ':') ? optopt : 0, arg_text(optarg)});
    // The final -1 is stored before leaving, so the closing optind is compared as well.
    if (rc == -1) break;
  }
  r.argv_after = a.now();
  return r;
}

// Mirrors run_libc step for step, except that optind, optopt and optarg come from the local record
// instead of globals.
Trace run_ours(const std::vector<std::string> &args, const char *opts)
{
  Argv a(args);
  Trace r;
  getopt_data d;
  getopt_data_init(&d);
  d.opterr = 0;
  for (int i = 0; i < 64; i++) {
    int rc = getopt_r(&d, a.argc(), a.argv(), opts);
    r.steps.push_back({rc, d.optind, (rc == '?' || rc == ':') ? d.optopt : 0, arg_text(d.optarg)});
    if (rc == -1) break;
  }
  r.argv_after = a.now();
  return r;
}

struct Vector {
  const char *opts;
  std::vector<std::string> args;
};

const std::vector<Vector> &vectors()
{
  // For example, "ab:" with p x -a y -b z w -a is permuted to p -a -b z -a x y w and ends with
  // optind 5, the first operand. With POSIXLY_CORRECT it stops at x with optind 1 and the order
  // untouched. The same list serves both settings.
  static const std::vector<Vector> v = {
      {"ab:c::", {"p", "-a", "-bval", "-b", "val2", "-cx", "-c", "x"}},
      {"abc:", {"p", "-abcfoo", "-ab", "-c", "arg", "rest"}},
      {"ab:", {"p", "x", "-a", "y", "-b", "z", "w", "-a"}},
      {"ab", {"p", "x", "-a", "y", "z", "-b", "w"}},
      {"ab", {"p", "x", "y", "-a", "-b", "z"}},
      {"a", {"p", "x", "-a", "--", "-a", "y"}},
      {"a", {"p", "x", "y", "--", "z"}},
      {"a", {"p", "--"}},
      {"a", {"p", "-a", "--", "--"}},
      {"a", {"p", "-", "-a"}},
      {"a", {"p"}},
      {"a", {"p", "x", "y"}},
      {"+ab", {"p", "-a", "x", "-b"}},
      {"+ab", {"p", "-ab", "--", "-b"}},
      {"-ab:", {"p", "x", "-a", "y", "-bz", "--", "q"}},
      {"-a", {"p", "-", "x", "-a"}},
      {"a", {"p", "-x", "-ay", "-a"}},
      {"a:", {"p", "-a"}},
      {"a:", {"p", "x", "-a"}},
      {":a:", {"p", "-a"}},
      {":a:b", {"p", "-bz", "-a"}},
      {"+:a:", {"p", "-a"}},
      {"-:a:", {"p", "x", "-a"}},
      {"a:", {"p", "-:"}},
      {":a", {"p", "-a:"}},
      {"a::", {"p", "-a", "val", "-aopt"}},
      {"a::b", {"p", "-ba", "-ab"}},
      {"a:", {"p", "-a", "-", "-a", "--", "x"}},
      {"ha", {"unalias", "x", "-a"}},
      {"h", {"pwd", "-x"}},
      {"ab:", {"p", "-a", "x", "-b", "y", "z", "--", "-a", "w"}},
  };
  return v;
}

class GetoptVsLibc : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override
  {
    // Both branches act explicitly, so a value inherited from the caller's environment cannot
    // decide the mode.
    if (GetParam())
      setenv("POSIXLY_CORRECT", "1", 1);
    else
      unsetenv("POSIXLY_CORRECT");
  }
  void TearDown() override { unsetenv("POSIXLY_CORRECT"); }
};

TEST_P(GetoptVsLibc, SameStepsAndSameFinalOrder)
{
  for (const Vector &v : vectors()) {
    std::string shown = std::string("opts=\"") + v.opts + "\" args=";
    for (const std::string &s : v.args) shown += "[" + s + "]";
    // Both runs copy v.args into their own Argv, so the second does not see the order left by the
    // first.
    Trace libc = run_libc(v.args, v.opts);
    Trace ours = run_ours(v.args, v.opts);
    EXPECT_EQ(ours.steps, libc.steps) << shown;
    EXPECT_EQ(ours.argv_after, libc.argv_after) << shown;
  }
}

INSTANTIATE_TEST_SUITE_P(PosixlyCorrect, GetoptVsLibc, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &i) { return i.param ? "Set" : "Unset"; });

// The state lives in the record: two parses advanced in turns do not disturb
// each other, and each matches a parse run on its own.
TEST(GetoptR, InterleavedParsesAreIndependent)
{
  // The expected traces and the interleaved parses must run under the same ordering rule, here
  // permutation.
  unsetenv("POSIXLY_CORRECT");
  Argv a({"p", "x", "-a", "-bq", "y"}), b({"p", "-c", "z", "-c", "-dd"});
  // The expected traces are built from store, so a and b themselves stay unparsed for the
  // interleaved run.
  Trace ra = run_ours(a.store, "ab:"), rb = run_ours(b.store, "cd");
  getopt_data da, db;
  getopt_data_init(&da);
  getopt_data_init(&db);
  std::vector<Step> sa, sb;
  bool done_a = false, done_b = false;
  for (int i = 0; i < 32 && !(done_a && done_b); i++) {
    if (!done_a) {
      int rc = getopt_r(&da, a.argc(), a.argv(), "ab:");
      // Neither vector contains an error, so a constant 0 matches the optopt that run_ours
      // records.
      sa.push_back({rc, da.optind, 0, arg_text(da.optarg)});
      // The parses differ in length: a ends on its third call and b on its fifth, so b also
      // advances alone after a has finished.
      done_a = rc == -1;
    }
    if (!done_b) {
      int rc = getopt_r(&db, b.argc(), b.argv(), "cd");
      sb.push_back({rc, db.optind, 0, arg_text(db.optarg)});
      done_b = rc == -1;
    }
  }
  EXPECT_EQ(sa, ra.steps);
  EXPECT_EQ(sb, rb.steps);
  EXPECT_EQ(a.now(), ra.argv_after);
}

TEST(GetoptR, InitAndRestartWithOptindZero)
{
  getopt_data d;
  // Fills the record with junk first, so a field that init skips cannot hold the expected value by
  // luck.
  memset(&d, 0x5a, sizeof d);
  getopt_data_init(&d);
  EXPECT_EQ(d.optind, 1);
  EXPECT_EQ(d.opterr, 1);
  EXPECT_EQ(d.optopt, '?');
  EXPECT_EQ(d.optarg, nullptr);
  EXPECT_EQ(d.cluster_rest, nullptr);
  EXPECT_EQ(d.initialized, 0);

  // Stop in the middle of a cluster, then start over on another vector.
  Argv a({"p", "-abc"}), b({"p", "-c"});
  EXPECT_EQ(getopt_r(&d, a.argc(), a.argv(), "abc"), 'a');
  // The rest "bc" of the first cluster is still pending. The restart must drop it, or the next
  // call would return 'b' from the old vector instead of 'c'.
  d.optind = 0;
  EXPECT_EQ(getopt_r(&d, b.argc(), b.argv(), "abc"), 'c');
  EXPECT_EQ(getopt_r(&d, b.argc(), b.argv(), "abc"), -1);
  EXPECT_EQ(d.optind, 2);
}

TEST(GetoptR, OptindBeyondTheVectorEndsTheParse)
{
  Argv a({"p", "-a"});
  getopt_data d;
  getopt_data_init(&d);
  // Set by hand, this makes the record look like a parse already under way, with an index of 7
  // against an argc of 2. The index is expected to come back as 2.
  d.initialized = 1;
  d.optind = 7;
  EXPECT_EQ(getopt_r(&d, a.argc(), a.argv(), "a"), -1);
  EXPECT_EQ(d.optind, 2);
}

// Error messages go to standard error with argv[0] as the program name.
TEST(GetoptR, ErrorMessages)
{
  // A leading ':' in opts, even after '+', silences the message and turns a missing argument into
  // ':', while an unknown option remains '?'. POSIXLY_CORRECT changes only the wording, from
  // "invalid" to "illegal".
  struct Case {
    bool posixly;
    const char *opts;
    std::vector<std::string> args;
    int opterr;
    int rc;
    int optopt;
    const char *message;
  } cases[] = {
      {false, "h", {"pwd", "-x"}, 1, '?', 'x', "pwd: invalid option -- x\n"},
      {true, "h", {"pwd", "-x"}, 1, '?', 'x', "pwd: illegal option -- x\n"},
      {false, "a:", {"cmd", "-a"}, 1, '?', 'a', "cmd: option requires an argument -- a\n"},
      {false, "a:", {"cmd", "-:"}, 1, '?', ':', "cmd: invalid option -- :\n"},
      {false, ":a:", {"cmd", "-a"}, 1, ':', 'a', ""},
      {false, ":a:", {"cmd", "-x"}, 1, '?', 'x', ""},
      {false, "+:a", {"cmd", "-x"}, 1, '?', 'x', ""},
      {false, "a:", {"cmd", "-x"}, 0, '?', 'x', ""},
  };
  for (const Case &c : cases) {
    if (c.posixly) setenv("POSIXLY_CORRECT", "1", 1);
    Argv a(c.args);
    getopt_data d;
    getopt_data_init(&d);
    d.opterr = c.opterr;
    // Capture starts just before the one call and ends just after it, so err holds nothing but
    // that call's output.
    testing::internal::CaptureStderr();
    int rc = getopt_r(&d, a.argc(), a.argv(), c.opts);
    std::string err = testing::internal::GetCapturedStderr();
    // Cleared before the next case, which may expect the default wording.
    unsetenv("POSIXLY_CORRECT");
    EXPECT_EQ(rc, c.rc) << c.opts;
    EXPECT_EQ(d.optopt, c.optopt) << c.opts;
    EXPECT_EQ(err, c.message) << c.opts;
  }
}

// The shell's unalias: "-a" after an operand is found by permutation, but
// with POSIXLY_CORRECT the operand ends the options.
TEST(GetoptR, UnaliasOrdering)
{
  for (bool posixly : {false, true}) {
    if (posixly) setenv("POSIXLY_CORRECT", "1", 1);
    Argv a({"unalias", "x", "-a"});
    getopt_data d;
    getopt_data_init(&d);
    std::string seen;
    // Collects the option letters until -1, so an empty string means the parse ended before any
    // option.
    for (int rc; (rc = getopt_r(&d, a.argc(), a.argv(), "ha")) != -1;) seen += char(rc);
    unsetenv("POSIXLY_CORRECT");
    EXPECT_EQ(seen, posixly ? "" : "a");
    EXPECT_EQ(d.optind, posixly ? 1 : 2);  // the operand "x"
    EXPECT_EQ(a.now(), posixly ? (std::vector<std::string>{"unalias", "x", "-a"})
                               : (std::vector<std::string>{"unalias", "-a", "x"}));
  }
}

}  // namespace
