// valtorra_vps: buys a server with credit or adopts one the account has, then
// keeps its power state, time zone and reverse DNS names as configured.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/clock.h"
#include "common/context.h"
#include "internal/client/client.h"
#include "tfplugin/tfplugin.h"

namespace provider {

struct vpsModel {
  tfplugin::String ID;
  tfplugin::Int64 ServerID;
  tfplugin::Int64 ProductID;
  tfplugin::String BillingCycle;
  tfplugin::Map<tfplugin::Int64> ConfigOptions;
  tfplugin::String PromoCode;
  tfplugin::String PowerState;
  tfplugin::String Timezone;
  tfplugin::Map<tfplugin::String> ReverseDNS;
  tfplugin::Int64 WaitMinutes;
  tfplugin::String Name;
  tfplugin::String Status;
  tfplugin::String Product;
  tfplugin::String IP;
  tfplugin::List<tfplugin::String> AdditionalIPs;
  tfplugin::String OperatingSystem;
  tfplugin::String Location;
  tfplugin::Int64 VCPU;
  tfplugin::Int64 RAMGB;
  tfplugin::Int64 DiskGB;
  tfplugin::String NextDueDate;
  tfplugin::Int64 OrderID;
  tfplugin::Int64 InvoiceID;
  tfplugin::Float64 PurchasePrice;
  tfplugin::String PurchaseCurrency;
  tfplugin::Float64 AmountCharged;
  tfplugin::Bool Simulated;

  static constexpr auto Fields() {
    using m = vpsModel;
    return std::tuple{
        tfplugin::Field("id", &m::ID),
        tfplugin::Field("server_id", &m::ServerID),
        tfplugin::Field("product_id", &m::ProductID),
        tfplugin::Field("billing_cycle", &m::BillingCycle),
        tfplugin::Field("config_options", &m::ConfigOptions),
        tfplugin::Field("promo_code", &m::PromoCode),
        tfplugin::Field("power_state", &m::PowerState),
        tfplugin::Field("timezone", &m::Timezone),
        tfplugin::Field("reverse_dns", &m::ReverseDNS),
        tfplugin::Field("wait_minutes", &m::WaitMinutes),
        tfplugin::Field("name", &m::Name),
        tfplugin::Field("status", &m::Status),
        tfplugin::Field("product", &m::Product),
        tfplugin::Field("ip", &m::IP),
        tfplugin::Field("additional_ips", &m::AdditionalIPs),
        tfplugin::Field("operating_system", &m::OperatingSystem),
        tfplugin::Field("location", &m::Location),
        tfplugin::Field("vcpu", &m::VCPU),
        tfplugin::Field("ram_gb", &m::RAMGB),
        tfplugin::Field("disk_gb", &m::DiskGB),
        tfplugin::Field("next_due_date", &m::NextDueDate),
        tfplugin::Field("order_id", &m::OrderID),
        tfplugin::Field("invoice_id", &m::InvoiceID),
        tfplugin::Field("purchase_price", &m::PurchasePrice),
        tfplugin::Field("purchase_currency", &m::PurchaseCurrency),
        tfplugin::Field("amount_charged", &m::AmountCharged),
        tfplugin::Field("simulated", &m::Simulated),
    };
  }
};

// What the resource keeps beside its state, unseen by the user: the default
// reverse DNS name the API gave each address that the configuration resets to
// its default, so that a refresh tells that name from one set outside Terraform.
struct vpsPrivate {
  std::map<std::string, std::string> DefaultNames;  // by address

