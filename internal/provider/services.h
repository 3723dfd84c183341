// What valtorra_vps and valtorra_domain share. Each takes under management a service the account
// already has, or pays for a new one with credit; what was paid for must never be lost, and a
// sandbox key's writes must never pass for real ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/context.h"
#include "internal/client/client.h"
#include "tfplugin/tfplugin.h"

namespace provider {

// How a resource names what it manages and how it pays for it, in its messages.
struct serviceWords {
  std::string_view Thing;     // "server", "domain"
  std::string_view Paid;      // "bought", "registered"
  std::string_view Purchase;  // "purchase", "registration"
  std::string_view Again;     // what a second Create would do
};
inline constexpr serviceWords kServerWords{"server", "bought", "purchase", "buy another one"};
inline constexpr serviceWords kDomainWords{"domain", "registered", "registration",
                                           "register it again"};

// A purchase or registration made with a sandbox key: nothing exists in the account.
template <class M>
bool isSimulated(const M& m) {
  return m.Simulated.ValueBool();
}

// Paid for by this resource (`paidHere`) and never read since: the wait gave up before the
// account showed it. A 404 for it means "not there yet", and forgetting it would pay twice.
template <class M>
bool paidNotSeen(const M& m, bool paidHere) {
  return paidHere && m.Status.IsNull() && !isSimulated(m);
}

// The warning of a refresh or update that keeps such a service; `name` is how the user knows it.
void warnNotVisible(tfplugin::Diagnostics& diags, const serviceWords& w, const std::string& name);

// Destroying only forgets: the API cannot cancel services.
void warnKept(tfplugin::Diagnostics& diags, const serviceWords& w);

// A sandbox key's warning, "The API key is a vt_test_ key: " and `what`.
void warnSandbox(tfplugin::Diagnostics& diags, std::string summary, std::string_view what);

// A sandbox key's change of `setting`, accepted and not carried out.
void warnSimulatedChange(tfplugin::Diagnostics& diags, const serviceWords& w,
                         std::string_view setting);

// A sandbox key's writes are accepted and never carried out.
bool writesSimulated(const client::Client& c);

// The plan of a state that a sandbox key only simulated, under a key whose writes are real:
// no plan ever proposes to create it, so the user is told how. `thing` is "server", "domain",
// "DNS record".
void warnSimulatedUnderLiveKey(tfplugin::Diagnostics& diags, const client::Client* c,
                               const tfplugin::Bool& simulated, std::string_view thing);

// The budget of every wait of a resource and of asking again after an unclear answer:
// wait_minutes, or the resource's default below 1.
common::Duration waitBudget(const tfplugin::Int64& minutes, int64_t defaultMinutes);

// Turns what is still unknown into null, as a state after apply must be, and stores the model.
template <class M, class FillUnknown>
void saveModel(M& m, tfplugin::State& state, tfplugin::Diagnostics& diags, FillUnknown fill) {
  fill(m);
  diags.Append(state.Set(m));
}

// Reads a new service every `interval` until `read` gives a record that `ready` accepts, fails
// other than with a 404, or `budget` has passed: then the last record read, ready or not, or
// after nothing but 404s the error "`notSeen` after <budget>". The wait ends with `ctx`.
template <class Read, class Ready>
auto pollNew(const common::Context& ctx, common::Clock& clock, common::Duration budget,
             common::Duration interval, const std::string& notSeen, Read read, Ready ready)
    -> decltype(read()) {
  const common::TimePoint deadline = clock.Now() + budget;
  while (true) {
    auto got = read();
    if (got && ready(*got)) return got;
    if (!got && !client::IsNotFound(got.error())) return got;
    if (clock.Now() > deadline) {
      if (got) return got;
      return std::unexpected(
          common::NewError(notSeen + " after " + common::FormatDuration(budget)));
    }
    if (!clock.Sleep(ctx, interval)) return std::unexpected(ctx.Err());
  }
}

}  // namespace provider
