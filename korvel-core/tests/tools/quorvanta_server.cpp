// The test server on its own, for manual runs of the whole program:
//   quorvanta_test_server --root DIR --port N [--host ADDR] [--token TOKEN]
// Serves DIR until interrupted.

#include "support/quorvanta_server.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

namespace {

int usage() {
  std::cerr << "usage: quorvanta_test_server --root DIR --port N [--host ADDR] [--token TOKEN]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  korvel_test::QuorvantaServer::Options options;
  options.port = -1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--root") {
      options.root = value;
    } else if (arg == "--port") {
      try {
        options.port = std::stoi(value);
      } catch (...) {
        return usage();
      }
    } else if (arg == "--host") {
      options.host = value;
    } else if (arg == "--token") {
      options.token = value;
    } else {
      return usage();
    }
  }
  if (options.root.empty() || options.port < 0 || options.port > 65535) return usage();
  // A folder that is not there would be served as an empty one, and every
  // upload would fail.
  struct stat st {};
  const int problem = ::stat(options.root.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (problem) {
    std::cerr << "quorvanta_test_server: " << options.root.string() << ": " << std::strerror(problem) << "\n";
    return 1;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server's threads inherit the mask

  try {
    korvel_test::QuorvantaServer server(options);
    std::cout << "serving " << options.root.string() << " at " << server.url() << " (token " << options.token
              << ", sign-in " << options.user << "/" << options.password << ")" << std::endl;
    int sig = 0;
    sigwait(&signals, &sig);
    std::cout << "stopping" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "quorvanta_test_server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
