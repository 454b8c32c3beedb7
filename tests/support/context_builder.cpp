/*
 * Builds a complete context message for tests from ContextOptions using plain 64- and 128-bit
 * arithmetic. build_context is the entry point. It first validates the options, then picks
 * distinct primes of the form k·2n + 1, and then builds CRT chains for the active primes and for
 * the plaintext prime t. The fill_ helpers then write the gadget, transform parameters, root
 * tables, permutations and xi into the message. Every tensor goes through int64_holder, and the
 * multi-limb helpers exist only so Q and the CRT terms can be written as exact decimal strings.
 */
#include "support/context_builder.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace test_support {
namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;

constexpr int64_t kMaxPrimeBits = 62;          // sums of two residues stay below 2^63
// check_options requires the plaintext prime t to lie strictly below this bound.
constexpr int64_t kSmallModulusBound = int64_t{1} << 31;

void require(bool condition, const std::string& what) {
  if (!condition) throw std::invalid_argument("context builder: " + what);
}

// ---- 64-bit modular arithmetic (moduli below 2^63) ----

u64 mul_mod(u64 a, u64 b, u64 q) { return static_cast<u64>(static_cast<u128>(a) * b % q); }

u64 pow_mod(u64 base, u64 exponent, u64 q) {
  // Writing 1 % q rather than 1 makes the result 0 when q is 1.
  u64 result = 1 % q;
  base %= q;
  // Square-and-multiply over the bits of the exponent, low bit first. For example, pow_mod(3, 5,
  // 7) multiplies in 3 and 3^4 = 81 ≡ 4, which gives 12 ≡ 5, and 243 mod 7 is indeed 5.
  while (exponent) {
    if (exponent & 1) result = mul_mod(result, base, q);
    base = mul_mod(base, base, q);
    exponent >>= 1;
  }
  return result;
}

// Inverse modulo a prime, by Fermat.
u64 inv_mod(u64 a, u64 q) { return pow_mod(a, q - 2, q); }

