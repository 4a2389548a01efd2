/* The ini backend's operations table: edits by section and key, listing,
 * deletion and renaming, and saving back to the file the handle came from
 * (through a symbolic link, to the file it names). */
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ini_test_util.h"
#include "lib/liblog/log2_capture.h"
#include "libconf/ini/ini_conf.h"

using namespace initest;

namespace {

// Owns one handle from open_text or open_file and closes it when the scope ends, also when a
// failed ASSERT returns early. A null handle is skipped, so a failed open can be wrapped first and
// checked afterwards.
struct Handle {
  explicit Handle(void *h) : h(h) {}
  ~Handle()
  {
    if (h != nullptr) ini_conf_ops.close(h);
  }
  void *h;
};

// Copies the items out before freeing the list, so the result outlives it. A null list and an
// empty one both give an empty vector.
std::vector<std::string> take_vector(str_vector *v)
{
  std::vector<std::string> out;
  for (uint64_t i = 0; v != nullptr && i < v->count; i++) out.emplace_back(v->items[i]);
  str_vector_free(v);
  return out;
}

using Names = std::vector<std::string>;

class IniConf : public ::testing::Test {
 protected:
  void SetUp() override { log2test::capture_on(); }
  void TearDown() override { log2test::capture_off(); }

  // Joins the captured messages before searching, so text split over several of them is still
  // found.
  bool logged(const std::string &text)
  {
    std::string all;
    for (const auto &l : log2test::take()) all += l.text;
    return all.find(text) != std::string::npos;
  }
};

TEST_F(IniConf, EditListDeleteRename)
{
  const conf_ops &ops = ini_conf_ops;
  Handle c(ops.open_text("pre = 0\n[a]\nx = 1\ny = 2\n[b]\nz = 3\n"));
  ASSERT_NE(c.h, nullptr);

  EXPECT_EQ(ops.set(c.h, "new", "k", "v"), 0); /* creates the section first */
  EXPECT_EQ(ops.set(c.h, "a", "x", "one"), 0);
  EXPECT_STREQ(ops.get(c.h, "a", "x", nullptr), "one");
  EXPECT_STREQ(ops.get(c.h, "", "pre", nullptr), "0");
  // "pre" stands before any header, so it adds no section name here; it is reached through the
  // section "".
  EXPECT_EQ(take_vector(ops.sections(c.h)), (Names{"a", "b", "new"}));
  EXPECT_EQ(take_vector(ops.keys(c.h, "a")), (Names{"x", "y"}));
  EXPECT_EQ(take_vector(ops.keys(c.h, "missing")), Names{});

  EXPECT_EQ(ops.delete_key(c.h, "a", "y"), 0);
  EXPECT_EQ(ops.delete_key(c.h, "a", "y"), -1);
  EXPECT_EQ(ops.delete_section(c.h, "b"), 0);
  // For a section that is gone the code is -2; for a missing key in a section that exists it is
  // -1.
  EXPECT_EQ(ops.delete_section(c.h, "b"), -2);
  EXPECT_STREQ(ops.get(c.h, "b", "z", "gone"), "gone");

  EXPECT_EQ(ops.rename_section(c.h, "a", "new"), -1);
  EXPECT_TRUE(logged("nsec=new exist error\n"));
  EXPECT_EQ(ops.rename_section(c.h, "a", "renamed"), 0);
  EXPECT_STREQ(ops.get(c.h, "renamed", "x", nullptr), "one");
  EXPECT_EQ(ops.get(c.h, "a", "x", nullptr), nullptr);
  EXPECT_EQ(ops.rename_section(c.h, "a", "other"), -2);

  EXPECT_EQ(ops.rename_key(c.h, "renamed", "x", "w"), 0);
  EXPECT_TRUE(logged("noimpl\n"));
  EXPECT_STREQ(ops.get(c.h, "renamed", "x", nullptr), "one");

  // The renamed section keeps its place ahead of "new". The caller owns the dumped text and
  // releases it with os_free.
  char *dump = ops.dump(c.h);
  EXPECT_STREQ(dump, "pre=0\n[renamed]\nx=one\n\n[new]\nk=v\n\n");
  os_free(dump);
  EXPECT_EQ(ops.save(c.h), -1); /* text has no file to go back to */
}

TEST_F(IniConf, SaveGoesToTheFileALinkNames)
{
  ScratchDir dir;
  const std::string target = dir / "real.ini";
  const std::string link = dir / "link.ini";
  write_file(target, "; settings\n[s]\nk = v ; note\n");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

  Handle c(ini_conf_ops.open_file(link.c_str(), 0));
  ASSERT_NE(c.h, nullptr);
  // The link is resolved on opening. A rename onto the link's own path would replace the link with
  // a regular file.
  EXPECT_EQ(static_cast<ini_conf *>(c.h)->path, target);
  ASSERT_EQ(ini_conf_ops.set(c.h, "s", "added", "a;b"), 0);
  ASSERT_EQ(ini_conf_ops.save(c.h), 0);
  // The comment line survives but the note after the value does not. "a;b" gains quotes because a
  // bare ';' would start a comment and cut it to "a".
  EXPECT_EQ(read_file(target), "\xEF\xBB\xBF; settings\n[s]\nk=v\nadded=\"a;b\"\n\n");
  char buf[4096];
  // readlink returns -1 for a regular file, so a positive length proves the link is still there.
  ASSERT_GT(readlink(link.c_str(), buf, sizeof buf), 0); /* still a link */

  Handle again(ini_conf_ops.open_file(link.c_str(), 0));
  ASSERT_NE(again.h, nullptr);
  EXPECT_STREQ(ini_conf_ops.get(again.h, "s", "added", nullptr), "a;b");
}

}  // namespace
