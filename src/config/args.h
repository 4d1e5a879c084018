// Command line of the program: one option, -c <path>, the configuration file.
//
// Accepted forms: "-c path", "-c=path", "--c path", "--c=path"; the last one
// given wins. Parsing stops at the first argument that is not an option (or
// after "--"); what follows is ignored. "-h", "-help", "--h" and "--help" ask
// for the usage text.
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
  std::string Error;  // for kError: what is wrong with the command line
};

// argv[0] is the program name and is not parsed.
Args ParseArgs(int argc, const char* const* argv);

// The usage text, naming the program as `program` ("Usage of <program>:").
std::string Usage(const std::string& program);

}  // namespace telvaro::config
