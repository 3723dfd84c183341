#include "tests/fuzz/json_object_line.h"

#include <cstddef>
#include <iterator>

#include <nlohmann/json.hpp>

namespace fuzz {
namespace {

// An iterator type of this file only, so that the parser instantiated for it
// is this file's uninstrumented copy and never the one the client links.
struct Byte {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p;
  reference operator*() const { return *p; }
  Byte& operator++() {
    ++p;
    return *this;
  }
  bool operator==(const Byte&) const = default;
};

}  // namespace

bool IsJSONObject(std::string_view line) {
  return line.starts_with('{') && nlohmann::json::accept(Byte{line.data()}, Byte{line.data() + line.size()});
}

}  // namespace fuzz
