// The encryption and decryption requests on byte strings: round trips for
// both schemes, the ciphertext message, the state a decryption runs under,
// decryption checked against direct evaluation, the errors and the order in
// which the inputs are loaded, and the sampling line on file descriptor 1.
#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <google/protobuf/util/message_differencer.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "homomorphic_operations/enc_dec.h"
#include "serialization/ciphertexts.pb.h"
#include "serialization/context.pb.h"
#include "serialization/generic.pb.h"
#include "serialization/tensor_conversion.h"
#include "support/context_builder.h"
#include "support/residue_oracle.h"
#include "support/stdout_capture.h"

namespace {

using google::protobuf::util::MessageDifferencer;
using homomorphic_operations::dec_impl;
using homomorphic_operations::enc_impl;
using test_support::Chain;

constexpr double kPi = 3.14159265358979323846;
constexpr int64_t kT = 65537;  // the builder's default plaintext modulus

// ---- contexts and keys ----------------------------------------------------

morvane_proto::Context context_msg(bool is_ckks, int n = 16, int err_std = 0,
                                   std::vector<int> prime_bits = {}) {
  // Builds a Context with the test-support builder. err_std defaults to 0, and the tests that want
  // encryption noise pass 3. prime_bits is passed through unchanged and is empty by default.
  test_support::ContextOptions options;
  options.is_ckks = is_ckks;
  options.n = n;
  options.err_std = err_std;
  options.prime_bits = prime_bits;
  return test_support::build_context(options);
}

// Reads the active prime list and the psi array of a CRT state into a Chain. Its n, primes and
// roots are what the direct NTT evaluations below are computed with.
Chain chain_of(const morvane_proto::CrtState& crt_state) {
  return test_support::chain_of(serialization::holder_to_tensor(crt_state.mod_state().active_q_list()),
                                serialization::holder_to_tensor(crt_state.active_psi_arr()));
}

// The secret key in both forms, made here: a fixed pseudo-random binary
// coefficient vector, and its NTT form evaluated directly at psi^(2k+1) for
// every prime of the context's initial state.
struct Keys {
  std::vector<int64_t> coefficients;
  std::string coeff_bytes;
  std::string ntt_bytes;
};

// The fixed seed makes every call produce the same secret key, so a ciphertext made with one
// call's NTT key decrypts with another call's coefficient key. The NTT form is laid out as [n,
// num_primes] with the prime index innermost. For example, with n = 16 and two primes, slot k = 3
// of prime l = 1 sits at flat index 3·2 + 1 = 7.
Keys make_keys(const morvane_proto::Context& ctx) {
  const Chain chain = chain_of(ctx.init_state().crt_state());
  const int64_t n = chain.n;
  const int64_t num_primes = static_cast<int64_t>(chain.primes.size());
  Keys keys;
  std::mt19937 bits(20240611);
  // Only the lowest bit of each draw is kept, so every key coefficient is 0 or 1.
  for (int64_t j = 0; j < n; ++j) keys.coefficients.push_back(bits() & 1);
  std::vector<int64_t> ntt(n * num_primes);
  for (int64_t l = 0; l < num_primes; ++l) {
    // Evaluates the binary key with the root of prime l, giving a column of n residues modulo that
    // prime.
    const std::vector<int64_t> column =
        test_support::ntt_direct(keys.coefficients, chain.roots[l], chain.primes[l]);
    // Transposes the per-prime column into the [k][l] layout the holder shape {n, num_primes}
    // describes.
    for (int64_t k = 0; k < n; ++k) ntt[k * num_primes + l] = column[k];
  }
  // The coefficient bytes go to dec_impl and the NTT bytes to enc_impl, as every call below shows.
  keys.coeff_bytes = test_support::int64_holder(keys.coefficients, {n}).SerializeAsString();
  keys.ntt_bytes = test_support::int64_holder(ntt, {n, num_primes}).SerializeAsString();
  return keys;
}

// ---- tensors on the wire --------------------------------------------------

std::string tensor_bytes(at::Tensor t) {
  // Wraps a tensor in a TensorHolder and serializes it, the byte form enc_impl takes its plaintext
  // in.
  morvane_proto::TensorHolder holder;
  serialization::tensor_to_holder(t, &holder);
  return holder.SerializeAsString();
}

at::Tensor tensor_of(const std::string& bytes) {
  morvane_proto::TensorHolder holder;
  // EXPECT rather than ASSERT, because ASSERT cannot return from a function with a value. A failed
  // parse is recorded and the default holder is still converted.
  EXPECT_TRUE(holder.ParseFromString(bytes));
  return serialization::holder_to_tensor(holder);
}

std::vector<double> doubles_of(const at::Tensor& t) {
  // Converting and making the tensor contiguous lets the raw pointer be walked in flat row-major
  // order, whatever the source type or strides.
  const at::Tensor c = t.to(at::kDouble).contiguous();
  return std::vector<double>(c.data_ptr<double>(), c.data_ptr<double>() + c.numel());
}
std::vector<int64_t> ints_of(const at::Tensor& t) {
  const at::Tensor c = t.to(at::kLong).contiguous();
  return std::vector<int64_t>(c.data_ptr<int64_t>(), c.data_ptr<int64_t>() + c.numel());
}

// Product of the dimensions. An empty shape gives 1, matching a scalar's single element.
int64_t numel_of(const std::vector<int64_t>& shape) {
  int64_t count = 1;
  for (int64_t s : shape) count *= s;
  return count;
}

// Real values in [-8, 8) with fractions, and integers spread well beyond
// (-t/2, t/2] on both sides, so that the reduction modulo t shows.
at::Tensor real_plaintext(const std::vector<int64_t>& shape) {
  std::vector<double> values;
  // (i·37) mod 101 lies in [0, 100], and dividing by 6.25 maps that onto steps of 0.16 from -8.
  // For example, i = 0 gives -8.0 and i = 1 gives 37/6.25 − 8 = −2.08.
  for (int64_t i = 0; i < numel_of(shape); ++i) values.push_back(((i * 37) % 101) / 6.25 - 8.0);
  // clone yields a tensor with its own contiguous storage rather than the result of reshape
  // directly.
  return at::tensor(values, at::kDouble).reshape(shape).clone();
}
at::Tensor int_plaintext(const std::vector<int64_t>& shape) {
  std::vector<int64_t> values;
  // Values span [−200004, 200004], about three times t on each side. For example, i = 1 gives 7919
  // − 200004 = −192085, which centres modulo 65537 to 4526.
  for (int64_t i = 0; i < numel_of(shape); ++i) values.push_back((i * 7919) % 400009 - 200004);
  return at::tensor(values, at::kLong).reshape(shape).clone();
}

// v modulo t, centred into (-t/2, t/2].
int64_t centred_mod_t(__int128 v) {
  // The C++ remainder keeps the sign of v, so negative inputs need the correction below. For v =
  // −192085, v % kT is −192085 + 2·65537 = −61011, and adding kT gives 4526.
  int64_t r = static_cast<int64_t>(v % kT);
  if (r < 0) r += kT;
  // kT/2 is 32768. A residue of 32768 stays positive while 32769 becomes −32768, so results lie in
  // [−32768, 32768].
  return r > kT / 2 ? r - kT : r;
}

template <typename M>
M parsed(const std::string& bytes) {
  M msg;
  EXPECT_TRUE(msg.ParseFromString(bytes));
  return msg;
}

// Parses into the message the caller supplies and returns a reference into it. The reference is
// valid only while that caller-owned message lives and is not reassigned.
const morvane_proto::Ciphertext& common_part(const std::string& bytes, bool is_ckks,
                                             morvane_proto::CKKS_Ciphertext* ckks,
                                             morvane_proto::RBGV_Ciphertext* rbgv) {
  if (is_ckks) {
    *ckks = parsed<morvane_proto::CKKS_Ciphertext>(bytes);
    return ckks->ciphertext();
  }
  *rbgv = parsed<morvane_proto::RBGV_Ciphertext>(bytes);
  return rbgv->ciphertext();
}

// The same ciphertext bytes without field 4 of the common part.
std::string without_state(const std::string& bytes, bool is_ckks) {
  // Only the shared Ciphertext's state is cleared. The CKKS scale list or the RBGV correction
  // factor stays as encrypted.
  if (is_ckks) {
    auto msg = parsed<morvane_proto::CKKS_Ciphertext>(bytes);
    msg.mutable_ciphertext()->clear_state();
    return msg.SerializeAsString();
  }
  auto msg = parsed<morvane_proto::RBGV_Ciphertext>(bytes);
  msg.mutable_ciphertext()->clear_state();
  return msg.SerializeAsString();
}

// Decrypted values compared with the plaintext: CKKS up to the rounding of
// the encoding divided by the scale, RBGV exactly after centring modulo t.
void expect_plaintext(bool is_ckks, const at::Tensor& x, const at::Tensor& y) {
  // On a shape mismatch the ASSERT returns from this void helper, so the element loops never index
  // past either vector.
  ASSERT_EQ(y.sizes(), x.sizes());
  if (is_ckks) {
    EXPECT_EQ(y.scalar_type(), at::kDouble);
    const std::vector<double> want = doubles_of(x), got = doubles_of(y);
    // CKKS decoding is approximate, so each slot only has to lie within 1e-4 of the value put in.
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4) << "at " << i;
  } else {
    EXPECT_EQ(y.scalar_type(), at::kLong);
    const std::vector<int64_t> want = ints_of(x), got = ints_of(y);
    // RBGV plaintexts lie outside (−t/2, t/2], so the expected slot is the input reduced and
    // centred modulo t, not the input itself.
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], centred_mod_t(want[i])) << "at " << i;
  }
}

