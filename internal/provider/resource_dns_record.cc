#include "internal/provider/resource_dns_record.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/build_settings.h"
#include "common/unicode.h"
#include "internal/provider/helpers.h"
#include "internal/provider/services.h"

namespace provider {

namespace {

using tfplugin::Diagnostics;

constexpr int64_t kDefaultTTL = 14400;
constexpr int64_t kDefaultPriority = 0;
constexpr int64_t kMinTTL = 60;
constexpr int64_t kMaxTTL = 604800;
constexpr int64_t kMaxPriority = 65535;
constexpr std::string_view kExampleDomain = "example.com";

// ---- the comparisons ----

// The name relative to the zone of `domain`, "@" for the zone itself.
std::string normalName(std::string_view name, std::string_view domain) {
  std::string n = common::ToLower(common::TrimSpace(name));
  if (n.ends_with('.')) n.pop_back();
  const std::string zone = common::ToLower(domain);
  if (n.empty() || n == zone) return "@";
  const std::string suffix = "." + zone;
  if (n.ends_with(suffix)) return n.substr(0, n.size() - suffix.size());
  return n;
}

// ---- the API's spelling ----
//
// The API trims what it is given, lower-cases host names and writes them with
// a final dot, writes addresses in their canonical form, puts TXT text in
// double quotes, and collapses the white space between the fields of SRV and
// CAA values. Two values it writes alike are one record to it; two it writes
// differently are two records, whatever they look like.

constexpr std::string_view kBlank = " \t\r\n\f\v";

std::string_view trimBlank(std::string_view s) {
  const size_t first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t i = s.find_first_not_of(kBlank); i != std::string_view::npos;
       i = s.find_first_not_of(kBlank, i)) {
    const size_t end = std::min(s.find_first_of(kBlank, i), s.size());
    out.push_back(s.substr(i, end - i));
    i = end;
  }
  return out;
}

// Dot-separated labels of letters, digits, '-' and '_' ('*' as a whole label), at most 63
// bytes a label and 253 in all, no final dot.
bool isHostName(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.ends_with('.')) return false;
  for (size_t i = 0; i <= name.size();) {
    const size_t dot = std::min(name.find('.', i), name.size());
    const std::string_view label = name.substr(i, dot - i);
    if (label.empty() || label.size() > 63) return false;
    if (label != "*" && !std::all_of(label.begin(), label.end(), [](unsigned char ch) {
          return std::isalnum(ch) || ch == '-' || ch == '_';
        }))
      return false;
    i = dot + 1;
  }
  return true;
}

std::optional<std::string> apiAddress(int family, std::string_view given) {
  const std::string_view text = trimBlank(given);
  // inet_pton stops at a NUL, which would make "192.0.2.1\0junk" an address.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  unsigned char buf[16];
  if (inet_pton(family, s.c_str(), buf) != 1) return std::nullopt;
  char out[INET6_ADDRSTRLEN];
  if (inet_ntop(family, buf, out, sizeof out) == nullptr) return std::nullopt;
  return std::string(out);
}

std::optional<std::string> apiHost(std::string_view given) {
  std::string host = lowerASCII(trimBlank(given));
  if (host.ends_with('.')) host.pop_back();
  if (!isHostName(host)) return std::nullopt;
  return host + ".";
}

bool isPortNumber(std::string_view s) {
  if (s.empty() || s.size() > 6) return false;
  if (!std::all_of(s.begin(), s.end(), [](unsigned char ch) { return std::isdigit(ch); }))
    return false;
  return std::stoll(std::string(s)) <= kMaxPriority;
}

std::optional<std::string> apiSRV(std::string_view given) {
  const std::string low = lowerASCII(given);
  const std::vector<std::string_view> w = words(low);
  if (w.size() != 3 || !isPortNumber(w[0]) || !isPortNumber(w[1])) return std::nullopt;
  std::string_view target = w[2];
  if (target.ends_with('.')) target.remove_suffix(1);
  if (!isHostName(target)) return std::nullopt;
  // The target keeps the final dot it was given or not.
  return std::string(w[0]) + " " + std::string(w[1]) + " " + std::string(w[2]);
}

std::optional<std::string> apiCAA(std::string_view given) {
  const std::string_view text = trimBlank(given);
  const size_t gap = text.find_first_of(" \t");
  if (gap == std::string_view::npos) return std::nullopt;
  const std::string tag = lowerASCII(text.substr(0, gap));
  if (tag != "issue" && tag != "issuewild" && tag != "iodef") return std::nullopt;
  // The tag in lower case; its value as given, capitals included.
  return tag + " " + std::string(trimBlank(text.substr(gap)));
}

bool isHostType(std::string_view t) { return t == "MX" || t == "NS" || t == "CNAME"; }

