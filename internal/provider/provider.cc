/*
 * Implements the provider object: its name and version, a schema with one optional sensitive
 * api_key, and the resource and data-source constructors it offers. Configure takes the key from
 * the block or else the environment and reads the API address from the environment. It then builds
 * a client and checks the key against the API, and only after that reports what killed runs left
 * in flight. The one client it builds is handed to every resource and data source; any failure
 * before that point leaves them without one.
 */
#include "internal/provider/provider.h"

#include <cstdlib>
#include <memory>

#include "common/build_settings.h"
#include "common/log.h"
#include "internal/client/client.h"
#include "internal/provider/data_sources.h"
#include "internal/provider/helpers.h"
#include "internal/provider/in_flight.h"
#include "internal/provider/resource_dns_record.h"
#include "internal/provider/resource_domain.h"
#include "internal/provider/resource_vps.h"

namespace provider {
namespace {

// What the key's prefix says it is for; the log names this, never the key.
std::string_view keyMode(std::string_view key) {
  // The sandbox prefix is tested first. A key with neither prefix is still used and logged as
  // "unknown"; only CheckKey decides whether it works.
  if (key.starts_with(build::kSandboxKeyPrefix)) return "sandbox";
  if (key.starts_with(build::kLiveKeyPrefix)) return "production";
  return "unknown";
}

}  // namespace

void apiProvider::Metadata(const tfplugin::ProviderMetadataRequest&,
                           tfplugin::ProviderMetadataResponse& resp) {
  resp.TypeName = std::string(kTypeName);
  resp.Version = version;
}

void apiProvider::Schema(const tfplugin::SchemaRequest&, tfplugin::SchemaResponse& resp) {
  resp.Schema.markdown_description =
      std::string("Manage Valtorra VPS servers, domains and DNS records through the Valtorra API. "
                  "Documentation: ") +
      build::kDocsURL;
  resp.Schema.attributes = {
      tfplugin::StringAttribute("api_key").Optional().Sensitive().MarkdownDescription(
          std::string("API key (`") + build::kSandboxKeyPrefix + "...` or `" +
          build::kLiveKeyPrefix +
          "...`). When not set, the provider reads the `VALTORRA_API_KEY` environment variable. "
          "Create keys in MyValtorra."),
  };
}

void apiProvider::Configure(const tfplugin::ConfigureProviderRequest& req,
                            tfplugin::ConfigureProviderResponse& resp) {
  providerModel m;
  resp.Diagnostics.Append(req.Config.Get(m));
  if (resp.Diagnostics.HasError()) return;

  // Refused before the environment is consulted, since a value known only later could still
  // override it.
  if (m.APIKey.IsUnknown()) {
    resp.Diagnostics.AddAttributeError(
        "api_key", "Unknown API key",
        "The API key must be known when the plan is made. Set it directly or use the "
        "VALTORRA_API_KEY environment variable.");
    return;
  }
  // A non-empty api_key wins over the environment. With api_key = "" and VALTORRA_API_KEY set, the
  // environment's key is used.
  const char* env = std::getenv("VALTORRA_API_KEY");
  std::string key = env != nullptr ? env : "";
  if (!m.APIKey.IsNull() && !m.APIKey.ValueString().empty()) key = m.APIKey.ValueString();
  if (key.empty()) {
    resp.Diagnostics.AddAttributeError(
        "api_key", "Missing API key",
        std::string("Set api_key in the provider block or the VALTORRA_API_KEY environment "
                    "variable. Create a key in MyValtorra (") +
            build::kPortalURL + ").");
    return;
  }

  // A bad address stops Configure before any client exists.
  auto base = client::BaseURLFromEnv();
  if (!base) {
    resp.Diagnostics.AddError("Invalid API address", base.error()->Text());
    return;
  }
  // Skipped unless debug logging is on; the entry carries the address and key mode, never the key.
  if (common::Logger* log = common::LoggerAt(common::LogLevel::Debug)) {
    log->Write(common::LogLevel::Debug, "configuring the API client",
               {{"base_url", *base}, {"key_mode", keyMode(key)}});
  }
  std::shared_ptr<client::Client> c =
      client::New(*base, key, "terraform-provider-valtorra/" + version);
  // On a failed check no client is handed over, so resources and data sources report it missing.
  if (auto token = c->CheckKey(req.ctx); !token) {
    keyError(resp.Diagnostics, token.error());
    return;
  }
  // What a killed run paid for shows at the next plan or apply, before anything else happens.
  const int64_t now = unixNow();
  // Runs after the key check so the account tag comes from a key the API accepts. Abandoned also
  // drops notes older than a week, which then appear once as dropped.
  warnAbandoned(resp.Diagnostics, inFlightNotes::Default().Abandoned(accountOf(*c), now), now);
  resp.DataSourceData = c;
  resp.ResourceData = c;
}

std::vector<tfplugin::ResourceFactory> apiProvider::Resources() {
  return {NewVPSResource, NewDomainResource, NewDNSRecordResource};
}

std::vector<tfplugin::DataSourceFactory> apiProvider::DataSources() {
  return {NewCatalogProductsDataSource, NewCatalogProductDataSource, NewCatalogTLDsDataSource,
          NewDomainAvailabilityDataSource, NewServersDataSource, NewDNSRecordsDataSource};
}

tfplugin::ProviderFactory New(std::string version) {
  // The version is moved into the lambda once; each call builds a fresh provider with its own
  // copy.
  return [version = std::move(version)]() -> std::unique_ptr<tfplugin::Provider> {
    return std::make_unique<apiProvider>(version);
  };
}

}  // namespace provider
