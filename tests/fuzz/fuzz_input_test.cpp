// The argument split of the fuzz targets: seeds made with join_arguments come
// apart into the same arguments, and any byte string gives exactly the asked
// number of arguments, however it is cut.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"

namespace {

std::vector<std::string> split(const std::string& bytes, size_t count) {
  return fuzz::split_arguments(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), count);
}

TEST(FuzzInput, JoinedArgumentsSplitBack) {
  const std::vector<std::vector<std::string>> cases = {
      {""},
      {"one argument, taken whole"},
      {"", ""},
      {std::string("\0\1\2", 3), "tail"},
      {"context", "", std::string(300, 'k'), "plaintext", std::string(1, '\xff')},
  };
  for (const auto& arguments : cases) {
    EXPECT_EQ(split(fuzz::join_arguments(arguments), arguments.size()), arguments);
  }
}

TEST(FuzzInput, ShortInputsGiveEmptyOrTruncatedArguments) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"empty_input", "", {"", "", ""}},
      {"length_cut_short", std::string("\5\0", 2), {"", "", ""}},
      {"length_past_the_end", std::string("\xff\0\0\0abc", 7), {"abc", "", ""}},
      {"last_takes_the_rest", std::string("\1\0\0\0a\0\0\0\0rest", 13), {"a", "", "rest"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split(c.bytes, 3), c.expected) << c.name;
  }
}

}  // namespace
