/*
 * Loads a serialized Context message into the in-memory structures, and writes modulus and
 * transform states back out. Each from_proto takes its message by value and moves sub-messages and
 * tensor holders out of it, so loading goes top-down from Context through Params and State without
 * copying. Big integers travel as decimal text: load_big_integer bounds the digit run before
 * parsing, and decimal_text writes the value back. Each to_proto fills the caller's message when
 * it gets one, otherwise a local one, and returns a copy either way.
 */
#include "context_utils/context.h"

#include <google/protobuf/stubs/common.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "serialization/parse_message.h"
#include "serialization/tensor_conversion.h"

namespace context_utils {

namespace {

// Lower-case digits for bases up to 36; only base 10 is used here, so only the first ten
// characters are ever read.
constexpr const char* kDigitAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";

// Each from_proto owns its message, so sub-messages are moved out rather than
// copied; an absent sub-message moves out as the empty one.
at::Tensor load_tensor(morvane_proto::TensorHolder* holder) {
  // The holder is left moved-from, so each tensor field can be loaded only once from a given
  // message.
  return serialization::holder_to_tensor(std::move(*holder));
}

// The longest run of decimal digits a loaded big integer may have. Parsing
// costs the square of the digit count, so an unbounded text from outside
// could stall loading; 10,000 digits (about 33,000 bits) is far above any
// product of a prime chain.
constexpr size_t kMaxBigIntDigits = 10000;

BigInteger load_big_integer(const morvane_proto::BigInt& text) {
  // The digits the parser will accept: after an optional '-', up to the
  // first character that is not a decimal digit (a NUL included).
  const std::string& data = text.data();
  // The scan copies parse's own stop rule, so the limit counts exactly the digits that will be
  // parsed. For "-123x", start is 1 and end is 4: three digits are counted, and the trailing text
  // is ignored rather than rejected.
  const size_t start = !data.empty() && data[0] == '-' ? 1 : 0;
  size_t end = start;
  while (end < data.size() && data[end] >= '0' && data[end] <= '9') ++end;
  // The check runs before parse, so an oversized text is refused without paying the quadratic
  // parse cost.
  if (end - start > kMaxBigIntDigits) {
    throw std::invalid_argument("BigInt text of " + std::to_string(end - start) +
                                " digits exceeds the limit of " +
                                std::to_string(kMaxBigIntDigits));
  }
  // c_str() ends at the first NUL, and the scan above also stops there, so the counted digits and
  // the parsed digits agree.
  return BigInteger::parse(data.c_str(), 10);
}

std::string decimal_text(const BigInteger& value) {
  return BigInteger::to_string(value, 10, kDigitAlphabet);
}

// The message to fill: the caller's, or else `own`.
template <typename M>
M* target(std::optional<M*> out, M* own) {
  // A present but null pointer also falls back to own, so passing nullptr behaves like passing
  // nothing.
  return out.has_value() && *out != nullptr ? *out : own;
}

}  // namespace

void ModState::from_proto(morvane_proto::ModState msg) {
  active_q = load_big_integer(msg.active_q());
  active_len_q_list = msg.active_len_q_list();
  active_q_list = load_tensor(msg.mutable_active_q_list());
  active_rows = load_tensor(msg.mutable_active_rows());
  active_cols = load_tensor(msg.mutable_active_cols());
  active_reconstruction_terms.clear();
  // Sizing from the message count means the push_backs below never reallocate.
  active_reconstruction_terms.reserve(msg.active_reconstruction_terms_size());
  for (const auto& term : msg.active_reconstruction_terms()) {
    active_reconstruction_terms.push_back(load_big_integer(term));
  }
}

morvane_proto::ModState ModState::to_proto(std::optional<morvane_proto::ModState*> out) {
  morvane_proto::ModState own;
  morvane_proto::ModState* m = target(out, &own);
  m->mutable_active_q()->set_data(decimal_text(active_q));
  m->set_active_len_q_list(active_len_q_list);
  serialization::tensor_to_holder(active_q_list, m->mutable_active_q_list());
  serialization::tensor_to_holder(active_rows, m->mutable_active_rows());
  serialization::tensor_to_holder(active_cols, m->mutable_active_cols());
  // Appended: terms already in the message stay in front.
  for (const BigInteger& term : active_reconstruction_terms) {
    m->add_active_reconstruction_terms()->set_data(decimal_text(term));
  }
  return *m;
}

void CrtState::from_proto(morvane_proto::CrtState msg) {
  mod_state.from_proto(std::move(*msg.mutable_mod_state()));
  active_psi_arr = load_tensor(msg.mutable_active_psi_arr());
  active_psi_inv_arr = load_tensor(msg.mutable_active_psi_inv_arr());
  active_n_inv_list = load_tensor(msg.mutable_active_n_inv_list());
}

morvane_proto::CrtState CrtState::to_proto(std::optional<morvane_proto::CrtState*> out) {
  morvane_proto::CrtState own;
  morvane_proto::CrtState* m = target(out, &own);
  // The nested call writes straight into m's sub-message; the copy it returns is discarded.
  mod_state.to_proto(m->mutable_mod_state());
  serialization::tensor_to_holder(active_psi_arr, m->mutable_active_psi_arr());
  serialization::tensor_to_holder(active_psi_inv_arr, m->mutable_active_psi_inv_arr());
  serialization::tensor_to_holder(active_n_inv_list, m->mutable_active_n_inv_list());
  return *m;
}

void State::from_proto(morvane_proto::State msg) {
  // State holds two separate modulus states, its own and the one inside crt_state, each loaded
  // from its own sub-message.
  mod_state.from_proto(std::move(*msg.mutable_mod_state()));
  crt_state.from_proto(std::move(*msg.mutable_crt_state()));
}

morvane_proto::State State::to_proto(std::optional<morvane_proto::State*> out) {
  morvane_proto::State own;
  morvane_proto::State* m = target(out, &own);
  mod_state.to_proto(m->mutable_mod_state());
  crt_state.to_proto(m->mutable_crt_state());
  return *m;
}

void GParams::from_proto(morvane_proto::GParams msg) {
  g_exp = msg.g_exp();
  g_base_bits = msg.g_base_bits();
  g_vec = load_tensor(msg.mutable_g_vec());
}

void CrtParams::from_proto(morvane_proto::CrtParams msg) {
  m = msg.m();
  n = msg.n();
  logn = msg.logn();
  perm = load_tensor(msg.mutable_perm());
  perm_pairs = load_tensor(msg.mutable_perm_pairs());
}

void CrtPermutations::from_proto(morvane_proto::CrtPermutations msg) {
  new_idxs = load_tensor(msg.mutable_new_idxs());
}

void Params::from_proto(morvane_proto::Params msg) {
  n = msg.n();
  logn = msg.logn();
  err_std = msg.err_std();
  sk_std = msg.sk_std();
  pt_scale = msg.pt_scale();
  g_params.from_proto(std::move(*msg.mutable_g_params()));
  pt_g_params.from_proto(std::move(*msg.mutable_pt_g_params()));
  crt_params.from_proto(std::move(*msg.mutable_crt_params()));
  pt_pack_params.from_proto(std::move(*msg.mutable_pt_pack_params()));
  pt_mod_state.from_proto(std::move(*msg.mutable_pt_mod_state()));
  pt_pack_state.from_proto(std::move(*msg.mutable_pt_pack_state()));
  n_range = load_tensor(msg.mutable_n_range());
  perms_base_crt.from_proto(std::move(*msg.mutable_perms_base_crt()));
  // An absent xi sub-message reads as the default one, so both parts are 0.
  xi = std::complex<double>(msg.xi().real(), msg.xi().imag());
}

Context::Context(const std::string& serialized_context) {
  // Aborts when the protobuf runtime that is linked does not match the headers the generated
  // classes were built against.
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  auto msg = serialization::parse_message<morvane_proto::Context>(serialized_context);
  params.from_proto(std::move(*msg.mutable_params()));
  init_state.from_proto(std::move(*msg.mutable_init_state()));
  is_ckks = msg.is_ckks();
}

// ctx is a copy whose tensor handles share storage, so the returned table or slice still refers to
// the context's data after ctx is gone.
at::Tensor get_perm_idxs(Context ctx, std::optional<bool> skip_first) {
  const at::Tensor& idxs = ctx.params.perms_base_crt.new_idxs;
  // std::nullopt counts as false. A table of one row gives an empty slice, not an error.
  if (skip_first.value_or(false)) return idxs.slice(/*dim=*/0, /*start=*/1);
  return idxs;
}

}  // namespace context_utils
