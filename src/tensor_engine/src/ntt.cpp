// Negacyclic NTT over per-prime tables. The butterflies keep residues lazily
// reduced (forward in [0, 4q), inverse in [0, 2q)) with Shoup products and
// bring them into [0, q) in their last stage. For primes below 2^62, table
// entries in [0, q) and inputs in [-q, q) this gives exactly the canonical
// values of butterflies that reduce fully after every step; outside those
// bounds values are unspecified, but every operation stays defined (unsigned
// wrap-around, no division in the loops).
#include "tensor_engine/ntt.h"

#include <ATen/MemoryOverlap.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tensor_engine/exact_arith.h"
#include "tensor_engine/mod_arith.h"

namespace tensor_engine {
namespace {

struct Twiddle {
  uint64_t w;
  uint64_t quotient;  // floor(w·2^64 / q)
};

// A buffer of n trivially constructible values, left uninitialised.
template <typename T>
std::unique_ptr<T[]> uninitialised(int64_t n) {
  return std::unique_ptr<T[]>(new T[static_cast<size_t>(n)]);
}

// Strides of a four-axis view [B, n, X, L], in elements.
struct ViewWalk {
  int64_t* data;
  int64_t batch_stride, coeff_stride, middle_stride, prime_stride;

  explicit ViewWalk(const at::Tensor& view)
      : data(view.data_ptr<int64_t>()),
        batch_stride(view.stride(0)),
        coeff_stride(view.stride(1)),
        middle_stride(view.stride(2)),
        // A one-entry prime axis serves every prime.
        prime_stride(view.size(3) == 1 ? 0 : view.stride(3)) {}

