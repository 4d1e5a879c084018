// Entry point: parses -c, loads the configuration, sets up the logger, brings
// the application up and runs until SIGINT or SIGTERM, then stops it in order.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "config/args.h"
#include "config/config.h"
#include "logger/logger.h"
#include "app/app.h"
#include "web/web.h"

namespace {

using namespace telvaro;

// Blocks SIGINT and SIGTERM in the calling thread; threads started later
// inherit the mask, so the signals are only ever taken by sigwait in main.
sigset_t blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Waits for the first stop signal. The signals stay blocked afterwards, so a
// second one during the stop sequence has no effect.
const char* waitForStopSignal(const sigset_t& set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGINT) return "interrupt";
    if (sig == SIGTERM) return "terminated";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const sigset_t stopSignals = blockStopSignals();

  const config::Args args = config::ParseArgs(argc, argv);
  const std::string program = argc > 0 ? argv[0] : "telvaro";
  if (args.action == config::Args::Action::kHelp) {
    std::fputs(config::Usage(program).c_str(), stderr);
    return 0;
  }
  if (args.action == config::Args::Action::kError) {
    std::fprintf(stderr, "%s\n%s", args.Error.c_str(), config::Usage(program).c_str());
    return 2;
  }

  auto cfg = config::Load(args.ConfigPath);
  if (!cfg) {
    std::printf("加载配置失败: %s\n", cfg.error().message().c_str());
    return 1;
  }

  logger::Options lo;
  lo.Level = cfg->Log.Level;
  lo.File = cfg->Log.File;
  lo.MaxSizeMB = cfg->Log.MaxSizeMB;
  lo.MaxBackups = cfg->Log.MaxBackups;
  lo.MaxAgeDays = cfg->Log.MaxAgeDays;
  lo.Debug = cfg->Server.Debug;
  if (Status st = logger::Init(lo); !st) {
    std::printf("初始化日志失败: %s\n", st.error().message().c_str());
    return 1;
  }
  auto& log = logger::L();
  log.Info("telvaro启动中...", {logger::Int("http_port", cfg->Server.Port), logger::Bool("debug", cfg->Server.Debug)});

  app::App application(*cfg, web::DistTree());
  if (Status st = application.Init(); !st) log.Fatal("应用初始化失败", {logger::Err(st.error())});
  application.Work();

  const char* signal = waitForStopSignal(stopSignals);
  log.Info("收到退出信号，正在关闭...", {logger::Str("signal", signal)});
  application.Stop();

  logger::Sync();
  return 0;
}