// Miller-Rabin with the first twelve primes as witnesses: exact below 2^64.
bool is_prime(u64 q) {
  static const u64 witnesses[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
  if (q < 2) return false;
  for (u64 p : witnesses) {
    // Trial division by the witnesses comes first, so every later q is odd and coprime to each
    // witness. A q that is divisible by a witness is prime only when it equals that witness.
    if (q % p == 0) return q == p;
  }
  // Writes q - 1 = d·2^s with d odd. For q = 13 this gives 12 = 3·4, so d = 3 and s = 2.
  u64 d = q - 1;
  int s = 0;
  while ((d & 1) == 0) {
    d >>= 1;
    ++s;
  }
  for (u64 a : witnesses) {
    u64 x = pow_mod(a, d, q);
    if (x == 1 || x == q - 1) continue;
    bool composite = true;
    // Squares at most s - 1 more times, looking for -1. If -1 never appears, this witness proves q
    // composite.
    for (int i = 1; i < s && composite; ++i) {
      x = mul_mod(x, x, q);
      if (x == q - 1) composite = false;
    }
    if (composite) return false;
  }
  return true;
}

// A primitive 2n-th root of unity modulo a prime q = 1 (mod 2n): for a power
// of two 2n, psi^n = -1 says that the order of psi is exactly 2n.
u64 primitive_root_2n(u64 q, u64 n) {
  // Any x^((q-1)/2n) has order dividing 2n, so the first psi with psi^n = -1 has order exactly 2n.
  // For q = 17 and n = 4 the cofactor is 2: x = 2 gives psi = 4, whose 4th power is 1, while x = 3
  // gives psi = 9, whose 4th power is 16 = -1, so the result is 9.
  const u64 cofactor = (q - 1) / (2 * n);
  for (u64 x = 2; x < q; ++x) {
    const u64 psi = pow_mod(x, cofactor, q);
    if (pow_mod(psi, n, q) == q - 1) return psi;
  }
  throw std::invalid_argument("context builder: no primitive 2n-th root modulo " +
                              std::to_string(q));
}

// Returns the smallest b with 2^b >= n, which equals log2 n for the powers of two accepted here.
// For example, 16 gives 4.
int log2_exact(int n) {
  int bits = 0;
  while ((1 << bits) < n) ++bits;
  return bits;
}

// brv[k] = k with its log2 n low bits reversed, built from brv[k / 2].
std::vector<int64_t> bit_reversal(int n) {
  const int bits = log2_exact(n);
  std::vector<int64_t> brv(n, 0);
  // For n = 8 (3 bits): brv[1] = 0 | 1<<2 = 4, then brv[3] = (brv[1] >> 1) | 4 = 6, which is 011
  // reversed to 110.
  for (int k = 1; k < n; ++k) brv[k] = (brv[k >> 1] >> 1) | (int64_t{k & 1} << (bits - 1));
  return brv;
}

// ---- non-negative multi-limb integers (64-bit limbs, least significant first) ----

using Limbs = std::vector<u64>;

// Multiplies in place, carrying the high 64 bits of each 128-bit product into the next limb. A
// leftover carry becomes a new top limb.
void multiply_by_word(Limbs& x, u64 w) {
  u64 carry = 0;
  for (u64& limb : x) {
    const u128 product = static_cast<u128>(limb) * w + carry;
    limb = static_cast<u64>(product);
    carry = static_cast<u64>(product >> 64);
  }
  if (carry) x.push_back(carry);
}

// Takes x by value because the loop consumes it. Each pass divides the whole number by 10^19 from
// the top limb down, and the final remainder is the next base-10^19 digit. Popping zero top limbs
// lets the loop end.
std::string to_decimal(Limbs x) {
  constexpr u64 kChunk = 10000000000000000000ull;  // 10^19, the largest power of ten in a word
  std::vector<u64> chunks;  // base-10^19 digits, least significant first
  while (!x.empty()) {
    u128 remainder = 0;
    for (size_t i = x.size(); i-- > 0;) {
      const u128 current = (remainder << 64) | x[i];
      x[i] = static_cast<u64>(current / kChunk);
      remainder = current % kChunk;
    }
    chunks.push_back(static_cast<u64>(remainder));
    while (!x.empty() && x.back() == 0) x.pop_back();
  }
  if (chunks.empty()) return "0";
  std::string text = std::to_string(chunks.back());
  for (size_t i = chunks.size() - 1; i-- > 0;) {
    const std::string digits = std::to_string(chunks[i]);
    // Every chunk below the top one is zero-padded to 19 digits. For example, a chunk of 5 becomes
    // eighteen zeros followed by 5.
    text += std::string(19 - digits.size(), '0') + digits;
  }
  return text;
}

// ---- the pieces of a context ----

struct ModChain {
  std::vector<int64_t> primes;
  std::string product;             // Q, decimal
  std::vector<std::string> terms;  // T_j, decimal
};

// Computes Q and each term T_j = (Q/q_j)·((Q/q_j)^-1 mod q_j). Q/q_j is kept both as a big integer
// and reduced modulo q_j for the inverse. For primes {3, 5}: Q = 15, T_0 = 5·2 = 10 and T_1 = 3·2
// = 6. Each T_j is 1 modulo its own prime and 0 modulo the other.
ModChain mod_chain(const std::vector<int64_t>& primes) {
  ModChain chain{primes, "", {}};
  Limbs q_product{1};
  for (int64_t q : primes) multiply_by_word(q_product, static_cast<u64>(q));
  chain.product = to_decimal(q_product);
  for (size_t j = 0; j < primes.size(); ++j) {
    const u64 qj = static_cast<u64>(primes[j]);
    Limbs cofactor{1};  // Q / q_j
    u64 cofactor_mod_qj = 1;
    for (size_t i = 0; i < primes.size(); ++i) {
      if (i == j) continue;
      multiply_by_word(cofactor, static_cast<u64>(primes[i]));
      cofactor_mod_qj = mul_mod(cofactor_mod_qj, static_cast<u64>(primes[i]), qj);
    }
    // The Fermat inverse needs q_j prime and the cofactor nonzero modulo q_j, which distinct
    // primes give. For a single prime the cofactor is 1, so T = 1.
    multiply_by_word(cofactor, inv_mod(cofactor_mod_qj, qj));
    chain.terms.push_back(to_decimal(cofactor));
  }
  return chain;
}

std::vector<int64_t> iota(int64_t count) {
  std::vector<int64_t> values(count);
  for (int64_t i = 0; i < count; ++i) values[i] = i;
  return values;
}

// Rows and columns are both written as the index list 0 .. L-1, so every prime is active in its
// own position.
void fill_mod_state(const ModChain& chain, morvane_proto::ModState* out) {
  const int64_t count = static_cast<int64_t>(chain.primes.size());
  out->mutable_active_q()->set_data(chain.product);
  out->set_active_len_q_list(static_cast<int32_t>(count));
  *out->mutable_active_q_list() = int64_holder(chain.primes, {count});
  *out->mutable_active_rows() = int64_holder(iota(count), {count});
  *out->mutable_active_cols() = int64_holder(iota(count), {count});
  for (const std::string& term : chain.terms) out->add_active_reconstruction_terms()->set_data(term);
}

// The mod state is filled first, then one row of n entries per prime for each table. The rows are
// appended in prime order, which is why the flat vectors form row-major [rows, n] tensors.
void fill_crt_state(const ModChain& chain, int n, morvane_proto::CrtState* out) {
  fill_mod_state(chain, out->mutable_mod_state());
  const std::vector<int64_t> brv = bit_reversal(n);
  const int64_t rows = static_cast<int64_t>(chain.primes.size());
  std::vector<int64_t> psi, psi_inv, n_inv;
  for (int64_t prime : chain.primes) {
    const u64 q = static_cast<u64>(prime);
    const u64 root = primitive_root_2n(q, static_cast<u64>(n));
    const u64 root_inv = inv_mod(root, q);
    // Powers root^i and root^-i for i < n, then read through the bit reversal.
    std::vector<int64_t> powers(n), inverse_powers(n);
    u64 power = 1, inverse_power = 1;
    for (int i = 0; i < n; ++i) {
      powers[i] = static_cast<int64_t>(power);
      inverse_powers[i] = static_cast<int64_t>(inverse_power);
      power = mul_mod(power, root, q);
      inverse_power = mul_mod(inverse_power, root_inv, q);
    }
    for (int k = 0; k < n; ++k) {
      psi.push_back(powers[brv[k]]);
      psi_inv.push_back(inverse_powers[brv[k]]);
    }
    // n^-1 mod q is taken by Fermat, which relies on q being prime.
    n_inv.push_back(static_cast<int64_t>(inv_mod(static_cast<u64>(n), q)));
  }
  *out->mutable_active_psi_arr() = int64_holder(psi, {rows, n});
  *out->mutable_active_psi_inv_arr() = int64_holder(psi_inv, {rows, n});
  *out->mutable_active_n_inv_list() = int64_holder(n_inv, {rows});
}

void fill_crt_params(int n, morvane_proto::CrtParams* out) {
  const std::vector<int64_t> brv = bit_reversal(n);
  std::vector<int64_t> pairs;
  for (int k = 0; k < n; ++k) {
    // Keeping only k < brv[k] lists each swap once and drops fixed points. For n = 8 (brv =
    // 0,4,2,6,1,5,3,7) this gives the pairs (1,4) and (3,6), so the shape is [2, 2].
    if (k < brv[k]) {
      pairs.push_back(k);
      pairs.push_back(brv[k]);
    }
  }
  out->set_m(2 * n);
  out->set_n(n);
  out->set_logn(log2_exact(n));
  *out->mutable_perm() = int64_holder(brv, {n});
  *out->mutable_perm_pairs() =
      int64_holder(pairs, {static_cast<int64_t>(pairs.size() / 2), 2});
}

// g_vec [g_exp, rows, rows]: digit d of the diagonal entry of column c is
// 2^(base_bits d) mod primes[c]; off-diagonal entries are 0.
void fill_gadget(const ContextOptions& options, const std::vector<int64_t>& primes,
                 morvane_proto::GParams* out) {
  const int64_t size = static_cast<int64_t>(primes.size());
  std::vector<int64_t> values;
  // The loops run over d, r and c in that order, so the flat values match the row-major layout
  // [g_exp, size, size]. For example, with g_base_bits 20 and d = 1 the diagonal entry is 2^20 mod
  // q_c.
  for (int d = 0; d < options.g_exp; ++d) {
    for (int64_t r = 0; r < size; ++r) {
      for (int64_t c = 0; c < size; ++c) {
        const u64 q = static_cast<u64>(primes[c]);
        const u64 exponent = static_cast<u64>(options.g_base_bits) * static_cast<u64>(d);
        values.push_back(r == c ? static_cast<int64_t>(pow_mod(2, exponent, q)) : 0);
      }
    }
  }
  out->set_g_exp(options.g_exp);
  out->set_g_base_bits(options.g_base_bits);
  *out->mutable_g_vec() = int64_holder(values, {options.g_exp, size, size});
}

// Row 0 is the conjugation g = 2n - 1, row r > 0 the automorphism of
// g = 5^(2^(r-1)) mod 2n; each maps slot k to ((g (2k+1) mod 2n) - 1) / 2.
void fill_base_permutations(int n, int rows, morvane_proto::CrtPermutations* out) {
  const u64 m = 2 * static_cast<u64>(n);
  std::vector<int64_t> values;
  // Row 0 uses g = 2n - 1, row 1 uses 5 mod 2n, and each later row squares g, giving 5^(2^(r-1)).
  // For n = 4 (m = 8), row 0 maps k = 0..3 to 3,2,1,0 and row 1 (g = 5) maps them to 2,3,0,1.
  u64 g = m - 1;
  for (int r = 0; r < rows; ++r) {
    if (r == 1) g = 5 % m;
    if (r > 1) g = mul_mod(g, g, m);
    for (u64 k = 0; k < static_cast<u64>(n); ++k) {
      // g is always odd, so g·(2k+1) mod 2n is odd and the halving after subtracting 1 is exact.
      values.push_back(static_cast<int64_t>((mul_mod(g, 2 * k + 1, m) - 1) / 2));
    }
  }
  *out->mutable_new_idxs() = int64_holder(values, {rows, n});
}

void check_options(const ContextOptions& options, const std::vector<int>& bits) {
  require(options.n >= 2 && options.n <= (1 << 30) && (options.n & (options.n - 1)) == 0,
          "n must be a power of two from 2 to 2^30");
  require(options.num_primes >= 1, "at least one prime is needed");
  require(static_cast<int>(bits.size()) == options.num_primes,
          "prime_bits needs one entry per prime");
  require(options.err_std >= 0, "err_std must not be negative");
  require(options.g_exp >= 1, "g_exp must be positive");
  require(options.g_base_bits >= 0, "g_base_bits must not be negative");
  require(options.perm_rows >= 0, "perm_rows must not be negative");
  const int64_t t = options.t;
  require(t >= 2 && t < kSmallModulusBound && is_prime(static_cast<u64>(t)),
          "t must be a prime below 2^31");
  // t must be 1 mod 2n so that primitive_root_2n can find a 2n-th root for the plaintext packing
  // state. For example, 65537 - 1 = 65536 is divisible by 32 when n = 16.
  require((t - 1) % (2 * int64_t{options.n}) == 0, "t must be 1 modulo 2n");
}

}  // namespace

