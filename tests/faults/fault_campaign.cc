// The fault campaign: every write the provider makes, through the real OpenTofu and the built
// provider, against the emulator with a fault injected at the write's first attempt or at a later
// one. After each fault, further applies run until the plan is empty; then the account and the
// state are checked: nothing bought or registered twice, nothing bought or registered missing
// from the state, no DNS record duplicated or lost, every plan settled.
//
//   fault_campaign [--reduced] [--jobs N] [--slow-jobs N] [--only WRITE] [--kind KIND] [--verbose]
//
// Exits 1 when any counter is not zero or a case could not run as planned.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using json = nlohmann::json;
using e2e::Emulator;
using e2e::RunResult;
using e2e::Workspace;

// Output goes through write(2): the workers fork while others print, and a child must never
// inherit a stdio lock.
void Say(const std::string& text) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// ---- the writes ----

constexpr const char* kDomain = "example.com";
constexpr const char* kNewDomain = "fault-campaign.dev";
constexpr int64_t kServer = 1001;

std::string Adopted(const std::string& extra = "") {
  return "resource \"valtorra_vps\" \"s\" {\n  server_id = " + std::to_string(kServer) + "\n" +
         extra + "}\n";
}

std::string Managed(const std::string& extra = "") {
  return "resource \"valtorra_domain\" \"d\" {\n  domain = \"" + std::string(kDomain) + "\"\n" +
         extra + "}\n";
}

std::string Record(const std::string& label, const std::string& name, const std::string& value) {
  return "resource \"valtorra_dns_record\" \"" + label + "\" {\n  domain = \"" + kDomain +
         "\"\n  name   = \"" + name + "\"\n  type   = \"A\"\n  value  = \"" + value + "\"\n}\n";
}

const json* FindServer(const json& account, int64_t id) {
  for (const json& s : account["servers"])
    if (s.value("id", int64_t{0}) == id) return &s;
  return nullptr;
}

const json* FindDomain(const json& account, const std::string& name) {
  for (const json& d : account["domains"])
    if (d.value("domain", "") == name) return &d;
  return nullptr;
}

// How many records of the zone carry this A record (names come back in full).
int CountRecords(const json& account, const std::string& name, const std::string& value) {
  const json* d = FindDomain(account, kDomain);
  if (d == nullptr) return 0;
  int n = 0;
  for (const json& r : (*d)["records"]) {
    if (r.value("name", "") == name + "." + kDomain + "." && r.value("type", "") == "A" &&
        r.value("value", "") == value)
      ++n;
  }
  return n;
}

// A DNS record the configuration holds (`want` 1) or no longer holds (`want` 0).
struct ExpectedRecord {
  std::string name, value;
  int want;
};

struct Write {
  std::string name;
  std::string setup;   // resources applied first, without a fault
  std::string wanted;  // resources of the apply that makes the write
  std::string method, path;
  bool prefix = false;
  std::vector<ExpectedRecord> records;
  // What of the account differs from the configuration once the plans settled.
  std::function<std::string(const json& account)> differs;
};

std::string Expect(bool ok, const std::string& what) { return ok ? "" : what; }

