// The pieces of the go-plugin handshake that do not need a server: what the
// host's environment says, and what the plugin prints back.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tfplugin::transport {

inline constexpr std::string_view kMagicCookieKey = "TF_PLUGIN_MAGIC_COOKIE";
// Terraform's and OpenTofu's fixed cookie: proves the host started us.
inline constexpr std::string_view kMagicCookieValue =
    "d602bf8f470bc67ca7faa0386276bbdd4330efaf76d1a219cb4d6991ca9872b2";
inline constexpr int kCoreProtocolVersion = 1;
inline constexpr int kProtocolVersion = 6;

// What the host passes through the environment.
struct HostEnv {
  std::optional<std::string> magic_cookie;  // TF_PLUGIN_MAGIC_COOKIE
  std::string protocol_versions;            // PLUGIN_PROTOCOL_VERSIONS, e.g. "5,6"
  std::string socket_parent;                // PLUGIN_UNIX_SOCKET_DIR, else TMPDIR, else /tmp
  std::string client_cert;                  // PLUGIN_CLIENT_CERT (PEM); empty without AutoMTLS
};

HostEnv ReadHostEnv();

// Null when `cookie` is the host's cookie; otherwise an error for a human who
// ran the binary by hand.
[[nodiscard]] common::Error CheckMagicCookie(const std::optional<std::string>& cookie);

// Picks protocol 6 from the comma-separated versions the host offers. Hosts that
// offer nothing predate version negotiation and get 6 as well.
[[nodiscard]] std::expected<int, common::Error> PickProtocolVersion(std::string_view offered);

// Standard base64 alphabet with the '=' padding left off, as the host decodes
// the certificate field.
std::string Base64NoPad(std::string_view bytes);

// The one line the host reads from stdout, with its newline.
std::string HandshakeLine(std::string_view socket_path, std::string_view server_cert_b64);

// What debug mode prints: how to point Terraform at this process, under each of its addresses.
std::string DebugAttachText(const std::vector<std::string>& provider_addresses, long pid,
                            std::string_view socket_path);

}  // namespace tfplugin::transport