// ---- round trips ------------------------------------------------------------

struct PackedLayout {
  // The packed axis and the number of blocks along it that enc_impl is expected to choose.
  int32_t axis;
  int64_t blocks;
};

struct RoundTripCase {
  const char* name;
  std::vector<int64_t> shape;
  // std::nullopt lets enc_impl pick the packed axis. A value forces that axis.
  std::optional<int32_t> axis;
  PackedLayout ckks;  // 8 slots per block (n = 16)
  PackedLayout rbgv;  // 16 slots per block
};

// Blocks along the packed axis are its length divided by the slots per block, rounded up. For
// example, {2, 20, 3} packs axis 1: CKKS needs ceil(20/8) = 3 blocks and RBGV ceil(20/16) = 2.
// {16} fills exactly 2 CKKS blocks or 1 RBGV block.
const std::vector<RoundTripCase> kRoundTrips = {
    {"automatic_one_block", {3, 5}, std::nullopt, {1, 1}, {1, 1}},
    {"given_axis_over_automatic", {4, 6}, 0, {0, 1}, {0, 1}},
    {"automatic_padded_several_blocks", {2, 20, 3}, std::nullopt, {1, 3}, {1, 2}},
    {"given_axis_several_blocks", {17, 3}, 0, {0, 3}, {0, 2}},
    {"exact_multiple_no_padding", {16}, std::nullopt, {0, 2}, {0, 1}},
    {"single_value", {1}, std::nullopt, {0, 1}, {0, 1}},
};

