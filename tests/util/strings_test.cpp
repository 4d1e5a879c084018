/*
 * Checks the number, printf-style, case and trim helpers against fixed texts.
 */
#include "util/strings.h"

#include <gtest/gtest.h>

namespace telvaro::util {
namespace {

// 123456.5 keeps its fraction, which plain %g with six digits would lose; 1e6 still takes an
// exponent.
TEST(Strings, FormatGMatchesPercentG) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {{50000, "50000"}, {12.5, "12.5"}, {1e6, "1e+06"}, {0.0001, "0.0001"},
               {0.00001, "1e-05"}, {-3, "-3"}, {0.1, "0.1"}, {123456.5, "123456.5"}};
  for (const auto& c : cases) EXPECT_EQ(FormatG(c.in), c.out) << c.in;
}

TEST(Strings, SprintfGrowsPastItsBuffer) {
  std::string big(1000, 'x');
  // The result is 1002 characters long, so a cut-off one fails.
  EXPECT_EQ(Sprintf("%s-%d", big.c_str(), 7), big + "-7");
  EXPECT_EQ(Sprintf("%.0f", 49999.6), "50000");
}

TEST(Strings, CaseAndTrim) {
  EXPECT_EQ(ToLower("AbC"), "abc");
  EXPECT_EQ(ToUpper("cdab"), "CDAB");
  EXPECT_EQ(TrimSpace("  x y \t\n"), "x y");
}

}  // namespace
}  // namespace telvaro::util
