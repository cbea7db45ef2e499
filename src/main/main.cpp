// tessel: serves the site described by tessel.toml in the working directory.
// Command-line arguments are ignored.
#include <csignal>

#include "main/startup.hpp"

extern char** environ;

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  return tessel::run_tessel(environ);
}
