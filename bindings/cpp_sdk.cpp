// The Python module cpp_sdk: argument conversion and nothing else. Each
// function hands its arguments unchanged to the operation behind it and turns
// the byte strings it gets back into Python bytes. Parameters are positional
// only (no argument names), so Python shows them as arg0, arg1, ...; exceptions
// reach Python through pybind11's standard translation, and the interpreter
// lock stays held for the whole of every call.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "homomorphic_operations/client_block.h"

namespace py = pybind11;

namespace {

py::bytes py_apply_client_block(const std::string& block, const std::string& context,
                                const std::string& tensor) {
  return py::bytes(homomorphic_operations::apply_client_block_impl(block, context, tensor));
}

}  // namespace

// PYBIND11_MODULE checks the interpreter version before anything else and
// makes a module without a docstring; defining a function replaces any
// attribute of that name.
PYBIND11_MODULE(cpp_sdk, module) {
  module.def("apply_client_block", &py_apply_client_block, "apply_client_block");
}