// A value without capitals, quotes, final dots or runs of white space: a look-alike differs
// from a record at most in these.
std::string looseValue(std::string_view v) {
  std::string out;
  const std::string low = lowerASCII(v);
  for (std::string_view w : words(low)) {
    while (w.starts_with('"')) w.remove_prefix(1);
    while (w.ends_with('"') || w.ends_with('.')) w.remove_suffix(1);
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// ---- private state ----
//
// The record as this resource last sent or saw it, so that a record whose id is gone is
// taken again only when the zone holds exactly that. `unclear` marks a write whose outcome
// is not known.

struct kept {
  recordContent content;
  bool unclear = false;
  std::vector<std::string> before;  // the zone's ids before that write: none of them is ours
};

std::string privateOf(const kept& k) {
  const recordContent& c = k.content;
  nlohmann::json j = {{"record",
                       {{"name", c.Name},
                        {"type", c.Type},
                        {"value", c.Value},
                        {"ttl", c.TTL},
                        {"priority", c.Priority}}}};
  if (k.unclear) j["unclear"] = true;
  if (!k.before.empty()) j["before"] = k.before;
  return j.dump();
}

// What the private state keeps; none when it keeps nothing readable (an older state, or a
// host that lost it).
std::optional<kept> keptIn(const std::string& priv) {
  if (priv.empty()) return std::nullopt;
  const nlohmann::json j = nlohmann::json::parse(priv, nullptr, false);
  if (!j.is_object() || !j.contains("record") || !j["record"].is_object()) return std::nullopt;
  const nlohmann::json& r = j["record"];
  auto text = [&](const char* k) -> std::optional<std::string> {
    if (!r.contains(k) || !r[k].is_string()) return std::nullopt;
    return r[k].get<std::string>();
  };
  auto number = [&](const char* k) -> std::optional<int64_t> {
    if (!r.contains(k) || !r[k].is_number_integer()) return std::nullopt;
    return r[k].get<int64_t>();
  };
  const auto name = text("name"), type = text("type"), value = text("value");
  const auto ttl = number("ttl"), priority = number("priority");
  if (!name || !type || !value || !ttl || !priority) return std::nullopt;
  kept k{{*name, *type, *value, *ttl, *priority}, false, {}};
  k.unclear = j.contains("unclear") && j["unclear"] == true;
  if (auto b = j.find("before"); b != j.end() && b->is_array())
    for (const auto& id : *b)
      if (id.is_string()) k.before.push_back(id.get<std::string>());
  return k;
}

// What the resource last sent or saw: the private state's, else the state's own content.
kept keptFor(const dnsRecordModel& m, const std::string& priv) {
  if (auto k = keptIn(priv)) return *k;
  return {contentOf(m), false, {}};
}

std::vector<std::string> idsOf(const std::vector<client::DNSRecord>& zone) {
  std::vector<std::string> out;
  out.reserve(zone.size());
  for (const client::DNSRecord& r : zone) out.push_back(r.ID);
  return out;
}

bool listed(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::string describe(const client::DNSRecord& r) {
  return r.ID + " (" + r.Name + " " + r.Type + " " + quoteShort(r.Value) +
         ", ttl " + std::to_string(r.TTL) + ", priority " + std::to_string(r.Priority) + ")";
}

// ---- plan-time checks ----

// Why the API would refuse `name` in the zone of `domain` (empty domain: not known yet);
// empty when it would not.
std::string nameProblem(std::string_view given, std::string_view domain) {
  std::string name = lowerASCII(trimBlank(given));
  if (name.empty() || name == "@") return "";
  const bool absolute = name.ends_with('.');
  if (absolute) name.pop_back();
  const std::string zone = lowerASCII(trimBlank(domain));
  const bool inZone = !zone.empty() && (name == zone || name.ends_with("." + zone));
  if (!isHostName(name))
    return "The name " + quoteShort(given) +
           " is not a DNS name: labels of letters, digits, '-' and '_' (or '*') separated by dots.";
  // The name in full is a DNS name too; caught here, a replacement is refused before its
  // predecessor is deleted.
  const std::string full = zone.empty() || inZone || absolute ? name : name + "." + zone;
  if (!isHostName(full))
    return "The name " + quoteShort(given) + " in the zone of " + zone + " makes a full name of " +
           std::to_string(full.size()) +
           " characters: a DNS name holds at most 253, and at most 63 between two dots.";
  // A relative name is the API's to put under the zone, dots and all (_acme-challenge.www).
  if (zone.empty() || inZone || !absolute) return "";
  return "The name " + quoteShort(given) + " is not in the zone of " + zone +
         ". Write it relative to the zone, or in full ending in ." + zone + ".";
}

// Why the API would refuse `value` for a record of `type` (in capitals); empty when it would
// not.
std::string valueProblem(std::string_view type, std::string_view value) {
  if (apiValue(type, value)) return "";
  const std::string v = quoteShort(value);
  if (type == "A") return "The value " + v + " of an A record is not an IPv4 address.";
  if (type == "AAAA") return "The value " + v + " of an AAAA record is not an IPv6 address.";
  if (isHostType(type))
    return "The value " + v + " of a " + std::string(type) + " record is not a host name.";
  if (type == "TXT") return "The value of a TXT record cannot be empty.";
  if (type == "SRV")
    return "The value " + v +
           " of an SRV record is not \"weight port target\": two numbers from 0 to 65535 and a "
           "host name.";
  if (type == "CAA")
    return "The value " + v +
           " of a CAA record is not \"tag value\" with the tag issue, issuewild or iodef.";
  return "";
}

// ---- plan modifiers ----

// The attribute `name` of a whole object value, as text; empty when it is not
// a known string.
std::string_view textOf(const tfplugin::Value& object, std::string_view name) {
  const tfplugin::Value* v = object.Get(name);
  if (v == nullptr || v->kind() != tfplugin::Value::Kind::String) return {};
  return v->AsString();
}

// An update of the same record: neither `domain` nor `type` changes (they
// replace it, and a new record takes the configured spelling).
bool updatesSameRecord(const tfplugin::PlanModifyRequest& req) {
  if (req.State.IsNull() || req.Plan.IsNull()) return false;
  for (std::string_view key : {"domain", "type"}) {
    const tfplugin::Value *planned = req.Plan.Get(key), *prior = req.State.Get(key);
    if (planned == nullptr || prior == nullptr || !planned->IsKnown() || !(*planned == *prior))
      return false;
  }
  return req.PlanValue.IsKnown() && req.StateValue.IsKnown();
}

// Plans the state's spelling of an attribute when the configured one means
// the same (an import stores the API's spelling, which users rarely write).
// The hosts take a planned value equal to the prior one as the provider's
// judgement that the two are equivalent.
class keepSameSpelling : public tfplugin::PlanModifier {
 public:
  using Same = bool (*)(const tfplugin::PlanModifyRequest&);
  keepSameSpelling(std::string description, Same same)
      : description_(std::move(description)), same_(same) {}

  std::string Description() const override { return description_; }
  std::string MarkdownDescription() const override { return description_; }
  void PlanModify(const tfplugin::PlanModifyRequest& req,
                  tfplugin::PlanModifyResponse& resp) const override {
    if (!updatesSameRecord(req) || req.PlanValue == req.StateValue) return;
    if (same_(req)) resp.PlanValue = req.StateValue;
  }

 private:
  std::string description_;
  Same same_;
};

bool sameNameAsState(const tfplugin::PlanModifyRequest& req) {
  return sameRecordName(req.PlanValue.AsString(), req.StateValue.AsString(),
                        textOf(req.State, "domain"));
}

bool sameValueAsState(const tfplugin::PlanModifyRequest& req) {
  return sameRecordValue(textOf(req.State, "type"), req.PlanValue.AsString(),
                         req.StateValue.AsString());
}

// The same domain in another spelling (capitals, one final dot) names the same zone, and
// must not replace the record; it runs before the replacement rule.
class sameDomain : public tfplugin::PlanModifier {
 public:
  std::string Description() const override {
    return "keeps the state's spelling of the same domain name";
  }
  std::string MarkdownDescription() const override { return Description(); }
  void PlanModify(const tfplugin::PlanModifyRequest& req,
                  tfplugin::PlanModifyResponse& resp) const override {
    if (req.State.IsNull() || req.Plan.IsNull() || !req.PlanValue.IsKnown() ||
        !req.StateValue.IsKnown() || req.PlanValue == req.StateValue)
      return;
    if (sameHostName(trimBlank(req.PlanValue.AsString()), trimBlank(req.StateValue.AsString())))
      resp.PlanValue = req.StateValue;
  }
};

// ---- operations ----

// The API refused the request outright (4xx): it made nothing. Any other
// failure (transport, time-out, 5xx, an answer that does not decode) leaves
// open whether the record was made.
bool clearRefusal(const common::Error& err) {
  const auto* e = common::As<client::APIError>(err);
  return e != nullptr && e->Status >= 400 && e->Status < 500;
}

void warnFoundAfterUnclearAnswer(Diagnostics& diags, const client::DNSRecord& r,
                                 const common::Error& err, bool created) {
  diags.AddWarning("DNS record found after an unclear answer",
                   std::string("The API gave no clear answer to the ") +
                       (created ? "creation" : "change") + " of the record (" +
                       (err ? err->Text() : std::string()) +
                       "), but the zone now holds exactly the record sent, with id " + r.ID +
                       ". It is saved as this resource instead of being " +
                       (created ? "created a second time." : "lost from the state."));
}

void warnSeveralNew(Diagnostics& diags, const std::vector<client::DNSRecord>& copies) {
  std::string list;
  for (const client::DNSRecord& r : copies) list += (list.empty() ? "" : "; ") + describe(r);
  diags.AddWarning("DNS record not taken",
                   "The API gave no clear answer to the creation of the record, and the zone now "
                   "holds several new records exactly like it: " +
                       list +
                       ". Any of them may be someone else's, so none is taken, and none is "
                       "deleted. Import the one that is this record by its id (domain/id).");
}

void warnOutcomeUnknown(Diagnostics& diags, const common::Error& err, const common::Error& read,
                        bool created) {
  diags.AddWarning(
      created ? "DNS record creation not confirmed" : "DNS record change not confirmed",
      std::string("The API gave no clear answer to the ") + (created ? "creation" : "change") +
          " of the record (" + (err ? err->Text() : std::string()) +
          "), and the zone could not be read to see whether it was made (" +
          (read ? read->Text() : std::string()) +
          "). The resource is saved as sent; the next refresh looks for exactly this record "
          "in the zone and keeps it, or drops it from the state so that the next apply " +
          (created ? "creates it." : "makes the change again."));
}

// A change may have been made although its answer was lost: a repeat of the
// PUT then finds the old id gone (404), since a new value gives a new id.
bool changeMayHaveHappened(const common::Error& err) {
  return !clearRefusal(err) || client::IsNotFound(err);
}

// The error of a creation the API refused; a record that exists already is named, with
// the way to take it under management.
void createError(Diagnostics& diags, const common::Error& err, const std::string& domain) {
  const auto* e = common::As<client::APIError>(err);
  std::string id;
  if (e != nullptr && e->Code == "record_exists" && e->Details && e->Details->contains("id") &&
      (*e->Details)["id"].is_string())
    id = (*e->Details)["id"].get<std::string>();
  if (id.empty()) return apiError(diags, "Could not create the DNS record", err);
  const std::string importID = client::NormalizeDomain(domain) + "/" + id;
  diags.AddError("Could not create the DNS record",
                 err->Text() + "\n\nThe zone already holds this record, with id " + id +
                     ". To manage it with this resource, import it: terraform import "
                     "<resource address> " +
                     importID + " (or an import block with id = \"" + importID + "\").");
}

// Why the parts of an import id can name no record; empty when they may.
std::string importIDProblem(const std::string& domain, const std::string& id) {
  if (const std::string problem = domainNameProblem(common::ToLower(domain)); !problem.empty())
    return "the domain " + quoteShort(domain) + " is not a domain name: " + problem;
  if (std::any_of(id.begin(), id.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; }))
    return "the record id " + quoteShort(id) + " holds a space or a control character";
  if (id.size() > 255) return "the record id " + quoteShort(id) + " is longer than any record id";
  return "";
}

// Domain and record id of an import id: split at the first "/", a second one
// belongs to the id. None when either part is empty.
std::optional<std::pair<std::string, std::string>> splitImportID(const std::string& importID) {
  const size_t slash = importID.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == importID.size())
    return std::nullopt;
  return std::pair{importID.substr(0, slash), importID.substr(slash + 1)};
}

// A record named in an import id rather than by its id: domain/name/type[/value].
struct namedRecord {
  std::string name;
  std::string type;
  std::optional<std::string> value;  // the value, with any "/" it holds; none when not given
};

// The types of the API's records, in capitals; SOA too, so that naming it says why it cannot
// be imported.
constexpr std::array<std::string_view, 9> kRecordTypes = {"A",  "AAAA", "CNAME", "MX", "TXT",
                                                          "NS", "SRV",  "CAA",   "SOA"};

// What follows the domain in an import id, read as name/type[/value]; none when it is not of
// that shape (its second part no record type), so that it can only be a record id.
std::optional<namedRecord> namedIn(std::string_view rest) {
  const size_t first = rest.find('/');
  if (first == std::string_view::npos || first == 0) return std::nullopt;
  const size_t second = rest.find('/', first + 1);
  const std::string_view type =
      rest.substr(first + 1, second == std::string_view::npos ? second : second - first - 1);
  const bool known = std::any_of(kRecordTypes.begin(), kRecordTypes.end(),
                                 [&](std::string_view t) { return common::EqualFold(t, type); });
  if (!known) return std::nullopt;
  namedRecord out{std::string(rest.substr(0, first)), common::ToUpper(type), std::nullopt};
  if (second != std::string_view::npos && second + 1 < rest.size())
    out.value = std::string(rest.substr(second + 1));
  return out;
}

// Why a name and value of an import id can name no record; empty when they may. A value may
// hold spaces (TXT text); no part holds a control character, which no terminal sends.
std::string namedRecordProblem(const std::string& domain, const namedRecord& n) {
  if (const std::string problem = domainNameProblem(common::ToLower(domain)); !problem.empty())
    return "the domain " + quoteShort(domain) + " is not a domain name: " + problem;
  if (std::any_of(n.name.begin(), n.name.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; }))
    return "the name " + quoteShort(n.name) + " holds a space or a control character";
  const std::string& v = n.value.value_or("");
  if (std::any_of(v.begin(), v.end(), [](unsigned char c) { return c < ' ' || c == 0x7f; }))
    return "the value " + quoteShort(v) + " holds a control character";
  return "";
}

