#include "internal/provider/services.h"

#include <algorithm>

#include "common/build_settings.h"

namespace provider {

namespace {

std::string capital(std::string_view word) {
  std::string out(word);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace

void warnNotVisible(tfplugin::Diagnostics& diags, const serviceWords& w, const std::string& name) {
  diags.AddWarning(capital(w.Thing) + " not in the account yet",
                   name + " was " + std::string(w.Paid) +
                       " by Terraform, but the API does not show it yet. It stays in the state "
                       "so that the next apply does not " +
                       std::string(w.Again) + ". If the " + std::string(w.Purchase) +
                       " was cancelled, remove it from the state: terraform state rm (or tofu "
                       "state rm) with this resource's address, shown with this warning.");
}

void warnKept(tfplugin::Diagnostics& diags, const serviceWords& w) {
  diags.AddWarning(
      capital(w.Thing) + " kept in the account",
      std::string("The API cannot cancel services, so this only removed it from the Terraform "
                  "state. It is still in your account and keeps renewing. To cancel it, use "
                  "MyValtorra (") +
          build::kPortalURL + ").");
}

void warnSandbox(tfplugin::Diagnostics& diags, std::string summary, std::string_view what) {
  diags.AddWarning(std::move(summary), std::string("The API key is a ") +
                                           build::kSandboxKeyPrefix + " key: " +
                                           std::string(what));
}

void warnSimulatedChange(tfplugin::Diagnostics& diags, const serviceWords& w,
                         std::string_view setting) {
  warnSandbox(diags, "Simulated change",
              "the API only simulated the change of " + std::string(setting) + ", so the " +
                  std::string(w.Thing) + " did not change and the next plan proposes it again.");
}

bool writesSimulated(const client::Client& c) { return c.Token && c.Token->WritesSimulated; }

void warnSimulatedUnderLiveKey(tfplugin::Diagnostics& diags, const client::Client* c,
                               const tfplugin::Bool& simulated, std::string_view thing) {
  if (c == nullptr || !c->Token || writesSimulated(*c) || !simulated.ValueBool()) return;
  const std::string t(thing);
  diags.AddWarning(
      "Simulated " + t + " under a production key",
      "This " + t + " was made with a " + std::string(build::kSandboxKeyPrefix) +
          " key, which only simulates writes: it does not exist in the account. The key now "
          "configured makes real writes, but the plan sees nothing to change, so nothing will "
          "create it. To create it for real, apply with -replace=ADDRESS, where ADDRESS is this "
          "resource's address shown with this warning, or remove it from the state (terraform "
          "state rm ADDRESS, or tofu state rm ADDRESS) and apply again.");
}

common::Duration waitBudget(const tfplugin::Int64& minutes, int64_t defaultMinutes) {
  // Anything beyond a century is "forever" and must not overflow the clock.
  constexpr int64_t kMaxMinutes = 100LL * 366 * 24 * 60;
  int64_t n = minutes.ValueInt64();
  if (n < 1) n = defaultMinutes;
  return std::chrono::minutes(std::min(n, kMaxMinutes));
}

}  // namespace provider
