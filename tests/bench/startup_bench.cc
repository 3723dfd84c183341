// Start-up benchmark: providers started as a host starts them, side by side and
// interleaved (the order rotates each round; warm-up rounds are dropped). For
// each start: time to the handshake line, CPU used by then (from schedstat,
// which holds up on a busy machine), the same up to the answers of GetMetadata
// and the schema (work a provider puts off until after the line shows there),
// peak and anonymous memory after them, and the latency of a few RPCs. Not a test.
//
//   startup_bench [--rounds N] [--warmup N] [--calls N] NAME=PATH:PROTOCOL ...
#include <dirent.h>
#include <fcntl.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tfplugin/handshake.h"
#include "tfplugin/tls_cert.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Peer {
  std::string name;
  std::string bin;
  int protocol = 6;
  std::string Method(const std::string& rpc) const {
    static const std::map<std::string, std::string> v5 = {
        {"GetProviderSchema", "GetSchema"}, {"ValidateProviderConfig", "PrepareProviderConfig"}};
    auto it = v5.find(rpc);
    return "/tfplugin" + std::to_string(protocol) + ".Provider/" +
           (protocol == 5 && it != v5.end() ? it->second : rpc);
  }
};

// What the RPC table measures, empty requests all: the hosts call these on every start.
const std::vector<std::string> kRPCs = {"GetMetadata", "GetProviderSchema",
                                        "ValidateProviderConfig"};

struct Sample {
  double wallMs = 0, cpuMs = 0, peakMiB = 0, anonMiB = 0;
  // From fork to the answer of the first call, and of the schema after it.
  double metadataWallMs = 0, schemaWallMs = 0, schemaCpuMs = 0;
  std::map<std::string, std::vector<double>> rpcMs;
};

double CpuMsOf(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  double ns = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(dir + "/" + e->d_name + "/schedstat");
      double onCpu = 0;
      if (in >> onCpu) ns += onCpu;
    }
    closedir(d);
  }
  return ns / 1e6;
}

double StatusMiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024;
  }
  return -1;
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

bool Call(grpc::GenericStub& stub, const std::string& method, bool quiet = false) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  grpc::Slice empty("", 0);
  grpc::ByteBuffer req(&empty, 1), resp;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, method, grpc::StubOptions(), &req, &resp,
                 [&](grpc::Status st) { done.set_value(st); });
  auto st = done.get_future().get();
  if (!st.ok() && !quiet) std::fprintf(stderr, "%s: %s\n", method.c_str(), st.error_message().c_str());
  return st.ok();
}

void Reap(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The environment a host gives a plugin: ours plus the handshake's variables.
std::vector<std::string> PluginEnvironment(const tfplugin::transport::TlsIdentity& id) {
  const std::map<std::string, std::string> handshake = {
      {std::string(tfplugin::transport::kMagicCookieKey),
       std::string(tfplugin::transport::kMagicCookieValue)},
      {"PLUGIN_PROTOCOL_VERSIONS", "5,6"},
      {"PLUGIN_CLIENT_CERT", id.cert_pem}};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!handshake.contains(std::string(entry.substr(0, entry.find('='))))) env.emplace_back(entry);
  }
  for (const auto& [key, value] : handshake) env.push_back(key + "=" + value);
  return env;
}

bool Run(const Peer& p, const tfplugin::transport::TlsIdentity& id, int calls, Sample& s) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  std::vector<std::string> env = PluginEnvironment(id);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // Some providers log to stderr, which is the host's; the figures need none of it.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::string bin = p.bin;
  char* argv[] = {bin.data(), nullptr};
  // Hosts start plugins through Go's os/exec, which shares the host's memory until the
  // exec (a vfork), as posix_spawn does; after a fork the child would first copy the
  // bench's page tables and then unmap them, CPU that is not the provider's.
  const auto t0 = Clock::now();
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, p.bin.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "%s: cannot start %s: %s\n", p.name.c_str(), p.bin.c_str(),
                 std::strerror(spawned));
    return false;
  }
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  s.wallMs = Ms(Clock::now() - t0);
  s.cpuMs = CpuMsOf(pid);
  close(fds[0]);

  auto fields = Split(line, '|');
  if (fields.size() != 6) {
    std::fprintf(stderr, "%s: unexpected handshake line: %s\n", p.name.c_str(), line.c_str());
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
  }
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = DerToPem(fields[5]);
  tls.pem_private_key = tfplugin::transport::PrivateKeyPem(id);
  tls.pem_cert_chain = id.cert_pem;
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  args.SetMaxReceiveMessageSize(256 << 20);
  auto channel = grpc::CreateCustomChannel("unix:" + fields[3], grpc::SslCredentials(tls), args);
  grpc::GenericStub stub(channel);
  bool ok = Call(stub, p.Method("GetMetadata"));
  s.metadataWallMs = Ms(Clock::now() - t0);
  ok = ok && Call(stub, p.Method("GetProviderSchema"));
  s.schemaWallMs = Ms(Clock::now() - t0);
  s.schemaCpuMs = CpuMsOf(pid);
  s.peakMiB = StatusMiB(pid, "VmHWM");
  s.anonMiB = StatusMiB(pid, "RssAnon");
  for (const auto& rpc : kRPCs) {
    for (int i = 0; ok && i < calls; ++i) {
      const auto t = Clock::now();
      Call(stub, p.Method(rpc));  // an answer with diagnostics counts as well
      s.rpcMs[rpc].push_back(Ms(Clock::now() - t));
    }
  }
  Call(stub, "/plugin.GRPCController/Shutdown", true);  // some close before they answer
  Reap(pid);
  return ok;
}

