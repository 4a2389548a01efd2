/* The ini reader and writer: a fixture in the file's full dialect (BOM, CR LF,
 * both comment styles, quotes, continuation lines, duplicate keys, keys
 * before the first header), Python's configparser as an outside reader of
 * the same file, the exact text written back, the lines read past kept as
 * faults, the line-length limit, and the safe replace of save. */
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ini_test_util.h"
#include "lib/liblog/log2_capture.h"
#include "libconf/conf.h"
#include "libconf/ini/iniparser.h"
#include "liblog/log2.h"
#include "libpal/string/log_guard.h"

using namespace initest;

namespace {

std::string crlf(const std::string &text)
{
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

const std::string kFixture = "\xEF\xBB\xBF" + crlf(
                                                  "# top comment\n"
                                                  "top_key = top value\n"
                                                  "; another top comment\n"
                                                  "top2=2\n"
                                                  "\n"
                                                  "# section comment\n"
                                                  "[server]\n"
                                                  "host = example.org ; the host\n"
                                                  "port=10809\n"
                                                  "name = \"quoted ; value\"\n"
                                                  "single = 'single # value'\n"
                                                  "spaced = \"  padded  \"\n"
                                                  "empty =\n"
                                                  "empty_comment = ; only a note\n"
                                                  "empty_quotes = ''\n"
                                                  "long = first part \\\n"
                                                  "  second part\n"
                                                  "dup = first\n"
                                                  "  # indented comment\n"
                                                  "dup = second\n"
                                                  "\n"
                                                  "[Paths]\n"
                                                  "Root = /srv/data\n"
                                                  "noequals line\n"
                                                  "size = 3G\n"
                                                  "# trailing comment\n");

/* What the fixture loads to (see entries() for the form). The comment before
 * the second "dup" goes with the entry's first occurrence, which had none. */
const char *const kFixtureEntries =
    "#{# top comment\n}|top_key=top value\n"
    "#{; another top comment\n}|top2=2\n"
    "#{\n# section comment\n}[server]\n"
    "server|host=example.org\n"
    "server|port=10809\n"
    "server|name=quoted ; value\n"
    "server|single=single # value\n"
    "server|spaced=  padded  \n"
    "server|empty=\n"
    "server|empty_comment=\n"
    "server|empty_quotes=\n"
    "server|long=first part   second part\n"
    "server|dup=second\n"
    "#{\n}[Paths]\n"
    "Paths|Root=/srv/data\n"
    "Paths|size=3G\n"
    "#{# trailing comment\n}";

/* The fixture written back: keys before the first header first, values
 * that would not read back bare in quotes. */
const char *const kFixtureDump =
    "# top comment\n"
    "top_key=top value\n"
    "; another top comment\n"
    "top2=2\n"
    "\n"
    "# section comment\n"
    "[server]\n"
    "host=example.org\n"
    "port=10809\n"
    "name=\"quoted ; value\"\n"
    "single=\"single # value\"\n"
    "spaced=\"  padded  \"\n"
    "empty=\n"
    "empty_comment=\n"
    "empty_quotes=\n"
    "long=first part   second part\n"
    "dup=second\n"
    "\n"
    "[Paths]\n"
    "Root=/srv/data\n"
    "size=3G\n"
    "# trailing comment\n";

class IniParser : public ::testing::Test {
 protected:
  void SetUp() override { log2test::capture_on(); }
  void TearDown() override { log2test::capture_off(); }

  bool logged(const std::string &text)
  {
    std::string all;
    for (const auto &l : log2test::take()) all += l.text;
    return all.find(text) != std::string::npos;
  }

  ScratchDir dir_;
};

TEST_F(IniParser, FixtureLoadsWithCommentsAndSyntaxErrorReported)
{
  const std::string path = dir_ / "fixture.ini";
  write_file(path, kFixture);
  DictPtr d(iniparser_load(path.c_str()));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(entries(d.get()), kFixtureEntries);
  EXPECT_TRUE(logged("syntax error in (24): -> noequals line\n"));

  /* The same text from memory loads the same way. */
  DictPtr s(iniparser_load_str(kFixture.c_str()));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(entries(s.get()), kFixtureEntries);
}

// The configuration's passwords and keys, once read, are masked by value in
// every later log message; other values are not.
TEST_F(IniParser, SecretValuesAreMaskedInTheLogOnceRead)
{
  log_secret_clear();
  DictPtr d(iniparser_load_str("[debug]\nhttp_server_pwd = \"Pw 8f3e\"\n[s]\npwd=sess-pw-77\nkey=k1\n"
                               "api_key=AK-991\nuser=operator\n"));
  ASSERT_NE(d, nullptr);
  LOGI("tst", "quoted Pw 8f3e, Pw%%208f3e, sess-pw-77 AK-991 operator k1\n");
  EXPECT_TRUE(logged("quoted ***, ***, *** *** operator k1\n"));
  log_secret_clear();
}

// A file read for a client's open (a project it names) registers its
// secrets without pinning them: however many it holds, the service's own
// pinned secrets stay masked.
TEST_F(IniParser, ClientsFileCannotPushOutTheServicesOwnSecrets)
{
  log_secret_clear();
  DictPtr own(iniparser_load_str("[debug]\nhttp_server_pwd=Own-Pw-5521\n"));
  ASSERT_NE(own, nullptr);
  std::string project = "[members]\n";
  for (int i = 0; i < 2 * LOG_SECRET_MAX_PINNED; i++) project += "m" + std::to_string(i) + "_key=member-key-" + std::to_string(i) + "\n";
  const char *prev = log_secret_owner_set("127.0.0.9");
  DictPtr theirs(iniparser_load_str(project.c_str()));
  log_secret_owner_set(prev);
  ASSERT_NE(theirs, nullptr);
  LOGI("tst", "console Own-Pw-5521 member-key-%d\n", 2 * LOG_SECRET_MAX_PINNED - 1);
  EXPECT_TRUE(logged("console *** ***\n"));
  log_secret_clear();
}

TEST_F(IniParser, SaveLoadSaveIsByteIdentical)
{
  const std::string path = dir_ / "fixture.ini";
  write_file(path, kFixture);
  DictPtr d(iniparser_load(path.c_str()));
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(iniparser_save(d.get(), path.c_str()), 0);
  const std::string first = read_file(path);
  EXPECT_EQ(first, std::string("\xEF\xBB\xBF") + kFixtureDump);

  DictPtr again(iniparser_load(path.c_str()));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(entries(again.get()), kFixtureEntries);
  ASSERT_EQ(iniparser_save(again.get(), path.c_str()), 0);
  EXPECT_EQ(read_file(path), first);
  /* No temporary file is left beside it. */
  int files = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir_.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

/* Python's configparser reads the fixture in its own dialect: keys before
 * the first header need a header of their own, quotes stay part of values,
 * indented lines continue values and a line without '=' is a key without a
 * value. Where the dialects agree, the pairs must match. */
TEST_F(IniParser, ConfigparserReadsTheSamePairs)
{
  if (system("python3 -c 'import configparser' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  const std::string path = dir_ / "fixture.ini";
  const std::string script = dir_ / "read.py";
  write_file(path, kFixture);
  write_file(script,
             "import configparser, sys\n"
             "text = open(sys.argv[1], encoding='utf-8-sig').read()\n"
             "cp = configparser.ConfigParser(strict=False, interpolation=None, allow_no_value=True,\n"
             "    comment_prefixes=('#', ';'), inline_comment_prefixes=(';', '#'),\n"
             "    default_section='\\x01none')\n"
             "cp.optionxform = str\n"
             "cp.read_string('[\\x01top]\\n' + text)\n"
             "for s in cp.sections():\n"
             "    for k, v in cp.items(s, raw=True):\n"
             "        name = '' if s == '\\x01top' else s\n"
             "        shown = '<none>' if v is None else v.encode('unicode_escape').decode()\n"
             "        print(name + '\\t' + k + '\\t' + shown)\n");
  FILE *p = popen(("python3 " + script + " " + path).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::map<std::string, std::string> py;
  char line[4096];
  while (fgets(line, sizeof line, p) != nullptr) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    size_t t1 = l.find('\t'), t2 = l.find('\t', t1 + 1);
    ASSERT_NE(t2, std::string::npos) << l;
    py[l.substr(0, t2)] = l.substr(t2 + 1);
  }
  ASSERT_EQ(pclose(p), 0);

  DictPtr d(iniparser_load(path.c_str()));
  ASSERT_NE(d, nullptr);
  std::map<std::string, std::string> ours;
  for (uint64_t i = 0; i < d->size; i++) {
    if (d->keys[i] != nullptr && d->values[i] != nullptr) ours[d->keys[i]] = d->values[i];
  }

  /* Where the dialects part: configparser's view, then ours. */
  const std::map<std::string, std::pair<std::string, const char *>> differ = {
      {"server\tname", {"\"quoted", "quoted ; value"}},
      {"server\tsingle", {"'single", "single # value"}},
      {"server\tspaced", {"\"  padded  \"", "  padded  "}},
      {"server\tempty_quotes", {"''", ""}},
      {"server\tlong", {"first part \\\\\\nsecond part", "first part   second part"}},
      {"Paths\tnoequals line", {"<none>", nullptr}},
  };
  std::set<std::string> keys;
  for (const auto &[k, v] : py) keys.insert(k);
  for (const auto &[k, v] : ours) keys.insert(k);
  ASSERT_EQ(keys.size(), 15u);
  for (const std::string &k : keys) {
    auto it = differ.find(k);
    if (it == differ.end()) {
      ASSERT_TRUE(py.count(k) && ours.count(k)) << k;
      EXPECT_EQ(ours[k], py[k]) << k;
      continue;
    }
    EXPECT_EQ(py[k], it->second.first) << k;
    if (it->second.second == nullptr)
      EXPECT_EQ(ours.count(k), 0u) << k;
    else
      EXPECT_EQ(ours[k], it->second.second) << k;
  }
}

TEST_F(IniParser, KeyLineForms)
{
  struct Row {
    const char *line;
    const char *value; /* null: a syntax error, no entry */
  };
  const Row rows[] = {
      {"k = plain value   ; a note", "plain value"},
      {"k=v#note", "v"},
      {"k = \"a ; b # c\" trailing ignored", "a ; b # c"},
      {"k = ' kept  '", " kept  "},
      {"k =", ""},
      {"k=", ""},
      {"k = ; only a note", ""},
      {"k = # only a note", ""},
      {"k = ''", ""},
      {"k = \"\"", ""},
      {"k = a = b", "a = b"},
      {"k == v", "= v"},
      {"  k   =   spaced   ", "spaced"},
      {"no equals sign", nullptr},
      {"= no key", nullptr},
  };
  for (const Row &r : rows) {
    const std::string text = std::string("[s]\n") + r.line + "\n";
    DictPtr d(iniparser_load_str(text.c_str()));
    ASSERT_NE(d, nullptr) << r.line;
    const char *got = ini_dict_get(d.get(), "s\tk", nullptr);
    if (r.value == nullptr) {
      EXPECT_EQ(d->n, 1) << r.line;
      EXPECT_TRUE(logged(std::string("-> ") + r.line + "\n")) << r.line;
    } else {
      ASSERT_NE(got, nullptr) << r.line;
      EXPECT_STREQ(got, r.value) << r.line;
    }
  }
}

TEST_F(IniParser, SectionsNamesAndKeysBeforeTheFirstHeader)
{
  DictPtr d(iniparser_load_str("Early = 1\n[  Spaced Name  ]\nKey = 2\n[x]  \n[Spaced Name]\nmore=3\n"));
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(ini_dict_get(d.get(), "\tEarly", nullptr), "1");
  EXPECT_STREQ(ini_dict_get(d.get(), "Spaced Name\tKey", nullptr), "2");
  EXPECT_EQ(ini_dict_get(d.get(), "spaced name\tkey", nullptr), nullptr);
  /* A repeated header continues its section. */
  EXPECT_STREQ(ini_dict_get(d.get(), "Spaced Name\tmore", nullptr), "3");
  EXPECT_EQ(ini_dict_nsections(d.get()), 2);
  TextPtr dump(iniparser_dump(d.get()));
  EXPECT_STREQ(dump.get(), "Early=1\n[Spaced Name]\nKey=2\nmore=3\n\n[x]\n\n");

  /* Without any header the entries are written as they are keyed. */
  DictPtr flat(iniparser_load_str("# lost\na = 1\nb=2\n"));
  TextPtr flat_dump(iniparser_dump(flat.get()));
  EXPECT_STREQ(flat_dump.get(), "\ta = 1\n\tb = 2\n");
  DictPtr back(iniparser_load_str(flat_dump.get()));
  EXPECT_STREQ(ini_dict_get(back.get(), "\ta", nullptr), "1");
}

/* The lines the reader goes past, as the dictionary keeps them: kind, line,
 * earlier line, section and text, one "k:line:earlier:section:text" each. */
std::string faults(const ini_dictionary *d)
{
  std::string out;
  for (int32_t i = 0; i < d->nfaults; i++) {
    const ini_line_fault &f = d->faults[i];
    out += std::to_string(f.kind) + ":" + std::to_string(f.line) + ":" + std::to_string(f.earlier) + ":" +
           f.section + ":" + f.text + "\n";
  }
  return out;
}

TEST_F(IniParser, LinesReadPastAreKeptAsFaultsInFileOrder)
{
  /* The fixture: two keys before the first header, a key read again, a line
   * without '='. What it loads to stays as it was (see the fixture test). */
  DictPtr fixture(iniparser_load_str(kFixture.c_str()));
  ASSERT_NE(fixture, nullptr);
  EXPECT_EQ(faults(fixture.get()),
            "3:2:0::top_key\n"
            "3:4:0::top2\n"
            "2:20:18:server:dup\n"
            "1:24:0:Paths:noequals line\n");
  EXPECT_EQ(fixture->faults_total, 4);

  struct Row {
    const char *text;
    const char *faults;
  };
  const Row rows[] = {
      {"[s]\nk=1\n\n  \t\n; c\n  # c\n[t]\n[]\nk=2\n", ""},
      {"[s]\nnbd_readonly false\n", "1:2:0:s:nbd_readonly false\n"},
      {"[s]\r\n  k: v  \r\n", "1:2:0:s:k: v\n"},
      {"[s]\n=v\n", "1:2:0:s:=v\n"},
      /* A header that does not read leaves the lines after it where they were. */
      {"[a]\n[b\nk=1\n", "1:2:0:a:[b\n"},
      {"[a]\n[b] ; note\nk=1\n", "1:2:0:a:[b] ; note\n"},
      {"[s\nk=1\n", "1:1:0::[s\n3:2:0::k\n"},
      /* The later value stands; each repeat names the line before it. */
      {"[s]\nk=1\nk=2\n[t]\nk=3\n[s]\nk=4\n", "2:3:2:s:k\n2:7:3:s:k\n"},
      {"k=1\nk=2\n[s]\n", "3:1:0::k\n3:2:0::k\n2:2:1::k\n"},
      /* A joined line is named by its last line; bytes are kept as read. */
      {"[s]\nk \\\n  v\n", "1:3:0:s:k   v\n"},
      {"[s]\nk\x01\x1b[2J v\n", "1:2:0:s:k\x01\x1b[2J v\n"},
      /* A header with more after its ']' is read as the name before it. */
      {"[s]\n[t]]\nk=1\n[a]b]\n[[c]]\n", "1:2:0:s:[t]]\n1:4:0:t:[a]b]\n1:5:0:a:[[c]]\n"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.text);
    DictPtr d(iniparser_load_str(r.text));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(faults(d.get()), r.faults);
    EXPECT_EQ(d->faults_total, d->nfaults);
  }
  DictPtr last(iniparser_load_str("[s]\nk=1\nk=2\n"));
  EXPECT_STREQ(ini_dict_get(last.get(), "s\tk", nullptr), "2");

  /* Past the kept ones only the count grows. */
  std::string garbage = "[s]\n";
  for (int i = 0; i < INI_LINE_FAULTS_MAX + 50; i++) garbage += "junk " + std::to_string(i) + "\n";
  DictPtr many(iniparser_load_str(garbage.c_str()));
  ASSERT_NE(many, nullptr);
  EXPECT_EQ(many->faults_total, INI_LINE_FAULTS_MAX + 50);
  ASSERT_EQ(many->nfaults, INI_LINE_FAULTS_MAX);
  EXPECT_STREQ(many->faults[INI_LINE_FAULTS_MAX - 1].text, ("junk " + std::to_string(INI_LINE_FAULTS_MAX - 1)).c_str());
  EXPECT_EQ(many->faults[INI_LINE_FAULTS_MAX - 1].line, INI_LINE_FAULTS_MAX + 1);
}

/* A secret's name and value with the '=' left out: the value is masked in
 * every later log message, as a key line's is. */
TEST_F(IniParser, SecretOnALineThatDoesNotReadIsMasked)
{
  log_secret_clear();
  DictPtr d(iniparser_load_str("[debug]\nhttp_server_pwd  Pw-8f3e-x\napi_key: AK-99182\nuser operator\npwd ab\n"));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->nfaults, 4);
  LOGI("tst", "later: Pw-8f3e-x AK-99182\n");
  std::string all;
  for (const auto &l : log2test::take()) all += l.text;
  EXPECT_EQ(all.find("Pw-8f3e-x"), std::string::npos) << all;
  EXPECT_EQ(all.find("AK-99182"), std::string::npos) << all;
  EXPECT_NE(all.find("-> user operator\n"), std::string::npos) << all;
  EXPECT_NE(all.find("-> pwd ***\n"), std::string::npos) << all;
  EXPECT_NE(all.find("later: *** ***\n"), std::string::npos) << all;
  log_secret_clear();
}

/* A secret in a line that does not read, in every spelling that puts its
 * value after its name, or a key line that is a secret's name and value:
 * the faults and the log show "***" for it, and the value is masked in every
 * later log message. */
TEST_F(IniParser, SecretInEverySpellingOfALineThatDoesNotReadIsMaskedInFaultsAndLog)
{
  struct Row {
    std::string text, faults;
  };
  const Row rows[] = {
      {"[d]\nhttp_server_pwd\rhunter2\n", "1:2:0:d:http_server_pwd ***\n"},
      {"[d]\nhttp_server_pwd\x0bhunter2\n", "1:2:0:d:http_server_pwd ***\n"},
      {"[d]\nset http_server_pwd hunter2\n", "1:2:0:d:set http_server_pwd ***\n"},
      {"[d]\n[qnbd password hunter2\n", "1:2:0:d:[qnbd password ***\n"},
      {"[d]\n[d] http_server_pwd hunter2\t]\n", "1:2:0:d:[d] http_server_pwd ***\n"},
      /* Joined to its name by a continuation mark, or put on the next line. */
      {"[d]\nhttp_server_pwd\\\nhunter2\n", "1:3:0:d:http_server_pwd ***\n"},
      {"[d]\nhttp_server_pwd=\nhunter2\n", "1:3:0:d:***\n"},
      {"[d]\nhttp_server_pwd\nhunter2\n", "1:2:0:d:http_server_pwd\n1:3:0:d:***\n"},
      /* ... but a header left open after it stays a header. */
      {"[d]\nhttp_server_pwd=\n[e\n", "1:3:0:d:[e\n"},
      /* Keys before any header or read again, holding the value. */
      {"http_server_pwd hunter2 ; was=1\n[d]\n", "3:1:0::http_server_pwd ***\n"},
      {"[d]\npwd hunter2 ; x=1\npwd hunter2 ; x=2\n", "2:3:2:d:pwd ***\n"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.text);
    log_secret_clear();
    log2test::take();
    DictPtr d(iniparser_load_str(r.text.c_str()));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(faults(d.get()), r.faults);
    if (r.text.find("hunter2") != std::string::npos) LOGI("tst", "later: hunter2\t]\n");
    for (const auto &l : log2test::take()) EXPECT_EQ(l.text.find("hunter2"), std::string::npos) << l.text;
  }
  log_secret_clear();
}

/* A NUL byte cuts a line short, so whatever stood after it would be lost in
 * silence: the line is a fault, shown whole; it reads up to the NUL as
 * always, also when the NUL comes first. */
TEST_F(IniParser, LineHoldingANulByteIsAFault)
{
  ScratchDir dir;
  const std::string path = dir / "nul.ini";
  static const char kText[] = "[s]\r\nk=1\0x\r\n\0k2 v\n\0\nj=2";
  write_file(path, std::string(kText, sizeof kText - 1));
  DictPtr d(iniparser_load(path.c_str()));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(faults(d.get()), "1:2:0:s:k=1\\x00x\n1:3:0:s:\\x00k2 v\n1:4:0:s:\\x00\n");
  EXPECT_STREQ(ini_dict_get(d.get(), "s\tk", nullptr), "1");
  EXPECT_STREQ(ini_dict_get(d.get(), "s\tj", nullptr), "2");
  DictPtr plain(iniparser_load_str("[s]\r\nk=1\r\n\r\nj=2\r"));
  EXPECT_EQ(plain->nfaults, 0);
}

TEST_F(IniParser, ContinuationLines)
{
  DictPtr d(iniparser_load_str("[s]\na = one \\\n   two\\\nthree\nb = x\n# note \\\n  c = not a key\nlast = end\\"));
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(ini_dict_get(d.get(), "s\ta", nullptr), "one    twothree");
  EXPECT_STREQ(ini_dict_get(d.get(), "s\tb", nullptr), "x");
  EXPECT_EQ(ini_dict_get(d.get(), "s\tc", nullptr), nullptr); /* joined into the comment */
  EXPECT_STREQ(ini_dict_get_comment(d.get(), "s\tlast"), "# note   c = not a key\n");
  /* A continuation mark on the very last line does not lose the key. */
  EXPECT_STREQ(ini_dict_get(d.get(), "s\tlast", nullptr), "end");
  EXPECT_TRUE(logged("null_line_3\n"));
}

TEST_F(IniParser, LineLengthLimit)
{
  const std::string max_line = "k=" + std::string(INIPARSER_LINE_MAX - 2, 'v');
  const std::string long_line = max_line + "v";
  struct Row {
    std::string text;
    bool loads;
    int bad_line;
  };
  const Row rows[] = {
      {"[s]\n" + max_line + "\nafter=1\n", true, 0},
      {"[s]\r\n" + max_line + "\r\nafter=1\r\n", true, 0},
      {"[s]\n" + max_line, true, 0},
      {"[s]\n" + long_line + "\nafter=1\n", false, 2},
      {"[s]\r\n" + long_line + "\r\nafter=1\r\n", false, 2},
      {"[s]\n" + long_line, false, 2},
      /* A joined line obeys the same limit. */
      {"[s]\nk=" + std::string(600, 'v') + "\\\n" + std::string(500, 'w') + "\n", false, 3},
  };
  for (size_t i = 0; i < std::size(rows); i++) {
    const std::string path = dir_ / ("long" + std::to_string(i) + ".ini");
    write_file(path, rows[i].text);
    DictPtr d(iniparser_load(path.c_str()));
    EXPECT_EQ(d != nullptr, rows[i].loads) << "row " << i;
    if (rows[i].loads) {
      EXPECT_EQ(strlen(ini_dict_get(d.get(), "s\tk", "")), size_t(INIPARSER_LINE_MAX - 2)) << "row " << i;
    } else {
      const std::string msg = "input line too long in (" + std::to_string(rows[i].bad_line) + "): \n";
      EXPECT_TRUE(logged(msg)) << "row " << i;
    }
  }
}

TEST_F(IniParser, SaveKeepsModeAndReplacesOnlyByRename)
{
  const std::string path = dir_ / "private.ini";
  write_file(path, "[s]\npassword = secret\n");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  DictPtr d(iniparser_load(path.c_str()));
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(ini_dict_set(d.get(), "s\tuser", "me", nullptr), 0);
  ASSERT_EQ(iniparser_save(d.get(), path.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(path), "\xEF\xBB\xBF[s]\npassword=secret\nuser=me\n\n");

  /* A rename that cannot happen leaves no temporary file behind. */
  const std::string blocked = dir_ / "blocked.ini";
  std::filesystem::create_directories(blocked + "/inside");
  EXPECT_EQ(iniparser_save(d.get(), blocked.c_str()), -1);
  EXPECT_TRUE(logged("rename ["));
  const auto listed = std::distance(std::filesystem::directory_iterator(dir_.path()), {});
  EXPECT_EQ(listed, 2); /* private.ini and the directory */
}

/* ".dat" files load only through a content transform; none is installed by
 * default. */
void flip(char *buf, uint64_t len)
{
  for (uint64_t i = 0; i < len; i++) buf[i] ^= 0x20;
}

TEST_F(IniParser, DatFilesNeedTheContentTransform)
{
  const std::string path = dir_ / "conf.DAT";
  std::string plain = "[s]\nk=v\n";
  write_file(path, plain);
  EXPECT_EQ(DictPtr(iniparser_load(path.c_str())), nullptr);

  for (char &c : plain) c ^= 0x20;
  write_file(path, plain + "\x20"); /* the last byte becomes the NUL */
  iniparser_set_dat_transform(flip);
  DictPtr d(iniparser_load(path.c_str()));
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(ini_dict_get(d.get(), "s\tk", nullptr), "v");
  write_file(path, "x");
  EXPECT_EQ(DictPtr(iniparser_load(path.c_str())), nullptr);
  iniparser_set_dat_transform(nullptr);
}

/* A file of very many keys or sections costs each line a constant number of
 * index cells looked at, however many came before it (a scan of every slot
 * per lookup made 200,000 keys take minutes), every value is found, and the
 * dictionary is written back in time linear in its size. */
TEST_F(IniParser, ManyKeysOrSectionsCostEachLineAConstantNumberOfLookups)
{
  constexpr int kEntries = 200000;
  for (const bool sections : {false, true}) {
    SCOPED_TRACE(sections ? "sections" : "keys");
    std::string text = sections ? "" : "[s]\n";
    for (int i = 0; i < kEntries; i++) {
      if (sections) text += "[s" + std::to_string(i) + "]\n";
      text += "key" + std::to_string(sections ? 0 : i) + " = v" + std::to_string(i) + "\n";
    }
    const auto start = std::chrono::steady_clock::now();
    const uint64_t before = ini_dict_probes();
    DictPtr d(iniparser_load_str(text.c_str()));
    ASSERT_NE(d, nullptr);
    const uint64_t load_probes = ini_dict_probes() - before;
    EXPECT_EQ(d->n, sections ? 2 * kEntries : kEntries + 1);
    EXPECT_EQ(d->faults_total, 0);
    /* Three lookups a key line, two a header. */
    EXPECT_LT(load_probes, 20ull * kEntries) << load_probes;

    const uint64_t before_gets = ini_dict_probes();
    for (int i = 0; i < kEntries; i++) {
      const std::string section = sections ? "s" + std::to_string(i) : "s";
      const std::string key = section + "\tkey" + std::to_string(sections ? 0 : i);
      ASSERT_STREQ(ini_dict_get(d.get(), key.c_str(), nullptr), ("v" + std::to_string(i)).c_str()) << key;
      ASSERT_EQ(ini_dict_line(d.get(), key.c_str()), sections ? 2 * i + 2 : i + 2) << key;
    }
    EXPECT_LT(ini_dict_probes() - before_gets, 20ull * kEntries);
    /* Written back (one pass over the sections, not one per section) and
     * read again, it writes back the same. */
    TextPtr dump(iniparser_dump(d.get()));
    ASSERT_NE(dump, nullptr);
    DictPtr again(iniparser_load_str(dump.get()));
    ASSERT_NE(again, nullptr);
    TextPtr dump_again(iniparser_dump(again.get()));
    EXPECT_TRUE(strcmp(dump.get(), dump_again.get()) == 0);
    /* Only a hang detector: the slowest healthy run (ASan, under load) took 20 s. */
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(200));
  }
}

/* A settings or project file of more than CONF_FILE_MAX bytes is refused
 * before it is read (a sparse file takes no disk), by the ini and the
 * whole-file ("*.dat") readers alike; a file of exactly the cap still loads.
 * (A pipe reads as empty or fails here: files are opened non-blocking.) */
TEST_F(IniParser, FileLargerThanTheCapIsRefusedBeforeItIsRead)
{
  constexpr uint64_t kCap = CONF_FILE_MAX;
  /* "[s]\nk=v\n" and comment lines to exactly size bytes. */
  auto text_of = [](uint64_t size) {
    std::string text = "[s]\nk=v\n";
    const std::string comment = "; " + std::string(997, 'c') + "\n";
    while (text.size() + comment.size() <= size) text += comment;
    text += std::string(size - text.size(), '\n');
    return text;
  };
  struct Case {
    const char *name;
    const char *file;
    uint64_t size;
    bool sparse; /* a hole after the first line: NUL bytes */
    bool loads;
  };
  const Case cases[] = {
      {"ini at the cap", "at.ini", kCap, false, true},
      {"ini a byte past the cap", "over.ini", kCap + 1, false, false},
      {"sparse ini past the cap", "sparse.ini", kCap + 1, true, false},
      {"sparse ini of 64 GiB", "huge.ini", 64ull << 30, true, false},
      {"dat at the cap", "at.dat", kCap, false, true},
      {"sparse dat past the cap", "over.dat", kCap + 1, true, false},
      {"sparse dat of 64 GiB", "huge.dat", 64ull << 30, true, false},
  };
  iniparser_set_dat_transform(flip);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / c.file;
    const bool dat = strstr(c.file, ".dat") != nullptr;
    std::string text = c.sparse ? std::string("[s]\nk=v\n") : text_of(c.size);
    if (dat) {
      for (char &ch : text) ch ^= 0x20; /* the last byte becomes the NUL */
    }
    write_file(path, text);
    if (c.sparse) {
      ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.size)), 0);
    }
    log2test::StderrCapture err;
    DictPtr d(iniparser_load(path.c_str()));
    const std::string said = err.stop();
    if (c.loads) {
      ASSERT_NE(d, nullptr) << said;
      EXPECT_STREQ(ini_dict_get(d.get(), "s\tk", nullptr), "v");
      EXPECT_EQ(said.find("larger"), std::string::npos) << said;
    } else {
      EXPECT_EQ(d, nullptr);
      EXPECT_EQ(said, "iniparser: " + path + " is larger than the 16 MiB a settings or project file may be\n");
    }
    unlink(path.c_str());
  }
  iniparser_set_dat_transform(nullptr);
}

TEST_F(IniParser, MissingFileIsReportedOnStandardError)
{
  log2test::StderrCapture err;
  const std::string path = dir_ / "missing.ini";
  EXPECT_EQ(DictPtr(iniparser_load(path.c_str())), nullptr);
  EXPECT_EQ(err.stop(), "iniparser: cannot open " + path + "\n");
}

TEST_F(IniParser, ReadErrorIsNoEmptyConfiguration)
{
  const std::string path = dir_ / "folder.ini";
  std::filesystem::create_directory(path);
  log2test::StderrCapture err;
  EXPECT_EQ(DictPtr(iniparser_load(path.c_str())), nullptr);
  EXPECT_EQ(err.stop(), "iniparser: cannot open " + path + "\n");
}

}  // namespace
