/*
 * Tests the tensor samplers by swapping libsodium's random source for a scripted one, so each
 * sampler's output and every request it makes can be checked against hand-traced words. It then
 * reruns the samplers on libsodium's own generator to check ranges, spread and memory layout.
 * ScriptedSamplers installs the global Script as the randombytes implementation in SetUp and
 * restores the saved default in TearDown. The scripted callbacks append to the Script's records,
 * which each test reads after calling a sampler. A local sodium_init stands in front of
 * libsodium's, counting calls and failing on demand.
 */
#include "tensor_engine/samplers.h"

#include <dlfcn.h>
#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium/core.h>
#include <sodium/randombytes.h>
#include <sodium/randombytes_internal_random.h>
#include <sodium/randombytes_sysrandom.h>

using tensor_engine::sample_gaussian;
using tensor_engine::sample_uniform_mod;
using tensor_engine::sample_uniform_range;

// ---------------------------------------------------------------------------
// sodium_init, interposed for this test binary: it forwards to libsodium's
// own, except that a test can make the next calls fail.
namespace {
// Counts every call that reaches this definition, failed or not; the initialisation test compares
// it before and after sampler calls.
int sodium_init_calls = 0;
// How many upcoming calls return -1 without reaching libsodium; each failing call uses one up.
int sodium_init_failures_left = 0;
}  // namespace

extern "C" int sodium_init(void) {
  ++sodium_init_calls;
  if (sodium_init_failures_left > 0) {
    --sodium_init_failures_left;
    return -1;
  }
  // RTLD_NEXT finds the next sodium_init in lookup order, libsodium's; the static resolves it
  // once, on the first call that is not made to fail.
  static const auto libsodium_init = reinterpret_cast<int (*)(void)>(dlsym(RTLD_NEXT, "sodium_init"));
  return libsodium_init();
}

namespace {

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

// ---------------------------------------------------------------------------
// A generator that serves scripted bytes and bounded values, and records
// every request that reaches it.
struct Script {
  // Served in order by scripted_buf; add_word64 and add_word32 append each word least significant
  // byte first.
  std::vector<unsigned char> bytes;
  size_t next_byte = 0;
  // Size of each randombytes_buf call in order, compared by tests with the chunk sizes a sampler
  // should request.
  std::vector<size_t> buf_sizes;
  // Returned in order by scripted_uniform, while uniform_bounds records the bound passed to each
  // call.
  std::vector<uint32_t> uniform_values;
  size_t next_uniform = 0;
  std::vector<uint32_t> uniform_bounds;
  // Set when either callback is asked for more than its script holds; zeros are served instead and
  // TearDown fails the test.
  bool ran_out = false;

  void add_word64(uint64_t w) {
    // For example, add_word64(0x0102) pushes 0x02, 0x01, then six zero bytes.
    for (int b = 0; b < 8; ++b) bytes.push_back(static_cast<unsigned char>(w >> (8 * b)));
  }
  void add_word32(uint32_t w) {
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<unsigned char>(w >> (8 * b)));
  }
  // Counts bytes requested, including any zero-padded past the end of the script.
  size_t bytes_drawn() const {
    size_t total = 0;
    for (size_t s : buf_sizes) total += s;
    return total;
  }
};

// Global because randombytes callbacks are plain function pointers with no context argument, so
// every callback shares this one object.
Script script;

const char* scripted_name() { return "scripted"; }

uint32_t scripted_random() {
  // Samplers are expected to take raw bits only through randombytes_buf and bounded values only
  // through randombytes_uniform.
  ADD_FAILURE() << "randombytes_random was not expected";
  return 0;
}

uint32_t scripted_uniform(const uint32_t bound) {
  // Recorded before the bounds check, so uniform_bounds matches the number of calls even past the
  // script's end.
  script.uniform_bounds.push_back(bound);
  if (script.next_uniform >= script.uniform_values.size()) {
    script.ran_out = true;
    return 0;
  }
  return script.uniform_values[script.next_uniform++];
}

