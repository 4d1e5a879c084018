// Process tests of the entry point: the built telvaro binary runs as a child
// in a temporary working directory.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/json.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<telvaro::util::Json> records(const fs::path& p) {
  std::vector<telvaro::util::Json> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) {
    auto j = telvaro::util::Parse(l);
    EXPECT_TRUE(j.ok()) << l;
    if (j.ok()) out.push_back(*j);
  }
  return out;
}

// A port nobody listens on right now.
int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

class MainProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("telvaro-main-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  // Starts the program in dir_ with stdout and stderr captured to files.
  void start(std::vector<std::string> args) {
    args.insert(args.begin(), TELVARO_BIN);
    const std::string out = (dir_ / "stdout.txt").string(), err = (dir_ / "stderr.txt").string();
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      if (::chdir(dir_.c_str()) != 0) ::_exit(120);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0 || e < 0) ::_exit(121);
      ::dup2(o, STDOUT_FILENO);
      ::dup2(e, STDERR_FILENO);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(122);
    }
  }

  // Exit status of the child, or -1 when it did not end in time (then killed)
  // or ended by a signal.
  int wait(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "telvaro did not end in time";
        return -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  int run(std::vector<std::string> args) {
    start(std::move(args));
    return wait();
  }

  // Polls the file until it contains text (the child's start-up is not timed).
  bool waitFor(const fs::path& file, const std::string& text, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (slurp(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string out() const { return slurp(dir_ / "stdout.txt"); }
  std::string err() const { return slurp(dir_ / "stderr.txt"); }

  fs::path dir_;
  pid_t pid_ = -1;
};

TEST_F(MainProcess, MissingConfigFileFailsBeforeLogging) {
  EXPECT_EQ(run({"-c", "nope.yaml"}), 1);
  EXPECT_EQ(out().rfind("加载配置失败: ", 0), 0u) << out();
  EXPECT_NE(out().find("nope.yaml"), std::string::npos) << out();
  EXPECT_FALSE(fs::exists(dir_ / "data"));  // no log directory or file
}

TEST_F(MainProcess, DefaultConfigPathIsUsedWithoutOption) {
  // No -c: config/config.yaml of the working directory, which does not exist here.
  EXPECT_EQ(run({}), 1);
  EXPECT_NE(out().find("加载配置失败: open config/config.yaml"), std::string::npos) << out();
}

TEST_F(MainProcess, BadConfigOrLogDirectoryExitsWithOne) {
  std::ofstream(dir_ / "bad.yaml") << "server:\n  port: eighty\n";
  EXPECT_EQ(run({"-c", "bad.yaml"}), 1);
  EXPECT_EQ(out().rfind("加载配置失败: ", 0), 0u) << out();

  std::ofstream(dir_ / "blocker") << "a plain file";
  std::ofstream(dir_ / "log.yaml") << "log:\n  file: blocker/logs/app.log\n";
  EXPECT_EQ(run({"-c", "log.yaml"}), 1);
  EXPECT_EQ(out().rfind("初始化日志失败: ", 0), 0u) << out();
}

TEST_F(MainProcess, CommandLineUsageAndStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {{{"-h"}, 0}, {{"--help"}, 0}, {{"-x"}, 2}, {{"-c"}, 2}, {{"--config", "a.yaml"}, 2}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.args[0]);
    EXPECT_EQ(run(tc.args), tc.status);
    EXPECT_NE(err().find("配置文件路径"), std::string::npos) << err();
    EXPECT_EQ(out(), "");
  }
}

TEST_F(MainProcess, RunsUntilSignalThenStopsCleanly) {
  struct Case {
    int sig;
    const char* name;
    bool debug;
  } cases[] = {{SIGTERM, "terminated", false}, {SIGINT, "interrupt", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const fs::path log = dir_ / tc.name / "app.log";
    const int port = freePort();
    std::ofstream(dir_ / "run.yaml") << "server:\n  port: " << port << "\n  debug: " << (tc.debug ? "true" : "false")
                                     << "\ndatabase:\n  path: " << (dir_ / "sim.db").string() << "\nlog:\n  file: "
                                     << log.string() << "\n";
    start({"-c", "run.yaml", "trailing", "args"});
    ASSERT_TRUE(waitFor(log, "HTTP 服务启动")) << slurp(log) << err();
    ::kill(pid_, tc.sig);
    if (tc.sig == SIGINT) ::kill(pid_, SIGTERM);  // a second signal while stopping changes nothing
    EXPECT_EQ(wait(), 0);

    auto recs = records(log);
    ASSERT_GE(recs.size(), 3u) << slurp(log);
    EXPECT_EQ(recs.front()["msg"], "telvaro启动中...");
    EXPECT_EQ(recs.front()["level"], "INFO");
    EXPECT_EQ(recs.front()["http_port"], port);
    EXPECT_EQ(recs.front()["debug"], tc.debug);
    // Start-up, then the signal and the orderly stop, in this order.
    std::vector<std::string> lifecycle;
    int stops = 0;
    for (const auto& r : recs) {
      const std::string msg = r["msg"];
      if (msg == "收到退出信号，正在关闭...") {
        ++stops;
        EXPECT_EQ(r["signal"], tc.name);
      }
      if (msg == "点表加载完成" || msg == "应用初始化完成" || msg == "HTTP 服务启动" || msg == "收到退出信号，正在关闭..." ||
          msg == "正在停止应用..." || msg == "应用已停止") {
        lifecycle.push_back(msg);
      }
      if (msg == "HTTP 服务启动") {
        EXPECT_EQ(r["addr"], ":" + std::to_string(port));
      }
    }
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(lifecycle, (std::vector<std::string>{"点表加载完成", "应用初始化完成", "HTTP 服务启动",
                                                   "收到退出信号，正在关闭...", "正在停止应用...", "应用已停止"}));
    EXPECT_EQ(recs.back()["msg"], "应用已停止");

    if (tc.debug) {
      EXPECT_NE(out().find("telvaro启动中..."), std::string::npos) << out();
      EXPECT_NE(out().find("点表加载完成"), std::string::npos) << out();
      EXPECT_NE(out().find("收到退出信号，正在关闭..."), std::string::npos) << out();
      EXPECT_NE(out().find("应用已停止"), std::string::npos) << out();
    } else {
      EXPECT_EQ(out(), "");
    }
  }
}

}  // namespace
