// valtorra_dns_record: one record of a domain's DNS zone. The API renames a
// record (new id) whenever its content changes and writes names and values in
// its own spelling, so the record is found again by id, or by exactly the
// content this resource last wrote or read, and spellings that the API writes
// alike never show as changes.
#pragma once

#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/client/client.h"
#include "tfplugin/tfplugin.h"

namespace provider {

struct dnsRecordModel {
  tfplugin::String ID;
  tfplugin::String Domain;
  tfplugin::String Name;
  tfplugin::String Type;
  tfplugin::String Value;
  tfplugin::Int64 TTL;
  tfplugin::Int64 Priority;
  tfplugin::Bool Simulated;

  static constexpr auto Fields() {
    using m = dnsRecordModel;
    return std::tuple{
        tfplugin::Field("id", &m::ID),
        tfplugin::Field("domain", &m::Domain),
        tfplugin::Field("name", &m::Name),
        tfplugin::Field("type", &m::Type),
        tfplugin::Field("value", &m::Value),
        tfplugin::Field("ttl", &m::TTL),
        tfplugin::Field("priority", &m::Priority),
        tfplugin::Field("simulated", &m::Simulated),
    };
  }
};

class dnsRecordResource : public tfplugin::Resource {
 public:
  void Metadata(const tfplugin::MetadataRequest& req, tfplugin::MetadataResponse& resp) override;
  void Schema(const tfplugin::SchemaRequest& req, tfplugin::SchemaResponse& resp) override;
  void Configure(const tfplugin::ConfigureRequest& req, tfplugin::ConfigureResponse& resp) override;
  void Create(const tfplugin::CreateRequest& req, tfplugin::CreateResponse& resp) override;
  void Read(const tfplugin::ReadRequest& req, tfplugin::ReadResponse& resp) override;
  void Update(const tfplugin::UpdateRequest& req, tfplugin::UpdateResponse& resp) override;
  void Delete(const tfplugin::DeleteRequest& req, tfplugin::DeleteResponse& resp) override;
  void ImportState(const tfplugin::ImportStateRequest& req,
                   tfplugin::ImportStateResponse& resp) override;
  // Warns of a simulated record under a production key.
  void ModifyPlan(const tfplugin::ModifyPlanRequest& req,
                  tfplugin::ModifyPlanResponse& resp) override;
  // What the API would refuse, at plan time: one error per attribute.
  void ValidateConfig(const tfplugin::ValidateConfigRequest& req,
                      tfplugin::ValidateConfigResponse& resp) override;

 private:
  // After a creation or change without a clear answer: the one record of `zone` that holds
  // exactly what was sent and that the listing before the write (`before`) did not hold, or
  // that has the id `own`; else none. A record that was there before is another's.
  std::optional<client::DNSRecord> madeAnyway(const std::vector<client::DNSRecord>& zone,
                                              const dnsRecordModel& m,
                                              const std::vector<std::string>& before,
                                              const std::string& own = "") const;
  // The records of `zone` that hold exactly what was sent and are not in `before` (or have
  // the id `own`).
  std::vector<client::DNSRecord> newCopies(const std::vector<client::DNSRecord>& zone,
                                           const dnsRecordModel& m,
                                           const std::vector<std::string>& before,
                                           const std::string& own = "") const;
  // What a failed creation left.
  enum class createOutcome {
    Clear,    // a refusal: nothing was made
    NotMade,  // no clear answer, and the zone does not hold the record
    Unknown,  // no clear answer, and the zone could not be read
    Several,  // no clear answer, and the zone holds several new copies
  };
  // Sends the creation; after a failure without a clear answer, takes the record it made or,
  // when the zone shows none, sends it again, as often as the client retries. `before` is the
  // zone's ids before the first attempt.
  [[nodiscard]] client::Expected<client::DNSRecord> create(const common::Context& ctx,
                                                           const dnsRecordModel& m,
                                                           const std::vector<std::string>& before,
                                                           tfplugin::Diagnostics& diags,
                                                           createOutcome& outcome) const;

  std::shared_ptr<const client::Client> c;
};

std::unique_ptr<tfplugin::Resource> NewDNSRecordResource();

// The body of a creation or update: the record as configured, type in capitals.
client::DNSRecordInput input(const dnsRecordModel& m);

// A record's content: what the API tells one record from another by, and its TTL.
struct recordContent {
  std::string Name;
  std::string Type;
  std::string Value;
  int64_t TTL = 0;
  int64_t Priority = 0;
};
recordContent contentOf(const dnsRecordModel& m);  // type in capitals
recordContent contentOf(const client::DNSRecord& r);

// Whether `r` is not read-only and holds exactly `want`: the same type, the same name and
// value as the API writes them, the same TTL and priority.
bool holdsExactly(const client::DNSRecord& r, const recordContent& want, std::string_view domain);

struct zoneMatch {
  const client::DNSRecord* record = nullptr;  // null when none is this resource's
  // When none is: records of the same name and type whose value differs at most in
  // capitals, white space or quotes, and several that held exactly `want`.
  std::vector<const client::DNSRecord*> lookAlikes;
};
// The record of the zone that belongs to `m`: the one with its id, else the one
// record that holds exactly `want` (what the resource last wrote or read); never one
// of several.
// `notOurs`: ids that the zone held before a write without a clear answer; such a record is
// never taken for this one by its content.
zoneMatch findRecord(const std::vector<client::DNSRecord>& zone, const dnsRecordModel& m,
                     const recordContent& want, const std::vector<std::string>& notOurs = {});

// `value` as the API writes it for a record of `type` (in capitals); none when the API
// refuses it.
std::optional<std::string> apiValue(std::string_view type, std::string_view value);

// Whether two record names name the same record of the zone of `domain`:
// "@", "", the domain and its dotted form are the zone itself; a name may be
// relative, or in full with or without the final dot; capitals do not count.
bool sameRecordName(std::string_view a, std::string_view b, std::string_view domain);
// Whether two values of a record of type `type` are one record to the API: equal, or
// written alike by it.
bool sameRecordValue(std::string_view type, std::string_view a, std::string_view b);

}  // namespace provider
