#include "internal/provider/in_flight.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/client/client.h"
#include "internal/provider/helpers.h"

namespace provider {

namespace {

// The API keeps an idempotency key's answer for a day; an hour stays well inside it, and
// beyond it the user has long seen the warning.
constexpr int64_t kHour = 3600;

// The host that started this provider; it has gone when the provider's parent changes.
const pid_t kHost = ::getppid();

bool hostGone() { return ::getppid() != kHost; }

std::string utcTime(int64_t unix) {
  const std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  return buf;
}

}  // namespace

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inFlightNotes& inFlightNotes::Default() {
  // Without the host's data directory (not initialised, a test) nothing is noted.
  static inFlightNotes notes([] {
    const char* env = std::getenv("TF_DATA_DIR");
    const std::filesystem::path dir = env != nullptr && *env != '\0' ? env : ".terraform";
    std::error_code ec;
    return std::filesystem::is_directory(dir, ec) ? dir / "valtorra-in-flight.json"
                                                  : std::filesystem::path();
  }());
  return notes;
}

std::vector<inFlight> inFlightNotes::load() const {
  std::vector<inFlight> out;
  std::ifstream in(file_);
  if (!in) return out;
  const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  if (!doc.is_array()) return out;
  for (const auto& n : doc) {
    if (!n.is_object()) continue;
    out.push_back({n.value("kind", ""), n.value("request", ""), n.value("key", ""),
                   n.value("started", int64_t{0}), n.value("pid", int64_t{0}),
                   n.value("service_id", int64_t{0})});
  }
  return out;
}

void inFlightNotes::store(const std::vector<inFlight>& notes) const {
  nlohmann::json doc = nlohmann::json::array();
  for (const auto& n : notes)
    doc.push_back({{"kind", n.Kind}, {"request", n.Request}, {"key", n.Key},
                   {"started", n.Started}, {"pid", n.Pid}, {"service_id", n.ServiceID}});
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  // A note half written must never replace a whole one.
  const std::filesystem::path tmp = file_.string() + "." + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return;
    out << doc.dump(1);
    if (!out.flush()) return;
  }
  std::filesystem::rename(tmp, file_, ec);
}

bool inFlightNotes::stopped(const inFlight& n) const {
  if (held_.contains(n.Key)) return false;
  if (n.Pid == 0) return true;
  if (n.Pid == ::getpid()) return true;  // an earlier call of this process that ended
  return ::kill(static_cast<pid_t>(n.Pid), 0) != 0 && errno == ESRCH;
}

std::string inFlightNotes::Begin(std::string_view kind, const std::string& request, int64_t now,
                                 bool& resumed) {
  resumed = false;
  if (file_.empty()) return client::NewIdempotencyKey();
  std::lock_guard lock(mu_);
  std::vector<inFlight> notes = load();
  std::erase_if(notes, [&](const inFlight& n) { return n.Started + kHour < now && stopped(n); });
  std::string key;
  for (inFlight& n : notes) {
    if (n.Kind == kind && n.Request == request && stopped(n)) {
      n.Pid = ::getpid();
      key = n.Key;
      resumed = true;
      break;
    }
  }
  if (!resumed) {
    key = client::NewIdempotencyKey();
    notes.push_back({std::string(kind), request, key, now, ::getpid(), 0});
  }
  held_.insert(key);
  store(notes);
  return key;
}

void inFlightNotes::Answered(const std::string& key, int64_t serviceID) {
  if (file_.empty()) return;
  std::lock_guard lock(mu_);
  std::vector<inFlight> notes = load();
  for (inFlight& n : notes)
    if (n.Key == key) n.ServiceID = serviceID;
  store(notes);
}

void inFlightNotes::End(const std::string& key) {
  if (file_.empty()) return;
  std::lock_guard lock(mu_);
  held_.erase(key);
  std::vector<inFlight> notes = load();
  if (hostGone()) {
    for (inFlight& n : notes)
      if (n.Key == key) n.Pid = 0;
  } else {
    std::erase_if(notes, [&](const inFlight& n) { return n.Key == key; });
  }
  store(notes);
}

std::vector<inFlight> inFlightNotes::Abandoned(int64_t now) const {
  std::lock_guard lock(mu_);
  std::vector<inFlight> out;
  if (file_.empty()) return out;
  for (const inFlight& n : load())
    if (n.Started + kHour >= now && n.Pid != ::getpid() && stopped(n)) out.push_back(n);
  return out;
}

void warnResumed(tfplugin::Diagnostics& diags, std::string summary, std::string_view what) {
  const std::string w(what);
  diags.AddWarning(std::move(summary),
                   "A run of the provider stopped before Terraform could save this " + w +
                       ". Asked again with the same request key, the API answered with that " + w +
                       ", so nothing was paid twice.");
}

void warnAbandoned(tfplugin::Diagnostics& diags, const std::vector<inFlight>& notes) {
  for (const inFlight& n : notes) {
    const std::string when = utcTime(n.Started);
    if (n.Kind == "registration") {
      diags.AddWarning(
          "A registration may be missing from the state",
          "A run of the provider stopped while registering " + n.Request + " (" + when +
              "), before Terraform could save it. The next apply of a valtorra_domain for " +
              n.Request +
              " takes it over without registering it again; otherwise import it with terraform "
              "import <address> " +
              n.Request + ".");
    } else if (n.ServiceID != 0) {
      const std::string id = std::to_string(n.ServiceID);
      diags.AddWarning("A purchase may be missing from the state",
                       "A run of the provider stopped after buying server " + id + " (" + when +
                           "), before Terraform could save it. The next apply of the same "
                           "valtorra_vps takes it over without buying again; otherwise manage "
                           "it with server_id = " +
                           id + " or terraform import <address> " + id + ".");
    } else {
      diags.AddWarning(
          "A purchase may be missing from the state",
          "A run of the provider stopped while buying a server (" + when +
              ", request " + n.Request +
              "), before the API's answer came back, so it may have been bought. The next apply "
              "of the same valtorra_vps asks again with the same request key, which gets the "
              "first purchase instead of a second one; otherwise look for a new server in " +
              std::string(kPortalName) + " and manage it with server_id or terraform import.");
    }
  }
}

}  // namespace provider
