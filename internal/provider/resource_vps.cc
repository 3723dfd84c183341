/*
 * Manages a VPS as a Terraform resource: it either buys a server with credit or adopts an existing
 * one by `server_id`, then keeps its power state, time zone and reverse DNS names as configured.
 * Create goes purchase, then serviceOf, then waitServer, then apply, then save. A note kept in
 * inFlightNotes ties each purchase to one idempotency key, so a killed run's purchase can be taken
 * over instead of bought again. The resource's private state carries the default reverse DNS names
 * the API handed out after a reset. ModifyPlan prices a purchase from the catalogue, and Delete
 * calls no API at all.
 */
#include "internal/provider/resource_vps.h"

#include <algorithm>
#include <charconv>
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

// Used as the schema default for wait_minutes, as the fallback budget in wait(), and when Read or
// ImportState fills a missing wait_minutes.
constexpr int64_t kDefaultWaitMinutes = 30;
// How often waitServer reads the server while it waits for it to become ready.
constexpr common::Duration kServerPoll = 20s;

// A decimal 64-bit integer with an optional sign and nothing else.
std::optional<int64_t> parseID(std::string_view s) {
  // Checks the shape first because std::from_chars takes a leading '-' but not a '+'. For example,
  // "+42" gives 42, "-7" gives -7, and "12a", "+" and "" give none.
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char ch) {
        return ch >= '0' && ch <= '9';
      }))
    return std::nullopt;
  // Safe to index because the check above proved `s` is not empty. The '+' is stripped so that
  // from_chars accepts the rest.
  if (s[0] == '+') s.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Rejects values out of the int64 range: a 20-digit number passes the digit check but fails here
  // with result_out_of_range.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Decides between adopting and buying. A known server_id means the configuration names an existing
// server. When it is left unset in a create plan, the computed server_id is unknown, so the
// resource buys.
bool isAdoption(const vpsModel& m) { return m.ServerID.IsKnown(); }

// A purchase leaves its product in the state; an adoption has none.
bool boughtNotSeen(const vpsModel& m) { return paidNotSeen(m, !m.ProductID.IsNull()); }

// Names the server by its id in the shared warning used when a bought server is not yet visible.
void warnNotVisible(Diagnostics& diags, const std::string& id) {
  warnNotVisible(diags, kServerWords, "Server " + id);
}

// A power action the server had already reached counts as done.
bool alreadyInState(const common::Error& err) {
  // Codes the API returns when a start or stop finds the server already in that state.
  return client::HasCode(err, "already_running") || client::HasCode(err, "already_stopped");
}

void warnSimulated(Diagnostics& diags, std::string_view setting) {
  warnSimulatedChange(diags, kServerWords, setting);
}

// The API's name for an address; empty when it lists none.
std::string nameOf(const std::map<std::string, std::string>& names, const std::string& ip) {
  // An IP the API lists no name for reads as "", the same value that asks for a reset to the
  // default name.
  auto it = names.find(ip);
  return it == names.end() ? "" : it->second;
}

// Whether `shown`, the API's name for `ip`, is what the name `held` asks for.
// An empty name asks for the default one, known once the API gave it after a reset.
bool nameIsCurrent(const std::string& held, const std::string& shown,
                   const std::map<std::string, std::string>& defaults, const std::string& ip) {
  if (sameHostName(held, shown)) return true;
  if (!held.empty()) return false;
  auto given = defaults.find(ip);
  return given != defaults.end() && sameHostName(given->second, shown);
}

// An empty target name asks the API to reset that IP to its default name. Any such name means the
// defaults must be read back afterwards.
bool resetsAny(const std::map<std::string, std::string>& changes) {
  return std::any_of(changes.begin(), changes.end(),
                     [](const auto& change) { return change.second.empty(); });
}

// The body of the purchase; none when the options cannot be converted.
std::optional<nlohmann::json> purchaseBody(const vpsModel& m, Diagnostics& diags) {
  // product_id and billing_cycle are always sent. config_options goes in only when its value is
  // known, and promo_code only when it is non-empty.
  nlohmann::json body = {{"product_id", m.ProductID.ValueInt64()},
                         {"billing_cycle", m.BillingCycle.ValueString()}};
  if (m.ConfigOptions.IsKnown()) {
    std::map<std::string, int64_t> options;
    diags.Append(m.ConfigOptions.ElementsAs(options, "config_options"));
    // HasError looks at every diagnostic in `diags`, so an error already added by the caller also
    // returns none.
    if (diags.HasError()) return std::nullopt;
    body["config_options"] = options;
  }
  if (m.PromoCode.IsKnown() && !m.PromoCode.ValueString().empty())
    body["promo_code"] = m.PromoCode.ValueString();
  return body;
}

// Money was spent on this server by this call: a real purchase was answered.
bool paidFor(const vpsModel& m) { return m.AmountCharged.IsKnown() && !isSimulated(m); }

// The id "simulated-<action id>" and server_id 0 mark a purchase that created nothing. Read,
// Update and Delete check isSimulated and then make no API call for such a resource.
void markSimulated(vpsModel& m, const client::Purchase& bought, Diagnostics& diags) {
  m.Simulated = tfplugin::Bool::Of(true);
  m.AmountCharged = tfplugin::Float64::Of(0);
  m.ID = tfplugin::String::Of("simulated-" + bought.ActionID);
  m.ServerID = tfplugin::Int64::Of(0);
  warnSandbox(diags, "Simulated purchase", "the purchase was simulated and no server exists.");
}

// The plan's price stays what the plan said, so that the host accepts the state; the charge
// is kept beside it. Only a price the plan could not know is the charge.
void recordCharge(vpsModel& m, const client::Purchase& bought, Diagnostics& diags) {
  // Worked example: the plan priced 10.00 and the API charged 12.00. purchase_price stays 10.00,
  // amount_charged becomes 12.00, and a warning reports the gap. With a promo code the plan left
  // the price unknown, so it becomes 12.00.
  m.AmountCharged = tfplugin::Float64::Of(bought.Amount);
  if (!m.PurchaseCurrency.IsKnown()) m.PurchaseCurrency = tfplugin::String::Of(bought.Currency);
  if (!m.PurchasePrice.IsKnown()) {
    m.PurchasePrice = tfplugin::Float64::Of(bought.Amount);
  } else if (!bought.Simulated) {
    warnChargeDiffers(diags, "purchase", "purchase_price", m.PurchasePrice.ValueFloat64(),
                      bought.Amount, bought.Currency);
  }
}

