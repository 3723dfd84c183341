#include "internal/provider/resource_vps.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "common/build_settings.h"
#include "internal/provider/helpers.h"

namespace provider {

namespace {

using namespace std::chrono_literals;
using tfplugin::Diagnostics;

constexpr int64_t kDefaultWaitMinutes = 30;
constexpr common::Duration kServerPoll = 20s;

// A decimal 64-bit integer with an optional sign and nothing else.
std::optional<int64_t> parseID(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char ch) {
        return ch >= '0' && ch <= '9';
      }))
    return std::nullopt;
  if (s[0] == '+') s.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// A server that this resource bought and has never read: the purchase left its
// product in the state, but the facts were never filled. A 404 for it means
// "not provisioned yet", and forgetting it would buy a second one.
bool boughtNotSeen(const vpsModel& m) {
  return !m.ProductID.IsNull() && m.Status.IsNull() && !m.Simulated.ValueBool();
}

void warnNotVisible(Diagnostics& diags, const std::string& id) {
  diags.AddWarning(
      "Server not in the account yet",
      "Server " + id +
          " was bought by Terraform, but the API does not show it yet. It stays in the state so "
          "that the next apply does not buy another one. If the purchase was cancelled, remove it "
          "from the state with terraform state rm <address> (or tofu state rm <address>).");
}

}  // namespace

std::optional<std::string> normPower(std::string_view state) {
  if (state == "running" || state == "starting" || state == "restarting") return "running";
  if (state == "stopped" || state == "stopping") return "stopped";
  return std::nullopt;
}

common::Duration wait(const vpsModel& m) {
  // Anything beyond a century is "forever" and must not overflow the clock.
  constexpr int64_t kMaxMinutes = 100LL * 366 * 24 * 60;
  int64_t minutes = m.WaitMinutes.ValueInt64();
  if (minutes < 1) minutes = kDefaultWaitMinutes;
  return std::chrono::minutes(std::min(minutes, kMaxMinutes));
}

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

void fillUnknownVPS(vpsModel& m) {
  for (tfplugin::String* v : {&m.Name, &m.Status, &m.Product, &m.IP, &m.OperatingSystem,
                              &m.Location, &m.NextDueDate, &m.PowerState, &m.Timezone})
    if (v->IsUnknown()) *v = tfplugin::String::Null();
  for (tfplugin::Int64* v : {&m.VCPU, &m.RAMGB, &m.DiskGB, &m.OrderID, &m.InvoiceID, &m.ServerID})
    if (v->IsUnknown()) *v = tfplugin::Int64::Null();
  if (m.AdditionalIPs.IsUnknown()) m.AdditionalIPs = tfplugin::List<tfplugin::String>::Null();
  if (m.Simulated.IsUnknown()) m.Simulated = tfplugin::Bool::Of(false);
}

std::unique_ptr<tfplugin::Resource> NewVPSResource() { return std::make_unique<vpsResource>(); }

void vpsResource::Metadata(const tfplugin::MetadataRequest& req, tfplugin::MetadataResponse& resp) {
  resp.TypeName = req.ProviderTypeName + "_vps";
}

void vpsResource::Schema(const tfplugin::SchemaRequest&, tfplugin::SchemaResponse& resp) {
  using tfplugin::Int64Attribute;
  using tfplugin::StringAttribute;
  using tfplugin::Type;
  const std::string sandbox = std::string("`") + build::kSandboxKeyPrefix + "`";
  auto keep = tfplugin::UseStateForUnknown();
  auto fact = [&](tfplugin::Attribute a, std::string description) {
    return a.Computed().MarkdownDescription(std::move(description)).PlanModifiers({keep});
  };

  resp.Schema.markdown_description =
      "A Valtorra VPS. Set `product_id` and `billing_cycle` to buy a new server with credit, or "
      "`server_id` to manage a server you already have. Destroying only removes it from the "
      "state: the API cannot cancel services, use MyValtorra for that. With a " +
      sandbox + " key the purchase is simulated and nothing is created.";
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
                               "the first choice.")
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
                               "name goes back to the default one."),
      Int64Attribute("wait_minutes")
          .Optional()
          .Computed()
          .MarkdownDescription("How long to wait for a new server to be ready and for power "
                               "actions to finish. Default 30.")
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
      tfplugin::BoolAttribute("simulated")
          .Computed()
          .MarkdownDescription("True when the purchase was simulated (" + sandbox +
                               " key): no server exists."),
  };
}

