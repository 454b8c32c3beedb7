// Writes the seed corpus of every fuzz target: small valid inputs, one file
// each, under <dir>/<target>/. Contexts come from the deterministic test
// context builder with small n, so one run of a target stays far below a
// millisecond. A target of several arguments takes join_arguments of them.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <ATen/ATen.h>

#include "context_utils/context.h"
#include "encryption_schemes/ciphertext.h"
#include "encryption_schemes/pt_shape.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/request_seeds.h"
#include "serialization/generic.pb.h"
#include "support/context_builder.h"

namespace {

namespace fs = std::filesystem;

// name becomes the file name inside the target's directory, and bytes are written to it as they
// stand.
struct Seed {
  std::string name;
  std::string bytes;
};

// Creates the directory and its parents if needed, and truncates any file of the same name, so a
// rerun overwrites its own seeds while files not in the list stay. Checking the stream after the
// write catches a failed open as well as a failed write. The error is thrown to main, which
// returns 1.
void write_seeds(const fs::path& dir, const std::vector<Seed>& seeds) {
  fs::create_directories(dir);
  for (const Seed& seed : seeds) {
    std::ofstream file(dir / seed.name, std::ios::binary | std::ios::trunc);
    file.write(seed.bytes.data(), static_cast<std::streamsize>(seed.bytes.size()));
    if (!file) throw std::runtime_error("cannot write " + (dir / seed.name).string());
  }
}

std::vector<Seed> context_seeds() {
  struct Case {
    const char* name;
    test_support::ContextOptions options;
  };
  // The six Case entries are value-initialized, so each one starts from default ContextOptions and
  // changes only the fields assigned below; cases[0] keeps every default.
  std::vector<Case> cases(6);
  cases[0] = {"ckks_n16_two_primes", {}};
  cases[1].name = "rbgv_n16_two_primes";
  cases[1].options.is_ckks = false;
  cases[2].name = "ckks_n8_one_prime";
  cases[2].options.n = 8;
  cases[2].options.num_primes = 1;
  cases[2].options.prime_bits = {40};
  cases[3].name = "rbgv_n4_three_primes";
  cases[3].options.is_ckks = false;
  cases[3].options.n = 4;
  cases[3].options.num_primes = 3;
  cases[4].name = "ckks_n2_no_permutations";
  cases[4].options.n = 2;
  cases[4].options.perm_rows = 0;
  cases[5].name = "rbgv_n8_noisy_three_digits";
  cases[5].options.is_ckks = false;
  cases[5].options.n = 8;
  cases[5].options.err_std = 3;
  cases[5].options.g_exp = 3;
  std::vector<Seed> seeds;
  for (const Case& c : cases) {
    // Even a single argument goes through join_arguments, matching the one-argument split that the
    // fuzz targets apply.
    seeds.push_back({c.name, fuzz::join_arguments({test_support::build_context_bytes(c.options)})});
  }
  return seeds;
}

// A holder of `type` with the given layout and raw element bytes.
std::string holder_bytes(morvane_proto::DataType type, const std::vector<int64_t>& sizes,
                         const std::vector<int64_t>& strides, const std::string& data) {
  // Sizes and strides are written as given, unchecked against the data length, so seeds can
  // describe transposed or broadcast layouts.
  morvane_proto::TensorHolder msg;
  msg.set_dtype(type);
  for (int64_t s : sizes) msg.add_sizes(s);
  for (int64_t s : strides) msg.add_strides(s);
  msg.set_data(data);
  return msg.SerializeAsString();
}

template <typename T>
std::string raw(const std::vector<T>& values) {
  std::string bytes(values.size() * sizeof(T), '\0');
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

std::vector<Seed> tensor_seeds() {
  const std::vector<int64_t> six = {1, -2, 3, INT64_MAX, INT64_MIN, 0};
  // With strides {1, 3}, element [i][j] of int64_transposed sits at offset i + 3j: [1][0] is -2
  // and [0][1] is INT64_MAX, the transpose of the row-major [2, 3]. Row stride 0 makes all three
  // broadcast rows read six[0..3]. bool_bytes holds 2 and 0xff to reach the nonzero-byte rule.
  // Each complex64 element is two floats, so four floats give two elements.
  const std::vector<Seed> seeds = {
      {"int64_row_major", test_support::int64_holder(six, {2, 3}).SerializeAsString()},
      {"int64_transposed", holder_bytes(morvane_proto::INT64, {3, 2}, {1, 3}, raw(six))},
      {"int64_broadcast_rows", holder_bytes(morvane_proto::INT64, {3, 4}, {0, 1}, raw(six))},
      {"int64_no_elements", holder_bytes(morvane_proto::INT64, {0, 4}, {4, 1}, "")},
      {"float_vector", holder_bytes(morvane_proto::FLOAT, {4}, {1}, raw<float>({0.5f, -1, 3e9f, 0}))},
      {"double_scalar", holder_bytes(morvane_proto::DOUBLE, {}, {}, raw<double>({2.25}))},
      {"int32_square", holder_bytes(morvane_proto::INT32, {2, 2}, {2, 1}, raw<int32_t>({7, -7, 0, 1}))},
      {"bool_bytes", holder_bytes(morvane_proto::BOOL, {5}, {1}, std::string("\0\1\2\0\xff", 5))},
      {"complex64_pair", holder_bytes(morvane_proto::COMPLEX_FLOAT, {2}, {1}, raw<float>({1, 2, 3, 4}))},
      {"complex128_row", holder_bytes(morvane_proto::COMPLEX_DOUBLE, {1, 2}, {2, 1},
                                      raw<double>({1, -1, 0.5, 8}))},
  };
  std::vector<Seed> joined;
  // Each holder becomes the single argument of its file.
  for (const Seed& seed : seeds) joined.push_back({seed.name, fuzz::join_arguments({seed.bytes})});
  return joined;
}

// Ciphertexts of both schemes over small contexts: residues i mod q_l in the
// [prefix, blocks, suffix, n, L] layout of the plaintext shape, with and
// without the state.
std::vector<Seed> ciphertext_seeds() {
  struct Case {
    const char* name;
    bool is_ckks;
    int n;
    int num_primes;
    std::vector<int64_t> external_shape;
    bool keep_state;
  };
  const std::vector<Case> cases = {
      {"ckks_n8_two_primes_with_state", true, 8, 2, {3, 5}, true},
      {"ckks_n4_one_prime_without_state", true, 4, 1, {2}, false},
      {"rbgv_n8_two_primes_with_state", false, 8, 2, {2, 9}, true},
      {"rbgv_n4_three_primes_without_state", false, 4, 3, {1, 2, 3}, false},
  };
  std::vector<Seed> seeds;
  for (const Case& c : cases) {
    test_support::ContextOptions options;
    options.is_ckks = c.is_ckks;
    options.n = c.n;
    options.num_primes = c.num_primes;
    const context_utils::Context context(test_support::build_context_bytes(options));
    // CKKS gets n / 2 slots and RBGV gets n.
    const encryption_schemes::PtShape shape(c.is_ckks ? c.n / 2 : c.n, c.external_shape);
    // All but the last entry of the internal shape, followed by n and the prime count, which gives
    // the [prefix, blocks, suffix, n, L] layout.
    std::vector<int64_t> sizes(shape.internal_shape.begin(), shape.internal_shape.end() - 1);
    sizes.push_back(c.n);
    sizes.push_back(c.num_primes);
    int64_t count = 1;
    for (int64_t size : sizes) count *= size;
    const at::Tensor primes = context.init_state.mod_state.active_q_list;
    // active_q_list broadcasts along the last axis of length num_primes, so element i in column l
    // becomes i mod q_l.
    const at::Tensor a = at::remainder(at::arange(count, at::kLong).reshape(sizes), primes);
    // b is a fixed function of a, so the seeds come out the same on every run without any
    // sampling.
    const at::Tensor b = at::remainder(a * 3 + 1, primes);
    std::string bytes;
    if (c.is_ckks) {
      // CKKS takes the builder's pt_scale as a one-entry scale list; RBGV takes a correction
      // factor of 1.
      encryption_schemes::CKKS_Ciphertext ct(a, b, shape, context.init_state,
                                             {static_cast<double>(options.pt_scale)});
      // Cases marked without state drop it before serializing, so both forms of the message are
      // seeded.
      if (!c.keep_state) ct.reset_state();
      bytes = ct.to_proto().SerializeAsString();
    } else {
      encryption_schemes::RBGV_Ciphertext ct(a, b, shape, context.init_state, 1);
      if (!c.keep_state) ct.reset_state();
      bytes = ct.to_proto().SerializeAsString();
    }
    seeds.push_back({c.name, fuzz::join_arguments({bytes})});
  }
  return seeds;
}

}  // namespace

// Exits with 2 on wrong usage and 1 on any exception. The context, tensor and ciphertext corpora
// are written before request_seeds runs, so a refused request seed leaves those three directories
// written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: write_fuzz_seeds DIR\n";
    return 2;
  }
  try {
    const fs::path root = argv[1];
    write_seeds(root / "context_fuzzer", context_seeds());
    write_seeds(root / "tensor_fuzzer", tensor_seeds());
    write_seeds(root / "ciphertext_fuzzer", ciphertext_seeds());
    for (const auto& [target, seeds] : fuzz::request_seeds()) {
      std::vector<Seed> written;
      for (const auto& [name, bytes] : seeds) written.push_back({name, bytes});
      write_seeds(root / target, written);
    }
  } catch (const std::exception& error) {
    std::cerr << "write_fuzz_seeds: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