std::vector<Write> Writes() {
  const std::string server = "/v1/servers/" + std::to_string(kServer);
  const std::string domain = std::string("/v1/domains/") + kDomain;
  auto serverFact = [](const char* key, json want) {
    return [key, want](const json& a) {
      const json* s = FindServer(a, kServer);
      return Expect(s && (*s)[key] == want, std::string(key) + " is not " + want.dump());
    };
  };
  auto domainFact = [](const char* key, json want) {
    return [key, want](const json& a) {
      const json* d = FindDomain(a, kDomain);
      return Expect(d && (*d)[key] == want, std::string(key) + " is not " + want.dump());
    };
  };
  const json nameservers = {"ns1.fault-campaign.net", "ns2.fault-campaign.net"};
  return {
      {"purchase", "",
       "resource \"valtorra_vps\" \"s\" {\n  product_id     = 1\n  billing_cycle  = \"monthly\"\n"
       "  config_options = { \"10\" = 101, \"11\" = 111 }\n}\n",
       "POST", "/v1/services/purchase", false, {}, [](const json&) { return std::string(); }},
      {"registration", "",
       "resource \"valtorra_domain\" \"d\" {\n  domain = \"" + std::string(kNewDomain) + "\"\n}\n",
       "POST", "/v1/domains/register", false, {},
       [](const json& a) { return Expect(FindDomain(a, kNewDomain), "the domain is missing"); }},
      {"power action", Adopted(), Adopted("  power_state = \"stopped\"\n"), "POST",
       server + "/stop", false, {},
       [](const json& a) {
         // An interrupted wait leaves the action running; the server is then still stopping.
         const json* s = FindServer(a, kServer);
         return Expect(s && ((*s)["power_state"] == "stopped" || (*s)["power_state"] == "stopping"),
                       "the server is not stopped");
       }},
      {"time zone", Adopted(), Adopted("  timezone = \"Asia/Tokyo\"\n"), "PUT",
       server + "/timezone", false, {}, serverFact("timezone", "Asia/Tokyo")},
      {"reverse DNS", Adopted(),
       Adopted("  reverse_dns = { \"203.0.113.11\" = \"app.fault-campaign.net\" }\n"), "PUT",
       server + "/reverse-dns", false, {},
       [](const json& a) {
         const json* s = FindServer(a, kServer);
         return Expect(s && (*s)["reverse_dns"].value("203.0.113.11", "") ==
                                "app.fault-campaign.net",
                       "the reverse DNS name of 203.0.113.11 is not app.fault-campaign.net");
       }},
      {"nameservers", Managed(),
       Managed("  nameservers = [\"ns1.fault-campaign.net\", \"ns2.fault-campaign.net\"]\n"),
       "PUT", domain + "/nameservers", false, {}, domainFact("nameservers", nameservers)},
      {"lock", Managed(), Managed("  locked = false\n"), "PUT", domain + "/lock", false, {},
       domainFact("locked", false)},
      {"renewal", Managed(), Managed("  auto_renew = false\n"), "PUT", domain + "/auto-renew",
       false, {}, domainFact("auto_renew", false)},
      {"DNS create", "", Record("r", "campaign", "198.51.100.1"), "POST", domain + "/dns", false,
       {{"campaign", "198.51.100.1", 1}}, nullptr},
      {"DNS update", Record("r", "campaign", "198.51.100.1"),
       Record("r", "campaign", "198.51.100.2"), "PUT", domain + "/dns/", true,
       {{"campaign", "198.51.100.1", 0}, {"campaign", "198.51.100.2", 1}}, nullptr},
      {"DNS delete", Record("r", "campaign", "198.51.100.1") + Record("k", "kept", "198.51.100.3"),
       Record("k", "kept", "198.51.100.3"), "DELETE", domain + "/dns/", true,
       {{"campaign", "198.51.100.1", 0}, {"kept", "198.51.100.3", 1}}, nullptr},
  };
}

// ---- the faults ----

enum class Kind {
  DropAfter,
  DropBefore,
  ServerErrors,
  RateLimited,
  SlowAnswer,
  Interrupt,
  Kill,
  LostThen5xx
};

struct KindInfo {
  Kind kind;
  const char* name;
};

constexpr KindInfo kKinds[] = {
    {Kind::DropAfter, "drop after write"}, {Kind::DropBefore, "drop before write"},
    {Kind::ServerErrors, "5xx burst"},     {Kind::RateLimited, "429 storm"},
    {Kind::SlowAnswer, "answer > 60 s"},   {Kind::Interrupt, "SIGINT"},
    {Kind::Kill, "provider SIGKILL"},      {Kind::LostThen5xx, "lost, then 5xx"},
};

bool Buys(const std::string& write) { return write == "purchase" || write == "registration"; }

// Only these writes are followed by a wait (for the server, the action, the domain).
bool Waits(const std::string& write) {
  return write == "purchase" || write == "registration" || write == "power action";
}

struct Case {
  const Write* write;
  KindInfo kind;
  int attempt;  // 1: the write's first request; 2: a later one
};

