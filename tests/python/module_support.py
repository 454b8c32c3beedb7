"""Shared helpers of the module tests: contexts from the test context builder,
tensors as TensorHolder bytes, computation descriptions, and a subprocess
runner that captures what the module writes to file descriptor 1."""
import functools
import os
import struct
import subprocess
import sys

from serialization import generic_pb2, hom_op_pb2

BUILD_DIR = os.environ.get("CPP_SDK_BUILD_DIR", "build")
WRITE_CONTEXT = os.path.join(BUILD_DIR, "tests", "tools", "write_context")

FORMATS = {generic_pb2.INT64: "q", generic_pb2.DOUBLE: "d", generic_pb2.FLOAT: "f",
           generic_pb2.INT32: "i"}


@functools.lru_cache(maxsize=None)
def context_bytes(*options):
    """The serialized context that write_context makes from these options."""
    result = subprocess.run([WRITE_CONTEXT, *options], capture_output=True, check=True,
                            timeout=120)
    return result.stdout


def holder(values, sizes, dtype=generic_pb2.INT64):
    """A contiguous TensorHolder of the values, serialized."""
    strides, step = [], 1
    for size in reversed(sizes):
        strides.insert(0, step)
        step *= size
    data = struct.pack("<%d%s" % (len(values), FORMATS[dtype]), *values)
    return generic_pb2.TensorHolder(sizes=sizes, strides=strides, data=data,
                                    dtype=dtype).SerializeToString()


def read_holder(data):
    """(sizes, dtype, values in row-major order) of a serialized contiguous
    TensorHolder; refuses strides that are not the contiguous ones."""
    message = generic_pb2.TensorHolder()
    message.ParseFromString(data)
    sizes = list(message.sizes)
    expected, step = [], 1
    for size in reversed(sizes):
        expected.insert(0, step)
        step *= size
    if list(message.strides) != expected:
        raise AssertionError("strides %s are not contiguous for %s" % (message.strides, sizes))
    fmt = FORMATS[message.dtype]
    count = len(message.data) // struct.calcsize(fmt)
    return sizes, message.dtype, list(struct.unpack("<%d%s" % (count, fmt), message.data))


def client_block(*operations):
    """A serialized QueryClientBlock: each operation is (op_type, params) with
    params an ApplyClearParams (or None for an empty entry); the string
    'missing' leaves the operation without a parameter entry."""
    block = hom_op_pb2.QueryClientBlock()
    for op_type, params in operations:
        block.op_types.append(op_type)
        if isinstance(params, str):
            continue
        entry = block.apply_clear_params_list.add()
        if params is not None:
            entry.CopyFrom(params)
    return block.SerializeToString()


def mat_mul_params(values, sizes, axis, dtype=generic_pb2.INT64):
    params = hom_op_pb2.ApplyClearParams()
    params.const_mat_mul.data.ParseFromString(holder(values, sizes, dtype))
    params.const_mat_mul.pt_mul_axis = axis
    return params


def key_description(*key_types):
    """A serialized QueryClientSequentialHomOp asking for these key types."""
    return hom_op_pb2.QueryClientSequentialHomOp(key_types=key_types).SerializeToString()


def run_python(code, timeout=600, env=None):
    """Runs code in a fresh interpreter of this version with this path;
    returns the CompletedProcess with stdout and stderr captured as bytes."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True,
                          timeout=timeout, env=env or dict(os.environ))
