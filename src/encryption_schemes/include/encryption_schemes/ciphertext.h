#pragma once
// Ciphertexts in memory: the pair (a, b) in the NTT domain, the plaintext's
// shape and the optional modulus state, with the CKKS scale list or the RBGV
// correction factor, and their message forms.

#include <ATen/ATen.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "context_utils/context.h"
#include "encryption_schemes/pt_shape.h"
#include "serialization/ciphertexts.pb.h"

namespace encryption_schemes {

class Ciphertext {
 public:
  at::Tensor a;  // int64, the uniform part, one residue per active prime on the last axis
  at::Tensor b;  // int64, a·s + noise + encoded message, same shape as a
  PtShape pt_shape;
  std::optional<context_utils::State> state;

  // No tensors, an empty shape, no state: exists only to be loaded.
  Ciphertext() = default;
  // Shares a and b, copies the shape and the state (which is then present).
  Ciphertext(const at::Tensor& a, const at::Tensor& b, const PtShape& pt_shape,
             const context_utils::State& state);
  Ciphertext(const Ciphertext&) = default;
  Ciphertext(Ciphertext&&) = default;
  Ciphertext& operator=(const Ciphertext&) = default;
  Ciphertext& operator=(Ciphertext&&) = default;

  // A new ciphertext of this one's class: each given part, else this one's
  // (tensors shared, shape and state copied). Throws std::bad_optional_access
  // when no state is given and this ciphertext has none.
  virtual std::unique_ptr<Ciphertext> with(std::optional<at::Tensor> a = std::nullopt,
                                           std::optional<at::Tensor> b = std::nullopt,
                                           std::optional<PtShape> pt_shape = std::nullopt,
                                           std::optional<context_utils::State> state = std::nullopt) const;
  // A new ciphertext of this one's class with a and b indexed by idx; shape
  // and state unchanged. Tensor indexing errors pass through.
  virtual std::unique_ptr<Ciphertext> index(at::ArrayRef<at::indexing::TensorIndex> idx) const;
  // Removes the state, if any.
  virtual void reset_state();
  // The state becomes a copy of s.
  virtual void set_state(const context_utils::State& s);
  // Declared after the four operations above so that they keep their order;
  // with and index hand out owning base pointers, which must destroy the
  // derived part too.
  virtual ~Ciphertext() = default;

  // Loads a, b and the shape (appended to this one's lists), and the state
  // when the message has one; otherwise the state is left as it is.
  void from_proto(morvane_proto::Ciphertext msg);
  // Writes a, b, the shape and, only when present, the state into the target
  // (or a message of its own) and returns a copy of it. Leaves a and b
  // contiguous.
  morvane_proto::Ciphertext to_proto(
      std::optional<morvane_proto::Ciphertext*> out = std::nullopt);

 protected:
  // The parts `with` uses: each given one, else this ciphertext's.
  Ciphertext with_parts(std::optional<at::Tensor> a, std::optional<at::Tensor> b,
                        std::optional<PtShape> pt_shape, std::optional<context_utils::State> state) const;
};

class CKKS_Ciphertext : public Ciphertext {
 public:
  std::vector<double> pt_scale;  // the scales decoding divides by

  CKKS_Ciphertext() = default;
  CKKS_Ciphertext(const at::Tensor& a, const at::Tensor& b, const PtShape& pt_shape,
                  const context_utils::State& state, std::vector<double> pt_scale);

  // A CKKS_Ciphertext keeping a copy of this one's scales.
  std::unique_ptr<Ciphertext> with(std::optional<at::Tensor> a = std::nullopt,
                                   std::optional<at::Tensor> b = std::nullopt,
                                   std::optional<PtShape> pt_shape = std::nullopt,
                                   std::optional<context_utils::State> state = std::nullopt) const override;

  // Loads the common part and appends the message's scales to the list.
  virtual void from_proto(const morvane_proto::CKKS_Ciphertext& msg);
  // The common part into the `ciphertext` sub-message, then the scales appended.
  morvane_proto::CKKS_Ciphertext to_proto(
      std::optional<morvane_proto::CKKS_Ciphertext*> out = std::nullopt);
};

class RBGV_Ciphertext : public Ciphertext {
 public:
  int32_t correction_factor = 1;  // multiplies each centred value at decryption

  RBGV_Ciphertext() = default;
  RBGV_Ciphertext(const at::Tensor& a, const at::Tensor& b, const PtShape& pt_shape,
                  const context_utils::State& state, int32_t correction_factor);

  // An RBGV_Ciphertext keeping this one's correction factor.
  std::unique_ptr<Ciphertext> with(std::optional<at::Tensor> a = std::nullopt,
                                   std::optional<at::Tensor> b = std::nullopt,
                                   std::optional<PtShape> pt_shape = std::nullopt,
                                   std::optional<context_utils::State> state = std::nullopt) const override;

  // Loads the common part; the factor keeps the low 32 bits of the wire value
  // (an absent field loads as 0).
  void from_proto(const morvane_proto::RBGV_Ciphertext& msg);
  // The common part, then the factor sign-extended to 64 bits.
  morvane_proto::RBGV_Ciphertext to_proto(
      std::optional<morvane_proto::RBGV_Ciphertext*> out = std::nullopt);
};

}  // namespace encryption_schemes
