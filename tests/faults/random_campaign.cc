// The random campaign: seeded sequences of what users do and what goes wrong, through the real
// host and the built provider against the emulator, each step followed by a look at the account's
// books and every workspace's state. What it holds to after every step:
//   - each purchase and registration is held by exactly one resource instance over all states,
//     or a plan's warning names it as missing from the state;
//   - no server or domain is tainted;
//   - no DNS record is deleted that no state held;
//   - no state holds a DNS record made outside Terraform, unless it was imported;
//   - every configuration settles: after a step without a fault its apply leaves an empty plan,
//     after a fault two applies at most do.
// The steps: apply, plan, destroy, import, count changes, two aliased providers with different
// keys, workspaces, a killed provider, a double Ctrl-C, a fault on a random request, a charge
// that differs from the catalogue, and records made outside Terraform with the content a
// configuration asks for later.
//
//   random_campaign [--seed N] [--sequences N] [--steps N] [--jobs N] [--verbose]
//
// Sequence i runs with seed N + i (N: the time, unless given); a failure prints its seed and
// steps, and `--seed S --sequences 1` replays it (timings aside). Exits 1 on any failure.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/artifacts.h"
#include "tests/e2e/harness.h"
#include "tests/faults/campaign.h"

namespace {

using json = nlohmann::json;
using campaign::Say;
using e2e::RunResult;

constexpr const char* kZone = "example.com";
const std::string kZonePath = std::string("/v1/domains/") + kZone + "/dns";

// The skew of the catalogue: shown 5.99 + 1.00, charged 7.00; .dev charged 0.18 over its price.
const json kSkew = json::array({{{"product_id", 1}, {"billing_cycle", "monthly"}, {"price", 5.994}},
                                {{"product_id", 1}, {"choice_id", 122}, {"monthly_price", 1.004}},
                                {{"extension", ".dev"}, {"register_fee", 0.18}}});

// The configuration: how many of each resource, the same in every workspace, and the servers
// imported, each into the workspace it was imported in.
struct Model {
  int vps_a = 0;    // bought through the default provider
  int vps_b = 0;    // bought through the aliased one, with the other key
  int domains = 0;  // registered, named after the workspace
  int records = 0;  // DNS records of example.com, named after the workspace
  std::vector<std::pair<int64_t, std::string>> imported;  // server id, workspace
  bool key_by_workspace = false;  // the default provider takes the second key in "staging"
  std::string extra;              // resources a scripted case adds, as written
};

struct Limits {
  int vps_a = 2, vps_b = 1, domains = 1, records = 3;
};

std::string RecordName(const std::string& workspace, int index) {
  return "rc-" + workspace + "-" + std::to_string(index);
}
std::string RecordValue(int index) { return "198.51.100." + std::to_string(index + 10); }

// What a fault step aims at.
struct Target {
  const char* method;
  std::string path;
  bool prefix;
};

const std::vector<Target>& Targets() {
  static const std::vector<Target> targets = {
      {"POST", "/v1/services/purchase", false}, {"POST", "/v1/domains/register", false},
      {"POST", kZonePath, false},               {"PUT", kZonePath + "/", true},
      {"DELETE", kZonePath + "/", true},        {"GET", kZonePath, false},
      {"GET", "/v1/servers/", true},            {"GET", "/v1/domains/rc-", true},
      {"GET", "/v1/token", false},
  };
  return targets;
}

enum class FaultKind { DropAfter, DropBefore, ServerError, RateLimited, LostThen5xx };
constexpr const char* kFaultNames[] = {"answer lost", "dropped before", "500", "429",
                                       "lost, then 503s"};

std::vector<json> FaultsOf(FaultKind kind, const Target& t, int skip) {
  json base = {{"method", t.method}, {"path", t.path}, {"match", t.prefix ? "prefix" : "exact"},
               {"skip", skip}};
  auto with = [&](json extra) {
    json f = base;
    f.update(extra);
    return f;
  };
  switch (kind) {
    case FaultKind::DropAfter: return {with({{"drop", true}})};
    case FaultKind::DropBefore:
      return {with({{"status", 503}, {"code", "unavailable"}, {"drop", true}})};
    case FaultKind::ServerError: return {with({{"status", 500}, {"code", "internal_error"}})};
    case FaultKind::RateLimited:
      return {with({{"status", 429}, {"code", "rate_limited"}, {"retry_after", 1}, {"times", 2}})};
    case FaultKind::LostThen5xx:
      return {with({{"drop", true}}),
              with({{"status", 503}, {"code", "unavailable"}, {"times", 6}})};
  }
  return {};
}

// How often the rules were put to the test over the whole run, so that a run that holds says
// how much it held through.
struct Tally {
  std::atomic<int> stops{0};            // an apply ended by a kill or two SIGINTs
  std::atomic<int> named{0};            // something held by no state, named by a plan's warning
  std::atomic<int> imported_as_told{0};  // a refused creation imported by the id it gave
  std::atomic<int> outside{0};          // records made outside Terraform
  std::atomic<int> deletes{0};          // records deleted, each checked against the states
  std::atomic<int> skewed{0};           // charges that differed from the catalogue
} tally;

// One instance of a state file, as the host wrote it.
struct Instance {
  std::string where;  // workspace and address
  std::string workspace, type, name;
  int64_t index = -1;  // -1: no count
  bool tainted = false;
  json attributes;

  json Attr(const std::string& name) const {
    return attributes.contains(name) ? attributes[name] : json();
  }
};

class Sequence {
 public:
  Sequence(uint64_t seed, int steps, bool verbose)
      : seed_(seed), steps_(steps), verbose_(verbose), rng_(seed) {}