// A state holds server `id` (imported, refreshed): no note of a stopped run may give it to
// another resource.
void heldByAState(const client::Client* c, int64_t id) {
  // Skips the update when Configure produced no client. Otherwise it marks purchase notes for this
  // service id as held, so no later Begin resumes them.
  if (c == nullptr) return;
  inFlightNotes::Default().Held(
      accountOf(*c), [&](const inFlight& n) { return n.Kind == "purchase" && n.ServiceID == id; },
      id);
}

// Keeps `id` and `server_id` equal, with `id` as the decimal text of the number.
void takeServer(vpsModel& m, int64_t id) {
  m.ID = tfplugin::String::Of(std::to_string(id));
  m.ServerID = tfplugin::Int64::Of(id);
}


// What an update never changes, whatever the plan says of it.
void keepIdentity(vpsModel& m, const vpsModel& prior) {
  // These come only from a purchase or adoption, and replacing server_id forces a new resource. An
  // update therefore carries them over from the prior state unchanged.
  m.ID = prior.ID;
  m.ServerID = prior.ServerID;
  m.OrderID = prior.OrderID;
  m.InvoiceID = prior.InvoiceID;
  m.PurchasePrice = prior.PurchasePrice;
  m.PurchaseCurrency = prior.PurchaseCurrency;
  m.AmountCharged = prior.AmountCharged;
  m.Simulated = prior.Simulated;
}

// A setting whose change failed keeps its prior value, so that the next plan
// still proposes the change.
void keepUnapplied(vpsModel& m, const vpsModel& prior, const unappliedSettings& failed) {
  // Only the three settings that apply() can fail on are reverted. Every other planned value is
  // saved as planned.
  if (failed.PowerState) m.PowerState = prior.PowerState;
  if (failed.Timezone) m.Timezone = prior.Timezone;
  if (failed.ReverseDNS) m.ReverseDNS = prior.ReverseDNS;
}

// fillUnknownVPS turns any value still unknown into null, or false for simulated, because the
// saved state may hold no unknown values.
void save(vpsModel& m, tfplugin::State& state, Diagnostics& diags) {
  saveModel(m, state, diags, fillUnknownVPS);
}

// Plans the state's names when the configuration names the same hosts in
// another spelling, so that the plan shows no change.
class sameHostNames : public tfplugin::PlanModifier {
 public:
  std::string Description() const override {
    return "names that differ only in letter case or a trailing dot are the same";
  }
  std::string MarkdownDescription() const override { return Description(); }
  void PlanModify(const tfplugin::PlanModifyRequest& req,
                  tfplugin::PlanModifyResponse& resp) const override {
    // The modifier acts only on an update, when both state and plan exist and both maps are known.
    // A planned map with an unknown name never matches, so the plan keeps it.
    if (req.State.IsNull() || req.Plan.IsNull()) return;
    if (!req.PlanValue.IsKnown() || !req.StateValue.IsKnown()) return;
    const auto& planned = req.PlanValue.AsEntries();
    const auto& held = req.StateValue.AsEntries();
    const bool same = std::equal(
        planned.begin(), planned.end(), held.begin(), held.end(),
        [](const auto& p, const auto& h) {
          return p.first == h.first && p.second.IsKnown() && h.second.IsKnown() &&
                 sameHostName(p.second.AsString(), h.second.AsString());
        });
    if (same) resp.PlanValue = req.StateValue;
  }
};

}  // namespace

// Folds transitional states into the state they lead to, so a configured power_state compares with
// them. For example, "restarting" gives "running", and "suspended" gives none.
std::optional<std::string> normPower(std::string_view state) {
  if (state == "running" || state == "starting" || state == "restarting") return "running";
  if (state == "stopped" || state == "stopping") return "stopped";
  return std::nullopt;
}

// Resolves wait_minutes through waitBudget with the 30-minute default. Per the schema, 0 or less
// also means 30.
common::Duration wait(const vpsModel& m) { return waitBudget(m.WaitMinutes, kDefaultWaitMinutes); }

// The operating system is the name and version joined by a space, or the name alone when no
// version is given. next_due_date goes through strOrNull.
void fillVPS(vpsModel& m, const client::Server& s) {
  m.Name = tfplugin::String::Of(s.Name);
  m.Status = tfplugin::String::Of(s.Status);
  m.Product = tfplugin::String::Of(s.Product);
  m.IP = tfplugin::String::Of(s.IP);
  m.AdditionalIPs = listOfStrings(s.AdditionalIPs);
  std::string os = s.OperatingSystem.Name;
  if (!s.OperatingSystem.Version.empty()) os += " " + s.OperatingSystem.Version;
  m.OperatingSystem = tfplugin::String::Of(os);
  m.Location = tfplugin::String::Of(s.Location);
  m.VCPU = tfplugin::Int64::Of(s.Resources.VCPU);
  m.RAMGB = tfplugin::Int64::Of(s.Resources.RAMGB);
  m.DiskGB = tfplugin::Int64::Of(s.Resources.DiskGB);
  m.NextDueDate = strOrNull(s.NextDueDate);
}

// Runs when saving. Facts a failed or unfinished apply never filled become null instead of
// unknown, and simulated defaults to false.
void fillUnknownVPS(vpsModel& m) {
  for (tfplugin::String* v : {&m.Name, &m.Status, &m.Product, &m.IP, &m.OperatingSystem,
                              &m.Location, &m.NextDueDate, &m.PowerState, &m.Timezone})
    if (v->IsUnknown()) *v = tfplugin::String::Null();
  for (tfplugin::Int64* v : {&m.VCPU, &m.RAMGB, &m.DiskGB, &m.OrderID, &m.InvoiceID, &m.ServerID})
    if (v->IsUnknown()) *v = tfplugin::Int64::Null();
  if (m.AdditionalIPs.IsUnknown()) m.AdditionalIPs = tfplugin::List<tfplugin::String>::Null();
  if (m.PurchasePrice.IsUnknown()) m.PurchasePrice = tfplugin::Float64::Null();
  if (m.PurchaseCurrency.IsUnknown()) m.PurchaseCurrency = tfplugin::String::Null();
  if (m.AmountCharged.IsUnknown()) m.AmountCharged = tfplugin::Float64::Null();
  if (m.Simulated.IsUnknown()) m.Simulated = tfplugin::Bool::Of(false);
}

