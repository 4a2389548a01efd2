// Scripts and pipelines of the shell: "source" (repeat of the last line,
// refusal of over-long lines, the nesting limit), the host pipeline of
// system2 (no host shell) and the in-memory pipeline of system3 (capture of
// the process's standard streams, restore, one pipeline at a time).
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "lib/liblog/log2_capture.h"
#include "lib/libsh/libsh_test_util.h"

namespace {

// Runs script files and pipelines and checks both what reaches the session and what is handed back
// in buffers. The fixture gives each test its own temporary directory, file() writes scripts into
// it, and TearDown deletes it. The source tests read their results from the session s. The
// pipeline tests receive out and err, which stay null when there is nothing to return and are
// otherwise released with os_free. As system3 works on the process's standard streams,
// StdoutCapture watches descriptor 1 from outside.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new ShellEnv);

class ShellScript : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // mkdtemp replaces the X characters in place, so the template must be copied into a writable
    // array.
    strcpy(dir_, "/tmp/libsh_test_XXXXXX");
    ASSERT_NE(mkdtemp(dir_), nullptr);
  }
  void TearDown() override
  {
    std::string cmd = std::string("rm -rf ") + dir_;
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string file(const std::string &name, const std::string &content)
  {
    std::string p = std::string(dir_) + "/" + name;
    // Binary mode keeps "\r\n" and "\n" as given. The temporary stream closes at the end of this
    // statement, so the script is complete before its path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Counts matches that do not overlap. what must not be empty, or p would never advance and the
  // loop would not end.
  static size_t count(const std::string &text, const std::string &what)
  {
    size_t n = 0;
    for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) n++;
    return n;
  }
  char dir_[64];
  TermSession s;
};

TEST_F(ShellScript, SourceRunsEachLineOfTheSession)
{
  std::string p = file("a.sh", "QN_SRC=5\necho hi\n\n# c\r\nshow dvar\n");
  EXPECT_EQ(s.run("source " + p), 0);
  EXPECT_EQ(s.text(), "hi\r\nhi\r\nlog.level=dbg\r\n") << "the empty line repeats the one before";
  // Three marks end the replies of echo, its repeat and show dvar, which leaves one for source
  // itself; the assignment and the comment add none.
  EXPECT_EQ(s.nuls(), 4);
  EXPECT_STREQ(envv_get("QN_SRC"), "QN_SRC=5");
  // envv_get and envv_set take no session, so the variable would outlive this test if it were not
  // removed.
  envv_set("QN_SRC", nullptr);
}

TEST_F(ShellScript, SourceFailures)
{
  std::string missing = std::string(dir_) + "/nosuch.sh";
  EXPECT_EQ(s.run("source " + missing), -1);
  EXPECT_EQ(s.text().rfind("open:[" + missing + "] error:", 0), 0u) << s.text();

  std::string ok = file("ok.sh", "echo one\n");
  EXPECT_EQ(s.run("source " + missing + " " + ok), -1);
  EXPECT_EQ(count(s.text(), "one"), 0u) << "the first failure stops";
  EXPECT_EQ(s.run("source -h"), 0);
}

/* Runs on a thread with the stack of a session thread (256 KiB): the
 * nesting limit must stop the recursion well before the stack runs out. */
TEST_F(ShellScript, SourceOfItselfStopsAtTheNestingLimit)
{
  std::string p = std::string(dir_) + "/self.sh";
  file("self.sh", "echo level\nsource " + p + "\n");
  struct Job {
    TermSession *s;
    std::string line;
    // Starts at 1, so the 0 expected below can only come from the thread.
    int ret;
  } job{&s, "source " + p, 1};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t tid;
  ASSERT_EQ(pthread_create(
                &tid, &attr,
                [](void *arg) -> void * {
                  auto *j = static_cast<Job *>(arg);
                  j->ret = j->s->run(j->line);
                  return nullptr;
                },
                &job),
            0);
  // job and s are used by the thread, so it must have ended before they are read.
  pthread_join(tid, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.ret, 0);
  // Each accepted level prints once and then sources the file again. The call beyond the limit
  // prints the one error, and the outermost source still returns 0.
  EXPECT_EQ(count(s.text(), "level\r\n"), size_t(LIBSH_SOURCE_DEPTH));
  EXPECT_EQ(count(s.text(), "error: source nested deeper than 8 files\r\n"), 1u);
  // Back at zero, so the refusal does not use up nesting depth for later scripts.
  EXPECT_EQ(s.ctx.source_depth, 0);
}

TEST_F(ShellScript, SourceRefusesOverLongLinesAndGoesOn)
{
  // 5 characters of "echo " and 4090 more make 4095, the limit; the line with 5000 times x makes
  // the 5005 named in the error.
  std::string longest = "echo " + std::string(4090, 'y');
  std::string p = file("long.sh", "echo " + std::string(5000, 'x') + "\n" + longest + "\necho after\n");
  EXPECT_EQ(s.run("source " + p), 0);
  std::string t = s.text();
  EXPECT_EQ(t.rfind("error: line too long (5005 bytes, at most 4095)\r\n", 0), 0u) << t.substr(0, 80);
  EXPECT_EQ(count(t, "xxxx"), 0u);
  EXPECT_EQ(count(t, std::string(4090, 'y') + "\r\n"), 1u) << "a line of 4095 characters still runs";
  EXPECT_NE(t.find("after\r\n"), std::string::npos);
}

