// The Python module cpp_sdk: argument conversion and nothing else. Each
// function hands its arguments unchanged to the operation behind it and turns
// the byte strings it gets back into Python bytes. Parameters are positional
// only (no argument names), so Python shows them as arg0, arg1, ...; exceptions
// reach Python through pybind11's standard translation, and the interpreter
// lock stays held for the whole of every call.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>

#include "homomorphic_operations/client_block.h"
#include "homomorphic_operations/enc_dec.h"
#include "homomorphic_operations/key_generation.h"

namespace py = pybind11;

namespace {

// The three results of generate_key as bytes, in the order of the returned
// ((key in NTT form, key coefficients), auxiliary keys).
struct GeneratedKeyBytes {
  py::bytes sk_ntt;
  py::bytes sk;
  py::bytes aux_keys;
};

}  // namespace

namespace pybind11::detail {

// Returns GeneratedKeyBytes as the nested tuple, under the name that Python's
// own generics use (pybind11's std::tuple caster would render Tuple[...]).
template <>
struct type_caster<GeneratedKeyBytes> {
  PYBIND11_TYPE_CASTER(GeneratedKeyBytes, const_name("tuple[tuple[bytes, bytes], bytes]"));

  // A result only: nothing converts into it.
  bool load(handle, bool) { return false; }

  static handle cast(const GeneratedKeyBytes& keys, return_value_policy, handle) {
    tuple key_forms = make_tuple(keys.sk_ntt, keys.sk);
    return make_tuple(key_forms, keys.aux_keys).release();
  }
};

}  // namespace pybind11::detail

namespace {

GeneratedKeyBytes py_generate_key(const std::string& hom_op, const std::string& context) {
  homomorphic_operations::GenerateKeyResult keys =
      homomorphic_operations::generate_key_impl(hom_op, context);
  return {py::bytes(keys.sk_ntt), py::bytes(keys.sk), py::bytes(keys.aux_keys)};
}

py::bytes py_enc(const std::string& context, const std::string& key, const std::string& plaintext,
                 bool drop_state, std::optional<int32_t> n_axis_external) {
  return py::bytes(
      homomorphic_operations::enc_impl(context, key, plaintext, drop_state, n_axis_external));
}

py::bytes py_dec(const std::string& context, const std::string& key,
                 const std::string& ciphertext) {
  return py::bytes(homomorphic_operations::dec_impl(context, key, ciphertext));
}

py::bytes py_apply_client_block(const std::string& block, const std::string& context,
                                const std::string& tensor) {
  return py::bytes(homomorphic_operations::apply_client_block_impl(block, context, tensor));
}

}  // namespace

// PYBIND11_MODULE checks the interpreter version before anything else and
// makes a module without a docstring; defining a function replaces any
// attribute of that name, and each function's docstring is its own name.
PYBIND11_MODULE(cpp_sdk, module) {
  module.def("generate_key", &py_generate_key, "generate_key");
  module.def("enc", &py_enc, "enc");
  module.def("dec", &py_dec, "dec");
  module.def("apply_client_block", &py_apply_client_block, "apply_client_block");
}