// Parses without exceptions: malformed bytes, a non-object document or a missing
// "reverse_dns_defaults" object all give an empty result. Entries whose value is not a string are
// skipped.
vpsPrivate vpsPrivate::Parse(std::string_view bytes) {
  vpsPrivate p;
  const nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, false);
  if (!doc.is_object()) return p;
  auto names = doc.find("reverse_dns_defaults");
  if (names == doc.end() || !names->is_object()) return p;
  for (const auto& [ip, name] : names->items())
    if (name.is_string()) p.DefaultNames[ip] = name.get<std::string>();
  return p;
}

// With no defaults recorded it returns "", so nothing is written to the private state.
std::string vpsPrivate::Dump() const {
  if (DefaultNames.empty()) return "";
  return nlohmann::json{{"reverse_dns_defaults", DefaultNames}}.dump();
}

std::unique_ptr<tfplugin::Resource> NewVPSResource() { return std::make_unique<vpsResource>(); }

void vpsResource::Metadata(const tfplugin::MetadataRequest& req, tfplugin::MetadataResponse& resp) {
  // Yields "<provider type name>_vps".
  resp.TypeName = req.ProviderTypeName + "_vps";
}

void vpsResource::Schema(const tfplugin::SchemaRequest&, tfplugin::SchemaResponse& resp) {
  using tfplugin::Int64Attribute;
  using tfplugin::StringAttribute;
  using tfplugin::Type;
  // The sandbox key prefix in backticks, reused in two descriptions.
  const std::string sandbox = std::string("`") + build::kSandboxKeyPrefix + "`";
  auto keep = tfplugin::UseStateForUnknown();
  // Builds a read-only fact. UseStateForUnknown keeps the state's value in plans, so facts do not
  // show as unknown on every update.
  auto fact = [&](tfplugin::Attribute a, std::string description) {
    return a.Computed().MarkdownDescription(std::move(description)).PlanModifiers({keep});
  };

  resp.Schema.markdown_description =
      "A Valtorra VPS. Set `product_id` and `billing_cycle` to buy a new server with credit, or "
      "`server_id` to manage a server you already have. Destroying only removes it from the "
      "state: the API cannot cancel services, use MyValtorra for that. With a " +
      sandbox +
      " key the purchase is simulated and nothing is created. Terraform saves a server only "
      "when the provider's call returns: if the provider is killed during a purchase or the wait "
      "for its server (SIGKILL, or a second Ctrl-C, which makes the host exit at once), the "
      "server is in no state. The next plan names it, and the next apply of the same "
      "configuration in the same working directory takes it over instead of buying again.";
  // server_id requires replacement, so pointing the resource at another server is a destroy and
  // create. The destroy only forgets the old server.
  resp.Schema.attributes = {
      fact(StringAttribute("id"), "Server id (the same as its service id)."),
      Int64Attribute("server_id")
          .Optional()
          .Computed()
          .MarkdownDescription("Id of a server you already have. Set it to manage that server "
                               "instead of buying one.")
          .PlanModifiers({keep, tfplugin::RequiresReplace()}),
      Int64Attribute("product_id")
          .Optional()
          .MarkdownDescription("Catalog product to buy (see the `valtorra_catalog_products` data "
                               "source, `kind = \"vps\"`).")
          .PlanModifiers({std::make_shared<lockedInt64>()}),
      StringAttribute("billing_cycle")
          .Optional()
          .MarkdownDescription("Billing cycle of the purchase: `monthly`, `quarterly`, "
                               "`semi_annually`, `annually`, `biennially` or `triennially`.")
          .Validators({stringOneOf({"monthly", "quarterly", "semi_annually", "annually",
                                    "biennially", "triennially"})})
          .PlanModifiers({std::make_shared<lockedString>()}),
      tfplugin::MapAttribute("config_options", Type::Number())
          .Optional()
          .MarkdownDescription("Choices of the purchase, as `{ \"option id\" = choice id }` (see "
                               "the `valtorra_catalog_product` data source). Options left out get "
                               "the option's default choice (`default_choice_id`).")
          .PlanModifiers({std::make_shared<lockedMap>()}),
      StringAttribute("promo_code")
          .Optional()
          .MarkdownDescription("Promo code for the purchase.")
          .PlanModifiers({std::make_shared<lockedString>()}),
      StringAttribute("power_state")
          .Optional()
          .Computed()
          .MarkdownDescription("Wanted power state: `running` or `stopped`. When not set, it is "
                               "only read.")
          .Validators({stringOneOf({"running", "stopped"})})
          .PlanModifiers({keep}),
      StringAttribute("timezone")
          .Optional()
          .Computed()
          .MarkdownDescription("Time zone of the server, such as `UTC`. The list is in the API "
                               "(`GET /v1/servers/{id}/timezone`).")
          .PlanModifiers({keep}),
      tfplugin::MapAttribute("reverse_dns", Type::String())
          .Optional()
          .MarkdownDescription("Reverse DNS name of each IP of the server, as `{ \"ip\" = "
                               "\"hostname\" }`. Only the IPs listed here are managed. An empty "
                               "name goes back to the default one.")
          .PlanModifiers({std::make_shared<sameHostNames>()}),
      Int64Attribute("wait_minutes")
          .Optional()
          .Computed()
          .MarkdownDescription("How long to wait for a new server to be ready and for power "
                               "actions to finish, and to ask again while the API gives no clear "
                               "answer to a purchase. Default 30; 0 or less also means 30.")
          .Default(tfplugin::Int64Default(kDefaultWaitMinutes)),
      fact(StringAttribute("name"), "Server name."),
      fact(StringAttribute("status"), "Service status, such as `active` or `suspended`."),
      fact(StringAttribute("product"), "Plan name."),
      fact(StringAttribute("ip"), "Main IP address."),
      fact(tfplugin::ListAttribute("additional_ips", Type::String()), "Other IP addresses."),
      fact(StringAttribute("operating_system"), "Operating system and version."),
      fact(StringAttribute("location"), "Data center."),
      fact(Int64Attribute("vcpu"), "Virtual CPUs."),
      fact(Int64Attribute("ram_gb"), "Memory in GB."),
      fact(Int64Attribute("disk_gb"), "Disk in GB."),
      fact(StringAttribute("next_due_date"), "Next renewal date."),
      fact(Int64Attribute("order_id"), "Order of the purchase (only when bought by Terraform)."),
      fact(Int64Attribute("invoice_id"),
           "Invoice of the purchase (only when bought by Terraform)."),
      tfplugin::Float64Attribute("purchase_price")
          .Computed()
          .MarkdownDescription(
              "What the purchase charges. The plan reads it from the catalogue (the billing "
              "cycle's price and setup fee plus the chosen options' prices for that cycle), so a "
              "condition can refuse a plan over budget before anything is spent. The apply keeps "
              "the planned amount, also when the charge differs (see `amount_charged`); only a "
              "price the plan could not know is set to the charge. `0` for a server that "
              "was not bought by Terraform (`server_id`, import). Unknown at plan when the key "
              "lacks `catalog:read`, the catalogue cannot be read or a `promo_code` is set; "
              "null for a server bought by a provider version without it."),
      StringAttribute("purchase_currency")
          .Computed()
          .MarkdownDescription("Currency of `purchase_price` (the account's currency); null "
                               "when nothing was bought."),
      fact(tfplugin::Float64Attribute("amount_charged"),
           "What the API charged for the purchase, in `purchase_currency`. Known after apply, "
           "and it never changes after that. When it differs from `purchase_price` by a cent or "
           "more (rounding, tax, a prorated first invoice, a discount), the apply says so in a "
           "warning. `0` for a simulated purchase; null for a server that was not bought by "
           "Terraform (`server_id`, import)."),
      tfplugin::BoolAttribute("simulated")
          .Computed()
          .MarkdownDescription("True when the purchase was simulated (" + sandbox +
                               " key): no server exists."),
  };
}

