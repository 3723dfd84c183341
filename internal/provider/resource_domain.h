// valtorra_domain: registers a domain with credit or adopts one the account
// has, then keeps its nameservers, transfer lock and renewal as configured.
// The API cannot delete domains, so destroying only forgets one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "internal/client/client.h"
#include "tfplugin/tfplugin.h"

namespace provider {

struct domainModel {
  tfplugin::String ID;
  tfplugin::String Domain;
  tfplugin::Int64 Years;
  tfplugin::String PromoCode;
  tfplugin::List<tfplugin::String> Nameservers;
  tfplugin::Bool Locked;
  tfplugin::Bool AutoRenew;
  tfplugin::Int64 WaitMinutes;
  tfplugin::Int64 DomainID;
  tfplugin::String Status;
  tfplugin::String RegisteredAt;
  tfplugin::String ExpiresAt;
  tfplugin::String NextDueDate;
  tfplugin::Float64 RenewalAmount;
  tfplugin::String Currency;
  tfplugin::Bool Premium;
  tfplugin::Bool DNSManagement;
  tfplugin::Bool Registered;
  tfplugin::Float64 RegistrationPrice;
  tfplugin::Float64 AmountCharged;
  tfplugin::Bool Simulated;

  static constexpr auto Fields() {
    using m = domainModel;
    return std::tuple{
        tfplugin::Field("id", &m::ID),
        tfplugin::Field("domain", &m::Domain),
        tfplugin::Field("years", &m::Years),
        tfplugin::Field("promo_code", &m::PromoCode),
        tfplugin::Field("nameservers", &m::Nameservers),
        tfplugin::Field("locked", &m::Locked),
        tfplugin::Field("auto_renew", &m::AutoRenew),
        tfplugin::Field("wait_minutes", &m::WaitMinutes),
        tfplugin::Field("domain_id", &m::DomainID),
        tfplugin::Field("status", &m::Status),
        tfplugin::Field("registered_at", &m::RegisteredAt),
        tfplugin::Field("expires_at", &m::ExpiresAt),
        tfplugin::Field("next_due_date", &m::NextDueDate),
        tfplugin::Field("renewal_amount", &m::RenewalAmount),
        tfplugin::Field("currency", &m::Currency),
        tfplugin::Field("premium", &m::Premium),
        tfplugin::Field("dns_management", &m::DNSManagement),
        tfplugin::Field("registered_by_terraform", &m::Registered),
        tfplugin::Field("registration_price", &m::RegistrationPrice),
        tfplugin::Field("amount_charged", &m::AmountCharged),
        tfplugin::Field("simulated", &m::Simulated),
    };
  }
};

class domainResource : public tfplugin::Resource {
 public:
  void Metadata(const tfplugin::MetadataRequest& req, tfplugin::MetadataResponse& resp) override;
  void Schema(const tfplugin::SchemaRequest& req, tfplugin::SchemaResponse& resp) override;
  void Configure(const tfplugin::ConfigureRequest& req, tfplugin::ConfigureResponse& resp) override;
  void Create(const tfplugin::CreateRequest& req, tfplugin::CreateResponse& resp) override;
  void Read(const tfplugin::ReadRequest& req, tfplugin::ReadResponse& resp) override;
  void Update(const tfplugin::UpdateRequest& req, tfplugin::UpdateResponse& resp) override;
  void Delete(const tfplugin::DeleteRequest& req, tfplugin::DeleteResponse& resp) override;
  void ModifyPlan(const tfplugin::ModifyPlanRequest& req,
                  tfplugin::ModifyPlanResponse& resp) override;
  void ImportState(const tfplugin::ImportStateRequest& req,
                   tfplugin::ImportStateResponse& resp) override;

  // Reads the domain every 15 seconds until the account shows it, or the budget
  // is spent.
  [[nodiscard]] client::Expected<client::Domain> waitDomain(const common::Context& ctx,
                                                            const std::string& name,
                                                            common::Duration budget) const;
  // Brings nameservers, transfer lock and renewal to the plan, then copies the
  // record's facts. Every step runs whatever failed before it.
  void apply(const common::Context& ctx, domainModel& m, const client::Domain& record,
             tfplugin::Diagnostics& diags) const;

 private:
  void applyNameservers(const common::Context& ctx, domainModel& m,
                        tfplugin::Diagnostics& diags) const;
  void applyLock(const common::Context& ctx, domainModel& m, tfplugin::Diagnostics& diags) const;
  void applyAutoRenew(const common::Context& ctx, domainModel& m, const client::Domain& record,
                      tfplugin::Diagnostics& diags) const;
  // The steps of Create. Each returns whether the model is to be saved.
  [[nodiscard]] bool buy(const common::Context& ctx, domainModel& m,
                         tfplugin::Diagnostics& diags) const;
  [[nodiscard]] bool adopt(const common::Context& ctx, domainModel& m,
                           const client::Domain& record, tfplugin::Diagnostics& diags) const;
  // The registration itself, its idempotency key in `key`; none, with the error
  // added, when it failed.
  std::optional<client::Registration> registration(const common::Context& ctx,
                                                   const domainModel& m, std::string& key,
                                                   tfplugin::Diagnostics& diags) const;
  // A domain the account holds that a killed run was registering is Terraform's.
  void takeOverAbandoned(domainModel& m, tfplugin::Diagnostics& diags) const;

  // The plan's registration price: 0 when the account has the domain (it is
  // adopted), else the catalogue's price for `years`.
  void planPrice(const common::Context& ctx, domainModel& m, tfplugin::Diagnostics& diags) const;
  // Whether the API would register `name`, asked once while planning a registration: a name
  // that is taken, sold only in the portal or unknown is refused on `domain`. False also
  // when it cannot tell (a rate limit), with a warning that leaves the price unknown.
  [[nodiscard]] bool registrable(const common::Context& ctx, const std::string& name,
                                 tfplugin::Diagnostics& diags) const;

  std::shared_ptr<const client::Client> c;
};

std::unique_ptr<tfplugin::Resource> NewDomainResource();

// The budget of every wait: wait_minutes, or 15 minutes below 1.
common::Duration waitLimit(const domainModel& m);
// What a registration sends: the name, the years and the settings the plan knows.
// A null or unknown element of the nameservers is an error in the result.
[[nodiscard]] tfplugin::Diagnostics registrationBody(const domainModel& m, nlohmann::json& body);
void fillDomain(domainModel& m, const client::Domain& d);
void fillUnknownDomain(domainModel& m);
// Whether two nameserver lists name the same servers: as often each, in any
// order, letter case and one final dot aside.
bool sameNames(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Plans the state's nameservers when the configuration names the same ones in
// another spelling, so an equivalent list plans no change.
class equivalentNameservers : public tfplugin::PlanModifier {
 public:
  std::string Description() const override;
  std::string MarkdownDescription() const override { return Description(); }
  void PlanModify(const tfplugin::PlanModifyRequest& req,
                  tfplugin::PlanModifyResponse& resp) const override;
};

}  // namespace provider