struct Stats {
  double min = 0, median = 0, max = 0;
};

Stats Of(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 40, warmup = 3, calls = 20;
  std::vector<Peer> peers;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--rounds" || a == "--warmup" || a == "--calls") && i + 1 < argc) {
      int v = std::atoi(argv[++i]);
      (a == "--rounds" ? rounds : a == "--warmup" ? warmup : calls) = v;
      continue;
    }
    auto eq = a.find('='), colon = a.rfind(':');
    if (eq == std::string::npos || colon == std::string::npos || colon < eq) {
      std::fprintf(stderr, "usage: %s [--rounds N] [--warmup N] [--calls N] NAME=PATH:PROTOCOL...\n",
                   argv[0]);
      return 2;
    }
    peers.push_back({a.substr(0, eq), a.substr(eq + 1, colon - eq - 1), std::atoi(a.c_str() + colon + 1)});
  }
  if (peers.empty()) return 2;
  auto id = tfplugin::transport::GenerateTlsIdentity();
  if (!id) {
    std::fprintf(stderr, "cannot make a client certificate: %s\n", id.error()->Text().c_str());
    return 1;
  }

  std::vector<std::vector<Sample>> samples(peers.size());
  for (int r = 0; r < warmup + rounds; ++r) {
    for (size_t k = 0; k < peers.size(); ++k) {
      size_t i = (k + r) % peers.size();  // each takes every place in turn
      Sample s;
      if (!Run(peers[i], *id, r < warmup ? 1 : calls, s)) return 1;
      if (r >= warmup) samples[i].push_back(std::move(s));
    }
  }

  using Get = double (*)(const Sample&);
  const std::vector<std::pair<std::string, Get>> figures = {
      {"process start to the handshake line (ms)", [](const Sample& s) { return s.wallMs; }},
      {"CPU used by then (ms)", [](const Sample& s) { return s.cpuMs; }},
      {"process start to GetMetadata's answer (ms)", [](const Sample& s) { return s.metadataWallMs; }},
      {"process start to the schema's answer (ms)", [](const Sample& s) { return s.schemaWallMs; }},
      {"CPU used by the schema's answer (ms)", [](const Sample& s) { return s.schemaCpuMs; }},
      {"peak RSS after GetMetadata + GetProviderSchema (MiB)", [](const Sample& s) { return s.peakMiB; }},
      {"of which anonymous memory (MiB)", [](const Sample& s) { return s.anonMiB; }},
  };
  std::printf("%d rounds after %d warm-up rounds, order rotating; min / median / max\n\n", rounds,
              warmup);
  std::printf("| figure |");
  for (const auto& p : peers) std::printf(" %s |", p.name.c_str());
  if (peers.size() == 2) std::printf(" %s / %s |", peers[0].name.c_str(), peers[1].name.c_str());
  std::printf("\n|---|");
  for (size_t i = 0; i < peers.size() + (peers.size() == 2); ++i) std::printf("---|");
  std::printf("\n");
  auto row = [&](const std::string& label, const std::vector<std::vector<double>>& values) {
    std::printf("| %s |", label.c_str());
    std::vector<Stats> st;
    for (const auto& v : values) {
      st.push_back(Of(v));
      std::printf(" %.2f / **%.2f** / %.2f |", st.back().min, st.back().median, st.back().max);
    }
    if (values.size() == 2) {
      // Ratios of the figures of the same round, so a busy moment hits both sides.
      std::vector<double> ratios;
      for (size_t i = 0; i < std::min(values[0].size(), values[1].size()); ++i) {
        if (values[1][i] > 0) ratios.push_back(values[0][i] / values[1][i]);
      }
      Stats r = Of(ratios);
      std::printf(" %.2f / **%.2f** / %.2f |", r.min, r.median, r.max);
    }
    std::printf("\n");
  };
  for (const auto& [label, get] : figures) {
    std::vector<std::vector<double>> values;
    for (const auto& list : samples) {
      values.emplace_back();
      for (const auto& s : list) values.back().push_back(get(s));
    }
    row(label, values);
  }
  for (const auto& rpc : kRPCs) {
    // Per start, the median of its calls; then across starts.
    std::vector<std::vector<double>> values;
    for (const auto& list : samples) {
      values.emplace_back();
      for (const auto& s : list) {
        auto it = s.rpcMs.find(rpc);
        if (it != s.rpcMs.end()) values.back().push_back(Of(it->second).median);
      }
    }
    row(rpc + " per call (ms)", values);
  }
  return 0;
}