void vpsResource::Configure(const tfplugin::ConfigureRequest& req,
                            tfplugin::ConfigureResponse& resp) {
  // When the provider data holds no client, `c` stays null. Later calls go through haveClient, or
  // return early on a null `c`.
  auto found = clientFrom(req.ProviderData, resp.Diagnostics);
  if (!found) return;
  c = found;
  // Checks that the key carries vps:read and vps:write. Any diagnostics go into the configure
  // response.
  needPermissions(*c, resp.Diagnostics, "_vps", {"vps:read", "vps:write"});
}

void vpsResource::ValidateConfig(const tfplugin::ValidateConfigRequest& req,
                                 tfplugin::ValidateConfigResponse& resp) {
  // Values still unknown at validation, such as ids from other resources, skip the checks so that
  // they run on a later call.
  vpsModel m;
  resp.Diagnostics.Append(req.Config.Get(m));
  if (resp.Diagnostics.HasError()) return;
  if (m.ServerID.IsUnknown() || m.ProductID.IsUnknown()) return;
  // Exactly one of server_id and product_id must be set, and product_id also needs billing_cycle.
  // All the errors that apply are reported together.
  if (!m.ServerID.IsNull() && !m.ProductID.IsNull()) {
    resp.Diagnostics.AddError(
        "Conflicting settings",
        "Set server_id to manage an existing server, or product_id to buy one, not both.");
  }
  if (m.ServerID.IsNull() && m.ProductID.IsNull()) {
    resp.Diagnostics.AddError(
        "Missing settings",
        "Set product_id and billing_cycle to buy a server, or server_id to manage an existing "
        "one.");
  }
  if (!m.ProductID.IsNull() && m.BillingCycle.IsNull()) {
    resp.Diagnostics.AddAttributeError("billing_cycle", "Missing billing cycle",
                                       "billing_cycle is required with product_id.");
  }
}

client::Expected<client::Server> vpsResource::waitServer(const common::Context& ctx, int64_t id,
                                                         common::Duration budget) const {
  // Reads the server every 20 seconds within the budget. It is ready only when its status is
  // "active" and its power state is no longer "unknown".
  return pollNew(
      ctx, *c->clock, budget, kServerPoll, "server " + std::to_string(id) + " is not ready",
      [&] { return c->Server(ctx, id); },
      [](const client::Server& s) { return s.Status == "active" && s.PowerState != "unknown"; });
}

// ---- apply ----

bool vpsResource::applyPower(const common::Context& ctx, const vpsModel& m,
                             const client::Server& server, Diagnostics& diags) const {
  // Acts only on a known power_state. When it is left unset, power is only read.
  if (!m.PowerState.IsKnown()) return true;
  const std::string& wanted = m.PowerState.ValueString();
  // The current state is compared after normalizing. For example, wanted "running" and actual
  // "starting" call nothing. A state normPower does not know, such as "error", stays raw, never
  // matches and leads to a start or stop.
  if (wanted == normPower(server.PowerState).value_or(server.PowerState)) return true;

  const std::string action = wanted == "stopped" ? "stop" : "start";
  auto done = c->Power(ctx, m.ServerID.ValueInt64(), action);
  if (!done) {
    // A refusal because the server is already in the wanted state counts as success, so the
    // setting is not marked unapplied.
    if (alreadyInState(done.error())) return true;
    apiError(diags, "Could not " + action + " the server", done.error());
    return false;
  }
  // A simulated write changes nothing and only warns. Otherwise the action is awaited within
  // wait_minutes. An unconfirmed action is only a warning, and the setting still counts as
  // applied.
  if (done->Simulated) {
    warnSimulated(diags, "power_state");
  } else if (!done->ActionID.empty()) {
    if (auto [_, err] = c->WaitAction(ctx, done->ActionID, wait(m)); err)
      diags.AddWarning("Power action not confirmed", err->Text());
  }
  return true;
}

