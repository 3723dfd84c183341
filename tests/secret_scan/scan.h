// The scan of the tests' output for the API keys they use: whatever a host
// run printed, logged, planned or stored, and ctest's own log. Only the
// configuration the user wrote may hold a key, and the harness keeps that out
// of what it records.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace secretscan {

namespace fs = std::filesystem;

// One key found where it must not be. `secret` is masked, so that the
// report, which ctest logs too, never repeats the key.
struct Hit {
  std::string where;   // file, or what the text was
  size_t line = 0;     // from 1
  std::string secret;  // masked
};

// The file of an artifacts directory that lists the keys a test used, one a
// line; the scan reads it and never scans it.
inline constexpr std::string_view kSecretsFile = "secrets.list";

// The first few characters of a key and its length, never the whole key.
std::string Mask(std::string_view secret);

// Every place in `text` where one of `secrets` occurs, or text shaped like a
// key that none of them is (KeyShaped), but in what quotes the configuration
// the user wrote: the `configuration` of a plan in the hosts' JSON format, the
// source snippet of a diagnostic (JSON or text).
std::vector<Hit> ScanText(std::string_view text, const std::vector<std::string>& secrets,
                          const std::string& where);

// ScanText over every regular file under `root` (recursively) but the
// secrets lists. `files` counts the files scanned.
std::vector<Hit> ScanTree(const fs::path& root, const std::vector<std::string>& secrets,
                          size_t& files);

// The keys listed in the secrets files under `root`.
std::vector<std::string> ListedSecrets(const fs::path& root);

// Keys shorter than this are refused as secrets: they would match ordinary text.
inline constexpr size_t kMinSecretLength = 8;

// The key-shaped text at the start of `text`: a production or sandbox key
// prefix of the build ("vt_live_", "vt_test_") and at least one of the
// characters keys are made of after it. Empty when there is none: a prefix
// alone, as descriptions write it ("`vt_test_` key", "vt_live_..."), is no key.
std::string_view KeyShaped(std::string_view text);

}  // namespace secretscan
