#include "common/log.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <thread>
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
  // Message and values go through JSONString (tested with it); here only
  // that a line break or a byte that is not UTF-8 cannot end or break a line.
  const std::string value = "two\nlines \xFF";
  const std::string want = "\"two\\nlines \\ufffd\"";
  std::string line =
      HCLogJSONWriter::Format(LogLevel::Info, "provider", FixedTime(), value, {{"v", value}});
  EXPECT_NE(line.find("\"@message\":" + want + ","), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(",\"v\":" + want + "}\n")) << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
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

TEST(LogScope, EachLineOfItsThreadCarriesItsFieldsWhileItLives) {
  std::vector<std::string> lines;
  HCLogJSONWriter w(LogLevel::Trace, [&](std::string_view l) { lines.emplace_back(l); },
                    "provider", FixedTime);
  const std::string prefix =
      "{\"@level\":\"debug\",\"@message\":\"m\",\"@module\":\"provider\","
      "\"@timestamp\":\"2024-03-05T07:08:09.012345Z\",\"k\":1";
  w.Write(LogLevel::Debug, "m", {{"k", 1}});
  {
    LogScope call({{"tf_rpc", "ReadDataSource"}, {"tf_data_source_type", "valtorra_x"}});
    w.Write(LogLevel::Debug, "m", {{"k", 1}});
    {
      LogScope inner(LogScopeFields{{"tf_rpc", "Inner"}});
      w.Write(LogLevel::Debug, "m", {{"k", 1}});
    }
    w.Write(LogLevel::Debug, "m", {{"k", 1}});
  }
  w.Write(LogLevel::Debug, "m", {{"k", 1}});
  const std::vector<std::string> want = {
      prefix + "}\n",
      prefix + ",\"tf_rpc\":\"ReadDataSource\",\"tf_data_source_type\":\"valtorra_x\"}\n",
      prefix + ",\"tf_rpc\":\"Inner\"}\n",
      prefix + ",\"tf_rpc\":\"ReadDataSource\",\"tf_data_source_type\":\"valtorra_x\"}\n",
      prefix + "}\n",
  };
  EXPECT_EQ(lines, want);
}

TEST(LogScope, CallsOnTwoThreadsAtOnceKeepTheirOwnFields) {
  std::vector<std::string> lines;  // the writer calls its sink under its lock
  HCLogJSONWriter w(LogLevel::Debug, [&](std::string_view l) { lines.emplace_back(l); });
  // The threads write in rounds, each round only once both scopes are open
  // and until both have written, so the two scopes are alive at every line.
  std::barrier both(2);
  auto call = [&](std::string id) {
    LogScope scope(LogScopeFields{{"tf_req_id", id}});
    for (int i = 0; i < 20; ++i) {
      both.arrive_and_wait();
      w.Write(LogLevel::Debug, "line", {{"writer", id}});
    }
    both.arrive_and_wait();
  };
  std::thread a(call, "a"), b(call, "b");
  a.join();
  b.join();
  ASSERT_EQ(lines.size(), 40u);
  for (const std::string& line : lines) {
    const bool fromA = line.find("\"writer\":\"a\"") != std::string::npos;
    EXPECT_TRUE(line.ends_with(fromA ? ",\"tf_req_id\":\"a\"}\n" : ",\"tf_req_id\":\"b\"}\n"))
        << line;
  }
}

TEST(NewRequestID, IsAFreshVersion4UUID) {
  const std::string a = NewRequestID(), b = NewRequestID();
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t i = 0; i < id.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(id[i], '-') << id;
      } else {
        EXPECT_NE(std::string_view("0123456789abcdef").find(id[i]), std::string_view::npos) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
  }
}

}  // namespace
}  // namespace common
