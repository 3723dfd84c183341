#include "common/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <random>

#include "common/json.h"
#include "common/unicode.h"

namespace common {
namespace {

std::atomic<Logger*> gLogger{nullptr};
// The installed logger's level, kept apart so that a disabled level is
// decided without touching the logger.
std::atomic<int> gLevel{static_cast<int>(LogLevel::Off)};

thread_local const LogScope* tScope = nullptr;

// hclog's JSON time: UTC, microseconds, "2006-01-02T15:04:05.000000Z".
void AppendTimestamp(std::string& out, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(when.time_since_epoch()).count();
  int64_t secs = us / 1000000;
  int64_t frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[40];
  size_t len = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  out.append(buf, len);
  char fracBuf[16];
  int n = std::snprintf(fracBuf, sizeof fracBuf, ".%06lldZ", static_cast<long long>(frac));
  out.append(fracBuf, static_cast<size_t>(n));
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "trace";
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
    case LogLevel::Off: return "off";
  }
  return "off";
}

LogLevel LogLevelFromEnv(const char* tfLogProvider, const char* tfLog) {
  std::string_view v = (tfLogProvider != nullptr && *tfLogProvider != '\0') ? tfLogProvider
                       : tfLog != nullptr                                   ? tfLog
                                                                            : "";
  if (v.empty()) return LogLevel::Off;
  static constexpr LogLevel kLevels[] = {LogLevel::Trace, LogLevel::Debug, LogLevel::Info,
                                         LogLevel::Warn, LogLevel::Error, LogLevel::Off};
  for (LogLevel l : kLevels) {
    if (EqualFold(v, LogLevelName(l))) return l;
  }
  // "JSON" and any value the hosts do not know mean everything.
  return LogLevel::Trace;
}

void SetLogger(Logger* logger) {
  gLogger.store(logger, std::memory_order_release);
  gLevel.store(static_cast<int>(logger != nullptr ? logger->Level() : LogLevel::Off),
               std::memory_order_release);
}

Logger* LoggerAt(LogLevel level) {
  if (level == LogLevel::Off ||
      static_cast<int>(level) < gLevel.load(std::memory_order_acquire)) {
    return nullptr;
  }
  return gLogger.load(std::memory_order_acquire);
}

LogScope::LogScope(LogScopeFields fields) : fields_(std::move(fields)), outer_(tScope) {
  tScope = this;
}

LogScope::~LogScope() { tScope = outer_; }

const LogScope* LogScope::Current() { return tScope; }

std::string NewRequestID() {
  // Ids only tell calls apart in a log: a generator per thread seeded from
  // the system's randomness is enough, and needs no lock.
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }()};
  const uint64_t hi = gen(), lo = gen();
  uint8_t b[16];
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

HCLogJSONWriter::HCLogJSONWriter(LogLevel level, Sink sink, std::string module, WallClock now)
    : level_(level), sink_(std::move(sink)), module_(std::move(module)), now_(std::move(now)) {}

void HCLogJSONWriter::Write(LogLevel level, std::string_view message,
                            std::span<const LogField> fields) {
  if (level == LogLevel::Off || level < level_) return;
  std::string line = Format(level, module_, now_(), message, fields, LogScope::Current());
  std::lock_guard lock(mu_);
  sink_(line);
}

std::string HCLogJSONWriter::Format(LogLevel level, std::string_view module,
                                    std::chrono::system_clock::time_point when,
                                    std::string_view message,
                                    std::span<const LogField> fields,
                                    const LogScope* scope) {
  std::string out;
  out.reserve(128 + message.size() + 32 * fields.size());
  out += "{\"@level\":";
  AppendJSONString(out, LogLevelName(level));
  out += ",\"@message\":";
  AppendJSONString(out, message);
  out += ",\"@module\":";
  AppendJSONString(out, module);
  out += ",\"@timestamp\":\"";
  AppendTimestamp(out, when);
  out += '"';
  for (const LogField& f : fields) {
    out += ',';
    AppendJSONString(out, f.key);
    out += ':';
    if (const auto* s = std::get_if<std::string_view>(&f.value)) {
      AppendJSONString(out, *s);
    } else if (const auto* i = std::get_if<int64_t>(&f.value)) {
      out += std::to_string(*i);
    } else {
      out += std::get<bool>(f.value) ? "true" : "false";
    }
  }
  if (scope != nullptr) {
    for (const auto& [key, value] : scope->Fields()) {
      out += ',';
      AppendJSONString(out, key);
      out += ':';
      AppendJSONString(out, value);
    }
  }
  out += "}\n";
  return out;
}

HCLogJSONWriter::Sink StderrSink() {
  return [](std::string_view line) {
    while (!line.empty()) {
      ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // a log that cannot be written is not worth failing for
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  };
}

}  // namespace common
