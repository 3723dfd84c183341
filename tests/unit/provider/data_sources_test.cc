#include "internal/provider/data_sources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/client/test_server.h"

namespace provider {
namespace {

using client::testing::Data;
using client::testing::Fail;
using client::testing::Recorded;
using client::testing::Reply;
using client::testing::TestServer;
using nlohmann::json;

class ServersTest : public ::testing::Test {
 protected:
  ServersTest() {
    c->clock = &clock;
    tfplugin::ConfigureRequest req;
    req.ProviderData = c;
    tfplugin::ConfigureResponse resp;
    ds.Configure(req, resp);
    EXPECT_TRUE(resp.Diagnostics.empty());
    tfplugin::SchemaResponse s;
    ds.Schema({}, s);
    type = s.Schema.ObjectType();
  }

  tfplugin::DataSourceReadResponse read(tfplugin::String status) {
    serversModel config;
    config.Status = std::move(status);
    config.Servers = tfplugin::List<serverItem>::Unknown();
    tfplugin::DataSourceReadRequest req;
    req.Config = tfplugin::Config(type, tfplugin::ToValue(config));
    tfplugin::DataSourceReadResponse resp;
    resp.State = req.Config;
    ds.Read(req, resp);
    return resp;
  }

  TestServer api;
  common::FakeClock clock;
  std::shared_ptr<client::Client> c = client::New(api.URL(), "vt_live_k", "test");
  serversDS ds;
  tfplugin::Type type;
};

json page(std::vector<int64_t> ids, int64_t page, int64_t pages) {
  json data = json::array();
  for (int64_t id : ids)
    data.push_back({{"id", id}, {"name", "s" + std::to_string(id)}, {"status", "active"},
                    {"product", "VPS S"}, {"ip", ""}, {"power_state", "running"}});
  return {{"data", data}, {"meta", {{"page", page}, {"per_page", 100}, {"total_pages", pages}}}};
}

TEST_F(ServersTest, ListsEveryPageInTheAPIsOrder) {
  api.Script({Reply{200, page({12345, 9}, 1, 3).dump()}, Reply{200, page({7, 5}, 2, 3).dump()},
              Reply{200, page({3, 1}, 3, 3).dump()}});
  auto resp = read(tfplugin::String::Null());
  ASSERT_TRUE(resp.Diagnostics.empty());
  serversModel m;
  ASSERT_FALSE(resp.State.Get(m).HasError());
  EXPECT_TRUE(m.Status.IsNull());
  std::vector<std::string> ids;
  for (const auto& s : m.Servers.Elements()) ids.push_back(s.ID.ValueString());
  EXPECT_EQ(ids, (std::vector<std::string>{"12345", "9", "7", "5", "3", "1"}));
  const serverItem& first = m.Servers.Elements()[0];
  EXPECT_EQ(first.Name, tfplugin::String::Of("s12345"));
  EXPECT_EQ(first.Status, tfplugin::String::Of("active"));
  EXPECT_EQ(first.Product, tfplugin::String::Of("VPS S"));
  EXPECT_EQ(first.IP, tfplugin::String::Of(""));  // empty, not null
  EXPECT_EQ(first.PowerState, tfplugin::String::Of("running"));

  auto reqs = api.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.path, "/v1/servers");
    EXPECT_EQ(r.query.find("status"), std::string::npos);
  }
}

TEST_F(ServersTest, SendsTheStatusFilterAsGiven) {
  for (const char* status : {"suspended", "weird"}) {
    api.Script({Reply{200, page({}, 1, 1).dump()}});
    auto resp = read(tfplugin::String::Of(status));
    ASSERT_TRUE(resp.Diagnostics.empty());
    serversModel m;
    ASSERT_FALSE(resp.State.Get(m).HasError());
    EXPECT_EQ(m.Status, tfplugin::String::Of(status));
    EXPECT_TRUE(m.Servers.IsKnown());  // an empty list, never null
    EXPECT_TRUE(m.Servers.Elements().empty());
    EXPECT_NE(api.Requests().back().query.find(std::string("status=") + status),
              std::string::npos);
  }
  api.Script({Reply{200, page({}, 1, 1).dump()}});
  read(tfplugin::String::Of(""));
  EXPECT_EQ(api.Requests().back().query.find("status"), std::string::npos);
}

TEST_F(ServersTest, ReportsAFailedListing) {
  api.Script({Reply{200, page({1}, 1, 2).dump()},
              Fail(422, {{"code", "bad_status"}, {"message", "no such status"}})});
  auto resp = read(tfplugin::String::Of("x"));
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].summary, "Could not list the servers");
  EXPECT_EQ(resp.Diagnostics[0].detail, "Valtorra API error 422 bad_status: no such status");
}

TEST(ServersSchema, Texts) {
  serversDS ds;
  tfplugin::MetadataResponse meta;
  ds.Metadata({"valtorra"}, meta);
  EXPECT_EQ(meta.TypeName, "valtorra_servers");
  tfplugin::SchemaResponse s;
  ds.Schema({}, s);
  EXPECT_EQ(s.Schema.markdown_description, "The active and suspended VPS servers of the account.");
  const auto* servers = s.Schema.Find("servers");
  ASSERT_NE(servers, nullptr);
  EXPECT_TRUE(servers->computed);
  EXPECT_EQ(servers->nesting, tfplugin::NestingMode::List);
  EXPECT_EQ(servers->markdown_description, "The servers, newest first.");
  EXPECT_EQ(servers->nested_attributes[0].markdown_description,
            "Server id, used as `server_id` (as a number) or to import.");
  EXPECT_EQ(s.Schema.ObjectType(), tfplugin::ValueConverter<serversModel>::TypeOf());
}

TEST(ServersConfigure, NeedsVPSRead) {
  auto c = std::make_shared<client::Client>();
  c->Token = client::Token{.Permissions = {"vps:write"}};
  serversDS ds;
  tfplugin::ConfigureRequest req;
  req.ProviderData = c;
  tfplugin::ConfigureResponse resp;
  ds.Configure(req, resp);
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_NE(resp.Diagnostics[0].detail.find("have vps:read, which valtorra_servers needs"),
            std::string::npos);
}

}  // namespace
}  // namespace provider
