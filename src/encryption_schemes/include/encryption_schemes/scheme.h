#pragma once
// The scheme interface shared by CKKS, RBGV and their gadget-and-CRT variants:
// seven virtual operations (in this order: sample_randomness, _enc, encode,
// _dec, decode, dec, get_ct_slice), the randomness of one encryption, the
// secret key, and the common encryption step. Scheme objects hold no data;
// everything arrives through the arguments.

#include <ATen/ATen.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "context_utils/context.h"
#include "encryption_schemes/ciphertext.h"
#include "encryption_schemes/pt_shape.h"

namespace encryption_schemes {

// Objects are made on the stack with their exact class and never destroyed
// through a base pointer, so there is no virtual destructor.
class AbstractEncryptionScheme {
 public:
  // (a, e) for one encryption under `state`, else the context's initial
  // state: _sample_randomness with no extra axes along axis -2.
  virtual std::pair<at::Tensor, at::Tensor> sample_randomness(
      const context_utils::Context& ctx, const PtShape& pt_shape,
      std::optional<context_utils::State> state);

  // b for the encoded message m. The default writes "AbstractEncryptionScheme::_enc"
  // to standard output and throws std::logic_error("Not implemented").
  virtual at::Tensor _enc(const context_utils::Context& ctx, const context_utils::State& state,
                          at::Tensor m, const at::Tensor& sk, const at::Tensor& a,
                          const at::Tensor& e);

  // Plaintext slots to coefficients. The default throws std::logic_error("Not implemented").
  virtual at::Tensor encode(const context_utils::Context& ctx, at::Tensor x,
                            std::optional<std::vector<double>> pt_scale);

  // Raw decryption: (values, a second tensor the scheme defines). The default
  // throws std::logic_error("Not implemented").
  virtual std::pair<at::Tensor, at::Tensor> _dec(const context_utils::Context& ctx,
                                                 const at::Tensor& sk, const Ciphertext& ct,
                                                 bool unpack);

  // Coefficients to plaintext slots. The default throws std::logic_error("Not implemented").
  virtual at::Tensor decode(const context_utils::Context& ctx, at::Tensor x,
                            std::optional<std::vector<double>> pt_scale);

  // _dec, then decode without a scale list, then the external shape of ct
  // when `unpack` is true (else the internal layout).
  virtual at::Tensor dec(const context_utils::Context& ctx, const at::Tensor& sk, Ciphertext& ct,
                         bool unpack);

  // ct with a and b sliced by s along their last (prime) axis; the result has
  // ct's class. Indexing errors are the tensor library's.
  virtual std::unique_ptr<Ciphertext> get_ct_slice(const Ciphertext& ct,
                                                   const at::indexing::Slice s);

  // The randomness of one encryption. Writes "AbstractEncryptionScheme::_sample_randomness"
  // and a newline to standard output (file descriptor 1) and flushes, before
  // anything is sampled; then e: rounded Gaussian error (err_std) of shape
  // internal_shape + extra_dims with the slot axis (entry 3) set to n, taken
  // into the NTT domain along `axis` with a prime axis appended; then a: the
  // same shape plus [L], column l uniform in [0, q_l), drawn in prime order.
  // Refuses an internal shape of fewer than four entries (std::invalid_argument).
  static std::pair<at::Tensor, at::Tensor> _sample_randomness(
      const context_utils::Context& ctx, const context_utils::State& state,
      const PtShape& pt_shape, const std::vector<int64_t>& extra_dims, int32_t axis);

  // A new binary secret key: (NTT form [n, L] under `state`, else the
  // context's initial state; coefficient form [n] of 0 and 1).
  static std::pair<at::Tensor, at::Tensor> gen_sk(const context_utils::Context& ctx,
                                                  std::optional<context_utils::State> state);

  // The values of _dec (virtual), in ct's external shape when `unpack` is true.
  at::Tensor dec_raw(const context_utils::Context& ctx, const at::Tensor& sk,
                     const Ciphertext& ct, bool unpack);
};

// The common encryption step of CKKS and RBGV.
class AbstractCiphertextInitializer : public AbstractEncryptionScheme {
 public:
  // Encrypts the encoded m under the NTT-form key sk: samples (a, e) and forms
  // b through this object's own sample_randomness and _enc, under a copy of
  // `state` (else of the context's initial state), which the ciphertext
  // carries. With `reshape`, m is first laid out by to_internal_shape.
  Ciphertext init_ciphertext(const context_utils::Context& ctx, const at::Tensor& sk,
                             at::Tensor m, const PtShape& pt_shape,
                             std::optional<context_utils::State> state, bool reshape);
};

}  // namespace encryption_schemes