struct Outcome {
  bool ran = false;       // set up and the faulted apply ran
  bool injected = false;  // every injected fault was hit
  int twice = 0, missing = 0, duplicated = 0, lost = 0, unsettled = 0;
  int mismatched = 0;     // the account differs from the settled configuration
  int dirty = 0;          // a successful apply whose next plan had changes
  int applies = 0;        // applies after the faulted one
  double seconds = 0;
  std::string note;
};

constexpr int kLostThen5xx = 6;

json Fault(const Write& w, json extra) {
  json f = {{"method", w.method}, {"path", w.path}, {"match", w.prefix ? "prefix" : "exact"},
            {"times", 1}};
  f.update(extra);
  return f;
}

// The faults of one case, in the order the emulator tries them: the first that matches a
// request is used up by it.
std::vector<json> Faults(const Case& c) {
  const Write& w = *c.write;
  std::vector<json> out;
  // A later attempt: the write's first request is refused with an answer that every request
  // is repeated after, even a creation without an idempotency key.
  if (c.attempt == 2) {
    out.push_back(
        Fault(w, {{"status", 429}, {"code", "rate_limited"}, {"message", "Slow down."},
                  {"retry_after", 1}}));
  }
  switch (c.kind.kind) {
    case Kind::DropAfter:
      out.push_back(Fault(w, {{"drop", true}}));
      break;
    case Kind::DropBefore:
      out.push_back(Fault(w, {{"status", 503}, {"code", "unavailable"}, {"drop", true}}));
      break;
    case Kind::ServerErrors:
      out.push_back(Fault(w, {{"status", 500}, {"code", "internal_error"}}));
      out.push_back(Fault(w, {{"status", 502}, {"body", "<html><h1>502 Bad Gateway</h1></html>"}}));
      out.push_back(Fault(w, {{"status", 503}, {"code", "unavailable"}, {"retry_after", 1}}));
      break;
    case Kind::RateLimited:
      out.push_back(Fault(w, {{"status", 429},
                              {"code", "rate_limited"},
                              {"message", "Too many requests."},
                              {"retry_after", 1},
                              {"times", 4}}));
      break;
    case Kind::SlowAnswer:
      // Carried out, then answered after the client's 60-second limit for one exchange.
      out.push_back(Fault(w, {{"delay_ms", 61000}}));
      break;
    case Kind::LostThen5xx:
      // Carried out with its answer lost, then 503 for more attempts than the client has left
      // (libcurl itself may resend once on the dropped connection): the client gives up
      // without knowing what it made. A write that needs no repeat leaves some unused.
      out.push_back(Fault(w, {{"drop", true}}));
      out.push_back(Fault(w, {{"status", 503}, {"code", "unavailable"}, {"times", kLostThen5xx}}));
      break;
    case Kind::Interrupt:
    case Kind::Kill:
      break;
  }
  return out;
}

class Runner {
 public:
  Runner(const Case& c, bool verbose) : c_(c), w_(*c.write), verbose_(verbose) {}

  Outcome Run() {
    const auto start = std::chrono::steady_clock::now();
    RunCase();
    out_.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out_;
  }

 private:
  void Note(const std::string& what) {
    if (!out_.note.empty()) out_.note += "; ";
    out_.note += what;
  }

  void Configure(const std::string& resources) {
    ws_.Write("main.tf", e2e::ProviderBlock("vt_live_demo") + resources);
  }

  RunResult Apply() const {
    return ws_.Tofu({"apply", "-auto-approve", "-input=false", "-no-color"});
  }

  // 0: no changes, 2: changes, anything else: the plan failed.
  int Plan() const {
    return ws_.Tofu({"plan", "-detailed-exitcode", "-input=false", "-no-color"}).exit_code;
  }