std::vector<int> default_prime_bits(int num_primes) {
  std::vector<int> bits;
  // Even indices get 60 bits and odd indices 31, so a count of 3 gives 60, 31, 60.
  for (int l = 0; l < num_primes; ++l) bits.push_back(l % 2 == 0 ? 60 : 31);
  return bits;
}

std::vector<int64_t> choose_primes(int n, const std::vector<int>& prime_bits) {
  const int64_t step = 2 * int64_t{n};
  std::vector<int64_t> primes;
  for (int bits : prime_bits) {
    require(bits >= 2 && bits <= kMaxPrimeBits,
            "prime sizes run from 2 to " + std::to_string(kMaxPrimeBits) + " bits");
    // Candidates k * 2n + 1 below 2^bits, largest first.
    const int64_t limit = (int64_t{1} << bits) - 1;  // inclusive
    // Starting at k = (limit - 1) / step keeps k·step + 1 within 2^bits - 1. For n = 16 and 31
    // bits, k starts at 67108863 and the first candidate is 2147483617.
    int64_t k = (limit - 1) / step;
    for (; k >= 1; --k) {
      const int64_t q = k * step + 1;
      bool taken = false;
      // A candidate already chosen for an earlier size is skipped, so repeated sizes yield
      // successively smaller distinct primes.
      for (int64_t p : primes) taken = taken || p == q;
      if (!taken && is_prime(static_cast<u64>(q))) break;
    }
    // The loop leaves k at 0 only when no candidate of this size was both unused and prime.
    require(k >= 1, "no unused prime = 1 mod 2n below 2^" + std::to_string(bits));
    primes.push_back(k * step + 1);
  }
  return primes;
}

