// What every resource and data source shares: taking the client from the
// provider data, the permission check, error diagnostics, the value validator
// and the purchase-lock plan modifiers.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "internal/client/client.h"
#include "tfplugin/tfplugin.h"

namespace provider {

// The provider's type name; resources and data sources append their suffix.
inline constexpr std::string_view kTypeName = "valtorra";
// The customer portal's name as users know it.
inline constexpr std::string_view kPortalName = "MyValtorra";

// Explains why the key check of the provider configuration failed.
void keyError(tfplugin::Diagnostics& diags, const common::Error& err);

// The client held by the provider data; null without provider data (no
// diagnostic) or with data of another type ("Unexpected provider data").
std::shared_ptr<client::Client> clientFrom(const std::any& data, tfplugin::Diagnostics& diags);

// Adds one error naming the permissions of `needed` that the key lacks.
void needPermissions(const client::Client& c, tfplugin::Diagnostics& diags,
                     std::string_view suffix, const std::vector<std::string>& needed);

// Adds an error whose detail is the error's text.
// The error of an API call; on the attribute the API's answer names (details.field), when it
// names one of ours.
void apiError(tfplugin::Diagnostics& diags, std::string summary, const common::Error& err);

// The attribute an API error is about: its details.field, and the map key it names for a map
// attribute (the option of config_options, the address of reverse_dns); none for a field
// that no attribute stands for.
std::optional<tfplugin::Path> attributeOf(const common::Error& err);

// clientFrom for a data source's Configure.
std::shared_ptr<client::Client> configure(const tfplugin::ConfigureRequest& req,
                                          tfplugin::ConfigureResponse& resp);

// False, with an error, when the object got no client (the host skipped
// provider configuration); guards the operations that call the API.
bool haveClient(const client::Client* c, tfplugin::Diagnostics& diags);

// `text` between double quotes with Go's %q escapes (\", \\, \n, \x00, \u00a0,
// \U000f0000, invalid UTF-8 bytes as \xff).
std::string quoteText(std::string_view text);

// quoteText of at most the first `max` bytes of `text`, then its length when cut.
std::string quoteShort(std::string_view text, size_t max = 64);

// Why `name` (lower case, without surrounding space) can name no domain:
// empty when it can. The API would find nothing for such a name, and the
// hosts would only say that there was nothing to import.
std::string domainNameProblem(std::string_view name);

// Limits a string attribute to a fixed list of values.
class oneOfString : public tfplugin::StringValidator {
 public:
  explicit oneOfString(std::vector<std::string> values) : values(std::move(values)) {}
  std::string Description() const override;
  std::string MarkdownDescription() const override { return Description(); }
  void ValidateString(const tfplugin::ValidateStringRequest& req,
                      tfplugin::ValidateStringResponse& resp) const override;

  std::vector<std::string> values;
};

std::shared_ptr<const oneOfString> stringOneOf(std::vector<std::string> values);

// Refuses any change of a setting that is only used when buying: a
// replacement would buy a second service while the first keeps running. The
// rule works on any value type, so the three attribute types share it.
class purchaseLock : public tfplugin::PlanModifier {
 public:
  std::string Description() const override;
  std::string MarkdownDescription() const override { return Description(); }
  std::string Rule() const override;
  void PlanModify(const tfplugin::PlanModifyRequest& req,
                  tfplugin::PlanModifyResponse& resp) const override;
};
using lockedInt64 = purchaseLock;
using lockedString = purchaseLock;
using lockedMap = purchaseLock;

// A known list with the same elements; empty, never null, for no elements.
tfplugin::List<tfplugin::String> listOfStrings(const std::vector<std::string>& items);
// Null for an absent or empty text, else the known text.
tfplugin::String strOrNull(const std::optional<std::string>& text);

// Host names name the same host whatever their letter case and with or without
// one trailing dot ("App.Example.com." and "app.example.com").
bool sameHostName(std::string_view a, std::string_view b);
// The form in which such names are equal: ASCII letters lower-cased, one trailing dot removed.
std::string hostKey(std::string_view name);

}  // namespace provider
