#include "encryption_schemes/ciphertext.h"

#include <utility>

#include "serialization/tensor_conversion.h"

namespace encryption_schemes {
namespace {

// Fills the target message when one is given, else a message of our own, and
// returns a copy of what was filled (our own one is moved out).
template <class Message, class Fill>
Message fill_message(std::optional<Message*> out, Fill fill) {
  if (out && *out) {
    fill(**out);
    return **out;
  }
  Message own;
  fill(own);
  return own;
}

}  // namespace

using context_utils::State;

Ciphertext::Ciphertext(const at::Tensor& a_, const at::Tensor& b_, const PtShape& pt_shape_,
                       const State& state_)
    : a(a_), b(b_), pt_shape(pt_shape_), state(state_) {}

Ciphertext Ciphertext::with_parts(std::optional<at::Tensor> a_, std::optional<at::Tensor> b_,
                                  std::optional<PtShape> pt_shape_,
                                  std::optional<State> state_) const {
  // The state is resolved first: without one, nothing is built.
  const State& s = state_ ? *state_ : state.value();
  return Ciphertext(a_ ? *a_ : a, b_ ? *b_ : b, pt_shape_ ? *pt_shape_ : pt_shape, s);
}

std::unique_ptr<Ciphertext> Ciphertext::with(std::optional<at::Tensor> a_,
                                             std::optional<at::Tensor> b_,
                                             std::optional<PtShape> pt_shape_,
                                             std::optional<State> state_) const {
  return std::make_unique<Ciphertext>(
      with_parts(std::move(a_), std::move(b_), std::move(pt_shape_), std::move(state_)));
}

std::unique_ptr<Ciphertext> Ciphertext::index(
    at::ArrayRef<at::indexing::TensorIndex> idx) const {
  // Through the virtual `with`, so that a derived class keeps its own member.
  return with(a.index(idx), b.index(idx), std::nullopt, std::nullopt);
}

void Ciphertext::reset_state() { state.reset(); }

void Ciphertext::set_state(const State& s) {
  // Copy-assigns into a present state, copy-constructs an absent one.
  state = s;
}

void Ciphertext::from_proto(morvane_proto::Ciphertext msg) {
  // `msg` is our own copy: its tensor bytes can be handed over, not copied.
  a = serialization::holder_to_tensor(std::move(*msg.mutable_a()));
  b = serialization::holder_to_tensor(std::move(*msg.mutable_b()));
  pt_shape.from_proto(msg.pt_shape());
  if (msg.has_state()) {
    state.emplace();
    state->from_proto(std::move(*msg.mutable_state()));
  }
}

morvane_proto::Ciphertext Ciphertext::to_proto(std::optional<morvane_proto::Ciphertext*> out) {
  return fill_message(out, [this](morvane_proto::Ciphertext& m) {
    serialization::tensor_to_holder(a, m.mutable_a());
    serialization::tensor_to_holder(b, m.mutable_b());
    pt_shape.to_proto(m.mutable_pt_shape());
    // A ciphertext without a state writes no state field.
    if (state) state->to_proto(m.mutable_state());
  });
}

CKKS_Ciphertext::CKKS_Ciphertext(const at::Tensor& a_, const at::Tensor& b_,
                                 const PtShape& pt_shape_, const State& state_,
                                 std::vector<double> pt_scale_)
    : Ciphertext(a_, b_, pt_shape_, state_), pt_scale(std::move(pt_scale_)) {}

std::unique_ptr<Ciphertext> CKKS_Ciphertext::with(std::optional<at::Tensor> a_,
                                                  std::optional<at::Tensor> b_,
                                                  std::optional<PtShape> pt_shape_,
                                                  std::optional<State> state_) const {
  Ciphertext parts =
      with_parts(std::move(a_), std::move(b_), std::move(pt_shape_), std::move(state_));
  return std::make_unique<CKKS_Ciphertext>(parts.a, parts.b, parts.pt_shape, *parts.state,
                                           pt_scale);
}

void CKKS_Ciphertext::from_proto(const morvane_proto::CKKS_Ciphertext& msg) {
  Ciphertext::from_proto(msg.ciphertext());
  // Appended, not replaced: loading twice lists every scale twice.
  pt_scale.insert(pt_scale.end(), msg.pt_scale().begin(), msg.pt_scale().end());
}

morvane_proto::CKKS_Ciphertext CKKS_Ciphertext::to_proto(
    std::optional<morvane_proto::CKKS_Ciphertext*> out) {
  return fill_message(out, [this](morvane_proto::CKKS_Ciphertext& m) {
    Ciphertext::to_proto(m.mutable_ciphertext());
    for (double scale : pt_scale) m.add_pt_scale(scale);
  });
}

RBGV_Ciphertext::RBGV_Ciphertext(const at::Tensor& a_, const at::Tensor& b_,
                                 const PtShape& pt_shape_, const State& state_,
                                 int32_t correction_factor_)
    : Ciphertext(a_, b_, pt_shape_, state_), correction_factor(correction_factor_) {}

std::unique_ptr<Ciphertext> RBGV_Ciphertext::with(std::optional<at::Tensor> a_,
                                                  std::optional<at::Tensor> b_,
                                                  std::optional<PtShape> pt_shape_,
                                                  std::optional<State> state_) const {
  Ciphertext parts =
      with_parts(std::move(a_), std::move(b_), std::move(pt_shape_), std::move(state_));
  return std::make_unique<RBGV_Ciphertext>(parts.a, parts.b, parts.pt_shape, *parts.state,
                                           correction_factor);
}

void RBGV_Ciphertext::from_proto(const morvane_proto::RBGV_Ciphertext& msg) {
  Ciphertext::from_proto(msg.ciphertext());
  // The wire carries 64 bits; only the low 32 are kept, as a signed value.
  correction_factor =
      static_cast<int32_t>(static_cast<uint32_t>(msg.correction_factor()));
}

morvane_proto::RBGV_Ciphertext RBGV_Ciphertext::to_proto(
    std::optional<morvane_proto::RBGV_Ciphertext*> out) {
  return fill_message(out, [this](morvane_proto::RBGV_Ciphertext& m) {
    Ciphertext::to_proto(m.mutable_ciphertext());
    m.set_correction_factor(static_cast<int64_t>(correction_factor));
  });
}

}  // namespace encryption_schemes
