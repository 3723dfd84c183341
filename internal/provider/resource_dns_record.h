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
  // What the API would refuse, at plan time: one error per attribute.
  void ValidateConfig(const tfplugin::ValidateConfigRequest& req,
                      tfplugin::ValidateConfigResponse& resp) override;

 private:
  // After a creation or change without a clear answer: the one record of `zone`
  // that holds exactly what was sent, else none.
  std::optional<client::DNSRecord> madeAnyway(const std::vector<client::DNSRecord>& zone,
                                              const dnsRecordModel& m) const;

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
zoneMatch findRecord(const std::vector<client::DNSRecord>& zone, const dnsRecordModel& m,
                     const recordContent& want);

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
