#include "config/args.h"

#include <string_view>

namespace telvaro::config {

Args ParseArgs(int argc, const char* const* argv) {
  Args out;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ("-" included): stop
    if (arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      out.action = Args::Action::kError;
      out.Error = "bad flag syntax: " + std::string(arg);
      return out;
    }
    std::string_view value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      out.action = Args::Action::kHelp;
      return out;
    }
    if (name != "c") {
      out.action = Args::Action::kError;
      out.Error = "flag provided but not defined: -" + std::string(name);
      return out;
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        out.action = Args::Action::kError;
        out.Error = "flag needs an argument: -c";
        return out;
      }
      value = argv[++i];
    }
    out.ConfigPath = std::string(value);
  }
  return out;
}

std::string Usage(const std::string& program) {
  return "Usage of " + program + ":\n  -c string\n    \t配置文件路径 (default \"" + kDefaultConfigPath + "\")\n";
}

}  // namespace telvaro::config
