#include "internal/provider/data_sources.h"

#include <string>
#include <vector>

#include "internal/provider/helpers.h"

namespace provider {

// ---- valtorra_servers ----

std::unique_ptr<tfplugin::DataSource> NewServersDataSource() {
  return std::make_unique<serversDS>();
}

void serversDS::Metadata(const tfplugin::MetadataRequest& req, tfplugin::MetadataResponse& resp) {
  resp.TypeName = req.ProviderTypeName + "_servers";
}

void serversDS::Schema(const tfplugin::SchemaRequest&, tfplugin::SchemaResponse& resp) {
  using tfplugin::StringAttribute;
  auto computed = [](const char* name, const char* description) {
    return StringAttribute(name).Computed().MarkdownDescription(description);
  };
  resp.Schema.markdown_description = "The active and suspended VPS servers of the account.";
  resp.Schema.attributes = {
      StringAttribute("status").Optional().MarkdownDescription(
          "Only this status: `active` or `suspended`."),
      tfplugin::ListNestedAttribute(
          "servers",
          {
              computed("id", "Server id, used as `server_id` (as a number) or to import."),
              computed("name", "Name."),
              computed("status", "Status."),
              computed("product", "Plan name."),
              computed("ip", "Main IP address."),
              computed("power_state", "Power state, from a copy up to a minute old."),
          })
          .Computed()
          .MarkdownDescription("The servers, newest first."),
  };
}

void serversDS::Configure(const tfplugin::ConfigureRequest& req,
                          tfplugin::ConfigureResponse& resp) {
  auto found = configure(req, resp);
  if (!found) return;
  c = found;
  needPermissions(*c, resp.Diagnostics, "_servers", {"vps:read"});
}

void serversDS::Read(const tfplugin::DataSourceReadRequest& req,
                     tfplugin::DataSourceReadResponse& resp) {
  serversModel m;
  resp.Diagnostics.Append(req.Config.Get(m));
  if (resp.Diagnostics.HasError()) return;
  if (!haveClient(c.get(), resp.Diagnostics)) return;

  // The filter is the API's: sent as given, the answer shown as it comes.
  auto servers = c->Servers(req.ctx, m.Status.ValueString());
  if (!servers) {
    apiError(resp.Diagnostics, "Could not list the servers", servers.error());
    return;
  }
  std::vector<serverItem> items;
  items.reserve(servers->size());
  for (const client::Server& s : *servers) {
    items.push_back(serverItem{
        tfplugin::String::Of(std::to_string(s.ID)), tfplugin::String::Of(s.Name),
        tfplugin::String::Of(s.Status), tfplugin::String::Of(s.Product),
        tfplugin::String::Of(s.IP), tfplugin::String::Of(s.PowerState)});
  }
  m.Servers = tfplugin::List<serverItem>::Of(std::move(items));
  resp.Diagnostics.Append(resp.State.Set(m));
}

}  // namespace provider