bool vpsResource::applyTimezone(const common::Context& ctx, const vpsModel& m,
                                const vpsModel* prior, Diagnostics& diags) const {
  // The current zone comes from the prior state on update and from the API on create. When the
  // zone matches it, no write is made.
  if (!m.Timezone.IsKnown()) return true;
  const int64_t id = m.ServerID.ValueInt64();
  std::string current;
  if (prior != nullptr) {
    current = prior->Timezone.ValueString();  // empty when null
  } else if (auto tz = c->Timezone(ctx, id)) {
    current = tz->Timezone;  // a failed read sends the wanted zone
  }
  if (m.Timezone.ValueString() == current) return true;

  auto changed = c->SetTimezone(ctx, id, m.Timezone.ValueString());
  if (!changed) {
    apiError(diags, "Could not change the time zone", changed.error());
    return false;
  }
  if (changed->Simulated) warnSimulated(diags, "timezone");
  return true;
}

bool vpsResource::applyReverseDNS(const common::Context& ctx, const vpsModel& m,
                                  vpsPrivate& priv, Diagnostics& diags) const {
  // An unknown reverse_dns map is skipped. Conversion errors are recorded but do not stop the
  // step: the names that converted are still applied, and the step reports failure at the end.
  if (!m.ReverseDNS.IsKnown()) return true;
  const int64_t id = m.ServerID.ValueInt64();
  std::map<std::string, std::string> wanted;
  Diagnostics converted = m.ReverseDNS.ElementsAs(wanted, "reverse_dns");
  const bool convertible = !converted.HasError();
  diags.Append(std::move(converted));

  // A failed read returns at once, before any write, so the caller keeps the prior names.
  auto current = c->ReverseDNS(ctx, id);
  if (!current) {
    apiError(diags, "Could not read the reverse DNS", current.error());
    return false;
  }
  std::map<std::string, std::string> changes;
  // Only IPs whose shown name differs from the wanted one are sent. For example, with wanted {"a":
  // "x.example", "b": ""}, current {"a": "x.example", "b": "custom"} and no defaults, the changes
  // are {"b": ""}.
  for (const auto& [ip, host] : wanted) {
    if (!nameIsCurrent(host, nameOf(*current, ip), priv.DefaultNames, ip))
      changes.emplace(ip, host);
  }
  if (!changes.empty()) {
    if (auto err = c->SetReverseDNS(ctx, id, changes)) {
      apiError(diags, "Could not change the reverse DNS", err);
      return false;
    }
    // A simulated write changed nothing, so there is no default name to record.
    if (writesSimulated(*c)) {
      warnSimulated(diags, "reverse_dns");
    } else if (resetsAny(changes)) {
      // The default name is only known once the API has given it.
      if (auto after = c->ReverseDNS(ctx, id)) {
        // Records, for each reset IP, the name the API shows after the reset. Later comparisons
        // then treat that name as current for an empty configured name. A failed re-read records
        // nothing.
        for (const auto& [ip, host] : changes)
          if (host.empty()) priv.DefaultNames[ip] = nameOf(*after, ip);
      }
    }
  }
  // Only addresses the configuration resets need their default name.
  std::erase_if(priv.DefaultNames, [&](const auto& entry) {
    auto it = wanted.find(entry.first);
    return it == wanted.end() || !it->second.empty();
  });
  return convertible;
}

void vpsResource::fillFromServer(const common::Context& ctx, vpsModel& m,
                                 const client::Server& server) const {
  // Reads the server again so the facts reflect the changes just made. When that read fails, it
  // uses the record passed in.
  const int64_t id = m.ServerID.ValueInt64();
  auto fresh = c->Server(ctx, id);
  const client::Server& record = fresh ? *fresh : server;
  fillVPS(m, record);
  // A configured power_state stays as planned. Only an unset one is filled from the server, with
  // "unknown" for a state normPower does not know.
  if (!m.PowerState.IsKnown())
    m.PowerState = tfplugin::String::Of(normPower(record.PowerState).value_or("unknown"));
  if (m.Timezone.IsUnknown()) {
    auto tz = c->Timezone(ctx, id);
    m.Timezone = (!tz || tz->Timezone.empty()) ? tfplugin::String::Null()
                                               : tfplugin::String::Of(tz->Timezone);
  }
}

unappliedSettings vpsResource::apply(const common::Context& ctx, vpsModel& m,
                                     const vpsModel* prior, const client::Server& server,
                                     vpsPrivate& priv, Diagnostics& diags) const {
  // Each step runs even when an earlier one failed, so one failed setting does not hold back the
  // others. The facts are filled last.
  unappliedSettings failed;
  failed.PowerState = !applyPower(ctx, m, server, diags);
  failed.Timezone = !applyTimezone(ctx, m, prior, diags);
  failed.ReverseDNS = !applyReverseDNS(ctx, m, priv, diags);
  fillFromServer(ctx, m, server);
  return failed;
}

// ---- Create ----