void vpsResource::Configure(const tfplugin::ConfigureRequest& req,
                            tfplugin::ConfigureResponse& resp) {
  auto found = clientFrom(req.ProviderData, resp.Diagnostics);
  if (!found) return;
  c = found;
  needPermissions(*c, resp.Diagnostics, "_vps", {"vps:read", "vps:write"});
}

void vpsResource::ValidateConfig(const tfplugin::ValidateConfigRequest& req,
                                 tfplugin::ValidateConfigResponse& resp) {
  vpsModel m;
  resp.Diagnostics.Append(req.Config.Get(m));
  if (resp.Diagnostics.HasError()) return;
  if (m.ServerID.IsUnknown() || m.ProductID.IsUnknown()) return;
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
  common::Clock& clock = *c->clock;
  const common::TimePoint deadline = clock.Now() + budget;
  while (true) {
    auto s = c->Server(ctx, id);
    if (s && s->Status == "active" && s->PowerState != "unknown") return s;
    if (!s && !client::IsNotFound(s.error())) return s;
    if (clock.Now() > deadline) {
      if (s) return s;
      return std::unexpected(common::NewError("server " + std::to_string(id) +
                                              " is not ready after " +
                                              common::FormatDuration(budget)));
    }
    if (!clock.Sleep(ctx, kServerPoll)) return std::unexpected(ctx.Err());
  }
}

void vpsResource::apply(const common::Context& ctx, vpsModel& m, const vpsModel* prior,
                        const client::Server& server, Diagnostics& diags) const {
  const int64_t id = m.ServerID.ValueInt64();
  const common::Duration budget = wait(m);

  if (m.PowerState.IsKnown()) {
    std::string current = normPower(server.PowerState).value_or(server.PowerState);
    if (m.PowerState.ValueString() != current) {
      std::string action = m.PowerState.ValueString() == "stopped" ? "stop" : "start";
      auto done = c->Power(ctx, id, action);
      if (!done) {
        if (!client::HasCode(done.error(), "already_running") &&
            !client::HasCode(done.error(), "already_stopped"))
          apiError(diags, "Could not " + action + " the server", done.error());
      } else if (!done->Simulated && !done->ActionID.empty()) {
        if (auto [_, err] = c->WaitAction(ctx, done->ActionID, budget); err)
          diags.AddWarning("Power action not confirmed", err->Text());
      }
    }
  }

  if (m.Timezone.IsKnown()) {
    std::string current;
    if (prior != nullptr) {
      current = prior->Timezone.ValueString();  // empty when null
    } else if (auto tz = c->Timezone(ctx, id)) {
      current = tz->Timezone;
    }
    if (m.Timezone.ValueString() != current) {
      if (auto r = c->SetTimezone(ctx, id, m.Timezone.ValueString()); !r)
        apiError(diags, "Could not change the time zone", r.error());
    }
  }

  if (m.ReverseDNS.IsKnown()) {
    std::map<std::string, std::string> wanted;
    diags.Append(m.ReverseDNS.ElementsAs(wanted, "reverse_dns"));
    if (auto current = c->ReverseDNS(ctx, id); !current) {
      apiError(diags, "Could not read the reverse DNS", current.error());
    } else {
      std::map<std::string, std::string> changes;
      for (const auto& [ip, host] : wanted) {
        auto it = current->find(ip);
        if (host != (it == current->end() ? "" : it->second)) changes.emplace(ip, host);
      }
      if (!changes.empty()) {
        if (auto err = c->SetReverseDNS(ctx, id, changes))
          apiError(diags, "Could not change the reverse DNS", err);
      }
    }
  }

  auto fresh = c->Server(ctx, id);
  const client::Server& record = fresh ? *fresh : server;
  fillVPS(m, record);
  if (!m.PowerState.IsKnown())
    m.PowerState = tfplugin::String::Of(normPower(record.PowerState).value_or("unknown"));
  if (m.Timezone.IsUnknown()) {
    auto tz = c->Timezone(ctx, id);
    m.Timezone = (!tz || tz->Timezone.empty()) ? tfplugin::String::Null()
                                               : tfplugin::String::Of(tz->Timezone);
  }
}