void scripted_buf(void* const buf, const size_t size) {
  script.buf_sizes.push_back(size);
  auto* out = static_cast<unsigned char*>(buf);
  for (size_t i = 0; i < size; ++i) {
    if (script.next_byte < script.bytes.size()) {
      out[i] = script.bytes[script.next_byte++];
    } else {
      script.ran_out = true;
      out[i] = 0;
    }
  }
}

// Fields follow randombytes_implementation: name, random, stir, uniform, buf, close; stir and
// close are left null.
randombytes_implementation scripted_implementation = {
    scripted_name, scripted_random, nullptr, scripted_uniform, scripted_buf, nullptr};

// libsodium's own generator, to be put back after each scripted test.
randombytes_implementation* default_implementation() {
  // Resolved on the first call and kept; SetUp calls it before installing the script, so the name
  // read is never "scripted".
  static randombytes_implementation* const implementation =
      std::string(randombytes_implementation_name()) == "sysrandom"
          ? &randombytes_sysrandom_implementation
          : &randombytes_internal_implementation;
  return implementation;
}

class ScriptedSamplers : public ::testing::Test {
 protected:
  void SetUp() override {
    // libsodium draws for itself while it initialises: let that happen
    // before the script is in place.
    ASSERT_GE(sodium_init(), 0);
    // Called here, before the swap, to fix which generator TearDown puts back.
    default_implementation();
    script = Script();
    randombytes_set_implementation(&scripted_implementation);
  }
  void TearDown() override {
    randombytes_set_implementation(default_implementation());
    // Checked after the restore, so a failing expectation still leaves libsodium's generator in
    // place.
    EXPECT_FALSE(script.ran_out) << "a sampler asked for more than the script holds";
  }
};

std::vector<int64_t> values_of(const at::Tensor& t) {
  // reshape plus contiguous lets any layout, views included, be read as one flat run; only for
  // kLong tensors.
  at::Tensor flat = t.reshape({-1}).contiguous();
  return std::vector<int64_t>(flat.data_ptr<int64_t>(), flat.data_ptr<int64_t>() + flat.numel());
}

