/*
 * Checks the provider's own surface: its metadata and schema, where the API key comes from, and
 * what Configure does with that key. ProviderTest starts a ScriptedAPI and points VALTORRA_API_URL
 * at it for each test through ScopedEnv. configure builds a fresh provider, gives it a config
 * holding only api_key and runs Configure, which checks the key with one GET /v1/token. A checked
 * key yields one shared client for both resources and data sources. A missing, unknown or refused
 * key, or a plain-HTTP address, yields one diagnostic and no client.
 */
#include "internal/provider/provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/build_settings.h"
#include "internal/client/client.h"
#include "tests/unit/provider/driver.h"

namespace provider {
namespace {

using testing::Data;
using testing::Fail;
using testing::Reply;
using testing::ScriptedAPI;

// Sets an environment variable for the life of the object, then puts the old
// value back.
class ScopedEnv {
 public:
  // Saves the current value, if there is one, before setting or unsetting the variable; a nullopt
  // value removes it.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }
  // Restores the saved value, or unsets the variable when it was unset at construction.
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  // Held as a pointer, so the name must outlive the object; every use here passes a string
  // literal.
  const char* name_;
  // Empty when the variable was not set at construction.
  std::optional<std::string> old_;
};

class ProviderTest : public ::testing::Test {
 protected:
  // Configures a fresh provider with `key` as the provider block's api_key.
  tfplugin::ConfigureProviderResponse configure(tfplugin::Value key) {
    // New returns a factory; each call gets a provider that carries nothing over from earlier
    // cases.
    std::unique_ptr<tfplugin::Provider> p = New("1.2.3")();
    tfplugin::SchemaResponse schema;
    // The schema supplies the object type that the config value must match.
    p->Schema({}, schema);
    tfplugin::ConfigureProviderRequest req;
    req.Config = tfplugin::Config(schema.Schema.ObjectType(),
                                  tfplugin::Value::Object({{"api_key", std::move(key)}}));
    tfplugin::ConfigureProviderResponse resp;
    p->Configure(req, resp);
    return resp;
  }