TEST(EncDec, RoundTripsOverShapesAxesAndTheDropFlag) {
  for (bool is_ckks : {true, false}) {
    const morvane_proto::Context ctx = context_msg(is_ckks);
    const std::string ctx_bytes = ctx.SerializeAsString();
    const Keys keys = make_keys(ctx);
    // The number of active primes in the initial state is the last dimension of every residue
    // tensor.
    const int64_t num_primes = ctx.init_state().mod_state().active_len_q_list();
    for (const RoundTripCase& c : kRoundTrips) {
      for (bool drop_state : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (is_ckks ? " ckks" : " rbgv") +
                     (drop_state ? " dropped" : " kept"));
        const at::Tensor x = is_ckks ? real_plaintext(c.shape) : int_plaintext(c.shape);
        // Swallows the sampling line that encryption prints (see the diagnostic test), so it does
        // not mix with test output.
        test_support::StdoutCapture quiet;
        const std::string ct = enc_impl(ctx_bytes, keys.ntt_bytes, tensor_bytes(x), drop_state, c.axis);
        const std::string result = dec_impl(ctx_bytes, keys.coeff_bytes, ct);
        quiet.finish();

        morvane_proto::CKKS_Ciphertext ckks_msg;
        morvane_proto::RBGV_Ciphertext rbgv_msg;
        const morvane_proto::Ciphertext& msg = common_part(ct, is_ckks, &ckks_msg, &rbgv_msg);
        const PackedLayout& layout = is_ckks ? c.ckks : c.rbgv;
        const int64_t slots = is_ckks ? 8 : 16;
        // prefix and suffix are the products of the dimensions before and after the packed axis.
        // For {2, 20, 3} with axis 1 that gives prefix 2 and suffix 3, so CKKS expects a with
        // shape {2, 3, 3, 16, num_primes}.
        int64_t prefix = 1, suffix = 1;
        for (int32_t i = 0; i < layout.axis; ++i) prefix *= c.shape[i];
        for (size_t i = layout.axis + 1; i < c.shape.size(); ++i) suffix *= c.shape[i];
        EXPECT_EQ(msg.pt_shape().n_axis_external(), layout.axis);
        // internal_n is the number of slots, while the fourth dimension of a stays the ring
        // dimension 16 for both schemes.
        EXPECT_EQ(msg.pt_shape().internal_n(), slots);
        EXPECT_EQ(std::vector<int64_t>(msg.a().sizes().begin(), msg.a().sizes().end()),
                  (std::vector<int64_t>{prefix, layout.blocks, suffix, 16, num_primes}));
        // The state is present exactly when drop_state is false.
        EXPECT_EQ(msg.has_state(), !drop_state);

        expect_plaintext(is_ckks, x, tensor_of(result));
      }
    }
  }
}

// The plaintext's element type: CKKS takes any real or integer type (and
// returns float64), RBGV int64.
TEST(EncDec, CkksAcceptsFloat32AndInt64Plaintexts) {
  const morvane_proto::Context ctx = context_msg(true);
  const Keys keys = make_keys(ctx);
  const at::Tensor values = real_plaintext({2, 8});
  // A float32 copy and a rounded int64 copy of the same values. Rounding makes the integer version
  // hold whole numbers, and expect_plaintext compares each against its own values.
  for (const at::Tensor& x : {values.to(at::kFloat), values.round().to(at::kLong)}) {
    SCOPED_TRACE(c10::toString(x.scalar_type()));
    test_support::StdoutCapture quiet;
    const std::string result = dec_impl(ctx.SerializeAsString(), keys.coeff_bytes,
                                        enc_impl(ctx.SerializeAsString(), keys.ntt_bytes,
                                                 tensor_bytes(x), false, std::nullopt));
    quiet.finish();
    expect_plaintext(true, x, tensor_of(result));
  }
}

TEST(EncDec, RoundTripsWithEncryptionNoise) {
  for (bool is_ckks : {true, false}) {
    SCOPED_TRACE(is_ckks ? "ckks" : "rbgv");
    // With err_std 3 the ciphertext carries noise, yet the checks keep the 1e-4 tolerance for CKKS
    // and exact equality for RBGV.
    const morvane_proto::Context ctx = context_msg(is_ckks, 16, /*err_std=*/3);
    const Keys keys = make_keys(ctx);
    const at::Tensor x = is_ckks ? real_plaintext({5, 9}) : int_plaintext({5, 9});
    test_support::StdoutCapture quiet;
    const std::string ct =
        enc_impl(ctx.SerializeAsString(), keys.ntt_bytes, tensor_bytes(x), false, std::nullopt);
    const at::Tensor y = tensor_of(dec_impl(ctx.SerializeAsString(), keys.coeff_bytes, ct));
    quiet.finish();
    expect_plaintext(is_ckks, x, y);
  }
}