// The records of `zone` that `n` names: its name and type in the API's spelling or the user's,
// its value (when given) compared as the resource compares values. Read-only ones included.
std::vector<const client::DNSRecord*> recordsNamed(const std::vector<client::DNSRecord>& zone,
                                                   std::string_view domain, const namedRecord& n) {
  std::vector<const client::DNSRecord*> out;
  for (const client::DNSRecord& r : zone)
    if (common::EqualFold(r.Type, n.type) && sameRecordName(r.Name, n.name, domain) &&
        (!n.value || sameRecordValue(r.Type, r.Value, *n.value)))
      out.push_back(&r);
  return out;
}

// The one record `n` names, preferring the records that can be imported: a read-only one is
// returned only when nothing else matches, for its own error. Otherwise an error naming the
// matches, or saying that none matches.
const client::DNSRecord* recordNamed(const std::vector<client::DNSRecord>& zone,
                                     const std::string& domain, const namedRecord& n,
                                     Diagnostics& diags) {
  const std::vector<const client::DNSRecord*> all =
      recordsNamed(zone, client::NormalizeDomain(domain), n);
  std::vector<const client::DNSRecord*> editable;
  for (const client::DNSRecord* r : all)
    if (!r->ReadOnly) editable.push_back(r);
  if (editable.size() == 1) return editable.front();
  if (editable.empty() && !all.empty()) return all.front();
  const std::string what = "named " + quoteShort(n.name) + " of type " + n.type +
                           (n.value ? " with the value " + quoteShort(*n.value) : "");
  if (editable.empty()) {
    diags.AddError("Record not found",
                   "No record of the zone of " + domain + " is " + what + ".");
    return nullptr;
  }
  std::string list;
  for (const client::DNSRecord* r : editable) list += "\n  " + describe(*r);
  diags.AddError("Several records match",
                 "The zone of " + domain + " holds " + std::to_string(editable.size()) +
                     " records " + what + ":" + list + "\nImport one by its id (" +
                     client::NormalizeDomain(domain) + "/" + editable.front()->ID +
                     ")" + (n.value ? "." : ", or add its value (domain/name/type/value)."));
  return nullptr;
}

}  // namespace

