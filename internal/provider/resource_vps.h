// valtorra_vps: buys a server with credit or adopts one the account has, then
// keeps its power state, time zone and reverse DNS names as configured.
#pragma once

#include <cstdint>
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
        tfplugin::Field("simulated", &m::Simulated),
    };
  }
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
  void ImportState(const tfplugin::ImportStateRequest& req,
                   tfplugin::ImportStateResponse& resp) override;

  // Reads a new server every 20 seconds until it is active with a known power
  // state, or the budget is spent.
  client::Expected<client::Server> waitServer(const common::Context& ctx, int64_t id,
                                              common::Duration budget) const;
  // Brings power state, time zone and reverse DNS to the plan, then reads the
  // server again and fills the facts. `prior` is null when creating.
  void apply(const common::Context& ctx, vpsModel& m, const vpsModel* prior,
             const client::Server& server, tfplugin::Diagnostics& diags) const;

 private:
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
