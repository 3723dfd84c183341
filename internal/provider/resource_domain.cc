/*
 * Manages a domain of the account as a resource. Create registers the domain with credit when the
 * account lacks it, or adopts it when the account already holds it. Both paths then bring the
 * nameservers, transfer lock and auto-renew to the plan through apply, which stops at the first
 * error. Read refreshes from the API, Update applies the plan to the existing domain and keeps the
 * prior state on failure, and Delete only warns. A registration shares notes of runs in flight,
 * keyed by account and domain, so a killed run's key is used again and a domain that a state holds
 * is marked as held. ModifyPlan prices a new registration from the availability check and the
 * catalogue, while an existing resource keeps its stored registration_price.
 */
#include "internal/provider/resource_domain.h"

#include <algorithm>
#include <map>

#include "common/build_settings.h"
#include "internal/provider/helpers.h"
#include "internal/provider/in_flight.h"
#include "internal/provider/prices.h"
#include "internal/provider/services.h"
#include "internal/provider/unclear.h"

namespace provider {

namespace {

using namespace std::chrono_literals;
using tfplugin::Diagnostics;

// Used when `years` is unknown in the registration body, as the schema default, and by Read for a
// state that lacks `years`.
constexpr int64_t kDefaultYears = 1;
// Passed to waitBudget as the fallback, so that one budget bounds both the wait for the domain to
// show and the retries of an unclear registration.
constexpr int64_t kDefaultWaitMinutes = 15;
// Interval between the reads of the domain in waitDomain.
constexpr common::Duration kDomainPoll = 15s;

// Read and Update call it after a not-found answer: true keeps the state with a warning, instead
// of removing it or failing.
bool registeredNotSeen(const domainModel& m) { return paidNotSeen(m, m.Registered.ValueBool()); }

// An empty promo code counts as none: it is not sent, and it does not stop planPrice from reading
// the catalogue.
bool hasPromoCode(const domainModel& m) {
  return m.PromoCode.IsKnown() && !m.PromoCode.ValueString().empty();
}

// fillUnknownDomain turns every attribute still unknown into null, so a saved state holds no
// unknown value.
void save(domainModel& m, tfplugin::State& state, Diagnostics& diags) {
  saveModel(m, state, diags, fillUnknownDomain);
}

// A state holds domain `name` (imported, refreshed): no note of a stopped run may give it to
// another resource.
void heldByAState(const client::Client* c, const std::string& name) {
  // Without a configured client there is no account to look the notes up under, so nothing is
  // marked.
  if (c == nullptr) return;
  // Only notes of kind "registration" whose request is exactly this normalized name match.
  inFlightNotes::Default().Held(accountOf(*c), [&](const inFlight& n) {
    return n.Kind == "registration" && n.Request == name;
  });
}

// Money was spent on this domain by this call: a real registration was answered.
bool paidFor(const domainModel& m) { return m.AmountCharged.IsKnown() && !isSimulated(m); }

// As a purchase: the plan's price stays, and the charge is kept beside it.
void recordCharge(domainModel& m, const client::Registration& registered, Diagnostics& diags) {
  // A simulated answer records a charge of 0, whatever amount it carries.
  m.AmountCharged = tfplugin::Float64::Of(registered.Simulated ? 0 : registered.Amount);
  // Only a price the plan could not know takes the answer's amount, and this holds even for a
  // simulated answer: an unknown price with a simulated Amount of 12.5 gives registration_price
  // 12.5 and amount_charged 0.
  if (!m.RegistrationPrice.IsKnown()) {
    m.RegistrationPrice = tfplugin::Float64::Of(registered.Amount);
  } else if (!registered.Simulated) {
    // A sandbox charge is never compared with the planned price, so it never warns.
    warnChargeDiffers(diags, "registration", "registration_price",
                      m.RegistrationPrice.ValueFloat64(), registered.Amount, registered.Currency);
  }
}

// Once Simulated is true, Read, Update and Delete skip the API for this state.
void markSimulated(domainModel& m, const client::Registration& registered, Diagnostics& diags) {
  m.Simulated = tfplugin::Bool::Of(true);
  // No domain exists to read the lock from, so an unset lock comes from the answer, or true when
  // the answer has none.
  if (m.Locked.IsUnknown()) m.Locked = tfplugin::Bool::Of(registered.Locked.value_or(true));
  warnSandbox(diags, "Simulated registration",
              "the registration was simulated and the domain was not registered.");
}

// The plain texts of a list; none when an element is null or unknown.
std::optional<std::vector<std::string>> textsOf(const tfplugin::Value& v) {
  tfplugin::List<tfplugin::String> list;
  // A list that cannot be converted, or that is not known, gives none, and the caller then leaves
  // the plan as it is.
  if (tfplugin::FromValue(v, list).HasError() || !list.IsKnown()) return std::nullopt;
  std::vector<std::string> out;
  if (list.ElementsAs(out).HasError()) return std::nullopt;
  return out;
}

}  // namespace

// The same budget bounds untilClear in registration and waitDomain in buy.
common::Duration waitLimit(const domainModel& m) {
  return waitBudget(m.WaitMinutes, kDefaultWaitMinutes);
}

// The domain is normalized as in Create, so the body and the resource id name the same domain.
// Nameservers, locked and promo_code go only when set, so the API keeps its own defaults for the
// rest.
Diagnostics registrationBody(const domainModel& m, nlohmann::json& body) {
  Diagnostics diags;
  body = {{"domain", client::NormalizeDomain(m.Domain.ValueString())},
          {"years", m.Years.IsKnown() ? m.Years.ValueInt64() : kDefaultYears}};
  if (m.Nameservers.IsKnown()) {
    std::vector<std::string> names;
    // Conversion problems are returned, and registration stops before sending when they hold an
    // error.
    diags.Append(m.Nameservers.ElementsAs(names, "nameservers"));
    body["nameservers"] = names;
  }
  if (m.Locked.IsKnown()) body["locked"] = m.Locked.ValueBool();
  if (hasPromoCode(m)) body["promo_code"] = m.PromoCode.ValueString();
  return diags;
}

// Writes only the facts the API reports, and never nameservers, locked or auto_renew, so settings
// just applied keep the values of the plan.
void fillDomain(domainModel& m, const client::Domain& d) {
  m.DomainID = tfplugin::Int64::Of(d.ID);
  m.Status = tfplugin::String::Of(d.Status);
  m.RegisteredAt = strOrNull(d.RegisteredAt);
  m.ExpiresAt = strOrNull(d.ExpiresAt);
  m.NextDueDate = strOrNull(d.NextDueDate);
  m.RenewalAmount = tfplugin::Float64::Of(d.RenewalAmount);
  m.Currency = tfplugin::String::Of(d.Currency);
  m.Premium = tfplugin::Bool::Of(d.Premium);
  m.DNSManagement = tfplugin::Bool::Of(d.Features.DNSManagement);
}

// Called at save time: every attribute still unknown becomes null.
void fillUnknownDomain(domainModel& m) {
  for (tfplugin::String* v : {&m.Status, &m.RegisteredAt, &m.ExpiresAt, &m.NextDueDate,
                              &m.Currency})
    if (v->IsUnknown()) *v = tfplugin::String::Null();
  for (tfplugin::Bool* v : {&m.Locked, &m.AutoRenew, &m.Premium, &m.DNSManagement})
    if (v->IsUnknown()) *v = tfplugin::Bool::Null();
  if (m.DomainID.IsUnknown()) m.DomainID = tfplugin::Int64::Null();
  for (tfplugin::Float64* v : {&m.RenewalAmount, &m.AmountCharged, &m.RegistrationPrice})
    if (v->IsUnknown()) *v = tfplugin::Float64::Null();
  if (m.Nameservers.IsUnknown()) m.Nameservers = tfplugin::List<tfplugin::String>::Null();
}

// Compares the names as multisets of hostKey, so order does not count but repeats do. With a = [p,
// p, q] and b = [p, q, q], the counts after a are p:2 and q:1; b brings p to 1, q to 0, then q to
// -1, so the answer is false.
bool sameNames(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // With equal lengths, finishing with no count below zero means that every count is back at zero.
  if (a.size() != b.size()) return false;
  std::map<std::string, int> count;
  for (const auto& name : a) ++count[hostKey(name)];
  for (const auto& name : b)
    if (--count[hostKey(name)] < 0) return false;
  return true;
}

// Shown as the plan modifier's description.
std::string equivalentNameservers::Description() const {
  return "The same nameservers in another spelling or order keep the spelling in the state.";
}

// Puts the state's value in the plan when the configuration names the same servers in another
// spelling or order, so no change shows. Otherwise the configured list stays in the plan, and
// applyNameservers writes it.
void equivalentNameservers::PlanModify(const tfplugin::PlanModifyRequest& req,
                                       tfplugin::PlanModifyResponse& resp) const {
  if (req.State.IsNull() || req.Plan.IsNull()) return;  // creating or destroying
  // A value that another resource only knows after apply, or an unknown stored value, cannot be
  // compared.
  if (!req.ConfigValue.IsKnown() || !req.StateValue.IsKnown()) return;
  if (req.ConfigValue == req.StateValue) return;
  auto configured = textsOf(req.ConfigValue);
  auto stored = textsOf(req.StateValue);
  // When either list cannot be read as texts, the configured value stays in the plan.
  if (configured && stored && sameNames(*configured, *stored)) resp.PlanValue = req.StateValue;
}

std::unique_ptr<tfplugin::Resource> NewDomainResource() {
  return std::make_unique<domainResource>();
}

void domainResource::Metadata(const tfplugin::MetadataRequest& req,
                              tfplugin::MetadataResponse& resp) {
  // The provider's type name with "_domain" appended.
  resp.TypeName = req.ProviderTypeName + "_domain";
}

void domainResource::Schema(const tfplugin::SchemaRequest&, tfplugin::SchemaResponse& resp) {
  using tfplugin::BoolAttribute;
  using tfplugin::Int64Attribute;
  using tfplugin::StringAttribute;
  // The sandbox key prefix, quoted as code in the markdown.
  const std::string sandbox = std::string("`") + build::kSandboxKeyPrefix + "`";
  // Shared by the computed attributes, so values from the state do not show as "known after apply"
  // on every plan.
  auto keep = tfplugin::UseStateForUnknown();
  // `fact` is computed only; `setting` is also optional, so when left unset it is read from the
  // account.
  auto fact = [&](tfplugin::Attribute a, std::string description) {
    return a.Computed().MarkdownDescription(std::move(description)).PlanModifiers({keep});
  };
  auto setting = [&](tfplugin::Attribute a, std::string description) {
    return a.Optional().Computed().MarkdownDescription(std::move(description)).PlanModifiers(
        {keep});
  };

  resp.Schema.markdown_description =
      "A domain of your Valtorra account. If the domain is not in the account yet, it is "
      "registered with credit; if it already is, it is only managed (nothing is bought). "
      "Destroying only removes it from the state: domains are not deleted through the API. With "
      "a " +
      sandbox +
      " key the registration is simulated. Terraform saves a domain only when the provider's call "
      "returns: if the provider is killed during a registration (SIGKILL, or a second Ctrl-C, "
      "which makes the host exit at once), the domain is in no state. The next plan names it, and "
      "the next apply takes it over without registering it again.";
  // renewal_amount, dns_management and registration_price lack `keep`; ModifyPlan sets
  // registration_price itself, from the state for an existing resource and from planPrice for a
  // new one.
  resp.Schema.attributes = {
      fact(StringAttribute("id"), "The domain name."),
      StringAttribute("domain")
          .Required()
          .MarkdownDescription("Domain name, such as `example.com`.")
          .PlanModifiers({tfplugin::RequiresReplace()}),
      Int64Attribute("years")
          .Optional()
          .Computed()
          .MarkdownDescription("Years to register, from 1 to 10. Default: `1`. Only used when registering; "
                               "renewals are not made by Terraform.")
          .Default(tfplugin::Int64Default(kDefaultYears)),
      StringAttribute("promo_code")
          .Optional()
          .MarkdownDescription("Promo code, only used when registering."),
      setting(tfplugin::ListAttribute("nameservers", tfplugin::Type::String()),
              "From 2 to 5 nameservers. When not set, they are only read.")
          .PlanModifiers({keep, std::make_shared<equivalentNameservers>()}),
      setting(BoolAttribute("locked"), "Transfer lock. When not set, it is only read."),
      setting(BoolAttribute("auto_renew"),
              "Whether renewal invoices are issued. When not set, it is only read."),
      Int64Attribute("wait_minutes")
          .Optional()
          .Computed()
          .MarkdownDescription("How long to wait for a new registration to show in the account, "
                               "and to ask again while the API gives no clear answer to it. "
                               "Default 15; 0 or less also means 15.")
          .Default(tfplugin::Int64Default(kDefaultWaitMinutes)),
      fact(Int64Attribute("domain_id"), "Numeric id of the domain."),
      fact(StringAttribute("status"), "Status, such as `active` or `pending_registration`."),
      fact(StringAttribute("registered_at"), "Registration date."),
      fact(StringAttribute("expires_at"), "Expiry date."),
      fact(StringAttribute("next_due_date"), "Next renewal invoice date."),
      // Price and DNS management may change with any update, so they are read again.
      tfplugin::Float64Attribute("renewal_amount").Computed().MarkdownDescription("Renewal price."),
      fact(StringAttribute("currency"), "Currency of the prices."),
      fact(BoolAttribute("premium"), "Premium domain."),
      BoolAttribute("dns_management")
          .Computed()
          .MarkdownDescription("Whether DNS management is on (needed by the DNS record resource)."),
      fact(BoolAttribute("registered_by_terraform"),
           "True when Terraform registered the domain, false when it was already in the account."),
      tfplugin::Float64Attribute("registration_price")
          .Computed()
          .MarkdownDescription(
              "What the registration charges for `years`, in `currency`: the plan reads it from "
              "the catalogue when the account does not have the domain yet, so a condition can "
              "refuse a plan over budget before anything is spent. The apply keeps the planned "
              "amount, also when the charge differs (see `amount_charged`); only a price the plan "
              "could not know is set to the charge. `0` when the domain was already in the "
              "account. Unknown at plan when the key lacks `catalog:read`, the catalogue cannot "
              "be read or a `promo_code` is set; null for a domain registered by a provider "
              "version without it."),
      fact(tfplugin::Float64Attribute("amount_charged"),
           "What the API charged for the registration, in `currency`. Known after apply, and it "
           "never changes after that. When it differs from `registration_price` by a cent or "
           "more, the apply says so in a warning. `0` for a simulated registration; null for a "
           "domain that was not registered by Terraform (already in the account, import)."),
      fact(BoolAttribute("simulated"),
           "True when the registration was simulated (" + sandbox + " key)."),
  };
}

void domainResource::Configure(const tfplugin::ConfigureRequest& req,
                               tfplugin::ConfigureResponse& resp) {
  // Without provider data, `c` stays null, and every API path checks for it first through
  // haveClient or a null test.
  auto found = clientFrom(req.ProviderData, resp.Diagnostics);
  if (!found) return;
  c = found;
  needPermissions(*c, resp.Diagnostics, "_domain", {"domains:read", "domains:write"});
}

client::Expected<client::Domain> domainResource::waitDomain(const common::Context& ctx,
                                                            const std::string& name,
                                                            common::Duration budget) const {
  // Every domain that is found ends the wait, because the predicate accepts any; the message is
  // used when the budget runs out.
  return pollNew(
      ctx, *c->clock, budget, kDomainPoll, name + " is not in the account",
      [&] { return c->Domain(ctx, name); }, [](const client::Domain&) { return true; });
}

void domainResource::applyNameservers(const common::Context& ctx, domainModel& m,
                                      Diagnostics& diags) const {
  // The id holds the normalized name set by Create or Import.
  const std::string name = m.ID.ValueString();
  // Unset nameservers are only read; a failed read leaves null rather than an error.
  if (!m.Nameservers.IsKnown()) {
    auto current = c->Nameservers(ctx, name);
    m.Nameservers =
        current ? listOfStrings(*current) : tfplugin::List<tfplugin::String>::Null();
    return;
  }
  std::vector<std::string> wanted;
  // The conversion's diagnostics are kept, but a list that did not convert stops before any call.
  Diagnostics converted = m.Nameservers.ElementsAs(wanted, "nameservers");
  const bool convertible = !converted.HasError();
  diags.Append(std::move(converted));
  if (!convertible) return;
  auto current = c->Nameservers(ctx, name);
  // Without the current list nothing is written, since the write is skipped only when both lists
  // name the same servers.
  if (!current) {
    apiError(diags, "Could not read the nameservers", current.error());
    return;
  }
  // The same servers in another order or spelling cause no write.
  if (sameNames(wanted, *current)) return;
  if (auto err = c->SetNameservers(ctx, name, wanted)) {
    apiError(diags, "Could not change the nameservers", err);
  } else if (writesSimulated(*c)) {
    warnSimulatedChange(diags, kDomainWords, "nameservers");
  }
}

void domainResource::applyLock(const common::Context& ctx, domainModel& m,
                               Diagnostics& diags) const {
  const std::string name = m.ID.ValueString();
  // The lock is read even when set, so an unchanged value is not written again.
  auto current = c->Lock(ctx, name);
  // When unset, the lock is only read; a failed read gives null.
  if (!m.Locked.IsKnown()) {
    m.Locked = current ? tfplugin::Bool::Of(*current) : tfplugin::Bool::Null();
    return;
  }
  // A lock that cannot be read is set anyway: sending it twice does no harm.
  if (current && *current == m.Locked.ValueBool()) return;
  if (auto err = c->SetLock(ctx, name, m.Locked.ValueBool())) {
    apiError(diags, "Could not change the transfer lock", err);
  } else if (writesSimulated(*c)) {
    warnSimulatedChange(diags, kDomainWords, "locked");
  }
}

void domainResource::applyAutoRenew(const common::Context& ctx, domainModel& m,
                                    const client::Domain& record, Diagnostics& diags) const {
  // The record passed in gives auto_renew, so this costs no extra read.
  if (!m.AutoRenew.IsKnown()) {
    m.AutoRenew = tfplugin::Bool::Of(record.AutoRenew);
    return;
  }
  if (m.AutoRenew.ValueBool() == record.AutoRenew) return;
  if (auto err = c->SetAutoRenew(ctx, m.ID.ValueString(), m.AutoRenew.ValueBool())) {
    apiError(diags, "Could not change the renewal setting", err);
  } else if (writesSimulated(*c)) {
    warnSimulatedChange(diags, kDomainWords, "auto_renew");
  }
}

// fillDomain runs only after all three settings succeed; on an error the facts stay as the caller
// had them.
void domainResource::apply(const common::Context& ctx, domainModel& m,
                           const client::Domain& record, Diagnostics& diags) const {
  // The first refusal ends it: the settings after it are left as planned, unsent.
  applyNameservers(ctx, m, diags);
  if (diags.HasError()) return;
  applyLock(ctx, m, diags);
  if (diags.HasError()) return;
  applyAutoRenew(ctx, m, record, diags);
  if (diags.HasError()) return;
  fillDomain(m, record);
}

// ---- Create ----

std::optional<client::Registration> domainResource::registration(const common::Context& ctx,
                                                                 const domainModel& m,
                                                                 std::string& key,
                                                                 Diagnostics& diags) const {
  // Nothing is noted or sent when the body has errors.
  nlohmann::json body;
  diags.Append(registrationBody(m, body));
  if (diags.HasError()) return std::nullopt;
  // One key per Create: the retries of this exchange cannot register twice. Like a purchase,
  // it runs to its answer even when the call is cancelled, so that a registration made is
  // always saved, and is asked again with the same key while the answer is unclear.
  // A run killed before it returned left a note for this domain: its key gets the first answer.
  inFlightNotes& notes = inFlightNotes::Default();
  // Begin gives the key to send and says whether a note of a killed run was found, in which case
  // its key is used.
  const inFlightStart start =
      notes.Begin("registration", accountOf(*c), m.ID.ValueString(), unixNow());
  // The registration still proceeds when the note could not be written; only a warning says so.
  if (start.NotNoted) warnNotNoted(diags, start.NotNoted, "registration");
  key = start.Key;
  const bool resumed = start.Resumed;
  // ctx still bounds the retries in untilClear, while each call gets the background context.
  auto registered = untilClear(ctx, *c->clock, waitLimit(m), [&] {
    return c->Register(common::Context::Background(), body, key);
  });
  // On success the note stays open, and buy ends it through inFlightEnd. A clear refusal ends it
  // here. An unclear failure leaves it, so that a later run sends the same key.
  if (registered) {
    if (resumed) warnResumed(diags, "Registration of an earlier run taken over", "registration");
  } else if (clearAnswer(registered.error())) {
    notes.End(key);
  }
  if (!registered) {
    // Only a refusal says that nothing was registered.
    std::string detail = registered.error() ? registered.error()->Text() : "";
    if (!clearAnswer(registered.error())) {
      detail += ". The API gave no clear answer, so the domain may have been registered and "
                "charged: look for " +
                m.ID.ValueString() + " in " + std::string(kPortalName) +
                ". When the account holds it, the next apply takes it over without registering "
                "it again, as does an import of " +
                m.ID.ValueString() + " (terraform import or tofu import).";
    }
    // The error is put on the attribute that the API's error names, else on the resource as a
    // whole.
    diags.AddAttributeError(attributeOf(registered.error()).value_or(tfplugin::Path()),
                            "Could not register the domain", std::move(detail));
    return std::nullopt;
  }
  return std::move(*registered);
}

// Returns false only when there is nothing to save; once the registration is answered it returns
// true, even when the domain is not visible yet or settings failed, so Create saves the paid
// domain.
bool domainResource::buy(const common::Context& ctx, domainModel& m, Diagnostics& diags) const {
  std::string key;
  auto registered = registration(ctx, m, key, diags);
  if (!registered) return false;
  // Whatever follows, a state goes back to the host now.
  const inFlightEnd ended(key, ctx);
  // Set before anything that may fail, so every saved state of a registration says Terraform made
  // it.
  m.Registered = tfplugin::Bool::Of(true);
  recordCharge(m, *registered, diags);
  if (registered->Simulated) {
    markSimulated(m, *registered, diags);
    return true;
  }
  // Waits within the same budget as the registration's retries.
  auto record = waitDomain(ctx, m.ID.ValueString(), waitLimit(m));
  if (!record) {
    // The settings stay as planned; registeredNotSeen then keeps this state through a later
    // not-found answer.
    diags.AddWarning("Registration still in progress",
                     record.error()->Text() +
                         ". It stays in the state; apply again later.");
    return true;
  }
  Diagnostics applied;
  // A registration saves the settings as planned; the next refresh shows what did not apply.
  apply(ctx, m, *record, applied);
  // A settings error still fills the facts from the record, so the saved state describes the
  // registered domain.
  if (applied.HasError()) fillDomain(m, *record);
  diags.Append(applied);
  return true;
}

// Begin and End run back to back, so the note is always closed. Only a note left by a killed run
// makes the domain count as registered by Terraform.
void domainResource::takeOverAbandoned(domainModel& m, Diagnostics& diags) const {
  // The account holds the domain: when a killed run was registering it, that run registered
  // it, and it is Terraform's.
  inFlightNotes& notes = inFlightNotes::Default();
  const inFlightStart start =
      notes.Begin("registration", accountOf(*c), m.ID.ValueString(), unixNow());
  notes.End(start.Key);
  if (!start.Resumed) return;
  m.Registered = tfplugin::Bool::Of(true);
  warnResumed(diags, "Registration of an earlier run taken over", "registration");
}

// Returns false on any error, and Create then saves nothing.
bool domainResource::adopt(const common::Context& ctx, domainModel& m,
                           const client::Domain& record, Diagnostics& diags) const {
  // Nothing is bought, so an adoption is all or nothing.
  apply(ctx, m, record, diags);
  return !diags.HasError();
}

void domainResource::Create(const tfplugin::CreateRequest& req, tfplugin::CreateResponse& resp) {
  domainModel m;
  resp.Diagnostics.Append(req.Plan.Get(m));
  if (resp.Diagnostics.HasError()) return;
  if (!haveClient(c.get(), resp.Diagnostics)) return;

  // Create fixes these values first, so every path saves a normalized id and explicit flags.
  const std::string name = client::NormalizeDomain(m.Domain.ValueString());
  m.ID = tfplugin::String::Of(name);
  m.Registered = tfplugin::Bool::Of(false);
  m.Simulated = tfplugin::Bool::Of(false);
  m.AmountCharged = tfplugin::Float64::Null();

  // Not found leads to a purchase; any other read error stops without a state.
  auto record = c->Domain(req.ctx, name);
  if (!record && !client::IsNotFound(record.error())) {
    apiError(resp.Diagnostics, "Could not read the domain", record.error());
    return;
  }
  if (record) {
    // Already in the account: nothing is charged, unless the plan knew better (a run killed
    // while registering it, taken over now).
    if (!m.RegistrationPrice.IsKnown()) m.RegistrationPrice = tfplugin::Float64::Of(0);
    takeOverAbandoned(m, resp.Diagnostics);
  }
  // An existing domain is adopted and never bought again.
  const bool keep = record ? adopt(req.ctx, m, *record, resp.Diagnostics)
                           : buy(req.ctx, m, resp.Diagnostics);
  if (!keep) return;
  // Paid is set only when a real registration was answered, not for an adoption or a simulation.
  if (paidFor(m)) resp.Paid = "domain";
  save(m, resp.State, resp.Diagnostics);
}

void domainResource::Read(const tfplugin::ReadRequest& req, tfplugin::ReadResponse& resp) {
  domainModel m;
  resp.Diagnostics.Append(req.State.Get(m));
  if (resp.Diagnostics.HasError()) return;
  // A simulated state names no real domain, so it is kept as it is without a call.
  if (isSimulated(m)) return;
  if (!haveClient(c.get(), resp.Diagnostics)) return;

  const std::string name = m.ID.ValueString();
  auto record = c->Domain(req.ctx, name);
  // An error other than not-found fails the refresh. A not-found domain that Terraform registered
  // is kept with a warning. Otherwise the domain left the account, and the resource leaves the
  // state.
  if (!record) {
    if (!client::IsNotFound(record.error())) {
      apiError(resp.Diagnostics, "Could not read the domain", record.error());
    } else if (registeredNotSeen(m)) {
      warnNotVisible(resp.Diagnostics, kDomainWords, name);
    } else {
      resp.State.RemoveResource();
    }
    return;
  }

  // A refreshed domain is held by this state, so a note of a stopped run cannot hand it to another
  // resource.
  heldByAState(c.get(), name);
  // A state without `domain` takes it from the id.
  if (m.Domain.IsNull()) m.Domain = m.ID;
  if (auto current = c->Nameservers(req.ctx, name)) {
    // The stored spelling and order stay while they name the same servers.
    std::vector<std::string> held;
    // A null list, or one that cannot be converted, is replaced. Held [b, a] against current [a,
    // b] keeps [b, a].
    const bool keepHeld = !m.Nameservers.IsNull() && !m.Nameservers.ElementsAs(held).HasError() &&
                          sameNames(held, *current);
    if (!keepHeld) m.Nameservers = listOfStrings(*current);
  }
  // A failed read of the lock keeps the stored value.
  if (auto locked = c->Lock(req.ctx, name)) m.Locked = tfplugin::Bool::Of(*locked);
  m.AutoRenew = tfplugin::Bool::Of(record->AutoRenew);

  // What an imported state lacks.
  if (m.Years.IsNull()) m.Years = tfplugin::Int64::Of(kDefaultYears);
  if (m.WaitMinutes.IsNull()) m.WaitMinutes = tfplugin::Int64::Of(kDefaultWaitMinutes);
  if (m.Registered.IsNull()) m.Registered = tfplugin::Bool::Of(false);
  if (m.Simulated.IsNull()) m.Simulated = tfplugin::Bool::Of(false);
  // Only a domain that Terraform did not register is known to have cost 0; a registered one with a
  // null price stays null.
  if (m.RegistrationPrice.IsNull() && !m.Registered.ValueBool())
    m.RegistrationPrice = tfplugin::Float64::Of(0);

  fillDomain(m, *record);
  resp.Diagnostics.Append(resp.State.Set(m));
}

void domainResource::Update(const tfplugin::UpdateRequest& req, tfplugin::UpdateResponse& resp) {
  domainModel m, prior;
  resp.Diagnostics.Append(req.Plan.Get(m));
  resp.Diagnostics.Append(req.State.Get(prior));
  if (resp.Diagnostics.HasError()) return;

  // These values come from Create and are unknown or absent in the plan, so the state's values are
  // carried over.
  m.ID = prior.ID;
  m.Registered = prior.Registered;
  m.Simulated = prior.Simulated;
  m.AmountCharged = prior.AmountCharged;
  // A failed update stores nothing: the plan's settings are not all in the
  // account, and the next refresh reads what is.
  auto keepPrior = [&] { resp.State = req.State; };
  // Simulated: the plan is saved as is, with no API call.
  if (isSimulated(prior)) {
    save(m, resp.State, resp.Diagnostics);
    return;
  }

  // Without a client nothing changes, and the prior state stays.
  if (!haveClient(c.get(), resp.Diagnostics)) return keepPrior();
  const std::string name = m.ID.ValueString();
  auto record = c->Domain(req.ctx, name);
  if (!record) {
    if (client::IsNotFound(record.error()) && registeredNotSeen(prior)) {
      // Still being registered: keep it, with the settings to apply once it shows.
      warnNotVisible(resp.Diagnostics, kDomainWords, name);
      save(m, resp.State, resp.Diagnostics);
      return;
    }
    apiError(resp.Diagnostics, "Could not read the domain", record.error());
    return keepPrior();
  }

  apply(req.ctx, m, *record, resp.Diagnostics);
  if (resp.Diagnostics.HasError()) return keepPrior();
  // Read again after the writes, so facts that may change with an update are fresh; when this read
  // fails, the facts from the first read, filled by apply, stay.
  if (auto again = c->Domain(req.ctx, name)) fillDomain(m, *again);
  save(m, resp.State, resp.Diagnostics);
}

void domainResource::Delete(const tfplugin::DeleteRequest& req, tfplugin::DeleteResponse& resp) {
  domainModel m;
  resp.Diagnostics.Append(req.State.Get(m));
  // A simulated domain was never in the account, so there is nothing to warn about.
  if (resp.Diagnostics.HasError() || isSimulated(m)) return;
  // Nothing is sent to the API: the domain stays in the account and only leaves the state.
  warnKept(resp.Diagnostics, kDomainWords);
}

void domainResource::planPrice(const common::Context& ctx, domainModel& m,
                               Diagnostics& diags) const {
  // With the domain or years unknown, or without a client, the price stays unknown in the plan.
  if (!m.Domain.IsKnown() || !m.Years.IsKnown() || c == nullptr) return;  // known after apply
  const std::string name = client::NormalizeDomain(m.Domain.ValueString());
  auto record = c->Domain(ctx, name);
  // The account already holds the domain, so adopting it costs nothing.
  if (record) {
    m.RegistrationPrice = tfplugin::Float64::Of(0);
    return;
  }
  if (!client::IsNotFound(record.error())) {
    warnPriceUnknown(diags, "registration_price",
                     "Whether the account has " + name +
                         " could not be read: " + record.error()->Text() + ".");
    return;
  }
  // registrable either warns, leaving the price unknown, or adds an error that fails the plan.
  if (!registrable(ctx, name, diags)) return;
  if (hasPromoCode(m)) {
    warnPriceUnknown(diags, "registration_price",
                     "The discount of a promo code is known only when the registration is made.");
    return;
  }
  if (!readsCatalog(*c)) {
    warnPriceUnknown(diags, "registration_price",
                     "The API key lacks the permission catalog:read, so the plan cannot read the "
                     "price of " + name + ".");
    return;
  }
  // Extensions are tried in the order extensionsOf gives them. An empty catalogue answer moves on
  // to the next one. A non-empty answer with no amount for these years stops the search and warns.
  const int64_t years = m.Years.ValueInt64();
  // The catalogue sells a name under the longest extension it has (.co.uk before .uk).
  for (const std::string& extension : extensionsOf(name)) {
    auto tlds = c->TLDs(ctx, extension, "");
    if (!tlds) {
      warnPriceUnknown(diags, "registration_price",
                       "The price of " + name + " could not be read: " + tlds.error()->Text() + ".");
      return;
    }
    if (tlds->empty()) continue;
    // For a name whose extensions come as co.uk then uk, an empty answer for co.uk and a 2-year
    // price in uk set that price.
    if (auto amount = registrationAmount(*tlds, extension, years)) {
      m.RegistrationPrice = tfplugin::Float64::Of(*amount);
      return;
    }
    break;
  }
  warnPriceUnknown(diags, "registration_price",
                   "The catalogue has no price of " + name + " for " + std::to_string(years) +
                       " years.");
}

bool domainResource::registrable(const common::Context& ctx, const std::string& name,
                                 Diagnostics& diags) const {
  // Any error here is only a warning; the plan goes on without a price.
  auto a = c->Availability(ctx, name);
  if (!a) {
    // The check is a convenience: without an answer the apply's own refusal still stands.
    warnPriceUnknown(diags, "registration_price",
                     "Whether " + name + " can be registered could not be checked: " +
                         a.error()->Text() + ".");
    return false;
  }
  const tfplugin::Path domain("domain");
  // A name sold only in the portal fails the plan, so no apply tries to buy it through the API.
  if (a->PortalOnly) {
    diags.AddAttributeError(domain, "Domain sold only in " + std::string(kPortalName),
                            name + " can be registered only in " + std::string(kPortalName) +
                                ", not through the API. Register it there, then manage it "
                                "with this resource: an account's domain is taken over, not "
                                "bought again.");
    return false;
  }
  if (a->Status == "registered") {
    diags.AddAttributeError(domain, "Domain taken",
                            name + " is registered already, and not in this account, so it "
                                   "cannot be registered. Pick another name.");
    return false;
  }
  // Any status other than registered or available also fails the plan.
  if (a->Status != "available") {
    diags.AddAttributeError(domain, "Domain cannot be registered",
                            "The API cannot register " + name +
                                ": its extension is not on sale, or it is a name under another "
                                "domain (register that one).");
    return false;
  }
  return true;
}

// For an existing resource it also warns of a simulated state under a live key, and the stored
// price is copied into the plan.
void domainResource::ModifyPlan(const tfplugin::ModifyPlanRequest& req,
                                tfplugin::ModifyPlanResponse& resp) {
  Diagnostics& diags = resp.Diagnostics;
  const tfplugin::Path path("registration_price");
  tfplugin::Float64 price;
  // A null state means the resource is being created.
  if (!req.State.IsNull()) {
    tfplugin::Bool simulated;
    diags.Append(req.State.GetAttribute(tfplugin::Path("simulated"), simulated));
    warnSimulatedUnderLiveKey(diags, c.get(), simulated, "domain");
    // What was charged stays as it was, whatever else changes.
    diags.Append(req.State.GetAttribute(path, price));
  } else {
    domainModel m;
    diags.Append(req.Plan.Get(m));
    if (diags.HasError()) return;
    planPrice(req.ctx, m, diags);
    price = m.RegistrationPrice;
  }
  // The price is written to the plan in both cases; a price planPrice could not find stays
  // unknown.
  diags.Append(resp.Plan.SetAttribute(path, price));
}

void domainResource::ImportState(const tfplugin::ImportStateRequest& req,
                                 tfplugin::ImportStateResponse& resp) {
  // domainNameProblem returns empty text when the normalized name is acceptable; otherwise the
  // import fails before anything is written.
  const std::string normal = client::NormalizeDomain(req.ID);
  if (const std::string problem = domainNameProblem(normal); !problem.empty()) {
    resp.Diagnostics.AddError("Invalid import id", "Use the domain name, such as example.com. " +
                                                       quoteShort(req.ID) +
                                                       " is not one: " + problem + ".");
    return;
  }
  const tfplugin::String name = tfplugin::String::Of(normal);
  // Only id and domain are set here; the next Read fills the facts and the defaults that an
  // imported state lacks.
  resp.Diagnostics.Append(resp.State.SetAttribute("id", name));
  resp.Diagnostics.Append(resp.State.SetAttribute("domain", name));
  // The imported domain is held by this state from now on.
  heldByAState(c.get(), normal);
}

}  // namespace provider
