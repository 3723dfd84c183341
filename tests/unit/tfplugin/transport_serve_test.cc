// Runs the real server in a thread and talks to it over its Unix socket the way
// a host does.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "echo_probe.grpc.pb.h"
#include "health_probe.grpc.pb.h"
#include "proto/grpc_controller.grpc.pb.h"
#include "proto/grpc_stdio.grpc.pb.h"
#include "tfplugin/transport_serve.h"
#include "tfplugin/tls_cert.h"

namespace tfplugin::transport {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Registered with Serve as the plugin's own service. ExpectServing calls Say to show that calls
// other than health and the controller reach it.
class EchoService final : public probe::Echo::Service {
  grpc::Status Say(grpc::ServerContext*, const probe::Word* in, probe::Word* out) override {
    out->set_text(in->text());
    return grpc::Status::OK;
  }
};

// Keeps empty fields, so "a||b" gives {"a","","b"} and a trailing separator gives a final empty
// part. An empty certificate field at the end of the handshake therefore still counts as the sixth
// field.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i; (i = s.find(sep, start)) != std::string::npos; start = i + 1) {
    parts.push_back(s.substr(start, i - start));
  }
  parts.push_back(s.substr(start));
  return parts;
}

// The host's side of reading the certificate field: unpadded base64 DER.
std::string CertPemFromField(std::string field) {
  // Restores the padding the handshake leaves out. For example, "Zm9vYg" has 6 % 4 = 2, so pad is
  // 2 and the field becomes "Zm9vYg==".
  size_t pad = (4 - field.size() % 4) % 4;
  field.append(pad, '=');
  std::string der(field.size() / 4 * 3, '\0');
  // EVP_DecodeBlock counts the padded positions as zero bytes in its result. "Zm9vYg==" returns 6,
  // and dropping pad leaves the 4 real bytes.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                          reinterpret_cast<const unsigned char*>(field.data()),
                          static_cast<int>(field.size()));
  // Any decode or DER failure returns an empty string, which the first test reports as a
  // certificate field that does not decode.
  if (n < 0) return "";
  der.resize(static_cast<size_t>(n) - pad);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return "";
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  X509_free(cert);
  return pem;
}

// Asks for the health of the service named "plugin". The 10 s deadline makes a refused or hung
// connection fail instead of blocking the test.
grpc::Status CheckHealth(const std::shared_ptr<grpc::Channel>& channel,
                         grpc::health::v1::HealthCheckResponse* resp) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  grpc::health::v1::HealthCheckRequest req;
  req.set_service("plugin");
  return grpc::health::v1::Health::NewStub(channel)->Check(&ctx, req, resp);
}

