/*
 * Checks the process-wide logger through the file it writes: the fixture tests point Init at a
 * file in a temporary directory, log through L(), call Sync and read the lines back, mostly as
 * parsed JSON. Init replaces a logger shared by the whole process, so each fixture test sets it up
 * again, and TearDown moves it elsewhere before the directory is deleted. ParseLevel is tested
 * separately, without files.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logger/logger.h"
#include "util/json.h"

namespace telvaro::logger {
namespace {

namespace fs = std::filesystem;

class LoggerTest : public ::testing::Test {
 protected:
  // The pid and test name keep parallel runs apart; remove_all clears anything left under the same
  // name.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("telvaro-logger-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Point the process logger at a file of its own before the directory goes.
    Options quiet;
    quiet.Level = "error";
    quiet.File = (fs::temp_directory_path() / ("telvaro-logger-" + std::to_string(::getpid()) + "-idle.log")).string();
    (void)Init(quiet);
    fs::remove(quiet.File);
    fs::remove_all(dir_);
  }

  // A file that cannot be opened gives an empty vector, so callers see a wrong count rather than
  // an error.
  static std::vector<std::string> lines(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  fs::path dir_;
};

TEST(ParseLevel, ExactLowerCaseOnly) {
  struct Case {
    const char* text;
    Level want;
  } cases[] = {{"debug", Level::kDebug}, {"info", Level::kInfo},  {"warn", Level::kWarn},
               {"error", Level::kError}, {"", Level::kInfo},      {"INFO", Level::kInfo},
               {"WARN", Level::kInfo},   {"warning", Level::kInfo}, {"fatal", Level::kInfo},
               {" debug", Level::kInfo}};
  for (const auto& tc : cases) EXPECT_EQ(ParseLevel(tc.text), tc.want) << "'" << tc.text << "'";
}

TEST_F(LoggerTest, RecordFormatAndKeyOrder) {
  const fs::path file = dir_ / "logs" / "nested" / "app.log";
  ASSERT_TRUE(Init({"info", file.string(), 100, 7, 30, false}).ok());
  EXPECT_TRUE(fs::is_directory(file.parent_path()));
  // Must stay directly above the L().Info call: the caller field is compared with this number
  // below, so a line inserted between the two breaks the test.
  const int line = __LINE__ + 1;
  L().Info("设备已启动", {Str("uuid", "abc\"d"), Int("count", -3), Bool("ok", true), Float("f", 2.5),
                          Dur("took", std::chrono::milliseconds(1500)), Err(Error("打开失败: x")), Float("whole", 50.0)});
  Sync();

  auto got = lines(file);
  ASSERT_EQ(got.size(), 1u);
  auto j = util::Parse(got[0]);
  ASSERT_TRUE(j.ok()) << got[0];
  std::vector<std::string> keys;
  // The expected order is not alphabetical, so this check relies on util::Json keeping keys in the
  // order of the text.
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "ts", "caller", "msg", "uuid", "count", "ok", "f", "took", "error",
                                             "whole"}));
  EXPECT_EQ((*j)["level"], "INFO");
  EXPECT_TRUE(std::regex_match((*j)["ts"].get<std::string>(),
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})")))
      << (*j)["ts"];
  EXPECT_EQ((*j)["caller"], "logger/logger_test.cpp:" + std::to_string(line));
  EXPECT_EQ((*j)["msg"], "设备已启动");
  EXPECT_EQ((*j)["uuid"], "abc\"d");
  EXPECT_EQ((*j)["count"], -3);
  EXPECT_EQ((*j)["ok"], true);
  EXPECT_DOUBLE_EQ((*j)["took"].get<double>(), 1.5);
  EXPECT_EQ((*j)["error"], "打开失败: x");
  // A parsed 50 and 50.0 compare equal, so the raw text is checked. The closing brace also shows
  // that the last field passed ends the record.
  EXPECT_NE(got[0].find("\"whole\":50}"), std::string::npos) << got[0];
}

TEST_F(LoggerTest, LevelFiltering) {
  struct Case {
    const char* level;
    std::vector<std::string> want;  // levels written, of debug/info/warn/error
  } cases[] = {{"debug", {"DEBUG", "INFO", "WARN", "ERROR"}},
               {"warn", {"WARN", "ERROR"}},
               {"WARN", {"INFO", "WARN", "ERROR"}},  // not an exact name: info
               {"error", {"ERROR"}}};
  int n = 0;
  for (const auto& tc : cases) {
    // A new file for each case keeps the records of earlier cases out of the count.
    const fs::path file = dir_ / ("level" + std::to_string(n++) + ".log");
    ASSERT_TRUE(Init({tc.level, file.string(), 100, 7, 30, false}).ok());
    L().Debug("d");
    L().Info("i");
    L().Warn("w");
    L().Error("e");
    Sync();
    std::vector<std::string> levels;
    for (const auto& l : lines(file)) levels.push_back((*util::Parse(l))["level"].get<std::string>());
    EXPECT_EQ(levels, tc.want) << tc.level;
    // Info is enabled exactly when at least three levels are written: debug gives 4 and the info
    // fallback 3, while warn gives 2 and error 1.
    EXPECT_EQ(L().Enabled(Level::kInfo), tc.want.size() >= 3) << tc.level;
  }
}

TEST_F(LoggerTest, BareFileNameWritesInWorkingDirectory) {
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  Status st = Init({"info", "bare.log", 100, 7, 30, false});
  L().Info("消息");
  Sync();
  // Restored before the first ASSERT, which returns on failure and would leave the process in a
  // directory that TearDown deletes. Sync comes earlier, while the relative name still resolves
  // inside dir_.
  fs::current_path(cwd);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(lines(dir_ / "bare.log").size(), 1u);
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);  // no directory was made
}

TEST_F(LoggerTest, InitFailsWhenDirectoryCannotBeMade) {
  // A plain file in the middle of the path makes creating the directory fail whatever the user's
  // permissions, even for root.
  std::ofstream(dir_ / "plainfile") << "x";
  Status st = Init({"info", (dir_ / "plainfile" / "sub" / "app.log").string(), 100, 7, 30, false});
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().message().empty());
}

TEST_F(LoggerTest, WriteFailureDoesNotStopTheProcess) {
  const fs::path file = dir_ / "gone" / "app.log";
  ASSERT_TRUE(Init({"info", file.string(), 100, 7, 30, false}).ok());
  fs::remove_all(dir_ / "gone");  // the file is opened on the first record
  L().Info("一");                  // cannot be written: reported on stderr, nothing else happens
  L().Info("二");
  fs::create_directories(dir_ / "gone");
  L().Info("三");  // the writer tries to open the file again
  Sync();
  auto got = lines(file);
  // The first two records are dropped, not held back for a later retry.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ((*util::Parse(got[0]))["msg"], "三");
}

TEST_F(LoggerTest, ConcurrentRecordsStayWhole) {
  const fs::path file = dir_ / "app.log";
  ASSERT_TRUE(Init({"info", file.string(), 100, 7, 30, false}).ok());
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([t] {
      // The padding makes each record over 300 bytes long, so interleaved writes would show up as
      // broken JSON or a count other than 4 * 200 = 800.
      for (int i = 0; i < kEach; ++i) L().Info("并发", {Int("t", t), Int("i", i), Str("pad", std::string(300, 'x'))});
    });
  for (auto& t : ts) t.join();
  Sync();
  auto got = lines(file);
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& l : got) ASSERT_TRUE(util::Parse(l).ok()) << l;
}

}  // namespace
}  // namespace telvaro::logger
