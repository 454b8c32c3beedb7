#include "tensor_engine/samplers.h"

#include <math.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include <sodium/core.h>
#include <sodium/randombytes.h>

namespace tensor_engine {
namespace {

// Set after the first successful sodium_init and never reset. A plain bool:
// callers hold the interpreter lock, which serialises its first setting.
bool sodium_initialized = false;

// The elements of a sampler's target in row-major order: element i lives at
// data[i * stride]. Offsets are 64-bit, so a column slice whose offsets pass
// 2^31 is still written inside its storage.
template <typename T>
struct FlatTarget {
  T* data;
  int64_t stride;
  int64_t count;

  void set(int64_t i, T value) const { data[i * stride] = value; }
};

// Every check on the target runs here, before anything is drawn or written:
// libtorch's view refuses a tensor that would need a copy, the count limit is
// the one of a 32-bit accessor, and data_ptr refuses a wrong element type.
template <typename T>
FlatTarget<T> flat_target(at::Tensor& t) {
  at::Tensor flat = t.view({-1});
  TORCH_CHECK(flat.numel() <= static_cast<int64_t>(std::numeric_limits<int32_t>::max()),
              "numel needs to be smaller than int32_t max; otherwise, please use packed_accessor64");
  T* data = flat.data_ptr<T>();
  return {data, flat.stride(0), flat.numel()};
}

// Random bytes are read as little-endian words whatever the host's order.
uint64_t load_le64(const unsigned char* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = __builtin_bswap64(word);
#endif
  return word;
}

uint32_t load_le32(const unsigned char* bytes) {
  uint32_t word;
  std::memcpy(&word, bytes, sizeof word);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = __builtin_bswap32(word);
#endif
  return word;
}

// Words drawn for `missing` values: 1.1 times as many, rounded to the nearest
// integer with halves away from zero (5 -> 6, 15 -> 17).
int64_t chunk_words(int64_t missing) {
  return static_cast<int64_t>(std::round(static_cast<double>(missing) * 1.1));
}

}  // namespace

void ensure_sodium_initialized() {
  if (sodium_initialized) return;
  if (sodium_init() < 0) throw std::runtime_error("Failed to initialize Libsodium!");
  sodium_initialized = true;
}

void sample_uniform_mod(at::Tensor& t, int64_t q) {
  ensure_sodium_initialized();
  const FlatTarget<int64_t> target = flat_target<int64_t>(t);
  if (q == 0) throw std::invalid_argument("sample_uniform_mod: the modulus must not be 0");

  const uint64_t modulus = static_cast<uint64_t>(q);
  // One less than the largest multiple of q that fits in 64 bits: words from
  // here up are discarded (for q >= 2^63 that is every word >= q).
  const uint64_t limit = modulus * (std::numeric_limits<uint64_t>::max() / modulus) - 1;

  const int64_t count = target.count;
  // Sized for the first chunk; later chunks are smaller and reuse it.
  std::vector<unsigned char> bytes(static_cast<size_t>(chunk_words(count)) * 8);
  int64_t written = 0;
  while (written < count) {
    const int64_t words = chunk_words(count - written);
    randombytes_buf(bytes.data(), static_cast<size_t>(words) * 8);
    for (int64_t w = 0; w < words && written < count; ++w) {
      const uint64_t r = load_le64(bytes.data() + 8 * w);
      if (r < modulus) {
        target.set(written++, static_cast<int64_t>(r));
      } else if (r < limit) {
        target.set(written++, static_cast<int64_t>(r % modulus));
      }
    }
  }
}

void sample_uniform_range(at::Tensor& t, int32_t lo, int32_t hi) {
  ensure_sodium_initialized();
  const FlatTarget<int64_t> target = flat_target<int64_t>(t);
  const int64_t width = static_cast<int64_t>(hi) - static_cast<int64_t>(lo);
  if (width < 0 || width > std::numeric_limits<int32_t>::max()) {
    throw std::invalid_argument("sample_uniform_range: hi - lo must lie in [0, 2^31)");
  }

  const uint32_t bound = static_cast<uint32_t>(width);
  for (int64_t i = 0; i < target.count; ++i) {
    // lo + u < hi, so the 32-bit sum cannot wrap.
    const uint32_t value = static_cast<uint32_t>(lo) + randombytes_uniform(bound);
    target.set(i, static_cast<int32_t>(value));
  }
}

void sample_gaussian(at::Tensor& t, float mean, float std) {
  ensure_sodium_initialized();
  const FlatTarget<float> target = flat_target<float>(t);

  const int64_t count = target.count;
  const int64_t pairs = (count + 1) / 2;
  // One draw for the whole tensor, made even when it is empty; the buffer is
  // never null, which randombytes_buf requires.
  std::vector<unsigned char> bytes(static_cast<size_t>(pairs) * 8 + 1);
  randombytes_buf(bytes.data(), static_cast<size_t>(pairs) * 8);

  constexpr float kWordScale = 0x1p-32f;  // exact in float32
  constexpr float kTwoPi = 6.2831855f;    // the float32 nearest 2 pi
  for (int64_t p = 0; p < pairs; ++p) {
    const uint32_t w1 = load_le32(bytes.data() + 8 * p);
    const uint32_t w2 = load_le32(bytes.data() + 8 * p + 4);
    // u1 lies in (0, 1], so the logarithm is finite and r <= 6.7637.
    const float u1 = (static_cast<float>(w1) + 0.5f) * kWordScale;
    const float u2 = (static_cast<float>(w2) + 0.5f) * kWordScale;
    const float r = ::sqrtf(-2.0f * ::logf(u1));
    const float theta = u2 * kTwoPi;
    // The product is rounded to float32 first; fmaf rounds std * it + mean once.
    const float cos_part = r * ::cosf(theta);
    target.set(2 * p, ::fmaf(std, cos_part, mean));
    if (2 * p + 1 < count) {
      const float sin_part = r * ::sinf(theta);
      target.set(2 * p + 1, ::fmaf(std, sin_part, mean));
    }
  }
}

}  // namespace tensor_engine