std::optional<client::Purchase> vpsResource::purchase(const common::Context& ctx, vpsModel& m,
                                                      std::string& key,
                                                      Diagnostics& diags) const {
  // A body that cannot be built returns none before any note or call.
  auto body = purchaseBody(m, diags);
  if (!body) return std::nullopt;
  // One key per Create: the retries of this exchange cannot buy twice. It runs to its answer
  // even when the call is cancelled (an interrupt): a purchase abandoned in flight may still be
  // made, and without its answer nothing is saved and the next apply buys again. The key and
  // the exchange limit keep that bounded; the waits after it still end at once. Without a
  // clear answer it is asked again with the same key, within the wait budget.
  // A run killed before it returned left a note of the same purchase: its key gets the first
  // answer again instead of a second server.
  inFlightNotes& notes = inFlightNotes::Default();
  // The note is keyed by the account and the serialized body, so the same purchase from the same
  // account meets the note a killed run left.
  const inFlightStart start = notes.Begin("purchase", accountOf(*c), body->dump(), unixNow());
  if (start.NotNoted) warnNotNoted(diags, start.NotNoted, "purchase");
  key = start.Key;
  const bool resumed = start.Resumed;
  auto bought = untilClear(ctx, *c->clock, wait(m), [&] {
    return c->Purchase(common::Context::Background(), *body, key);
  });
  // The recursive call starts over with Begin for a new key, after this resumed note was settled.
  if (bought && resumed && notes.HeldByAState(accountOf(*c), bought->ServiceID)) {
    // That run's server is in a state already (imported since): it is not this resource's,
    // which buys its own. The note is gone now, so the next key is a new one.
    notes.Settle(key);
    diags.AddWarning("Purchase of an earlier run already managed",
                     "A run of the provider stopped while buying server " +
                         std::to_string(bought->ServiceID) +
                         ", and a state holds that server now, so this resource buys a server "
                         "of its own.");
    return purchase(ctx, m, key, diags);
  }
  // A successful answer records its service id on the note. Only a clear refusal ends the note;
  // after an unclear failure the note and its key remain for the next run.
  if (bought) {
    notes.Answered(key, bought->ServiceID);
    if (resumed) warnResumed(diags, "Purchase of an earlier run taken over", "purchase");
  } else if (clearAnswer(bought.error())) {
    notes.End(key);
  }
  // The error is attached to the attribute the API blamed, or to the whole resource when it named
  // none.
  if (!bought) {
    // Only a refusal says that nothing was bought. After any other failure the server may
    // exist with no id to save, and another apply would buy a second one.
    std::string detail = bought.error() ? bought.error()->Text() : "";
    if (!clearAnswer(bought.error())) {
      detail +=
          ". The API gave no clear answer, so the purchase may have been made: look for a new "
          "server in " + std::string(kPortalName) +
          " before running apply again, and manage it with server_id or terraform import.";
    }
    diags.AddAttributeError(attributeOf(bought.error()).value_or(tfplugin::Path()),
                            "Could not buy the server", std::move(detail));
    return std::nullopt;
  }
  // A zero id means the API gave none, so the nulls Create set stay.
  if (bought->OrderID != 0) m.OrderID = tfplugin::Int64::Of(bought->OrderID);
  if (bought->InvoiceID != 0) m.InvoiceID = tfplugin::Int64::Of(bought->InvoiceID);
  recordCharge(m, *bought, diags);
  return std::move(*bought);
}

// A purchase without a service id is awaited through its action only to report progress. The
// result is still 0, which is reported as an error so that Create saves nothing.
int64_t vpsResource::serviceOf(const common::Context& ctx, const client::Purchase& bought,
                               common::Duration budget, Diagnostics& diags) const {
  if (bought.ServiceID == 0 && !bought.ActionID.empty()) {
    // The action's result names no server either; the wait only tells how it went.
    if (auto [_, err] = c->WaitAction(ctx, bought.ActionID, budget); err)
      diags.AddWarning("Purchase still in progress", err->Text());
  }
  if (bought.ServiceID == 0) {
    diags.AddError("Purchase without a server",
                   "The purchase was accepted (order " + std::to_string(bought.OrderID) +
                       ", invoice " + std::to_string(bought.InvoiceID) +
                       ") but the API did not give a server id. Check it in " +
                       std::string(kPortalName) + " and import it with server_id.");
  }
  return bought.ServiceID;
}

bool vpsResource::buy(const common::Context& ctx, vpsModel& m, vpsPrivate& priv,
                      Diagnostics& diags) const {
  // Every early return before `ended` is constructed leaves the state unsaved. From `ended` on,
  // the note is closed when this function returns.
  std::string key;
  auto bought = purchase(ctx, m, key, diags);
  if (!bought) return false;
  // Whatever follows, a state or an error goes back to the host now.
  const inFlightEnd ended(key, ctx);
  // A simulated purchase skips the wait and the settings, because no server exists.
  if (bought->Simulated) {
    markSimulated(m, *bought, diags);
    return true;
  }
  const int64_t id = serviceOf(ctx, *bought, wait(m), diags);
  if (id == 0) return false;
  takeServer(m, id);

  // A server not ready in time is still saved with its id, so the next apply manages it instead of
  // buying again. fillUnknownVPS nulls the facts it could not read.
  auto server = waitServer(ctx, id, wait(m));
  if (!server) {
    diags.AddWarning("Server not ready yet",
                     server.error()->Text() +
                         ". It stays in the state; apply again later.");
    return true;
  }
  // A purchase saves the settings as planned; the next refresh shows what did not apply.
  (void)apply(ctx, m, nullptr, *server, priv, diags);
  return true;
}

bool vpsResource::adopt(const common::Context& ctx, vpsModel& m, vpsPrivate& priv,
                        Diagnostics& diags) const {
  // The identity is set before the read, and the purchase facts are fixed for an adoption: price
  // 0, and no currency or charge.
  const int64_t id = m.ServerID.ValueInt64();
  takeServer(m, id);
  m.PurchasePrice = tfplugin::Float64::Of(0);
  m.PurchaseCurrency = tfplugin::String::Null();
  m.AmountCharged = tfplugin::Float64::Null();
  auto server = c->Server(ctx, id);
  if (!server) {
    apiError(diags, "Could not read the server", server.error());
    return false;
  }
  // Nothing is bought, so an adoption is all or nothing.
  (void)apply(ctx, m, nullptr, *server, priv, diags);
  // Any error from apply, including a failed setting, returns false, so Create saves no state for
  // the adoption.
  return !diags.HasError();
}

// Plan decoding errors or a missing client return before anything is bought.
void vpsResource::Create(const tfplugin::CreateRequest& req, tfplugin::CreateResponse& resp) {
  vpsModel m;
  resp.Diagnostics.Append(req.Plan.Get(m));
  if (resp.Diagnostics.HasError()) return;
  if (!haveClient(c.get(), resp.Diagnostics)) return;

  // The purchase facts start empty. buy or markSimulated fills them, and adopt sets its own.
  m.Simulated = tfplugin::Bool::Of(false);
  m.OrderID = tfplugin::Int64::Null();
  m.InvoiceID = tfplugin::Int64::Null();
  m.AmountCharged = tfplugin::Float64::Null();
  vpsPrivate priv;
  const bool keep = isAdoption(m) ? adopt(req.ctx, m, priv, resp.Diagnostics)
                                  : buy(req.ctx, m, priv, resp.Diagnostics);
  if (!keep) return;
  // Set only for a real purchase, which tells the host that credit was spent on a server.
  if (paidFor(m)) resp.Paid = "server";
  save(m, resp.State, resp.Diagnostics);
  resp.Private = priv.Dump();
}