  int64_t* row(int64_t b, int64_t c, int64_t l) const {
    return data + b * batch_stride + c * middle_stride + l * prime_stride;
  }
};

// Whether the product of non-negative sizes is at most limit, without overflow.
bool product_at_most(std::initializer_list<int64_t> sizes, int64_t limit) {
  for (int64_t size : sizes) {
    if (size == 0) return true;
  }
  __int128 product = 1;
  for (int64_t size : sizes) {
    product *= size;
    if (product > limit) return false;
  }
  return true;
}

// The result keeps x's sizes before the last axis. The broadcast shape makes
// a size-0 axis of x a 1, and no such x reshapes into the result (an empty x
// is refused).
void check_leading_sizes(const char* name, const at::Tensor& x, const std::vector<int64_t>& shape) {
  for (int64_t i = 0; i + 1 < x.dim(); ++i) {
    TORCH_CHECK(x.size(i) == shape[i], name, ": residues of sizes ", x.sizes(),
                " do not fill the result shape ", at::IntArrayRef(shape));
  }
}

// What a validated call works on.
struct TransformPlan {
  int64_t n = 0;
  int64_t batch = 0;   // B
  int64_t middle = 0;  // X
  int64_t primes = 0;  // L
  std::unique_ptr<uint32_t[]> gather;  // perm with negative entries wrapped into [0, n)
};

// Every check that protects memory or a division, made before any table is
// read for arithmetic and before anything is written. `work` is the caller's
// tensor when the transform writes into it (checked for elements that share
// memory), else undefined.
TransformPlan plan_transform(const char* name, int64_t n, const at::Tensor& perm,
                             const at::Tensor& q_list, const at::Tensor& twiddles,
                             const at::Tensor& source, const at::Tensor& work,
                             int64_t result_primes) {
  TORCH_CHECK(source.scalar_type() == at::kLong, name, ": residues must be int64, got ",
              source.scalar_type());
  TORCH_CHECK(q_list.scalar_type() == at::kLong && twiddles.scalar_type() == at::kLong &&
                  perm.scalar_type() == at::kLong,
              name, ": the prime list, twiddle table and perm must be int64");
  TORCH_CHECK(source.dim() == 4, name,
              ": the transform axis must lie before the prime axis (a view of 4 axes, got ",
              source.dim(), ")");
  TORCH_CHECK(n >= 1 && (n & (n - 1)) == 0, name, ": n must be a power of two, got ", n);
  TORCH_CHECK(source.size(1) == n, name, ": the transform axis has ", source.size(1),
              " entries but n is ", n);
  TORCH_CHECK(q_list.dim() == 1 && q_list.size(0) == result_primes, name,
              ": the prime list must hold one prime per entry of the last axis (",
              result_primes, "), got sizes ", q_list.sizes());
  TORCH_CHECK(source.size(3) == 1 || source.size(3) == result_primes, name,
              ": the last axis holds ", source.size(3), " entries for ", result_primes,
              " primes");
  TORCH_CHECK(twiddles.dim() == 2 && twiddles.size(0) >= result_primes && twiddles.size(1) >= n,
              name, ": the twiddle table needs at least ", result_primes, " rows and ", n,
              " columns, got sizes ", twiddles.sizes());
  TORCH_CHECK(perm.numel() == n, name, ": perm must have ", n, " entries, got ", perm.numel());

  TransformPlan plan;
  plan.n = n;
  plan.batch = source.size(0);
  plan.middle = source.size(2);
  plan.primes = result_primes;
  // Transforms are indexed with 32 bits: results and tables stay below 2^31
  // elements.
  constexpr int64_t max_elements = std::numeric_limits<int32_t>::max();
  TORCH_CHECK(product_at_most({plan.batch, n, plan.middle, result_primes}, max_elements) &&
                  twiddles.numel() <= max_elements,
              name, ": tensors must have fewer than 2^31 elements");
  if (work.defined()) at::assert_no_internal_overlap(work);

  const int64_t* q_data = q_list.data_ptr<int64_t>();
  for (int64_t l = 0; l < result_primes; ++l) {
    if (q_data[l * q_list.stride(0)] == 0) {
      throw std::invalid_argument(std::string(name) + ": zero modulus");
    }
  }
  // The gather accepts what tensor indexing accepts: [-n, n), negatives
  // counting from the end.
  const at::Tensor perm_values = perm.reshape({-1}).contiguous();
  const int64_t* entries = perm_values.data_ptr<int64_t>();
  plan.gather = uninitialised<uint32_t>(n);
  bool out_of_range = false;
  for (int64_t k = 0; k < n; ++k) {
    const int64_t p = entries[k];
    out_of_range |= p < -n || p >= n;
    plan.gather[k] = static_cast<uint32_t>(p < 0 ? p + n : p);
  }
  if (out_of_range) {
    const int64_t bad = *std::find_if(entries, entries + n, [n](int64_t p) { return p < -n || p >= n; });
    TORCH_CHECK(false, name, ": perm entries must lie in [", -n, ", ", n, "), got ", bad);
  }

  return plan;
}

// Twiddles of one prime with their Shoup quotients, columns 1 to n - 1.
void prepare_twiddles(const at::Tensor& table, int64_t row, int64_t n,
                      const InvariantDivisor& prime, Twiddle* out) {
  const int64_t* data = table.data_ptr<int64_t>() + row * table.stride(0);
  const int64_t column_stride = table.stride(1);
  for (int64_t k = 1; k < n; ++k) {
    uint64_t w = static_cast<uint64_t>(data[k * column_stride]);
    if (w >= prime.divisor) w %= prime.divisor;
    out[k] = {w, prime.shoup_quotient(w)};
  }
}

// [0, 4q) to [0, q), and [0, 2q) to [0, q).
inline uint64_t reduce_from_4q(uint64_t v, uint64_t q, uint64_t two_q) {
  v -= v >= two_q ? two_q : 0;
  return v - (v >= q ? q : 0);
}
inline uint64_t reduce_from_2q(uint64_t v, uint64_t q) { return v - (v >= q ? q : 0); }

// Cooley-Tukey stages with merged twiddles; input in [0, q), output in
// [0, q). Values stay in [0, 4q) between stages; the last stage (pairs of
// neighbours) also brings them back into [0, q).
void forward_butterflies(uint64_t* a, int64_t n, const Twiddle* tw, uint64_t q) {
  const uint64_t two_q = 2 * q;
  int64_t m = 1;
  for (int64_t t = n / 2; t >= 2; t >>= 1, m <<= 1) {
    for (int64_t i = 0; i < m; ++i) {
      const Twiddle w = tw[m + i];
      uint64_t* x = a + 2 * i * t;
      uint64_t* y = x + t;
      for (int64_t j = 0; j < t; ++j) {
        uint64_t u = x[j];
        u -= u >= two_q ? two_q : 0;
        const uint64_t v = shoup_mul_lazy(y[j], w.w, w.quotient, q);
        x[j] = u + v;
        y[j] = u - v + two_q;
      }
    }
  }
  for (int64_t i = 0; i < m; ++i) {
    const Twiddle w = tw[m + i];
    uint64_t u = a[2 * i];
    u -= u >= two_q ? two_q : 0;
    const uint64_t v = shoup_mul_lazy(a[2 * i + 1], w.w, w.quotient, q);
    a[2 * i] = reduce_from_4q(u + v, q, two_q);
    a[2 * i + 1] = reduce_from_4q(u - v + two_q, q, two_q);
  }
}

// One Gentleman-Sande butterfly on values in [0, 2q), results in [0, 2q).
inline void gs_butterfly(uint64_t& x, uint64_t& y, const Twiddle& w, uint64_t q, uint64_t two_q) {
  const uint64_t u = x;
  const uint64_t v = y;
  const uint64_t sum = u + v;
  x = sum - (sum >= two_q ? two_q : 0);
  y = shoup_mul_lazy(u - v + two_q, w.w, w.quotient, q);
}

// Gentleman-Sande stages; input in [0, q), output in [0, q). When the scale
// factors are given, the final stage also multiplies by n^-1: n^-1 for the
// sums, w_1·n^-1 (mod q) for the differences.
void inverse_butterflies(uint64_t* a, int64_t n, const Twiddle* tw, uint64_t q,
                         const Twiddle* scale_sum, const Twiddle* scale_difference) {
  const uint64_t two_q = 2 * q;
  if (n >= 4) {
    const int64_t pairs = n / 2;
    for (int64_t g = 0; g < pairs; ++g) gs_butterfly(a[2 * g], a[2 * g + 1], tw[pairs + g], q, two_q);
    for (int64_t t = 2, h = n / 4; h >= 2; t <<= 1, h >>= 1) {
      for (int64_t g = 0; g < h; ++g) {
        const Twiddle w = tw[h + g];
        uint64_t* x = a + 2 * g * t;
        uint64_t* y = x + t;
        for (int64_t j = 0; j < t; ++j) gs_butterfly(x[j], y[j], w, q, two_q);
      }
    }
  }
  const int64_t half = n / 2;
  if (scale_sum != nullptr) {
    for (int64_t j = 0; j < half; ++j) {
      const uint64_t u = a[j];
      const uint64_t v = a[j + half];
      a[j] = reduce_from_2q(shoup_mul_lazy(u + v, scale_sum->w, scale_sum->quotient, q), q);
      a[j + half] = reduce_from_2q(
          shoup_mul_lazy(u - v + two_q, scale_difference->w, scale_difference->quotient, q), q);
    }
  } else {
    for (int64_t j = 0; j < half; ++j) {
      gs_butterfly(a[j], a[j + half], tw[1], q, two_q);
      a[j] = reduce_from_2q(a[j], q);
      a[j + half] = reduce_from_2q(a[j + half], q);
    }
  }
}

}  // namespace

std::tuple<at::Tensor, int, at::Tensor> reshape_for_transform_axis(at::Tensor x, int axis,
                                                                   at::Tensor out) {
  const int64_t dims = x.dim();
  TORCH_CHECK(axis >= -dims && axis < dims, "reshape_for_transform_axis: axis ", axis,
              " is out of range for ", dims, " axes");
  int64_t f = axis < 0 ? axis : axis - dims;
  if (f <= -4) {
    x = x.flatten(f + 1, -2);
    if (out.defined()) out = out.flatten(f + 1, -2);
    f = -3;
  }
  if (f == -2) {
    x = x.unsqueeze(-2);
    if (out.defined()) out = out.unsqueeze(-2);
    f = -3;
  }
  // Both views start at the same axis of the reshaped x.
  const int64_t start = x.dim() + f;
  auto merge_leading = [start](const at::Tensor& t) {
    std::vector<int64_t> sizes{-1};
    sizes.insert(sizes.end(), t.sizes().begin() + start, t.sizes().end());
    return t.reshape(sizes);
  };
  x = merge_leading(x);
  if (out.defined()) out = merge_leading(out);
  return {x, static_cast<int>(f), out};
}

at::Tensor ntt_forward_tables(int64_t n, const at::Tensor& perm, const at::Tensor& q_list,
                              const at::Tensor& psi_arr, at::Tensor x, int axis, bool inplace) {
  const std::vector<int64_t> shape = broadcast_shape(x, q_list);
  check_leading_sizes("ntt_forward", x, shape);
  // In place, x is the working tensor: it keeps the unpermuted butterfly
  // output and the gathered result is a new tensor. Otherwise the new working
  // tensor receives the gathered result directly.
  at::Tensor out = make_out_tensor(x, inplace, shape, nullptr);
  const bool in_x = out.is_same(x);
  auto [source, f, work] = reshape_for_transform_axis(x, axis, out);
  (void)f;
  const int64_t primes = shape.empty() ? 0 : shape.back();
  const TransformPlan plan = plan_transform("ntt_forward", n, perm, q_list, psi_arr, source,
                                            in_x ? work : at::Tensor(), primes);

  at::Tensor result = in_x ? at::empty(shape, source.options()) : out;
  const at::Tensor result_view = in_x ? result.view({plan.batch, n, plan.middle, plan.primes})
                                      : work;
  const ViewWalk from(source);
  const ViewWalk gathered(result_view);
  const ViewWalk kept_walk(work);
  const int64_t* q_data = q_list.data_ptr<int64_t>();

  auto a = uninitialised<uint64_t>(n);
  auto twiddles = uninitialised<Twiddle>(n);
  for (int64_t l = 0; l < plan.primes; ++l) {
    const int64_t q = q_data[l * q_list.stride(0)];
    const InvariantDivisor prime(static_cast<uint64_t>(q));
    if (n >= 2) prepare_twiddles(psi_arr, l, n, prime, twiddles.get());
    for (int64_t b = 0; b < plan.batch; ++b) {
      for (int64_t c = 0; c < plan.middle; ++c) {
        const int64_t* in = from.row(b, c, l);
        for (int64_t k = 0; k < n; ++k) {
          a[k] = static_cast<uint64_t>(lift_negative(in[k * from.coeff_stride], q));
        }
        if (n >= 2) forward_butterflies(a.get(), n, twiddles.get(), static_cast<uint64_t>(q));
        if (in_x) {
          int64_t* kept = kept_walk.row(b, c, l);
          for (int64_t k = 0; k < n; ++k) kept[k * kept_walk.coeff_stride] = static_cast<int64_t>(a[k]);
        }
        int64_t* row = gathered.row(b, c, l);
        for (int64_t k = 0; k < n; ++k) {
          row[k * gathered.coeff_stride] = static_cast<int64_t>(a[plan.gather[k]]);
        }
      }
    }
  }
  return result;
}

at::Tensor ntt_inverse_tables(int64_t n, const at::Tensor& perm, const at::Tensor& q_list,
                              const at::Tensor& psi_inv_arr, const at::Tensor& n_inv_list,
                              at::Tensor x, int axis) {
  const std::vector<int64_t> shape = broadcast_shape(x, q_list);
  check_leading_sizes("ntt_inverse", x, shape);
  at::Tensor out = make_out_tensor(x, true, shape, nullptr);
  auto [source, f, work] = reshape_for_transform_axis(x, axis, out);
  (void)f;
  const int64_t primes = shape.empty() ? 0 : shape.back();
  const TransformPlan plan = plan_transform("ntt_inverse", n, perm, q_list, psi_inv_arr, source,
                                            out.is_same(x) ? work : at::Tensor(), primes);
  TORCH_CHECK(n_inv_list.scalar_type() == at::kLong && n_inv_list.dim() == 1 &&
                  n_inv_list.size(0) == primes,
              "ntt_inverse: the inverses of n must be int64 with one entry per prime (", primes,
              "), got sizes ", n_inv_list.sizes());

  const ViewWalk from(source);
  const ViewWalk to(work);
  const int64_t* q_data = q_list.data_ptr<int64_t>();
  const int64_t* n_inv_data = n_inv_list.data_ptr<int64_t>();

  auto a = uninitialised<uint64_t>(n);
  auto twiddles = uninitialised<Twiddle>(n);
  for (int64_t l = 0; l < plan.primes; ++l) {
    const int64_t q = q_data[l * q_list.stride(0)];
    const int64_t n_inv = n_inv_data[l * n_inv_list.stride(0)];
    const InvariantDivisor prime(static_cast<uint64_t>(q));
    if (n >= 2) prepare_twiddles(psi_inv_arr, l, n, prime, twiddles.get());
    // n^-1 folds into the last stage when it is a canonical residue; any
    // other value multiplies the canonical butterfly output with the exact
    // signed rule of mod_mul afterwards.
    const bool fold = n >= 2 && n_inv >= 0 && n_inv < q;
    Twiddle scale_sum{}, scale_difference{};
    if (fold) {
      const uint64_t w1_n_inv = static_cast<uint64_t>(
          mul_mod_signed(static_cast<int64_t>(twiddles[1].w), n_inv, q));
      scale_sum = {static_cast<uint64_t>(n_inv), prime.shoup_quotient(n_inv)};
      scale_difference = {w1_n_inv, prime.shoup_quotient(w1_n_inv)};
    }
    for (int64_t b = 0; b < plan.batch; ++b) {
      for (int64_t c = 0; c < plan.middle; ++c) {
        const int64_t* in = from.row(b, c, l);
        for (int64_t k = 0; k < n; ++k) {
          a[k] = static_cast<uint64_t>(lift_negative(in[plan.gather[k] * from.coeff_stride], q));
        }
        if (n >= 2) {
          inverse_butterflies(a.get(), n, twiddles.get(), static_cast<uint64_t>(q),
                              fold ? &scale_sum : nullptr, fold ? &scale_difference : nullptr);
        }
        int64_t* row = to.row(b, c, l);
        for (int64_t k = 0; k < n; ++k) {
          const int64_t value = static_cast<int64_t>(a[k]);
          row[k * to.coeff_stride] = fold ? value : mul_mod_signed(value, n_inv, q);
        }
      }
    }
  }
  return work.reshape(shape);
}

}  // namespace tensor_engine
