#include "tfplugin/transport.h"

#include <fcntl.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "proto/grpc_controller.grpc.pb.h"
#include "proto/grpc_stdio.grpc.pb.h"
#include "tfplugin/key_engine.h"
#include "tfplugin/reactor_handoff.h"
#include "tfplugin/tls_cert.h"
#include "tfplugin/transport_serve.h"

namespace tfplugin {
namespace transport {
namespace {

using namespace std::chrono_literals;

// Terraform's own limit for plugin messages; gRPC's 4 MiB default is too small
// for large states and schemas.
constexpr int kMaxMessageBytes = 256 << 20;
// How long calls in flight get to finish once the server is told to stop.
constexpr auto kShutdownGrace = 1s;

// Set once when the server is to stop: by the host's Shutdown call or a signal.
class StopLatch {
 public:
  void Trigger() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return stopped_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

class ControllerService final : public plugin::GRPCController::CallbackService {
 public:
  explicit ControllerService(StopLatch& stop) : stop_(stop) {}
  // Only asks for the stop: the server cannot shut down from inside one of its calls.
  grpc::ServerUnaryReactor* Shutdown(grpc::CallbackServerContext* context, const plugin::Empty*,
                                     plugin::Empty*) override {
    stop_.Trigger();
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

 private:
  StopLatch& stop_;
};

// The host reads the plugin's output through these streams. The provider writes none, so a
// stream only stays open, holding no thread, until the host cancels it or the plugin stops.
class StdioService final : public plugin::GRPCStdio::CallbackService {
 public:
  grpc::ServerWriteReactor<plugin::StdioData>* StreamStdio(grpc::CallbackServerContext*,
                                                           const plugin::Empty*) override {
    auto stream = std::make_shared<SilentStream>();
    stream->self = stream;  // released when gRPC is done with it
    std::lock_guard lock(mu_);
    if (stopped_) {
      stream->End();
    } else {
      std::erase_if(open_, [](const auto& s) { return s.expired(); });
      open_.push_back(stream);
    }
    HandOff(stream.get());
    return stream.get();
  }

  // Ends the open streams, and any opened later, so the server's shutdown need not wait.
  void Stop() {
    std::vector<std::weak_ptr<SilentStream>> open;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      open.swap(open_);
    }
    for (const auto& weak : open) {
      if (auto stream = weak.lock()) stream->End();
    }
  }

 private:
  struct SilentStream : grpc::ServerWriteReactor<plugin::StdioData> {
    // Finishes once, whoever asks first: the host's cancel or the stop.
    void End() {
      if (!ended.exchange(true)) Finish(grpc::Status::OK);
    }
    void OnCancel() override {
      TakeOver(this);
      End();
      HandOff(this);
    }
    void OnDone() override {
      TakeOver(this);
      self.reset();
    }

    std::shared_ptr<SilentStream> self;
    std::atomic<bool> ended{false};
  };

  std::mutex mu_;
  std::vector<std::weak_ptr<SilentStream>> open_;
  bool stopped_ = false;
};

// A private directory holding the socket; both are gone when this is.
class SocketDir {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<SocketDir>, common::Error> Create(
      const std::string& parent) {
    std::string tmpl = parent + "/plugin-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      return std::unexpected(common::NewError(
          "Could not create a directory for the plugin socket in " + parent + ": " +
          std::strerror(errno) + "."));
    }
    auto dir = std::unique_ptr<SocketDir>(new SocketDir(tmpl));
    if (dir->socket_path_.size() >= sizeof(sockaddr_un::sun_path)) {
      return std::unexpected(common::NewError("The plugin socket path " + dir->socket_path_ +
                                              " is too long for a Unix socket; set TMPDIR to a "
                                              "shorter directory."));
    }
    return dir;
  }
  ~SocketDir() {
    unlink(socket_path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& socket_path() const { return socket_path_; }

 private:
  explicit SocketDir(std::string dir) : dir_(std::move(dir)), socket_path_(dir_ + "/plugin.sock") {}
  std::string dir_;
  std::string socket_path_;
};

std::atomic<int> g_signal_pipe{-1};

void OnStopSignal(int) {
  int saved = errno;
  int fd = g_signal_pipe.load();
  char byte = 1;
  if (fd >= 0) (void)!write(fd, &byte, 1);
  errno = saved;
}

// The signals that end the server, so that the socket folder goes with it
// rather than outliving the process. SIGTERM always does. A Ctrl-C in the
// terminal reaches the whole process group, plugins included: Terraform handles
// it and asks the provider to stop through the protocol, so a plugin started by
// a host ignores SIGINT, as Go plugins do; in debug mode it ends the server too.
// The handler only writes to a pipe; a thread turns that into a stop. The
// previous handlers come back at the end.
class SignalStop {
 public:
  enum class Interrupt { Stops, Ignored };

  [[nodiscard]] static std::expected<std::unique_ptr<SignalStop>, common::Error> Start(
      StopLatch& stop, Interrupt interrupt) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      return std::unexpected(common::NewError(std::string("Could not watch for signals: ") +
                                              std::strerror(errno) + "."));
    }
    return std::unique_ptr<SignalStop>(new SignalStop(stop, interrupt, fds[0], fds[1]));
  }
  ~SignalStop() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
    g_signal_pipe.store(-1);
    char byte = 0;
    (void)!write(write_fd_, &byte, 1);
    watcher_.join();
    close(read_fd_);
    close(write_fd_);
  }