// ---- Read ----

void vpsResource::refreshReverseDNS(const common::Context& ctx, int64_t id, vpsModel& m,
                                    const vpsPrivate& priv, Diagnostics& diags) const {
  // With reverse_dns not configured, the state keeps it null.
  if (m.ReverseDNS.IsNull()) return;
  std::map<std::string, std::string> held;
  diags.Append(m.ReverseDNS.ElementsAs(held, "reverse_dns"));
  // On a failed read the state's names are kept unchanged.
  auto current = c->ReverseDNS(ctx, id);
  if (!current) return;  // the state's names stay
  std::map<std::string, std::string> names;
  // Only IPs already in the state are refreshed. An IP the API no longer lists gets "", which
  // plans a reset if the configuration names it.
  for (const auto& [ip, _] : m.ReverseDNS.Elements()) {
    const std::string now = nameOf(*current, ip);
    auto it = held.find(ip);
    // The state keeps its own spelling of the host the API shows.
    names[ip] = it != held.end() && nameIsCurrent(it->second, now, priv.DefaultNames, ip)
                    ? it->second
                    : now;
  }
  m.ReverseDNS = tfplugin::Map<tfplugin::String>::From(names);
}

void vpsResource::Read(const tfplugin::ReadRequest& req, tfplugin::ReadResponse& resp) {
  vpsModel m;
  resp.Diagnostics.Append(req.State.Get(m));
  if (resp.Diagnostics.HasError()) return;
  // A simulated resource has no server to read and keeps its state as it is.
  if (isSimulated(m)) return;

  auto id = parseID(m.ID.ValueString());
  if (!id) {
    resp.Diagnostics.AddError("Invalid id",
                              "The server id must be a number, got " + m.ID.ValueString());
    return;
  }
  if (!haveClient(c.get(), resp.Diagnostics)) return;
  auto s = c->Server(req.ctx, *id);
  if (!s) {
    // Only a not-found result removes the resource. Other errors keep the state and report. A
    // server bought but not yet visible is kept with a warning.
    if (!client::IsNotFound(s.error())) {
      apiError(resp.Diagnostics, "Could not read the server", s.error());
    } else if (boughtNotSeen(m)) {
      warnNotVisible(resp.Diagnostics, m.ID.ValueString());
    } else {
      resp.State.RemoveResource();
    }
    return;
  }

  // Seeing the server in a state stops any leftover purchase note from being resumed into another
  // resource.
  heldByAState(c.get(), *id);
  m.ServerID = tfplugin::Int64::Of(*id);
  fillVPS(m, *s);
  // A known power state is normalized. An unknown one replaces the state's value only when the
  // state has none, so a configured value is not overwritten by raw API states.
  if (auto norm = normPower(s->PowerState)) {
    m.PowerState = tfplugin::String::Of(*norm);
  } else if (!m.PowerState.IsKnown() || m.PowerState.ValueString().empty()) {
    m.PowerState = tfplugin::String::Of(s->PowerState);
  }
  // A failed time zone read keeps the state's value, and an empty zone from the API is stored as
  // null.
  if (auto tz = c->Timezone(req.ctx, *id)) {
    m.Timezone =
        tz->Timezone.empty() ? tfplugin::String::Null() : tfplugin::String::Of(tz->Timezone);
  }
  refreshReverseDNS(req.ctx, *id, m, vpsPrivate::Parse(req.Private), resp.Diagnostics);

  // Fills values an import leaves null, so the next plan does not show them as changes.
  if (m.WaitMinutes.IsNull()) m.WaitMinutes = tfplugin::Int64::Of(kDefaultWaitMinutes);
  if (m.Simulated.IsNull()) m.Simulated = tfplugin::Bool::Of(false);
  // An imported or adopted server cost nothing here; what an older provider
  // bought stays unknown (null) rather than a made-up amount.
  if (m.PurchasePrice.IsNull() && m.OrderID.IsNull()) m.PurchasePrice = tfplugin::Float64::Of(0);
  resp.Diagnostics.Append(resp.State.Set(m));
}

// ---- Update ----

void vpsResource::Update(const tfplugin::UpdateRequest& req, tfplugin::UpdateResponse& resp) {
  // The response starts as the plan, and the hosts store the state that comes
  // back even with an error: until something is applied, it is the prior one.
  resp.State = req.State;
  // Both the plan and the prior state are needed; decoding errors leave resp.State as the prior
  // state.
  vpsModel m, prior;
  resp.Diagnostics.Append(req.Plan.Get(m));
  resp.Diagnostics.Append(req.State.Get(prior));
  if (resp.Diagnostics.HasError()) return;

  keepIdentity(m, prior);
  // A simulated resource takes the plan with its identity kept, and makes no API call.
  if (isSimulated(prior)) {
    save(m, resp.State, resp.Diagnostics);
    return;
  }
  if (!haveClient(c.get(), resp.Diagnostics)) return;
  auto s = c->Server(req.ctx, prior.ServerID.ValueInt64());
  if (!s) {
    // A bought server not yet visible keeps the planned settings. The next update applies them
    // through apply once the server shows.
    if (client::IsNotFound(s.error()) && boughtNotSeen(prior)) {
      // Still being provisioned: keep it, with the settings to apply once it shows.
      warnNotVisible(resp.Diagnostics, prior.ID.ValueString());
      save(m, resp.State, resp.Diagnostics);
      return;
    }
    // Any other failed read returns with resp.State still the prior state, so nothing planned is
    // saved.
    apiError(resp.Diagnostics, "Could not read the server", s.error());
    return;
  }
  vpsPrivate priv = vpsPrivate::Parse(req.Private);
  // `prior` lets applyTimezone compare with the state instead of reading the API.
  const unappliedSettings failed = apply(req.ctx, m, &prior, *s, priv, resp.Diagnostics);
  keepUnapplied(m, prior, failed);
  save(m, resp.State, resp.Diagnostics);
  resp.Private = priv.Dump();
}

// No API call is made, because services cannot be cancelled through it. A simulated resource is
// dropped without the warning.
void vpsResource::Delete(const tfplugin::DeleteRequest& req, tfplugin::DeleteResponse& resp) {
  vpsModel m;
  resp.Diagnostics.Append(req.State.Get(m));
  if (isSimulated(m)) return;
  warnKept(resp.Diagnostics, kServerWords);
}

