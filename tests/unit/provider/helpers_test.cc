/*
 * Unit tests for the provider's shared helpers: a validator that allows only listed strings and
 * the quoting its error text uses, a plan modifier that refuses changing a value fixed at
 * purchase, diagnostics built from key and API errors, taking the client from provider data,
 * permission checks, and small value helpers. Each test builds the request or error objects
 * directly, calls one helper and compares the resulting diagnostics by severity, summary, detail
 * and path. Most tests are table-driven and stream the case name into each failed expectation, so
 * the failing row can be found.
 */
#include "internal/provider/helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/build_settings.h"

namespace provider {
namespace {

using tfplugin::Path;
using tfplugin::Value;

// The portal name followed by the build-time portal URL in parentheses; expected key and
// permission details append it, so they follow the build setting.
const std::string kPortal = std::string("MyValtorra (") + build::kPortalURL + ")";

// ---- oneOfString and its quoting ----

tfplugin::Diagnostics validate(const oneOfString& v, tfplugin::String value) {
  // Runs the validator on the attribute path "type" and hands back only the diagnostics, since
  // ValidateString reports through the response instead of returning.
  tfplugin::ValidateStringRequest req;
  req.Path = Path("type");
  req.ConfigValue = std::move(value);
  tfplugin::ValidateStringResponse resp;
  v.ValidateString(req, resp);
  return resp.Diagnostics;
}

TEST(OneOfString, AcceptsListedNullAndUnknownValues) {
  auto v = stringOneOf({"A", "AAAA", "TXT"});
  EXPECT_EQ(v->Description(), "value must be one of: A, AAAA, TXT");
  EXPECT_EQ(v->MarkdownDescription(), v->Description());
  // Null and unknown values produce no diagnostic: a value that is unset, or not yet known at plan
  // time, is left unchecked.
  EXPECT_TRUE(validate(*v, tfplugin::String::Of("AAAA")).empty());
  EXPECT_TRUE(validate(*v, tfplugin::String::Null()).empty());
  EXPECT_TRUE(validate(*v, tfplugin::String::Unknown()).empty());
}

TEST(OneOfString, RefusesOtherCaseAtTheAttribute) {
  // "a" is refused even though "A" is listed, so the comparison is case-sensitive.
  auto d = validate(*stringOneOf({"A", "AAAA"}), tfplugin::String::Of("a"));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].severity, tfplugin::Severity::Error);
  EXPECT_EQ(d[0].summary, "Invalid value");
  // The detail is the quoted value, then "is not valid:", then the description, then a period.
  EXPECT_EQ(d[0].detail, "\"a\" is not valid: value must be one of: A, AAAA.");
  EXPECT_EQ(d[0].path, Path("type"));
}

TEST(OneOfString, QuotesTheValueLikeGo) {
  struct Case {
    std::string value, quoted;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"weekly", R"("weekly")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("\0", 1) + "\x01\x1f\x7f", R"("\x00\x01\x1f\x7f")"},
      {"caf\u00e9 \u4e2d \U0001F600", "\"caf\u00e9 \u4e2d \U0001F600\""},  // printable
      {"\u00a0", R"("\u00a0")"},        // no-break space
      {"\u0085", R"("\u0085")"},        // C1 control
      {"\u200b\u202e", R"("\u200b\u202e")"},  // format characters
      {"\ue000", R"("\ue000")"},        // private use
      {"\U000F0000", R"("\U000f0000")"},
      {"\U000E0041", R"("\U000e0041")"},  // tag character
      {"\xff", R"("\xff")"},            // invalid UTF-8
      {"\xe2\x82", R"("\xe2\x82")"},    // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},    // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
  };
  // No case value is "monthly", so every case is refused, which also checks that the diagnostic
  // detail uses the same quoting.
  auto v = stringOneOf({"monthly"});
  for (const auto& c : cases) {
    EXPECT_EQ(quoteText(c.value), c.quoted) << c.quoted;
    auto d = validate(*v, tfplugin::String::Of(c.value));
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].detail, c.quoted + " is not valid: value must be one of: monthly.");
  }
}

// ---- purchase locks ----