// Each test gets a fresh host identity and its own temporary directory as the socket parent. env_
// acts like a host that sets the cookie, offers versions 5 and 6 and passes a client certificate.
// Start runs Serve on server_thread_, and a test ends it through the controller's Shutdown or with
// a signal. TearDown stops any server still running and checks that nothing was left in the
// directory.
class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto host = GenerateTlsIdentity();
    ASSERT_TRUE(host.has_value());
    host_ = *host;
    std::string tmpl = (fs::temp_directory_path() / "transport-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so tmpl then holds the path of the directory it
    // created.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    parent_ = tmpl;
    env_.magic_cookie = std::string(kMagicCookieValue);
    env_.protocol_versions = "5,6";
    env_.socket_parent = parent_;
    env_.client_cert = host_.cert_pem;
  }

  void TearDown() override {
    if (server_thread_.joinable()) {
      // A Shutdown call is only possible once ReadHandshake has recorded the socket path. Refused
      // has already joined the thread, so it skips this branch.
      if (!socket_path_.empty()) Shutdown(ShutdownCredentials());
      server_thread_.join();
    }
    EXPECT_TRUE(fs::is_empty(parent_)) << "socket directory left behind";
    fs::remove_all(parent_);
  }

  // Starts serving in a thread and returns what it printed.
  std::string Start(TransportOptions opts = {}) {
    // Recorded so that ShutdownCredentials picks plaintext for a debug server.
    debug_ = opts.debug;
    std::promise<std::string> printed;
    std::future<std::string> out = printed.get_future();
    // A promise can be set only once, so only the first printed text is passed on. If Serve
    // returns without printing, an empty string is set so that Start does not wait the full 30 s.
    // result_ is written on this thread and read only after a join.
    server_thread_ = std::thread([this, opts, p = std::move(printed)]() mutable {
      bool wrote = false;
      result_ = Serve(&echo_, opts, env_, [&](std::string_view text) {
        if (!wrote) p.set_value(std::string(text));
        wrote = true;
      });
      if (!wrote) p.set_value("");
    });
    if (out.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "server printed nothing";
      return "";
    }
    return out.get();
  }

  // Runs Serve expecting it to refuse; returns its error.
  common::Error Refused() {
    std::string printed = Start();
    server_thread_.join();
    EXPECT_EQ(printed, "");
    EXPECT_NE(result_, nullptr);
    return result_;
  }

  // Parses the handshake line and remembers the socket and the server's certificate.
  std::vector<std::string> ReadHandshake(const std::string& line) {
    // The handshake must be exactly one newline-terminated line.
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "more than one line";
    auto fields = Split(line.substr(0, line.size() - 1), '|');
    EXPECT_EQ(fields.size(), 6u) << line;
    if (fields.size() == 6) {
      socket_path_ = fields[3];
      // An empty certificate field means plain gRPC, so there is no server certificate to trust.
      server_cert_pem_ = fields[5].empty() ? "" : CertPemFromField(fields[5]);
    }
    return fields;
  }

  std::shared_ptr<grpc::Channel> Dial(const std::shared_ptr<grpc::ChannelCredentials>& creds) {
    grpc::ChannelArguments args;
    // The host checks the server certificate against the name "localhost". The override applies
    // that name even though the target is a Unix socket path.
    args.SetSslTargetNameOverride("localhost");  // what the host verifies
    return grpc::CreateCustomChannel("unix:" + socket_path_, creds, args);
  }

  std::shared_ptr<grpc::ChannelCredentials> HostCredentials() {
    // Trusts only the server certificate taken from the handshake and presents host_, the
    // certificate that env_.client_cert told the server to accept.
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = server_cert_pem_;
    ssl.pem_private_key = PrivateKeyPem(host_);
    ssl.pem_cert_chain = host_.cert_pem;
    return grpc::SslCredentials(ssl);
  }

  std::shared_ptr<grpc::ChannelCredentials> ShutdownCredentials() {
    // Mirrors the choice Serve makes: TLS only outside debug mode and only when the host passed a
    // client certificate.
    bool tls = !debug_ && !env_.client_cert.empty();
    return tls ? HostCredentials() : grpc::InsecureChannelCredentials();
  }

  grpc::Status Shutdown(const std::shared_ptr<grpc::ChannelCredentials>& creds) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    plugin::Empty req, resp;
    // Dial opens a new channel for each call, so a refused Shutdown does not affect later calls.
    return plugin::GRPCController::NewStub(Dial(creds))->Shutdown(&ctx, req, &resp);
  }

  // Passes only if the health check reports SERVING and the echo call returns the word unchanged.
  void ExpectServing(const std::shared_ptr<grpc::Channel>& channel) {
    grpc::health::v1::HealthCheckResponse resp;
    grpc::Status st = CheckHealth(channel, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.status(), grpc::health::v1::HealthCheckResponse::SERVING);

    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    probe::Word word, echoed;
    word.set_text("plan");
    ASSERT_TRUE(probe::Echo::NewStub(channel)->Say(&ctx, word, &echoed).ok());
    EXPECT_EQ(echoed.text(), "plan");
  }

  // Shuts the server down through the controller and checks it ended cleanly.
  void ExpectCleanShutdown() {
    grpc::Status st = Shutdown(ShutdownCredentials());
    EXPECT_TRUE(st.ok()) << st.error_message();
    server_thread_.join();
    // A clean end means Serve returned no error and removed the socket.
    EXPECT_EQ(result_, nullptr) << result_->Text();
    EXPECT_FALSE(fs::exists(socket_path_));
  }

  TlsIdentity host_;
  std::string parent_;
  HostEnv env_;
  EchoService echo_;
  bool debug_ = false;
  std::thread server_thread_;
  common::Error result_;
  std::string socket_path_;
  std::string server_cert_pem_;
};