// ---- plan ----

void vpsResource::planPrice(const common::Context& ctx, vpsModel& m, Diagnostics& diags) const {
  // Every early return leaves purchase_price as the plan had it, unknown, so it becomes known
  // after apply. This covers unknown inputs, unconvertible options and a missing client.
  std::map<std::string, int64_t> options;
  if (!m.ProductID.IsKnown() || !m.BillingCycle.IsKnown() || m.ConfigOptions.IsUnknown() ||
      m.ConfigOptions.ElementsAs(options, "config_options").HasError())
    return;  // known after apply
  if (c == nullptr) return;
  const int64_t id = m.ProductID.ValueInt64();
  const std::string product = "product " + std::to_string(id);
  if (!readsCatalog(*c)) {
    warnPriceUnknown(diags, "purchase_price",
                     "The API key lacks the permission catalog:read, so the plan cannot read the "
                     "price of " + product + ".");
    return;
  }
  // An empty second argument asks for the product with no other qualifier; the catalogue errors
  // below stop the plan before any purchase.
  auto detail = c->Product(ctx, id, "");
  if (!detail) {
    // A missing product is a plan error on product_id. Other read failures only warn and leave the
    // price unknown.
    if (client::IsNotFound(detail.error())) {
      diags.AddAttributeError("product_id", "Unknown product",
                              "The catalogue has no " + product +
                                  ". Pick one with the valtorra_catalog_products data source.");
    } else {
      warnPriceUnknown(diags, "purchase_price",
                       "The price of " + product +
                           " could not be read: " + detail.error()->Text() + ".");
    }
    return;
  }
  const std::string named = "Product " + std::to_string(id) + " (" + detail->Name + ")";
  if (detail->Kind != "vps") {
    diags.AddAttributeError(
        "product_id", "Not a VPS product",
        named + " is of kind " + detail->Kind +
            ": valtorra_vps buys only products of kind vps, so nothing was bought. Pick one "
            "with the valtorra_catalog_products data source and kind = \"vps\".");
    return;
  }
  if (!detail->Purchasable) {
    diags.AddAttributeError("product_id", "Product not sold through the API",
                            named + " cannot be bought through the API, so nothing was bought: " +
                                detail->NotPurchasableReason.value_or("no reason given."));
    return;
  }
  // purchaseAmount adds the cycle's price, setup fee and chosen options' prices. A refusal names
  // the attribute at fault.
  auto amount = purchaseAmount(*detail, m.BillingCycle.ValueString(), options);
  if (!amount) {
    diags.AddAttributeError(amount.error().path, "Purchase would be refused",
                            amount.error().text + " Nothing was bought.");
    return;
  }
  // The currency is set before the promo check, so it stays known even when a promo code leaves
  // the price unknown.
  m.PurchaseCurrency = tfplugin::String::Of(detail->Currency);
  if (m.PromoCode.IsKnown() && !m.PromoCode.ValueString().empty()) {
    warnPriceUnknown(diags, "purchase_price",
                     "The discount of a promo code is known only when the purchase is made.");
    return;
  }
  m.PurchasePrice = tfplugin::Float64::Of(*amount);
}

void vpsResource::ModifyPlan(const tfplugin::ModifyPlanRequest& req,
                             tfplugin::ModifyPlanResponse& resp) {
  Diagnostics& diags = resp.Diagnostics;
  // For an existing resource, price and currency are copied from the state, so a change elsewhere
  // never re-prices what was already paid.
  if (!req.State.IsNull()) {
    tfplugin::Bool simulated;
    diags.Append(req.State.GetAttribute(tfplugin::Path("simulated"), simulated));
    warnSimulatedUnderLiveKey(diags, c.get(), simulated, "server");
    // What was charged stays as it was, whatever else changes.
    tfplugin::Float64 price;
    tfplugin::String currency;
    diags.Append(req.State.GetAttribute(tfplugin::Path("purchase_price"), price));
    diags.Append(req.State.GetAttribute(tfplugin::Path("purchase_currency"), currency));
    diags.Append(resp.Plan.SetAttribute(tfplugin::Path("purchase_price"), price));
    diags.Append(resp.Plan.SetAttribute(tfplugin::Path("purchase_currency"), currency));
    return;
  }
  vpsModel m;
  diags.Append(req.Plan.Get(m));
  if (diags.HasError()) return;
  // A plan without product_id is an adoption, which costs 0 and has no currency.
  if (m.ProductID.IsNull()) {
    m.PurchasePrice = tfplugin::Float64::Of(0);
    m.PurchaseCurrency = tfplugin::String::Null();
  } else {
    planPrice(req.ctx, m, diags);
  }
  diags.Append(resp.Plan.SetAttribute(tfplugin::Path("purchase_price"), m.PurchasePrice));
  diags.Append(resp.Plan.SetAttribute(tfplugin::Path("purchase_currency"), m.PurchaseCurrency));
}

void vpsResource::ImportState(const tfplugin::ImportStateRequest& req,
                              tfplugin::ImportStateResponse& resp) {
  // The id goes through parseID, so "+12345" is stored as "12345".
  auto id = parseID(req.ID);
  if (!id) {
    resp.Diagnostics.AddError("Invalid import id", "Use the server id, a number, such as 12345.");
    return;
  }
  // Only the identity and the defaults Read would otherwise fill are set. The host's read after
  // import fills the facts.
  resp.Diagnostics.Append(resp.State.SetAttribute("id", tfplugin::String::Of(std::to_string(*id))));
  resp.Diagnostics.Append(resp.State.SetAttribute("server_id", tfplugin::Int64::Of(*id)));
  resp.Diagnostics.Append(
      resp.State.SetAttribute("wait_minutes", tfplugin::Int64::Of(kDefaultWaitMinutes)));
  resp.Diagnostics.Append(resp.State.SetAttribute("simulated", tfplugin::Bool::Of(false)));
  // An imported server is in a state now, so a resumed purchase note must not hand it to another
  // resource.
  heldByAState(c.get(), *id);
}

}  // namespace provider
