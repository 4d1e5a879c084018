/*
 * Turns argv into an Args record in one left-to-right pass. ParseArgs splits an option into name
 * and value as views into argv, then copies the value into the field that the name selects. A help
 * request or the first error ends the pass at once, so later arguments are not examined. Errors go
 * through fail, which returns a fresh record without the options read so far.
 */
#include "config/args.h"

#include <string_view>

namespace telvaro::config {

namespace {

Args fail(std::string text) {
  Args out;
  out.action = Args::Action::kError;
  out.Error = std::move(text);
  return out;
}

}  // namespace

Args ParseArgs(int argc, const char* const* argv) {
  Args out;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ("-" included): stop
    if (arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(arg));
    std::string_view value;
    bool hasValue = false;
    // Only the first '=' splits: "--import=a=b" gives the name "import" and the value "a=b".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      out.action = Args::Action::kHelp;
      return out;
    }
    if (name == "replace" || name == "start-all") {
      bool on = true;
      if (hasValue) {
        if (value == "true" || value == "1") {
          on = true;
        } else if (value == "false" || value == "0") {
          on = false;
        } else {
          return fail("invalid boolean value \"" + std::string(value) + "\" for -" + std::string(name));
        }
      }
      (name == "replace" ? out.Replace : out.StartAll) = on;
      continue;
    }
    std::string* target = nullptr;
    if (name == "c") target = &out.ConfigPath;
    if (name == "import") target = &out.ImportPath;
    if (name == "export") target = &out.ExportPath;
    if (target == nullptr) return fail("flag provided but not defined: -" + std::string(name));
    if (!hasValue) {
      if (i + 1 >= argc) return fail("flag needs an argument: -" + std::string(name));
      // Takes the next argument whatever it looks like: "-c -replace" sets ConfigPath to
      // "-replace".
      value = argv[++i];
    }
    // An empty ImportPath or ExportPath means "none", so accepting one would silently drop the
    // option.
    if (value.empty() && target != &out.ConfigPath) return fail("flag needs a file name: -" + std::string(name));
    *target = std::string(value);
  }
  return out;
}

std::string Usage(const std::string& program) {
  return "Usage of " + program + ":\n" +
         "  -c string\n    \t配置文件路径 (default \"" + kDefaultConfigPath + "\")\n" +
         "  -export string\n    \t把当前配置写成配置包文件后退出\n" +
         "  -import string\n    \t启动时导入配置包文件（数据库须为空，否则加 -replace）\n" +
         "  -replace\n    \t允许 -import 覆盖已有配置\n" +
         "  -start-all\n    \t启动后运行全部设备和转发器\n";
}

}  // namespace telvaro::config