uint32_t bits_of(float f) {
  uint32_t bits;
  // Comparing bit patterns rather than floats keeps -0.0 apart from 0.0 and makes equal NaNs
  // compare equal.
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// ---------------------------------------------------------------------------
// sample_uniform_mod with scripted words.

struct ModCase {
  std::string name;
  int64_t q;
  int64_t count;
  // 64-bit words in script order; the inline comments mark where each randombytes_buf call begins,
  // matching expected_call_bytes.
  std::vector<uint64_t> words;
  std::vector<int64_t> expected;
  std::vector<size_t> expected_call_bytes;
};

TEST_F(ScriptedSamplers, UniformModKeepsReducesOrDiscardsEachWord) {
  // Since 2^61 ≡ 1 mod this q, 2^64 ≡ 8, so kMax64 - 9 = 2^64 - 10 reduces to q - 2 =
  // 2305843009213693949, while kMax64 - 8 is discarded.
  const uint64_t mersenne61 = (uint64_t{1} << 61) - 1;
  // 2^63 + 1 does not fit int64_t and is passed as its negative bit pattern; twice it exceeds
  // 2^64, so each word is kept unchanged or discarded.
  const uint64_t above63 = (uint64_t{1} << 63) + 1;
  // With q = 3, kMax64 - 1 and kMax64 are discarded and kMax64 - 2 = 2^64 - 3 reduces to 1; only
  // the two still missing are then requested, 16 bytes. With q = 2 the top three words go and
  // kMax64 - 3 gives 0. A q of -1 stands for 2^64 - 1: only kMax64 is discarded and kMax64 - 1
  // reads back as -2.
  const std::vector<ModCase> cases = {
      {"q3_two_top_words_discarded", 3, 3,
       {kMax64 - 1, kMax64, kMax64 - 2, /*second chunk*/ 0, 2},
       {1, 0, 2},
       {24, 16}},
      {"q2_three_top_words_discarded", 2, 2,
       {kMax64 - 2, kMax64 - 1, /*second chunk*/ kMax64, kMax64 - 3, /*third*/ 1},
       {0, 1},
       {16, 16, 8}},
      {"q1_gives_zeros", 1, 2, {kMax64 - 1, 5, /*second chunk*/ 0}, {0, 0}, {16, 8}},
      {"word_below_q_kept_unchanged", 97, 4, {96, 0, 1000, 97}, {96, 0, 30, 0}, {32}},
      {"mersenne61_limit_edge", static_cast<int64_t>(mersenne61), 3,
       {kMax64 - 8, kMax64 - 9, 5 * mersenne61 + 12345, /*second chunk*/ 3},
       {2305843009213693949, 12345, 3},
       {24, 8}},
      {"modulus_above_2_63_discards_every_word_from_q", static_cast<int64_t>(above63), 2,
       {above63, kMax64, /*second chunk*/ above63 - 1, 5},
       {static_cast<int64_t>(above63 - 1), 5},
       {16, 16}},
      {"modulus_2_64_minus_1_keeps_all_but_the_top_word", -1, 2,
       {kMax64, kMax64 - 1, /*second chunk*/ 7},
       {-2, 7},
       {16, 8}},
  };
  for (const ModCase& c : cases) {
    SCOPED_TRACE(c.name);
    script = Script();
    for (uint64_t w : c.words) script.add_word64(w);
    // Filled with -42 so any element the sampler leaves unwritten would show in the comparison.
    at::Tensor t = at::full({c.count}, -42, at::kLong);
    sample_uniform_mod(t, c.q);
    EXPECT_EQ(values_of(t), c.expected);
    EXPECT_EQ(script.buf_sizes, c.expected_call_bytes);
    // Every scripted byte is consumed, so the sampler drew exactly what the trace predicts.
    EXPECT_EQ(script.next_byte, script.bytes.size());
  }
}

TEST_F(ScriptedSamplers, UniformModDrawsElevenTenthsOfWhatIsMissing) {
  // count -> words per randombytes_buf call when every word is accepted.
  const std::vector<std::pair<int64_t, size_t>> cases = {
      {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 6}, {15, 17}, {25, 28}, {1000, 1100}};
  // The table fits the count plus a tenth of it rounded half up: 4 draws 4 words, 5 draws 6, 25
  // draws 28. Words 0, 1, 2 … are all below 2^20 and kept unchanged, so element i equal to i also
  // shows words fill elements in order.
  for (const auto& [count, words] : cases) {
    SCOPED_TRACE("count " + std::to_string(count));
    script = Script();
    for (size_t w = 0; w < words; ++w) script.add_word64(w);
    at::Tensor t = at::empty({count}, at::kLong);
    sample_uniform_mod(t, 1 << 20);
    EXPECT_EQ(script.buf_sizes, std::vector<size_t>{8 * words});
    for (int64_t i = 0; i < count; ++i) EXPECT_EQ(t[i].item<int64_t>(), i);
  }
}

TEST_F(ScriptedSamplers, UniformRangeAddsLoToOneBoundedDrawPerElement) {
  struct RangeCase {
    std::string name;
    int32_t lo, hi;
    std::vector<uint32_t> draws;
    std::vector<int64_t> expected;
  };
  const int32_t min32 = std::numeric_limits<int32_t>::min();
  // Each value is lo plus one randombytes_uniform draw with bound hi - lo; widest_range has width
  // 2^31 - 1, and draw 2147483646 gives 2147483645.
  const std::vector<RangeCase> cases = {
      {"negative_lo", -3, 4, {0, 6, 3}, {-3, 3, 0}},
      {"binary_key", 0, 2, {1, 0, 1, 1}, {1, 0, 1, 1}},
      {"lowest_int32", min32, min32 + 10, {9, 0}, {int64_t{min32} + 9, min32}},
      {"widest_range", -1, std::numeric_limits<int32_t>::max() - 1, {0x7FFFFFFE}, {0x7FFFFFFD}},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    script = Script();
    script.uniform_values = c.draws;
    at::Tensor t = at::empty({static_cast<int64_t>(c.draws.size())}, at::kLong);
    sample_uniform_range(t, c.lo, c.hi);
    EXPECT_EQ(values_of(t), c.expected);
    // Computed in int64_t so hi - lo cannot overflow int32_t for wide ranges.
    const uint32_t width = static_cast<uint32_t>(int64_t{c.hi} - int64_t{c.lo});
    EXPECT_EQ(script.uniform_bounds, std::vector<uint32_t>(c.draws.size(), width));
    // Range sampling never asks for raw bytes.
    EXPECT_TRUE(script.buf_sizes.empty());
  }
}

// ---------------------------------------------------------------------------
// sample_gaussian with scripted words.

// Box-Muller in float32, from the formula: u = (w + 1/2) / 2^32, radius
// sqrt(-2 ln u1), angle 2 pi u2, value mean + std * radius * cos or sin.
std::vector<float> gaussian_reference(const std::vector<uint32_t>& words, size_t count, float mean,
                                      float std) {
  // All arithmetic stays in float so the result can be compared bit for bit with the sampler's
  // output.
  const float two_pi = static_cast<float>(2.0 * M_PI);
  std::vector<float> out;
  // Pair p uses words 2p and 2p + 1, the even one for the radius and the odd one for the angle;
  // the loop stops at count values, so an odd count drops the last sine.
  for (size_t p = 0; out.size() < count; ++p) {
    // The word is rounded to float first: 0xFFFFFFFF becomes 2^32, so u1 is exactly 1 and the
    // radius 0, while word 0 gives the smallest u, 2^-33.
    const float u1 = std::ldexp(static_cast<float>(words[2 * p]) + 0.5f, -32);
    const float u2 = std::ldexp(static_cast<float>(words[2 * p + 1]) + 0.5f, -32);
    const float radius = std::sqrt(-2.0f * std::log(u1));
    const float angle = u2 * two_pi;
    const float along_cos = radius * std::cos(angle);
    // fma rounds once; a separate multiply and add could differ in the last bit.
    out.push_back(std::fma(std, along_cos, mean));
    if (out.size() < count) {
      const float along_sin = radius * std::sin(angle);
      out.push_back(std::fma(std, along_sin, mean));
    }
  }
  return out;
}

std::vector<uint32_t> fixed_words(size_t n) {
  // Fixed words lead, including 0 and 0xFFFFFFFF, whose u values are the extremes; the rest are
  // low halves of splitmix64 outputs from a fixed seed, the same on every run.
  std::vector<uint32_t> words = {0, 0xFFFFFFFFu, 0xFFFFFF80u, 0xFFFFFF7Fu, 1, 0x80000000u};
  uint64_t state = 0x243F6A8885A308D3ull;  // splitmix64
  while (words.size() < n) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    words.push_back(static_cast<uint32_t>(z ^ (z >> 31)));
  }
  return words;
}

