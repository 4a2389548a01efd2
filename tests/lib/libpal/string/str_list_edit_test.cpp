// In-place edits, comparisons and searches, replacement, key/value lookups
// and version numbers.
#include <gtest/gtest.h>

#include <ctype.h>
#include <signal.h>

#include <cstring>
#include <string>

#include "libpal/env/os_malloc.h"
#include "libpal/string/str_list.h"

namespace {

// Runs an in-place edit on a private copy and returns the result.
template <typename Edit>
std::string edited(const char *text, Edit edit)
{
  // The edits write into their argument, and a string literal must not be written to.
  std::string buf(text);
  // Puts a NUL inside the string's own length, so an edit may overwrite that byte without touching
  // the terminator that std::string keeps for itself.
  buf.push_back('\0');
  char *r = edit(buf.data());
  // An edit must return the pointer it was given. Trimming on the left therefore has to move the
  // text down and can't return a pointer into the middle.
  EXPECT_EQ(r, buf.data());
  // Built from c_str() because buf keeps its old length after an edit shortens the text; copying
  // buf would bring the leftover bytes along.
  return std::string(buf.c_str());
}

struct EditRow {
  const char *what;
  // A plain function pointer, so an edit with further arguments needs a wrapper that fixes them.
  char *(*edit)(char *);
  const char *in;
  const char *out;
};

// These wrappers give the edits one common signature for the table. The arguments they fix are
// part of what the rows expect, so changing one changes the meaning of its rows.
char *tolower_(char *t) { return str_tolower(t); }
char *trim_(char *t) { return str_trim(t); }
char *quotes_(char *t) { return str_trim_quotes(t); }
char *rtrim_space_(char *t) { return str_rtrim_space(t); }
char *rtrim_set_(char *t) { return str_rtrim_set(t, "/\\"); }
// Drops a character at either end if the predicate accepts it or if it equals the given one.
char *digits_(char *t) { return str_trim_by(t, isdigit, '-'); }
char *remove_set_(char *t) { return str_remove_set(t, "\r\n"); }
char *remove_chrs_(char *t) { return str_remove_chrs(t, "\r\n"); }
char *remove_chr_(char *t) { return str_remove_chr(t, '/'); }
char *collapse_(char *t) { return str_collapse_chr(t, '/'); }
char *strip_ends_(char *t) { return str_strip_ends(t); }
char *strip_pair_(char *t) { return str_strip_pair(t, '[', ']'); }
char *strip_suffix_(char *t) { return str_strip_suffix(t, ".tmp"); }
// Removes three characters from index 2 on.
char *delete_(char *t) { return str_delete(t, 2, 3); }
char *replace_chr_(char *t) { return str_replace_chr(t, '\\', '/'); }

TEST(StrEdits, Table)
{
  // Bytes above 0x7F are neither lowered nor trimmed as blanks. Trimming quotes removes any mix of
  // both kinds from the ends and leaves inner ones. The right trim for spaces stops at a line end,
  // so "a \n" stays whole. Stripping ends drops one character on each side whatever it is, while
  // stripping a pair needs both marks to match. A delete reaching past the end takes what is
  // there: "abcd" loses just two characters.
  const EditRow rows[] = {
      {"tolower", tolower_, "MiXeD 123 \xC4", "mixed 123 \xC4"},
      {"trim", trim_, " \t\r\n a b \v\f\n", "a b"},
      {"trim", trim_, "   ", ""},
      {"trim", trim_, "", ""},
      {"trim keeps high bytes", trim_, "\xA0 x \xA0", "\xA0 x \xA0"},
      {"trim quotes", quotes_, "\"'a'b\"'", "a'b"},
      {"rtrim space", rtrim_space_, " a \t\v\f", " a"},
      {"rtrim space keeps line ends", rtrim_space_, "a \n", "a \n"},
      {"rtrim set", rtrim_set_, "/dir//\\", "/dir"},
      {"trim by predicate or char", digits_, "-12ab3-4", "ab"},
      {"remove set", remove_set_, "a\r\nb\n", "ab"},
      {"remove chrs", remove_chrs_, "a\r\nb\n", "ab"},
      {"remove chr", remove_chr_, "/a/b/", "ab"},
      {"collapse", collapse_, "//a///b/c//", "/a/b/c/"},
      {"strip ends", strip_ends_, "(abc)", "abc"},
      {"strip ends short", strip_ends_, "ab", ""},
      {"strip ends one", strip_ends_, "a", ""},
      {"strip pair", strip_pair_, "[x]", "x"},
      {"strip pair empty content", strip_pair_, "[]", ""},
      {"strip pair mismatch", strip_pair_, "[x)", "[x)"},
      {"strip pair single", strip_pair_, "[", "["},
      {"strip suffix", strip_suffix_, "file.tmp", "file"},
      {"strip suffix absent", strip_suffix_, "file.tmpx", "file.tmpx"},
      {"delete", delete_, "abcdefg", "abfg"},
      {"delete past end", delete_, "abcd", "ab"},
      {"delete at end", delete_, "ab", "ab"},
      {"replace chr", replace_chr_, "C:\\a\\b", "C:/a/b"},
  };
  for (const EditRow &row : rows) EXPECT_EQ(edited(row.in, row.edit), row.out) << row.what << " [" << row.in << "]";
  // Kept out of the table because edited() builds a std::string, which must not be given a null
  // pointer.
  EXPECT_EQ(str_trim(nullptr), nullptr);
}

TEST(StrAddChrNotExistTail, AppendsReplacesOrRefuses)
{
  struct Row {
    const char *in;
    // The size told to the function, terminator included; the real buffer is larger to hold the
    // guard.
    size_t size;
    // 0 also when the character was already there and nothing changed.
    int rc;
    const char *out;
  } rows[] = {
      {"ab", 8, 0, "ab/"}, {"ab/", 8, 0, "ab/"}, {"ab", 3, 0, "a/"},  // buffer full: the last character is replaced
      {"", 2, 0, "/"},     {"", 1, -1, ""},                           // no room for "/" and its NUL
  };
  for (const Row &row : rows) {
    char buf[16] = {};
    std::strcpy(buf, row.in);
    buf[row.size] = '#';  // guard byte right after the buffer given
    EXPECT_EQ(str_add_chr_not_exist_tail(buf, row.size, '/'), row.rc) << row.in << " in " << row.size;
    EXPECT_STREQ(buf, row.out);
    EXPECT_EQ(buf[row.size], '#');
  }
  // With size 0 not even a terminator may be written. This byte isn't terminated text either, so
  // the size has to be checked before the content is read.
  char none[1] = {'#'};
  EXPECT_EQ(str_add_chr_not_exist_tail(none, 0, '/'), -1);
  EXPECT_EQ(none[0], '#');
}

TEST(StrCompare, PrefixesSuffixesEquality)
{
  EXPECT_TRUE(str_starts_with("abc", "ab"));
  EXPECT_FALSE(str_starts_with("abc", "AB"));
  EXPECT_TRUE(str_starts_with("abc", ""));
  // The prefix ends before the space is reached, so this matches, unlike the next row, where the
  // space itself is compared.
  EXPECT_TRUE(str_starts_with_nocase("ab cd", "AB"));
  EXPECT_FALSE(str_starts_with_nocase("ab cd", "AB C"));  // a space in the text ends the comparison
  EXPECT_FALSE(str_starts_with_nocase("ab", "abc"));
  EXPECT_FALSE(str_starts_with_nocase("ab1", "AB!"));
  EXPECT_TRUE(str_ends_with("x.qni", ".qni"));
  EXPECT_FALSE(str_ends_with("qni", ".qni"));
  EXPECT_TRUE(str_ends_with_nocase("X.QNI", ".qni"));
  // The space lies before the compared tail and does no harm; in the next row it falls inside the
  // tail and the match fails.
  EXPECT_TRUE(str_ends_with_nocase("my file.qni", ".QNI"));
  EXPECT_FALSE(str_ends_with_nocase("a b", "A B"));
  EXPECT_FALSE(str_ends_with_nocase("ni", ".qni"));
  EXPECT_TRUE(str_equal_nocase("Hello", "hELLO"));
  // Checked in both directions, since a loop that stops at the end of one text would accept the
  // shorter one.
  EXPECT_FALSE(str_equal_nocase("Hello", "Hell"));
  EXPECT_FALSE(str_equal_nocase("Hell", "Hello"));
  EXPECT_TRUE(str_is_all_chr("----", '-'));
  EXPECT_FALSE(str_is_all_chr("--x-", '-'));
  // Empty text doesn't count as made up of the character, unlike str_is_digits, which accepts it.
  EXPECT_FALSE(str_is_all_chr("", '-'));
  // Returns 0 for found and -1 for not found, so the result must not be used as a truth value like
  // those above.
  EXPECT_EQ(str_in_list("b", "a,b,c", ','), 0);
  EXPECT_EQ(str_in_list("c", "a,b,c", ','), 0);
  EXPECT_EQ(str_in_list("", "a,,c", ','), 0);
  // Items are compared whole: "a,b" occurs in the list text but is no single item.
  EXPECT_EQ(str_in_list("a,b", "a,b,c", ','), -1);
  EXPECT_EQ(str_in_list("ab", "a,b,c", ','), -1);
  EXPECT_EQ(str_in_list("B", "a,b,c", ','), -1);
}

TEST(StrSearch, WordsSubstringsAndSets)
{
  const char *t = "x ab y";
  EXPECT_EQ(str_find_word(t, "ab"), t + 2);
  EXPECT_EQ(str_find_word("xab", "ab"), nullptr);
  EXPECT_EQ(str_find_word("abc", "ab"), nullptr);
  // "aa" occurs twice here, but both times another letter touches it.
  EXPECT_EQ(str_find_word("aaa", "aa"), nullptr);
  const char *later = "ab_1 ab";
  // The underscore counts as part of a word, so "ab_1" is passed over and the search goes on to
  // offset 5.
  EXPECT_EQ(str_find_word(later, "ab"), later + 5);  // the first occurrence is part of a word
  // An empty word is never found, whereas str_istr below finds an empty substring at the start of
  // the text.
  EXPECT_EQ(str_find_word("a", ""), nullptr);
  EXPECT_EQ(str_find_word_nocase(t, "AB"), t + 2);
  EXPECT_EQ(str_find_word_nocase("xAB", "ab"), nullptr);

  const char *s = "Hello World";
  EXPECT_EQ(str_istr(s, "WORLD"), s + 6);
  EXPECT_EQ(str_istr(s, "worlds"), nullptr);
  EXPECT_EQ(str_istr(s, ""), s);
  EXPECT_EQ(str_istr("a", "ab"), nullptr);

  const char *p = "a=b;c";
  // ";" comes first in the set and stands at offset 3, so it wins over the "=" at offset 1, which
  // strpbrk would return.
  EXPECT_EQ(str_pbrk_set(p, ";="), p + 3);  // set order, not text order
  EXPECT_EQ(str_pbrk_set(p, "xyz"), nullptr);
  const char *path = "a/b\\c";
  // The last separator in the text counts here, whatever its place in the set.
  EXPECT_EQ(str_rpbrk(path, "/\\"), path + 3);
  EXPECT_EQ(str_count_set("a,b;c,", ",;"), 3u);
  char head[8];
  // The first size - 1 characters, then without line ends.
  EXPECT_STREQ(str_get_head("ab\r\ncdefghij", head, sizeof(head)), "abcde");
}

TEST(StrSearch, FatalChecksOnNullArguments)
{
  // The comma expression joins the signal reset and the call into one statement for the child
  // process. Unlike an empty pattern, this one makes sure the named check ended it and not some
  // other crash.
  EXPECT_DEATH((signal(SIGSEGV, SIG_DFL), str_istr(nullptr, "a")), "expr\\[pstr!=NULL\\]: assert failed");
  EXPECT_DEATH((signal(SIGSEGV, SIG_DFL), str_istr("a", nullptr)), "expr\\[psubstr!=NULL\\]: assert failed");
  // Both pointers are null, and the message must name info, so that check comes first.
  EXPECT_DEATH((signal(SIGSEGV, SIG_DFL), str_get_head(nullptr, nullptr, 4)), "expr\\[info!=NULL\\]");
  char buf[4];
  EXPECT_DEATH((signal(SIGSEGV, SIG_DFL), str_get_head("a", nullptr, 4)), "expr\\[buf!=NULL\\]");
  EXPECT_DEATH((signal(SIGSEGV, SIG_DFL), str_get_head("a", buf, 0)), "expr\\[blen>0\\]");
}

TEST(StrNew, ConcatAndAppend)
{
  // The result is new memory that the caller releases with os_free.
  char *s = str_concat_dup("ab", "cd");
  EXPECT_STREQ(s, "abcd");
  os_free(s);
  // A missing second part counts as empty, but a missing first part gives no result at all.
  s = str_concat_dup("ab", nullptr);
  EXPECT_STREQ(s, "ab");
  os_free(s);
  EXPECT_EQ(str_concat_dup(nullptr, "x"), nullptr);
  s = str_add_chr_dup("dir", '/');
  EXPECT_STREQ(s, "dir/");
  os_free(s);
  // Appending a NUL would not change the text, so the request is refused.
  EXPECT_EQ(str_add_chr_dup("dir", '\0'), nullptr);
  EXPECT_EQ(str_add_chr_dup(nullptr, '/'), nullptr);
}

TEST(StrReplaceAll, CountsLimitsAndBuffers)
{
  struct Row {
    const char *text, *pattern, *repl;
    // 0 means no limit; a limit above the number of matches does no harm.
    int limit;
    const char *out;
  } rows[] = {
      {"a\nb\n", "\n", "\r\n", 0, "a\r\nb\r\n"},
      {"aaaa", "aa", "b", 0, "bb"},  // non-overlapping, from the left
      {"aaa", "aa", "b", 0, "ba"},
      {"x.y.z", ".", "", 0, "xyz"},
      {"x.y.z", ".", "--", 1, "x--y.z"},
      {"x.y.z", ".", "--", 5, "x--y--z"},
      {"none", "q", "r", 0, "none"},
      {"", "q", "r", 0, ""},
  };
  for (const Row &row : rows) {
    // A null buffer asks for allocated memory, which the caller frees. With a buffer, as below,
    // the same pointer comes back and nothing is to be freed.
    char *r = str_replace_all(row.text, row.pattern, row.repl, row.limit, nullptr, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, row.out) << row.text;
    os_free(r);
    const size_t need = std::strlen(row.out) + 1;
    char buf[32];
    EXPECT_EQ(str_replace_all(row.text, row.pattern, row.repl, row.limit, buf, need), buf);
    EXPECT_STREQ(buf, row.out);
    // One byte less than text plus terminator must give nullptr and not a cut text. For the empty
    // row this means a size of 0.
    EXPECT_EQ(str_replace_all(row.text, row.pattern, row.repl, row.limit, buf, need - 1), nullptr);
  }
  char *r = str_relace("a\nb", "\n", "\r\n");
  EXPECT_STREQ(r, "a\r\nb");
  os_free(r);
}

TEST(StrReplaceAll, RefusesAnEmptyPattern)
{
  char buf[16];
  // An empty pattern matches everywhere without using up any text, so it is refused whether the
  // result is allocated or written to a buffer.
  EXPECT_EQ(str_replace_all("abc", "", "x", 0, nullptr, 0), nullptr);
  EXPECT_EQ(str_replace_all("abc", "", "x", 0, buf, sizeof(buf)), nullptr);
  EXPECT_EQ(str_relace("abc", "", "x"), nullptr);
}

TEST(StrTokens, CtokSepStrFields)
{
  char out[8];
  const char *text = "key=value;x";
  // The result points at the separator and not past it, so a caller looping over tokens has to
  // step over it. Without a separator it points at the terminating NUL.
  EXPECT_EQ(str_ctok(text, "=;", out, sizeof(out)), text + 3);
  EXPECT_STREQ(out, "key");
  EXPECT_EQ(*str_ctok("abc", ";", out, sizeof(out)), '\0');
  EXPECT_EQ(str_ctok("12345678", ";", out, sizeof(out)), nullptr);  // 8 characters need 9 bytes

  // An array and not a literal, since the text is split in place. The four bars are two separators
  // with an empty token between them. The last token sets the cursor to null, and that ends the
  // loop.
  char text2[] = "a||b||||c";
  char *cur = text2;
  EXPECT_STREQ(str_sep_str(&cur, "||"), "a");
  EXPECT_STREQ(str_sep_str(&cur, "||"), "b");
  EXPECT_STREQ(str_sep_str(&cur, "||"), "");
  EXPECT_STREQ(str_sep_str(&cur, "||"), "c");
  EXPECT_EQ(cur, nullptr);
  EXPECT_EQ(str_sep_str(&cur, "||"), nullptr);

  char f[8];
  // Fields count from 0 and each separator character ends one, so ",," encloses the empty field 2.
  // A null result means either no such field or one that doesn't fit, as the last two calls show.
  EXPECT_STREQ(str_get_field("a;b,,c", ";,", 1, f, sizeof(f)), "b");
  EXPECT_STREQ(str_get_field("a;b,,c", ";,", 2, f, sizeof(f)), "");
  EXPECT_STREQ(str_get_field("a;b,,c", ";,", 3, f, sizeof(f)), "c");
  EXPECT_EQ(str_get_field("a;b,,c", ";,", 4, f, sizeof(f)), nullptr);
  EXPECT_EQ(str_get_field("a;12345678", ";", 1, f, sizeof(f)), nullptr);

  char k[8], v[8];
  EXPECT_EQ(str_split_kv("port=10809", "=", k, sizeof(k), v, sizeof(v)), 0);
  EXPECT_STREQ(k, "port");
  EXPECT_STREQ(v, "10809");
  EXPECT_EQ(str_split_kv("list", "=", k, sizeof(k), v, sizeof(v)), -1);
  // A key with nothing after the separator is a valid pair with an empty value; only a missing
  // separator is an error.
  EXPECT_EQ(str_split_kv("k=", "=", k, sizeof(k), v, sizeof(v)), 0);
  EXPECT_STREQ(v, "");
}

TEST(StrKv, LookupsInKeyValueLists)
{
  // Blanks around key and value are dropped, but those inside "Mount Point" stay. The split is at
  // the first "=", so "a = b = c" gives "b = c".
  struct Row {
    const char *text, *seps;
    char ch;
    const char *key;
    int rc;
    const char *out;
  } rows[] = {
      {"x=1;y = 2", ";", '=', "y", 0, "2"},
      {"flag;y=2", ";", '=', "y", -1, ""},     // a token without "=" ends the search
      {";;x=1;;y=2;", ";", '=', "y", 0, "2"},  // empty tokens are skipped
      {"x=1&X=2", "&", '=', "X", 0, "2"},      // keys match case and all
      {"a = b = c", ";", '=', "a", 0, "b = c"},
      {"x=1", ";", '=', "z", -1, ""},
      {"Disk Size: 10 GB\nMount Point: /mnt", "\n;", ':', "Mount Point", 0, "/mnt"},
      {"k=0123456789", ";", '=', "k", -1, ""},  // does not fit the 8-byte output
  };
  for (const Row &row : rows) {
    // Prefilled so that a failed lookup is seen to empty the output.
    char out[8] = "junk";
    EXPECT_EQ(str_kv_find(row.text, row.seps, row.ch, row.key, out, sizeof(out)), row.rc) << row.text;
    EXPECT_STREQ(out, row.out) << row.text;
  }
  char out[8];
  EXPECT_EQ(str_kv_get("x=1;y = 2", ";", "x", out, sizeof(out)), 0);
  EXPECT_STREQ(out, "1");
  // A value of 9000 characters must be refused like any other that doesn't fit, without a partial
  // success.
  std::string huge = "k=" + std::string(9000, 'v');
  EXPECT_EQ(str_kv_get(huge.c_str(), ";", "k", out, sizeof(out)), -1);
}

TEST(StrKv, BracketValues)
{
  // The keys hold brackets themselves, so the value's first "[" has to be looked for after the
  // "=".
  const char *list = "dev[0].name=[disk0]\ndev[0].size=[100]\nver=[1.8.7]\nodd=[a]b]\nbad=x\n";
  char out[16];
  EXPECT_EQ(str_kv_get_bracket(list, "dev[0].name", out, sizeof(out)), 0);
  EXPECT_STREQ(out, "disk0");
  EXPECT_EQ(str_kv_get_bracket(list, "ver", out, sizeof(out)), 0);
  EXPECT_STREQ(out, "1.8.7");
  EXPECT_EQ(str_kv_get_bracket(list, "odd", out, sizeof(out)), 0);
  EXPECT_STREQ(out, "a]b");  // first "[" to last "]"
  EXPECT_EQ(str_kv_get_bracket(list, "bad", out, sizeof(out)), -1);
  EXPECT_EQ(str_kv_get_bracket(list, "dev[1].name", out, sizeof(out)), -1);
  // "disk0" needs six bytes with its terminator; at five the call fails and leaves an empty
  // string.
  EXPECT_EQ(str_kv_get_bracket(list, "dev[0].name", out, 5), -1);
  EXPECT_STREQ(out, "");
}

TEST(StrVersion, CompareTable)
{
  struct Row {
    const char *a, *b;
    int cmp;
  } rows[] = {
      {"1.6.8", "1.6.10", -1}, {"1.6.8", "1.6", 1},       {"1.6.8", "1.6.8.0", 0},
      {"1.8.7", "1.8.7", 0},   {"2", "1.99.99.99", 1},    {"0.9", "0.1", 0},  // a leading 0 makes the whole version 0
      {"1.2.3.4.5", "0", 0},                                                  // more than four parts is 0
      {"10.0", "9.65535", 1},  {"1.0.0.1", "1.0.0.0", 1},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(str_version_cmp(row.a, row.b), row.cmp) << row.a << " vs " << row.b;
    // Swapping the sides must flip the sign, so each row tests both orders.
    EXPECT_EQ(str_version_cmp(row.b, row.a), -row.cmp) << row.b << " vs " << row.a;
  }
  EXPECT_EQ(str_version_to_u64("1.2.3.4"), (1ULL << 48) + (2ULL << 32) + (3ULL << 16) + 4);
  // 70000 is 65536 + 4464, so it spills into the part above, and the result equals that of
  // 1.1.4464. The order holds only while parts stay below 65536.
  EXPECT_EQ(str_version_to_u64("1.0.70000"), (1ULL << 48) + (70000ULL << 16));  // parts are not masked
  EXPECT_EQ(str_version_to_u64(nullptr), 0u);
}

}  // namespace