TEST_F(ServeTest, HostWithItsCertificateGetsInAndShutsDown) {
  auto fields = ReadHandshake(Start());
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields[0], "1");
  EXPECT_EQ(fields[1], "6");
  EXPECT_EQ(fields[2], "unix");
  EXPECT_EQ(fields[4], "grpc");
  // The certificate field carries no '=' padding. CertPemFromField adds the padding back before
  // decoding.
  EXPECT_EQ(fields[5].find('='), std::string::npos);
  ASSERT_FALSE(server_cert_pem_.empty()) << "certificate field does not decode";

  fs::path dir = fs::path(socket_path_).parent_path();
  EXPECT_EQ(dir.parent_path(), fs::path(parent_));
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // The per-run socket folder sits directly under parent_ and is open to its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto channel = Dial(HostCredentials());
  ExpectServing(channel);

  // The stdio stream stays open without sending, and ends cleanly with the server.
  grpc::ClientContext stdio_ctx;
  plugin::Empty none;
  auto stdio = plugin::GRPCStdio::NewStub(channel)->StreamStdio(&stdio_ctx, none);
  // Read blocks until the server ends the stream, so the reader runs on its own thread and counts
  // any messages it receives.
  auto stdio_end = std::async(std::launch::async, [&] {
    plugin::StdioData data;
    int got = 0;
    while (stdio->Read(&data)) ++got;
    return std::make_pair(got, stdio->Finish());
  });
  // A zero wait that times out shows the stream is still open before shutdown.
  EXPECT_EQ(stdio_end.wait_for(0s), std::future_status::timeout);

  // One the host gives up on ends there, and leaves nothing for the shutdown to wait for.
  grpc::ClientContext dropped_ctx;
  auto dropped = plugin::GRPCStdio::NewStub(channel)->StreamStdio(&dropped_ctx, none);
  // A stream the client cancels ends with CANCELLED at once. The later shutdown must still finish
  // cleanly with it gone.
  dropped_ctx.TryCancel();
  plugin::StdioData ignored;
  EXPECT_FALSE(dropped->Read(&ignored));
  EXPECT_EQ(dropped->Finish().error_code(), grpc::StatusCode::CANCELLED);

  ExpectCleanShutdown();
  ASSERT_EQ(stdio_end.wait_for(30s), std::future_status::ready);
  auto [got, status] = stdio_end.get();
  EXPECT_EQ(got, 0);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_FALSE(fs::exists(dir));
}

// Each kind of peer must fail both the health check and Shutdown. A Shutdown that got through
// would stop the server. The final ExpectServing shows that the refusals left the server running
// for the real host.
TEST_F(ServeTest, PeersWithoutTheHostsCertificateAreRefused) {
  ReadHandshake(Start());
  auto stranger = GenerateTlsIdentity();
  ASSERT_TRUE(stranger);
  grpc::SslCredentialsOptions no_cert;
  no_cert.pem_root_certs = server_cert_pem_;
  grpc::SslCredentialsOptions other_cert = no_cert;
  other_cert.pem_private_key = PrivateKeyPem(*stranger);
  other_cert.pem_cert_chain = stranger->cert_pem;
  struct Case {
    const char* name;
    std::shared_ptr<grpc::ChannelCredentials> creds;
  } cases[] = {
      {"no client certificate", grpc::SslCredentials(no_cert)},
      {"another self-signed certificate", grpc::SslCredentials(other_cert)},
      {"plaintext", grpc::InsecureChannelCredentials()},
  };
  for (const Case& c : cases) {
    grpc::health::v1::HealthCheckResponse resp;
    EXPECT_FALSE(CheckHealth(Dial(c.creds), &resp).ok()) << c.name;
    EXPECT_FALSE(Shutdown(c.creds).ok()) << c.name;
  }
  ExpectServing(Dial(HostCredentials()));
  ExpectCleanShutdown();
}

TEST_F(ServeTest, HostWithoutAutoMtlsGetsPlainGrpc) {
  // With no client certificate from the host, the certificate field is empty and plaintext is
  // used. ShutdownCredentials then also picks plaintext.
  env_.client_cert.clear();
  auto fields = ReadHandshake(Start());
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields[5], "");
  ExpectServing(Dial(grpc::InsecureChannelCredentials()));
  ExpectCleanShutdown();
}

TEST_F(ServeTest, InterruptFromTheTerminalDoesNotEndThePlugin) {
  ReadHandshake(Start());
  // Sends SIGINT to this process, which is also the one running Serve. The server must still
  // answer afterwards and then shut down normally.
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  ExpectServing(Dial(HostCredentials()));
  ExpectCleanShutdown();
}