void vpsResource::Create(const tfplugin::CreateRequest& req, tfplugin::CreateResponse& resp) {
  vpsModel m;
  resp.Diagnostics.Append(req.Plan.Get(m));
  if (resp.Diagnostics.HasError()) return;
  if (!haveClient(c.get(), resp.Diagnostics)) return;
  auto save = [&] {
    fillUnknownVPS(m);
    resp.Diagnostics.Append(resp.State.Set(m));
  };

  m.Simulated = tfplugin::Bool::Of(false);
  m.OrderID = tfplugin::Int64::Null();
  m.InvoiceID = tfplugin::Int64::Null();

  const bool adoption = m.ServerID.IsKnown();
  int64_t id = m.ServerID.ValueInt64();
  if (!adoption) {
    nlohmann::json body = {{"product_id", m.ProductID.ValueInt64()},
                           {"billing_cycle", m.BillingCycle.ValueString()}};
    if (m.ConfigOptions.IsKnown()) {
      std::map<std::string, int64_t> options;
      resp.Diagnostics.Append(m.ConfigOptions.ElementsAs(options, "config_options"));
      if (resp.Diagnostics.HasError()) return;
      body["config_options"] = options;
    }
    if (m.PromoCode.IsKnown() && !m.PromoCode.ValueString().empty())
      body["promo_code"] = m.PromoCode.ValueString();

    // One key per Create: the retries of this exchange cannot buy twice.
    auto bought = c->Purchase(req.ctx, body, client::NewIdempotencyKey());
    if (!bought) {
      apiError(resp.Diagnostics, "Could not buy the server", bought.error());
      return;
    }
    if (bought->OrderID != 0) m.OrderID = tfplugin::Int64::Of(bought->OrderID);
    if (bought->InvoiceID != 0) m.InvoiceID = tfplugin::Int64::Of(bought->InvoiceID);

    if (bought->Simulated) {
      m.Simulated = tfplugin::Bool::Of(true);
      m.ID = tfplugin::String::Of("simulated-" + bought->ActionID);
      m.ServerID = tfplugin::Int64::Of(0);
      resp.Diagnostics.AddWarning("Simulated purchase",
                                  std::string("The API key is a ") + build::kSandboxKeyPrefix +
                                      " key: the purchase was simulated and no server exists.");
      save();
      return;
    }

    id = bought->ServiceID;
    if (id == 0 && !bought->ActionID.empty()) {
      if (auto [_, err] = c->WaitAction(req.ctx, bought->ActionID, wait(m)); err)
        resp.Diagnostics.AddWarning("Purchase still in progress", err->Text());
    }
    if (id == 0) {
      resp.Diagnostics.AddError(
          "Purchase without a server",
          "The purchase was accepted (order " + std::to_string(bought->OrderID) + ", invoice " +
              std::to_string(bought->InvoiceID) +
              ") but the API did not give a server id. Check it in " + std::string(kPortalName) +
              " and import it with server_id.");
      return;
    }
  }

  m.ID = tfplugin::String::Of(std::to_string(id));
  m.ServerID = tfplugin::Int64::Of(id);

  client::Server server;
  if (adoption) {
    auto s = c->Server(req.ctx, id);
    if (!s) {
      apiError(resp.Diagnostics, "Could not read the server", s.error());
      return;
    }
    server = std::move(*s);
  } else {
    auto s = waitServer(req.ctx, id, wait(m));
    if (!s) {
      resp.Diagnostics.AddWarning("Server not ready yet",
                                  s.error()->Text() +
                                      " It stays in the state; run terraform apply again later.");
      save();
      return;
    }
    server = std::move(*s);
  }

  Diagnostics applied;
  apply(req.ctx, m, nullptr, server, applied);
  for (tfplugin::Diagnostic d : applied) {
    // The server is bought: from here on nothing may lose it.
    if (!adoption && d.severity == tfplugin::Severity::Error) {
      d.severity = tfplugin::Severity::Warning;
      d.detail += " The server is saved in the state; run terraform apply again.";
    }
    resp.Diagnostics.Add(std::move(d));
  }
  if (resp.Diagnostics.HasError()) return;
  save();
}

