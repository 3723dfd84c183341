/*
 * Shared helpers that turn API and configuration failures into diagnostics, take the API client
 * out of the provider data, and format values for messages. quoteText is the common quoting
 * routine: it copies Go's %q escaping through isPrint and appendHex, and domainNameProblem,
 * quoteShort and the oneOfString validator use it. apiError asks attributeOf, which looks the
 * error's details.field up in kAPIFields, where to attach the error. oneOfString and purchaseLock
 * are hooks the host calls during validation and planning. hostKey and sameHostName compare host
 * names without depending on the locale.
 */
#include "internal/provider/helpers.h"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <typeinfo>

#include "common/build_settings.h"
#include "common/unicode.h"

namespace provider {

namespace {

// Puts `sep` only between items, so {"a","b"} gives "a, b" and an empty vector gives "".
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// The portal's name followed by its address from the build settings, used in messages that send
// the user there.
std::string portal() { return std::string(kPortalName) + " (" + build::kPortalURL + ")"; }

// Go's %T prints "*client.Client" for what we expect; for anything else the
// demangled C++ type is the most useful name we have.
std::string typeName(const std::type_info& t) {
  // The demangler reports failure through `status`. On failure the mangled name from the type_info
  // is used instead.
  int status = 0;
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name != nullptr) ? name : t.name();
  // The demangler allocates the name with malloc, so it is released with free. Freeing a null
  // pointer on failure does nothing.
  std::free(name);
  return out;
}

// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space. The C library knows which code points are assigned; it counts
// other spaces, format characters and private use as printable, Go does not.
bool isPrint(int32_t r) {
  // The ASCII check is decided here: only 0x20 through 0x7E pass, so DEL and the C0 controls are
  // not printable.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // 0x80 through 0x9F are C1 controls and are never printable.
  if (r < 0xA0) return false;
  struct Range {
    int32_t lo, hi;
  };
  // Ranges that are rejected before the library is asked. Any code point from 0xA0 up that falls
  // outside them is decided by common::IsPrintRune.
  static constexpr Range kNotPrint[] = {
      {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const auto& [lo, hi] : kNotPrint)
    if (r >= lo && r <= hi) return false;
  return common::IsPrintRune(static_cast<char32_t>(r));
}

void appendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  // Writes exactly `digits` nibbles, most significant first, with leading zeros. For v = 0x7,
  // digits = 2 this gives "07", and for v = 0xA0, digits = 4 it gives "00a0".
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

}  // namespace

// Walks the text one decoded rune at a time and advances by the decoder's width, so a multi-byte
// character is copied or escaped as a unit.
std::string quoteText(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const auto [r, width] = common::DecodeRune(text);
    std::string_view seq = text.substr(0, width);
    text.remove_prefix(width);
    // An undecodable sequence is shown as its first byte only. For example, the byte 0xFF becomes
    // \xff.
    if (r < 0) {
      appendHex(out, "\\x", static_cast<unsigned char>(seq[0]), 2);
      continue;
    }
    // Quote and backslash are escaped before the printable check, because both are printable and
    // would otherwise be copied bare.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (isPrint(r)) {
      // Printable characters keep their original UTF-8 bytes rather than being re-encoded.
      out += seq;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7F) {
          appendHex(out, "\\x", static_cast<uint32_t>(r), 2);
        } else if (r < 0x10000) {
          appendHex(out, "\\u", static_cast<uint32_t>(r), 4);
        } else {
          appendHex(out, "\\U", static_cast<uint32_t>(r), 8);
        }
    }
  }
  return out + "\"";
}

void keyError(tfplugin::Diagnostics& diags, const common::Error& err) {
  // Only API errors with status 401 or 403 get a message about the key. Any other failure,
  // including a non-API error, falls through to the generic error.
  if (const auto* e = common::As<client::APIError>(err)) {
    // The correlation suffix is added only when the API returned an ID, so messages carry no empty
    // brackets.
    std::string correlation =
        e->CorrelationID.empty() ? "" : " [correlation_id " + e->CorrelationID + "]";
    if (e->Status == 401) {
      diags.AddAttributeError(
          "api_key", "Invalid API key",
          "The Valtorra API does not accept this key: it is not valid, was deleted or has expired. "
          "Check the key or create another one in " +
              portal() + "." + correlation);
      return;
    }
    if (e->Status == 403) {
      diags.AddAttributeError(
          "api_key", "API key refused",
          "The key exists, but the Valtorra API refused it (" + e->Code + ": " + e->Message +
              "). Check the account and the allowed IP addresses of the key in " +
              std::string(kPortalName) + "." + correlation);
      return;
    }
  }
  // A null error still produces a diagnostic, with an empty detail.
  diags.AddError("Could not check the API key", err ? err->Text() : "");
}