TEST(PurchaseLock, RefusesOnlyAChangeOfAKnownPriorValue) {
  // A non-null state object; whether state and plan are null is what separates create and destroy
  // from an update.
  const Value existing = Value::Object({{"billing_cycle", Value::String("monthly")}});
  // The same entries inserted in the other order; the "map in other order" row expects no refusal,
  // so values are compared by content and not by insertion order.
  const Value map1 = Value::Map({{"12", Value::Int64(34)}, {"7", Value::Int64(1)}});
  const Value map2 = Value::Map({{"7", Value::Int64(1)}, {"12", Value::Int64(34)}});
  struct Case {
    const char* name;
    Value state, plan, stateValue, planValue;
    bool refused;
  };
  // A refusal is expected only when both state and plan exist, the prior value is non-null and the
  // planned value is known and different. A null planned value on an update (removed from config)
  // counts as a change, while a null prior value, as after import, does not.
  const std::vector<Case> cases = {
      {"create", Value::Null(), existing, Value::Null(), Value::String("x"), false},
      {"destroy", existing, Value::Null(), Value::String("monthly"), Value::Null(), false},
      {"unknown plan", existing, existing, Value::String("monthly"), Value::Unknown(), false},
      {"null prior (import)", existing, existing, Value::Null(), Value::String("annually"), false},
      {"equal", existing, existing, Value::String("monthly"), Value::String("monthly"), false},
      {"equal int", existing, existing, Value::Int64(5), Value::Int64(5), false},
      {"map in other order", existing, existing, map1, map2, false},
      {"changed", existing, existing, Value::String("monthly"), Value::String("annually"), true},
      {"changed int", existing, existing, Value::Int64(5), Value::Int64(6), true},
      {"map value changed", existing, existing, map1,
       Value::Map({{"12", Value::Int64(35)}, {"7", Value::Int64(1)}}), true},
      {"removed from config", existing, existing, Value::String("SPRING"), Value::Null(), true},
  };
  // The plain and the markdown description are the same text.
  purchaseLock lock;
  EXPECT_EQ(lock.Description(), "cannot change after the purchase");
  EXPECT_EQ(lock.MarkdownDescription(), "cannot change after the purchase");
  for (const auto& c : cases) {
    tfplugin::PlanModifyRequest req;
    req.Path = Path("billing_cycle");
    req.State = c.state;
    req.Plan = c.plan;
    req.StateValue = c.stateValue;
    req.PlanValue = c.planValue;
    tfplugin::PlanModifyResponse resp;
    // The response starts with the planned value, as the host passes it; the checks after the call
    // show that the lock never rewrites the plan and never asks for replacement, and that it
    // refuses only through an error.
    resp.PlanValue = c.planValue;
    lock.PlanModify(req, resp);
    EXPECT_EQ(resp.PlanValue, c.planValue) << c.name;
    EXPECT_FALSE(resp.RequiresReplace) << c.name;
    if (!c.refused) {
      EXPECT_TRUE(resp.Diagnostics.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(resp.Diagnostics.size(), 1u) << c.name;
    EXPECT_EQ(resp.Diagnostics[0].summary, "Cannot change after the purchase");
    EXPECT_EQ(resp.Diagnostics[0].detail,
              "This setting is only used when buying. Changing it would buy another service while "
              "the first one keeps running, so the provider refuses. Change the plan in "
              "MyValtorra, or put the old value back.");
    EXPECT_EQ(resp.Diagnostics[0].path, Path("billing_cycle"));
  }
}

// ---- keyError ----

std::shared_ptr<client::APIError> apiErr(int status, std::string code, std::string message,
                                         std::string correlation) {
  // Fills status, code, message and correlation id; Details keeps its default unless a test sets
  // it.
  auto e = std::make_shared<client::APIError>();
  e->Status = status;
  e->Code = std::move(code);
  e->Message = std::move(message);
  e->CorrelationID = std::move(correlation);
  return e;
}

TEST(KeyError, ExplainsEachKindOfFailure) {
  // Kept in a variable so the expected detail for this row can be the error's own Error() text.
  auto e500 = apiErr(500, "internal_error", "boom", "c-9");
  auto transport = common::NewError("could not connect to 127.0.0.1:1");
  struct Case {
    const char* name;
    common::Error err;
    std::string summary, detail;
    bool atKey;
  };
  // A 401 becomes "Invalid API key", with the correlation id appended only when one is set, and it
  // is still recognised inside a wrapped error. A 403 shows "code: message" even when the message
  // is empty. A 500 and a transport error pass their own text through.
  const std::vector<Case> cases = {
      {"401 with correlation id", apiErr(401, "unauthorized", "", "c-1"), "Invalid API key",
       "The Valtorra API does not accept this key: it is not valid, was deleted or has expired. "
       "Check the key or create another one in " +
           kPortal + ". [correlation_id c-1]",
       true},
      {"401 wrapped, no correlation id",
       common::Wrap("checking: x", apiErr(401, "unauthorized", "", "")), "Invalid API key",
       "The Valtorra API does not accept this key: it is not valid, was deleted or has expired. "
       "Check the key or create another one in " +
           kPortal + ".",
       true},
      {"403 without envelope", apiErr(403, "Forbidden", "", ""), "API key refused",
       "The key exists, but the Valtorra API refused it (Forbidden: ). Check the account and the "
       "allowed IP addresses of the key in MyValtorra.",
       true},
      {"403 with code", apiErr(403, "ip_not_allowed", "IP 1.2.3.4 is not allowed", "c-2"),
       "API key refused",
       "The key exists, but the Valtorra API refused it (ip_not_allowed: IP 1.2.3.4 is not "
       "allowed). Check the account and the allowed IP addresses of the key in MyValtorra. "
       "[correlation_id c-2]",
       true},
      {"500", e500, "Could not check the API key", e500->Error(), false},
      {"transport", transport, "Could not check the API key", "could not connect to 127.0.0.1:1",
       false},
  };
  for (const auto& c : cases) {
    tfplugin::Diagnostics d;
    keyError(d, c.err);
    ASSERT_EQ(d.size(), 1u) << c.name;
    EXPECT_EQ(d[0].severity, tfplugin::Severity::Error) << c.name;
    EXPECT_EQ(d[0].summary, c.summary) << c.name;
    EXPECT_EQ(d[0].detail, c.detail) << c.name;
    // Only refusals of the key by the API point at api_key; other failures carry no path.
    EXPECT_EQ(d[0].path, c.atKey ? std::optional<Path>(Path("api_key")) : std::nullopt) << c.name;
  }
  // The 500 row's detail therefore includes its correlation id.
  EXPECT_NE(e500->Error().find("[correlation_id c-9]"), std::string::npos);
}

// ---- client hand-off ----

TEST(ClientFrom, TakesOnlyAClient) {
  tfplugin::Diagnostics d;
  // An empty std::any, as before configuration, gives null without a diagnostic.
  EXPECT_EQ(clientFrom(std::any(), d), nullptr);
  EXPECT_TRUE(d.empty());

  auto c = std::make_shared<client::Client>();
  EXPECT_EQ(clientFrom(std::any(c), d), c);
  EXPECT_TRUE(d.empty());

  EXPECT_EQ(clientFrom(std::any(42), d), nullptr);
  client::Client* raw = c.get();
  // A raw pointer is refused like an int; only a shared_ptr to a Client is taken.
  EXPECT_EQ(clientFrom(std::any(raw), d), nullptr);
  // Both refusals add to the same list, one diagnostic each, naming the type that was held.
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].summary, "Unexpected provider data");
  EXPECT_EQ(d[0].detail, "Expected *client.Client, got int.");
  EXPECT_EQ(d[1].detail, "Expected *client.Client, got client::Client*.");

  tfplugin::ConfigureRequest req;
  req.ProviderData = c;
  tfplugin::ConfigureResponse resp;
  // configure takes the client from req.ProviderData.
  EXPECT_EQ(configure(req, resp), c);
}