// ---- matching ----

std::optional<std::string> apiValue(std::string_view type, std::string_view value) {
  if (type == "A") return apiAddress(AF_INET, value);
  if (type == "AAAA") return apiAddress(AF_INET6, value);
  if (isHostType(type)) return apiHost(value);
  if (type == "TXT") {
    if (value.empty()) return std::nullopt;
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      return std::string(value);
    return "\"" + std::string(value) + "\"";
  }
  if (type == "SRV") return apiSRV(value);
  if (type == "CAA") return apiCAA(value);
  return std::nullopt;
}

bool sameRecordName(std::string_view a, std::string_view b, std::string_view domain) {
  return normalName(a, domain) == normalName(b, domain);
}

bool sameRecordValue(std::string_view type, std::string_view a, std::string_view b) {
  if (a == b) return true;
  const std::string t = common::ToUpper(type);
  const auto x = apiValue(t, a), y = apiValue(t, b);
  return x && y && *x == *y;
}

recordContent contentOf(const dnsRecordModel& m) {
  return {m.Name.ValueString(), common::ToUpper(m.Type.ValueString()), m.Value.ValueString(),
          m.TTL.ValueInt64(), m.Priority.ValueInt64()};
}

recordContent contentOf(const client::DNSRecord& r) {
  return {r.Name, r.Type, r.Value, r.TTL, r.Priority};
}

