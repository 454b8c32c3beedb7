// What the request targets share: a quiet standard output, and the two small
// arguments of an encryption request as fuzz bytes: the flag byte (its lowest
// bit is drop_state; no byte means false) and the optional plaintext axis (no
// bytes means absent, else a little-endian int32 of up to four bytes).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace fuzz {

// Points descriptor 1 at /dev/null for the whole run: every encryption writes
// a sampling line there, which would otherwise dominate the run's time.
// libFuzzer reports on descriptor 2.
inline void silence_standard_output() {
  std::fflush(stdout);
  const int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) {
    dup2(null_fd, 1);
    close(null_fd);
  }
}

inline bool decode_flag(const std::string& bytes) {
  return !bytes.empty() && (static_cast<uint8_t>(bytes[0]) & 1) != 0;
}

inline std::optional<int32_t> decode_axis(const std::string& bytes) {
  if (bytes.empty()) return std::nullopt;
  uint32_t value = 0;
  for (size_t b = 0; b < 4 && b < bytes.size(); ++b) {
    value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[b])) << (8 * b);
  }
  return static_cast<int32_t>(value);
}

inline std::string encode_flag(bool drop_state) { return std::string(1, drop_state ? '\1' : '\0'); }

inline std::string encode_axis(std::optional<int32_t> axis) {
  if (!axis) return {};
  const auto value = static_cast<uint32_t>(*axis);
  std::string bytes;
  for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>((value >> (8 * b)) & 0xff));
  return bytes;
}

}  // namespace fuzz
