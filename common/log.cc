#include "common/log.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace common {
namespace {

std::atomic<Logger*> gLogger{nullptr};
// The installed logger's level, kept apart so that a disabled level is
// decided without touching the logger.
std::atomic<int> gLevel{static_cast<int>(LogLevel::Off)};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t UTF8Length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not text.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// A JSON string; bytes that are not UTF-8 become U+FFFD, so the line stays
// one the host can parse whatever a value holds.
void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
      continue;
    }
    size_t n = UTF8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
}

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

HCLogJSONWriter::HCLogJSONWriter(LogLevel level, Sink sink, std::string module, WallClock now)
    : level_(level), sink_(std::move(sink)), module_(std::move(module)), now_(std::move(now)) {}

void HCLogJSONWriter::Write(LogLevel level, std::string_view message,
                            std::initializer_list<LogField> fields) {
  if (level == LogLevel::Off || level < level_) return;
  std::string line = Format(level, module_, now_(), message, fields);
  std::lock_guard lock(mu_);
  sink_(line);
}

std::string HCLogJSONWriter::Format(LogLevel level, std::string_view module,
                                    std::chrono::system_clock::time_point when,
                                    std::string_view message,
                                    std::initializer_list<LogField> fields) {
  std::string out;
  out.reserve(128 + message.size() + 32 * fields.size());
  out += "{\"@level\":";
  AppendQuoted(out, LogLevelName(level));
  out += ",\"@message\":";
  AppendQuoted(out, message);
  out += ",\"@module\":";
  AppendQuoted(out, module);
  out += ",\"@timestamp\":\"";
  AppendTimestamp(out, when);
  out += '"';
  for (const LogField& f : fields) {
    out += ',';
    AppendQuoted(out, f.key);
    out += ':';
    if (const auto* s = std::get_if<std::string_view>(&f.value)) {
      AppendQuoted(out, *s);
    } else if (const auto* i = std::get_if<int64_t>(&f.value)) {
      out += std::to_string(*i);
    } else {
      out += std::get<bool>(f.value) ? "true" : "false";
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