std::shared_ptr<client::Client> clientFrom(const std::any& data, tfplugin::Diagnostics& diags) {
  // Missing provider data is not reported, so the caller simply gets no client.
  if (!data.has_value()) return nullptr;
  // The pointer form of any_cast returns null when the type differs, instead of throwing.
  if (const auto* c = std::any_cast<std::shared_ptr<client::Client>>(&data)) return *c;
  diags.AddError("Unexpected provider data",
                 "Expected *client.Client, got " + typeName(data.type()) + ".");
  return nullptr;
}

void needPermissions(const client::Client& c, tfplugin::Diagnostics& diags,
                     std::string_view suffix, const std::vector<std::string>& needed) {
  std::vector<std::string> missing = c.Missing(needed);
  if (missing.empty()) return;
  // The detail joins the type name with `suffix` and switches between "it" and "them" by count.
  // Two missing permissions p and q read "does not have p, q, which … needs. Add them …".
  diags.AddError("API key without the needed permissions",
                 "The API key does not have " + join(missing, ", ") + ", which " +
                     std::string(kTypeName) + std::string(suffix) +
                     " needs. Add " + (missing.size() == 1 ? "it" : "them") + " to the key in " +
                     portal() + " and run again.");
}

namespace {

// The API's field names and the attributes that set them; `key` is the member of the error's
// details that names an entry of a map attribute.
struct apiField {
  std::string_view field, attribute, key;
};
constexpr apiField kAPIFields[] = {
    {"product_id", "product_id", ""},
    {"billing_cycle", "billing_cycle", ""},
    {"config_options", "config_options", "option_id"},
    {"promo_code", "promo_code", ""},
    {"timezone", "timezone", ""},
    {"records", "reverse_dns", "ip"},
    {"domain", "domain", ""},
    {"years", "years", ""},
    {"nameservers", "nameservers", ""},
    {"name", "name", ""},
    {"type", "type", ""},
    {"value", "value", ""},
    {"ttl", "ttl", ""},
    {"priority", "priority", ""},
};

}  // namespace

// Returns nothing unless the error is an API error whose details hold a string "field".
std::optional<tfplugin::Path> attributeOf(const common::Error& err) {
  const auto* e = common::As<client::APIError>(err);
  if (e == nullptr || !e->Details) return std::nullopt;
  const auto field = e->Details->find("field");
  if (field == e->Details->end() || !field->is_string()) return std::nullopt;
  // The first table entry whose field matches decides the path. Fields that are not in the table
  // give no path.
  for (const apiField& f : kAPIFields) {
    if (f.field != field->get<std::string>()) continue;
    tfplugin::Path path{std::string(f.attribute)};
    if (f.key.empty()) return path;
    const auto key = e->Details->find(f.key);
    // A string key is used as is. An integer key is written in decimal, so
    // {"field":"config_options","option_id":7} gives config_options["7"]. A key that is missing or
    // of another type leaves the bare attribute path.
    if (key != e->Details->end() && key->is_string()) return path.AtMapKey(key->get<std::string>());
    if (key != e->Details->end() && key->is_number_integer())
      return path.AtMapKey(std::to_string(key->get<int64_t>()));
    return path;
  }
  return std::nullopt;
}

void apiError(tfplugin::Diagnostics& diags, std::string summary, const common::Error& err) {
  std::string text = err ? err->Text() : "";
  // Attaching the error to an attribute lets the host point at the offending line. Otherwise the
  // error is reported for the whole resource.
  if (auto path = attributeOf(err)) return diags.AddAttributeError(*path, std::move(summary), std::move(text));
  diags.AddError(std::move(summary), std::move(text));
}

std::shared_ptr<client::Client> configure(const tfplugin::ConfigureRequest& req,
                                          tfplugin::ConfigureResponse& resp) {
  // Configure may run before the provider has data. In that case the result is null with no
  // diagnostic, and haveClient reports it later.
  return clientFrom(req.ProviderData, resp.Diagnostics);
}