bool holdsExactly(const client::DNSRecord& r, const recordContent& want, std::string_view domain) {
  return !r.ReadOnly && common::ToUpper(r.Type) == common::ToUpper(want.Type) &&
         sameRecordName(r.Name, want.Name, domain) &&
         sameRecordValue(r.Type, r.Value, want.Value) && r.TTL == want.TTL &&
         r.Priority == want.Priority;
}

zoneMatch findRecord(const std::vector<client::DNSRecord>& zone, const dnsRecordModel& m,
                     const recordContent& want, const std::vector<std::string>& notOurs) {
  zoneMatch out;
  const std::string& id = m.ID.IsNull() || m.ID.IsUnknown() ? std::string() : m.ID.ValueString();
  if (!id.empty()) {
    for (const client::DNSRecord& r : zone)
      if (r.ID == id) {
        out.record = &r;
        return out;
      }
  }
  const std::string& domain = m.Domain.ValueString();
  std::vector<const client::DNSRecord*> exact;
  for (const client::DNSRecord& r : zone)
    if (holdsExactly(r, want, domain) && !listed(notOurs, r.ID)) exact.push_back(&r);
  // Of several, any may be another's: none is taken.
  if (exact.size() == 1) {
    out.record = exact[0];
    return out;
  }
  out.lookAlikes = exact;
  const std::string loose = looseValue(want.Value);
  for (const client::DNSRecord& r : zone) {
    if (r.ReadOnly || common::ToUpper(r.Type) != common::ToUpper(want.Type) ||
        !sameRecordName(r.Name, want.Name, domain) || looseValue(r.Value) != loose ||
        std::find(exact.begin(), exact.end(), &r) != exact.end())
      continue;
    out.lookAlikes.push_back(&r);
  }
  return out;
}

client::DNSRecordInput input(const dnsRecordModel& m) {
  return {.Name = m.Name.ValueString(),
          .Type = common::ToUpper(m.Type.ValueString()),
          .Value = m.Value.ValueString(),
          .TTL = m.TTL.ValueInt64(),
          .Priority = m.Priority.ValueInt64()};
}

// ---- the resource ----

std::unique_ptr<tfplugin::Resource> NewDNSRecordResource() {
  return std::make_unique<dnsRecordResource>();
}

void dnsRecordResource::Metadata(const tfplugin::MetadataRequest& req,
                                 tfplugin::MetadataResponse& resp) {
  resp.TypeName = req.ProviderTypeName + "_dns_record";
}

void dnsRecordResource::Schema(const tfplugin::SchemaRequest&, tfplugin::SchemaResponse& resp) {
  using tfplugin::Int64Attribute;
  using tfplugin::StringAttribute;
  const std::string sandbox = std::string("`") + build::kSandboxKeyPrefix + "`";
  const auto replace = tfplugin::RequiresReplace();

  resp.Schema.markdown_description =
      "One record of the DNS zone of a domain of your Valtorra account. The domain needs DNS "
      "management on. A copy of the zone is saved before each change. With a " +
      sandbox +
      " key the changes are simulated.\n\n"
      "The API gives a record a new id whenever its name, value or priority change, also when "
      "the change is made outside Terraform (in MyValtorra, or by another configuration). The "
      "refresh then takes a record under the new id only when it holds exactly what this "
      "resource last wrote or read: the same name, type, value (as the API writes it), TTL "
      "and priority. Otherwise the record counts as gone and the next apply creates it again; "
      "records like it are left alone, since they may belong to someone else, and a warning "
      "names them. To manage such a record here instead, import it with its new id. Values "
      "are checked against the API's rules at plan time, so a replacement never deletes a "
      "record whose successor the API would refuse.";
  resp.Schema.attributes = {
      StringAttribute("id").Computed().MarkdownDescription(
          "Record id. It changes when the name, value or priority change."),
      StringAttribute("domain")
          .Required()
          .MarkdownDescription("Domain of the zone, such as `" + std::string(kExampleDomain) +
                               "`.")
          .PlanModifiers({std::make_shared<sameDomain>(), replace}),
      StringAttribute("name")
          .Required()
          .MarkdownDescription("Name, such as `www`. Use `@` for the domain itself.")
          .PlanModifiers({std::make_shared<keepSameSpelling>(
              "keeps the state's spelling of a name that names the same record",
              sameNameAsState)}),
      StringAttribute("type")
          .Required()
          .MarkdownDescription("`A`, `AAAA`, `CNAME`, `MX`, `TXT`, `NS`, `SRV` or `CAA`.")
          .Validators({stringOneOf({"A", "AAAA", "CNAME", "MX", "TXT", "NS", "SRV", "CAA"})})
          .PlanModifiers({replace}),
      StringAttribute("value")
          .Required()
          .MarkdownDescription("Value. SRV: `weight port target`. CAA: `tag value`.")
          .PlanModifiers({std::make_shared<keepSameSpelling>(
              "keeps the state's spelling of a value that is the same for the record's type",
              sameValueAsState)}),
      Int64Attribute("ttl")
          .Optional()
          .Computed()
          .MarkdownDescription("TTL in seconds, from 60 to 604800. Default 14400.")
          .Default(tfplugin::Int64Default(kDefaultTTL)),
      Int64Attribute("priority")
          .Optional()
          .Computed()
          .MarkdownDescription("Priority for MX and SRV; the flag for CAA. Default 0.")
          .Default(tfplugin::Int64Default(kDefaultPriority)),
      tfplugin::BoolAttribute("simulated")
          .Computed()
          .MarkdownDescription("True when the change was simulated (" + sandbox + " key)."),
  };
}

void dnsRecordResource::Configure(const tfplugin::ConfigureRequest& req,
                                  tfplugin::ConfigureResponse& resp) {
  auto found = clientFrom(req.ProviderData, resp.Diagnostics);
  if (!found) return;
  c = found;
  needPermissions(*c, resp.Diagnostics, "_dns_record", {"dns:read", "dns:write"});
}

