// The API keys the tests use, and what marks them. Every key ends in a suffix
// that no output has any other reason to hold, so the scan of the test output
// (tests/secret_scan) never takes an ordinary text for a leaked key.
#pragma once

#include <string>
#include <string_view>

namespace testkeys {

inline constexpr std::string_view kSuffix = "_Zq7wK3xv";

// The distinctive twin of a key the emulator seeds ("vt_live_demo"): the
// harness gives it the same permissions and limits.
inline std::string Twin(std::string_view seeded) {
  return std::string(seeded) + std::string(kSuffix);
}

// Production and sandbox keys of the unit tests, which talk to scripted servers.
inline const std::string kUnitLive = "vt_live_unit" + std::string(kSuffix);
inline const std::string kUnitSandbox = "vt_test_unit" + std::string(kSuffix);

}  // namespace testkeys
