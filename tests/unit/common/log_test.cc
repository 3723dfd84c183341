#include "common/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace common {
namespace {

using std::chrono::system_clock;

// 2024-03-05T07:08:09.012345Z
system_clock::time_point FixedTime() {
  return system_clock::time_point(std::chrono::seconds(1709622489)) +
         std::chrono::microseconds(12345);
}

TEST(LogLevelFromEnv, ReadsTheLevelTheHostAsksOfProviders) {
  struct Case {
    const char* provider;
    const char* global;
    LogLevel want;
  };
  const Case cases[] = {
      {nullptr, nullptr, LogLevel::Off},
      {"", "", LogLevel::Off},
      {nullptr, "TRACE", LogLevel::Trace},
      {nullptr, "DEBUG", LogLevel::Debug},
      {nullptr, "debug", LogLevel::Debug},
      {nullptr, "Info", LogLevel::Info},
      {nullptr, "WARN", LogLevel::Warn},
      {nullptr, "ERROR", LogLevel::Error},
      {nullptr, "OFF", LogLevel::Off},
      {nullptr, "JSON", LogLevel::Trace},
      {nullptr, "verbose", LogLevel::Trace},  // a name the hosts do not know means everything
      {"INFO", "TRACE", LogLevel::Info},       // the provider's own setting wins
      {"OFF", "DEBUG", LogLevel::Off},
      {"", "WARN", LogLevel::Warn},  // an empty provider setting is no setting
      {"ERROR", nullptr, LogLevel::Error},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogLevelFromEnv(c.provider, c.global), c.want)
        << "TF_LOG_PROVIDER=" << (c.provider ? c.provider : "(unset)")
        << " TF_LOG=" << (c.global ? c.global : "(unset)");
  }
}

TEST(HCLogJSONWriter, WritesTheFieldsHostsReadAndTheValuesAsJSON) {
  std::string line = HCLogJSONWriter::Format(
      LogLevel::Debug, "provider", FixedTime(), "API exchange",
      {{"method", "GET"}, {"path", "/v1/token"}, {"status", 200}, {"simulated", false},
       {"attempt", int64_t{1}}});
  EXPECT_EQ(line,
            "{\"@level\":\"debug\",\"@message\":\"API exchange\",\"@module\":\"provider\","
            "\"@timestamp\":\"2024-03-05T07:08:09.012345Z\",\"method\":\"GET\","
            "\"path\":\"/v1/token\",\"status\":200,\"simulated\":false,\"attempt\":1}\n");
}

TEST(HCLogJSONWriter, NamesEachLevelAsHclogDoes) {
  const std::pair<LogLevel, std::string> cases[] = {
      {LogLevel::Trace, "trace"}, {LogLevel::Debug, "debug"}, {LogLevel::Info, "info"},
      {LogLevel::Warn, "warn"},   {LogLevel::Error, "error"},
  };
  for (const auto& [level, name] : cases) {
    std::string line = HCLogJSONWriter::Format(level, "provider", FixedTime(), "m", {});
    EXPECT_TRUE(line.starts_with("{\"@level\":\"" + name + "\",")) << line;
  }
}

TEST(HCLogJSONWriter, KeepsEachEntryOnOneLineOfValidJSON) {
  struct Case {
    std::string value;
    std::string want;  // the value as it appears on the line
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"two\nlines\r\n", "\"two\\nlines\\r\\n\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("nul\0byte", 8), "\"nul\\u0000byte\""},
      {"\x1b[31m", "\"\\u001b[31m\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"bad \xFF byte", "\"bad \\ufffd byte\""},
      {"cut \xE2\x82", "\"cut \\ufffd\\ufffd\""},
      {"overlong \xC0\xAF", "\"overlong \\ufffd\\ufffd\""},
      {"surrogate \xED\xA0\x80", "\"surrogate \\ufffd\\ufffd\\ufffd\""},
  };
  for (const Case& c : cases) {
    std::string line =
        HCLogJSONWriter::Format(LogLevel::Info, "provider", FixedTime(), c.value, {{"v", c.value}});
    EXPECT_NE(line.find("\"@message\":" + c.want + ","), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(",\"v\":" + c.want + "}\n")) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

TEST(HCLogJSONWriter, WritesTimestampsInUTCWithMicroseconds) {
  const std::pair<system_clock::time_point, std::string> cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
      {FixedTime(), "2024-03-05T07:08:09.012345Z"},
      {system_clock::time_point(std::chrono::seconds(1709622489)) +
           std::chrono::nanoseconds(999999999),
       "2024-03-05T07:08:09.999999Z"},
  };
  for (const auto& [when, want] : cases) {
    std::string line = HCLogJSONWriter::Format(LogLevel::Info, "provider", when, "m", {});
    EXPECT_NE(line.find("\"@timestamp\":\"" + want + "\""), std::string::npos) << line;
  }
}

TEST(HCLogJSONWriter, DropsLinesBelowItsLevel) {
  const LogLevel all[] = {LogLevel::Trace, LogLevel::Debug, LogLevel::Info, LogLevel::Warn,
                          LogLevel::Error};
  for (LogLevel writerLevel : {LogLevel::Trace, LogLevel::Debug, LogLevel::Info, LogLevel::Warn,
                               LogLevel::Error, LogLevel::Off}) {
    std::vector<std::string> lines;
    HCLogJSONWriter w(writerLevel, [&](std::string_view l) { lines.emplace_back(l); }, "provider",
                      FixedTime);
    for (LogLevel l : all) w.Write(l, LogLevelName(l), {});
    w.Write(LogLevel::Off, "never", {});
    std::vector<std::string> want;
    for (LogLevel l : all) {
      if (l >= writerLevel) {
        want.push_back(HCLogJSONWriter::Format(l, "provider", FixedTime(), LogLevelName(l), {}));
      }
    }
    EXPECT_EQ(lines, want) << "writer at " << LogLevelName(writerLevel);
  }
}

TEST(LoggerAt, GivesTheLoggerOnlyForTheLevelsItWrites) {
  std::vector<std::string> lines;
  HCLogJSONWriter w(LogLevel::Info, [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(LoggerAt(LogLevel::Error), nullptr) << "no logger is installed at first";

  SetLogger(&w);
  EXPECT_EQ(LoggerAt(LogLevel::Trace), nullptr);
  EXPECT_EQ(LoggerAt(LogLevel::Debug), nullptr);
  EXPECT_EQ(LoggerAt(LogLevel::Info), &w);
  EXPECT_EQ(LoggerAt(LogLevel::Warn), &w);
  EXPECT_EQ(LoggerAt(LogLevel::Error), &w);
  EXPECT_EQ(LoggerAt(LogLevel::Off), nullptr);

  SetLogger(nullptr);
  EXPECT_EQ(LoggerAt(LogLevel::Error), nullptr);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace common
