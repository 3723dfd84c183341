// valtorra-emulator --listen 127.0.0.1:0 [--seed FILE] [--no-delays] [--tls-cert FILE --tls-key FILE]
// Prints the base address it serves as its first line, then serves until SIGINT or SIGTERM.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "tools/emulator/emulator.h"

namespace {

int Usage(const std::string& problem) {
  std::cerr << "valtorra-emulator: " << problem << "\n"
            << "usage: valtorra-emulator --listen HOST:PORT [--seed FILE] [--no-delays]\n"
            << "                         [--tls-cert FILE --tls-key FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  valtorra::emulator::Options options;
  std::string listen = "127.0.0.1:0";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-delays") {
      options.no_delays = true;
    } else if ((arg == "--tls-cert" || arg == "--tls-key") && i + 1 < argc) {
      (arg == "--tls-cert" ? options.tls_cert : options.tls_key) = argv[++i];
    } else if ((arg == "--listen" || arg == "--seed") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--listen") {
        listen = value;
      } else {
        std::ifstream in(value);
        if (!in) return Usage("cannot read the seed file " + value);
        try {
          options.seed = nlohmann::json::parse(in);
        } catch (const std::exception& e) {
          return Usage("the seed file " + value + " is not JSON: " + e.what());
        }
      }
    } else if (arg == "--help" || arg == "-h") {
      return Usage("a local emulator of the Valtorra API");
    } else {
      return Usage("unknown argument " + arg);
    }
  }
  if (options.tls_cert.empty() != options.tls_key.empty()) {
    return Usage("--tls-cert and --tls-key go together");
  }
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return Usage("--listen wants HOST:PORT");
  options.host = listen.substr(0, colon);
  if (options.host.size() > 1 && options.host.front() == '[') {
    options.host = options.host.substr(1, options.host.size() - 2);
  }
  try {
    options.port = std::stoi(listen.substr(colon + 1));
  } catch (const std::exception&) {
    return Usage("--listen wants HOST:PORT");
  }

  // The signals go to sigwait below, not to whichever server thread happens to run.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  valtorra::emulator::Emulator emulator(options);
  std::string error;
  try {
    if (!emulator.Start(&error)) {
      std::cerr << "valtorra-emulator: " << error << "\n";
      return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << "valtorra-emulator: the seed does not fit: " << e.what() << "\n";
    return 1;
  }
  std::cout << emulator.BaseURL() << std::endl;
  int signal = 0;
  sigwait(&stop_signals, &signal);
  emulator.Stop();
  return 0;
}