TEST_F(ScriptedSamplers, GaussianMatchesFloat32Reference) {
  struct GaussCase {
    std::string name;
    int64_t count;
    float mean, std;
  };
  const std::vector<GaussCase> cases = {
      {"standard_even", 2000, 0.0f, 1.0f},
      {"shifted_scaled_odd", 2001, 1.5f, 3.2f},
      {"error_std_19", 1024, 0.0f, 19.0f},
      {"negative_std", 7, -0.25f, -2.75f},
  };
  for (const GaussCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Rounds up for odd counts: 2001 elements need 1001 pairs, 2002 words, one call of 8008 bytes.
    const size_t pairs = static_cast<size_t>((c.count + 1) / 2);
    const std::vector<uint32_t> words = fixed_words(2 * pairs);
    script = Script();
    for (uint32_t w : words) script.add_word32(w);
    at::Tensor t = at::empty({c.count}, at::kFloat);
    sample_gaussian(t, c.mean, c.std);
    EXPECT_EQ(script.buf_sizes, std::vector<size_t>{8 * pairs});
    const std::vector<float> expected = gaussian_reference(words, c.count, c.mean, c.std);
    for (int64_t i = 0; i < c.count; ++i) {
      // ASSERT stops at the first mismatching element rather than reporting thousands.
      ASSERT_EQ(bits_of(t[i].item<float>()), bits_of(expected[i])) << "element " << i;
    }
  }
}

