"""cpp_sdk end to end, for a CKKS and an RBGV context: make the keys, encrypt a
small tensor, decrypt it, and run a client block (a product with a constant
matrix, then ReLU) on the decrypted values, as a client does between two
encrypted stages of a computation.

The contexts come from the test context builder (the write_context tool of the
build tree): a real deployment receives its context from the server. The
module writes one line to standard output for each encryption it samples
randomness for ("AbstractEncryptionScheme::_sample_randomness").

Usage: python3.12 examples/end_to_end.py [--build BUILD_DIR]
"""
import argparse
import math
import os
import struct
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def import_paths(build):
    """The module, the generated message classes and the protobuf runtime all
    live in the build tree."""
    for path in ("bindings", "protobuf_shim", "python"):
        sys.path.insert(0, os.path.join(build, path))


def say(*parts):
    # The module writes to the same file descriptor: flush to keep the order.
    print(*parts, flush=True)


def tensor_holder(generic_pb2, values, sizes, dtype):
    fmt = {generic_pb2.DOUBLE: "d", generic_pb2.INT64: "q"}[dtype]
    strides, step = [], 1
    for size in reversed(sizes):
        strides.insert(0, step)
        step *= size
    return generic_pb2.TensorHolder(sizes=sizes, strides=strides, dtype=dtype,
                                    data=struct.pack("<%d%s" % (len(values), fmt), *values))


def tensor_values(generic_pb2, data):
    message = generic_pb2.TensorHolder()
    message.ParseFromString(data)
    fmt = {generic_pb2.DOUBLE: "d", generic_pb2.INT64: "q"}[message.dtype]
    count = len(message.data) // struct.calcsize(fmt)
    return (list(message.sizes), generic_pb2.DataType.Name(message.dtype),
            list(struct.unpack("<%d%s" % (count, fmt), message.data)))


def shape_text(sizes):
    return "[" + ", ".join(str(size) for size in sizes) + "]"


def clear_block(x, rows, cols, weights):
    """The block computed here in plain Python: y[r][i] = relu(sum_k W[r][k] x[i][k])."""
    return [max(0, sum(weights[r * cols + k] * x[i * cols + k] for k in range(cols)))
            for r in range(len(weights) // cols) for i in range(rows)]


def run_scheme(build, scheme):
    import cpp_sdk
    from serialization import generic_pb2, hom_op_pb2, key_aux_pb2

    is_ckks = scheme == "ckks"
    tool = os.path.join(build, "tests", "tools", "write_context")
    context = subprocess.run([tool, "--scheme", scheme, "--n", "16", "--err-std", "3"],
                             check=True, capture_output=True).stdout
    say("== %s: n = 16, two primes, error standard deviation 3 ==" % scheme.upper())
    say("context: %d bytes" % len(context))

    key_types = [generic_pb2.BASE_KEY, generic_pb2.IDENTITY_KEY, generic_pb2.SQUARE_KEY]
    description = hom_op_pb2.QueryClientSequentialHomOp(key_types=key_types)
    say("generating the secret key and 3 auxiliary keys (one sampling line per key):")
    (sk_ntt, sk), aux_keys = cpp_sdk.generate_key(description.SerializeToString(), context)
    keys = key_aux_pb2.CKKS_AuxKey() if is_ckks else key_aux_pb2.RBGV_AuxKey()
    keys.ParseFromString(aux_keys)
    say("secret key: %d bytes in NTT form, %d bytes as coefficients" % (len(sk_ntt), len(sk)))
    say("auxiliary keys: %d bytes" % len(aux_keys))
    for field in ("base_key", "full_key", "identity_key", "square_key"):
        if keys.HasField(field):
            say("  %-12s a and b of shape %s" % (
                field, shape_text(getattr(keys, field).ciphertext.a.sizes)))

    rows, cols = 4, 6
    if is_ckks:
        x = [round(math.sin(0.9 * i) * 3, 6) for i in range(rows * cols)]
        dtype = generic_pb2.DOUBLE
    else:
        x = [(7 * i * i) % 41 - 20 for i in range(rows * cols)]
        dtype = generic_pb2.INT64
    plaintext = tensor_holder(generic_pb2, x, [rows, cols], dtype)
    say("plaintext: shape %s, %s" % (shape_text([rows, cols]),
                                     generic_pb2.DataType.Name(dtype)))

    say("encrypting (one sampling line):")
    ciphertext = cpp_sdk.enc(context, sk_ntt, plaintext.SerializeToString(), False, None)
    say("ciphertext: %d bytes" % len(ciphertext))
    sizes, dtype_name, decrypted = tensor_values(generic_pb2, cpp_sdk.dec(context, sk, ciphertext))
    say("decrypted: shape %s, %s" % (shape_text(sizes), dtype_name))
    if is_ckks:
        error = max(abs(a - b) for a, b in zip(decrypted, x))
        say("  maximum error: %.3g" % error)
        sound = error < 1e-3
    else:
        sound = decrypted == x
        say("  exact match: %s" % ("yes" if sound else "NO"))

    weights = [1, -2, 0, 3, 1, -1, 2, 0, 1, -1, 0, 2, -1, 1, 1, 1, -2, 0]  # [3, 6]
    block = hom_op_pb2.QueryClientBlock(
        op_types=[hom_op_pb2.MatMulBaseKey, hom_op_pb2.ReLU])
    mat_mul = block.apply_clear_params_list.add().const_mat_mul
    mat_mul.data.CopyFrom(tensor_holder(generic_pb2, weights, [3, cols], generic_pb2.INT64))
    mat_mul.pt_mul_axis = 1
    block.apply_clear_params_list.add()
    result = cpp_sdk.apply_client_block(
        block.SerializeToString(), context,
        tensor_holder(generic_pb2, decrypted, sizes,
                      generic_pb2.DOUBLE if is_ckks else generic_pb2.INT64).SerializeToString())
    sizes, dtype_name, y = tensor_values(generic_pb2, result)
    expected = clear_block(x, rows, cols, weights)
    say("client block (MatMulBaseKey with a [3, 6] matrix along axis 1, then ReLU):")
    say("  result: shape %s, %s" % (shape_text(sizes), dtype_name))
    if is_ckks:
        difference = max(abs(a - b) for a, b in zip(y, expected))
        say("  maximum difference from the block on the original values: %.3g" % difference)
        sound = sound and difference < 1e-2
    else:
        sound = sound and y == expected
        say("  exact match with the block on the original values: %s"
            % ("yes" if y == expected else "NO"))
    say()
    return sound


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"),
                        help="the build tree (default: build/ in the repository)")
    build = os.path.abspath(parser.parse_args().build)
    import_paths(build)
    sound = [run_scheme(build, scheme) for scheme in ("ckks", "rbgv")]
    return 0 if all(sound) else 1


if __name__ == "__main__":
    sys.exit(main())