// ---- the ciphertext message -----------------------------------------------

TEST(EncDec, CiphertextMessageCarriesScaleOrFactorAndTheInitialState) {
  for (bool is_ckks : {true, false}) {
    SCOPED_TRACE(is_ckks ? "ckks" : "rbgv");
    // n = 8: CKKS packs 4 slots per block, RBGV 8.
    const morvane_proto::Context ctx = context_msg(is_ckks, 8);
    const Keys keys = make_keys(ctx);
    const at::Tensor x = is_ckks ? real_plaintext({3, 8}) : int_plaintext({3, 8});
    for (bool drop_state : {false, true}) {
      test_support::StdoutCapture quiet;
      const std::string ct =
          enc_impl(ctx.SerializeAsString(), keys.ntt_bytes, tensor_bytes(x), drop_state, 1);
      quiet.finish();
      morvane_proto::CKKS_Ciphertext ckks_msg;
      morvane_proto::RBGV_Ciphertext rbgv_msg;
      const morvane_proto::Ciphertext& msg = common_part(ct, is_ckks, &ckks_msg, &rbgv_msg);
      if (is_ckks) {
        // A fresh CKKS encryption carries a one-entry scale list holding 1048576.0.
        EXPECT_EQ(std::vector<double>(ckks_msg.pt_scale().begin(), ckks_msg.pt_scale().end()),
                  std::vector<double>{1048576.0});
      } else {
        // A fresh RBGV encryption carries a correction factor of 1.
        EXPECT_EQ(rbgv_msg.correction_factor(), 1);
      }
      EXPECT_EQ(msg.pt_shape().internal_n(), is_ckks ? 4 : 8);
      EXPECT_EQ(std::vector<int64_t>(msg.a().sizes().begin(), msg.a().sizes().end()),
                (std::vector<int64_t>{3, is_ckks ? 2 : 1, 1, 8, 2}));
      EXPECT_EQ(msg.a().sizes_size(), msg.b().sizes_size());
      ASSERT_EQ(msg.has_state(), !drop_state);
      // A kept state equals the context's initial state field for field.
      if (!drop_state) EXPECT_TRUE(MessageDifferencer::Equals(msg.state(), ctx.init_state()));
    }
  }
}

// ---- which state a decryption runs under -----------------------------------

// Dropping the state changes nothing for a context that holds the state the
// ciphertext was made under, noise included.
TEST(EncDec, DroppedStateDecryptsUnderTheContextsInitialState) {
  for (bool is_ckks : {true, false}) {
    SCOPED_TRACE(is_ckks ? "ckks" : "rbgv");
    // Noise is on, so equality below shows both paths use the same state on the same noisy
    // ciphertext, not merely that both decode within tolerance.
    const morvane_proto::Context ctx = context_msg(is_ckks, 16, /*err_std=*/3);
    const Keys keys = make_keys(ctx);
    const at::Tensor x = is_ckks ? real_plaintext({4, 7}) : int_plaintext({4, 7});
    test_support::StdoutCapture quiet;
    const std::string with_state =
        enc_impl(ctx.SerializeAsString(), keys.ntt_bytes, tensor_bytes(x), false, std::nullopt);
    const at::Tensor y1 = tensor_of(dec_impl(ctx.SerializeAsString(), keys.coeff_bytes, with_state));
    const at::Tensor y2 = tensor_of(
        dec_impl(ctx.SerializeAsString(), keys.coeff_bytes, without_state(with_state, is_ckks)));
    quiet.finish();
    // at::equal demands identical values and shapes, not closeness.
    EXPECT_TRUE(at::equal(y1, y2));
    expect_plaintext(is_ckks, x, y1);
  }
}

// A context whose initial state holds other primes: the ciphertext's own
// state is used when it has one, the context's only when it has none.
TEST(EncDec, OwnStateWinsOverTheContexts) {
  for (bool is_ckks : {true, false}) {
    SCOPED_TRACE(is_ckks ? "ckks" : "rbgv");
    const morvane_proto::Context ctx = context_msg(is_ckks);
    // A context with different prime bit sizes, so its initial state differs from the one the
    // ciphertext was made under.
    const morvane_proto::Context other = context_msg(is_ckks, 16, 0, {58, 29});
    // If the two states coincided, the dropped-state decryption could not differ and the test
    // would prove nothing.
    ASSERT_FALSE(MessageDifferencer::Equals(ctx.init_state(), other.init_state()));
    const Keys keys = make_keys(ctx);
    const at::Tensor x = is_ckks ? real_plaintext({2, 8}) : int_plaintext({2, 8});
    test_support::StdoutCapture quiet;
    const std::string ct =
        enc_impl(ctx.SerializeAsString(), keys.ntt_bytes, tensor_bytes(x), false, std::nullopt);
    // Decrypting under the other context still gives the plaintext, because the ciphertext's own
    // state supplies the primes.
    const at::Tensor kept = tensor_of(dec_impl(other.SerializeAsString(), keys.coeff_bytes, ct));
    const at::Tensor dropped = tensor_of(
        dec_impl(other.SerializeAsString(), keys.coeff_bytes, without_state(ct, is_ckks)));
    quiet.finish();
    expect_plaintext(is_ckks, x, kept);
    // RBGV values are compared as remainders modulo t, so only a real difference of residue
    // counts, not the centring of the result.
    const std::vector<double> want = doubles_of(is_ckks ? x : x.remainder(kT)),
                              got = doubles_of(is_ckks ? dropped : dropped.remainder(kT));
    int far = 0;
    // The negated comparison also counts NaN results as far.
    for (size_t i = 0; i < want.size(); ++i) far += !(std::fabs(got[i] - want[i]) < 1.0);
    EXPECT_GT(far, 0) << "residues of one chain decrypted under another gave the plaintext";
  }
}

