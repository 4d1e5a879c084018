// Command line of the program.
//
// Options:
//   -c <path>          the configuration file (default config/config.yaml)
//   --import <path>    import a configuration bundle (a plant file) at start
//   --replace          let --import replace a configuration that is not empty
//   --start-all        start every stored device and forwarder once serving
//   --export <path>    write the stored configuration as a bundle and exit
//
// Accepted forms: "-name value", "-name=value", "--name value",
// "--name=value"; the last one given wins. The switches (--replace,
// --start-all) take no value, or "=true" / "=false". Parsing stops at the
// first argument that is not an option (or after "--"); what follows is
// ignored. "-h", "-help", "--h" and "--help" ask for the usage text.
#pragma once

#include <string>

namespace telvaro::config {

inline constexpr const char* kDefaultConfigPath = "config/config.yaml";

struct Args {
  enum class Action {
    kRun,    // start with ConfigPath
    kHelp,   // print Usage to standard error, exit 0
    kError,  // print Error and Usage to standard error, exit 2
  };
  Action action = Action::kRun;
  std::string ConfigPath = kDefaultConfigPath;
  std::string ImportPath;  // --import; empty: none
  std::string ExportPath;  // --export; empty: none
  bool Replace = false;    // --replace
  bool StartAll = false;   // --start-all
  std::string Error;  // for kError: what is wrong with the command line
};

// argv[0] is the program name and is not parsed.
Args ParseArgs(int argc, const char* const* argv);

// The usage text, naming the program as `program` ("Usage of <program>:").
std::string Usage(const std::string& program);

}  // namespace telvaro::config