  // Empty when every step held to every rule; else what broke, with the steps so far.
  std::string Run() {
    if (std::string e = Begin(); !e.empty()) return e;
    for (int i = 0; i < steps_ && failure_.empty(); ++i) {
      Step();
      if (failure_.empty()) Check();
      if (verbose_) Say("seed " + std::to_string(seed_) + " step " + std::to_string(i + 1) + ": " +
                        done_.back() + "; " + Books() +
                        (failure_.empty() ? "" : "  FAIL: " + failure_) + "\n");
    }
    const json books = emu_.EmulatorState();
    for (const json& p : books["purchases"]) tally.skewed += p["amount"] == 7.0;
    return Outcome();
  }

  // One scripted case (see Cases()), checked as a sequence's steps are.
  std::string RunCase(const std::string& name);

 private:
  std::string Outcome() const {
    if (failure_.empty()) return "";
    std::string steps;
    for (size_t i = 0; i < done_.size(); ++i)
      steps += "\n    " + std::to_string(i + 1) + ". " + done_[i];
    return failure_ + "\n  steps:" + steps;
  }

  std::string Begin() {
    if (emu_.URL().empty()) return "the emulator did not start";
    ws_.SetEnv("VALTORRA_API_URL", emu_.URL());
    // Enough credit that spending never runs out, whatever the sequence buys.
    json state = emu_.EmulatorState();
    state["account"]["credit"] = 1e7;
    emu_.AdminPut("/_emulator/state", state);
    WriteConfig();
    if (auto r = ws_.Tofu({"init", "-input=false", "-no-color"}); r.exit_code != 0)
      return "init failed: " + r.out + r.err;
    return "";
  }

  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool Coin() { return Pick(2) == 0; }

  void Fail(const std::string& what) {
    if (failure_.empty()) failure_ = what;
  }

  // ---- the configuration ----

  void WriteConfig() {
    e2e::artifacts::RecordSecret(key_a_);
    e2e::artifacts::RecordSecret(key_b_);
    std::string tf = m_.key_by_workspace
                         ? e2e::RequiredProviders() +
                               "provider \"valtorra\" {\n  api_key = terraform.workspace == "
                               "\"staging\" ? \"" + key_b_ + "\" : \"" + key_a_ + "\"\n}\n\n"
                         : e2e::ProviderBlock(key_a_);
    tf += "provider \"valtorra\" {\n  alias   = \"second\"\n  api_key = \"" + key_b_ + "\"\n}\n\n";
    // Each provider is read in every run, so each is configured and says what it left behind.
    tf += "data \"valtorra_catalog_product\" \"a\" {\n  id = 1\n}\n";
    tf += "data \"valtorra_catalog_product\" \"b\" {\n  provider = valtorra.second\n  id = 2\n}\n";
    tf += "resource \"valtorra_vps\" \"a\" {\n  count          = " + std::to_string(m_.vps_a) +
          "\n  product_id     = 1\n  billing_cycle  = \"monthly\"\n"
          "  config_options = { \"12\" = 122 }\n}\n";
    tf += "resource \"valtorra_vps\" \"b\" {\n  provider      = valtorra.second\n  count         = " +
          std::to_string(m_.vps_b) + "\n  product_id    = 2\n  billing_cycle = \"quarterly\"\n}\n";
    tf += "resource \"valtorra_domain\" \"d\" {\n  count  = " + std::to_string(m_.domains) +
          "\n  domain = \"rc-${terraform.workspace}-${count.index}.dev\"\n}\n";
    tf += "resource \"valtorra_dns_record\" \"r\" {\n  count  = " + std::to_string(m_.records) +
          "\n  domain = \"" + kZone +
          "\"\n  name   = \"rc-${terraform.workspace}-${count.index}\"\n  type   = \"A\"\n"
          "  value  = \"198.51.100.${count.index + 10}\"\n}\n";
    for (const auto& [id, workspace] : m_.imported) {
      tf += "resource \"valtorra_vps\" \"imp_" + std::to_string(id) +
            "\" {\n  count     = terraform.workspace == \"" + workspace +
            "\" ? 1 : 0\n  server_id = " + std::to_string(id) + "\n}\n";
    }
    ws_.Write("main.tf", tf + m_.extra);
  }

  // ---- running the host ----

  RunResult Host(std::vector<std::string> args) {
    RunResult r = ws_.Tofu(args, 400);
    Snapshot();
    return r;
  }
  RunResult Apply() { return Host({"apply", "-auto-approve", "-input=false", "-json"}); }
  RunResult Plan() { return Host({"plan", "-detailed-exitcode", "-input=false", "-json"}); }

  // A creation the API refused because the zone holds the record already is imported as the
  // error says, and applied again: the user's way out, not a fault of the provider.
  RunResult ApplyImportingRefusedRecords() {
    RunResult r = Apply();
    static const std::regex told(R"(already holds this record, with id ([0-9a-z]+))");
    bool imported = false;
    for (const json& d : r.Diagnostics()) {
      std::smatch m;
      const std::string detail = d.value("detail", "");
      const std::string address = d.value("address", "");
      if (d.value("severity", "") != "error" || address.empty() ||
          !std::regex_search(detail, m, told))
        continue;
      RunResult i =
          Host({"import", "-input=false", "-no-color", address, std::string(kZone) + "/" + m[1].str()});
      if (i.exit_code != 0) {
        Fail("import of " + address + " as the refusal said failed: " + i.out + i.err);
        return r;
      }
      imported_records_.insert(m[1].str());
      ++tally.imported_as_told;
      imported = true;
    }
    return imported ? Apply() : r;
  }