void dnsRecordResource::ValidateConfig(const tfplugin::ValidateConfigRequest& req,
                                       tfplugin::ValidateConfigResponse& resp) {
  dnsRecordModel m;
  resp.Diagnostics.Append(req.Config.Get(m));
  if (resp.Diagnostics.HasError()) return;
  auto known = [](const auto& v) { return !v.IsNull() && !v.IsUnknown(); };
  const std::string domain = known(m.Domain) ? m.Domain.ValueString() : std::string();
  if (known(m.Name)) {
    if (const std::string problem = nameProblem(m.Name.ValueString(), domain); !problem.empty())
      resp.Diagnostics.AddAttributeError("name", "Invalid DNS record name", problem);
  }
  const std::string type = known(m.Type) ? m.Type.ValueString() : std::string();
  if (known(m.Value) && !type.empty()) {
    if (const std::string problem = valueProblem(type, m.Value.ValueString()); !problem.empty())
      resp.Diagnostics.AddAttributeError("value", "Invalid DNS record value", problem);
  }
  if (known(m.TTL) && (m.TTL.ValueInt64() < kMinTTL || m.TTL.ValueInt64() > kMaxTTL)) {
    resp.Diagnostics.AddAttributeError(
        "ttl", "Invalid TTL",
        "ttl must be from 60 to 604800 seconds; it is " + std::to_string(m.TTL.ValueInt64()) +
            ".");
  }
  if (known(m.Priority)) {
    const int64_t p = m.Priority.ValueInt64();
    if (type == "CAA" && p != 0 && p != 128) {
      resp.Diagnostics.AddAttributeError(
          "priority", "Invalid priority",
          "The flag of a CAA record (priority) is 0 or 128; it is " + std::to_string(p) + ".");
    } else if (p < 0 || p > kMaxPriority) {
      resp.Diagnostics.AddAttributeError(
          "priority", "Invalid priority",
          "priority must be from 0 to 65535; it is " + std::to_string(p) + ".");
    }
  }
}

std::vector<client::DNSRecord> dnsRecordResource::newCopies(
    const std::vector<client::DNSRecord>& zone, const dnsRecordModel& m,
    const std::vector<std::string>& before, const std::string& own) const {
  std::vector<client::DNSRecord> out;
  for (const client::DNSRecord& r : zone)
    if (holdsExactly(r, contentOf(m), m.Domain.ValueString()) &&
        (r.ID == own || !listed(before, r.ID)))
      out.push_back(r);
  return out;
}

std::optional<client::DNSRecord> dnsRecordResource::madeAnyway(
    const std::vector<client::DNSRecord>& zone, const dnsRecordModel& m,
    const std::vector<std::string>& before, const std::string& own) const {
  std::vector<client::DNSRecord> copies = newCopies(zone, m, before, own);
  // Of several, any may be another's.
  if (copies.size() != 1) return std::nullopt;
  return std::move(copies.front());
}

client::Expected<client::DNSRecord> dnsRecordResource::create(
    const common::Context& ctx, const dnsRecordModel& m, const std::vector<std::string>& before,
    Diagnostics& diags, createOutcome& outcome) const {
  const std::string& domain = m.Domain.ValueString();
  for (int attempt = 0;; ++attempt) {
    auto made = c->CreateDNSRecord(ctx, domain, input(m));
    if (made || clearRefusal(made.error())) {
      outcome = createOutcome::Clear;
      return made;
    }
    // The answer may have been lost after the API made the record; without it in the state
    // the next apply would make it again. The zone tells.
    auto zone = c->DNSRecords(ctx, domain);
    if (!zone) {
      warnOutcomeUnknown(diags, made.error(), zone.error(), true);
      outcome = createOutcome::Unknown;
      return made;
    }
    const std::vector<client::DNSRecord> copies = newCopies(*zone, m, before);
    if (copies.size() == 1) {
      warnFoundAfterUnclearAnswer(diags, copies.front(), made.error(), true);
      return copies.front();
    }
    if (!copies.empty()) {
      warnSeveralNew(diags, copies);
      outcome = createOutcome::Several;
      return made;
    }
    // Not made: sending it again cannot make two.
    outcome = createOutcome::NotMade;
    if (attempt >= c->MaxRetries ||
        !c->clock->Sleep(ctx, std::chrono::seconds(int64_t{1} << std::min(attempt, 4))))
      return made;
  }
}

void dnsRecordResource::Create(const tfplugin::CreateRequest& req,
                               tfplugin::CreateResponse& resp) {
  dnsRecordModel m;
  resp.Diagnostics.Append(req.Plan.Get(m));
  if (resp.Diagnostics.HasError()) return;
  if (!haveClient(c.get(), resp.Diagnostics)) return;

  const std::string& domain = m.Domain.ValueString();
  // What the zone holds before the write is never taken for what the write made.
  auto listing = c->DNSRecords(req.ctx, domain);
  if (!listing) return apiError(resp.Diagnostics, "Could not read the DNS zone", listing.error());
  const std::vector<std::string> before = idsOf(*listing);

  createOutcome outcome = createOutcome::Clear;
  auto made = create(req.ctx, m, before, resp.Diagnostics, outcome);
  if (!made) {
    switch (outcome) {
      case createOutcome::Unknown:
        // Nobody can tell yet: saved as sent, without an id, for the next refresh to settle.
        m.ID = tfplugin::String::Null();
        m.Simulated = tfplugin::Bool::Of(false);
        resp.Private = privateOf({contentOf(m), true, before});
        resp.Diagnostics.Append(resp.State.Set(m));
        return;
      case createOutcome::NotMade:
        resp.Diagnostics.AddError(
            "Could not create the DNS record",
            made.error()->Text() + ". The zone does not hold the record, so nothing was "
                                   "created: apply again when the API answers.");
        return;
      default:
        return createError(resp.Diagnostics, made.error(), domain);
    }
  }
  m.ID = tfplugin::String::Of(made->ID);
  m.Simulated = tfplugin::Bool::Of(made->Simulated);
  // A simulated record is not in the zone: what was sent is what a refresh waits for.
  resp.Private = privateOf({made->Simulated ? contentOf(m) : contentOf(*made), false, {}});
  resp.Diagnostics.Append(resp.State.Set(m));
}