  void RunCase() {
    const bool stops = c_.kind.kind == Kind::Interrupt || c_.kind.kind == Kind::Kill;
    const bool delays = stops && c_.attempt == 2;
    emu_.emplace(delays ? std::vector<std::string>{} : std::vector<std::string>{"--no-delays"});
    if (emu_->URL().empty()) return Note("the emulator did not start");
    ws_.SetEnv("VALTORRA_API_URL", emu_->URL());

    Configure(w_.setup);
    if (auto r = ws_.Tofu({"init", "-input=false", "-no-color"}); r.exit_code != 0)
      return Note("init failed: " + r.err);
    if (!w_.setup.empty()) {
      if (delays) SetDelays(0);
      if (auto r = Apply(); r.exit_code != 0) return Note("set-up apply failed: " + r.err);
      if (Plan() != 0) return Note("set-up did not settle");
    }
    Configure(w_.wanted);
    emu_->AdminDelete("/_emulator/requests");

    bool succeeded = false;
    if (stops) {
      succeeded = Interrupt();
    } else {
      for (const json& f : Faults(c_)) emu_->AddFault(f);
      RunResult r = Apply();
      succeeded = r.exit_code == 0;
      Report("faulted apply", r);
    }
    out_.ran = true;
    // A creation without an idempotency key is never repeated within one apply, so the rest
    // of a burst meets the applies that follow.
    Settle(succeeded);
    if (!stops) {
      const json left = emu_->AdminGet("/_emulator/faults");
      out_.injected = left.is_array() && left.empty();
      // Enough of the 503s for one client call to give up is the fault: the attempts it had
      // left after the lost answer.
      const int used = c_.attempt == 1 ? 4 : 3;
      if (c_.kind.kind == Kind::LostThen5xx && left.is_array() && left.size() == 1 &&
          left[0].value("status", 0) == 503 && left[0].value("times", 0) <= kLostThen5xx - used)
        out_.injected = true;
      if (!out_.injected) Note("a fault was not hit: " + left.dump());
    }
    Check();
  }

  void Report(const std::string& what, const RunResult& r) {
    if (!verbose_) return;
    Say("---- " + w_.name + " / " + c_.kind.name + " / attempt " + std::to_string(c_.attempt) +
        ": " + what + " exit " + std::to_string(r.exit_code) + "\n" + r.out + r.err);
  }

  void SetDelays(int ms) {
    emu_->AdminPut("/_emulator/settings", {{"provision_ms", ms},
                                           {"power_settle_ms", ms / 4},
                                           {"registration_ms", ms},
                                           {"action_ms", ms}});
  }

  // Applies until the plan is empty, at most five times.
  void Settle(bool last_apply_succeeded) {
    constexpr int kMaxApplies = 5;
    for (int i = 0;; ++i) {
      const int plan = Plan();
      if (plan == 0) return;
      if (last_apply_succeeded) {
        ++out_.dirty;
        Note(i == 0 ? "the faulted apply succeeded, then its plan had changes"
                    : "an apply succeeded, then its plan had changes");
      }
      if (i == kMaxApplies) {
        ++out_.unsettled;
        Note("the plan never settled (last plan exit " + std::to_string(plan) + ")");
        return;
      }
      RunResult r = Apply();
      ++out_.applies;
      last_apply_succeeded = r.exit_code == 0;
      Report("further apply", r);
    }
  }