  // After a step without a fault its apply leaves an empty plan; after a fault two more applies
  // may be needed.
  void Settle(const RunResult& applied, bool faulted) {
    RunResult last = applied;
    const int budget = faulted ? 2 : 0;
    for (int further = 0;; ++further) {
      if (last.exit_code == 0) {
        const RunResult p = Plan();
        if (p.exit_code == 0) return;
        if (p.exit_code == 1) return Fail("the plan failed: " + Errors(p));
      }
      if (further == budget) {
        return Fail(std::string(faulted ? "two applies after the fault" : "the step's apply") +
                    " left the configuration unsettled" +
                    (last.exit_code == 0 ? " (changes planned)" : ": " + Errors(last)));
      }
      last = ApplyImportingRefusedRecords();
    }
  }

  static std::string Errors(const RunResult& r) {
    std::string out;
    for (const json& d : r.Diagnostics())
      if (d.value("severity", "") == "error")
        out += "[" + d.value("summary", "") + ": " + d.value("detail", "") + "] ";
    return out.empty() ? r.err.substr(0, 2000) : out;
  }

  // ---- the steps ----

  void Step() {
    // Weighted: the steps that move money and records come most often.
    static const std::vector<std::pair<const char*, int>> kSteps = {
        {"apply", 1},  {"plan", 1},   {"destroy", 1}, {"import", 1},  {"count", 3},
        {"workspace", 1}, {"kill", 2}, {"double SIGINT", 1}, {"fault", 2}, {"skew", 1},
        {"outside record", 1}};
    int total = 0;
    for (const auto& [name, weight] : kSteps) total += weight;
    int n = Pick(total);
    std::string step;
    for (const auto& [name, weight] : kSteps) {
      if (n < weight) {
        step = name;
        break;
      }
      n -= weight;
    }
    done_.push_back(step + " [" + workspace_ + "]");
    held_before_ = HeldHere();
    if (step == "apply") Settle(ApplyImportingRefusedRecords(), false);
    if (step == "plan") {
      const RunResult p = Plan();
      if (p.exit_code == 1) Fail("the plan failed: " + Errors(p));
    }
    if (step == "destroy") {
      const RunResult r = Host({"destroy", "-auto-approve", "-input=false", "-json"});
      if (r.exit_code != 0) Fail("destroy failed: " + Errors(r));
      Release(true);
    }
    if (step == "import") Import();
    if (step == "count") {
      Count();
      done_.back() += " " + Shape();
      Settle(ApplyImportingRefusedRecords(), false);
    }
    if (step == "workspace") {
      std::vector<std::string> others;
      for (const std::string& w : workspaces_)
        if (w != workspace_) others.push_back(w);
      Enter(workspaces_.size() < 3 && (others.empty() || Coin())
                ? "w" + std::to_string(workspaces_.size())
                : others[Pick(static_cast<int>(others.size()))]);
      done_.back() += " -> " + workspace_;
      // The workspace may have held more than the configuration now asks for.
      held_before_ = HeldHere();
      Settle(ApplyImportingRefusedRecords(), false);
    }
    if (step == "kill" || step == "double SIGINT") Stop(step == "kill");
    if (step == "fault") Fault();
    if (step == "skew") {
      emu_.SetPrices(kSkew);
      // One more server, past the usual limit if need be, so one is bought at the skewed price.
      if (m_.vps_a < Limits{}.vps_a + 1) ++m_.vps_a;
      if (m_.domains < Limits{}.domains) ++m_.domains;
      WriteConfig();
      done_.back() += " " + Shape();
      Settle(ApplyImportingRefusedRecords(), false);
    }
    if (step == "outside record") Outside();
    if (step != "destroy") Release(false);
  }

  // Selects a workspace, making it when new.
  void Enter(const std::string& name) {
    const bool known = std::ranges::find(workspaces_, name) != workspaces_.end();
    workspace_ = name;
    if (!known) workspaces_.push_back(name);
    Expect(Host({"workspace", known ? "select" : "new", name}), "workspace " + name);
  }

  void Expect(const RunResult& r, const std::string& what) {
    if (r.exit_code != 0) Fail(what + " failed: " + r.out + r.err);
  }

  std::string Shape() const {
    return "(vps " + std::to_string(m_.vps_a) + "+" + std::to_string(m_.vps_b) + ", domains " +
           std::to_string(m_.domains) + ", records " + std::to_string(m_.records) + ")";
  }

  // A random count changed.
  void Count() {
    const Limits l;
    int* counts[] = {&m_.vps_a, &m_.vps_b, &m_.domains, &m_.records};
    const int limits[] = {l.vps_a, l.vps_b, l.domains, l.records};
    const int which = Pick(4);
    const int before = *counts[which];
    while (*counts[which] == before) *counts[which] = Pick(limits[which] + 1);
    WriteConfig();
  }

  // One more of something, so that a stopped or faulted apply has a write to make.
  void Grow() {
    const Limits l;
    int* counts[] = {&m_.vps_a, &m_.vps_b, &m_.domains, &m_.records};
    const int limits[] = {l.vps_a, l.vps_b, l.domains, l.records};
    const int start = Pick(4);
    for (int k = 0; k < 4; ++k) {
      const int which = (start + k) % 4;
      if (*counts[which] < limits[which]) {
        ++*counts[which];
        break;
      }
    }
    WriteConfig();
  }

