#include "tfplugin/handshake.h"

#include <cstdint>
#include <cstdlib>

#include "common/json.h"

namespace tfplugin::transport {
namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

HostEnv ReadHostEnv() {
  HostEnv env;
  if (const char* cookie = std::getenv(std::string(kMagicCookieKey).c_str())) {
    env.magic_cookie = cookie;
  }
  env.protocol_versions = Getenv("PLUGIN_PROTOCOL_VERSIONS");
  env.socket_parent = Getenv("PLUGIN_UNIX_SOCKET_DIR");
  if (env.socket_parent.empty()) env.socket_parent = Getenv("TMPDIR");
  if (env.socket_parent.empty()) env.socket_parent = "/tmp";
  env.client_cert = Getenv("PLUGIN_CLIENT_CERT");
  return env;
}

common::Error CheckMagicCookie(const std::optional<std::string>& cookie) {
  if (cookie && *cookie == kMagicCookieValue) return nullptr;
  return common::NewError(
      "This program is a plugin for Terraform and OpenTofu and is not meant to be run "
      "directly. Run terraform or tofu instead; they start the plugins a configuration "
      "needs by themselves.");
}

std::expected<int, common::Error> PickProtocolVersion(std::string_view offered) {
  if (Trim(offered).empty()) return kProtocolVersion;
  std::string_view rest = offered;
  while (true) {
    size_t comma = rest.find(',');
    if (Trim(rest.substr(0, comma)) == std::to_string(kProtocolVersion)) return kProtocolVersion;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return std::unexpected(common::NewError(
      "The host offers plugin protocol versions " + std::string(offered) +
      " but this provider speaks only version " + std::to_string(kProtocolVersion) +
      ". Use Terraform 1.0 or later, or OpenTofu."));
}

std::string Base64NoPad(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t left = bytes.size() - i;
  if (left == 1) {
    uint32_t v = byte(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
  } else if (left == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

std::string HandshakeLine(std::string_view socket_path, std::string_view server_cert_b64) {
  return std::to_string(kCoreProtocolVersion) + "|" + std::to_string(kProtocolVersion) +
         "|unix|" + std::string(socket_path) + "|grpc|" + std::string(server_cert_b64) + "\n";
}

std::string DebugAttachText(const std::vector<std::string>& provider_addresses, long pid,
                            std::string_view socket_path) {
  const std::string entry = R"({"Protocol":"grpc","ProtocolVersion":)" +
                            std::to_string(kProtocolVersion) + R"(,"Pid":)" + std::to_string(pid) +
                            R"(,"Test":true,"Addr":{"Network":"unix","String":)" +
                            common::JSONString(socket_path) + "}}";
  std::string reattach = "{";
  for (const std::string& address : provider_addresses) {
    if (reattach.size() > 1) reattach += ",";
    reattach += common::JSONString(address) + ":" + entry;
  }
  reattach += "}";
  return "Provider started. To attach Terraform CLI, set the TF_REATTACH_PROVIDERS "
         "environment variable with the following:\n\n\tTF_REATTACH_PROVIDERS='" +
         reattach + "'\n\n";
}

}  // namespace tfplugin::transport