void vpsResource::Read(const tfplugin::ReadRequest& req, tfplugin::ReadResponse& resp) {
  vpsModel m;
  resp.Diagnostics.Append(req.State.Get(m));
  if (resp.Diagnostics.HasError()) return;
  if (m.Simulated.ValueBool()) return;

  auto id = parseID(m.ID.ValueString());
  if (!id) {
    resp.Diagnostics.AddError("Invalid id",
                              "The server id must be a number, got " + m.ID.ValueString());
    return;
  }
  if (!haveClient(c.get(), resp.Diagnostics)) return;
  auto s = c->Server(req.ctx, *id);
  if (!s) {
    if (!client::IsNotFound(s.error())) {
      apiError(resp.Diagnostics, "Could not read the server", s.error());
    } else if (boughtNotSeen(m)) {
      warnNotVisible(resp.Diagnostics, m.ID.ValueString());
    } else {
      resp.State.RemoveResource();
    }
    return;
  }

  m.ServerID = tfplugin::Int64::Of(*id);
  fillVPS(m, *s);
  if (auto norm = normPower(s->PowerState)) {
    m.PowerState = tfplugin::String::Of(*norm);
  } else if (!m.PowerState.IsKnown() || m.PowerState.ValueString().empty()) {
    m.PowerState = tfplugin::String::Of(s->PowerState);
  }

  if (auto tz = c->Timezone(req.ctx, *id)) {
    m.Timezone =
        tz->Timezone.empty() ? tfplugin::String::Null() : tfplugin::String::Of(tz->Timezone);
  }

  if (!m.ReverseDNS.IsNull()) {
    std::map<std::string, std::string> held;
    resp.Diagnostics.Append(m.ReverseDNS.ElementsAs(held, "reverse_dns"));
    if (auto current = c->ReverseDNS(req.ctx, *id)) {
      std::map<std::string, std::string> names;
      for (const auto& [ip, _] : m.ReverseDNS.Elements()) {
        auto it = current->find(ip);
        names[ip] = it == current->end() ? "" : it->second;
      }
      m.ReverseDNS = tfplugin::Map<tfplugin::String>::From(names);
    }
  }

  if (m.WaitMinutes.IsNull()) m.WaitMinutes = tfplugin::Int64::Of(kDefaultWaitMinutes);
  if (m.Simulated.IsNull()) m.Simulated = tfplugin::Bool::Of(false);
  resp.Diagnostics.Append(resp.State.Set(m));
}

void vpsResource::Update(const tfplugin::UpdateRequest& req, tfplugin::UpdateResponse& resp) {
  vpsModel m, prior;
  resp.Diagnostics.Append(req.Plan.Get(m));
  resp.Diagnostics.Append(req.State.Get(prior));
  if (resp.Diagnostics.HasError()) return;

  m.ID = prior.ID;
  m.ServerID = prior.ServerID;
  m.OrderID = prior.OrderID;
  m.InvoiceID = prior.InvoiceID;
  m.Simulated = prior.Simulated;
  auto save = [&] {
    fillUnknownVPS(m);
    resp.Diagnostics.Append(resp.State.Set(m));
  };
  if (prior.Simulated.ValueBool()) {
    save();
    return;
  }

  if (!haveClient(c.get(), resp.Diagnostics)) return;
  auto s = c->Server(req.ctx, prior.ServerID.ValueInt64());
  if (!s) {
    if (client::IsNotFound(s.error()) && boughtNotSeen(prior)) {
      // Still being provisioned: keep it, with the settings to apply once it shows.
      warnNotVisible(resp.Diagnostics, prior.ID.ValueString());
      save();
      return;
    }
    apiError(resp.Diagnostics, "Could not read the server", s.error());
    return;
  }
  apply(req.ctx, m, &prior, *s, resp.Diagnostics);
  if (resp.Diagnostics.HasError()) return;
  save();
}

void vpsResource::Delete(const tfplugin::DeleteRequest& req, tfplugin::DeleteResponse& resp) {
  vpsModel m;
  resp.Diagnostics.Append(req.State.Get(m));
  if (m.Simulated.ValueBool()) return;
  resp.Diagnostics.AddWarning(
      "Server kept in the account",
      std::string("The API cannot cancel services, so this only removed it from the Terraform "
                  "state. It is still in your account and keeps renewing. To cancel it, use "
                  "MyValtorra (") +
          build::kPortalURL + ").");
}

void vpsResource::ImportState(const tfplugin::ImportStateRequest& req,
                              tfplugin::ImportStateResponse& resp) {
  auto id = parseID(req.ID);
  if (!id) {
    resp.Diagnostics.AddError("Invalid import id", "Use the server id, a number, such as 12345.");
    return;
  }
  resp.Diagnostics.Append(resp.State.SetAttribute("id", tfplugin::String::Of(std::to_string(*id))));
  resp.Diagnostics.Append(resp.State.SetAttribute("server_id", tfplugin::Int64::Of(*id)));
  resp.Diagnostics.Append(
      resp.State.SetAttribute("wait_minutes", tfplugin::Int64::Of(kDefaultWaitMinutes)));
  resp.Diagnostics.Append(resp.State.SetAttribute("simulated", tfplugin::Bool::Of(false)));
}

}  // namespace provider