// ---- against direct evaluation ---------------------------------------------

// CKKS slot k of the coefficients c: (1/scales) sum_j c_j cos(pi j (2k+1) / n).
std::vector<double> cosine_slots(const std::vector<__int128>& coefficients, int64_t n,
                                 double divide_by) {
  // Coefficients are taken in consecutive blocks of n, and each block yields n/2 slots. The sum is
  // accumulated in long double and divided once by divide_by. For n = 16 and k = 0 the angles are
  // π·j/16.
  std::vector<double> slots;
  for (size_t p = 0; p < coefficients.size() / n; ++p) {
    for (int64_t k = 0; k < n / 2; ++k) {
      long double sum = 0;
      for (int64_t j = 0; j < n; ++j) {
        sum += static_cast<long double>(coefficients[p * n + j]) *
               std::cos(static_cast<long double>(kPi) * j * (2 * k + 1) / n);
      }
      // With the CKKS scale as divide_by, this undoes the scaling applied at encoding.
      slots.push_back(static_cast<double>(sum / divide_by));
    }
  }
  return slots;
}

// RBGV slot k of the coefficients m: m(psi_t^(2k+1)) modulo t, centred.
std::vector<int64_t> evaluated_slots(const std::vector<__int128>& coefficients, int64_t n,
                                     const Chain& pt_chain) {
  // Each block's coefficients are first centred modulo t so the direct NTT gets small int64 inputs
  // even when the 128-bit values are huge or were multiplied by a factor.
  std::vector<int64_t> slots;
  for (size_t p = 0; p < coefficients.size() / n; ++p) {
    std::vector<int64_t> reduced;
    for (int64_t j = 0; j < n; ++j) reduced.push_back(centred_mod_t(coefficients[p * n + j]));
    // The root comes from the plaintext packing chain, and the modulus is kT rather than a
    // ciphertext prime.
    for (int64_t v : test_support::ntt_direct(reduced, pt_chain.roots[0], kT)) {
      slots.push_back(centred_mod_t(v));
    }
  }
  return slots;
}

// The ciphertext that enc_impl returns decrypts, by direct evaluation and
// Garner's CRT, to coefficients whose slots are the plaintext's.
TEST(EncDec, EncryptionDecryptsByDirectEvaluationToThePlaintextSlots) {
  for (bool is_ckks : {true, false}) {
    SCOPED_TRACE(is_ckks ? "ckks" : "rbgv");
    const morvane_proto::Context ctx = context_msg(is_ckks);
    const Keys keys = make_keys(ctx);
    const int64_t slots = is_ckks ? 8 : 16;
    const at::Tensor x = is_ckks ? real_plaintext({3, slots}) : int_plaintext({3, slots});
    test_support::StdoutCapture quiet;
    const std::string ct =
        enc_impl(ctx.SerializeAsString(), keys.ntt_bytes, tensor_bytes(x), true, 1);
    quiet.finish();
    morvane_proto::CKKS_Ciphertext ckks_msg;
    morvane_proto::RBGV_Ciphertext rbgv_msg;
    const morvane_proto::Ciphertext& msg = common_part(ct, is_ckks, &ckks_msg, &rbgv_msg);
    // Recombines b − a·S across the primes into centred 128-bit coefficients, three blocks of 16
    // in row order.
    const std::vector<__int128> coefficients = test_support::decrypt_centred(
        serialization::holder_to_tensor(msg.a()), serialization::holder_to_tensor(msg.b()),
        at::tensor(keys.coefficients, at::kLong), chain_of(ctx.init_state().crt_state()));
    if (is_ckks) {
      // Divides by 1048576.0, the scale the earlier test shows a fresh CKKS ciphertext carries.
      const std::vector<double> got = cosine_slots(coefficients, 16, 1048576.0), want = doubles_of(x);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4) << "at " << i;
    } else {
      const std::vector<int64_t> got =
          evaluated_slots(coefficients, 16, chain_of(ctx.params().pt_pack_state()));
      const std::vector<int64_t> want = ints_of(x);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], centred_mod_t(want[i])) << "at " << i;
    }
  }
}

