// Entry point: parses -c, loads the configuration, sets up the logger and runs
// until SIGINT or SIGTERM.
#include "logger/logger.h"

int main() {
  telvaro::logger::L().Info("telvaro启动中...");
  return 0;
}