void dnsRecordResource::ModifyPlan(const tfplugin::ModifyPlanRequest& req,
                                   tfplugin::ModifyPlanResponse& resp) {
  if (req.State.IsNull()) return;
  tfplugin::Bool simulated;
  resp.Diagnostics.Append(req.State.GetAttribute(tfplugin::Path("simulated"), simulated));
  warnSimulatedUnderLiveKey(resp.Diagnostics, c.get(), simulated, "DNS record");
}

void dnsRecordResource::Read(const tfplugin::ReadRequest& req, tfplugin::ReadResponse& resp) {
  dnsRecordModel m;
  resp.Diagnostics.Append(req.State.Get(m));
  if (resp.Diagnostics.HasError()) return;
  if (!haveClient(c.get(), resp.Diagnostics)) return;

  auto zone = c->DNSRecords(req.ctx, m.Domain.ValueString());
  if (!zone) {
    if (client::IsNotFound(zone.error())) {
      resp.State.RemoveResource();
    } else {
      apiError(resp.Diagnostics, "Could not read the DNS zone", zone.error());
    }
    return;
  }

  const kept k = keptFor(m, req.Private);
  const zoneMatch found = findRecord(*zone, m, k.content, k.before);
  const client::DNSRecord* r = found.record;
  if (r == nullptr) {
    // A simulated record never reached the zone; it waits there for one like it.
    if (m.Simulated.ValueBool()) return;
    resp.State.RemoveResource();
    if (!found.lookAlikes.empty()) {
      std::string list;
      for (const client::DNSRecord* other : found.lookAlikes)
        list += (list.empty() ? "" : "; ") + describe(*other);
      const std::string id = m.ID.IsNull() ? std::string("of this resource") : m.ID.ValueString();
      resp.Diagnostics.AddWarning(
          "DNS record not found",
          "The record " + id + " is no longer in the zone of " + m.Domain.ValueString() +
              ", and no record there holds exactly what this resource last wrote or read (" +
              k.content.Name + " " + k.content.Type + " " + quoteShort(k.content.Value) +
              ", ttl " + std::to_string(k.content.TTL) + ", priority " +
              std::to_string(k.content.Priority) +
              "), so it is planned to be created again. Records like it are left alone, since "
              "they may belong to someone else: " +
              list +
              ". If one of them is this record changed outside Terraform, import it by its "
              "id (domain/id) instead.");
    }
    return;
  }
  m.ID = tfplugin::String::Of(r->ID);
  if (!sameRecordName(m.Name.ValueString(), r->Name, m.Domain.ValueString()))
    m.Name = tfplugin::String::Of(r->Name);
  if (m.Type.IsNull() || !common::EqualFold(m.Type.ValueString(), r->Type))
    m.Type = tfplugin::String::Of(r->Type);
  if (!sameRecordValue(r->Type, m.Value.ValueString(), r->Value))
    m.Value = tfplugin::String::Of(r->Value);
  m.TTL = tfplugin::Int64::Of(r->TTL);
  m.Priority = tfplugin::Int64::Of(r->Priority);
  m.Simulated = tfplugin::Bool::Of(false);
  resp.Private = privateOf({contentOf(*r), false, {}});
  resp.Diagnostics.Append(resp.State.Set(m));
}

void dnsRecordResource::Update(const tfplugin::UpdateRequest& req,
                               tfplugin::UpdateResponse& resp) {
  // A failed change stores nothing: the zone still holds the prior record, under
  // the prior id. (The plan's id is unknown and would be saved as null.)
  auto keepPrior = [&] {
    resp.State = req.State;
    resp.Private = req.Private;
  };
  dnsRecordModel m, prior;
  resp.Diagnostics.Append(req.Plan.Get(m));
  resp.Diagnostics.Append(req.State.Get(prior));
  if (resp.Diagnostics.HasError()) return keepPrior();

  if (prior.Simulated.ValueBool()) {
    m.ID = prior.ID;
    m.Simulated = prior.Simulated;
    resp.Private = privateOf({contentOf(m), false, {}});
    resp.Diagnostics.Append(resp.State.Set(m));
    return;
  }
  if (!haveClient(c.get(), resp.Diagnostics)) return keepPrior();
  if (prior.ID.IsNull() || prior.ID.ValueString().empty()) {
    // Only a refresh settles a creation without a clear answer; this apply ran without one.
    resp.Diagnostics.AddError(
        "Could not change the DNS record",
        "The creation of this record had no clear answer, and no refresh has found it in the "
        "zone since. Run the apply again with refresh on: it looks for exactly this record, "
        "and creates it if it is not there.");
    return keepPrior();
  }
  // What the zone holds before the write is never taken for what the write made.
  auto listing = c->DNSRecords(req.ctx, prior.Domain.ValueString());
  if (!listing) {
    apiError(resp.Diagnostics, "Could not read the DNS zone", listing.error());
    return keepPrior();
  }
  const std::vector<std::string> before = idsOf(*listing);
  auto changed = c->UpdateDNSRecord(req.ctx, prior.Domain.ValueString(), prior.ID.ValueString(),
                                    input(m));
  if (!changed) {
    if (!changeMayHaveHappened(changed.error())) {
      apiError(resp.Diagnostics, "Could not change the DNS record", changed.error());
      return keepPrior();
    }
    // Without the record that the change made, the next refresh finds neither the old id nor
    // the old content and forgets the record, and the apply after makes it a second time.
    auto zone = c->DNSRecords(req.ctx, prior.Domain.ValueString());
    if (!zone) {
      warnOutcomeUnknown(resp.Diagnostics, changed.error(), zone.error(), false);
      m.ID = prior.ID;
      m.Simulated = tfplugin::Bool::Of(false);
      resp.Private = privateOf({contentOf(m), true, before});
      resp.Diagnostics.Append(resp.State.Set(m));
      return;
    }
    std::optional<client::DNSRecord> found = madeAnyway(*zone, m, before, prior.ID.ValueString());
    if (!found) {
      apiError(resp.Diagnostics, "Could not change the DNS record", changed.error());
      return keepPrior();
    }
    warnFoundAfterUnclearAnswer(resp.Diagnostics, *found, changed.error(), false);
    changed = std::move(*found);
  }
  m.ID = tfplugin::String::Of(changed->ID);
  m.Simulated = tfplugin::Bool::Of(changed->Simulated);
  resp.Private = privateOf({changed->Simulated ? contentOf(m) : contentOf(*changed), false, {}});
  resp.Diagnostics.Append(resp.State.Set(m));
}

