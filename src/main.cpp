// Entry point: parses the command line, loads the configuration, sets up the
// logger, brings the application up (importing or exporting a plant file
// when asked) and runs until SIGINT or SIGTERM, then stops it in order.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/args.h"
#include "config/config.h"
#include "logger/logger.h"
#include "store/bundle.h"
#include "store/db.h"
#include "api/bundle_import.h"
#include "app/app.h"
#include "model/records_json.h"
#include "util/json.h"
#include "util/memory.h"
#include "util/strings.h"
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

// Reads a plant file: a bundle as --export writes it, or one wrapped as the
// import endpoint's body ({"bundle": ...}) or the export endpoint's answer
// ({"code": 0, "data": ...}).
Result<model::ConfigBundle> readPlantFile(const std::string& path) {
  // Only a regular file of bounded size is read whole into memory (a device
  // such as /dev/zero would never end).
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
    return Error("读取配置包失败: " + path + " 不是普通文件", ErrCode::kInvalid);
  const auto size = std::filesystem::is_regular_file(status) ? std::filesystem::file_size(path, ec) : 0;
  if (!ec && size > store::kMaxBundleBytes)
    return Error(util::Sprintf("读取配置包失败: %s 超过 %llu MiB", path.c_str(),
                               static_cast<unsigned long long>(store::kMaxBundleBytes >> 20)),
                 ErrCode::kInvalid);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("读取配置包失败: open " + path + ": " + std::strerror(errno), ErrCode::kIO);
  std::stringstream text;
  text << in.rdbuf();
  auto j = util::Parse(text.str());
  if (!j) return Error("配置包格式错误: " + j.error().message(), ErrCode::kInvalid);
  util::Json doc = std::move(*j);
  if (doc.is_object() && !doc.contains("version")) {
    if (doc.contains("bundle")) {
      doc = util::Json(doc["bundle"]);
    } else if (doc.contains("data")) {
      doc = util::Json(doc["data"]);
    }
  }
  // Read as the import endpoint reads its body's bundle.
  auto b = api::ReadImportBundle(std::move(doc));
  if (!b && b.error().code() == ErrCode::kInvalid)
    return Error("配置包格式错误: " + b.error().message(), ErrCode::kInvalid);
  return b;
}

// Writes the bundle next to `path` and renames it into place, so a failed
// write leaves no half-written plant file.
Status writePlantFile(const std::string& path, const model::ConfigBundle& b) {
  std::error_code dirEc;
  if (std::filesystem::is_directory(path, dirEc))
    return Error("写配置包失败: " + path + " 是目录，请给出文件名", ErrCode::kInvalid);
  const std::string text = model::ToJson(b).dump(2, ' ', false, util::Json::error_handler_t::replace) + "\n";
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return Error("写配置包失败: open " + tmp + ": " + std::strerror(errno), ErrCode::kIO);
    out << text;
    out.flush();
    if (!out) return Error("写配置包失败: " + tmp, ErrCode::kIO);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return Error("写配置包失败: " + path + ": " + std::strerror(err), ErrCode::kIO);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: the thresholds are process-wide.
  util::KeepAllocatorThresholds();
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
  // A plant import or export prints its own result line, nothing else.
  if (!args.ImportPath.empty() || !args.ExportPath.empty()) store::SetStatementLog(false);
  // Exporting only reads: it may run beside the server of the same database.
  const bool exportOnly = !args.ExportPath.empty() && args.ImportPath.empty();
  if (Status st = application.Init(!exportOnly); !st) {
    if (st.error().code() == ErrCode::kConflict) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      log.Error("应用初始化失败", {logger::Err(st.error())});
      logger::Sync();
      return 1;
    }
    log.Fatal("应用初始化失败", {logger::Err(st.error())});
  }

  if (!args.ImportPath.empty()) {
    auto bundle = readPlantFile(args.ImportPath);
    Result<model::ImportResult> imported = bundle ? application.ImportPlant(*bundle, args.Replace)
                                                  : Result<model::ImportResult>(bundle.error());
    if (!imported) {
      std::fprintf(stderr, "导入配置包 %s 失败: %s\n", args.ImportPath.c_str(), imported.error().message().c_str());
      log.Error("导入配置包失败", {logger::Str("file", args.ImportPath), logger::Err(imported.error())});
      logger::Sync();
      return 1;
    }
    std::printf("已导入配置包 %s: %lld 台设备、%lld 个转发器、%lld 个映射\n", args.ImportPath.c_str(),
                static_cast<long long>(imported->Devices), static_cast<long long>(imported->Forwarders),
                static_cast<long long>(imported->ForwardMappings));
    std::fflush(stdout);
  }
  if (!args.ExportPath.empty()) {
    auto bundle = application.ExportPlant();
    Status st = bundle ? writePlantFile(args.ExportPath, *bundle) : Status(bundle.error());
    if (!st) {
      std::fprintf(stderr, "导出配置包 %s 失败: %s\n", args.ExportPath.c_str(), st.error().message().c_str());
      logger::Sync();
      return 1;
    }
    std::printf("已导出配置包 %s: %zu 台设备、%zu 个转发器\n", args.ExportPath.c_str(), bundle->Devices.size(),
                bundle->Forwarders.size());
    logger::Sync();
    return 0;
  }

  application.Work();
  if (args.StartAll) {
    if (Status st = application.StartAll(); !st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      log.Error("启动全部设备和转发器失败", {logger::Err(st.error())});
      application.Stop();
      logger::Sync();
      return 1;
    }
  }

  const char* signal = waitForStopSignal(stopSignals);
  log.Info("收到退出信号，正在关闭...", {logger::Str("signal", signal)});
  application.Stop();

  logger::Sync();
  return 0;
}