TEST_F(ShellScript, SourceStopsAfterQuit)
{
  std::string p = file("q.sh", "quit\necho no\n");
  EXPECT_EQ(s.run("source " + p), 0);
  EXPECT_EQ(s.ctx.exit_flag, 1);
  EXPECT_EQ(count(s.text(), "no"), 0u);
}

TEST(ShellSystem2, RunsWithoutAHostShell)
{
  char *out = nullptr, *err = nullptr;
  // The quoted words arrive as one argument. Split in two, they would print "a.b." because printf
  // repeats its format.
  EXPECT_EQ(libsh_system2("printf %s. 'a b'", &out, &err), 0);
  EXPECT_STREQ(out, "a b.");
  EXPECT_EQ(err, nullptr);
  os_free(out);

  /* The bars travel as plain arguments. */
  EXPECT_EQ(libsh_system2("printf %s. | cat", &out, &err), 0);
  EXPECT_STREQ(out, "|cat.");
  os_free(out);

  // The exit status of the program becomes the result, and a program that writes nothing leaves
  // out null.
  EXPECT_EQ(libsh_system2("sh -c 'exit 3'", &out, &err), 3);
  EXPECT_EQ(out, nullptr);

  log2test::capture_on();
  EXPECT_EQ(libsh_system2("echo \"a", &out, &err), -1);
  auto lines = log2test::take();
  log2test::capture_off();
  ASSERT_FALSE(lines.empty());
  // The searched text has to match the logged message letter for letter, spelling included.
  EXPECT_NE(lines.back().text.find("synatx error"), std::string::npos);
}

/* Everything written to descriptor 1 while it lives. */
class StdoutCapture {
 public:
  // Works on the descriptor and not on the stdio stream, so output of child processes is caught
  // too. The flush comes first, or text buffered earlier would land in the temporary file.
  StdoutCapture()
  {
    fflush(stdout);
    saved_ = dup(1);
    tmp_ = tmpfile();
    dup2(fileno(tmp_), 1);
  }
  // Call it once: it puts the saved descriptor back and closes it and the file. The flush must
  // come before dup2, while descriptor 1 still leads to the temporary file.
  std::string stop()
  {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    std::string text;
    // Descriptor 1 shares its file offset with tmp_, which therefore stands at the end of what was
    // written.
    rewind(tmp_);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tmp_)) > 0) text.append(buf, n);
    fclose(tmp_);
    return text;
  }

 private:
  int saved_ = -1;
  FILE *tmp_ = nullptr;
};

TEST_F(ShellScript, System3CapturesTheStandardStreamsAndPutsThemBack)
{
  std::string script = file("e.sh", "echo to-err >&2\nprintf to-out\n");
  char *out = nullptr, *err = nullptr;
  StdoutCapture cap;
  EXPECT_EQ(libsh_system3(&s.ctx, ("system2 'sh " + script + "'").c_str(), "", &out, &err), 0);
  EXPECT_STREQ(out, "to-out");
  EXPECT_STREQ(err, "to-err\n");
  os_free(out);
  os_free(err);
  EXPECT_EQ(s.nuls(), 1) << "the item's reply still ends on the session";

  /* Afterwards the process's standard output is the real one again. */
  qnwrite("real\n", 1, 5, qn_stdout);
  qnflush(qn_stdout);
  /* Through the command, the captured text is printed on standard output. */
  EXPECT_EQ(s.run("system3 \"system2 uname\""), 0);
  // to-out and to-err are absent here, so the first pipeline leaked nothing to the real output.
  // The expected uname text ties this test to a Linux host.
  EXPECT_EQ(cap.stop(), "real\nLinux\n");
}

TEST_F(ShellScript, System3Refusals)
{
  // Shared by the three calls: each refusal has to leave both null, so there is nothing to
  // release.
  char *out = nullptr, *err = nullptr;
  log2test::capture_on();
  EXPECT_EQ(libsh_system3(&s.ctx, "nosuch", "", &out, &err), -1);
  EXPECT_EQ(libsh_system3(&s.ctx, "show dvar | nosuch x", "", &out, &err), -1);
  EXPECT_EQ(libsh_system3(&s.ctx, "system3 'show dvar'", "", &out, &err), -1) << "no pipeline inside another";
  auto lines = log2test::take();
  log2test::capture_off();
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(err, nullptr);
  std::string all;
  for (auto &l : lines) all += l.text + "\n";
  EXPECT_NE(all.find("func=[nosuch] not imp!"), std::string::npos) << all;
  /* The session's own output is not captured: show dvar reached it. */
  EXPECT_NE(s.text().find("log.level=dbg\r\n"), std::string::npos);
}

TEST_F(ShellScript, System3PipelinesNeverMix)
{
  // Each thread has its own session and its own letter, so a capture mixed with the other pipeline
  // shows up as a wrong or missing letter. Failures go into a separate counter for each thread,
  // read only after the join, so no lock is needed.
  auto worker = [](char letter, int *bad) {
    TermSession t;
    std::string cmd = std::string("system2 'printf ") + letter + "'";
    for (int i = 0; i < 8; i++) {
      char *out = nullptr, *err = nullptr;
      libsh_system3(&t.ctx, cmd.c_str(), "", &out, &err);
      // The null test comes first because a std::string must not be built from a null pointer.
      if (out == nullptr || std::string(out) != std::string(1, letter)) (*bad)++;
      os_free(out);
      os_free(err);
    }
  };
  int bad_a = 0, bad_b = 0;
  std::thread a(worker, 'A', &bad_a), b(worker, 'B', &bad_b);
  a.join();
  b.join();
  EXPECT_EQ(bad_a, 0);
  EXPECT_EQ(bad_b, 0);
}

}  // namespace