TEST_F(ServeTest, RefusesToServeWhenTheHandshakeCannotSucceed) {
  struct Case {
    const char* name;
    void (*spoil)(HostEnv&);
    const char* says;
  } cases[] = {
      {"no cookie", [](HostEnv& e) { e.magic_cookie.reset(); }, "not meant to be run directly"},
      {"wrong cookie", [](HostEnv& e) { e.magic_cookie = "1234"; }, "not meant to be run directly"},
      {"no protocol 6", [](HostEnv& e) { e.protocol_versions = "5"; }, "only version 6"},
      {"bad client certificate", [](HostEnv& e) { e.client_cert = "garbage"; },
       "PLUGIN_CLIENT_CERT"},
      {"no socket directory", [](HostEnv& e) { e.socket_parent = "/nonexistent/dir"; },
       "/nonexistent/dir"},
  };
  // Every case starts from the good environment and spoils one field, so the spoils do not pile
  // up. Refused expects nothing printed and an error that names the cause, such as the missing
  // directory's path.
  HostEnv good = env_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = good;
    c.spoil(env_);
    common::Error err = Refused();
    ASSERT_NE(err, nullptr);
    EXPECT_NE(err->Text().find(c.says), std::string::npos) << err->Text();
  }
}

TEST_F(ServeTest, DebugModePrintsReattachInfoAndEndsOnSigterm) {
  // Only the socket parent is set: no cookie, no versions and no client certificate. Serve must
  // still run in debug mode, and debug_ makes the shutdown use plaintext.
  env_ = HostEnv{.socket_parent = parent_};  // a debugger session has no host environment
  std::string text = Start({.provider_addresses = {"registry.terraform.io/valtorra/valtorra"},
                            .debug = true});
  const std::string prefix = "TF_REATTACH_PROVIDERS='";
  size_t start = text.find(prefix);
  ASSERT_NE(start, std::string::npos) << text;
  start += prefix.size();
  // The JSON runs from the prefix up to the next single quote.
  auto reattach = nlohmann::json::parse(text.substr(start, text.find('\'', start) - start));
  auto& entry = reattach["registry.terraform.io/valtorra/valtorra"];
  // Serve runs on a thread of this process, so the reported Pid is the test's own.
  EXPECT_EQ(entry["Pid"], getpid());
  EXPECT_EQ(entry["ProtocolVersion"], 6);
  EXPECT_EQ(entry["Addr"]["Network"], "unix");
  socket_path_ = entry["Addr"]["String"];
  EXPECT_EQ(fs::path(socket_path_).parent_path().parent_path(), fs::path(parent_));

  ExpectServing(Dial(grpc::InsecureChannelCredentials()));
  // SIGTERM alone ends Serve. It must return no error and remove the socket, and TearDown then
  // finds the thread already joined.
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  server_thread_.join();
  EXPECT_EQ(result_, nullptr);
  EXPECT_FALSE(fs::exists(socket_path_));
}

// A stop signal ends the server like the host's Shutdown: the socket and its folder go
// before the process does, and the handlers from before the server are back.
TEST_F(ServeTest, StopSignalsRemoveTheSocketFolder) {
  struct Case {
    const char* name;
    bool debug;
    int signal;
  } cases[] = {
      {"SIGTERM to a plugin a host started", false, SIGTERM},
      {"SIGTERM in debug mode", true, SIGTERM},
      {"SIGINT in debug mode", true, SIGINT},
  };
  // For each case, the test records the handler in place before Start. It then checks there is one
  // folder holding plugin.sock, sends the signal and expects Serve to return no error. Finally the
  // parent must be empty and the earlier handler restored.
  const HostEnv host = env_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = c.debug ? HostEnv{.socket_parent = parent_} : host;
    struct sigaction before = {};
    // Passing null as the new action only reads the current one.
    ASSERT_EQ(sigaction(c.signal, nullptr, &before), 0);
    ASSERT_NE(Start({.debug = c.debug}), "");
    std::vector<fs::path> folders(fs::directory_iterator(parent_), fs::directory_iterator{});
    ASSERT_EQ(folders.size(), 1u);
    ASSERT_TRUE(fs::exists(folders[0] / "plugin.sock"));

    ASSERT_EQ(kill(getpid(), c.signal), 0);
    server_thread_.join();
    EXPECT_EQ(result_, nullptr) << result_->Text();
    EXPECT_TRUE(fs::is_empty(parent_)) << folders[0];
    struct sigaction after = {};
    ASSERT_EQ(sigaction(c.signal, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
  }
}

}  // namespace
}  // namespace tfplugin::transport