morvane_proto::Context build_context(const ContextOptions& options) {
  const std::vector<int> bits =
      options.prime_bits.empty() ? default_prime_bits(options.num_primes) : options.prime_bits;
  check_options(options, bits);
  const int n = options.n;
  const std::vector<int64_t> primes = choose_primes(n, bits);
  // t must not exceed any active prime.
  for (int64_t q : primes) require(options.t <= q, "t must not exceed any prime");

  const ModChain chain = mod_chain(primes);
  // The chain for the single prime t has Q = t and one term, 1.
  const ModChain pt_chain = mod_chain({options.t});

  morvane_proto::Context context;
  morvane_proto::Params* params = context.mutable_params();
  params->set_n(n);
  params->set_logn(log2_exact(n));
  params->set_err_std(options.err_std);
  params->set_sk_std(1);
  params->set_pt_scale(options.pt_scale);
  fill_gadget(options, primes, params->mutable_g_params());
  // The plaintext gadget uses the same digits reduced modulo t, with shape [g_exp, 1, 1].
  fill_gadget(options, {options.t}, params->mutable_pt_g_params());
  fill_crt_params(n, params->mutable_crt_params());
  fill_crt_params(n, params->mutable_pt_pack_params());
  fill_mod_state(pt_chain, params->mutable_pt_mod_state());
  fill_crt_state(pt_chain, n, params->mutable_pt_pack_state());
  *params->mutable_n_range() = int64_holder(iota(n), {n});
  fill_base_permutations(n, options.perm_rows, params->mutable_perms_base_crt());
  // acos(-1) is pi, so xi = cos(pi/n) + i·sin(pi/n).
  const double angle = std::acos(-1.0) / n;
  params->mutable_xi()->set_real(std::cos(angle));
  params->mutable_xi()->set_imag(std::sin(angle));

  // init_state receives the same mod state twice: once directly here and once inside crt_state
  // through fill_crt_state.
  fill_mod_state(chain, context.mutable_init_state()->mutable_mod_state());
  fill_crt_state(chain, n, context.mutable_init_state()->mutable_crt_state());
  context.set_is_ckks(options.is_ckks);
  return context;
}

