/*
 * Exercises the command-line parser and its usage text. Tables of argument lists go through a
 * small helper that puts the program name in front, and the resulting action, paths and flags are
 * compared with each row. The rows fix which spellings are accepted, that a repeated option takes
 * its last value, and that parsing stops at the first argument that is no option. Rows that fail
 * to parse compare only the outcome, since the other fields carry no expectation then.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/args.h"

namespace telvaro::config {
namespace {

// Takes the list by value so the program name can be inserted without changing the table row. An
// empty row therefore reaches ParseArgs with a count of 1, not 0.
Args parse(std::vector<const char*> rest) {
  rest.insert(rest.begin(), "telvaro");
  return ParseArgs(static_cast<int>(rest.size()), rest.data());
}

TEST(ParseArgs, Table) {
  using A = Args::Action;
  struct Case {
    std::vector<const char*> argv;
    A action;
    // Compared only for kRun rows; the empty strings in help and error rows are placeholders.
    std::string path;
  } cases[] = {
      {{}, A::kRun, "config/config.yaml"},
      {{"-c", "a.yaml"}, A::kRun, "a.yaml"},
      {{"-c=b.yaml"}, A::kRun, "b.yaml"},
      {{"--c", "c.yaml"}, A::kRun, "c.yaml"},
      {{"--c=d.yaml"}, A::kRun, "d.yaml"},
      {{"-c", "a.yaml", "-c", "e.yaml"}, A::kRun, "e.yaml"},
      {{"-c", "-x.yaml"}, A::kRun, "-x.yaml"},           // the value is taken as is
      {{"-c", "a.yaml", "extra", "-zzz"}, A::kRun, "a.yaml"},  // after the options: ignored
      {{"positional", "-c", "a.yaml"}, A::kRun, "config/config.yaml"},
      {{"--", "-c", "a.yaml"}, A::kRun, "config/config.yaml"},
      {{"-", "-c", "a.yaml"}, A::kRun, "config/config.yaml"},
      {{"-h"}, A::kHelp, ""},
      {{"--help"}, A::kHelp, ""},
      {{"-c", "a.yaml", "-help"}, A::kHelp, ""},
      {{"-x"}, A::kError, ""},
      {{"-c"}, A::kError, ""},
      {{"---c", "a"}, A::kError, ""},
      {{"-=a"}, A::kError, ""},
      {{"-config", "a.yaml"}, A::kError, ""},
  };
  for (const auto& tc : cases) {
    std::string joined;
    // The joined arguments label any failure, because the rows have no names of their own.
    for (auto* a : tc.argv) joined += std::string(a) + " ";
    SCOPED_TRACE(joined);
    Args got = parse(tc.argv);
    EXPECT_EQ(got.action, tc.action);
    if (tc.action == A::kRun) {
      EXPECT_EQ(got.ConfigPath, tc.path);
    }
    // An error must come with some text, but its wording is left open here.
    if (tc.action == A::kError) {
      EXPECT_FALSE(got.Error.empty());
    }
  }
}

TEST(ParseArgs, PlantFileOptions) {
  struct Case {
    std::vector<const char*> argv;
    // False means any action other than kRun; the remaining columns are then not looked at.
    bool ok;
    std::string importPath, exportPath;
    bool replace, startAll;
  } cases[] = {
      {{"--import", "p.json", "--start-all"}, true, "p.json", "", false, true},
      {{"-import=p.json", "-replace"}, true, "p.json", "", true, false},
      {{"--export", "out.json"}, true, "", "out.json", false, false},
      {{"--replace=true", "--start-all=false"}, true, "", "", true, false},
      {{"--start-all", "--start-all=0"}, true, "", "", false, false},  // the last one wins
      {{"--replace=yes"}, false, "", "", false, false},
      {{"--import"}, false, "", "", false, false},
      {{"--export="}, false, "", "", false, false},
      {{"--start"}, false, "", "", false, false},
  };
  for (const auto& tc : cases) {
    std::string joined;
    for (auto* a : tc.argv) joined += std::string(a) + " ";
    SCOPED_TRACE(joined);
    Args got = parse(tc.argv);
    EXPECT_EQ(got.action == Args::Action::kRun, tc.ok) << got.Error;
    // Without this, a rejected row such as "--replace=yes" would also have its half-parsed fields
    // compared.
    if (!tc.ok) continue;
    EXPECT_EQ(got.ImportPath, tc.importPath);
    EXPECT_EQ(got.ExportPath, tc.exportPath);
    EXPECT_EQ(got.Replace, tc.replace);
    EXPECT_EQ(got.StartAll, tc.startAll);
    // No row passes -c, so the plant file options must leave the default configuration path alone.
    EXPECT_EQ(got.ConfigPath, "config/config.yaml");
  }
}

TEST(ParseArgs, UsageNamesTheOption) {
  const std::string u = Usage("telvaro");
  // rfind with start position 0 can match only at the beginning, so this is a prefix check.
  EXPECT_EQ(u.rfind("Usage of telvaro:\n", 0), 0u);
  EXPECT_NE(u.find("-c string"), std::string::npos);
  EXPECT_NE(u.find("配置文件路径"), std::string::npos);
  EXPECT_NE(u.find("config/config.yaml"), std::string::npos);
  for (const char* opt : {"-import string", "-export string", "-replace", "-start-all"})
    EXPECT_NE(u.find(opt), std::string::npos) << opt;
}

}  // namespace
}  // namespace telvaro::config
