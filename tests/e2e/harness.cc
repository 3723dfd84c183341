/*
 * Runs the parts of an end-to-end test as child processes and inspects what they leave behind.
 * Spawn starts each child in its own process group with stdout and stderr in files, which callers
 * poll for start-up lines such as the emulator's URL or the provider's handshake. A Workspace is a
 * temporary directory whose CLI configuration installs the provider only from a per-process
 * filesystem mirror; Start registers each host run in the shared runs map, and Wait removes it and
 * records its output. Emulator and TestCA supply a seeded API server and throwaway TLS, and API
 * keys passed along are recorded for a scan of the output.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "artifacts.h"
#include "tfplugin/handshake.h"
#include "tfplugin/tls_cert.h"
#include "tools/emulator/seed.h"

extern char** environ;

namespace e2e {
namespace {

// A file that cannot be opened reads as an empty string, which the polling callers treat as "not
// written yet".
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `prefix` is a path: a name alone goes under the system's temporary directory.
fs::path MakeTempDir(const std::string& prefix) {
  // An absolute prefix replaces the temporary directory under operator/, which is how TempDir
  // places a directory under a chosen parent. mkdtemp fills in the six X's, and a failure aborts
  // the process because no test can run without the directory.
  std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// Forks and executes `argv` in `dir` with `env`, stdout and stderr to files. With a `root`,
// the child enters it first (chroot), and `argv[0]` and `dir` are paths inside it.
int Spawn(const std::vector<std::string>& argv, const fs::path& dir,
          const std::vector<std::string>& env, const fs::path& out, const fs::path& err,
          const fs::path& root = {}) {
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // A group of its own lets kill(-pid) in WaitFor and ~ProviderProcess reach every descendant as
    // well, such as the plugins a host run starts.
    setpgid(0, 0);
    // Input comes from /dev/null, so a child that prompts reads end-of-file instead of waiting.
    if (!freopen("/dev/null", "r", stdin)) _exit(127);
    if (!freopen(out.c_str(), "w", stdout)) _exit(127);
    if (!freopen(err.c_str(), "w", stderr)) _exit(127);
    // What kept the command from starting goes to its stderr, for the test to show.
    if (!root.empty() && chroot(root.c_str()) != 0) {
      std::fprintf(stderr, "chroot %s: %s\n", root.c_str(), std::strerror(errno));
      _exit(127);
    }
    if (chdir(dir.c_str()) != 0) {
      std::fprintf(stderr, "chdir %s: %s\n", dir.c_str(), std::strerror(errno));
      _exit(127);
    }
    // execve searches no PATH, so argv[0] must be a path, and envp replaces the environment
    // entirely.
    execve(args[0], args.data(), envp.data());
    std::fprintf(stderr, "execve %s: %s\n", args[0], std::strerror(errno));
    // 127 is the shell's code for a command that could not be run, so it stands apart from the
    // command's own exit codes.
    _exit(127);
  }
  return pid;
}

// Polls every 20 ms without blocking. At the deadline it kills the whole process group, reaps it,
// records a test failure and returns -1; otherwise it returns the exit code, or 128 plus the
// signal as shells do, so a SIGKILL gives 137.
int WaitFor(int pid, int timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  int status = 0;
  while (true) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "command timed out after " << timeout_s << "s";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A temporary directory removed with its owner, unless VALTORRA_E2E_KEEP asks to keep it.
void RemoveTempDir(const fs::path& dir) {
  // Setting VALTORRA_E2E_KEEP to any value, even an empty one, keeps the directory.
  if (dir.empty() || std::getenv("VALTORRA_E2E_KEEP")) return;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The provider, copied into a filesystem mirror once per test process and removed when the
// process ends: each test is a process of its own, and the copy is tens of megabytes.
const fs::path& Mirror() {
  // A function-local static, so the copy is made on first use and its destructor removes it when
  // the process exits.
  struct Owned {
    fs::path root;
    ~Owned() { RemoveTempDir(root); }
  };
  static const Owned mirror{[] {
    fs::path root = MakeTempDir("valtorra-mirror-");
    // The unpacked mirror layout the host expects: hostname/namespace/type/version/os_arch,
    // holding the executable named with its version.
    fs::path dir = root / ProviderAddress() / VALTORRA_VERSION_STR / Platform();
    fs::create_directories(dir);
    fs::copy_file(ProviderBinary(),
                  dir / (std::string("terraform-provider-valtorra_v") + VALTORRA_VERSION_STR));
    return root;
  }()};
  return mirror.root;
}

// The command line of each host run started and not yet waited for.
std::mutex runs_mu;
// Start adds the run under its pid and Wait takes it out, so the recorded artifacts carry the
// arguments of each run.
std::map<int, std::vector<std::string>> runs;

// Keys of a state the emulator is given, for the scan of the test output.
void RecordKeys(const nlohmann::json& state) {
  // Any state that is not shaped like {"keys":[{"key":"..."}]} is skipped entry by entry, without
  // an error.
  if (!state.is_object() || !state.contains("keys") || !state["keys"].is_array()) return;
  for (const auto& k : state["keys"])
    if (k.is_object() && k.contains("key") && k["key"].is_string())
      artifacts::RecordSecret(k["key"].get<std::string>());
}

httplib::Client AdminClient(const std::string& url) {
  httplib::Client c(url);
  c.set_read_timeout(30, 0);
  c.set_tcp_nodelay(true);
  // The harness's own emulator: whether its certificate should be trusted is the
  // provider's question, not the admin calls'.
  c.enable_server_certificate_verification(false);
  return c;
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

std::string OpenSSLError() {
  char buf[256];
  // ERR_get_error pops only the earliest queued error, and only that one is reported.
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return buf;
}

// Adds the extension `nid` written as in OpenSSL's configuration files.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // No configuration database is used; issuer and subject are given so that "hash" and
  // "keyid:always" can be computed, with the certificate as its own issuer when it is self-signed.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `cn`, signed by `issuer` and `issuer_key` (itself when null).
Cert MakeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
              const std::vector<std::pair<int, std::string>>& extensions) {
  Cert c(X509_new(), X509_free);
  X509* x = c.get();
  // Starts at the current time and increases with each certificate across every TestCA in the
  // process, so no two certificates made here share a serial.
  static long serial = long(std::time(nullptr));
  // Version 2 is X.509 v3 (the field counts from zero). Validity runs from an hour ago, which
  // tolerates a slightly skewed clock, to seven days ahead.
  bool ok = x != nullptr && X509_set_version(x, 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600) != nullptr &&
            X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                       0) == 1 &&
            X509_set_issuer_name(x, X509_get_subject_name(issuer ? issuer : x)) == 1 &&
            X509_set_pubkey(x, key) == 1;
  for (const auto& [nid, value] : extensions) {
    // Once ok is false, no further OpenSSL call is made, and the error queue keeps the first
    // failure for OpenSSLError.
    ok = ok && AddExtension(x, issuer ? issuer : x, nid, value);
  }
  ok = ok && X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256()) > 0;
  // Any failed step yields a null Cert, which callers check before use.
  if (!ok) c.reset();
  return c;
}

bool WritePEM(const fs::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  // Writes the certificate when one is given and otherwise the key, unencrypted. The fclose result
  // counts as well, because buffered data may only fail to write on close.
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

TempDir::TempDir(const std::string& prefix, const fs::path& parent)
    : path_(MakeTempDir((parent / prefix).string())) {}

TempDir::~TempDir() { RemoveTempDir(path_); }

std::string Quote(const std::string& s) {
  std::string out = "'";
  // POSIX single-quoting: each quote closes the string, adds an escaped quote and reopens, so it's
  // becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

ShellOutput Shell(const std::string& command) {
  ShellOutput o;
  // stderr is merged into text. If popen fails, the ShellOutput is returned as
  // default-constructed, and an end by signal gives exit_code -1.
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return o;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) o.text.append(buf, n);
  int status = pclose(p);
  o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

fs::path ProviderBinary() { return VALTORRA_PROVIDER_BIN; }

fs::path Arm64ProviderBinary() { return VALTORRA_ARM64_PROVIDER_BIN; }

std::vector<std::string> Arm64Launcher() {
  // On an arm64 host the binary runs directly, with no launcher prefix. Elsewhere the path comes
  // from the first line that `command -v` prints; a missing emulator marks the test failed and
  // returns an empty prefix.
  if (Platform() == "linux_arm64") return {};
  const ShellOutput qemu = Shell("command -v qemu-aarch64-static");
  if (qemu.exit_code != 0) {
    ADD_FAILURE() << "qemu-aarch64-static is missing: make deps installs it (qemu-user-static)";
    return {};
  }
  return {qemu.text.substr(0, qemu.text.find('\n'))};
}

int ProviderProcessOf(int host) {
  // The kernel keeps 15 characters of a process's name.
  const std::string name = ProviderBinary().filename().string().substr(0, 15);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    // Only the numeric entries of /proc are processes.
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    std::ifstream in(entry.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (name) state ppid ...": the name may hold anything, the last ')' ends it.
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    int ppid = 0;
    // Skips the state letter after the closing parenthesis and reads the parent pid, the fourth
    // field.
    if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1) continue;
    // Returns the first child of the host whose name matches, and 0 when there is none.
    if (ppid == host && stat.substr(open + 1, close - open - 1) == name)
      return std::atoi(pid.c_str());
  }
  return 0;
}
std::vector<int> ProviderProcessesIn(const fs::path& dir) {
  const std::string name = ProviderBinary().filename().string().substr(0, 15);
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    std::ifstream in(entry.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    std::error_code cwd_ec;
    // Processes whose cwd cannot be read fail equivalent() with an error code and are skipped
    // rather than thrown on.
    if (comm == name && fs::equivalent(fs::read_symlink(entry.path() / "cwd", cwd_ec), dir, cwd_ec))
      out.push_back(std::atoi(pid.c_str()));
  }
  return out;
}
fs::path EmulatorBinary() { return VALTORRA_EMULATOR_BIN; }
fs::path HostBinary() {
  // A set but empty VALTORRA_TF_HOST falls through to the built-in host.
  if (const char* h = std::getenv("VALTORRA_TF_HOST"); h && *h) return h;
  return VALTORRA_TOFU_BIN;
}

bool HostIsOpenTofu() {
  // Static, so `version` runs once per test process, and every later call reuses the answer.
  static const bool tofu = [] {
    // A line of its own names it: warnings (such as a CLI configuration it cannot open) may
    // come first.
    const std::string v =
        "\n" + Shell("CHECKPOINT_DISABLE=1 " + Quote(HostBinary().string()) + " version").text;
    // The leading newline lets a version on the very first line match the same pattern as one
    // after warnings.
    if (v.find("\nOpenTofu v") != std::string::npos) return true;
    // Neither name found marks the test failed and treats the host as Terraform.
    if (v.find("\nTerraform v") == std::string::npos) ADD_FAILURE() << "unknown host:" << v;
    return false;
  }();
  return tofu;
}

std::string ProviderAddress() {
  return std::string(HostIsOpenTofu() ? "registry.opentofu.org" : "registry.terraform.io") +
         "/valtorra/valtorra";
}

std::string ProviderSource() {
  // Under OpenTofu the short source resolves to registry.opentofu.org, the same host as
  // ProviderAddress, so the mirror entry still matches.
  return HostIsOpenTofu() ? "valtorra/valtorra" : ProviderAddress();
}

std::string MirrorOnlyConfig(const fs::path& dir) {
  const std::string address = ProviderAddress();
  // The provider may come only from the mirror and is excluded from direct installation, so a run
  // never downloads it, while other providers still install directly.
  return "provider_installation {\n  filesystem_mirror {\n    path    = \"" + dir.string() +
         "\"\n    include = [\"" + address + "\"]\n  }\n  direct {\n    exclude = [\"" + address +
         "\"]\n  }\n}\n";
}

std::string Platform() {
  utsname u{};
  // Falls back to linux_amd64 if uname fails; Linux on x86_64 gives linux_amd64 and on aarch64
  // gives linux_arm64.
  if (uname(&u) != 0) return "linux_amd64";
  std::string os = u.sysname, arch = u.machine;
  for (char& c : os) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (arch == "x86_64") arch = "amd64";
  else if (arch == "aarch64") arch = "arm64";
  return os + "_" + arch;
}

ProviderProcess::ProviderProcess(const std::vector<std::string>& command,
                                 const std::vector<std::string>& env, const fs::path& dir)
    : out_(dir / "provider.out"), err_(dir / "provider.err") {
  // The inherited environment is taken first and `env` overrides it key by key; an entry without
  // '=' sets its key to an empty value, and the map keeps one entry per key.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& kv : env) {
    const auto eq = kv.find('=');
    merged[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  std::vector<std::string> envp;
  for (const auto& [k, v] : merged) envp.push_back(k + "=" + v);
  pid_ = Spawn(command, dir, envp, out_, err_);
}

ProviderProcess::~ProviderProcess() {
  if (pid_ <= 0) return;
  // The whole group is killed, and the leader is reaped so it is not left as a zombie.
  kill(-pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::string ProviderProcess::Out() const { return Slurp(out_); }
std::string ProviderProcess::Err() const { return Slurp(err_); }

bool ProviderProcess::Running() const {
  if (pid_ <= 0) return false;
  siginfo_t info{};
  // WNOWAIT leaves an exited child waitable, so a later Wait can still reap it and read its
  // status. si_pid stays at its zeroed value while the child has not exited.
  return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

int ProviderProcess::Wait(int timeout_s) {
  const int status = WaitFor(pid_, timeout_s);
  // Marks the child as reaped, so the destructor neither kills nor waits for it again.
  pid_ = -1;
  return status;
}

std::string ProviderProcess::ReattachProviders(int timeout_s) const {
  // Polls stdout every 10 ms and returns the text between the quotes; a closing quote is required,
  // so a half-written line is never returned. Returns "" at the deadline, even if the provider
  // exited earlier.
  static constexpr std::string_view kStart = "TF_REATTACH_PROVIDERS='";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (true) {
    const std::string out = Out();
    const auto at = out.find(kStart);
    const auto end = at == std::string::npos ? at : out.find('\'', at + kStart.size());
    if (end != std::string::npos) return out.substr(at + kStart.size(), end - at - kStart.size());
    if (std::chrono::steady_clock::now() > deadline) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ProviderProcess::HandshakeLine(int timeout_s) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (true) {
    const std::string out = Out();
    // Only a complete line counts, so a handshake still being written is not cut short.
    if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
    // Gives up early once the provider has exited, without waiting out the deadline.
    if (!Running() || std::chrono::steady_clock::now() > deadline) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

::testing::AssertionResult HandshakesWithAHost(const std::vector<std::string>& command,
                                               const fs::path& dir, int timeout_s) {
  namespace transport = tfplugin::transport;
  // The host identity whose certificate goes to the provider in PLUGIN_CLIENT_CERT, and whose key
  // later opens the TLS channel.
  auto host = transport::GenerateTlsIdentity();
  if (!host) return ::testing::AssertionFailure() << "no client certificate for the host";
  ProviderProcess provider(
      command,
      {std::string(transport::kMagicCookieKey) + "=" + std::string(transport::kMagicCookieValue),
       "PLUGIN_PROTOCOL_VERSIONS=5,6", "PLUGIN_CLIENT_CERT=" + host->cert_pem},
      dir);
  auto failure = [&] {
    return ::testing::AssertionFailure() << "provider stderr:\n" << provider.Err() << "\n";
  };

  // CORE-PROTOCOL|APP-PROTOCOL|NETWORK|ADDRESS|PROTOCOL|SERVER-CERT, on the first line.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  const std::string line = provider.HandshakeLine(timeout_s);
  if (line.empty()) {
    return failure() << (provider.Running() ? "no handshake line"
                                            : "it exited before its handshake line");
  }
  std::vector<std::string> fields;
  // The last field runs to the end of the line, so "1|6|unix|/tmp/p.sock|grpc|MIIB..." splits into
  // six fields.
  for (size_t start = 0, bar;; start = bar + 1) {
    bar = line.find('|', start);
    fields.push_back(line.substr(start, bar - start));
    if (bar == std::string::npos) break;
  }
  if (fields.size() != 6 || fields[0] != "1" || fields[1] != "6" || fields[2] != "unix" ||
      fields[4] != "grpc" || fields[5].empty()) {
    return failure() << "not a protocol 6 handshake over a Unix socket with a certificate: "
                     << line;
  }
  // The certificate is base64 DER without its padding.
  std::string pem = "-----BEGIN CERTIFICATE-----\n", cert = fields[5];
  // Pads to a multiple of four: a 1234-character certificate gets two '=' and a 1236-character one
  // gets none.
  cert.append((4 - cert.size() % 4) % 4, '=');
  // PEM wants the base64 in lines of at most 64 characters.
  for (size_t i = 0; i < cert.size(); i += 64) pem += cert.substr(i, 64) + "\n";
  pem += "-----END CERTIFICATE-----\n";

  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = pem;
  tls.pem_private_key = transport::PrivateKeyPem(*host);
  tls.pem_cert_chain = host->cert_pem;
  grpc::ChannelArguments args;
  // The hostname is checked as "localhost" rather than the socket path; trust comes from the
  // provider's own certificate, given as the only root.
  args.SetSslTargetNameOverride("localhost");
  // Allows responses of up to 64 MiB.
  args.SetMaxReceiveMessageSize(64 << 20);
  grpc::GenericStub stub(
      grpc::CreateCustomChannel("unix:" + fields[3], grpc::SslCredentials(tls), args));
  grpc::ClientContext ctx;
  // gRPC takes a system_clock deadline, so the time left on the steady clock is carried across.
  ctx.set_deadline(std::chrono::system_clock::now() +
                   (deadline - std::chrono::steady_clock::now()));
  // An empty body is the serialized default GetMetadata request, since protobuf encodes a message
  // with no fields set as no bytes.
  grpc::Slice empty("", 0);
  grpc::ByteBuffer request(&empty, 1), response;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, "/tfplugin6.Provider/GetMetadata", grpc::StubOptions(), &request,
                 &response, [&](grpc::Status s) { done.set_value(std::move(s)); });
  // Blocks until the callback fires; the context deadline bounds the wait.
  const grpc::Status status = done.get_future().get();
  if (!status.ok()) {
    return failure() << "GetMetadata over the handshake's socket: " << status.error_message();
  }
  if (response.Length() == 0) return failure() << "GetMetadata answered nothing";
  return ::testing::AssertionSuccess();
}

std::vector<nlohmann::json> RunResult::JSONLines() const {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // Only lines that start with '{' are parsed, and parse errors are discarded instead of thrown.
    if (line.empty() || line[0] != '{') continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) lines.push_back(std::move(j));
  }
  return lines;
}

std::vector<nlohmann::json> RunResult::Diagnostics() const {
  std::vector<nlohmann::json> diags;
  for (auto& j : JSONLines()) {
    if (j.value("type", "") == "diagnostic" && j.contains("diagnostic")) {
      diags.push_back(j["diagnostic"]);
    }
  }
  // `tofu validate -json` prints one document with a "diagnostics" list.
  auto whole = nlohmann::json::parse(out, nullptr, false);
  if (!whole.is_discarded() && whole.is_object() && whole.contains("diagnostics")) {
    for (auto& d : whole["diagnostics"]) diags.push_back(d);
  }
  return diags;
}

const nlohmann::json* RunResult::FindDiagnostic(const std::string& summary) const {
  // Keeps the diagnostics alive, so the returned pointer stays valid until the next FindDiagnostic
  // call on the same thread.
  static thread_local std::vector<nlohmann::json> keep;
  keep = Diagnostics();
  for (auto& d : keep) {
    if (d.value("summary", "") == summary) return &d;
  }
  return nullptr;
}

// Makes a self-signed P-256 CA and a server certificate for `host` signed by it, then writes both
// with the server key into dir_. Each failure adds a test failure and returns early, leaving the
// files unwritten.
TestCA::TestCA(const std::string& host) : dir_(MakeTempDir("valtorra-ca-")) {
  PKey ca_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  PKey key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!ca_key || !key) {
    ADD_FAILURE() << "cannot make a key: " << OpenSSLError();
    return;
  }
  Cert ca = MakeCert("valtorra e2e throwaway CA", ca_key.get(), nullptr, nullptr,
                     {{NID_basic_constraints, "critical,CA:TRUE"},
                      {NID_key_usage, "critical,keyCertSign,cRLSign"},
                      {NID_subject_key_identifier, "hash"}});
  // Sixteen bytes hold either address family.
  unsigned char ip[16];
  const bool is_ip = inet_pton(AF_INET, host.c_str(), ip) == 1 ||
                     inet_pton(AF_INET6, host.c_str(), ip) == 1;
  Cert cert = ca ? MakeCert(host, key.get(), ca.get(), ca_key.get(),
                            {{NID_basic_constraints, "critical,CA:FALSE"},
                             {NID_key_usage, "critical,digitalSignature"},
                             {NID_ext_key_usage, "serverAuth"},
                             {NID_subject_alt_name, (is_ip ? "IP:" : "DNS:") + host},
                             {NID_authority_key_identifier, "keyid:always"}})
                 : Cert(nullptr, X509_free);
  if (!cert) {
    ADD_FAILURE() << "cannot make the certificates: " << OpenSSLError();
    return;
  }
  if (!WritePEM(CAFile(), ca.get(), nullptr) || !WritePEM(CertFile(), cert.get(), nullptr) ||
      !WritePEM(KeyFile(), nullptr, key.get())) {
    ADD_FAILURE() << "cannot write the certificates into " << dir_;
  }
}

TestCA::~TestCA() { RemoveTempDir(dir_); }

Emulator::Emulator(const TestCA& tls, std::vector<std::string> extra_args)
    : Emulator([&] {
        // Appends the TLS flags after the caller's arguments, then delegates to the plain
        // constructor.
        extra_args.insert(extra_args.end(), {"--tls-cert", tls.CertFile().string(), "--tls-key",
                                             tls.KeyFile().string()});
        return std::move(extra_args);
      }()) {}

std::string Emulator::URLFor(const std::string& host) const {
  const size_t scheme = url_.find("://");
  const size_t port = url_.rfind(':');
  if (scheme == std::string::npos || port == std::string::npos || port < scheme + 3) return url_;
  return url_.substr(0, scheme + 3) + host + url_.substr(port);
}

Emulator::Emulator(std::vector<std::string> extra_args) {
  dir_ = MakeTempDir("valtorra-emu-");
  const fs::path& dir = dir_;
  // Port 0 lets the system choose; the actual URL is read from the first line of the emulator's
  // stdout.
  std::vector<std::string> argv = {EmulatorBinary().string(), "--listen", "127.0.0.1:0"};
  // A caller's own --seed skips the default seed, so no twin keys are added or recorded.
  if (std::ranges::find(extra_args, "--seed") == extra_args.end()) {
    // Each built-in key gets a distinctive twin with the same rights, so that
    // the scan of the test output can tell a leaked key from ordinary text.
    nlohmann::json seed = valtorra::emulator::DefaultSeed();
    nlohmann::json twins = nlohmann::json::array();
    for (const auto& k : seed["keys"]) {
      nlohmann::json twin = k;
      twin["key"] = testkeys::Twin(k.value("key", ""));
      twins.push_back(std::move(twin));
    }
    for (auto& t : twins) seed["keys"].push_back(std::move(t));
    // Records the original keys along with their twins.
    RecordKeys(seed);
    std::ofstream(dir / "seed.json") << seed.dump();
    argv.insert(argv.end(), {"--seed", (dir / "seed.json").string()});
  }
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  pid_ = Spawn(argv, dir, env, dir / "out", dir / "err");
  // Up to 500 polls 10 ms apart, about five seconds, for the first line of stdout.
  for (int i = 0; i < 500 && url_.empty(); ++i) {
    std::string out = Slurp(dir / "out");
    if (auto nl = out.find('\n'); nl != std::string::npos) url_ = out.substr(0, nl);
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (url_.empty()) ADD_FAILURE() << "emulator did not start: " << Slurp(dir / "err");
}

Emulator::~Emulator() {
  if (pid_ > 0) {
    // SIGTERM first lets the emulator stop on its own within ten seconds.
    kill(pid_, SIGTERM);
    if (WaitFor(pid_, 10) < 0) kill(pid_, SIGKILL);
  }
  RemoveTempDir(dir_);
}

nlohmann::json Emulator::ZoneRecords(const std::string& domain) const {
  // Held here: a range over a member of the temporary would outlive it.
  const nlohmann::json state = EmulatorState();
  for (const nlohmann::json& d : state["domains"])
    if (d.value("domain", "") == domain) return d.value("records", nlohmann::json::array());
  return nlohmann::json::array();
}

nlohmann::json Emulator::AdminGet(const std::string& path) const {
  auto c = AdminClient(url_);
  auto res = c.Get(path);
  // A failed request gives a null value; a body that does not parse gives a discarded value.
  if (!res) return nullptr;
  return nlohmann::json::parse(res->body, nullptr, false);
}

nlohmann::json Emulator::AdminPost(const std::string& path, const nlohmann::json& body) const {
  auto c = AdminClient(url_);
  auto res = c.Post(path, body.dump(), "application/json");
  if (!res) return nullptr;
  return nlohmann::json::parse(res->body, nullptr, false);
}

nlohmann::json Emulator::AdminPut(const std::string& path, const nlohmann::json& body) const {
  // Keys in the body are recorded before they are sent.
  RecordKeys(body);
  auto c = AdminClient(url_);
  auto res = c.Put(path, body.dump(), "application/json");
  if (!res) return nullptr;
  return nlohmann::json::parse(res->body, nullptr, false);
}

nlohmann::json Emulator::AdminDelete(const std::string& path) const {
  auto c = AdminClient(url_);
  auto res = c.Delete(path);
  if (!res) return nullptr;
  return nlohmann::json::parse(res->body, nullptr, false);
}

nlohmann::json Emulator::ApiPost(const std::string& path, const std::string& key,
                                 const nlohmann::json& body) const {
  artifacts::RecordSecret(key);
  auto c = AdminClient(url_);
  auto res = c.Post(path, {{"Authorization", "Bearer " + key}}, body.dump(), "application/json");
  if (!res) return nullptr;
  return nlohmann::json::parse(res->body, nullptr, false);
}

Workspace::Workspace() : dir_(MakeTempDir("valtorra-e2e-")) {
  // Every Workspace in the process shares the one mirror.
  Write(".tofurc", MirrorOnlyConfig(Mirror()));
}

Workspace::Workspace(Chroot chroot) : chroot_(std::move(chroot)) {
  // The directory must lie under the root so the chrooted host can reach it; inside_ is that
  // directory as seen after chroot, so /srv/r/tmp/valtorra-e2e-abc under root /srv/r is
  // /tmp/valtorra-e2e-abc.
  dir_ = MakeTempDir((chroot_->parent / "valtorra-e2e-").string());
  inside_ = fs::path("/") / dir_.lexically_relative(chroot_->root);
  Write(".tofurc", MirrorOnlyConfig(chroot_->mirror));
}

Workspace::~Workspace() {
  // Written files are recorded before the directory can be removed.
  artifacts::RecordWorkspace(dir_, written_);
  if (!std::getenv("VALTORRA_E2E_KEEP")) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

void Workspace::Write(const std::string& name, const std::string& content) const {
  // Normalised so that "./main.tf" and "main.tf" are recorded once.
  written_.insert(fs::path(name).lexically_normal().string());
  std::ofstream(dir_ / name, std::ios::binary) << content;
}

std::string Workspace::Read(const std::string& name) const { return Slurp(dir_ / name); }

std::vector<std::string> Workspace::Environment() const {
  std::map<std::string, std::string> env;
  // In a root, the test's own settings would name paths outside it.
  if (chroot_) {
    env["HOME"] = inside_.string();
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  }
  // A chrooted run inherits nothing beyond HOME and PATH.
  for (char** e = chroot_ ? nullptr : environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string k = kv.substr(0, eq);
    // A developer's own settings must not leak into the tests.
    if (k.rfind("TF_", 0) == 0 || k.rfind("VALTORRA_", 0) == 0) continue;
    env[k] = kv.substr(eq + 1);
  }
  // The path as the host sees it, inside the root when there is one.
  env["TF_CLI_CONFIG_FILE"] = ((chroot_ ? inside_ : dir_) / ".tofurc").string();
  env["TF_IN_AUTOMATION"] = "1";
  env["CHECKPOINT_DISABLE"] = "1";
  env["TF_INPUT"] = "0";
  // Overrides come last; an empty value removes the variable, so setting TF_INPUT to "" drops it.
  for (auto& [k, v] : env_) {
    if (v.empty()) env.erase(k);
    else env[k] = v;
  }
  std::vector<std::string> out;
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

int Workspace::Start(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {(chroot_ ? chroot_->host : HostBinary()).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The API key is recorded so the output scan can find it.
  if (auto key = env_.find("VALTORRA_API_KEY"); key != env_.end()) artifacts::RecordSecret(key->second);
  const int pid = chroot_ ? Spawn(argv, inside_, Environment(), dir_ / ".out", dir_ / ".err",
                                  chroot_->root)
                          : Spawn(argv, dir_, Environment(), dir_ / ".out", dir_ / ".err");
  // Registered after spawning; Wait takes the entry out again.
  std::lock_guard lock(runs_mu);
  runs[pid] = args;
  return pid;
}

RunResult Workspace::Wait(int pid, int timeout_s) const {
  RunResult r;
  // Every run in the workspace writes the same .out and .err, which each Start rewrites, so they
  // are read only once the run has ended.
  r.exit_code = WaitFor(pid, timeout_s);
  r.out = Slurp(dir_ / ".out");
  r.err = Slurp(dir_ / ".err");
  std::vector<std::string> args;
  {
    std::lock_guard lock(runs_mu);
    if (auto it = runs.find(pid); it != runs.end()) {
      args = std::move(it->second);
      runs.erase(it);
    }
  }
  // A pid not started by Start is recorded with no arguments.
  artifacts::RecordRun(args, r.out, r.err);
  return r;
}

RunResult Workspace::Tofu(const std::vector<std::string>& args, int timeout_s) const {
  return Wait(Start(args), timeout_s);
}

::testing::AssertionResult Workspace::PlansNoChanges() const {
  // -detailed-exitcode returns 0 for no changes, 2 for changes and 1 for an error.
  auto r = Tofu({"plan", "-detailed-exitcode", "-input=false", "-no-color"});
  if (r.exit_code == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "plan exit code " << r.exit_code << " (0 is no changes):\n"
                                       << r.out << r.err;
}

std::vector<std::string> Workspace::ProviderLogLines(const std::string& name,
                                                    const std::string& message) const {
  std::vector<std::string> out;
  std::istringstream in(Read(name));
  for (std::string line; std::getline(in, line);) {
    if (line.find("terraform-provider-valtorra") != std::string::npos &&
        line.find(": " + message + ":") != std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

void Workspace::Init() const {
  auto r = Tofu({"init", "-input=false", "-no-color"});
  // A fatal assertion returns only from Init, so the caller continues after a failed init.
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
}

nlohmann::json Workspace::State() const {
  auto r = Tofu({"show", "-json", "-no-color"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Output that does not parse comes back as a discarded value instead of throwing.
  return nlohmann::json::parse(r.out, nullptr, false);
}

const nlohmann::json* FindResource(const nlohmann::json& state, const std::string& address) {
  if (!state.is_object() || !state.contains("values")) return nullptr;
  const auto& root = state["values"]["root_module"];
  for (const char* key : {"resources"}) {
    if (!root.contains(key)) continue;
    for (const auto& r : root[key]) {
      if (r.value("address", "") == address) return &r;
    }
  }
  return nullptr;
}

std::string RequestHeader(const nlohmann::json& request, const std::string& name) {
  // Header names match without regard to case; a missing header or a non-string value gives "".
  auto lower = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  if (!request.contains("headers")) return "";
  for (const auto& [k, v] : request["headers"].items()) {
    if (lower(k) == lower(name) && v.is_string()) return v.get<std::string>();
  }
  return "";
}

nlohmann::json WithoutKeyCheck(const nlohmann::json& requests) {
  nlohmann::json out = nlohmann::json::array();
  if (!requests.is_array()) return out;
  for (const auto& r : requests) {
    // Drops the requests to /v1/token and keeps every other one.
    if (r.value("path", "") != "/v1/token") out.push_back(r);
  }
  return out;
}

// The twin of a built-in key, which the default seed also holds.
std::string DefaultKey() { return testkeys::Twin("vt_live_demo"); }

std::string RequiredProviders() {
  return "terraform {\n  required_providers {\n    valtorra = {\n      source = \"" +
         ProviderSource() + "\"\n    }\n  }\n}\n\n";
}

std::string ProviderBlock(const std::string& key) {
  artifacts::RecordSecret(key);
  std::string block = RequiredProviders();
  // An empty key gives a provider block with no api_key.
  block += key.empty() ? "provider \"valtorra\" {}\n\n"
                       : "provider \"valtorra\" {\n  api_key = \"" + key + "\"\n}\n\n";
  return block;
}

std::vector<std::string> Summaries(const RunResult& r, const std::string& severity) {
  std::vector<std::string> out;
  for (const nlohmann::json& d : r.Diagnostics()) {
    if (d.value("severity", "") == severity) out.push_back(d.value("summary", ""));
  }
  return out;
}

std::map<std::string, std::string> PlannedActions(const RunResult& r) {
  std::map<std::string, std::string> out;
  for (const nlohmann::json& line : r.JSONLines()) {
    if (line.value("type", "") != "planned_change") continue;
    // Keyed by resource address, so a later planned change for the same address overwrites an
    // earlier one.
    out[line["change"]["resource"].value("addr", "")] = line["change"].value("action", "");
  }
  return out;
}

nlohmann::json Values(const nlohmann::json& state, const std::string& address) {
  const nlohmann::json* r = FindResource(state, address);
  // A resource that is not found gives a null value.
  return r ? (*r)["values"] : nlohmann::json();
}

nlohmann::json Writes(const nlohmann::json& log) {
  nlohmann::json out = nlohmann::json::array();
  for (const nlohmann::json& r : log) {
    // Anything but GET counts as a write.
    if (r.value("method", "") != "GET") out.push_back(r);
  }
  return out;
}

nlohmann::json RequestsTo(const nlohmann::json& log, const std::string& method,
                          const std::string& path) {
  nlohmann::json out = nlohmann::json::array();
  for (const nlohmann::json& r : log) {
    if (r.value("method", "") == method && r.value("path", "") == path) out.push_back(r);
  }
  return out;
}

void Scenario::Configure(const std::string& resources, const std::string& key) {
  ws_.Write("main.tf", ProviderBlock(key) + resources);
  // Init runs only on the first Configure; later calls rewrite main.tf alone.
  if (!initialised_) {
    ws_.Init();
    initialised_ = true;
  }
}

RunResult Scenario::Apply(std::vector<std::string> extra) const {
  std::vector<std::string> args = {"apply", "-auto-approve", "-json", "-input=false"};
  args.insert(args.end(), extra.begin(), extra.end());
  return ws_.Tofu(args);
}

RunResult Scenario::Plan(std::vector<std::string> extra) const {
  std::vector<std::string> args = {"plan", "-json", "-input=false"};
  args.insert(args.end(), extra.begin(), extra.end());
  return ws_.Tofu(args);
}

RunResult Scenario::Refresh() const {
  return ws_.Tofu({"apply", "-refresh-only", "-auto-approve", "-json", "-input=false"});
}

RunResult Scenario::Destroy() const {
  return ws_.Tofu({"destroy", "-auto-approve", "-json", "-input=false"});
}

// Empties the emulator's request log, so later checks see only the requests that follow.
void Scenario::ClearLog() const { emu_.AdminDelete("/_emulator/requests"); }

}  // namespace e2e