std::string build_context_bytes(const ContextOptions& options) {
  return build_context(options).SerializeAsString();
}

morvane_proto::TensorHolder int64_holder(const std::vector<int64_t>& values,
                                         const std::vector<int64_t>& sizes) {
  int64_t count = 1;
  // With no sizes the count stays 1, so a scalar holder takes exactly one value.
  for (int64_t size : sizes) count *= size;
  require(count == static_cast<int64_t>(values.size()),
          "the values do not fill the sizes of the tensor");
  morvane_proto::TensorHolder holder;
  std::vector<int64_t> strides(sizes.size(), 1);
  // Row-major strides, counting an empty axis as one long (as libtorch does).
  for (size_t i = sizes.size(); i-- > 1;) strides[i - 1] = strides[i] * std::max<int64_t>(sizes[i], 1);
  for (int64_t size : sizes) holder.add_sizes(size);
  for (int64_t stride : strides) holder.add_strides(stride);
  std::string data;
  data.reserve(values.size() * 8);
  for (int64_t value : values) {
    const u64 bits = static_cast<u64>(value);
    // Bytes are written low first by shifting, so the data is little-endian on any host.
    for (int byte = 0; byte < 8; ++byte) data.push_back(static_cast<char>((bits >> (8 * byte)) & 0xff));
  }
  holder.set_data(std::move(data));
  holder.set_dtype(morvane_proto::INT64);
  return holder;
}

}  // namespace test_support