bool haveClient(const client::Client* c, tfplugin::Diagnostics& diags) {
  if (c != nullptr) return true;
  diags.AddError("Provider not configured",
                 "The provider was not configured before this operation, so there is no API "
                 "client. This is a bug in the provider or its host.");
  return false;
}

std::string quoteShort(std::string_view text, size_t max) {
  if (text.size() <= max) return quoteText(text);
  // Cuts at a byte count, so a multi-byte character split at `max` shows its leading bytes as \x
  // escapes. A 100-byte text with max 64 gives the quoted first 64 bytes followed by "... (100
  // bytes)".
  return quoteText(text.substr(0, max)) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string domainNameProblem(std::string_view name) {
  // 253 characters is the longest name DNS can carry.
  if (name.empty()) return "it is empty";
  if (name.size() > 253) return "it is longer than the 253 characters of a domain name";
  // Checks bytes, not characters. The cast to unsigned char keeps std::isalnum defined for bytes
  // above 0x7F.
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 are the letters of internationalised names.
    if (c >= 0x80 || std::isalnum(c) || c == '.' || c == '-' || c == '_') continue;
    // Only ASCII bytes reach this line, so quoting the single byte never produces a \x escape for
    // invalid UTF-8. "a b.com" yields: it holds " ", which no domain name holds.
    return "it holds " + quoteText(std::string_view(&ch, 1)) + ", which no domain name holds";
  }
  return "";
}

std::string oneOfString::Description() const {
  return "value must be one of: " + join(values, ", ");
}

void oneOfString::ValidateString(const tfplugin::ValidateStringRequest& req,
                                 tfplugin::ValidateStringResponse& resp) const {
  // Values not yet known when validating skip the check, and are checked once they are known.
  if (!req.ConfigValue.IsKnown()) return;
  const std::string& v = req.ConfigValue.ValueString();
  // The comparison is exact and case-sensitive.
  if (std::find(values.begin(), values.end(), v) != values.end()) return;
  resp.Diagnostics.AddAttributeError(req.Path, "Invalid value",
                                     quoteText(v) + " is not valid: " + Description() + ".");
}

std::shared_ptr<const oneOfString> stringOneOf(std::vector<std::string> values) {
  return std::make_shared<const oneOfString>(std::move(values));
}

std::string purchaseLock::Description() const { return "cannot change after the purchase"; }

std::string purchaseLock::Rule() const {
  return "Only used for the purchase: once bought, the plan refuses a new value (\"Cannot change "
         "after the purchase\"), since it would buy a second service while the first keeps "
         "running.";
}

void purchaseLock::PlanModify(const tfplugin::PlanModifyRequest& req,
                              tfplugin::PlanModifyResponse& resp) const {
  // A null state or plan means the resource is being created or destroyed. Neither counts as a
  // change.
  if (req.State.IsNull() || req.Plan.IsNull()) return;  // creating or destroying
  // An unknown planned value cannot be compared yet. A null state value means the setting was
  // never recorded, so there is nothing to protect.
  if (req.PlanValue.IsUnknown() || req.StateValue.IsNull()) return;
  if (req.PlanValue == req.StateValue) return;  // maps compare by key, in any order
  resp.Diagnostics.AddAttributeError(
      req.Path, "Cannot change after the purchase",
      "This setting is only used when buying. Changing it would buy another service while the "
      "first one keeps running, so the provider refuses. Change the plan in MyValtorra, or put the "
      "old value back.");
}

tfplugin::List<tfplugin::String> listOfStrings(const std::vector<std::string>& items) {
  return tfplugin::List<tfplugin::String>::From(items);
}

tfplugin::String strOrNull(const std::optional<std::string>& text) {
  // An empty string is treated like an absent one, so both become null.
  if (!text || text->empty()) return tfplugin::String::Null();
  return tfplugin::String::Of(*text);
}

std::string hostKey(std::string_view name) {
  // Only one trailing dot is removed: "a.." becomes "a.".
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string out(name);
  // DNS folds ASCII letters only; the locale must not decide.
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// "App.Example.com." and "app.example.com" both have the key "app.example.com", so they compare
// equal.
bool sameHostName(std::string_view a, std::string_view b) { return hostKey(a) == hostKey(b); }

}  // namespace provider
