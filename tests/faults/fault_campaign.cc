// The fault campaign: every write the provider makes, through the real OpenTofu and the built
// provider, against the emulator with a fault injected at the write's first attempt or at a later
// one, or into a step that follows the write (a wait, the zone read after an unclear answer, the
// key check, the next refresh). After each fault, further applies run until the plan is empty;
// then the account and the state are checked: nothing bought or registered twice, nothing bought
// or registered missing from the state, no DNS record duplicated or lost, every plan settled, the
// account as configured. Each counter is reported over the cases that can move it. The 5xx
// bursts run with TF_LOG=TRACE, for the scan of the test output.
//
//   fault_campaign [--reduced] [--jobs N] [--slow-jobs N] [--only WRITE] [--step STEP]
//                  [--kind KIND] [--verbose]
//
// STEP is "write" (the write itself) or a step's name, such as "refresh".
//
// Exits 1 when any counter is not zero or a case could not run as planned.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/faults/campaign.h"

namespace {

using json = nlohmann::json;
using e2e::Emulator;
using e2e::RunResult;
using e2e::Workspace;

using campaign::Say;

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

// Requests a fault is aimed at.
struct Target {
  std::string method, path;
  bool prefix = false;
  int skip = 0;  // matching requests let by first
};

// A request of the run other than the write (a wait, a read that settles it, the key check, the
// next refresh), faulted instead of the write.
struct Step {
  enum When {
    kAfterWrite,   // within the apply, after the write
    kBeforeWrite,  // within the apply, before the write
    kAfterApply,   // in the plan after the apply: the fault is added once the apply ended
  };
  std::string name;
  Target target;
  When when = kAfterWrite;
  bool unclear = false;  // the write's answer is lost first: this read then follows it
};

// What of the account differs from the configuration once the plans settled (empty: nothing),
// given whether a stop cut the wait after the write short.
using Differs = std::function<std::string(const json& account, bool wait_cut)>;

struct Write {
  std::string name;
  std::string setup;   // resources applied first, without a fault
  std::string wanted;  // resources of the apply that makes the write
  Target target;
  std::vector<ExpectedRecord> records;
  Differs differs;
  std::vector<Step> steps;
};

std::string Expect(bool ok, const std::string& what) { return ok ? "" : what; }

// The seed's last service id is 1001: the purchase makes 1002.
constexpr int64_t kBought = 1002;

// What the campaign's purchase configures, in the emulator's words: no option at its default,
// so a purchase that dropped one is told apart.
std::string BoughtDiffers(const json& a, bool wait_cut) {
  if (a["purchases"].empty()) return "nothing was bought";
  for (const json& p : a["purchases"]) {
    const int64_t id = p.value("service_id", int64_t{0});
    const json want_options = {{"10", 102}, {"11", 113}, {"12", 122}};
    if (p["product_id"] != 2 || p["billing_cycle"] != "quarterly" ||
        p["config_options"] != want_options)
      return "purchase of server " + std::to_string(id) + " is not product 2, quarterly, " +
             want_options.dump() + ": " + p.dump();
    const json* s = FindServer(a, id);
    // A wait cut short leaves the server being provisioned, which the emulator does not show.
    if (s == nullptr && wait_cut) continue;
    if (s == nullptr) return "bought server " + std::to_string(id) + " is not in the account";
    const json& os = (*s)["operating_system"];
    if ((*s)["product_id"] != 2 || (*s)["billing_cycle"] != "quarterly" ||
        os.value("name", "") != "Ubuntu" || os.value("version", "") != "24.04" ||
        (*s)["location"] != "Helsinki")
      return "server " + std::to_string(id) + " is not a quarterly VPS M with Ubuntu 24.04 in "
             "Helsinki: " + s->dump();
  }
  return "";
}

std::vector<Write> Writes() {
  const std::string server = "/v1/servers/" + std::to_string(kServer);
  const std::string bought = "/v1/servers/" + std::to_string(kBought);
  const std::string domain = std::string("/v1/domains/") + kDomain;
  const std::string zone = domain + "/dns";
  const std::string new_domain = std::string("/v1/domains/") + kNewDomain;
  auto serverFact = [](const char* key, json want) -> Differs {
    return [key, want](const json& a, bool) {
      const json* s = FindServer(a, kServer);
      return Expect(s && (*s)[key] == want, std::string(key) + " is not " + want.dump());
    };
  };
  auto domainFact = [](const char* key, json want) -> Differs {
    return [key, want](const json& a, bool) {
      const json* d = FindDomain(a, kDomain);
      return Expect(d && (*d)[key] == want, std::string(key) + " is not " + want.dump());
    };
  };
  auto refresh = [](const std::string& path) {
    return Step{"refresh", {"GET", path}, Step::kAfterApply};
  };
  // The apply's own key check; its plan checked the key once before.
  const Step key_check{"key check", {"GET", "/v1/token", false, 1}, Step::kBeforeWrite};
  const json nameservers = {"ns1.fault-campaign.net", "ns2.fault-campaign.net"};
  return {
      {"purchase", "",
       "resource \"valtorra_vps\" \"s\" {\n  product_id     = 2\n  billing_cycle  = \"quarterly\"\n"
       "  config_options = { \"10\" = 102, \"11\" = 113, \"12\" = 122 }\n}\n",
       {"POST", "/v1/services/purchase"}, {}, BoughtDiffers,
       {{"provisioning wait", {"GET", bought}}, refresh(bought), key_check}},
      {"registration", "",
       "resource \"valtorra_domain\" \"d\" {\n  domain = \"" + std::string(kNewDomain) + "\"\n}\n",
       {"POST", "/v1/domains/register"}, {},
       [](const json& a, bool) {
         return Expect(FindDomain(a, kNewDomain), "the domain is missing");
       },
       // The domain is read before it is registered: by the plan, by the apply's own plan, and
       // by the creation, which looks for one to adopt.
       {{"registration wait", {"GET", new_domain, false, 3}}, refresh(new_domain)}},
      {"power action", Adopted(), Adopted("  power_state = \"stopped\"\n"),
       {"POST", server + "/stop"}, {},
       [](const json& a, bool wait_cut) {
         // Only an interrupted wait leaves the action running, the server still stopping.
         const json* s = FindServer(a, kServer);
         const bool ok = s && ((*s)["power_state"] == "stopped" ||
                               (wait_cut && (*s)["power_state"] == "stopping"));
         return Expect(ok, "the server is " + (s ? (*s)["power_state"].dump() : "gone"));
       },
       {{"action poll", {"GET", "/v1/actions/", true}}, refresh(server)}},
      {"time zone", Adopted(), Adopted("  timezone = \"Asia/Tokyo\"\n"),
       {"PUT", server + "/timezone"}, {}, serverFact("timezone", "Asia/Tokyo"),
       {refresh(server + "/timezone")}},
      {"reverse DNS", Adopted(),
       Adopted("  reverse_dns = { \"203.0.113.11\" = \"app.fault-campaign.net\" }\n"),
       {"PUT", server + "/reverse-dns"}, {},
       [](const json& a, bool) {
         const json* s = FindServer(a, kServer);
         return Expect(s && (*s)["reverse_dns"].value("203.0.113.11", "") ==
                                "app.fault-campaign.net",
                       "the reverse DNS name of 203.0.113.11 is not app.fault-campaign.net");
       },
       {refresh(server + "/reverse-dns")}},
      {"nameservers", Managed(),
       Managed("  nameservers = [\"ns1.fault-campaign.net\", \"ns2.fault-campaign.net\"]\n"),
       {"PUT", domain + "/nameservers"}, {}, domainFact("nameservers", nameservers),
       {refresh(domain)}},
      {"lock", Managed(), Managed("  locked = false\n"), {"PUT", domain + "/lock"}, {},
       domainFact("locked", false), {refresh(domain)}},
      {"renewal", Managed(), Managed("  auto_renew = false\n"), {"PUT", domain + "/auto-renew"},
       {}, domainFact("auto_renew", false), {refresh(domain)}},
      {"DNS create", "", Record("r", "campaign", "198.51.100.1"), {"POST", zone},
       {{"campaign", "198.51.100.1", 1}}, nullptr,
       // The creation lists the zone once before it writes.
       {{"zone re-read", {"GET", zone, false, 1}, Step::kAfterWrite, true}, refresh(zone),
        key_check}},
      {"DNS update", Record("r", "campaign", "198.51.100.1"),
       Record("r", "campaign", "198.51.100.2"), {"PUT", zone + "/", true},
       {{"campaign", "198.51.100.1", 0}, {"campaign", "198.51.100.2", 1}}, nullptr,
       // The apply's refresh reads the zone before the change, and the change lists it again.
       {{"zone re-read", {"GET", zone, false, 2}, Step::kAfterWrite, true}, refresh(zone)}},
      {"DNS delete", Record("r", "campaign", "198.51.100.1") + Record("k", "kept", "198.51.100.3"),
       Record("k", "kept", "198.51.100.3"), {"DELETE", zone + "/", true},
       {{"campaign", "198.51.100.1", 0}, {"kept", "198.51.100.3", 1}}, nullptr, {refresh(zone)}},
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
  DoubleInterrupt,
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
    {Kind::Kill, "provider SIGKILL"},      {Kind::DoubleInterrupt, "double SIGINT"},
    {Kind::LostThen5xx, "lost, then 5xx"},
};

// The faults of a read that follows the write: its answer lost, errors the client repeats
// through, an answer past the exchange limit, and errors it gives up on.
constexpr KindInfo kStepKinds[] = {
    {Kind::DropAfter, "dropped"},        {Kind::ServerErrors, "5xx burst"},
    {Kind::RateLimited, "429 storm"},    {Kind::SlowAnswer, "answer > 60 s"},
    {Kind::LostThen5xx, "lost, then 5xx"},
};

bool Buys(const std::string& write) { return write == "purchase" || write == "registration"; }

// Only these writes are followed by a wait (for the server, the action, the domain).
bool Waits(const std::string& write) {
  return write == "purchase" || write == "registration" || write == "power action";
}

// A stop that takes the provider down with its answer unsaved: where money is spent, and where
// a lost answer leaves a record that nothing names.
bool Stoppable(const std::string& write) { return Buys(write) || write == "DNS create"; }

bool Stops(Kind k) {
  return k == Kind::Interrupt || k == Kind::Kill || k == Kind::DoubleInterrupt;
}

// The 5xx bursts run with the hosts' most detailed log, where every attempt and retry wait of
// the provider is, into a file of the workspace that the secret scan reads afterwards.
bool Traced(Kind k) { return k == Kind::ServerErrors; }
constexpr const char* kTraceLog = "trace.log";

struct Case {
  const Write* write;
  const Step* step;  // null: the write itself
  KindInfo kind;
  int attempt;  // 1: the first request; 2: a later one (for a stop: the wait after the write)

  std::string where() const { return step ? step->name : "write"; }
};

struct Outcome {
  bool ran = false;       // set up and the faulted apply ran
  bool injected = false;  // every injected fault was hit, where it was aimed
  int twice = 0, missing = 0, duplicated = 0, lost = 0, unsettled = 0;
  int mismatched = 0;     // the account differs from the settled configuration
  int dirty = 0;          // a successful apply whose next plan had changes
  int applies = 0;        // applies after the faulted one
  bool accepted = false;  // a stop: the write was made before the signal
  bool taken_over = false;  // a stop: a later apply took the earlier run's write over
  bool imported = false;    // a stop: the record was imported as a refused creation said
  bool untraced = false;    // run with TF_LOG=TRACE, but the log holds no request of the provider
  double seconds = 0;
  std::string note;
};

constexpr int kLostThen5xx = 6;

json Fault(const Target& t, json extra) {
  json f = {{"method", t.method}, {"path", t.path}, {"match", t.prefix ? "prefix" : "exact"},
            {"times", 1}};
  if (t.skip > 0) f["skip"] = t.skip;
  f.update(extra);
  return f;
}

// The faults of one kind aimed at `t`, in the order the emulator tries them: the first that
// matches a request is used up by it.
void AddKind(Kind kind, const Target& t, std::vector<json>& out) {
  switch (kind) {
    case Kind::DropAfter:
      out.push_back(Fault(t, {{"drop", true}}));
      break;
    case Kind::DropBefore:
      out.push_back(Fault(t, {{"status", 503}, {"code", "unavailable"}, {"drop", true}}));
      break;
    case Kind::ServerErrors:
      out.push_back(Fault(t, {{"status", 500}, {"code", "internal_error"}}));
      out.push_back(Fault(t, {{"status", 502}, {"body", "<html><h1>502 Bad Gateway</h1></html>"}}));
      out.push_back(Fault(t, {{"status", 503}, {"code", "unavailable"}, {"retry_after", 1}}));
      break;
    case Kind::RateLimited:
      out.push_back(Fault(t, {{"status", 429},
                              {"code", "rate_limited"},
                              {"message", "Too many requests."},
                              {"retry_after", 1},
                              {"times", 4}}));
      break;
    case Kind::SlowAnswer:
      // Carried out, then answered after the client's 60-second limit for one exchange.
      out.push_back(Fault(t, {{"delay_ms", 61000}}));
      break;
    case Kind::LostThen5xx:
      // Carried out with its answer lost, then 503 for more attempts than the client has left
      // (libcurl itself may resend once on the dropped connection): the client gives up
      // without knowing what it made. A write that needs no repeat leaves some unused.
      // With a skip, the requests let by pass both, so the 503s follow the lost one.
      out.push_back(Fault(t, {{"drop", true}}));
      out.push_back(Fault(t, {{"status", 503}, {"code", "unavailable"}, {"times", kLostThen5xx}}));
      break;
    case Kind::Interrupt:
    case Kind::Kill:
    case Kind::DoubleInterrupt:
      break;
  }
}

// The faults of one case that are in place before its apply.
std::vector<json> Faults(const Case& c) {
  const Write& w = *c.write;
  std::vector<json> out;
  if (c.step != nullptr) {
    // The write's answer is lost, so that the read that settles it follows.
    if (c.step->unclear) AddKind(Kind::DropAfter, w.target, out);
    if (c.step->when != Step::kAfterApply) AddKind(c.kind.kind, c.step->target, out);
    return out;
  }
  // A later attempt: the write's first request is refused with an answer that every request
  // is repeated after, even a creation without an idempotency key.
  if (c.attempt == 2) {
    out.push_back(
        Fault(w.target, {{"status", 429}, {"code", "rate_limited"}, {"message", "Slow down."},
                         {"retry_after", 1}}));
  }
  AddKind(c.kind.kind, w.target, out);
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
    const bool stops = Stops(c_.kind.kind);
    const bool delays = stops && c_.attempt == 2;
    emu_.emplace(delays ? std::vector<std::string>{} : std::vector<std::string>{"--no-delays"});
    if (emu_->URL().empty()) return Note("the emulator did not start");
    ws_.SetEnv("VALTORRA_API_URL", emu_->URL());
    if (Traced(c_.kind.kind)) {
      ws_.SetEnv("TF_LOG", "TRACE");
      ws_.SetEnv("TF_LOG_PATH", (ws_.Dir() / kTraceLog).string());
    }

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
    std::vector<int64_t> ids;  // of the faults aimed at this case's request
    if (stops) {
      succeeded = Interrupt();
    } else {
      for (const json& f : Faults(c_)) {
        const json added = emu_->AddFault(f);
        if (f["method"] == Aim().method && f["path"] == Aim().path)
          ids.push_back(added.value("id", int64_t{0}));
      }
      RunResult r = Apply();
      succeeded = r.exit_code == 0;
      Report("faulted apply", r);
      if (c_.step && c_.step->when == Step::kAfterApply) {
        std::vector<json> faults;
        AddKind(c_.kind.kind, c_.step->target, faults);
        for (const json& f : faults) ids.push_back(emu_->AddFault(f).value("id", int64_t{0}));
      }
    }
    out_.ran = true;
    // A creation without an idempotency key is never repeated within one apply, so the rest
    // of a burst meets the applies that follow.
    Settle(succeeded);
    if (!stops) {
      const json left = emu_->AdminGet("/_emulator/faults");
      out_.injected = left.is_array() && left.empty();
      // Enough of the 503s for one client call to give up is the fault: the attempts it had
      // left after the lost answer. A read is asked at most four times in all.
      const int used = c_.step ? 3 : c_.attempt == 1 ? 4 : 3;
      if (c_.kind.kind == Kind::LostThen5xx && left.is_array() && left.size() == 1 &&
          left[0].value("status", 0) == 503 && left[0].value("times", 0) <= kLostThen5xx - used)
        out_.injected = true;
      if (!out_.injected) Note("a fault was not hit: " + left.dump());
      if (out_.injected && c_.step) Landed(ids);
    }
    Check();
    // A log the scan reads must hold what the provider logs, or the scan proves nothing.
    if (Traced(c_.kind.kind) && ws_.ProviderLogLines(kTraceLog, "sending an API request").empty()) {
      out_.untraced = true;
      Note(std::string(kTraceLog) + " holds no request of the provider");
    }
  }

  // What this case's faults are aimed at.
  const Target& Aim() const { return c_.step ? c_.step->target : w_.target; }

  bool IsWrite(const json& request) const {
    const std::string path = request.value("path", "");
    return request.value("method", "") == w_.target.method &&
           (w_.target.prefix ? path.starts_with(w_.target.path) : path == w_.target.path);
  }

  // A step's fault must hit its request where the step is: after the write, or before it.
  void Landed(const std::vector<int64_t>& ids) {
    const json log = emu_->Requests();
    std::optional<size_t> write, hit;
    for (size_t i = 0; i < log.size(); ++i) {
      if (!write && IsWrite(log[i])) write = i;
      const int64_t fault = log[i].value("fault", int64_t{0});
      if (!hit && fault != 0 && std::ranges::find(ids, fault) != ids.end()) hit = i;
    }
    const bool before = c_.step->when == Step::kBeforeWrite;
    if (hit && write && (before ? *hit < *write : *hit > *write)) return;
    out_.injected = false;
    Note(std::string("the fault did not land ") + (before ? "before" : "after") + " the write");
    if (!verbose_) return;
    std::string requests;
    for (const json& r : log)
      requests += r.value("method", "") + " " + r.value("path", "") + " " +
                  std::to_string(r.value("status", 0)) + " fault " +
                  std::to_string(r.value("fault", int64_t{0})) + "\n";
    Say("---- requests of " + w_.name + " / " + c_.where() + ":\n" + requests);
  }

  void Report(const std::string& what, const RunResult& r) {
    if (!verbose_) return;
    Say("---- " + w_.name + " / " + c_.where() + " / " + c_.kind.name + " / attempt " +
        std::to_string(c_.attempt) + ": " + what + " exit " + std::to_string(r.exit_code) + "\n" +
        r.out + r.err);
  }

  void SetDelays(int ms) {
    emu_->AdminPut("/_emulator/settings", {{"provision_ms", ms},
                                           {"power_settle_ms", ms / 4},
                                           {"registration_ms", ms},
                                           {"action_ms", ms}});
  }

  // Applies until the plan is empty, at most five times. The plan right after a fault in the
  // refresh may fail without anything being wrong.
  void Settle(bool last_apply_succeeded) {
    constexpr int kMaxApplies = 5;
    const bool refresh_faulted = c_.step && c_.step->when == Step::kAfterApply;
    for (int i = 0;; ++i) {
      const int plan = Plan();
      if (plan == 0) return;
      if (last_apply_succeeded && (plan == 2 || !(refresh_faulted && i == 0))) {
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
      const std::string said = r.out + r.err;
      if (said.find("of an earlier run taken over") != std::string::npos) out_.taken_over = true;
      if (!last_apply_succeeded && Stops(c_.kind.kind)) ImportAsTold(said);
    }
  }

  // A record made by a provider stopped before it answered is in no state, and its creation is
  // then refused with the id to import it by: done here as the error tells the user.
  void ImportAsTold(const std::string& said) {
    static const std::regex told(R"(already holds this record, with id ([0-9a-z]+))");
    std::smatch m;
    if (w_.name != "DNS create" || !std::regex_search(said, m, told)) return;
    RunResult r = ws_.Tofu({"import", "-input=false", "-no-color", "valtorra_dns_record.r",
                            std::string(kDomain) + "/" + m[1].str()});
    Report("import", r);
    if (r.exit_code == 0) out_.imported = true;
  }

  // Whether the account holds what the write makes.
  bool Written(const json& a) const {
    if (w_.name == "purchase") return !a["purchases"].empty();
    if (w_.name == "registration") return !a["registrations"].empty();
    if (w_.name == "DNS create") return CountRecords(a, "campaign", "198.51.100.1") > 0;
    const json* s = FindServer(a, kServer);
    return s != nullptr && (*s)["power_state"] != "running";
  }

  // SIGINT to the host's process group, as a terminal's Ctrl-C sends it (once, or twice, which
  // makes the host exit at once), or SIGKILL to the provider alone, once the write is carried
  // out and the provider waits: for the answer (attempt 1, the answer held back) or for the
  // server, the action or the domain (attempt 2, the emulator's delays on). A killed provider
  // returns nothing, so nothing it made is saved.
  bool Interrupt() {
    std::function<bool(const json& log, const json& account)> ready;
    if (c_.attempt == 1) {
      emu_->AddFault(Fault(w_.target, {{"delay_ms", 5000}}));
      ready = [this](const json&, const json& a) { return Written(a); };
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
          if (IsWrite(r) && r.value("status", 0) < 300)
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
        // Read again: the write may have been made between the two reads above.
        out_.accepted = Written(emu_->EmulatorState());
        if (c_.kind.kind == Kind::Kill) {
          const int provider = e2e::ProviderProcessOf(pid);
          signalled = provider > 0 && ::kill(provider, SIGKILL) == 0;
        } else {
          signalled = ::kill(-pid, SIGINT) == 0;
          if (signalled && c_.kind.kind == Kind::DoubleInterrupt) {
            // The host takes the first as a request to stop gracefully, the second as one to
            // stop now: close together, as a user's two Ctrl-C, before the provider returns.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            signalled = ::kill(-pid, SIGINT) == 0;
          }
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
    std::map<std::string, std::pair<std::string, std::string>> record_ids;  // id -> name, value
    if (state.is_object() && state.contains("values")) {
      for (const json& r : state["values"]["root_module"].value("resources", json::array())) {
        const json& v = r["values"];
        if (r["type"] == "valtorra_vps" && v["server_id"].is_number())
          servers.insert(v["server_id"].get<int64_t>());
        if (r["type"] == "valtorra_domain" && v["id"].is_string())
          domains.insert(v["id"].get<std::string>());
        if (r["type"] == "valtorra_dns_record" && v["id"].is_string())
          record_ids[v["id"].get<std::string>()] = {v.value("name", ""), v.value("value", "")};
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
      for (const auto& [id, content] : record_ids) {
        const auto& [name, value] = content;
        // A record no longer configured may linger in the state after a failed deletion:
        // the plan's refresh drops it without an action, and the next apply saves that.
        const bool wanted = std::ranges::any_of(
            w_.records, [&](const ExpectedRecord& e) { return e.name == name && e.want > 0; });
        if (!wanted) continue;
        bool found = false;
        for (const json& r : (*d)["records"]) found = found || r.value("id", "") == id;
        // A change whose answer was lost and whose zone could not be read keeps the prior id
        // with the content sent; the next refresh takes the one record holding that content,
        // as it does after an unconfirmed creation, and a plan does not save what it read.
        const bool taken_by_content = CountRecords(account, name, value) == 1;
        if (!found && !taken_by_content) {
          ++out_.lost;
          Note("the state's record " + id + " is not in the zone");
        }
      }
    }
    if (w_.differs) {
      const bool wait_cut = Stops(c_.kind.kind) && c_.attempt == 2;
      if (std::string d = w_.differs(account, wait_cut); !d.empty()) {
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
  std::string only, step, kind;
};

bool Slow(const Case& c) { return c.kind.kind == Kind::SlowAnswer || Stops(c.kind.kind); }

// The steps of the reduced campaign: one fault for each kind of step, the one that takes the
// most of the provider's handling (a given-up read where a wait or a settling read can fail).
struct ReducedStep {
  const char* write;
  const char* step;
  Kind kind;
};
constexpr ReducedStep kReducedSteps[] = {
    {"purchase", "provisioning wait", Kind::LostThen5xx},
    {"purchase", "refresh", Kind::LostThen5xx},
    {"purchase", "key check", Kind::LostThen5xx},
    {"registration", "registration wait", Kind::LostThen5xx},
    {"power action", "action poll", Kind::ServerErrors},
    {"DNS create", "zone re-read", Kind::LostThen5xx},
    {"DNS update", "zone re-read", Kind::DropAfter},
};

std::vector<Case> Cases(const std::vector<Write>& writes, const Options& o) {
  std::vector<Case> out;
  for (const Write& w : writes) {
    if (!o.only.empty() && w.name != o.only) continue;
    if (o.step.empty() || o.step == "write") {
      for (const KindInfo& k : kKinds) {
        if (!o.kind.empty() && k.name != o.kind) continue;
        if (k.kind == Kind::Interrupt && !Waits(w.name)) continue;
        // Only what is paid for, or named by nothing else, is lost with a stopped provider's
        // answer.
        if ((k.kind == Kind::Kill || k.kind == Kind::DoubleInterrupt) && !Stoppable(w.name))
          continue;
        // A creation without a key is sent once: there is no attempt after the lost answer.
        if (k.kind == Kind::LostThen5xx && w.name == "DNS create") continue;
        for (int attempt : {1, 2}) {
          // A stop at the second point is in the wait after the write.
          if (Stops(k.kind) && attempt == 2 && !Waits(w.name)) continue;
          if (o.reduced) {
            // No 60-second answers: every other fault at the first attempt, and a lost answer
            // at a later one of the writes whose repeats carry an idempotency key.
            // The answer lost and then 5xx only where it is asked again (20 s later).
            // A killed provider at both points of the writes that pay; two interrupts at the
            // first.
            const bool keep =
                k.kind == Kind::Kill || (k.kind == Kind::DoubleInterrupt && attempt == 1) ||
                (k.kind != Kind::SlowAnswer && k.kind != Kind::DoubleInterrupt &&
                 (k.kind != Kind::LostThen5xx || Buys(w.name)) &&
                 (attempt == 1 || (k.kind == Kind::DropAfter && w.target.method == "POST" &&
                                   w.name != "DNS create")));
            if (!keep) continue;
          }
          out.push_back({&w, nullptr, k, attempt});
        }
      }
    }
    for (const Step& s : w.steps) {
      if (!o.step.empty() && s.name != o.step) continue;
      for (const KindInfo& k : kStepKinds) {
        if (!o.kind.empty() && k.name != o.kind) continue;
        if (o.reduced && std::ranges::none_of(kReducedSteps, [&](const ReducedStep& r) {
              return w.name == r.write && s.name == r.step && k.kind == r.kind;
            }))
          continue;
        out.push_back({&w, &s, k, 1});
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
                       r.unsettled || r.mismatched || r.dirty || r.untraced;
      char line[256];
      std::snprintf(line, sizeof line, "[%3d/%zu] %-13s %-17s %-16s attempt %d  %5.1fs  %s",
                    ++done, cases.size(), c.write->name.c_str(), c.where().c_str(), c.kind.name,
                    c.attempt, r.seconds, bad ? "FAULT" : "ok");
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

// Which counters a case can move: what is bought only where something is bought, records only
// where records are written, the account only where the write says what it must hold.
struct Movable {
  bool bought, records, account;
};

Movable CanMove(const Case& c) {
  return {Buys(c.write->name), !c.write->records.empty(), static_cast<bool>(c.write->differs)};
}

struct Row {
  int cases = 0, injected = 0, twice = 0, missing = 0, duplicated = 0, lost = 0, unsettled = 0,
      mismatched = 0, dirty = 0, failed = 0, applies = 0;
  int bought_cases = 0, record_cases = 0, account_cases = 0;  // the cases that can move them
  int accepted = 0, taken_over = 0, imported = 0;
  int traced = 0, untraced = 0;
  double seconds = 0;

  void Add(const Case& c, const Outcome& o) {
    const Movable m = CanMove(c);
    ++cases;
    injected += o.injected;
    bought_cases += m.bought;
    record_cases += m.records;
    account_cases += m.account;
    twice += o.twice;
    missing += o.missing;
    duplicated += o.duplicated;
    lost += o.lost;
    unsettled += o.unsettled;
    mismatched += o.mismatched;
    dirty += o.dirty;
    failed += !o.ran || !o.injected;
    accepted += o.accepted;
    taken_over += o.taken_over;
    imported += o.imported;
    traced += Traced(c.kind.kind);
    untraced += o.untraced;
    applies = std::max(applies, o.applies);
    seconds = std::max(seconds, o.seconds);
  }
};

// Rows keyed in the order their first case came.
template <typename Key>
Row& RowOf(std::vector<std::pair<Key, Row>>& rows, const Key& key) {
  auto it = std::ranges::find_if(rows, [&](const auto& r) { return r.first == key; });
  if (it == rows.end()) it = rows.insert(rows.end(), {key, Row{}});
  return it->second;
}

// The table per write, step and fault kind, the counters over all cases, and the stops of the
// writes whose answer a stopped provider loses; returns whether every counter is zero.
bool Table(const std::vector<Case>& cases, const std::vector<Outcome>& outcomes, double seconds) {
  using Key = std::array<std::string, 3>;
  std::vector<std::pair<Key, Row>> rows, stops;
  Row total;
  std::string slowest, most_applies;
  double slowest_s = -1;
  int most = -1;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Outcome& o = outcomes[i];
    RowOf(rows, Key{c.write->name, c.where(), c.kind.name}).Add(c, o);
    total.Add(c, o);
    if (Stops(c.kind.kind) && Stoppable(c.write->name))
      RowOf(stops, Key{c.write->name, c.kind.name, c.attempt == 1 ? "answer" : "wait"}).Add(c, o);
    const std::string name = c.write->name + ", " + c.where() + ", " + c.kind.name + ", attempt " +
                             std::to_string(c.attempt);
    if (o.seconds > slowest_s) slowest_s = o.seconds, slowest = name;
    if (o.applies > most) most = o.applies, most_applies = name;
  }
  std::string out =
      "\n| Write | Step | Fault | Injected | Bought twice | Missing from state | DNS duplicated | "
      "DNS lost | Never settled | Account differs | Changes after success | Max further "
      "applies | Slowest case |\n|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
  // A counter no case of the row can move is "-".
  auto cell = [](int count, int can) {
    return can == 0 ? std::string("-") : std::to_string(count);
  };
  for (const auto& [key, r] : rows) {
    out += "| " + key[0] + " | " + key[1] + " | " + key[2] + " | " + std::to_string(r.injected) +
           "/" + std::to_string(r.cases) + " | " + cell(r.twice, r.bought_cases) + " | " +
           cell(r.missing, r.bought_cases) + " | " + cell(r.duplicated, r.record_cases) + " | " +
           cell(r.lost, r.record_cases) + " | " + std::to_string(r.unsettled) + " | " +
           cell(r.mismatched, r.account_cases) + " | " + std::to_string(r.dirty) + " | " +
           std::to_string(r.applies) + " | " + std::to_string(static_cast<int>(r.seconds + 0.5)) +
           " s |\n";
  }
  out += "\n| Counter | Count | Over the cases that can move it |\n|---|---|---|\n";
  auto counter = [&](const std::string& what, int count, int can) {
    out += "| " + what + " | " + std::to_string(count) + " | " + std::to_string(can) + " |\n";
  };
  counter("faults not injected where aimed", total.failed, total.cases);
  counter("purchases or registrations made twice", total.twice, total.bought_cases);
  counter("bought servers or registered domains missing from the state", total.missing,
          total.bought_cases);
  counter("DNS records duplicated", total.duplicated, total.record_cases);
  counter("DNS records lost", total.lost, total.record_cases);
  counter("plans that never settled", total.unsettled, total.cases);
  counter("account different from the settled configuration", total.mismatched,
          total.account_cases);
  counter("a successful apply followed by a non-empty plan", total.dirty, total.cases);
  counter("TF_LOG=TRACE logs without the provider's requests", total.untraced, total.traced);
  if (!stops.empty()) {
    out += "\n| Stopped write | Stop | While waiting for | Cases | Made before the stop | Taken "
           "over by a later apply | Imported as the error said | Bought twice | Missing from "
           "state | DNS duplicated | Never settled |\n|---|---|---|---|---|---|---|---|---|---|---|"
           "\n";
    for (const auto& [key, r] : stops) {
      out += "| " + key[0] + " | " + key[1] + " | the " + key[2] + " | " + std::to_string(r.cases) +
             " | " + std::to_string(r.accepted) + " | " + std::to_string(r.taken_over) + " | " +
             std::to_string(r.imported) + " | " +
             cell(r.twice, r.bought_cases) + " | " + cell(r.missing, r.bought_cases) + " | " +
             cell(r.duplicated, r.record_cases) + " | " + std::to_string(r.unsettled) + " |\n";
    }
  }
  char tail[512];
  std::snprintf(tail, sizeof tail,
                "\n%d cases, %d faults injected, %.0f s in all; most further applies %d (%s); "
                "slowest case %.0f s (%s)\n",
                total.cases, total.injected, seconds, most, most_applies.c_str(), slowest_s,
                slowest.c_str());
  out += tail;
  Say(out);
  return total.twice == 0 && total.missing == 0 && total.duplicated == 0 && total.lost == 0 &&
         total.unsettled == 0 && total.mismatched == 0 && total.dirty == 0 && total.failed == 0 &&
         total.untraced == 0;
}

int Usage() {
  Say("usage: fault_campaign [--reduced] [--jobs N] [--slow-jobs N] [--only WRITE] [--step STEP] "
      "[--kind KIND] [--verbose]\n");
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
    } else if (a == "--jobs" || a == "--slow-jobs" || a == "--only" || a == "--step" ||
               a == "--kind") {
      auto v = value();
      if (!v) return Usage();
      if (a == "--jobs") o.jobs = std::atoi(v->c_str());
      else if (a == "--slow-jobs") o.slow_jobs = std::atoi(v->c_str());
      else if (a == "--only") o.only = *v;
      else if (a == "--step") o.step = *v;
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
