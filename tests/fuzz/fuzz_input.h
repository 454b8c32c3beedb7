// One fuzz input as the byte-string arguments of a call, and back. Every
// argument but the last is a 4-byte little-endian length followed by that many
// bytes (fewer when the input ends first); the last argument is all that
// remains. A one-argument call therefore takes the input unchanged, and a seed
// for an n-argument call is join_arguments of n valid byte strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <c10/util/Exception.h>

namespace fuzz {

// Exactly `count` (>= 1) arguments; missing ones are empty.
inline std::vector<std::string> split_arguments(const uint8_t* data, size_t size, size_t count) {
  std::vector<std::string> arguments;
  arguments.reserve(count);
  size_t at = 0;
  for (size_t i = 0; i + 1 < count; ++i) {
    uint32_t length = 0;
    for (size_t b = 0; b < 4 && at < size; ++b, ++at) {
      length |= static_cast<uint32_t>(data[at]) << (8 * b);
    }
    const size_t taken = length < size - at ? length : size - at;
    arguments.emplace_back(reinterpret_cast<const char*>(data) + at, taken);
    at += taken;
  }
  arguments.emplace_back(reinterpret_cast<const char*>(data) + at, size - at);
  return arguments;
}

// The input that split_arguments(.., arguments.size()) takes apart into `arguments`.
inline std::string join_arguments(const std::vector<std::string>& arguments) {
  std::string joined;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i + 1 < arguments.size()) {
      const auto length = static_cast<uint32_t>(arguments[i].size());
      for (int b = 0; b < 4; ++b) joined.push_back(static_cast<char>((length >> (8 * b)) & 0xff));
    }
    joined += arguments[i];
  }
  return joined;
}

// Runs `call`. The errors that reach Python as ValueError, IndexError or
// RuntimeError are a clean refusal of bad bytes and end the run quietly; any
// other exception escapes, and libFuzzer reports it.
template <typename Call>
void expect_clean_errors(Call&& call) {
  try {
    call();
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  } catch (const std::runtime_error&) {
  } catch (const c10::Error&) {
  }
}

// A property the target checks on every input; a failure is a finding.
inline void require(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "fuzz property failed: %s\n", what);
    std::abort();
  }
}

}  // namespace fuzz