  // What left the workspace's state on purpose (all of it with a destroy, else what the
  // configuration no longer asks for) is held by no state from now on; whatever else left it
  // must be named by a warning.
  void Release(bool everything) {
    const auto [servers, domains] = HeldHere();
    for (const auto& [id, x] : held_before_.first)
      if (!servers.contains(id) && (everything || !Configured(x))) released_servers_.insert(id);
    for (const auto& [d, x] : held_before_.second)
      if (!domains.contains(d) && (everything || !Configured(x))) released_domains_.insert(d);
  }

  // A bought server that no state holds is imported into a resource of its own.
  void Import() {
    std::vector<int64_t> loose;
    const auto held = Holders();
    const json books = emu_.EmulatorState();
    for (const json& p : books["purchases"]) {
      const int64_t id = p.value("service_id", int64_t{0});
      if (!held.first.contains(id)) loose.push_back(id);
    }
    if (loose.empty()) {
      done_.back() += " (nothing to import: apply)";
      return Settle(ApplyImportingRefusedRecords(), false);
    }
    const int64_t id = loose[Pick(static_cast<int>(loose.size()))];
    m_.imported.emplace_back(id, workspace_);
    WriteConfig();
    done_.back() += " server " + std::to_string(id);
    const RunResult r = Host({"import", "-input=false", "-no-color",
                              "valtorra_vps.imp_" + std::to_string(id) + "[0]", std::to_string(id)});
    if (r.exit_code != 0) return Fail("import of server " + std::to_string(id) + " failed: " + r.out + r.err);
    released_servers_.erase(id);
    Settle(ApplyImportingRefusedRecords(), false);
  }

  // An apply stopped at a random moment: the provider killed, or the host sent two SIGINTs as
  // a user's two Ctrl-C. Sometimes a write's answer is held back first, so the stop lands while
  // it is in flight.
  void Stop(bool kill) {
    Grow();
    done_.back() += " " + Shape();
    const bool hold = Coin();
    const Target* held = hold ? &Targets()[Pick(3)] : nullptr;  // the creations
    const int moment = 50 + Pick(900);
    StopApply(kill, held, moment);
    if (!failure_.empty()) return;
    Settle(ApplyImportingRefusedRecords(), true);
  }

