/*
 * Checks lookup and listing on a small file tree embedded in the test binary. Find wants the full
 * path of a file, while List returns one directory level.
 */
#include "util/embed.h"

#include <gtest/gtest.h>

TELVARO_DECLARE_EMBED(testtree);

namespace telvaro::util {
namespace {

TEST(Embed, ReadsFilesAndListsDirectories) {
  FileTree tree(telvaro_embed_testtree());
  ASSERT_FALSE(tree.Empty());
  const auto* x = tree.Find("a/b/x.yaml");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(*x, "hello");
  const auto* bin = tree.Find("c/bin.dat");
  ASSERT_NE(bin, nullptr);
  // The length is given because the content starts with a zero byte, where a C string would end.
  EXPECT_EQ(*bin, std::string_view("\0\1\2digits9", 10));
  EXPECT_EQ(tree.Find("a/b"), nullptr);
  EXPECT_EQ(tree.Find("missing"), nullptr);

  auto root = tree.List("");
  ASSERT_EQ(root.size(), 2u);
  EXPECT_EQ(root[0].name, "a");
  EXPECT_TRUE(root[0].is_dir);
  auto a = tree.List("a");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].name, "b");
  EXPECT_TRUE(a[0].is_dir);
  EXPECT_EQ(a[1].name, "y.yml");
  EXPECT_FALSE(a[1].is_dir);
  EXPECT_TRUE(tree.List("nope").empty());
}

}  // namespace
}  // namespace telvaro::util