TEST(NeedPermissions, NamesWhatTheKeyLacks) {
  const std::vector<std::string> vps = {"vps:read", "vps:write"};
  const std::vector<std::string> domain = {"domains:read", "domains:write"};
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> held;  // none: no key check yet
    std::vector<std::string> needed;
    std::string suffix;
    std::string missing;  // empty: no diagnostic
  };
  // Held permissions count only with the same letter case, and the missing ones are listed in the
  // order needed, joined by ", ". With no token, no check is made and nothing is reported.
  const std::vector<Case> cases = {
      {"read only", std::vector<std::string>{"vps:read", "dns:read"}, vps, "_vps", "vps:write"},
      {"none held", std::vector<std::string>{}, domain, "_domain", "domains:read, domains:write"},
      {"other case", std::vector<std::string>{"VPS:READ", "vps:Write"}, vps, "_vps",
       "vps:read, vps:write"},
      {"all held", std::vector<std::string>{"vps:write", "vps:read"}, vps, "_vps", ""},
      {"no token", std::nullopt, {"vps:read"}, "_servers", ""},
  };
  for (const auto& c : cases) {
    client::Client cl;
    // Token stays unset in the "no token" row, which is what makes needPermissions skip the check.
    if (c.held) cl.Token = client::Token{.Permissions = *c.held};
    tfplugin::Diagnostics d;
    needPermissions(cl, d, c.suffix, c.needed);
    if (c.missing.empty()) {
      EXPECT_TRUE(d.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(d.size(), 1u) << c.name;
    EXPECT_EQ(d[0].summary, "API key without the needed permissions");
    // The expected text says "it" for a single missing permission and "them" for several, told
    // apart by the comma in the list.
    EXPECT_EQ(d[0].detail, "The API key does not have " + c.missing + ", which valtorra" +
                               c.suffix + " needs. Add " + (c.missing.find(',') == std::string::npos ? "it" : "them") +
                               " to the key in " + kPortal +
                               " and run again.")
        << c.name;
  }
}

TEST(APIErrorDiagnostic, DetailIsTheFullErrorText) {
  auto e = apiErr(422, "invalid", "bad thing", "c-3");
  tfplugin::Diagnostics d;
  // The detail is the full text of the outer error, wrapping text included, not only the message
  // of the API error inside it.
  apiError(d, "Could not read the server", common::Wrap("wrapped: " + e->Error(), e));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].summary, "Could not read the server");
  EXPECT_EQ(d[0].detail, "wrapped: Valtorra API error 422 invalid: bad thing [correlation_id c-3]");
}

