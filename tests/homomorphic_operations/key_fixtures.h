// Shared fixtures of the key-generation tests: computation descriptions that
// list key types, small test contexts, the expected sampling lines and the
// field numbers of a serialized message.
#pragma once

#include <ATen/ATen.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "serialization/generic.pb.h"
#include "serialization/hom_op.pb.h"
#include "support/context_builder.h"

namespace key_fixtures {

using test_support::ContextOptions;

inline const std::string kSamplingLine = "AbstractEncryptionScheme::_sample_randomness\n";
constexpr int kBase = morvane_proto::BASE_KEY;
constexpr int kFull = morvane_proto::FULL_KEY;
constexpr int kIdentity = morvane_proto::IDENTITY_KEY;
constexpr int kSquare = morvane_proto::SQUARE_KEY;

// A serialized computation description that lists these key types.
inline std::string description(const std::vector<int>& key_types) {
  morvane_proto::QueryClientSequentialHomOp msg;
  for (int t : key_types) msg.add_key_types(static_cast<morvane_proto::AuxKeyType>(t));
  return msg.SerializeAsString();
}

// A CKKS or RBGV test context of n = 16 with the given table rows, noise,
// primes and gadget digits.
inline ContextOptions options_for(bool is_ckks, int perm_rows = 3, int err_std = 0,
                                  int num_primes = 2, int g_exp = 2) {
  ContextOptions options;
  options.is_ckks = is_ckks;
  options.n = 16;
  options.perm_rows = perm_rows;
  options.err_std = err_std;
  options.num_primes = num_primes;
  options.g_exp = g_exp;
  return options;
}

// The values of an int64 tensor in row-major order.
inline std::vector<int64_t> values(const at::Tensor& t) {
  const at::Tensor c = t.contiguous();
  return std::vector<int64_t>(c.data_ptr<int64_t>(), c.data_ptr<int64_t>() + c.numel());
}

// The output of `count` randomness samplings.
inline std::string lines(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += kSamplingLine;
  return out;
}

// Field numbers present in a serialized message, in wire order.
inline std::vector<int> wire_fields(const std::string& bytes) {
  google::protobuf::UnknownFieldSet fields;
  EXPECT_TRUE(fields.ParseFromString(bytes));
  std::vector<int> numbers;
  for (int i = 0; i < fields.field_count(); ++i) numbers.push_back(fields.field(i).number());
  return numbers;
}

}  // namespace key_fixtures