  // An apply stopped at `moment` ms or, with the answers to `held` held back, once `made_more`
  // things are made; every provider killed when `every` (two aliased ones are two processes).
  // Checked before the next apply takes anything over, which is left to the caller.
  void StopApply(bool kill, const Target* held, int moment, size_t made_more = 1,
                 bool every = false) {
    const bool hold = held != nullptr;
    if (hold) {
      emu_.AddFault({{"method", held->method}, {"path", held->path}, {"delay_ms", 1000}});
      done_.back() += std::string(" held ") + held->method + " " + held->path + ", stopped once made";
    }
    if (!hold) done_.back() += " at " + std::to_string(moment) + " ms";
    const size_t made = Made();
    const int pid = ws_.Start({"apply", "-auto-approve", "-input=false", "-json"});
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(hold ? 5000 : moment);
    while (std::chrono::steady_clock::now() < until && ::kill(pid, 0) == 0 &&
           !(hold && Made() >= made + made_more))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (kill && every) {
      for (const int provider : e2e::ProviderProcessesIn(ws_.Dir())) ::kill(provider, SIGKILL);
    } else if (kill) {
      if (const int provider = e2e::ProviderProcessOf(pid); provider > 0)
        ::kill(provider, SIGKILL);
    } else {
      ::kill(-pid, SIGINT);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      ::kill(-pid, SIGINT);
    }
    if (ws_.Wait(pid, 400).exit_code != 0) ++tally.stops;
    // A provider whose host left it finishes its call first: what it leaves is what counts.
    for (int i = 0; i < 300 && !e2e::ProviderProcessesIn(ws_.Dir()).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Snapshot();
    // A held answer still on its way is let go, as the API would.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    emu_.AdminDelete("/_emulator/faults");
    Check();  // before the next apply takes anything over
  }

  // Purchases, registrations and records of the zone the account holds.
  size_t Made() const {
    const json a = emu_.EmulatorState();
    size_t n = a["purchases"].size() + a["registrations"].size();
    for (const json& d : a["domains"])
      if (d.value("domain", "") == kZone) n += d["records"].size();
    return n;
  }

  void Fault() {
    Grow();
    const Target& t = Targets()[Pick(static_cast<int>(Targets().size()))];
    const auto kind = static_cast<FaultKind>(Pick(5));
    const int skip = t.method == std::string("GET") ? Pick(2) : 0;
    for (const json& f : FaultsOf(kind, t, skip)) emu_.AddFault(f);
    done_.back() += std::string(" ") + kFaultNames[static_cast<int>(kind)] + " on " + t.method +
                    " " + t.path + (skip ? " (skip 1)" : "") + " " + Shape();
    const RunResult r = Apply();
    emu_.AdminDelete("/_emulator/faults");
    Check();
    if (!failure_.empty()) return;
    Settle(r, true);
  }

  // A record made outside Terraform, with the content of the workspace's next record, which
  // the configuration then asks for; sometimes the creation's request is lost before it is
  // carried out, so the provider has to tell the record from its own.
  void Outside() {
    if (m_.records >= Limits{}.records) {
      done_.back() += " (no room: apply)";
      return Settle(ApplyImportingRefusedRecords(), false);
    }
    const int index = m_.records;
    const json made = emu_.ApiPost(kZonePath, key_a_,
                                   {{"name", RecordName(workspace_, index)},
                                    {"type", "A"},
                                    {"value", RecordValue(index)}});
    if (!made.is_object() || !made.contains("data") || !made["data"].contains("id")) {
      // Another workspace's or an earlier run's record may hold the content already.
      done_.back() += " (not made: " + (made.is_null() ? std::string("no answer") : made.dump()) + ")";
    } else {
      outside_records_.insert(made["data"]["id"].get<std::string>());
      ++tally.outside;
      done_.back() += " " + made["data"]["id"].get<std::string>();
    }
    const bool lost = Coin();
    if (lost) {
      emu_.AddFault({{"method", "POST"}, {"path", kZonePath}, {"status", 503},
                     {"code", "unavailable"}, {"drop", true}});
      done_.back() += " creation dropped";
    }
    m_.records = index + 1;
    WriteConfig();
    const RunResult r = ApplyImportingRefusedRecords();
    emu_.AdminDelete("/_emulator/faults");
    Settle(r, lost);
  }

  // ---- the books ----

  static constexpr const char* kNotes = ".terraform/valtorra-in-flight.json";

  json Notes() const {
    std::ifstream in(ws_.Dir() / kNotes);
    const json notes = json::parse(in, nullptr, false);
    return notes.is_array() ? notes : json::array();
  }

  size_t Purchases() const { return emu_.EmulatorState()["purchases"].size(); }

  // The bought servers no state holds.
  std::vector<std::string> Loose() const {
    std::vector<std::string> out;
    const auto held = Holders();
    const json books = emu_.EmulatorState();  // held: a range over a temporary's member dangles
    for (const json& p : books["purchases"])
      if (const int64_t id = p.value("service_id", int64_t{0}); !held.first.contains(id))
        out.push_back(std::to_string(id));
    return out;
  }

  bool ZoneHolds(const std::string& id) const {
    return std::ranges::any_of(emu_.ZoneRecords(kZone),
                               [&](const json& r) { return r.value("id", "") == id; });
  }

  // How much the account and the states hold, for the verbose lines.
  std::string Books() {
    const json account = emu_.EmulatorState();
    int records = 0;
    for (const Instance& x : Instances()) records += x.type == "valtorra_dns_record";
    const auto [servers, domains] = Holders();
    return std::to_string(account["purchases"].size()) + " bought, " +
           std::to_string(account["registrations"].size()) + " registered; states hold " +
           std::to_string(servers.size()) + " servers, " + std::to_string(domains.size()) +
           " domains, " + std::to_string(records) + " records";
  }

  std::vector<std::string> StateFiles() const {
    std::vector<std::string> out;
    for (const std::string& w : workspaces_)
      out.push_back(w == "default" ? "terraform.tfstate"
                                   : "terraform.tfstate.d/" + w + "/terraform.tfstate");
    return out;
  }

  std::vector<Instance> Instances() const {
    std::vector<Instance> out;
    for (size_t i = 0; i < workspaces_.size(); ++i) {
      std::ifstream in(ws_.Dir() / StateFiles()[i]);
      const json state = json::parse(in, nullptr, false);
      if (!state.is_object()) continue;
      for (const json& r : state.value("resources", json::array())) {
        if (r.value("mode", "") != "managed") continue;
        for (const json& inst : r.value("instances", json::array())) {
          Instance x;
          x.where = workspaces_[i] + ":" + r.value("type", "") + "." + r.value("name", "") +
                    (inst.contains("index_key") ? "[" + inst["index_key"].dump() + "]" : "") +
                    (inst.contains("deposed") ? " (deposed)" : "");
          x.workspace = workspaces_[i];
          x.type = r.value("type", "");
          x.name = r.value("name", "");
          if (inst.contains("index_key") && inst["index_key"].is_number_integer())
            x.index = inst["index_key"].get<int64_t>();
          x.tainted = inst.value("status", "") == "tainted";
          x.attributes = inst.value("attributes", json::object());
          out.push_back(std::move(x));
        }
      }
    }
    return out;
  }

  using Here = std::pair<std::map<int64_t, Instance>, std::map<std::string, Instance>>;
  using Held = std::pair<std::map<int64_t, std::vector<std::string>>,
                         std::map<std::string, std::vector<std::string>>>;

  // Who holds each server and domain, over every workspace.
  Held Holders() const {
    Held held;
    for (const Instance& x : Instances()) {
      if (x.type == "valtorra_vps" && x.Attr("server_id").is_number_integer())
        held.first[x.Attr("server_id").get<int64_t>()].push_back(x.where);
      if (x.type == "valtorra_domain" && x.Attr("domain").is_string())
        held.second[x.Attr("domain").get<std::string>()].push_back(x.where);
    }
    return held;
  }

  // The servers and domains the current workspace holds, each with the instance holding it.
  Here HeldHere() const {
    Here out;
    for (const Instance& x : Instances()) {
      if (x.workspace != workspace_) continue;
      if (x.type == "valtorra_vps" && x.Attr("server_id").is_number_integer())
        out.first[x.Attr("server_id").get<int64_t>()] = x;
      if (x.type == "valtorra_domain" && x.Attr("domain").is_string())
        out.second[x.Attr("domain").get<std::string>()] = x;
    }
    return out;
  }

  // Whether the configuration asks the current workspace for this instance.
  bool Configured(const Instance& x) const {
    if (x.name == "a") return x.index < m_.vps_a;
    if (x.name == "b") return x.index < m_.vps_b;
    if (x.name == "d") return x.index < m_.domains;
    return std::ranges::any_of(m_.imported, [&](const auto& imported) {
      return x.name == "imp_" + std::to_string(imported.first) && imported.second == workspace_;
    });
  }

  // Every DNS record any state held, noted after each run of the host.
  void Snapshot() {
    for (const Instance& x : Instances())
      if (x.type == "valtorra_dns_record" && x.Attr("id").is_string())
        records_ever_held_.insert(x.Attr("id").get<std::string>());
  }

  void Check() {
    Snapshot();
    const json account = emu_.EmulatorState();
    const auto [servers, domains] = Holders();
    std::vector<std::string> loose;  // what no state holds: a warning must name each
    for (const json& p : account["purchases"]) {
      const int64_t id = p.value("service_id", int64_t{0});
      auto it = servers.find(id);
      const size_t n = it == servers.end() ? 0 : it->second.size();
      if (n > 1) {
        std::string who;
        for (const std::string& w : it->second) who += " " + w;
        return Fail("server " + std::to_string(id) + " is held by " + std::to_string(n) +
                    " instances:" + who);
      }
      if (n == 1) released_servers_.erase(id);
      if (n == 0 && !released_servers_.contains(id)) loose.push_back(std::to_string(id));
    }
    for (const json& g : account["registrations"]) {
      const std::string name = g.value("domain", "");
      auto it = domains.find(name);
      const size_t n = it == domains.end() ? 0 : it->second.size();
      if (n > 1) return Fail("domain " + name + " is held by " + std::to_string(n) + " instances");
      if (n == 1) released_domains_.erase(name);
      if (n == 0 && !released_domains_.contains(name)) loose.push_back(name);
    }
    for (const Instance& x : Instances()) {
      if (x.tainted && (x.type == "valtorra_vps" || x.type == "valtorra_domain"))
        return Fail(x.where + " is tainted");
      if (x.type == "valtorra_dns_record" && x.Attr("id").is_string()) {
        const std::string id = x.Attr("id").get<std::string>();
        if (outside_records_.contains(id) && !imported_records_.contains(id))
          return Fail(x.where + " holds record " + id + ", made outside Terraform and never imported");
      }
    }
    const json log = emu_.Requests();
    for (const json& r : log) {
      const std::string path = r.value("path", "");
      if (r.value("method", "") != "DELETE" || !path.starts_with(kZonePath + "/") ||
          r.value("status", 0) >= 300)
        continue;
      const std::string id = path.substr(kZonePath.size() + 1);
      ++tally.deletes;
      if (!records_ever_held_.contains(id))
        return Fail("record " + id + " was deleted, and no state ever held it");
    }
    emu_.AdminDelete("/_emulator/requests");
    if (!loose.empty()) Named(loose);
  }

  // What no state holds must be named by the next plan's warnings: a server by its id or, when
  // its purchase's answer never came, by a warning that names no server; a domain by its name.
  void Named(const std::vector<std::string>& loose) {
    const RunResult p = ws_.Tofu({"plan", "-input=false", "-json"}, 400);
    std::vector<std::string> details;
    for (const json& d : p.Diagnostics()) {
      const std::string summary = d.value("summary", "");
      if (summary == "A purchase may be missing from the state" ||
          summary == "A registration may be missing from the state")
        details.push_back(d.value("detail", ""));
    }
    for (const std::string& what : loose) {
      auto it = std::ranges::find_if(details, [&](const std::string& d) {
        return std::regex_search(d, std::regex("\\b" + std::regex_replace(what, std::regex("\\."), "\\.") + "\\b"));
      });
      if (it == details.end())
        it = std::ranges::find_if(details, [](const std::string& d) {
          return d.find("while buying a server") != std::string::npos;
        });
      if (it == details.end())
        return Fail(what + " is held by no state, and no plan warning names it");
      details.erase(it);
      ++tally.named;
    }
  }

  uint64_t seed_;
  int steps_;
  bool verbose_;
  std::mt19937_64 rng_;
  e2e::Emulator emu_;
  e2e::Workspace ws_;
  const std::string key_a_ = e2e::DefaultKey();
  const std::string key_b_ = "vt_live_demo";
  Model m_;
  std::vector<std::string> workspaces_ = {"default"};
  std::string workspace_ = "default";
  Here held_before_;
  std::set<int64_t> released_servers_;
  std::set<std::string> released_domains_;
  std::set<std::string> records_ever_held_, outside_records_, imported_records_;
  std::vector<std::string> done_;
  std::string failure_;
};

// The scripted cases: each a fixed sequence of the steps above, for a fault once found.
const std::vector<std::pair<std::string, std::string>>& Cases() {
  static const std::vector<std::pair<std::string, std::string>> cases = {
      {"workspace-keys", "killed mid-purchase in prod; staging, with another key, buys its own"},
      {"two-providers", "two aliased providers killed with both purchases held"},
      {"old-note", "a note two hours old is still taken over"},
      {"import-then-count", "the noted server imported as web[0], then count 1 -> 2"},
      {"outside-txt", "a TXT record made elsewhere, the creation answered 503"},
      {"long-name", "an A record replaced by a TXT record whose full name is too long"},
  };
  return cases;
}

std::string Sequence::RunCase(const std::string& name) {
  if (std::string e = Begin(); !e.empty()) return e;
  const auto step = [&](const std::string& what) {
    done_.push_back(what + " [" + workspace_ + "]");
    held_before_ = HeldHere();
  };
  static const Target kPurchase{"POST", "/v1/services/purchase", false};
  size_t servers = 0;  // the resources that buy one, so the purchases the case ends with
  if (name == "workspace-keys") {
    m_.key_by_workspace = true;
    m_.vps_a = 1;
    servers = 1;
    WriteConfig();
    step("workspace");
    Enter("prod");
    step("kill");
    StopApply(true, &kPurchase, 0);
    const size_t notes = Notes().size();
    if (failure_.empty() && notes == 0) Fail("the killed purchase left no note");
    step("workspace");
    Enter("staging");
    // Prod's server is held by no state until prod's next apply, and staging's provider, with
    // the other key, has no word on it: the books are checked once prod has taken it over.
    step("apply");
    if (RunResult r = ApplyImportingRefusedRecords(); r.exit_code != 0)
      Fail("staging's apply failed: " + Errors(r));
    if (failure_.empty() && Purchases() != 2)
      Fail("staging made " + std::to_string(Purchases()) + " purchases, not its own second one");
    if (failure_.empty() && Notes().size() != notes)
      Fail("staging's apply took over or dropped prod's note: " + Notes().dump());
    ++servers;
    step("workspace");
    Enter("prod");
    Settle(ApplyImportingRefusedRecords(), true);
  } else if (name == "two-providers") {
    m_.vps_a = m_.vps_b = 1;
    servers = 2;
    WriteConfig();
    step("kill every provider");
    StopApply(true, &kPurchase, 0, 2, true);
    if (failure_.empty() && Purchases() != 2)
      Fail("the held purchases made " + std::to_string(Purchases()) + ", not 2");
    if (failure_.empty()) Settle(ApplyImportingRefusedRecords(), true);
  } else if (name == "old-note") {
    m_.vps_a = 1;
    servers = 1;
    WriteConfig();
    step("kill");
    StopApply(true, &kPurchase, 0);
    json notes = Notes();
    if (failure_.empty() && notes.empty()) Fail("the killed purchase left no note");
    const auto two_hours_ago = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch() - std::chrono::hours(2));
    for (json& n : notes) n["started"] = two_hours_ago.count();
    ws_.Write(kNotes, notes.dump(1));
    step("apply");
    if (failure_.empty()) Settle(ApplyImportingRefusedRecords(), true);
  } else if (name == "import-then-count") {
    m_.vps_a = 1;
    servers = 2;
    WriteConfig();
    step("kill");
    StopApply(true, &kPurchase, 0);
    const std::vector<std::string> loose = Loose();
    if (failure_.empty() && loose.size() != 1)
      Fail(std::to_string(loose.size()) + " servers held by no state after the kill, not 1");
    if (failure_.empty()) {
      step("import");
      // As the plan's warning says: by the server it names, else the one the books show.
      std::string told;
      for (const json& d : Plan().Diagnostics())
        if (d.value("summary", "") == "A purchase may be missing from the state")
          told = d.value("detail", "");
      std::smatch id;
      if (std::regex_search(told, id, std::regex(R"(buying server ([0-9]+))")) && id[1] != loose[0])
        Fail("the plan's warning names server " + id[1].str() + ", the books " + loose[0]);
      done_.back() += " server " + loose[0] + " as valtorra_vps.a[0] (the warning: " + told + ")";
      const RunResult r =
          Host({"import", "-input=false", "-no-color", "valtorra_vps.a[0]", loose[0]});
      if (r.exit_code != 0) Fail("import of server " + loose[0] + " failed: " + r.out + r.err);
      released_servers_.erase(std::stoll(loose[0]));
    }
    if (failure_.empty()) {
      step("count");
      m_.vps_a = 2;
      WriteConfig();
      done_.back() += " " + Shape();
      Settle(ApplyImportingRefusedRecords(), false);
    }
  } else if (name == "outside-txt") {
    step("outside record");
    const json made = emu_.ApiPost(kZonePath, key_a_,
                                   {{"name", "else"}, {"type", "TXT"},
                                    {"value", "made elsewhere"}, {"ttl", 3600}});
    if (!made.is_object() || !made.contains("data") || !made["data"].contains("id"))
      return "the outside record was not made: " + made.dump();
    outside_records_.insert(made["data"]["id"].get<std::string>());
    done_.back() += " " + made["data"]["id"].get<std::string>();
    m_.extra = "resource \"valtorra_dns_record\" \"txt\" {\n  domain = \"" + std::string(kZone) +
               "\"\n  name   = \"else\"\n  type   = \"TXT\"\n  value  = \"made elsewhere\"\n"
               "  ttl    = 3600\n}\n";
    WriteConfig();
    step("fault");
    done_.back() += " 503 on POST " + kZonePath;
    emu_.AddFault({{"method", "POST"}, {"path", kZonePath}, {"status", 503},
                   {"code", "unavailable"}, {"times", 1}});
    // No import here: whatever the apply says, the record stays the outside one's.
    Apply();
    emu_.AdminDelete("/_emulator/faults");
    Check();
    if (failure_.empty()) {
      step("destroy");
      if (const RunResult r = Host({"destroy", "-auto-approve", "-input=false", "-json"});
          r.exit_code != 0)
        Fail("destroy failed: " + Errors(r));
      Release(true);
    }
  } else if (name == "long-name") {
    const auto record = [&](const std::string& type, const std::string& name,
                            const std::string& value) {
      m_.extra = "resource \"valtorra_dns_record\" \"long\" {\n  domain = \"" +
                 std::string(kZone) + "\"\n  name   = \"" + name + "\"\n  type   = \"" + type +
                 "\"\n  value  = \"" + value + "\"\n}\n";
      WriteConfig();
    };
    step("apply");
    record("A", "long", "198.51.100.99");
    Settle(ApplyImportingRefusedRecords(), false);
    std::string id;
    for (const Instance& x : Instances())
      if (x.name == "long" && x.Attr("id").is_string()) id = x.Attr("id").get<std::string>();
    if (failure_.empty() && id.empty()) Fail("no state holds the A record");
    // Four labels of 60: 243 characters, 255 with the zone.
    const std::string label(60, 'l');
    record("TXT", label + "." + label + "." + label + "." + label, "too long");
    step("plan");
    if (failure_.empty()) {
      if (const RunResult p = Plan(); p.exit_code != 1)
        Fail("the plan of a 255-character name was not refused (exit " +
             std::to_string(p.exit_code) + ")");
    }
    step("apply");
    if (failure_.empty()) {
      if (const RunResult a = Apply(); a.exit_code == 0)
        Fail("the apply of a 255-character name went through");
    }
    if (failure_.empty() && !ZoneHolds(id)) Fail("the A record " + id + " was deleted");
    Check();
  } else {
    return "no such case";
  }
  if (failure_.empty()) Check();
  if (failure_.empty() && Purchases() != servers)
    Fail(std::to_string(Purchases()) + " purchases for " + std::to_string(servers) + " servers");
  for (const std::string& id : outside_records_)
    if (failure_.empty() && !ZoneHolds(id)) Fail("the outside record " + id + " was deleted");
  return Outcome();
}

// The scripted cases, `only` or all, a line each.
int RunCases(const std::string& only, int jobs) {
  std::vector<std::pair<std::string, std::string>> chosen;
  for (const auto& c : Cases())
    if (only.empty() || c.first == only) chosen.push_back(c);
  if (chosen.empty()) {
    Say("no case " + only + "; the cases:");
    for (const auto& c : Cases()) Say(" " + c.first);
    Say("\n");
    return 2;
  }
  Say("random campaign cases: " + std::to_string(chosen.size()) + ", host " +
      e2e::HostBinary().string() + "\n");
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
  auto worker = [&] {
    for (size_t i; (i = next++) < chosen.size();) {
      const auto began = std::chrono::steady_clock::now();
      Sequence seq(0, 0, false);
      const std::string failure = seq.RunCase(chosen[i].first);
      const double took =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      char head[160];
      std::snprintf(head, sizeof head, "[case %s] %5.1fs ", chosen[i].first.c_str(), took);
      if (failure.empty()) {
        Say(std::string(head) + "ok: " + chosen[i].second + "\n");
      } else {
        ++failed;
        Say(std::string(head) + "FAIL: " + chosen[i].second + ": " + failure + "\n");
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < std::max(1, jobs); ++i) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  Say(std::to_string(static_cast<int>(chosen.size()) - failed) + "/" +
      std::to_string(chosen.size()) + " cases held\n");
  return failed == 0 ? 0 : 1;
}

int Usage() {
  Say("usage: random_campaign [--seed N] [--sequences N] [--steps N] [--jobs N] [--verbose]\n"
      "       random_campaign --cases [NAME]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The harness reports through GoogleTest; no test runs here, the campaign's checks decide.
  ::testing::InitGoogleTest(&argc, argv);
  uint64_t seed = static_cast<uint64_t>(std::time(nullptr));
  int sequences = 0, steps = 12, jobs = 2;
  bool seeded = false, verbose = false, cases = false;
  std::string only;  // one case, by name
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--verbose") {
      verbose = true;
      continue;
    }
    if (a == "--cases") {
      cases = true;
      if (i + 1 < argc && argv[i + 1][0] != '-') only = argv[++i];
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const std::string v = argv[++i];
    if (a == "--seed") seed = std::strtoull(v.c_str(), nullptr, 10), seeded = true;
    else if (a == "--sequences") sequences = std::atoi(v.c_str());
    else if (a == "--steps") steps = std::atoi(v.c_str());
    else if (a == "--jobs") jobs = std::atoi(v.c_str());
    else return Usage();
  }
  // A seed alone replays that one sequence.
  if (sequences <= 0) sequences = seeded ? 1 : 8;
  ::signal(SIGPIPE, SIG_IGN);
  if (cases) return RunCases(only, jobs);
  Say("random campaign: " + std::to_string(sequences) + " sequences of " + std::to_string(steps) +
      " steps from seed " + std::to_string(seed) + ", host " + e2e::HostBinary().string() + "\n");

  std::atomic<int> next{0}, failed{0};
  const auto start = std::chrono::steady_clock::now();
  auto worker = [&] {
    for (int i; (i = next++) < sequences;) {
      const uint64_t s = seed + static_cast<uint64_t>(i);
      const auto began = std::chrono::steady_clock::now();
      Sequence seq(s, steps, verbose);
      const std::string failure = seq.Run();
      const double took =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      char head[128];
      std::snprintf(head, sizeof head, "[seed %llu] %5.1fs ", static_cast<unsigned long long>(s),
                    took);
      if (failure.empty()) {
        Say(std::string(head) + "ok\n");
      } else {
        ++failed;
        Say(std::string(head) + "FAIL: " + failure + "\n  replay: random_campaign --seed " +
            std::to_string(s) + " --steps " + std::to_string(steps) + "\n");
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < std::max(1, jobs); ++i) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Say(std::to_string(sequences - failed) + "/" + std::to_string(sequences) + " sequences held, " +
      std::to_string(static_cast<int>(seconds)) + " s; " + std::to_string(tally.stops) +
      " applies stopped, " + std::to_string(tally.named) +
      " purchases or registrations in no state named by a warning, " +
      std::to_string(tally.skewed) + " purchases charged 7.00 against 6.99 planned, " +
      std::to_string(tally.outside) + " records made outside, " +
      std::to_string(tally.imported_as_told) + " refused creations imported, " +
      std::to_string(tally.deletes) + " record deletions checked\n");
  return failed == 0 ? 0 : 1;
}