  // Declared before url so it is built first and url can read its address; members are destroyed
  // in reverse order, so the variable is restored before api goes away.
  ScriptedAPI api;
  ScopedEnv url{"VALTORRA_API_URL", api.URL()};
};

TEST_F(ProviderTest, MetadataSchemaAndTypes) {
  auto p = New("1.2.3")();
  tfplugin::ProviderMetadataResponse meta;
  p->Metadata({}, meta);
  EXPECT_EQ(meta.TypeName, "valtorra");
  EXPECT_EQ(meta.Version, "1.2.3");

  tfplugin::SchemaResponse schema;
  p->Schema({}, schema);
  EXPECT_EQ(schema.Schema.description, "");
  EXPECT_EQ(schema.Schema.markdown_description,
            std::string("Manage Valtorra VPS servers, domains and DNS records through the Valtorra "
                        "API. Documentation: ") +
                build::kDocsURL);
  ASSERT_EQ(schema.Schema.attributes.size(), 1u);
  const auto& key = schema.Schema.attributes[0];
  EXPECT_EQ(key.name, "api_key");
  EXPECT_TRUE(key.optional && key.sensitive);
  EXPECT_FALSE(key.required || key.computed);
  EXPECT_EQ(key.description, "");
  EXPECT_EQ(key.markdown_description,
            "API key (`vt_test_...` or `vt_live_...`). When not set, the provider reads the "
            "`VALTORRA_API_KEY` environment variable. Create keys in MyValtorra.");

  // Each list keeps its fixed order, whichever types are built so far.
  auto inOrder = [](const std::vector<std::string>& got, const std::vector<std::string>& order) {
    // Each search starts at the last match, so the names must appear in the given order; names
    // from the order may be absent.
    auto at = order.begin();
    for (const auto& name : got) {
      at = std::find(at, order.end(), name);
      if (at == order.end()) return false;
    }
    return true;
  };
  std::vector<std::string> resources, dataSources;
  // Each factory builds one resource whose Metadata reports its type name under the provider
  // prefix valtorra.
  for (const auto& make : p->Resources()) {
    tfplugin::MetadataResponse m;
    make()->Metadata({"valtorra"}, m);
    resources.push_back(m.TypeName);
  }
  for (const auto& make : p->DataSources()) {
    tfplugin::MetadataResponse m;
    make()->Metadata({"valtorra"}, m);
    dataSources.push_back(m.TypeName);
  }
  EXPECT_TRUE(inOrder(resources, {"valtorra_vps", "valtorra_domain", "valtorra_dns_record"}));
  // Besides the relative order, valtorra_vps must come first among resources and
  // valtorra_dns_records last among data sources.
  EXPECT_EQ(resources.front(), "valtorra_vps");
  EXPECT_TRUE(inOrder(dataSources,
                      {"valtorra_catalog_products", "valtorra_catalog_product",
                       "valtorra_catalog_tlds", "valtorra_domain_availability",
                       "valtorra_servers", "valtorra_dns_records"}));
  EXPECT_EQ(dataSources.back(), "valtorra_dns_records");
}

// api persists across cases, so each case counts only the requests its own configure adds: exactly
// one token check, sent with the chosen key. A set block wins. An empty or null block falls back
// to VALTORRA_API_KEY. A key is used untrimmed.
TEST_F(ProviderTest, ChoosesTheKeyAndHandsOverTheCheckedClient) {
  api.On("GET /v1/token",
         {Data({{"type", "api"}, {"mode", "live"}, {"permissions", {"vps:read"}}})});
  struct Case {
    const char* name;
    tfplugin::Value block;
    std::optional<std::string> env;
    std::string used;
  };
  const std::vector<Case> cases = {
      {"block wins", tfplugin::Value::String("vt_live_block"), "vt_live_env", "vt_live_block"},
      {"empty block falls back", tfplugin::Value::String(""), "vt_live_env", "vt_live_env"},
      {"null block falls back", tfplugin::Value::Null(), "vt_live_env", "vt_live_env"},
      {"used as given", tfplugin::Value::String(" vt_live_x"), std::nullopt, " vt_live_x"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("VALTORRA_API_KEY", c.env);
    size_t before = api.Requests().size();
    auto resp = configure(c.block);
    ASSERT_FALSE(resp.Diagnostics.HasError()) << c.name;
    auto reqs = api.Requests();
    ASSERT_EQ(reqs.size(), before + 1) << c.name;
    EXPECT_EQ(reqs.back().method, "GET");
    EXPECT_EQ(reqs.back().path, "/v1/token");
    EXPECT_EQ(reqs.back().Header("Authorization"), "Bearer " + c.used) << c.name;
    EXPECT_EQ(reqs.back().Header("User-Agent"), "terraform-provider-valtorra/1.2.3");

    // The pointer form of any_cast returns nullptr instead of throwing when the stored type
    // differs.
    auto* rc = std::any_cast<std::shared_ptr<client::Client>>(&resp.ResourceData);
    auto* dc = std::any_cast<std::shared_ptr<client::Client>>(&resp.DataSourceData);
    ASSERT_TRUE(rc != nullptr && dc != nullptr) << c.name;
    // Resources and data sources receive the very same client, which carries the permissions from
    // the token answer and the scripted base URL.
    EXPECT_EQ(*rc, *dc);
    ASSERT_TRUE((*rc)->Token.has_value());
    EXPECT_EQ((*rc)->Token->Permissions, std::vector<std::string>{"vps:read"});
    EXPECT_EQ((*rc)->BaseURL, api.URL());
  }
}

// An unknown key is refused even when the variable is set, and a null or empty key with no usable
// variable counts as missing; no case reaches the API.
TEST_F(ProviderTest, RefusesAMissingOrUnknownKeyWithoutAsking) {
  struct Case {
    const char* name;
    tfplugin::Value block;
    std::optional<std::string> env;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {"unknown even with env", tfplugin::Value::Unknown(), "vt_live_env", "Unknown API key"},
      {"null, no env", tfplugin::Value::Null(), std::nullopt, "Missing API key"},
      {"empty, empty env", tfplugin::Value::String(""), "", "Missing API key"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("VALTORRA_API_KEY", c.env);
    auto resp = configure(c.block);
    ASSERT_EQ(resp.Diagnostics.size(), 1u) << c.name;
    EXPECT_EQ(resp.Diagnostics[0].summary, c.summary) << c.name;
    EXPECT_EQ(resp.Diagnostics[0].path, tfplugin::Path("api_key"));
    EXPECT_FALSE(resp.ResourceData.has_value());
  }
  EXPECT_TRUE(api.Requests().empty());

  // Two further configures check the detail texts: the missing key names both places to set it,
  // and the unknown key asks for a value known at plan.
  ScopedEnv none("VALTORRA_API_KEY", std::nullopt);
  auto resp = configure(tfplugin::Value::Null());
  EXPECT_EQ(resp.Diagnostics[0].detail,
            std::string("Set api_key in the provider block or the VALTORRA_API_KEY environment "
                        "variable. Create a key in MyValtorra (") +
                build::kPortalURL + ").");
  resp = configure(tfplugin::Value::Unknown());
  EXPECT_EQ(resp.Diagnostics[0].detail,
            "The API key must be known when the plan is made. Set it directly or use the "
            "VALTORRA_API_KEY environment variable.");
}

// A 401 becomes Invalid API key; the envelope has no correlation id, so the X-Correlation-ID
// header supplies the one appended to the detail.
TEST_F(ProviderTest, ReportsARefusedKeyFromTheAnswer) {
  ScopedEnv env("VALTORRA_API_KEY", "vt_live_x");
  // The correlation id comes from the header when the envelope has none.
  api.On("GET /v1/token", {Fail(401, {{"code", "unauthorized"}, {"message", "bad key"}},
                                {{"X-Correlation-ID", "corr-7"}})});
  auto resp = configure(tfplugin::Value::Null());
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].summary, "Invalid API key");
  EXPECT_EQ(resp.Diagnostics[0].detail,
            std::string("The Valtorra API does not accept this key: it is not valid, was deleted "
                        "or has expired. Check the key or create another one in MyValtorra (") +
                build::kPortalURL + "). [correlation_id corr-7]");
  EXPECT_FALSE(resp.ResourceData.has_value());

  // A 403 with an empty body still gives API key refused; the detail then shows the status text
  // followed by an empty message.
  api.On("GET /v1/token", {Reply{403, ""}});
  resp = configure(tfplugin::Value::Null());
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].summary, "API key refused");
  EXPECT_NE(resp.Diagnostics[0].detail.find("refused it (Forbidden: ). Check"), std::string::npos)
      << resp.Diagnostics[0].detail;
}

// A plain http address that is not loopback fails before any request is sent and names no
// attribute. This ScopedEnv overrides the fixture's value and, being destroyed first, restores it.
TEST_F(ProviderTest, RefusesAPlainHTTPAddressOffLoopback) {
  ScopedEnv env("VALTORRA_API_KEY", "vt_live_x");
  ScopedEnv remote("VALTORRA_API_URL", "http://api.example.com");
  auto resp = configure(tfplugin::Value::Null());
  ASSERT_EQ(resp.Diagnostics.size(), 1u);
  EXPECT_EQ(resp.Diagnostics[0].summary, "Invalid API address");
  EXPECT_FALSE(resp.Diagnostics[0].path.has_value());
  EXPECT_TRUE(api.Requests().empty());
}

}  // namespace
}  // namespace provider