  // SIGINT to the host's process group, as a terminal's Ctrl-C sends it, or SIGKILL to the
  // provider alone, once the write is carried out and the provider waits: for the answer
  // (attempt 1, the answer held back) or for the server, the action or the domain (attempt 2,
  // the emulator's delays on). A killed provider returns nothing, so nothing it made is saved.
  bool Interrupt() {
    const std::string server = "/v1/servers/" + std::to_string(kServer);
    std::function<bool(const json& log, const json& account)> ready;
    if (c_.attempt == 1) {
      emu_->AddFault(Fault(w_, {{"delay_ms", 5000}}));
      ready = [this](const json&, const json& a) {
        if (w_.name == "purchase") return !a["purchases"].empty();
        if (w_.name == "registration") return !a["registrations"].empty();
        const json* s = FindServer(a, kServer);
        return s != nullptr && (*s)["power_state"] != "running";
      };
    } else {
      SetDelays(60000);
      // The registration shows at once; its wait is the domain's read, held back here.
      if (w_.name == "registration")
        emu_->AddFault({{"method", "GET"},
                        {"path", std::string("/v1/domains/") + kNewDomain},
                        {"delay_ms", 3000},
                        {"times", 0}});
      ready = [this](const json& log, const json&) {
        bool written = false;
        for (const json& r : log) {
          const std::string path = r.value("path", "");
          if (r.value("method", "") == w_.method && path == w_.path && r.value("status", 0) < 300)
            written = true;
          else if (written && r.value("method", "") == "GET" &&
                   (w_.name == "registration" || path.starts_with("/v1/servers/") ||
                    path.starts_with("/v1/actions/")))
            return true;
        }
        return written && w_.name == "registration";
      };
    }
    const int pid = ws_.Start({"apply", "-auto-approve", "-input=false", "-no-color"});
    bool signalled = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(200);
    while (std::chrono::steady_clock::now() < deadline) {
      if (::kill(pid, 0) != 0) break;
      if (ready(emu_->Requests(), emu_->EmulatorState())) {
        if (c_.kind.kind == Kind::Kill) {
          const int provider = e2e::ProviderProcessOf(pid);
          signalled = provider > 0 && ::kill(provider, SIGKILL) == 0;
        } else {
          signalled = ::kill(-pid, SIGINT) == 0;
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    RunResult r = ws_.Wait(pid, 300);
    Report("interrupted apply", r);
    // A process that had already ended cannot be signalled; an apply that ended before the
    // write was waited for was not interrupted where it should have been.
    out_.injected = signalled && r.exit_code != 0;
    if (!out_.injected) Note("the interrupt did not land (apply exit " +
                             std::to_string(r.exit_code) + ")");
    if (c_.attempt == 2) {
      emu_->AdminDelete("/_emulator/faults");
    }
    return r.exit_code == 0;
  }

  void Check() {
    const json account = emu_->EmulatorState();
    const json state = ws_.State();
    std::set<int64_t> servers;
    std::set<std::string> domains;
    std::map<std::string, std::string> record_ids;  // id -> name
    if (state.is_object() && state.contains("values")) {
      for (const json& r : state["values"]["root_module"].value("resources", json::array())) {
        const json& v = r["values"];
        if (r["type"] == "valtorra_vps" && v["server_id"].is_number())
          servers.insert(v["server_id"].get<int64_t>());
        if (r["type"] == "valtorra_domain" && v["id"].is_string())
          domains.insert(v["id"].get<std::string>());
        if (r["type"] == "valtorra_dns_record" && v["id"].is_string())
          record_ids[v["id"].get<std::string>()] = v.value("name", "");
      }
    }
    const int wanted_purchases = w_.name == "purchase" ? 1 : 0;
    const int wanted_registrations = w_.name == "registration" ? 1 : 0;
    const int purchases = static_cast<int>(account["purchases"].size());
    const int registrations = static_cast<int>(account["registrations"].size());
    out_.twice = std::max(0, purchases - wanted_purchases) +
                 std::max(0, registrations - wanted_registrations);
    if (out_.twice > 0) Note("bought or registered " + std::to_string(out_.twice) + " times too often");
    for (const json& p : account["purchases"]) {
      if (!servers.contains(p.value("service_id", int64_t{0}))) {
        ++out_.missing;
        Note("server " + std::to_string(p.value("service_id", int64_t{0})) + " not in the state");
      }
    }
    for (const json& g : account["registrations"]) {
      if (!domains.contains(g.value("domain", ""))) {
        ++out_.missing;
        Note("domain " + g.value("domain", "") + " not in the state");
      }
    }
    for (const ExpectedRecord& e : w_.records) {
      const int n = CountRecords(account, e.name, e.value);
      if (n > e.want) {
        ++out_.duplicated;
        Note(std::to_string(n) + " records " + e.name + " " + e.value);
      } else if (n < e.want) {
        ++out_.lost;
        Note("record " + e.name + " " + e.value + " lost");
      }
    }
    if (!w_.records.empty()) {
      const json* d = FindDomain(account, kDomain);
      for (const auto& [id, name] : record_ids) {
        // A record no longer configured may linger in the state after a failed deletion:
        // the plan's refresh drops it without an action, and the next apply saves that.
        const bool wanted = std::ranges::any_of(
            w_.records, [&](const ExpectedRecord& e) { return e.name == name && e.want > 0; });
        if (!wanted) continue;
        bool found = false;
        for (const json& r : (*d)["records"]) found = found || r.value("id", "") == id;
        if (!found) {
          ++out_.lost;
          Note("the state's record " + id + " is not in the zone");
        }
      }
    }
    if (w_.differs) {
      if (std::string d = w_.differs(account); !d.empty()) {
        ++out_.mismatched;
        Note(d);
      }
    }
  }

  const Case& c_;
  const Write& w_;
  bool verbose_;
  std::optional<Emulator> emu_;
  Workspace ws_;
  Outcome out_;
};

// ---- the run ----

struct Options {
  bool reduced = false;
  bool verbose = false;
  int jobs = 3;
  int slow_jobs = 14;
  std::string only, kind;
};

bool Slow(const Case& c) {
  return c.kind.kind == Kind::SlowAnswer || c.kind.kind == Kind::Interrupt ||
         c.kind.kind == Kind::Kill;
}

std::vector<Case> Cases(const std::vector<Write>& writes, const Options& o) {
  std::vector<Case> out;
  for (const Write& w : writes) {
    if (!o.only.empty() && w.name != o.only) continue;
    for (const KindInfo& k : kKinds) {
      if (!o.kind.empty() && k.name != o.kind) continue;
      if (k.kind == Kind::Interrupt && !Waits(w.name)) continue;
      // Only what is paid for is lost with a killed provider's answer.
      if (k.kind == Kind::Kill && !Buys(w.name)) continue;
      // A creation without a key is sent once: there is no attempt after the lost answer.
      if (k.kind == Kind::LostThen5xx && w.name == "DNS create") continue;
      for (int attempt : {1, 2}) {
        if (o.reduced) {
          // No 60-second answers: every other fault at the first attempt, and a lost answer at
          // a later one of the writes whose repeats carry an idempotency key.
          // The answer lost and then 5xx only where it is asked again (20 s later).
          // A killed provider at both points of the writes that pay.
          const bool keep =
              k.kind == Kind::Kill ||
              (k.kind != Kind::SlowAnswer &&
              (k.kind != Kind::LostThen5xx || Buys(w.name)) &&
              (attempt == 1 || (k.kind == Kind::DropAfter && w.method == "POST" &&
                                w.name != "DNS create")));
          if (!keep) continue;
        }
        out.push_back({&w, k, attempt});
      }
    }
  }
  return out;
}

void RunAll(const std::vector<Case>& cases, std::vector<Outcome>& outcomes, const Options& o) {
  std::vector<size_t> quick, slow;
  for (size_t i = 0; i < cases.size(); ++i) (Slow(cases[i]) ? slow : quick).push_back(i);
  std::atomic<size_t> next_quick{0}, next_slow{0};
  std::atomic<int> done{0};
  auto worker = [&](std::vector<size_t>& queue, std::atomic<size_t>& next) {
    for (size_t n; (n = next++) < queue.size();) {
      const Case& c = cases[queue[n]];
      outcomes[queue[n]] = Runner(c, o.verbose).Run();
      const Outcome& r = outcomes[queue[n]];
      const bool bad = !r.ran || !r.injected || r.twice || r.missing || r.duplicated || r.lost ||
                       r.unsettled || r.mismatched || r.dirty;
      char line[256];
      std::snprintf(line, sizeof line, "[%3d/%zu] %-13s %-18s attempt %d  %5.1fs  %s", ++done,
                    cases.size(), c.write->name.c_str(), c.kind.name, c.attempt, r.seconds,
                    bad ? "FAULT" : "ok");
      Say(std::string(line) + (r.note.empty() ? "" : "  (" + r.note + ")") + "\n");
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < std::min<int>(o.slow_jobs, static_cast<int>(slow.size())); ++i)
    threads.emplace_back(worker, std::ref(slow), std::ref(next_slow));
  for (int i = 0; i < std::max(1, o.jobs); ++i)
    threads.emplace_back(worker, std::ref(quick), std::ref(next_quick));
  for (auto& t : threads) t.join();
}

// One row per write and fault kind; returns whether every counter is zero.
bool Table(const std::vector<Case>& cases, const std::vector<Outcome>& outcomes, double seconds) {
  struct Row {
    int cases = 0, injected = 0, twice = 0, missing = 0, duplicated = 0, lost = 0,
        unsettled = 0, mismatched = 0, dirty = 0, failed = 0, applies = 0;
    double seconds = 0;
  };
  std::vector<std::pair<std::string, Row>> rows;
  Row total;
  auto add = [](Row& r, const Outcome& o) {
    ++r.cases;
    r.injected += o.injected;
    r.twice += o.twice;
    r.missing += o.missing;
    r.duplicated += o.duplicated;
    r.lost += o.lost;
    r.unsettled += o.unsettled;
    r.mismatched += o.mismatched;
    r.dirty += o.dirty;
    r.failed += !o.ran || !o.injected;
    r.applies = std::max(r.applies, o.applies);
    r.seconds = std::max(r.seconds, o.seconds);
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string key = cases[i].write->name + "|" + cases[i].kind.name;
    auto it = std::find_if(rows.begin(), rows.end(), [&](auto& r) { return r.first == key; });
    if (it == rows.end()) it = rows.insert(rows.end(), {key, Row{}});
    add(it->second, outcomes[i]);
    add(total, outcomes[i]);
  }
  std::string out =
      "\n| Write | Fault | Injected | Bought twice | Missing from state | DNS duplicated | "
      "DNS lost | Never settled | Account differs | Changes after success | Max further "
      "applies | Slowest case |\n|---|---|---|---|---|---|---|---|---|---|---|---|\n";
  auto line = [&](const std::string& write, const std::string& kind, const Row& r) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "| %s | %s | %d/%d | %d | %d | %d | %d | %d | %d | %d | %d | %.0f s |\n",
                  write.c_str(), kind.c_str(), r.injected, r.cases, r.twice, r.missing,
                  r.duplicated, r.lost, r.unsettled, r.mismatched, r.dirty, r.applies, r.seconds);
    out += buf;
  };
  for (const auto& [key, r] : rows) {
    const size_t bar = key.find('|');
    line(key.substr(0, bar), key.substr(bar + 1), r);
  }
  line("**all**", "", total);
  char tail[160];
  std::snprintf(tail, sizeof tail, "\n%d cases, %d faults injected, %.0f s in all\n", total.cases,
                total.injected, seconds);
  out += tail;
  Say(out);
  return total.twice == 0 && total.missing == 0 && total.duplicated == 0 && total.lost == 0 &&
         total.unsettled == 0 && total.mismatched == 0 && total.dirty == 0 && total.failed == 0;
}

int Usage() {
  Say("usage: fault_campaign [--reduced] [--jobs N] [--slow-jobs N] [--only WRITE] [--kind KIND] "
      "[--verbose]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The harness reports through GoogleTest; no test runs here, its failures print and the
  // campaign's own checks decide.
  ::testing::InitGoogleTest(&argc, argv);
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (a == "--reduced") {
      o.reduced = true;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--jobs" || a == "--slow-jobs" || a == "--only" || a == "--kind") {
      auto v = value();
      if (!v) return Usage();
      if (a == "--jobs") o.jobs = std::atoi(v->c_str());
      else if (a == "--slow-jobs") o.slow_jobs = std::atoi(v->c_str());
      else if (a == "--only") o.only = *v;
      else o.kind = *v;
    } else {
      return Usage();
    }
  }
  // Signals meant for the hosts must never reach the campaign.
  ::signal(SIGPIPE, SIG_IGN);

  const std::vector<Write> writes = Writes();
  const std::vector<Case> cases = Cases(writes, o);
  if (cases.empty()) return Usage();
  Say("fault campaign: " + std::to_string(cases.size()) + " cases, host " +
      e2e::HostBinary().string() + "\n");
  std::vector<Outcome> outcomes(cases.size());
  const auto start = std::chrono::steady_clock::now();
  RunAll(cases, outcomes, o);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return Table(cases, outcomes, seconds) ? 0 : 1;
}