 private:
  SignalStop(StopLatch& stop, Interrupt interrupt, int read_fd, int write_fd)
      : read_fd_(read_fd), write_fd_(write_fd) {
    watcher_ = std::thread([this, &stop] {
      char byte = 0;
      ssize_t n;
      do {
        n = read(read_fd_, &byte, 1);
      } while (n < 0 && errno == EINTR);
      if (n == 1 && byte == 1) stop.Trigger();
    });
    g_signal_pipe.store(write_fd_);
    struct sigaction sa = {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, &old_term_);
    if (interrupt == Interrupt::Ignored) sa.sa_handler = SIG_IGN;
    sigaction(SIGINT, &sa, &old_int_);
  }
  int read_fd_;
  int write_fd_;
  std::thread watcher_;
  struct sigaction old_int_ = {};
  struct sigaction old_term_ = {};
};

void DropGrpcLog(gpr_log_func_args*) {}

void WriteToStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

common::Error Serve(grpc::Service* provider_service, const TransportOptions& opts,
                    const HostEnv& env, const StdoutWriter& write_stdout) {
  // The provider writes no log, and stderr belongs to the host.
  gpr_set_log_function(DropGrpcLog);
  // Reading and parsing openssl.cnf cost every start (Debian's loads nothing, and Go
  // plugins read none); the host's channel and the API client's TLS (libcurl links the
  // same OpenSSL) do without it. Must come before anything else initialises OpenSSL, whose
  // later requests for it are then ignored. Its error texts stay: libcurl puts them in the
  // errors of failed exchanges that users read.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);

  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  std::string cert_field;
  std::optional<LentKey> lent_key;
  if (!opts.debug) {
    if (auto err = CheckMagicCookie(env.magic_cookie)) return err;
    if (auto version = PickProtocolVersion(env.protocol_versions); !version) {
      return version.error();
    }
    // Without a client certificate the host predates AutoMTLS and speaks plain gRPC.
    if (!env.client_cert.empty()) {
      // gRPC parses the host's certificate when the server starts; parsing it here as well
      // cost a noticeable part of each start, so it is checked only if the server fails.
      auto id = GenerateTlsIdentity();
      if (!id) return id.error();
      // Only the host, holding the key of the certificate it passed us, may call.
      grpc::SslServerCredentialsOptions ssl(
          GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
      ssl.pem_root_certs = env.client_cert;
      auto lent = LentKey::Lend(id->key.get());
      if (!lent) return lent.error();
      lent_key.emplace(std::move(*lent));
      ssl.pem_key_cert_pairs.push_back({lent_key->reference(), id->cert_pem});
      creds = grpc::SslServerCredentials(ssl);
      cert_field = Base64NoPad(id->cert_der);
    }
  }

  // Watched from before the socket folder exists until after it is gone.
  StopLatch stop;
  auto signals = SignalStop::Start(
      stop, opts.debug ? SignalStop::Interrupt::Stops : SignalStop::Interrupt::Ignored);
  if (!signals) return signals.error();

  auto dir = SocketDir::Create(env.socket_parent);
  if (!dir) return dir.error();
  const std::string& socket_path = (*dir)->socket_path();

  ControllerService controller(stop);
  StdioService stdio;
  grpc::EnableDefaultHealthCheckService(true);
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + socket_path, creds);
  if (provider_service != nullptr) builder.RegisterService(provider_service);
  builder.RegisterService(&controller);
  builder.RegisterService(&stdio);
  builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
  builder.SetMaxSendMessageSize(kMaxMessageBytes);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr && !cert_field.empty()) {
    if (auto err = CheckCertificatePem(env.client_cert)) return err;
  }
  if (server == nullptr) {
    return common::NewError("Could not serve the plugin on the Unix socket " + socket_path + ".");
  }
  server->GetHealthCheckService()->SetServingStatus("plugin", true);

  if (opts.debug) {
    write_stdout(
        DebugAttachText(opts.provider_addresses, static_cast<long>(getpid()), socket_path));
  } else {
    write_stdout(HandshakeLine(socket_path, cert_field));
  }

  stop.Wait();
  stdio.Stop();
  server->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
  server->Wait();
  return nullptr;
}

}  // namespace transport

common::Error ServeTransport(grpc::Service* provider_service, const TransportOptions& opts) {
  return transport::Serve(provider_service, opts, transport::ReadHostEnv(),
                          transport::WriteToStdout);
}

}  // namespace tfplugin