void dnsRecordResource::Delete(const tfplugin::DeleteRequest& req,
                               tfplugin::DeleteResponse& resp) {
  dnsRecordModel m;
  resp.Diagnostics.Append(req.State.Get(m));
  if (resp.Diagnostics.HasError()) return;
  if (m.Simulated.ValueBool()) return;
  if (!haveClient(c.get(), resp.Diagnostics)) return;
  std::string id = m.ID.IsNull() ? std::string() : m.ID.ValueString();
  if (id.empty()) {
    // A creation without a clear answer that no refresh settled: the record sent, if the
    // zone holds exactly it once.
    auto zone = c->DNSRecords(req.ctx, m.Domain.ValueString());
    if (!zone) {
      if (!client::IsNotFound(zone.error()))
        apiError(resp.Diagnostics, "Could not delete the DNS record", zone.error());
      return;
    }
    const std::optional<client::DNSRecord> found = madeAnyway(*zone, m, keptFor(m, req.Private).before);
    if (!found) return;
    id = found->ID;
  }
  if (auto err = c->DeleteDNSRecord(req.ctx, m.Domain.ValueString(), id))
    apiError(resp.Diagnostics, "Could not delete the DNS record", err);
}

void dnsRecordResource::ImportState(const tfplugin::ImportStateRequest& req,
                                    tfplugin::ImportStateResponse& resp) {
  const auto parts = splitImportID(req.ID);
  if (!parts) {
    resp.Diagnostics.AddError("Invalid import id", "Use domain/record_id, such as " +
                                                       std::string(kExampleDomain) +
                                                       "/a1b2c3d4e5f60718.");
    return;
  }
  const auto& [domain, id] = *parts;
  const std::optional<namedRecord> named = namedIn(id);
  // Names and ids that no zone holds would only end in "Record not found".
  if (named) {
    if (const std::string problem = namedRecordProblem(domain, *named); !problem.empty()) {
      resp.Diagnostics.AddError("Invalid import id", "Use domain/name/type[/value], such as " +
                                                         std::string(kExampleDomain) +
                                                         "/www/A; " + problem + ".");
      return;
    }
  } else if (const std::string problem = importIDProblem(domain, id); !problem.empty()) {
    resp.Diagnostics.AddError("Invalid import id", "Use domain/record_id, such as " +
                                                       std::string(kExampleDomain) +
                                                       "/a1b2c3d4e5f60718; " + problem + ".");
    return;
  }
  if (!haveClient(c.get(), resp.Diagnostics)) return;

  auto zone = c->DNSRecords(req.ctx, domain);
  if (!zone) {
    apiError(resp.Diagnostics, "Could not read the DNS zone", zone.error());
    return;
  }
  // An id first: an import by id means what it always meant.
  const client::DNSRecord* r = nullptr;
  for (const client::DNSRecord& candidate : *zone) {
    if (candidate.ID == id) {
      r = &candidate;
      break;
    }
  }
  if (r == nullptr && named) r = recordNamed(*zone, domain, *named, resp.Diagnostics);
  if (resp.Diagnostics.HasError()) return;
  if (r == nullptr) {
    resp.Diagnostics.AddError("Record not found",
                              "There is no record " + id + " in the zone of " + domain + ".");
    return;
  }
  if (r->ReadOnly) {
    // The API refuses every change and the removal of such a record.
    resp.Diagnostics.AddError("Record managed by Valtorra",
                              "The record " + r->ID + " (" + r->Type + " " + r->Name +
                                  ") of the zone of " + domain +
                                  " is managed by Valtorra: the API refuses to change or delete "
                                  "it, so it cannot be imported.");
    return;
  }
  auto set = [&](const char* name, const auto& v) {
    resp.Diagnostics.Append(resp.State.SetAttribute(name, v));
  };
  set("id", tfplugin::String::Of(r->ID));
  // The client's spelling, so that the refresh that follows reads the zone read here.
  set("domain", tfplugin::String::Of(client::NormalizeDomain(domain)));
  set("name", tfplugin::String::Of(r->Name));
  set("type", tfplugin::String::Of(r->Type));
  set("value", tfplugin::String::Of(r->Value));
  set("ttl", tfplugin::Int64::Of(r->TTL));
  set("priority", tfplugin::Int64::Of(r->Priority));
  set("simulated", tfplugin::Bool::Of(false));
  resp.Private = privateOf({contentOf(*r), false, {}});
}

}  // namespace provider
