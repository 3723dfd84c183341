// Logs only when the host asks: Terraform and OpenTofu set TF_LOG or
// TF_LOG_PROVIDER, read each line the plugin writes to stderr, and take the
// lines in hclog's JSON form as structured entries of their own log. Without
// either variable no logger is installed and nothing is written.
//
// Code that logs asks for the logger at a level first, so a line that would
// be dropped costs one atomic load and builds nothing:
//
//   if (common::Logger* log = common::LoggerAt(common::LogLevel::Debug))
//     log->Write(common::LogLevel::Debug, "message", {{"key", value}});
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace common {

enum class LogLevel { Trace, Debug, Info, Warn, Error, Off };

// hclog's name of a level: "trace", "debug", "info", "warn", "error", "off".
std::string_view LogLevelName(LogLevel level);

// The level a host asks of its providers: TF_LOG_PROVIDER when set and not
// empty, else TF_LOG. "JSON" means trace and a value that names no level
// also means trace, as the hosts read them; neither set (or "OFF") is Off.
LogLevel LogLevelFromEnv(const char* tfLogProvider, const char* tfLog);

// One key and value of a log line. A string value is only viewed: it must
// outlive the Write call.
struct LogField {
  std::string_view key;
  std::variant<std::string_view, int64_t, bool> value;

  LogField(std::string_view k, std::string_view v) : key(k), value(v) {}
  LogField(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
  LogField(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
  LogField(std::string_view k, bool v) : key(k), value(v) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  LogField(std::string_view k, T v) : key(k), value(static_cast<int64_t>(v)) {}
};

class Logger {
 public:
  virtual ~Logger() = default;
  // The least severe level written; lines below it are dropped.
  virtual LogLevel Level() const = 0;
  virtual void Write(LogLevel level, std::string_view message,
                     std::span<const LogField> fields) = 0;
  void Write(LogLevel level, std::string_view message, std::initializer_list<LogField> fields) {
    Write(level, message, std::span(fields.begin(), fields.size()));
  }
};

// Installs the process's logger (null: none). Set once at start-up, before
// any thread logs; `logger` must outlive every later LoggerAt.
void SetLogger(Logger* logger);

// The installed logger when it writes lines of `level`, else null.
Logger* LoggerAt(LogLevel level);

using LogScopeFields = std::vector<std::pair<std::string, std::string>>;

// The fields of what this thread is doing for whom: while a scope lives, each
// line the writer writes on its thread carries them after its own. The
// serving layer opens one per call, and a call runs on one thread, so lines
// of calls served at the same time keep apart. An inner scope stands in for
// the outer one until it ends.
class LogScope {
 public:
  explicit LogScope(LogScopeFields fields);
  ~LogScope();
  LogScope(const LogScope&) = delete;
  LogScope& operator=(const LogScope&) = delete;

  const LogScopeFields& Fields() const { return fields_; }
  // This thread's innermost scope, or null.
  static const LogScope* Current();

 private:
  LogScopeFields fields_;
  const LogScope* outer_;
};

// A fresh random (version 4) UUID, in its 36-character text form.
std::string NewRequestID();

// Writes each line as hclog's JSON form, one object a line:
// {"@level":"debug","@message":"...","@module":"provider","@timestamp":"...",key:value...}
// followed by the fields of the writing thread's LogScope. Lines below `level`
// are dropped. Safe for concurrent use: a line goes to the sink whole.
class HCLogJSONWriter : public Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  HCLogJSONWriter(LogLevel level, Sink sink, std::string module = "provider",
                  WallClock now = std::chrono::system_clock::now);

  LogLevel Level() const override { return level_; }
  using Logger::Write;
  void Write(LogLevel level, std::string_view message,
             std::span<const LogField> fields) override;

  // The line for one entry, with its final line break; `scope`'s fields follow
  // the entry's own.
  static std::string Format(LogLevel level, std::string_view module,
                            std::chrono::system_clock::time_point when, std::string_view message,
                            std::span<const LogField> fields,
                            const LogScope* scope = nullptr);
  static std::string Format(LogLevel level, std::string_view module,
                            std::chrono::system_clock::time_point when, std::string_view message,
                            std::initializer_list<LogField> fields,
                            const LogScope* scope = nullptr) {
    return Format(level, module, when, message, std::span(fields.begin(), fields.size()), scope);
  }

 private:
  LogLevel level_;
  Sink sink_;
  std::string module_;
  WallClock now_;
  std::mutex mu_;
};

// A sink that writes to standard error with write(2), retrying short writes.
HCLogJSONWriter::Sink StderrSink();

}  // namespace common