// A ciphertext made here: b = a·S + NTT(m) per prime by direct evaluation, a
// uniform, m chosen coefficients, three polynomials of one block each, no
// state (so the context's initial state is used).
morvane_proto::Ciphertext handmade_ciphertext(const morvane_proto::Context& ctx, const Keys& keys,
                                              const std::vector<int64_t>& m, int64_t slots) {
  // m.size() must be a multiple of n, since each block of n coefficients becomes one polynomial.
  // The fixed seed 7 makes a the same on every call.
  const Chain chain = chain_of(ctx.init_state().crt_state());
  const int64_t n = chain.n, num_primes = static_cast<int64_t>(chain.primes.size());
  const int64_t polys = static_cast<int64_t>(m.size()) / n;
  std::mt19937_64 uniform(7);
  std::vector<int64_t> a(polys * n * num_primes), b(a.size());
  for (int64_t l = 0; l < num_primes; ++l) {
    const uint64_t q = chain.primes[l];
    // The key's NTT form per prime, the same evaluation make_keys stores.
    const std::vector<int64_t> s = test_support::ntt_direct(keys.coefficients, chain.roots[l], q);
    for (int64_t p = 0; p < polys; ++p) {
      const std::vector<int64_t> poly(m.begin() + p * n, m.begin() + (p + 1) * n);
      const std::vector<int64_t> mm = test_support::ntt_direct(poly, chain.roots[l], q);
      for (int64_t k = 0; k < n; ++k) {
        // The same [poly][k][prime] flattening as the key's NTT layout, so the holder shape below
        // describes it.
        const size_t at = (p * n + k) * num_primes + l;
        const uint64_t ak = uniform() % q;
        a[at] = static_cast<int64_t>(ak);
        // The product of two residues can exceed 64 bits, so it is formed in 128 bits before
        // reducing modulo q.
        b[at] = static_cast<int64_t>((static_cast<unsigned __int128>(ak) * s[k] + mm[k]) % q);
      }
    }
  }
  morvane_proto::Ciphertext ct;
  *ct.mutable_a() = test_support::int64_holder(a, {polys, 1, 1, n, num_primes});
  *ct.mutable_b() = test_support::int64_holder(b, {polys, 1, 1, n, num_primes});
  morvane_proto::PtShape* shape = ct.mutable_pt_shape();
  shape->set_internal_n(static_cast<int32_t>(slots));
  // The plaintext shape says axis 1 of an external {polys, slots} tensor is packed, with one
  // block, so decryption returns a {polys, slots} tensor.
  shape->set_n_axis_external(1);
  for (int64_t v : {polys, slots}) shape->add_external_shape(static_cast<int32_t>(v));
  for (int64_t v : {polys, int64_t{1}, int64_t{1}, slots}) shape->add_internal_shape(static_cast<int32_t>(v));
  for (int64_t v : {polys, int64_t{1}, slots, int64_t{1}}) shape->add_intermediate_shape(static_cast<int32_t>(v));
  return ct;
}

std::vector<int64_t> chosen_coefficients(int64_t count, int64_t bound) {
  std::mt19937_64 gen(11);
  std::vector<int64_t> m;
  // Uniform draws in [−bound, bound]. For bound = 2, gen() % 5 lies in [0, 4] and subtracting 2
  // gives [−2, 2].
  for (int64_t i = 0; i < count; ++i) m.push_back(static_cast<int64_t>(gen() % (2 * bound + 1)) - bound);
  return m;
}

// Decoding divides by the ciphertext's own scales, in order; an empty list
// divides by nothing, whatever the context's pt_scale.
TEST(EncDec, CkksDecryptsAHandmadeCiphertextWithItsOwnScales) {
  const morvane_proto::Context ctx = context_msg(true);
  const Keys keys = make_keys(ctx);
  // A bound of 2^40 keeps the slots large after division, so a wrong divisor shows well beyond the
  // tolerance.
  const std::vector<int64_t> m = chosen_coefficients(3 * 16, int64_t{1} << 40);
  // cosine_slots takes 128-bit coefficients, so the chosen values are widened once here.
  std::vector<__int128> wide(m.begin(), m.end());
  struct ScaleCase {
    const char* name;
    std::vector<double> scales;
    double divide_by;
  };
  // divide_by is the product of the listed scales: 4 · 1024 = 4096 for two entries. An empty list
  // divides by 1 even though the context has a scale.
  for (const ScaleCase& c : std::vector<ScaleCase>{{"context_scale", {1048576.0}, 1048576.0},
                                                  {"two_scales", {4.0, 1024.0}, 4096.0},
                                                  {"empty_list", {}, 1.0}}) {
    SCOPED_TRACE(c.name);
    morvane_proto::CKKS_Ciphertext msg;
    *msg.mutable_ciphertext() = handmade_ciphertext(ctx, keys, m, 8);
    for (double s : c.scales) msg.add_pt_scale(s);
    const at::Tensor y =
        tensor_of(dec_impl(ctx.SerializeAsString(), keys.coeff_bytes, msg.SerializeAsString()));
    ASSERT_EQ(y.sizes().vec(), (std::vector<int64_t>{3, 8}));
    EXPECT_EQ(y.scalar_type(), at::kDouble);
    const std::vector<double> want = cosine_slots(wide, 16, c.divide_by), got = doubles_of(y);
    for (size_t i = 0; i < want.size(); ++i) {
      // The tolerance is relative, since slot values here can reach millions after division.
      EXPECT_NEAR(got[i], want[i], 1e-9 * (1 + std::fabs(want[i]))) << "at " << i;
    }
  }
}

