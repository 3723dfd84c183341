#include "tests/secret_scan/scan.h"

#include <nlohmann/json.hpp>

#include "common/build_settings.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace secretscan {
namespace {

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool IsKeyCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

bool Searched(const std::string& secret) { return secret.size() >= kMinSecretLength; }

// The listed keys, then key-shaped text that holds none of them: a key no
// list names (one a test made up, a real one) is a leak all the same.
void Find(std::string_view text, const std::vector<std::string>& secrets, const std::string& where,
          size_t line, std::vector<Hit>& hits) {
  for (const std::string& s : secrets) {
    if (!Searched(s)) continue;
    for (size_t at = text.find(s); at != std::string_view::npos; at = text.find(s, at + 1))
      hits.push_back({where, line, Mask(s)});
  }
  for (const std::string_view prefix : {build::kLiveKeyPrefix, build::kSandboxKeyPrefix}) {
    for (size_t at = text.find(prefix); at != std::string_view::npos;
         at = text.find(prefix, at + 1)) {
      const std::string_view key = KeyShaped(text.substr(at));
      const bool listed = std::any_of(secrets.begin(), secrets.end(), [&](const std::string& s) {
        return Searched(s) && key.find(s) != std::string_view::npos;
      });
      if (!key.empty() && !listed) hits.push_back({where, line, Mask(key)});
    }
  }
}

// Drops what quotes the configuration the user wrote: the `configuration` of
// a plan in the hosts' JSON format, and the source `snippet` of a diagnostic.
void DropUserConfiguration(nlohmann::json& doc) {
  if (doc.is_object()) {
    if (doc.contains("format_version") && doc.contains("configuration")) doc.erase("configuration");
    if (auto it = doc.find("snippet"); it != doc.end() && it->is_object() && it->contains("code"))
      doc.erase(it);
    for (auto& [_, v] : doc.items()) DropUserConfiguration(v);
  } else if (doc.is_array()) {
    for (auto& v : doc) DropUserConfiguration(v);
  }
}

// A line of a human-readable diagnostic that quotes the configuration file:
// "│   12:   api_key = ...".
bool QuotesSource(std::string_view line) {
  static const std::regex quote("^\\s*(?:\xe2\x94\x82|\\|)?\\s+[0-9]+: .*");
  return std::regex_match(line.begin(), line.end(), quote);
}

bool ScanJSON(std::string_view text, const std::vector<std::string>& secrets,
              const std::string& where, size_t line, std::vector<Hit>& hits) {
  if (text.empty() || (text.front() != '{' && text.front() != '[')) return false;
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return false;
  DropUserConfiguration(doc);
  Find(doc.dump(), secrets, where, line, hits);
  return true;
}

}  // namespace

std::string_view KeyShaped(std::string_view text) {
  for (const std::string_view prefix : {build::kLiveKeyPrefix, build::kSandboxKeyPrefix}) {
    if (!text.starts_with(prefix)) continue;
    size_t end = prefix.size();
    while (end < text.size() && IsKeyCharacter(text[end])) ++end;
    return end > prefix.size() ? text.substr(0, end) : std::string_view();
  }
  return {};
}

std::string Mask(std::string_view secret) {
  return std::string(secret.substr(0, std::min<size_t>(secret.size(), 9))) + "... (" +
         std::to_string(secret.size()) + " characters)";
}

std::vector<Hit> ScanText(std::string_view text, const std::vector<std::string>& secrets,
                          const std::string& where) {
  std::vector<Hit> hits;
  if (ScanJSON(text, secrets, where, 1, hits)) return hits;
  size_t number = 0;
  for (size_t begin = 0; begin < text.size();) {
    size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(begin, end - begin);
    ++number;
    if (!QuotesSource(line) && !ScanJSON(line, secrets, where, number, hits))
      Find(line, secrets, where, number, hits);
    begin = end + 1;
  }
  return hits;
}

std::vector<Hit> ScanTree(const fs::path& root, const std::vector<std::string>& secrets,
                          size_t& files) {
  std::vector<Hit> hits;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return hits;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->path().filename() == kSecretsFile) continue;
    ++files;
    for (Hit& h : ScanText(Slurp(it->path()), secrets, it->path().string()))
      hits.push_back(std::move(h));
  }
  return hits;
}

std::vector<std::string> ListedSecrets(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return {};
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->path().filename() != kSecretsFile) continue;
    std::istringstream in(Slurp(it->path()));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.insert(line);
  }
  return {out.begin(), out.end()};
}

}  // namespace secretscan
