/*
 * Checks splitString against a table of texts and delimiters, and pathExists against entries the
 * test makes under /tmp. The path test creates, queries and removes its own directory, file and
 * symbolic link, so its steps depend on their order.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/base/include/os.h"

namespace zuvo {
namespace {

TEST(SplitString, Table) {
  struct Case {
    std::string text;
    std::string delimiter;
    std::vector<std::string> expected;
  };
  // With a non-empty delimiter, n matches give n + 1 pieces, empty ones included; an empty
  // delimiter returns the text whole. Matches are taken left to right, so "a:::b" splits at the
  // first two colons and leaves ":b".
  const std::vector<Case> cases = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {"a,,b", ",", {"a", "", "b"}},
      {"a,b,", ",", {"a", "b", ""}},
      {",a", ",", {"", "a"}},
      {",", ",", {"", ""}},
      {"", ",", {""}},
      {"a,b", "", {"a,b"}},
      {"", "", {""}},
      {"a:::b", "::", {"a", ":b"}},
      {"a::b::c", "::", {"a", "b", "c"}},
      {"ab", "abc", {"ab"}},
      {"abc", "abc", {"", ""}},
      {" a , b ", ",", {" a ", " b "}},
      {"L_SHOULDER_P,L_ELBOW_Y", ",", {"L_SHOULDER_P", "L_ELBOW_Y"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(splitString(c.text, c.delimiter), c.expected)
        << "text '" << c.text << "' delimiter '" << c.delimiter << "'";
  }
}

TEST(PathExists, FilesDirectoriesAndMissingPaths) {
  EXPECT_TRUE(pathExists("/"));
  EXPECT_FALSE(pathExists(""));
  EXPECT_FALSE(pathExists("/no/such/path/anywhere"));
  // The explicit length keeps the embedded NUL; cut off there, the path would be "/", which
  // exists.
  EXPECT_FALSE(pathExists(std::string("/\0etc", 5)));

  char dir[] = "/tmp/zuvo_os_dirXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  EXPECT_TRUE(pathExists(dir));
  EXPECT_TRUE(pathExists(std::string(dir) + "/."));
  ::rmdir(dir);
  EXPECT_FALSE(pathExists(dir));

  char file[] = "/tmp/zuvo_os_testXXXXXX";
  const int fd = ::mkstemp(file);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(pathExists(file));

  const std::string link = std::string(file) + ".link";
  ASSERT_EQ(::symlink(file, link.c_str()), 0);
  EXPECT_TRUE(pathExists(link));
  std::remove(file);
  EXPECT_FALSE(pathExists(file));
  EXPECT_FALSE(pathExists(link));  // dangling
  std::remove(link.c_str());
}

}  // namespace
}  // namespace zuvo
