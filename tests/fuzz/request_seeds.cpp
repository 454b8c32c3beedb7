/*
 * Builds the seed inputs of the four request fuzz targets and proves them by running them. Four
 * small contexts, two per scheme, each feed three builders: encryption seeds pair the context and
 * an NTT-form key with a serialized plaintext, flag byte and axis bytes, and decryption seeds pair
 * the plain key with the ciphertext that enc_impl made from those same arguments. Key seeds list
 * auxiliary key types, and block seeds wrap one clear operation, or a chain of them, with an input
 * tensor. request_seeds gathers every list, replays the block, decryption and key seeds through
 * their requests so that any refusal throws out of it, and returns the lists keyed by target name.
 */
#include "fuzz/request_seeds.h"

#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/request_arguments.h"
#include "homomorphic_operations/client_block.h"
#include "homomorphic_operations/enc_dec.h"
#include "homomorphic_operations/key_generation.h"
#include "serialization/hom_op.pb.h"
#include "serialization/tensor_conversion.h"
#include "support/context_builder.h"
#include "support/stdout_capture.h"

namespace fuzz {
namespace {

using Seeds = std::vector<std::pair<std::string, std::string>>;

// name prefixes every seed built on this context, is_ckks picks the plaintexts and block inputs,
// and bytes is the serialized context passed as an argument.
struct SeedContext {
  std::string name;
  bool is_ckks;
  std::string bytes;
};

// Gives two contexts per scheme, mixing n of 8 or 16, one or two primes, and err_std of 0 or 3; a
// one-prime case also gets a one-entry prime_bits list of {40}.
std::vector<SeedContext> seed_contexts() {
  struct Case {
    const char* name;
    bool is_ckks;
    int n;
    int num_primes;
    int err_std;
  };
  const std::vector<Case> cases = {
      {"ckks_n8_one_prime", true, 8, 1, 0},
      {"ckks_n16_two_primes_noisy", true, 16, 2, 3},
      {"rbgv_n8_two_primes", false, 8, 2, 0},
      {"rbgv_n16_one_prime_noisy", false, 16, 1, 3},
  };
  std::vector<SeedContext> contexts;
  for (const Case& c : cases) {
    test_support::ContextOptions options;
    options.is_ckks = c.is_ckks;
    options.n = c.n;
    options.num_primes = c.num_primes;
    options.err_std = c.err_std;
    if (c.num_primes == 1) options.prime_bits = {40};
    contexts.push_back({c.name, c.is_ckks, test_support::build_context_bytes(options)});
  }
  return contexts;
}

// Serializes through tensor_to_holder, the TensorHolder form that the requests' tensor arguments
// are parsed from.
std::string tensor_bytes(at::Tensor t) {
  morvane_proto::TensorHolder msg;
  serialization::tensor_to_holder(t, &msg);
  return msg.SerializeAsString();
}

struct Plaintext {
  const char* name;
  at::Tensor values;
  std::optional<int32_t> axis;
};

// CKKS plaintexts cover double, float and int32 values; RBGV plaintexts are only int64. The axes
// are absent, 1 and 0 for CKKS, and absent, 1 and 2 for RBGV, where 2 is the last axis of the [2,
// 2, 2] cube.
std::vector<Plaintext> plaintexts(bool is_ckks) {
  if (is_ckks) {
    return {{"double_vector", at::arange(5, at::kDouble).mul(0.25), std::nullopt},
            {"float_matrix_axis1", at::arange(10, at::kFloat).sub(4).reshape({2, 5}), 1},
            {"int32_matrix_axis0", at::arange(6, at::kInt).reshape({3, 2}), 0}};
  }
  return {{"int64_vector", at::arange(-3, 4, at::kLong), std::nullopt},
          {"int64_matrix_axis1", at::arange(12, at::kLong).reshape({3, 4}), 1},
          {"int64_cube_axis2", at::arange(8, at::kLong).reshape({2, 2, 2}), 2}};
}

// Each plaintext with each drop_state gives one encryption seed and one decryption seed of the
// same name: 3 x 2 = 6 of each per context. The encryption seed has five arguments and the
// decryption seed three, in the order the requests take them.
void add_encryption_seeds(const SeedContext& ctx, Seeds* enc, Seeds* dec) {
  // Only sk and sk_ntt of the result are used: sk_ntt for encryption, sk for decryption.
  const auto keys = homomorphic_operations::generate_key_impl("", ctx.bytes);
  for (const Plaintext& p : plaintexts(ctx.is_ckks)) {
    for (bool drop_state : {false, true}) {
      const std::string name =
          ctx.name + "_" + p.name + (drop_state ? "_without_state" : "_with_state");
      const std::string pt = tensor_bytes(p.values);
      enc->push_back({name, join_arguments({ctx.bytes, keys.sk_ntt, pt, encode_flag(drop_state),
                                            encode_axis(p.axis)})});
      // Built from exactly the arguments joined into the encryption seed above, so the decryption
      // seed holds what that encryption request returns.
      const std::string ct =
          homomorphic_operations::enc_impl(ctx.bytes, keys.sk_ntt, pt, drop_state, p.axis);
      dec->push_back({name, join_arguments({ctx.bytes, keys.sk, ct})});
    }
  }
}

// Six key-type lists per context: none, each of the four types alone, and all four in shuffled
// order with BASE_KEY repeated. The repeat gives the fuzzer a duplicate entry to start from.
void add_key_seeds(const SeedContext& ctx, Seeds* keys) {
  const std::vector<std::pair<const char*, std::vector<morvane_proto::AuxKeyType>>> lists = {
      {"no_keys", {}},
      {"base_key", {morvane_proto::BASE_KEY}},
      {"full_key", {morvane_proto::FULL_KEY}},
      {"identity_key", {morvane_proto::IDENTITY_KEY}},
      {"square_key", {morvane_proto::SQUARE_KEY}},
      {"all_four_and_a_repeat",
       {morvane_proto::SQUARE_KEY, morvane_proto::BASE_KEY, morvane_proto::IDENTITY_KEY,
        morvane_proto::FULL_KEY, morvane_proto::BASE_KEY}},
  };
  for (const auto& [name, types] : lists) {
    morvane_proto::QueryClientSequentialHomOp hom_op;
    for (auto type : types) hom_op.add_key_types(type);
    // Arguments are description then context, the order in which request_seeds later passes
    // args[0] and args[1] to generate_key_impl.
    keys->push_back({ctx.name + "_" + name, join_arguments({hom_op.SerializeAsString(), ctx.bytes})});
  }
}

// One clear operation and the parameters it reads.
struct BlockCase {
  const char* name;
  morvane_proto::HomOpType op;
  morvane_proto::ApplyClearParams params;
};

// The [2, 3] constant matches the [2, 3] matrix of add_block_seeds, so constant add and multiply
// need no broadcasting. The [4, 3] weights contract the matrix's length-3 last axis: pt_mul_axis 1
// and -1 both name that axis, giving a [4, 2] result by the ref_matmul rule of the fixtures.
std::vector<BlockCase> block_cases(bool is_ckks) {
  at::Tensor constant = is_ckks ? at::full({2, 3}, 1.5, at::kDouble)
                                      : at::arange(6, at::kLong).reshape({2, 3}).sub(2);
  at::Tensor weights = is_ckks ? at::arange(12, at::kFloat).reshape({4, 3}).div(3)
                                     : at::arange(12, at::kLong).reshape({4, 3});
  morvane_proto::TensorHolder constant_holder;
  serialization::tensor_to_holder(constant, &constant_holder);
  morvane_proto::TensorHolder weight_holder;
  serialization::tensor_to_holder(weights, &weight_holder);

  // Ten default entries are assigned by index, and each entry's params are filled through mutable
  // accessors after its assignment.
  std::vector<BlockCase> cases(10);
  cases[0] = {"const_add", morvane_proto::ConstAdd, {}};
  *cases[0].params.mutable_const_add()->mutable_data() = constant_holder;
  cases[1] = {"const_mul", morvane_proto::ConstMul, {}};
  *cases[1].params.mutable_const_mul()->mutable_data() = constant_holder;
  cases[2] = {"square", morvane_proto::Square, {}};
  cases[3] = {"mat_mul_base_key", morvane_proto::MatMulBaseKey, {}};
  *cases[3].params.mutable_const_mat_mul()->mutable_data() = weight_holder;
  cases[3].params.mutable_const_mat_mul()->set_pt_mul_axis(1);
  cases[4] = {"mat_mul_full_key", morvane_proto::MatMulFullKey, {}};
  *cases[4].params.mutable_const_mat_mul()->mutable_data() = weight_holder;
  cases[4].params.mutable_const_mat_mul()->set_pt_mul_axis(-1);
  cases[5] = {"reshape", morvane_proto::Reshape, {}};
  for (int32_t d : {3, -1}) cases[5].params.mutable_reshape()->add_dims(d);
  cases[6] = {"softmax", morvane_proto::Softmax, {}};
  cases[6].params.mutable_softmax()->set_dim(-1);
  cases[7] = {"relu", morvane_proto::ReLU, {}};
  cases[8] = {"clamp", morvane_proto::Clamp, {}};
  cases[8].params.mutable_clamp()->set_min_val(-1.0f);
  cases[8].params.mutable_clamp()->set_max_val(2.5f);
  // Kernel 2x2, padding (1, 0), stride (1, 2) on the [2, 4, 4] image gives out_h = (4 + 2 - 2) / 1
  // + 1 = 5 and out_w = (4 - 2) / 2 + 1 = 2, so by ref_unfold the result is [8, 10].
  cases[9] = {"unfold", morvane_proto::Unfold, {}};
  auto* unfold = cases[9].params.mutable_unfold();
  for (int32_t v : {2, 2}) unfold->add_kernel_size(v);
  for (int32_t v : {1, 0}) unfold->add_padding(v);
  for (int32_t v : {1, 2}) unfold->add_stride(v);
  return cases;
}

// Each case becomes a single-operation block marked last, with three arguments (block, context,
// input). Unfold gets the [C, H, W] image and every other operation gets the [2, 3] matrix.
void add_block_seeds(const SeedContext& ctx, Seeds* blocks) {
  const at::Tensor matrix = ctx.is_ckks ? at::arange(6, at::kDouble).sub(2.5).reshape({2, 3})
                                        : at::arange(6, at::kLong).sub(3).reshape({2, 3});
  const at::Tensor image = ctx.is_ckks ? at::arange(32, at::kFloat).reshape({2, 4, 4})
                                       : at::arange(32, at::kLong).reshape({2, 4, 4});
  morvane_proto::QueryClientBlock chain;
  for (const BlockCase& c : block_cases(ctx.is_ckks)) {
    // So RBGV contexts get nine single-operation seeds and CKKS contexts ten.
    if (!ctx.is_ckks && c.op == morvane_proto::Softmax) continue;  // no softmax of integers
    morvane_proto::QueryClientBlock block;
    block.set_is_last(true);
    block.add_op_types(c.op);
    *block.add_apply_clear_params_list() = c.params;
    const at::Tensor& input = c.op == morvane_proto::Unfold ? image : matrix;
    blocks->push_back({ctx.name + "_" + c.name,
                       join_arguments({block.SerializeAsString(), ctx.bytes, tensor_bytes(input)})});
    // Reshape, both matrix products and unfold are left out of the chain. The remaining steps are
    // element-wise and keep the [2, 3] shape that the constants of const_add and const_mul match.
    if (c.op != morvane_proto::Unfold && c.op != morvane_proto::Reshape &&
        c.op != morvane_proto::MatMulBaseKey && c.op != morvane_proto::MatMulFullKey) {
      chain.add_op_types(c.op);
      *chain.add_apply_clear_params_list() = c.params;
    }
  }
  // The chain gets a nonzero block index and leaves is_last unset, which the single-operation
  // seeds never do.
  chain.set_block_index(2);
  blocks->push_back({ctx.name + "_element_wise_chain",
                     join_arguments({chain.SerializeAsString(), ctx.bytes, tensor_bytes(matrix)})});
}

}  // namespace

std::map<std::string, std::vector<std::pair<std::string, std::string>>> request_seeds() {
  // Held for the whole function, since enc_impl and the replayed requests run inside it.
  test_support::QuietStdout quiet;  // every encryption writes its sampling line
  Seeds enc, dec, keys, blocks;
  for (const SeedContext& ctx : seed_contexts()) {
    add_encryption_seeds(ctx, &enc, &dec);
    add_key_seeds(ctx, &keys);
    add_block_seeds(ctx, &blocks);
  }
  // Each seed must be an input the request accepts.
  for (const auto& [name, bytes] : blocks) {
    // split_arguments with the same count as the fuzz target undoes join_arguments. Any exception
    // from the request propagates to the caller, so a refused seed stops the whole run.
    const auto args = split_arguments(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 3);
    homomorphic_operations::apply_client_block_impl(args[0], args[1], args[2]);
  }
  for (const auto& [name, bytes] : dec) {
    const auto args = split_arguments(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 3);
    homomorphic_operations::dec_impl(args[0], args[1], args[2]);
  }
  // Encryption seeds are not replayed here; each one already ran through enc_impl when its
  // decryption seed was built.
  for (const auto& [name, bytes] : keys) {
    const auto args = split_arguments(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 2);
    homomorphic_operations::generate_key_impl(args[0], args[1]);
  }
  // The keys are the fuzz target names; write_fuzz_seeds uses them as directory names.
  return {{"enc_fuzzer", enc},
          {"dec_fuzzer", dec},
          {"generate_key_fuzzer", keys},
          {"apply_client_block_fuzzer", blocks}};
}

}  // namespace fuzz
