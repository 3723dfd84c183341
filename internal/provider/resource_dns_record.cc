#include "internal/provider/resource_dns_record.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "common/build_settings.h"
#include "common/unicode.h"
#include "internal/provider/helpers.h"

namespace provider {

namespace {

using tfplugin::Diagnostics;

constexpr int64_t kDefaultTTL = 14400;
constexpr int64_t kDefaultPriority = 0;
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

// An IPv4 or IPv6 address in its 16-byte form (IPv4 as IPv4-mapped), or none
// for anything else: a zone suffix and surrounding white space included.
std::optional<std::array<unsigned char, 16>> address(std::string_view text) {
  // inet_pton stops at a NUL, which would make "192.0.2.1\0junk" an address.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  std::array<unsigned char, 16> out{};
  if (unsigned char v4[4]; inet_pton(AF_INET, s.c_str(), v4) == 1) {
    out[10] = out[11] = 0xFF;
    std::memcpy(out.data() + 12, v4, 4);
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

bool sameAddress(std::string_view a, std::string_view b) {
  const auto x = address(a), y = address(b);
  return x && y && *x == *y;
}

bool isAddressType(std::string_view t) { return t == "A" || t == "AAAA"; }
bool isHostType(std::string_view t) { return t == "MX" || t == "NS" || t == "CNAME"; }

// A host name lower-cased, without one final dot.
std::string hostForm(std::string_view s) {
  std::string h = common::ToLower(s);
  if (h.ends_with('.')) h.pop_back();
  return h;
}

// TXT text without the double quotes the API may put around it.
std::string_view unquoted(std::string_view s) {
  while (s.starts_with('"')) s.remove_prefix(1);
  while (s.ends_with('"')) s.remove_suffix(1);
  return s;
}

bool matchesByContent(const client::DNSRecord& r, const dnsRecordModel& m) {
  return !r.ReadOnly && common::EqualFold(r.Type, m.Type.ValueString()) &&
         sameRecordName(r.Name, m.Name.ValueString(), m.Domain.ValueString()) &&
         sameRecordValue(r.Type, r.Value, m.Value.ValueString()) &&
         r.Priority == m.Priority.ValueInt64();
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
                       "), but the zone now holds a record like it, with id " + r.ID +
                       ". It is saved as this resource instead of being " +
                       (created ? "created a second time." : "lost from the state."));
}

// A change may have been made although its answer was lost: a repeat of the
// PUT then finds the old id gone (404), since a new value gives a new id.
bool changeMayHaveHappened(const common::Error& err) {
  return !clearRefusal(err) || client::IsNotFound(err);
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

}  // namespace

// ---- matching ----

bool sameRecordName(std::string_view a, std::string_view b, std::string_view domain) {
  return normalName(a, domain) == normalName(b, domain);
}

bool sameRecordValue(std::string_view type, std::string_view a, std::string_view b) {
  if (a == b) return true;
  const std::string t = common::ToUpper(type);
  if (isAddressType(t)) return sameAddress(a, b);
  if (isHostType(t)) return hostForm(a) == hostForm(b);
  if (t == "TXT") return unquoted(a) == unquoted(b);
  return common::EqualFold(common::TrimSpace(a), common::TrimSpace(b));
}

const client::DNSRecord* findRecordByContent(const std::vector<client::DNSRecord>& zone,
                                             const dnsRecordModel& m) {
  for (const client::DNSRecord& r : zone)
    if (matchesByContent(r, m)) return &r;
  return nullptr;
}

const client::DNSRecord* findRecord(const std::vector<client::DNSRecord>& zone,
                                    const dnsRecordModel& m) {
  for (const client::DNSRecord& r : zone)
    if (r.ID == m.ID.ValueString()) return &r;
  return findRecordByContent(zone, m);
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
      sandbox + " key the changes are simulated.";
  resp.Schema.attributes = {
      StringAttribute("id").Computed().MarkdownDescription(
          "Record id. It changes when the name, value or priority change."),
      StringAttribute("domain")
          .Required()
          .MarkdownDescription("Domain of the zone, such as `" + std::string(kExampleDomain) +
                               "`.")
          .PlanModifiers({replace}),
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

std::optional<client::DNSRecord> dnsRecordResource::madeAnyway(const common::Context& ctx,
                                                               const dnsRecordModel& m) const {
  auto zone = c->DNSRecords(ctx, m.Domain.ValueString());
  if (!zone) return std::nullopt;
  const client::DNSRecord* found = findRecordByContent(*zone, m);
  if (found == nullptr) return std::nullopt;
  return *found;
}

void dnsRecordResource::Create(const tfplugin::CreateRequest& req,
                               tfplugin::CreateResponse& resp) {
  dnsRecordModel m;
  resp.Diagnostics.Append(req.Plan.Get(m));
  if (resp.Diagnostics.HasError()) return;
  if (!haveClient(c.get(), resp.Diagnostics)) return;

  // Sent once: the client never repeats a creation after an unclear failure,
  // since a second record would be a duplicate.
  auto made = c->CreateDNSRecord(req.ctx, m.Domain.ValueString(), input(m));
  if (!made) {
    // The answer may have been lost after the API made the record; without
    // it in the state the next apply would make it again.
    std::optional<client::DNSRecord> found;
    if (!clearRefusal(made.error())) found = madeAnyway(req.ctx, m);
    if (!found) {
      apiError(resp.Diagnostics, "Could not create the DNS record", made.error());
      return;
    }
    warnFoundAfterUnclearAnswer(resp.Diagnostics, *found, made.error(), true);
    made = std::move(*found);
  }
  m.ID = tfplugin::String::Of(made->ID);
  m.Simulated = tfplugin::Bool::Of(made->Simulated);
  resp.Diagnostics.Append(resp.State.Set(m));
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

  const client::DNSRecord* r = findRecord(*zone, m);
  if (r == nullptr) {
    // A simulated record never reached the zone; it waits there for one like it.
    if (!m.Simulated.ValueBool()) resp.State.RemoveResource();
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
  resp.Diagnostics.Append(resp.State.Set(m));
}

void dnsRecordResource::Update(const tfplugin::UpdateRequest& req,
                               tfplugin::UpdateResponse& resp) {
  // A failed change stores nothing: the zone still holds the prior record, under
  // the prior id. (The plan's id is unknown and would be saved as null.)
  auto keepPrior = [&] { resp.State = req.State; };
  dnsRecordModel m, prior;
  resp.Diagnostics.Append(req.Plan.Get(m));
  resp.Diagnostics.Append(req.State.Get(prior));
  if (resp.Diagnostics.HasError()) return keepPrior();

  if (prior.Simulated.ValueBool()) {
    m.ID = prior.ID;
    m.Simulated = prior.Simulated;
    resp.Diagnostics.Append(resp.State.Set(m));
    return;
  }
  if (!haveClient(c.get(), resp.Diagnostics)) return keepPrior();
  auto changed = c->UpdateDNSRecord(req.ctx, prior.Domain.ValueString(), prior.ID.ValueString(),
                                    input(m));
  if (!changed) {
    // Without the record that the change made, the next refresh finds neither the old id nor
    // the old content and forgets the record, and the apply after makes it a second time.
    std::optional<client::DNSRecord> found;
    if (changeMayHaveHappened(changed.error())) found = madeAnyway(req.ctx, m);
    // The prior record with its old time to live is no sign of a change.
    if (found && found->ID == prior.ID.ValueString() && found->TTL != m.TTL.ValueInt64())
      found.reset();
    if (!found) {
      apiError(resp.Diagnostics, "Could not change the DNS record", changed.error());
      return keepPrior();
    }
    warnFoundAfterUnclearAnswer(resp.Diagnostics, *found, changed.error(), false);
    changed = std::move(*found);
  }
  m.ID = tfplugin::String::Of(changed->ID);
  m.Simulated = tfplugin::Bool::Of(changed->Simulated);
  resp.Diagnostics.Append(resp.State.Set(m));
}

void dnsRecordResource::Delete(const tfplugin::DeleteRequest& req,
                               tfplugin::DeleteResponse& resp) {
  dnsRecordModel m;
  resp.Diagnostics.Append(req.State.Get(m));
  if (resp.Diagnostics.HasError()) return;
  if (m.Simulated.ValueBool()) return;
  if (!haveClient(c.get(), resp.Diagnostics)) return;
  if (auto err = c->DeleteDNSRecord(req.ctx, m.Domain.ValueString(), m.ID.ValueString()))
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
  // Names and ids that no zone holds would only end in "Record not found".
  if (const std::string problem = importIDProblem(domain, id); !problem.empty()) {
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
  const client::DNSRecord* r = nullptr;
  for (const client::DNSRecord& candidate : *zone) {
    if (candidate.ID == id) {
      r = &candidate;
      break;
    }
  }
  if (r == nullptr) {
    resp.Diagnostics.AddError("Record not found",
                              "There is no record " + id + " in the zone of " + domain + ".");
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
}

}  // namespace provider