TEST_F(ScriptedSamplers, GaussianOnThreeElementsDrawsTwoPairsAndDropsTheLastSine) {
  // Pair 0: w1 = 0 gives the largest radius, sqrt(66 ln 2); a tiny angle puts
  // it all on the cosine. Pair 1: the top word gives u1 = 1, radius 0.
  for (uint32_t w : {0u, 0u, 0xFFFFFFFFu, 12345u}) script.add_word32(w);
  at::Tensor t = at::empty({3}, at::kFloat);
  sample_gaussian(t, 10.0f, 2.0f);
  // Two pairs of 32-bit words, taken in a single call.
  EXPECT_EQ(script.bytes_drawn(), 16u);
  EXPECT_EQ(script.buf_sizes.size(), 1u);
  const double radius = std::sqrt(66.0 * std::log(2.0));
  EXPECT_NEAR(t[0].item<float>(), 10.0 + 2.0 * radius, 1e-4);
  // The sine of an angle near 2 pi 2^-33, times the radius and std, is about 1e-8, inside the
  // tolerance.
  EXPECT_NEAR(t[1].item<float>(), 10.0, 1e-6);
  // A radius of exactly 0 makes fma return the mean exactly.
  EXPECT_EQ(t[2].item<float>(), 10.0f);
}

// Zero-element tensors of either rank must cause no call at all, not even one of size zero.
TEST_F(ScriptedSamplers, EmptyTensorsDrawNothing) {
  at::Tensor ints = at::empty({0, 4}, at::kLong);
  sample_uniform_mod(ints, 97);
  sample_uniform_range(ints, 0, 2);
  EXPECT_TRUE(script.buf_sizes.empty());
  EXPECT_TRUE(script.uniform_bounds.empty());
  at::Tensor floats = at::empty({3, 0}, at::kFloat);
  sample_gaussian(floats, 0.0f, 1.0f);
  EXPECT_EQ(script.bytes_drawn(), 0u);
}