// An error whose answer names a field is shown on the attribute that sets it.
TEST(APIErrorDiagnostic, PointsAtTheAttributeTheAnswerNames) {
  struct Case {
    const char* name;
    std::optional<nlohmann::json> details;
    std::optional<Path> path;
  };
  // The "field" of the details picks the attribute. config_options with an option_id, given as
  // text or as a number, points at that map key, and records with an ip points at that key of
  // reverse_dns. A field no attribute sets, a field that is not text, or no details give no path.
  const Case cases[] = {
      {"years", nlohmann::json{{"field", "years"}}, Path("years")},
      {"nameservers", nlohmann::json{{"field", "nameservers"}}, Path("nameservers")},
      {"timezone", nlohmann::json{{"field", "timezone"}}, Path("timezone")},
      {"an option", nlohmann::json{{"field", "config_options"}, {"option_id", "12"}},
       Path("config_options").AtMapKey("12")},
      {"an option by number", nlohmann::json{{"field", "config_options"}, {"option_id", 12}},
       Path("config_options").AtMapKey("12")},
      {"a reverse DNS address", nlohmann::json{{"field", "records"}, {"ip", "192.0.2.7"}},
       Path("reverse_dns").AtMapKey("192.0.2.7")},
      {"a field no attribute sets", nlohmann::json{{"field", "currency"}}, std::nullopt},
      {"a field that is no text", nlohmann::json{{"field", 3}}, std::nullopt},
      {"no details", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = apiErr(422, "invalid", "bad thing", "");
    e->Details = c.details;
    tfplugin::Diagnostics d;
    // Wrapped on purpose, so the APIError and its details must be found through the wrap.
    apiError(d, "Could not register the domain", common::Wrap("wrapped", e));
    ASSERT_EQ(d.size(), 1u) << c.name;
    EXPECT_EQ(d[0].path, c.path) << c.name;
  }
  tfplugin::Diagnostics d;
  // A plain error holding no APIError gets no path.
  apiError(d, "Could not read the server", common::NewError("connection refused"));
  EXPECT_FALSE(d[0].path.has_value());
}

// ---- values ----

TEST(Values, ListOfStringsAndStrOrNull) {
  // An empty input gives a known, empty list rather than a null one.
  EXPECT_EQ(listOfStrings({}), tfplugin::List<tfplugin::String>::Of({}));
  EXPECT_TRUE(listOfStrings({}).IsKnown());
  auto l = listOfStrings({"b", "a"});
  ASSERT_EQ(l.Elements().size(), 2u);
  // Elements keep the input order and are not sorted.
  EXPECT_EQ(l.Elements()[0].ValueString(), "b");
  EXPECT_EQ(l.Elements()[1].ValueString(), "a");

  EXPECT_TRUE(strOrNull(std::nullopt).IsNull());
  // An empty string maps to null like nullopt; any non-empty text, even a single space, becomes a
  // value.
  EXPECT_TRUE(strOrNull("").IsNull());
  EXPECT_EQ(strOrNull(" "), tfplugin::String::Of(" "));
}

TEST(SameHostName, IgnoresLetterCaseAndOneTrailingDot) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // ASCII letters are compared without case and at most one trailing dot is ignored on each side,
  // so "" and "." both mean the root, while ".." still differs. Whitespace is not trimmed, and
  // non-ASCII letters are compared byte by byte.
  const std::vector<Case> cases = {
      {"app.example.com", "app.example.com", true},
      {"App.Example.com.", "app.example.com", true},
      {"app.example.com", "APP.EXAMPLE.COM.", true},
      {"a.", "A.", true},
      {"", "", true},
      {"", ".", true},  // the root, written either way
      {"app.example.com..", "app.example.com", false},
      {"app.example.com", "app.example.co", false},
      {"app.example.com", "app-example.com", false},
      {" app.example.com", "app.example.com", false},
      {"", "ip-203-0-113-5.valtorra.net", false},
      {"\xc3\x89.example", "\xc3\xa9.example", false},  // only ASCII letters fold
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameHostName(c.a, c.b), c.same) << c.a << " / " << c.b;
    // Each pair is also checked in reverse order, so the comparison must be symmetric.
    EXPECT_EQ(sameHostName(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace provider
