// valtorra_dns_record: one record of a domain's DNS zone. The API renames a
// record (new id) whenever its content changes and writes names and values in
// its own spelling, so the record is found again by id or by content, and
// spellings that mean the same never show as changes.
#pragma once

#include <memory>
#include <optional>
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

 private:
  // After a creation or change without a clear answer: the record when the zone
  // shows that the API made it after all, else none.
  std::optional<client::DNSRecord> madeAnyway(const common::Context& ctx,
                                              const dnsRecordModel& m) const;

  std::shared_ptr<const client::Client> c;
};

std::unique_ptr<tfplugin::Resource> NewDNSRecordResource();

// The body of a creation or update: the record as configured, type in capitals.
client::DNSRecordInput input(const dnsRecordModel& m);

// The record of the zone that belongs to `m`: the first with its id, else the
// first that matches it by content (findRecordByContent); null when none.
const client::DNSRecord* findRecord(const std::vector<client::DNSRecord>& zone,
                                    const dnsRecordModel& m);
// The first record that is not read-only and has the type, name, value and
// priority of `m` in any spelling the comparisons accept; null when none.
const client::DNSRecord* findRecordByContent(const std::vector<client::DNSRecord>& zone,
                                             const dnsRecordModel& m);

// Whether two record names name the same record of the zone of `domain`:
// "@", "", the domain and its dotted form are the zone itself; a name may be
// relative, or in full with or without the final dot; capitals do not count.
bool sameRecordName(std::string_view a, std::string_view b, std::string_view domain);
// Whether two values of a record of type `type` are the same value.
bool sameRecordValue(std::string_view type, std::string_view a, std::string_view b);

}  // namespace provider
