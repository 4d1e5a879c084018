/*
 * Loads YAML texts from a temporary folder and checks the resulting Config or the error. Each test
 * gets its own folder, and a helper rewrites the same config.yaml there before every Load.
 * Together the tests fix three outcomes: absent or zero values become defaults, other values of
 * the right type are kept even when negative or unknown to the program, and wrong types or
 * malformed YAML are refused. File access problems are told apart from bad content by their error
 * code.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"

namespace telvaro::config {
namespace {

namespace fs = std::filesystem;

class ConfigLoad : public ::testing::Test {
 protected:
  // The process id and test name make the folder distinct for tests running in parallel processes.
  // Anything left under that name by an earlier run is removed first, so the missing-file test
  // can't find an old file.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("telvaro-config-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces config.yaml and returns its path. The stream is a temporary, destroyed at the end of
  // its statement, so the text is flushed and closed before a caller loads the file.
  std::string write(const std::string& text) {
    const fs::path p = dir_ / "config.yaml";
    std::ofstream(p) << text;
    return p.string();
  }

  fs::path dir_;
};

// Shared by the zero-value test and the shipped-file test, so a changed default has to be changed
// here and in config/config.yaml together.
void expectAllDefaults(const Config& c) {
  EXPECT_EQ(c.Server.Port, 8080);
  EXPECT_FALSE(c.Server.Debug);
  EXPECT_EQ(c.Database.Path, "data/sim.db");
  EXPECT_EQ(c.Simulator.TickSeconds, 1);
  EXPECT_DOUBLE_EQ(c.Simulator.Smoothing, 0.1);
  EXPECT_EQ(c.Websocket.ThrottleMS, 500);
  EXPECT_EQ(c.Log.Level, "info");
  EXPECT_EQ(c.Log.File, "data/logs/app.log");
  EXPECT_EQ(c.Log.MaxSizeMB, 100);
  EXPECT_EQ(c.Log.MaxBackups, 7);
  EXPECT_EQ(c.Log.MaxAgeDays, 30);
}

TEST_F(ConfigLoad, EmptyOrZeroValuesYieldDefaults) {
  // Covers four ways of giving nothing: an empty file, only a comment, sections without content,
  // and every listed key set to zero or an empty string.
  for (const char* text : {"", "# only a comment\n", "server:\nlog:\n",
                           "server: {port: 0}\ndatabase: {path: ''}\nsimulator: {tick_seconds: 0, smoothing: 0.0}\n"
                           "websocket: {throttle_ms: 0}\n"
                           "log: {level: '', file: '', max_size_mb: 0, max_backups: 0, max_age_days: 0}\n"}) {
    SCOPED_TRACE(text);
    auto c = Load(write(text));
    // Stops the test before *c is read from a failed result. The error text is evaluated only on
    // failure, so c.error() is not called on a good result.
    ASSERT_TRUE(c.ok()) << c.error().message();
    expectAllDefaults(*c);
  }
}

// Values are not range-checked: port -5 comes back as -5. The unknown key and the unknown section
// must not make the load fail.
TEST_F(ConfigLoad, ReadsEveryKeyAndKeepsNegatives) {
  auto c = Load(write(R"(
server:
  port: -5
  debug: true
  unknown_key: 1
database:
  path: /tmp/x.db
simulator:
  tick_seconds: -2
  smoothing: -0.5
websocket:
  throttle_ms: 250
log:
  level: WARN
  file: app.log
  max_size_mb: -1
  max_backups: 3
  max_age_days: -7
extra_section:
  anything: [1, 2]
)"));
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Server.Port, -5);
  EXPECT_TRUE(c->Server.Debug);
  EXPECT_EQ(c->Database.Path, "/tmp/x.db");
  EXPECT_EQ(c->Simulator.TickSeconds, -2);
  EXPECT_DOUBLE_EQ(c->Simulator.Smoothing, -0.5);
  EXPECT_EQ(c->Websocket.ThrottleMS, 250);
  EXPECT_EQ(c->Log.Level, "WARN");
  EXPECT_EQ(c->Log.File, "app.log");
  EXPECT_EQ(c->Log.MaxSizeMB, -1);
  EXPECT_EQ(c->Log.MaxBackups, 3);
  EXPECT_EQ(c->Log.MaxAgeDays, -7);
}

// Only zero counts as unset: 0.001 stays 0.001 and -0.5 stays -0.5, while both "0" and "0.0" give
// 0.1.
TEST_F(ConfigLoad, SmoothingDefaultsOnlyAtExactlyZero) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {{"0", 0.1}, {"0.0", 0.1}, {"-0.5", -0.5}, {"0.001", 0.001}, {"1", 1.0}};
  for (const auto& tc : cases) {
    auto c = Load(write(std::string("simulator:\n  smoothing: ") + tc.text + "\n"));
    ASSERT_TRUE(c.ok()) << tc.text << ": " << c.error().message();
    EXPECT_DOUBLE_EQ(c->Simulator.Smoothing, tc.want) << tc.text;
  }
}

TEST_F(ConfigLoad, WrongTypesAndBadYamlFail) {
  // Conversion is strict. A quoted "8080" is a string and not a port, 1.5 is not cut to 1, and a
  // number too large for the integer is refused. A list at the top level fails too.
  for (const char* text : {"server:\n  port: abc\n", "server:\n  port: 1.5\n", "server:\n  debug: maybe\n",
                           "simulator:\n  smoothing: fast\n", "log:\n  file: [a, b]\n", "log:\n  level: {x: 1}\n",
                           "server: 8080\n", "server:\n  port: 99999999999999999999\n", "server:\n  port: \"8080\"\n",
                           "server:\n  debug: 'true'\n", "- a\n- b\n",
                           "server: [unclosed\n"}) {
    auto c = Load(write(text));
    ASSERT_FALSE(c.ok()) << text;
    EXPECT_EQ(c.error().code(), ErrCode::kInvalid) << text;
    EXPECT_FALSE(c.error().message().empty());
  }
  auto c = Load(write("server:\n  port: abc\n"));
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message().find("server.port"), std::string::npos) << c.error().message();
  EXPECT_NE(c.error().message().find("line 2"), std::string::npos) << c.error().message();
}

TEST_F(ConfigLoad, MissingOrUnreadableFileFails) {
  const std::string missing = (dir_ / "nope.yaml").string();
  auto c = Load(missing);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().code(), ErrCode::kIO);
  // Only the start of the message is fixed, because the reason after the path comes from the
  // system.
  EXPECT_EQ(c.error().message().rfind("open " + missing + ": ", 0), 0u) << c.error().message();

  auto d = Load(dir_.string());  // a directory opens but cannot be read
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().code(), ErrCode::kIO);
}

TEST_F(ConfigLoad, ShippedDefaultFileMatchesDefaults) {
  // Reads the file from the source tree through a path set at build time, so the test doesn't
  // depend on the working directory.
  auto c = Load(std::string(TELVARO_SOURCE_ROOT) + "/config/config.yaml");
  ASSERT_TRUE(c.ok()) << c.error().message();
  expectAllDefaults(*c);
}

}  // namespace
}  // namespace telvaro::config