// Each centred coefficient is multiplied by the ciphertext's correction factor
// before the reduction modulo t; an absent factor loads as 0.
TEST(EncDec, RbgvDecryptsAHandmadeCiphertextWithItsCorrectionFactor) {
  const morvane_proto::Context ctx = context_msg(false);
  const Keys keys = make_keys(ctx);
  const Chain pt_chain = chain_of(ctx.params().pt_pack_state());
  // With factors up to 3, coefficients of up to 2^45 still multiply exactly in 128 bits.
  const std::vector<int64_t> m = chosen_coefficients(3 * 16, int64_t{1} << 45);
  // Factor 0 must produce all-zero slots, and −2 shows the sign is kept before the reduction.
  for (int64_t factor : {int64_t{1}, int64_t{3}, int64_t{-2}, int64_t{0}}) {
    SCOPED_TRACE(factor);
    morvane_proto::RBGV_Ciphertext msg;
    *msg.mutable_ciphertext() = handmade_ciphertext(ctx, keys, m, 16);
    msg.set_correction_factor(factor);
    const at::Tensor y =
        tensor_of(dec_impl(ctx.SerializeAsString(), keys.coeff_bytes, msg.SerializeAsString()));
    ASSERT_EQ(y.sizes().vec(), (std::vector<int64_t>{3, 16}));
    EXPECT_EQ(y.scalar_type(), at::kLong);
    std::vector<__int128> scaled;
    // The expected slots come from the coefficients multiplied by the factor first and only then
    // evaluated modulo t.
    for (int64_t v : m) scaled.push_back(static_cast<__int128>(v) * factor);
    EXPECT_EQ(ints_of(y), evaluated_slots(scaled, 16, pt_chain));
  }
}

// ---- diagnostic output -------------------------------------------------------

TEST(EncDec, OneSamplingLinePerEncryptionNonePerDecryption) {
  for (bool is_ckks : {true, false}) {
    SCOPED_TRACE(is_ckks ? "ckks" : "rbgv");
    const morvane_proto::Context ctx = context_msg(is_ckks);
    const Keys keys = make_keys(ctx);
    // Several blocks and polynomials still sample once.
    const at::Tensor x = is_ckks ? real_plaintext({3, 40}) : int_plaintext({3, 40});
    test_support::StdoutCapture enc_capture;
    const std::string ct =
        enc_impl(ctx.SerializeAsString(), keys.ntt_bytes, tensor_bytes(x), false, std::nullopt);
    // Exactly one line for the whole encryption, not one per block or polynomial.
    EXPECT_EQ(enc_capture.finish(), "AbstractEncryptionScheme::_sample_randomness\n");
    test_support::StdoutCapture dec_capture;
    dec_impl(ctx.SerializeAsString(), keys.coeff_bytes, ct);
    // Decryption must write nothing to file descriptor 1.
    EXPECT_EQ(dec_capture.finish(), "");
  }
}

// ---- errors --------------------------------------------------------------------

enum class Raised { InvalidArgument, OutOfRange };

struct ErrorCase {
  const char* name;
  std::function<void()> call;
  Raised type;
  std::string message;
};

// Keeps the first half of the bytes. The error cases rely on that prefix failing to parse.
std::string truncated(const std::string& bytes) { return bytes.substr(0, bytes.size() / 2); }

std::string unsupported_dtype_bytes() {
  morvane_proto::TensorHolder holder = test_support::int64_holder({1, 2}, {2});
  // Sets the dtype field to an enum value the tensor conversion refuses, as the expected
  // "Unsupported data type" message shows.
  holder.set_dtype(static_cast<morvane_proto::DataType>(9));
  return holder.SerializeAsString();
}

