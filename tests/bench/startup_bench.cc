// Start-up benchmark of the provider binary, as a host runs it: time from
// process start to the handshake line (median of many runs), and the peak
// memory of a provider that has served one schema request. Not a test.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "tfplugin/handshake.h"
#include "tfplugin/tls_cert.h"

namespace {

struct Started {
  pid_t pid = -1;
  std::string line;
  double ms = 0;
};

Started StartProvider(const std::string& bin, const std::string& client_cert_pem) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    setenv(std::string(tfplugin::transport::kMagicCookieKey).c_str(),
           std::string(tfplugin::transport::kMagicCookieValue).c_str(), 1);
    setenv("PLUGIN_PROTOCOL_VERSIONS", "5,6", 1);
    setenv("PLUGIN_CLIENT_CERT", client_cert_pem.c_str(), 1);
    execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  Started s;
  s.pid = pid;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') s.line += c;
  s.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  close(fds[0]);
  return s;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string part; std::getline(ss, part, sep);) out.push_back(part);
  return out;
}

std::string DerToPem(const std::string& b64) {
  std::string padded = b64;
  while (padded.size() % 4 != 0) padded += '=';
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < padded.size(); i += 64) pem += padded.substr(i, 64) + "\n";
  return pem + "-----END CERTIFICATE-----\n";
}

bool Call(grpc::GenericStub& stub, const std::string& method, size_t* reply_bytes) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  grpc::Slice empty("", 0);  // both requests are empty messages
  grpc::ByteBuffer req(&empty, 1), resp;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, method, grpc::StubOptions(), &req, &resp,
                 [&](grpc::Status st) { done.set_value(st); });
  auto st = done.get_future().get();
  if (reply_bytes) *reply_bytes = resp.Length();
  if (!st.ok()) std::fprintf(stderr, "%s: %s\n", method.c_str(), st.error_message().c_str());
  return st.ok();
}

long PeakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = argc > 1 ? argv[1] : "build/terraform-provider-valtorra";
  int runs = argc > 2 ? std::atoi(argv[2]) : 30;
  auto id = tfplugin::transport::GenerateTlsIdentity();
  if (!id) {
    std::fprintf(stderr, "cannot make a client certificate: %s\n", id.error()->Text().c_str());
    return 1;
  }

  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto s = StartProvider(bin, id->cert_pem);
    times.push_back(s.ms);
    kill(s.pid, SIGKILL);
    waitpid(s.pid, nullptr, 0);
  }
  std::sort(times.begin(), times.end());

  auto s = StartProvider(bin, id->cert_pem);
  auto fields = Split(s.line, '|');
  if (fields.size() != 6) {
    std::fprintf(stderr, "unexpected handshake line: %s\n", s.line.c_str());
    return 1;
  }
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = DerToPem(fields[5]);
  tls.pem_private_key = id->key_pem;
  tls.pem_cert_chain = id->cert_pem;
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  auto channel = grpc::CreateCustomChannel("unix:" + fields[3], grpc::SslCredentials(tls), args);
  grpc::GenericStub stub(channel);
  size_t schema_bytes = 0;
  bool ok = Call(stub, "/tfplugin6.Provider/GetProviderSchema", &schema_bytes);
  long peak = PeakKiB(s.pid);
  Call(stub, "/plugin.GRPCController/Shutdown", nullptr);
  int status = 0;
  waitpid(s.pid, &status, 0);

  struct stat st{};
  stat(bin.c_str(), &st);
  std::printf("start to handshake line: median %.1f ms, min %.1f ms, max %.1f ms (%d runs)\n",
              times[times.size() / 2], times.front(), times.back(), runs);
  std::printf("peak memory after one schema request: %ld KiB (schema reply %zu bytes)\n", peak,
              schema_bytes);
  std::printf("binary size: %lld bytes\n", static_cast<long long>(st.st_size));
  return ok ? 0 : 1;
}
