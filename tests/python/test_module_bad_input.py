"""Bad bytes never bring the interpreter down: in a child interpreter, each
module function is called on truncated and bit-flipped variants of valid
arguments, and every call must return or raise a Python exception. A crash,
an abort or a hang ends the child abnormally and fails the test."""
import json
import os
import tempfile
import unittest

from module_support import run_python

CHILD = r"""
import json, os, random, sys
import cpp_sdk
from module_support import client_block, context_bytes, holder, key_description, mat_mul_params
from serialization import generic_pb2, hom_op_pb2

# What enc writes to file descriptor 1 is not wanted here.
devnull = os.open(os.devnull, os.O_WRONLY)
os.dup2(devnull, 1)

ROUNDS, SEED, FUNCTIONS = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3].split(",")
rng = random.Random(SEED)

def mutate(data):
    # Cut at a random length one time in four, else flip one to four bits.
    data = bytearray(data)
    if rng.randrange(4) == 0:
        del data[rng.randrange(len(data)):]
    else:
        for _ in range(rng.randint(1, 4)):
            data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
    return bytes(data)

def valid_cases(scheme):
    context = context_bytes("--scheme", scheme, "--n", "8", "--perm-rows", "2")
    dtype = generic_pb2.DOUBLE if scheme == "ckks" else generic_pb2.INT64
    values = [1.5, -2.0, 3.0, 0.25] if scheme == "ckks" else [1, -2, 3, 4]
    plaintext = holder(values * 3, [3, 4], dtype)
    description = key_description(0, 1, 2, 3)
    (sk_ntt, sk), _ = cpp_sdk.generate_key(description, context)
    ciphertext = cpp_sdk.enc(context, sk_ntt, plaintext, False, None)
    add = hom_op_pb2.ApplyClearParams()
    add.const_add.data.ParseFromString(holder([1] * 4, [4]))
    clamp = hom_op_pb2.ApplyClearParams()
    clamp.clamp.min_val, clamp.clamp.max_val = -3.0, 3.0
    reshape = hom_op_pb2.ApplyClearParams()
    reshape.reshape.dims.extend([2, -1])
    block = client_block((hom_op_pb2.ConstAdd, add),
                         (hom_op_pb2.MatMulBaseKey, mat_mul_params([1, 2, 3] * 2, [2, 3], 0)),
                         (hom_op_pb2.ReLU, None), (hom_op_pb2.Reshape, reshape),
                         (hom_op_pb2.Square, None), (hom_op_pb2.Clamp, clamp))
    return {
        "generate_key": (description, context),
        "enc": (context, sk_ntt, plaintext, True, 1),
        "dec": (context, sk, ciphertext),
        "apply_client_block": (block, context, plaintext),
    }

report = {}
for scheme in ("ckks", "rbgv"):
    cases = valid_cases(scheme)
    for name in FUNCTIONS:
        function, args = getattr(cpp_sdk, name), cases[name]
        strings = [i for i, arg in enumerate(args) if isinstance(arg, bytes)]
        entry = report.setdefault(name, {"returned": 0, "raised": {}})
        for _ in range(ROUNDS):
            # One argument at a time, so that the others get past their parse.
            mutated = list(args)
            i = rng.choice(strings)
            mutated[i] = mutate(args[i])
            try:
                result = function(*mutated)
            except Exception as error:
                kind = type(error).__name__
                entry["raised"][kind] = entry["raised"].get(kind, 0) + 1
            else:
                entry["returned"] += 1
with open(os.environ["BAD_INPUT_REPORT"], "w") as file:
    json.dump(report, file)
"""

# Exceptions the module may raise for bytes that make no sense.
EXPECTED_ERRORS = {"ValueError", "IndexError", "RuntimeError", "MemoryError"}


class BadInput(unittest.TestCase):
    def run_child(self, functions, rounds, seed):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "report.json")
            env = dict(os.environ, BAD_INPUT_REPORT=path)
            code = "import sys; sys.argv[1:] = %r\n" % [str(rounds), str(seed),
                                                        ",".join(functions)] + CHILD
            result = run_python(code, timeout=600, env=env)
            self.assertEqual(result.returncode, 0,
                             "the child interpreter died: %s" % result.stderr[-4000:])
            with open(path) as file:
                return json.load(file)

    def test_mutated_arguments(self):
        functions = ["generate_key", "enc", "dec", "apply_client_block"]
        rounds = 200  # per function and scheme
        report = self.run_child(functions, rounds, seed=20240613)
        for name in functions:
            with self.subTest(function=name):
                entry = report[name]
                self.assertEqual(entry["returned"] + sum(entry["raised"].values()), 2 * rounds)
                self.assertLessEqual(set(entry["raised"]), EXPECTED_ERRORS, entry)


if __name__ == "__main__":
    unittest.main()