  // Empty for bytes that are not ours (an older provider, another format).
  static vpsPrivate Parse(std::string_view bytes);
  std::string Dump() const;  // empty when there is nothing to keep
};

// The settings that apply() did not bring to the configuration.
struct unappliedSettings {
  bool PowerState = false;
  bool Timezone = false;
  bool ReverseDNS = false;
};

class vpsResource : public tfplugin::Resource {
 public:
  void Metadata(const tfplugin::MetadataRequest& req, tfplugin::MetadataResponse& resp) override;
  void Schema(const tfplugin::SchemaRequest& req, tfplugin::SchemaResponse& resp) override;
  void Configure(const tfplugin::ConfigureRequest& req, tfplugin::ConfigureResponse& resp) override;
  void ValidateConfig(const tfplugin::ValidateConfigRequest& req,
                      tfplugin::ValidateConfigResponse& resp) override;
  void Create(const tfplugin::CreateRequest& req, tfplugin::CreateResponse& resp) override;
  void Read(const tfplugin::ReadRequest& req, tfplugin::ReadResponse& resp) override;
  void Update(const tfplugin::UpdateRequest& req, tfplugin::UpdateResponse& resp) override;
  void Delete(const tfplugin::DeleteRequest& req, tfplugin::DeleteResponse& resp) override;
  void ModifyPlan(const tfplugin::ModifyPlanRequest& req,
                  tfplugin::ModifyPlanResponse& resp) override;
  void ImportState(const tfplugin::ImportStateRequest& req,
                   tfplugin::ImportStateResponse& resp) override;

  // Reads a new server every 20 seconds until it is active with a known power
  // state, or the budget is spent.
  client::Expected<client::Server> waitServer(const common::Context& ctx, int64_t id,
                                              common::Duration budget) const;
  // Brings power state, time zone and reverse DNS to the plan, then reads the
  // server again and fills the facts. `prior` is null when creating. Every
  // step runs whatever failed before it.
  [[nodiscard]] unappliedSettings apply(const common::Context& ctx, vpsModel& m,
                                        const vpsModel* prior, const client::Server& server,
                                        vpsPrivate& priv, tfplugin::Diagnostics& diags) const;

 private:
  // The steps of Create. Each returns whether the model is to be saved.
  [[nodiscard]] bool buy(const common::Context& ctx, vpsModel& m, vpsPrivate& priv,
                         tfplugin::Diagnostics& diags) const;
  [[nodiscard]] bool adopt(const common::Context& ctx, vpsModel& m, vpsPrivate& priv,
                           tfplugin::Diagnostics& diags) const;
  // The purchase itself, with its order and invoice recorded in the model and
  // its idempotency key in `key`; none when it was refused or stays unclear.
  std::optional<client::Purchase> purchase(const common::Context& ctx, vpsModel& m,
                                           std::string& key, tfplugin::Diagnostics& diags) const;
  // The new server's id: the one the purchase names, else 0 once its action
  // has been waited for.
  int64_t serviceOf(const common::Context& ctx, const client::Purchase& bought,
                    common::Duration budget, tfplugin::Diagnostics& diags) const;

  // The steps of apply. Each returns false when its change failed.
  [[nodiscard]] bool applyPower(const common::Context& ctx, const vpsModel& m,
                                const client::Server& server, tfplugin::Diagnostics& diags) const;
  [[nodiscard]] bool applyTimezone(const common::Context& ctx, const vpsModel& m,
                                   const vpsModel* prior, tfplugin::Diagnostics& diags) const;
  [[nodiscard]] bool applyReverseDNS(const common::Context& ctx, const vpsModel& m,
                                     vpsPrivate& priv, tfplugin::Diagnostics& diags) const;
  // Reads the server again (falling back to `server`) and fills the facts and
  // the settings the configuration leaves to the server.
  void fillFromServer(const common::Context& ctx, vpsModel& m, const client::Server& server) const;

  // Read's reverse DNS: each address of the state takes the API's name,
  // unless the two name the same host.
  void refreshReverseDNS(const common::Context& ctx, int64_t id, vpsModel& m,
                         const vpsPrivate& priv, tfplugin::Diagnostics& diags) const;

  // The plan's price of a purchase: what the catalogue says it charges. Refuses
  // a product that valtorra_vps cannot buy, so that nothing is spent on it.
  void planPrice(const common::Context& ctx, vpsModel& m, tfplugin::Diagnostics& diags) const;

  std::shared_ptr<const client::Client> c;
};

std::unique_ptr<tfplugin::Resource> NewVPSResource();

// "running" for running, starting and restarting; "stopped" for stopped and
// stopping; none for anything else.
std::optional<std::string> normPower(std::string_view state);
// The budget of every wait: wait_minutes, or 30 minutes below 1.
common::Duration wait(const vpsModel& m);
void fillVPS(vpsModel& m, const client::Server& s);
void fillUnknownVPS(vpsModel& m);

}  // namespace provider