TEST(EncDec, ErrorsNameTheirCauseAndFollowTheLoadOrder) {
  for (bool is_ckks : {true, false}) {
    const morvane_proto::Context ctx_msg = context_msg(is_ckks);
    const std::string ctx = ctx_msg.SerializeAsString();
    const Keys keys = make_keys(ctx_msg);
    const std::string x = tensor_bytes(is_ckks ? real_plaintext({4, 6}) : int_plaintext({4, 6}));
    std::string ct;
    {
      test_support::StdoutCapture quiet;
      ct = enc_impl(ctx, keys.ntt_bytes, x, false, std::nullopt);
    }
    const std::string ct_type = is_ckks ? "CKKS_Ciphertext" : "RBGV_Ciphertext";
    const std::string bad_key = truncated(keys.ntt_bytes);
    const std::string bad_x = unsupported_dtype_bytes();
    const std::string bad_ctx = truncated(ctx);
    // The cases also fix the load order. enc_impl loads the key, then the plaintext, then the
    // context, then checks the axis. dec_impl loads the key, then the context, then the
    // ciphertext. Each order case breaks several inputs and expects the error of the first one
    // loaded. The axis bounds come from the rank-2 plaintext {4, 6}.
    const std::vector<ErrorCase> cases = {
        {"axis_at_rank", [&] { enc_impl(ctx, keys.ntt_bytes, x, false, 2); }, Raised::OutOfRange,
         "PtShape: packed axis 2 is outside [0, 2) for an external shape of rank 2"},
        {"negative_axis", [&] { enc_impl(ctx, keys.ntt_bytes, x, false, -1); }, Raised::OutOfRange,
         "PtShape: packed axis -1 is outside [0, 2) for an external shape of rank 2"},
        {"enc_truncated_context", [&] { enc_impl(bad_ctx, keys.ntt_bytes, x, false, std::nullopt); },
         Raised::InvalidArgument, "Failed to parse Context"},
        {"enc_truncated_key", [&] { enc_impl(ctx, bad_key, x, false, std::nullopt); },
         Raised::InvalidArgument, "Failed to parse TensorHolder"},
        {"unsupported_plaintext_type", [&] { enc_impl(ctx, keys.ntt_bytes, bad_x, false, std::nullopt); },
         Raised::InvalidArgument, "Unsupported data type"},
        {"enc_key_before_plaintext_and_context", [&] { enc_impl(bad_ctx, bad_key, bad_x, false, 5); },
         Raised::InvalidArgument, "Failed to parse TensorHolder"},
        {"enc_plaintext_before_context", [&] { enc_impl(bad_ctx, keys.ntt_bytes, bad_x, false, 5); },
         Raised::InvalidArgument, "Unsupported data type"},
        {"enc_context_before_axis", [&] { enc_impl(bad_ctx, keys.ntt_bytes, x, false, 5); },
         Raised::InvalidArgument, "Failed to parse Context"},
        {"dec_truncated_ciphertext", [&] { dec_impl(ctx, keys.coeff_bytes, truncated(ct)); },
         Raised::InvalidArgument, "Failed to parse " + ct_type},
        {"dec_truncated_context", [&] { dec_impl(bad_ctx, keys.coeff_bytes, ct); },
         Raised::InvalidArgument, "Failed to parse Context"},
        {"dec_key_before_context_and_ciphertext",
         [&] { dec_impl(bad_ctx, truncated(keys.coeff_bytes), truncated(ct)); },
         Raised::InvalidArgument, "Failed to parse TensorHolder"},
        {"dec_context_before_ciphertext", [&] { dec_impl(bad_ctx, keys.coeff_bytes, truncated(ct)); },
         Raised::InvalidArgument, "Failed to parse Context"},
    };
    for (const ErrorCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (is_ckks ? " ckks" : " rbgv"));
      test_support::StdoutCapture quiet;
      std::string seen = "no error";
      try {
        c.call();
      } catch (const std::out_of_range& e) {
        // An exception of the other type gets its type name prefixed, so the message comparison
        // fails and shows which type came.
        seen = c.type == Raised::OutOfRange ? e.what() : std::string("out_of_range: ") + e.what();
      } catch (const std::invalid_argument& e) {
        seen = c.type == Raised::InvalidArgument ? e.what()
                                                 : std::string("invalid_argument: ") + e.what();
      }
      // Every error must come before encryption samples, so no sampling line may appear.
      EXPECT_EQ(quiet.finish(), "") << "nothing is sampled before the error";
      EXPECT_EQ(seen, c.message);
    }
  }
}

// Inputs that parse but do not fit together are refused with an exception,
// never a crash.
TEST(EncDec, MismatchedInputsRaise) {
  for (bool is_ckks : {true, false}) {
    const morvane_proto::Context ctx_msg = context_msg(is_ckks);
    const std::string ctx = ctx_msg.SerializeAsString();
    const Keys keys = make_keys(ctx_msg);
    const std::string x = tensor_bytes(is_ckks ? real_plaintext({4, 6}) : int_plaintext({4, 6}));
    std::string ct;
    {
      test_support::StdoutCapture quiet;
      ct = enc_impl(ctx, keys.ntt_bytes, x, false, std::nullopt);
    }
    // Parses the encrypted bytes, lets the caller change the shared Ciphertext part, and
    // reserializes it in the scheme's own message type.
    auto edited = [&](const std::function<void(morvane_proto::Ciphertext*)>& edit) {
      if (is_ckks) {
        auto msg = parsed<morvane_proto::CKKS_Ciphertext>(ct);
        edit(msg.mutable_ciphertext());
        return msg.SerializeAsString();
      }
      auto msg = parsed<morvane_proto::RBGV_Ciphertext>(ct);
      edit(msg.mutable_ciphertext());
      return msg.SerializeAsString();
    };
    // A three-coefficient key, shorter than the ring dimension, used both as coefficient key and
    // as NTT key.
    const std::string short_key = test_support::int64_holder({1, 0, 1}, {3}).SerializeAsString();
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"empty_ciphertext", [&] { dec_impl(ctx, keys.coeff_bytes, ""); }},
        {"no_plaintext_shape",
         [&] { dec_impl(ctx, keys.coeff_bytes, edited([](auto* c) { c->clear_pt_shape(); })); }},
        {"b_missing",
         [&] { dec_impl(ctx, keys.coeff_bytes, edited([](auto* c) { c->clear_b(); })); }},
        {"short_coefficient_key", [&] { dec_impl(ctx, short_key, ct); }},
        {"short_ntt_key", [&] { enc_impl(ctx, short_key, x, false, std::nullopt); }},
        // Zero blocks: the transforms refuse residue tensors without elements.
        {"empty_plaintext",
         [&] { enc_impl(ctx, keys.ntt_bytes, tensor_bytes(at::zeros({2, 0, 3}, at::kLong)), false, std::nullopt); }},
        {"scalar_plaintext",
         [&] { enc_impl(ctx, keys.ntt_bytes, tensor_bytes(at::scalar_tensor(3, at::kLong)), false, std::nullopt); }},
    };
    for (const auto& [name, call] : cases) {
      SCOPED_TRACE(std::string(name) + (is_ckks ? " ckks" : " rbgv"));
      test_support::StdoutCapture quiet;
      // Any std::exception passes. Only its type family is checked, not the message.
      EXPECT_THROW(call(), std::exception);
    }
  }
}

}  // namespace