TEST_F(ScriptedSamplers, RefusedTargetsDrawNothingAndStayUnchanged) {
  using Sampler = std::function<void(at::Tensor&)>;
  const Sampler mod = [](at::Tensor& t) { sample_uniform_mod(t, 97); };
  const Sampler range = [](at::Tensor& t) { sample_uniform_range(t, 0, 2); };
  const Sampler gauss = [](at::Tensor& t) { sample_gaussian(t, 0.0f, 1.0f); };
  using Shape = std::function<at::Tensor(const at::Tensor&)>;
  const Shape as_is = [](const at::Tensor& base) { return base; };
  const Shape transposed = [](const at::Tensor& base) { return base.t(); };
  // Expanding one element gives 2^31 elements with stride 0 and no new storage, one more than
  // int32_t max.
  const Shape spread = [](const at::Tensor& base) { return base.expand({int64_t{1} << 31}); };
  struct RefusalCase {
    std::string name;
    Sampler sampler;
    at::Tensor base;  // the storage the refused target views
    Shape target_of;
    std::string message;
  };
  // Transposed targets expect ATen's message for a view that cannot be formed over the strides;
  // 2^31-element targets expect its message for the 32-bit packed accessor.
  const std::vector<RefusalCase> cases = {
      {"mod_on_float", mod, at::full({4}, 7, at::kFloat), as_is, "expected scalar type Long"},
      {"range_on_int32", range, at::full({4}, 7, at::kInt), as_is, "expected scalar type Long"},
      {"gauss_on_int64", gauss, at::full({4}, 7, at::kLong), as_is, "expected scalar type Float"},
      {"mod_on_transpose", mod, at::full({3, 4}, 7, at::kLong), transposed,
       "view size is not compatible"},
      {"gauss_on_transpose", gauss, at::full({3, 4}, 7, at::kFloat), transposed,
       "view size is not compatible"},
      {"mod_on_2_31_elements", mod, at::full({1}, 7, at::kLong), spread,
       "numel needs to be smaller than int32_t max; otherwise, please use packed_accessor64"},
      {"range_on_2_31_elements", range, at::full({1, 1}, 7, at::kLong),
       [](const at::Tensor& base) { return base.expand({2, int64_t{1} << 30}); },
       "numel needs to be smaller than int32_t max"},
      {"gauss_on_2_31_elements", gauss, at::full({1}, 7, at::kFloat), spread,
       "numel needs to be smaller than int32_t max"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    script = Script();
    // Taken before the call, since the target views base and any write would show there.
    const at::Tensor before = c.base.clone();
    at::Tensor target = c.target_of(c.base);
    try {
      c.sampler(target);
      // Reached only if the sampler returned without throwing.
      ADD_FAILURE() << "not refused";
    } catch (const c10::Error& e) {
      EXPECT_THAT(e.what_without_backtrace(), ::testing::HasSubstr(c.message));
    }
    EXPECT_TRUE(c.base.equal(before));
    EXPECT_TRUE(script.buf_sizes.empty());
    EXPECT_TRUE(script.uniform_bounds.empty());
  }
}

TEST_F(ScriptedSamplers, ArgumentsOutsideTheSamplersRangeAreRefused) {
  const int32_t max32 = std::numeric_limits<int32_t>::max();
  const int32_t min32 = std::numeric_limits<int32_t>::min();
  at::Tensor t = at::full({3}, 7, at::kLong);
  EXPECT_THROW(sample_uniform_mod(t, 0), std::invalid_argument);
  at::Tensor empty = at::empty({0}, at::kLong);
  // q = 0 is refused even when there is nothing to fill.
  EXPECT_THROW(sample_uniform_mod(empty, 0), std::invalid_argument);
  const std::vector<std::pair<int32_t, int32_t>> bad_ranges = {
      {5, 4}, {max32, min32}, {min32, 0}, {-1, max32}, {min32, max32}};
  for (const auto& [lo, hi] : bad_ranges) {
    SCOPED_TRACE(std::to_string(lo) + ", " + std::to_string(hi));
    EXPECT_THROW(sample_uniform_range(t, lo, hi), std::invalid_argument);
  }
  EXPECT_TRUE(t.equal(at::full({3}, 7, at::kLong)));
  EXPECT_TRUE(script.buf_sizes.empty());
  EXPECT_TRUE(script.uniform_bounds.empty());
}

// ---------------------------------------------------------------------------
// With libsodium's own generator.

void expect_within(const at::Tensor& t, int64_t lo, int64_t hi_exclusive) {
  // Checks the half-open range [lo, hi_exclusive).
  for (int64_t v : values_of(t)) {
    ASSERT_GE(v, lo);
    ASSERT_LT(v, hi_exclusive);
  }
}

TEST(Samplers, UniformModValuesLieBelowTheModulus) {
  // Moduli above 2^63 are passed as negative int64_t values, and results are read back as
  // uint64_t.
  const std::vector<uint64_t> moduli = {2,
                                        3,
                                        (uint64_t{1} << 31) - 1,
                                        (uint64_t{1} << 31) + 11,
                                        (uint64_t{1} << 61) - 1,
                                        (uint64_t{1} << 63) + 1,
                                        kMax64 - 58};
  for (uint64_t q : moduli) {
    SCOPED_TRACE(std::to_string(q));
    at::Tensor t = at::empty({8, 512}, at::kLong);
    sample_uniform_mod(t, static_cast<int64_t>(q));
    std::set<uint64_t> seen;
    uint64_t largest = 0;
    for (int64_t v : values_of(t)) {
      // Reinterprets the stored bits, since values for the largest moduli can reach 2^63 or more.
      const uint64_t u = static_cast<uint64_t>(v);
      ASSERT_LT(u, q);
      seen.insert(u);
      largest = std::max(largest, u);
    }
    // Every residue of a tiny modulus shows up; otherwise the values are not
    // constant and reach the upper half of [0, q).
    if (q <= 3) {
      EXPECT_EQ(seen.size(), q);
    } else {
      EXPECT_GT(seen.size(), 1u);
      EXPECT_GE(largest, q / 2);
    }
  }
}

TEST(Samplers, UniformRangeValuesLieInTheRange) {
  const std::vector<std::pair<int32_t, int32_t>> ranges = {
      {0, 2}, {0, 1}, {0, 2147483647}, {0, 65537}, {-5, 7}, {9, 9}};
  for (const auto& [lo, hi] : ranges) {
    SCOPED_TRACE(std::to_string(lo) + ", " + std::to_string(hi));
    at::Tensor t = at::empty({4096}, at::kLong);
    sample_uniform_range(t, lo, hi);
    if (lo == hi) {
      // With lo equal to hi the range [lo, hi) is empty, so the check widens it to lo alone.
      expect_within(t, lo, int64_t{lo} + 1);
      continue;
    }
    expect_within(t, lo, hi);
    const std::vector<int64_t> values = values_of(t);
    const int64_t largest = *std::max_element(values.begin(), values.end());
    const int64_t smallest = *std::min_element(values.begin(), values.end());
    // 4096 draws over at most twelve values are expected to hit both ends.
    if (hi - lo <= 12) {
      EXPECT_EQ(smallest, lo);
      EXPECT_EQ(largest, hi - 1);
    } else {
      EXPECT_GE(largest, lo + (int64_t{hi} - lo) / 2);
    }
  }
}

TEST(Samplers, GaussianWithZeroStdIsExactlyTheMean) {
  for (float mean : {0.0f, 2.5f, -1e-3f}) {
    at::Tensor t = at::empty({1001}, at::kFloat);
    // fma(0, x, mean) is exactly mean for every finite x, the radius-0 case included.
    sample_gaussian(t, mean, 0.0f);
    EXPECT_TRUE(t.eq(mean).all().item<bool>()) << mean;
  }
}

TEST(Samplers, GaussianValuesStayWithinTheRadiusBound) {
  at::Tensor t = at::empty({100000}, at::kFloat);
  sample_gaussian(t, 3.0f, 2.0f);
  // 6.7638 lies just above sqrt(66 ln 2) ≈ 6.7637, the largest radius, reached by word 0; scaled
  // by std 2.
  EXPECT_LE((t - 3.0f).abs().max().item<float>(), 2.0f * 6.7638f);
  // With 100000 samples the sample mean's spread is about 2 / 316 ≈ 0.006, so 0.05 leaves a wide
  // margin.
  EXPECT_NEAR(t.mean().item<float>(), 3.0f, 0.05f);
  EXPECT_NEAR(t.std().item<float>(), 2.0f, 0.05f);
}

TEST(Samplers, FillingAColumnChangesOnlyThatColumn) {
  using Sampler = std::function<void(at::Tensor&)>;
  struct ColumnCase {
    std::string name;
    at::ScalarType type;
    Sampler sampler;
  };
  const std::vector<ColumnCase> cases = {
      {"uniform_mod", at::kLong, [](at::Tensor& t) { sample_uniform_mod(t, (int64_t{1} << 40) + 15); }},
      {"uniform_range", at::kLong, [](at::Tensor& t) { sample_uniform_range(t, 0, 1000003); }},
      {"gaussian", at::kFloat, [](at::Tensor& t) { sample_gaussian(t, 0.0f, 1.0f); }},
  };
  // Column 2 of all rows but the last: an odd count of elements (5 and 9),
  // with untouched neighbours on every side, the last row included.
  for (const ColumnCase& c : cases) {
    // For {6, 4} the column holds 5 elements with stride 4; for {4, 3, 5} it holds 3 × 3 = 9 with
    // strides 15 and 5, which, unlike a transpose, still flatten as a view.
    for (const std::vector<int64_t>& sizes : {std::vector<int64_t>{6, 4}, std::vector<int64_t>{4, 3, 5}}) {
      SCOPED_TRACE(c.name + " rank " + std::to_string(sizes.size()));
      at::Tensor whole = at::full(sizes, -1000, c.type);
      at::Tensor column = whole.narrow(0, 0, sizes[0] - 1).select(-1, 2);
      c.sampler(column);

      at::Tensor in_column = at::zeros(sizes, at::kBool);
      // The mask is built with the same indexing, so it marks exactly the elements the sampler was
      // given.
      in_column.narrow(0, 0, sizes[0] - 1).select(-1, 2).fill_(true);
      EXPECT_TRUE(whole.masked_select(in_column.logical_not()).eq(-1000).all().item<bool>());
      const at::Tensor drawn = whole.masked_select(in_column);
      EXPECT_FALSE(drawn.eq(-1000).any().item<bool>());
      // Not all equal, so each element got its own draw rather than one value copied across.
      EXPECT_TRUE(drawn.ne(drawn[0]).any().item<bool>());
    }
  }
}

TEST(Samplers, OffsetsPast32BitsAreWrittenWhereTheyBelong) {
  // Two elements 2^31 elements apart, in a sparse mapping of which only two
  // pages are ever touched.
  const int64_t stride = int64_t{1} << 31;
  // (2^31 + 1) int64 values, about 16 GiB; MAP_NORESERVE avoids reserving it, and only the pages
  // written are backed.
  const size_t length = static_cast<size_t>(stride + 1) * sizeof(int64_t);
  void* region = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) GTEST_SKIP() << "no room for a 16 GiB sparse mapping";
  auto* words = static_cast<int64_t*>(region);
  const int64_t q = (int64_t{1} << 61) - 1;

  words[0] = words[stride] = -1;
  // Stride 2^31 puts the second element beyond any 32-bit element offset; from_blob does not own
  // the mapping, which munmap releases at the end.
  at::Tensor ints = at::from_blob(words, {2}, {stride}, at::kLong);
  sample_uniform_mod(ints, q);
  // The -1 markers must be replaced by values in [0, q).
  EXPECT_GE(words[0], 0);
  EXPECT_GE(words[stride], 0);
  EXPECT_LT(words[stride], q);

  words[0] = words[stride] = -1;
  sample_uniform_range(ints, 0, 1 << 30);
  EXPECT_GE(words[0], 0);
  EXPECT_GE(words[stride], 0);

  auto* floats = static_cast<float*>(region);
  // As floats, element stride lies 2^31 floats in, halfway through the mapping.
  floats[0] = floats[stride] = 1000.0f;
  at::Tensor reals = at::from_blob(floats, {2}, {stride}, at::kFloat);
  sample_gaussian(reals, 0.0f, 1.0f);
  // Any value within the radius bound, about 6.76, is below 7, and the marker 1000 is far outside
  // it.
  EXPECT_LT(std::fabs(floats[0]), 7.0f);
  EXPECT_LT(std::fabs(floats[stride]), 7.0f);
  munmap(region, length);
}

