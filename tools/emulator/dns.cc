#include "tools/emulator/dns.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

#include "tools/emulator/wire.h"

namespace valtorra::emulator {
namespace {

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

bool IsHostName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  std::stringstream labels(name);
  std::string label;
  size_t count = 0;
  while (std::getline(labels, label, '.')) {
    ++count;
    if (label.empty() || label.size() > 63) return false;
    if (label == "*") continue;
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    }
  }
  return count > 0 && name.back() != '.';
}

namespace {

std::string FullName(const std::string& zone, const std::string& given) {
  std::string name = Lower(Trim(given));
  if (name.empty() || name == "@") return zone + ".";
  const bool absolute = name.back() == '.';
  if (absolute) name.pop_back();
  if (name != zone && !EndsWith(name, "." + zone)) {
    if (absolute) Invalid("name", "The name " + given + " is not in the zone " + zone + ".");
    name += "." + zone;
  }
  if (!IsHostName(name)) Invalid("name", "The name " + given + " is not a valid DNS name.");
  return name + ".";
}

std::string HostTarget(const std::string& given) {
  std::string host = Lower(Trim(given));
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (!IsHostName(host)) Invalid("value", "The value " + given + " is not a valid host name.");
  return host + ".";
}

std::string Address(int family, const std::string& given) {
  unsigned char buf[16];
  const std::string text = Trim(given);
  if (inet_pton(family, text.c_str(), buf) != 1) {
    Invalid("value", "The value " + given + " is not an IPv" + (family == AF_INET ? "4" : "6") +
                         " address.");
  }
  char out[INET6_ADDRSTRLEN];
  inet_ntop(family, buf, out, sizeof out);
  return out;
}

std::vector<std::string> Words(const std::string& s) {
  std::stringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool IsNumber(const std::string& s, int64_t max) {
  if (s.empty() || s.size() > 6) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return std::stoll(s) <= max;
}

std::string Value(const std::string& type, const std::string& given) {
  if (type == "A") return Address(AF_INET, given);
  if (type == "AAAA") return Address(AF_INET6, given);
  if (type == "CNAME" || type == "MX" || type == "NS") return HostTarget(given);
  if (type == "TXT") {
    if (given.empty() || given.size() > 4000) {
      Invalid("value", "A TXT value holds 1 to 4000 characters.");
    }
    if (given.size() >= 2 && given.front() == '"' && given.back() == '"') return given;
    return "\"" + given + "\"";
  }
  const std::vector<std::string> words = Words(Lower(given));
  if (type == "SRV") {
    // Only trimmed, spaced and lower-cased: the target keeps the dot it was given or not.
    const bool ok = words.size() == 3 && IsNumber(words[0], 65535) && IsNumber(words[1], 65535) &&
                    IsHostName(words[2].back() == '.' ? words[2].substr(0, words[2].size() - 1)
                                                      : words[2]);
    if (!ok) Invalid("value", "An SRV value is \"weight port target\".");
    return words[0] + " " + words[1] + " " + words[2];
  }
  // CAA: the tag in lower case, its value as given.
  const std::string text = Trim(given);
  const size_t gap = text.find_first_of(" \t");
  const std::string tag = Lower(text.substr(0, gap));
  if (gap == std::string::npos || (tag != "issue" && tag != "issuewild" && tag != "iodef")) {
    Invalid("value", "A CAA value is \"tag value\" with the tag issue, issuewild or iodef.");
  }
  return tag + " " + Trim(text.substr(gap));
}

}  // namespace

DnsRecord SpellRecord(const std::string& zone, const json& input) {
  DnsRecord r;
  std::string type = Trim(NeedString(input, "type"));
  for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const std::vector<std::string> kTypes = {"A",  "AAAA", "CNAME", "MX",
                                                   "TXT", "NS",  "SRV",  "CAA"};
  if (std::find(kTypes.begin(), kTypes.end(), type) == kTypes.end()) {
    Invalid("type", "The record type " + type + " cannot be managed through the API.");
  }
  r.type = type;
  r.name = FullName(zone, NeedString(input, "name"));
  r.value = Value(type, NeedString(input, "value"));
  r.ttl = OptInt(input, "ttl").value_or(14400);
  if (r.ttl < 60 || r.ttl > 604800) Invalid("ttl", "ttl must be from 60 to 604800 seconds.");
  r.priority = OptInt(input, "priority").value_or(0);
  if (r.priority < 0 || r.priority > 65535) {
    Invalid("priority", "priority must be from 0 to 65535.");
  }
  if (type == "CAA" && r.priority != 0 && r.priority != 128) {
    Invalid("priority", "The flag of a CAA record is 0 or 128.");
  }
  return r;
}

}  // namespace valtorra::emulator
