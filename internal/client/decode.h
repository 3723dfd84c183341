// JSON reading shared by the client core and the endpoint records: the zero
// value for absent or null members, std::optional for nullable ones, and an
// error for a member of the wrong JSON type. Internal to the client.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/client/client.h"

namespace client {

using json = nlohmann::json;

// Parses `text`, one JSON value with only white space around it; nullopt when
// it is not that (a NUL byte or more text after the value included) or nests
// deeper than the client will follow (deep documents would exhaust the stack of
// recursive copies).
std::optional<json> ParseJSON(std::string_view text);

// The exact text of member `key` of the JSON object `object` (already known to
// be valid JSON); the last one when the key repeats, nullopt when absent.
std::optional<std::string_view> RawMember(std::string_view object, std::string_view key);

// A decoding failure at a path inside the decoded value ("prices[1].price").
Error DecodeError(std::string path, std::string problem);
// `err` as a failure at member `name` / element `index` of the enclosing value.
Error AtMember(std::string_view name, const Error& err);
Error AtIndex(size_t index, const Error& err);
// "want <want>, got <type of j>".
Error WrongType(const json& j, std::string_view want);

Error Read(const json& j, std::string& out);
Error Read(const json& j, int64_t& out);
Error Read(const json& j, double& out);
Error Read(const json& j, bool& out);
Error Read(const json& j, json& out);
template <class T>
Error Read(const json& j, std::optional<T>& out);
template <class T>
Error Read(const json& j, std::vector<T>& out);
template <class T>
Error Read(const json& j, std::map<std::string, T>& out);

template <class T>
struct Field {
  std::string_view name;
  T& out;
};
template <class T>
Field<T> F(std::string_view name, T& out) {
  return {name, out};
}

template <class T>
Error ReadMember(const json& j, const Field<T>& f) {
  auto it = j.find(f.name);
  if (it == j.end()) return nullptr;
  if (Error err = Read(*it, f.out)) return AtMember(f.name, err);
  return nullptr;
}

// Reads the named members of an object; null leaves every field as it is.
template <class... T>
Error Fields(const json& j, const Field<T>&... fields) {
  if (j.is_null()) return nullptr;
  if (!j.is_object()) return WrongType(j, "an object");
  Error err;
  ((err = err ? err : ReadMember(j, fields)), ...);
  return err;
}

template <class T>
Error Read(const json& j, std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
    return nullptr;
  }
  T v{};
  if (Error err = Read(j, v)) return err;
  out = std::move(v);
  return nullptr;
}

template <class T>
Error Read(const json& j, std::vector<T>& out) {
  out.clear();
  if (j.is_null()) return nullptr;
  if (!j.is_array()) return WrongType(j, "an array");
  out.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    T v{};
    if (Error err = Read(j[i], v)) return AtIndex(i, err);
    out.push_back(std::move(v));
  }
  return nullptr;
}

template <class T>
Error Read(const json& j, std::map<std::string, T>& out) {
  out.clear();
  if (j.is_null()) return nullptr;
  if (!j.is_object()) return WrongType(j, "an object");
  for (const auto& [k, v] : j.items()) {
    T value{};
    if (Error err = Read(v, value)) return AtMember(k, err);
    out[k] = std::move(value);
  }
  return nullptr;
}

// A sink that decodes an answer's data into `out`. Each answer decodes into
// a fresh record, and `out` takes it only when the whole of it decoded, so a
// retried answer keeps nothing of a failed attempt's.
template <class T>
DataSink Into(T& out) {
  return [&out](const RawJSON& data) -> Error {
    T fresh{};
    if (Error err = Read(*data.value, fresh)) return err;
    out = std::move(fresh);
    return nullptr;
  };
}

}  // namespace client