// Runs alone in its process under ctest; in a run of the whole binary an
// earlier test may already have initialised libsodium, and then it is skipped.
TEST(SodiumInitialisation, AFailureIsReportedAndTheNextCallTriesAgain) {
  at::Tensor t = at::full({4}, -7, at::kLong);
  const int calls_before = sodium_init_calls;
  // Makes the next sodium_init return -1; the sampler is expected to report that as the
  // runtime_error below.
  sodium_init_failures_left = 1;
  bool refused = false;
  try {
    sample_uniform_mod(t, 97);
  } catch (const std::runtime_error& e) {
    refused = true;
    EXPECT_STREQ(e.what(), "Failed to initialize Libsodium!");
  }
  // No new call means the sampler did not call sodium_init, as happens once an earlier call has
  // succeeded; the pending failure is cleared so it cannot hit a later test.
  if (sodium_init_calls == calls_before) {
    sodium_init_failures_left = 0;
    GTEST_SKIP() << "libsodium was initialised by an earlier test in this process";
  }
  EXPECT_TRUE(refused);
  // The failure is reported before anything is written.
  EXPECT_TRUE(t.eq(-7).all().item<bool>());

  sample_uniform_range(t, 0, 2);
  // Exactly one more call, the retry, which succeeds and lets the range sampler fill t.
  EXPECT_EQ(sodium_init_calls, calls_before + 2);
  expect_within(t, 0, 2);

  at::Tensor f = at::empty({5}, at::kFloat);
  sample_gaussian(f, 0.0f, 1.0f);
  sample_uniform_mod(t, 97);
  // Once initialisation has succeeded, neither sampler calls sodium_init again.
  EXPECT_EQ(sodium_init_calls, calls_before + 2);
}

}  // namespace
