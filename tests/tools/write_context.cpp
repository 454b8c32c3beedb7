// Writes a serialized deterministic test context, for the Python tests and the
// example. Without --out (or with --out -) the bytes go to standard output.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/context_builder.h"

namespace {

// The defaults listed here are text only; the values themselves come from ContextOptions.
const char* kUsage =
    "usage: write_context [--scheme ckks|rbgv] [--n N] [--primes L] [--prime-bits B1,B2,...]\n"
    "                     [--err-std S] [--pt-scale P] [--g-exp G] [--g-base-bits B]\n"
    "                     [--perm-rows R] [--t T] [--out PATH]\n"
    "defaults: ckks, n 16, 2 primes of 60 and 31 bits, err-std 0, pt-scale 2^20,\n"
    "          g-exp 2, g-base-bits 20, perm-rows 3, t 65537, standard output\n";

// std::stoll skips leading whitespace, but used must cover the whole text, so '12x', '12 ' and the
// empty string are refused.
int64_t parse_integer(const std::string& flag, const std::string& text) {
  size_t used = 0;
  int64_t value = 0;
  try {
    value = std::stoll(text, &used, 10);
  } catch (const std::exception&) {
    // Out-of-range and non-numeric text both map to used 0 and the same message.
    used = 0;
  }
  if (used == 0 || used != text.size()) {
    throw std::invalid_argument(flag + " takes an integer, not '" + text + "'");
  }
  return value;
}

// Values outside the 32-bit range are refused instead of being narrowed.
int parse_int(const std::string& flag, const std::string& text) {
  const int64_t value = parse_integer(flag, text);
  if (value < INT32_MIN || value > INT32_MAX) throw std::invalid_argument(flag + " is out of range");
  return static_cast<int>(value);
}

// Splits on commas with each piece parsed as an int: '60,31' gives {60, 31}, while an empty text,
// a doubled comma or a trailing comma give an empty piece and are refused.
std::vector<int> parse_bits(const std::string& text) {
  std::vector<int> bits;
  size_t start = 0;
  // After the last piece start becomes size + 1, which ends the loop.
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    const size_t end = comma == std::string::npos ? text.size() : comma;
    bits.push_back(parse_int("--prime-bits", text.substr(start, end - start)));
    start = end + 1;
  }
  return bits;
}

}  // namespace

int main(int argc, char** argv) {
  test_support::ContextOptions options;
  std::string out = "-";
  bool primes_given = false;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string flag = argv[i];
      // --help prints usage and exits 0 only if no earlier flag has already failed; later flags
      // override earlier ones.
      if (flag == "--help" || flag == "-h") {
        std::cout << kUsage;
        return 0;
      }
      // Every other flag takes the next argument as its value, even one that starts with dashes.
      if (i + 1 >= argc) throw std::invalid_argument(flag + " needs a value");
      const std::string value = argv[++i];
      if (flag == "--scheme") {
        if (value != "ckks" && value != "rbgv") throw std::invalid_argument("--scheme is ckks or rbgv");
        options.is_ckks = value == "ckks";
      } else if (flag == "--n") {
        options.n = parse_int(flag, value);
      } else if (flag == "--primes") {
        options.num_primes = parse_int(flag, value);
        primes_given = true;
      } else if (flag == "--prime-bits") {
        options.prime_bits = parse_bits(value);
      } else if (flag == "--err-std") {
        options.err_std = parse_int(flag, value);
      } else if (flag == "--pt-scale") {
        options.pt_scale = parse_integer(flag, value);
      } else if (flag == "--g-exp") {
        options.g_exp = parse_int(flag, value);
      } else if (flag == "--g-base-bits") {
        options.g_base_bits = parse_int(flag, value);
      } else if (flag == "--perm-rows") {
        options.perm_rows = parse_int(flag, value);
      } else if (flag == "--t") {
        options.t = parse_integer(flag, value);
      } else if (flag == "--out") {
        out = value;
      } else {
        throw std::invalid_argument("unknown option " + flag);
      }
    }
    // A list of sizes alone says how many primes there are.
    if (!primes_given && !options.prime_bits.empty()) {
      // An explicit --primes takes precedence over the count of --prime-bits entries.
      options.num_primes = static_cast<int>(options.prime_bits.size());
    }
    const std::string bytes = test_support::build_context_bytes(options);
    if (out == "-") {
      std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      std::cout.flush();
      if (!std::cout) throw std::runtime_error("cannot write to standard output");
    } else {
      std::ofstream file(out, std::ios::binary | std::ios::trunc);
      file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      // Closing before the check makes a failed flush count as a write error.
      file.close();
      if (!file) throw std::runtime_error("cannot write " + out);
    }
  } catch (const std::invalid_argument& error) {
    // Bad arguments exit with code 2 and the usage text; other errors, including build failures,
    // exit with 1.
    std::cerr << "write_context: " << error.what() << "\n" << kUsage;
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "write_context: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
