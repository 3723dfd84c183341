// terraform-provider-valtorra: Terraform starts this program and talks to it
// over plugin protocol 6. The one flag follows the rules of Go's flag package,
// which is what users of Terraform providers know.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "common/build_settings.h"
#include "common/context.h"
#include "common/log.h"
#include "internal/provider/helpers.h"
#include "internal/provider/provider.h"
#include "tfplugin/serve.h"

namespace {

void usage(const char* prog) {
  std::fprintf(stderr,
               "Usage of %s:\n  -debug\n    \trun the provider with support for debuggers like "
               "%s\n",
               prog, build::kDebugger);
}

// Prints the failure and the usage; the caller exits with 2.
void fail(const char* prog, const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  usage(prog);
}

std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

// Parses the flags that lead the arguments; what follows the first non-flag
// argument (or "--") is left alone. Returns the exit status on a failure or
// a request for help, or -1 to go on.
int parseFlags(int argc, char** argv, bool& debug) {
  const char* prog = argc > 0 ? argv[0] : "terraform-provider-valtorra";
  for (int i = 1; i < argc; ++i) {
    std::string_view s = argv[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = s[1] == '-' ? 2 : 1;
    if (minuses == 2 && s.size() == 2) break;  // "--" ends the flags
    std::string_view name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      fail(prog, "bad flag syntax: " + std::string(s));
      return 2;
    }
    std::optional<std::string_view> value;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name != "debug") {
      if (name == "help" || name == "h") {
        usage(prog);
        return 0;
      }
      fail(prog, "flag provided but not defined: -" + std::string(name));
      return 2;
    }
    if (!value) {
      debug = true;
    } else if (auto b = parseBool(*value)) {
      debug = *b;
    } else {
      fail(prog,
           "invalid boolean value " + provider::quoteText(*value) + " for -debug: parse error");
      return 2;
    }
  }
  return -1;
}

// A line as Go's standard logger writes it: "2006/01/02 15:04:05 text".
void logLine(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // libcurl writes the TLS session secrets to the file SSLKEYLOGFILE names, which would let
  // anyone with a capture of the traffic read the API key. Dropped before any thread runs.
  ::unsetenv("SSLKEYLOGFILE");
  bool debug = false;
  if (int status = parseFlags(argc, argv, debug); status >= 0) return status;

  // The host relays what a provider writes to stderr into its own log, and
  // asks for that log with TF_LOG or TF_LOG_PROVIDER; without them, nothing.
  const common::LogLevel level =
      common::LogLevelFromEnv(std::getenv("TF_LOG_PROVIDER"), std::getenv("TF_LOG"));
  static common::HCLogJSONWriter stderrLog(level, common::StderrSink());
  if (level != common::LogLevel::Off) common::SetLogger(&stderrLog);

  // Installed under both registries' names: OpenTofu reads a short source as
  // registry.opentofu.org, Terraform as registry.terraform.io.
  common::Error err = tfplugin::Serve(common::Context::Background(),
                                      provider::New(build::kVersion),
                                      {.addresses = {"registry.terraform.io/valtorra/valtorra",
                                                     "registry.opentofu.org/valtorra/valtorra"},
                                       .debug = debug});
  if (err) {
    logLine(err->Text());
    return 1;
  }
  return 0;
}
