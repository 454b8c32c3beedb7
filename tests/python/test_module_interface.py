"""The module's face: its attributes and docstrings, the conversion of
byte-string arguments, calls refused before anything runs, the translation of
the library's errors, and the interpreter-version check at import."""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import cpp_sdk
from module_support import (client_block, context_bytes, holder, key_description,
                            mat_mul_params, read_holder, run_python)
from serialization import generic_pb2, hom_op_pb2

FUNCTIONS = ["generate_key", "enc", "dec", "apply_client_block"]

RELU_BLOCK = client_block((hom_op_pb2.ReLU, None))
SQUARE_BLOCK = client_block((hom_op_pb2.Square, None))
REFUSED_BLOCK = client_block((hom_op_pb2.Mul, None))


class ModuleAttributes(unittest.TestCase):
    def test_no_module_docstring(self):
        self.assertIsNone(cpp_sdk.__doc__)

    def test_the_four_functions_in_order(self):
        names = [name for name in vars(cpp_sdk) if not name.startswith("__")]
        self.assertEqual(names, FUNCTIONS)

    def test_docstrings_are_signature_then_name(self):
        expected = {
            "generate_key": "generate_key(arg0: str, arg1: str) "
                            "-> tuple[tuple[bytes, bytes], bytes]\n\ngenerate_key\n",
            "enc": "enc(arg0: str, arg1: str, arg2: str, arg3: bool, arg4: Optional[int]) "
                   "-> bytes\n\nenc\n",
            "dec": "dec(arg0: str, arg1: str, arg2: str) -> bytes\n\ndec\n",
            "apply_client_block": "apply_client_block(arg0: str, arg1: str, arg2: str) "
                                  "-> bytes\n\napply_client_block\n",
        }
        for name, doc in expected.items():
            with self.subTest(name=name):
                self.assertEqual(getattr(cpp_sdk, name).__doc__, doc)


class ByteStringArguments(unittest.TestCase):
    """Every byte-string parameter takes str (as UTF-8), bytes and bytearray,
    subclasses included; the result depends only on the bytes."""

    @classmethod
    def setUpClass(cls):
        cls.context = context_bytes("--scheme", "ckks", "--n", "8")
        # 0xA9C3 is stored as C3 A9 00 ..., the UTF-8 encoding of "é" followed
        # by NULs, so this tensor's bytes are also valid UTF-8 text.
        cls.tensor = holder([3, 0xA9C3, 7], [3])
        cls.tensor.decode("utf-8")

    def call(self, block, context, tensor):
        return cpp_sdk.apply_client_block(block, context, tensor)

    def test_str_bytes_bytearray_and_subclasses_agree(self):
        class BytesChild(bytes):
            pass

        class BytearrayChild(bytearray):
            pass

        class StrChild(str):
            pass

        expected = self.call(SQUARE_BLOCK, self.context, self.tensor)
        self.assertEqual(read_holder(expected),
                         ([3], generic_pb2.DOUBLE, [9.0, 0xA9C3 ** 2, 49.0]))
        forms = {
            "bytes": bytes, "bytearray": bytearray, "bytes subclass": BytesChild,
            "bytearray subclass": BytearrayChild,
            "str": lambda data: data.decode("utf-8"),
            "str subclass": lambda data: StrChild(data.decode("utf-8")),
        }
        for name, form in forms.items():
            with self.subTest(form=name):
                block, tensor = form(SQUARE_BLOCK), form(self.tensor)
                result = self.call(block, self.context, tensor)
                self.assertIs(type(result), bytes)
                self.assertEqual(result, expected)
        self.assertEqual(self.call(SQUARE_BLOCK, bytearray(self.context), self.tensor), expected)

    def test_str_goes_in_as_utf8_not_latin1(self):
        # The same characters taken one byte each would be a different tensor
        # (and too few bytes for its three elements).
        text = self.tensor.decode("utf-8")
        self.assertNotEqual(text.encode("latin-1", "replace"), self.tensor)
        self.assertEqual(read_holder(self.call(SQUARE_BLOCK, self.context, text))[2],
                         [9.0, 0xA9C3 ** 2, 49.0])

    def test_other_objects_are_refused(self):
        refused = {
            "lone surrogate": "\ud800",
            "memoryview": memoryview(b"\x08"),
            "int": 3,
            "None": None,
            "list of ints": [1, 2],
        }
        for name, value in refused.items():
            with self.subTest(value=name):
                with self.assertRaises(TypeError) as caught:
                    self.call(value, self.context, self.tensor)
                text = str(caught.exception)
                self.assertTrue(text.startswith(
                    "apply_client_block(): incompatible function arguments. The following "
                    "argument types are supported:\n"
                    "    1. (arg0: str, arg1: str, arg2: str) -> bytes\n"), text[:200])


class RefusedCalls(unittest.TestCase):
    """Keyword arguments and wrong arity end the call before the operation
    runs: with a block that the operation would refuse with ValueError, the
    error is the TypeError of the argument conversion."""

    @classmethod
    def setUpClass(cls):
        cls.context = context_bytes("--scheme", "ckks", "--n", "8")
        cls.tensor = holder([1, 2], [2])

    def test_refused_block_runs_when_called_properly(self):
        with self.assertRaises(ValueError):
            cpp_sdk.apply_client_block(REFUSED_BLOCK, self.context, self.tensor)

    def test_keywords_and_arity(self):
        calls = {
            "keyword arg0": lambda: cpp_sdk.apply_client_block(
                arg0=REFUSED_BLOCK, arg1=self.context, arg2=self.tensor),
            "one keyword": lambda: cpp_sdk.apply_client_block(
                REFUSED_BLOCK, self.context, arg2=self.tensor),
            "named like the operation": lambda: cpp_sdk.apply_client_block(
                REFUSED_BLOCK, self.context, tensor=self.tensor),
            "too few": lambda: cpp_sdk.apply_client_block(REFUSED_BLOCK, self.context),
            "too many": lambda: cpp_sdk.apply_client_block(
                REFUSED_BLOCK, self.context, self.tensor, self.tensor),
            "none": lambda: cpp_sdk.apply_client_block(),
        }
        for name, call in calls.items():
            with self.subTest(call=name):
                with self.assertRaises(TypeError):
                    call()


class ErrorTranslation(unittest.TestCase):
    """Each exception type of the library reaches Python as its own class."""

    @classmethod
    def setUpClass(cls):
        cls.context = context_bytes("--scheme", "ckks", "--n", "8")
        cls.tensor = holder([1, 2, 3, 4, 5, 6], [2, 3])

    def test_refused_operation_type_is_value_error(self):
        with self.assertRaises(ValueError) as caught:
            cpp_sdk.apply_client_block(REFUSED_BLOCK, self.context, self.tensor)
        self.assertEqual(str(caught.exception), "ApplyClear not implemented for HomOpType")

    def test_unsupported_data_type_is_value_error(self):
        message = generic_pb2.TensorHolder()
        message.ParseFromString(self.tensor)
        message.dtype = 9
        with self.assertRaises(ValueError) as caught:
            cpp_sdk.apply_client_block(RELU_BLOCK, self.context, message.SerializeToString())
        self.assertEqual(str(caught.exception), "Unsupported data type")

    def test_operation_without_parameters_is_index_error(self):
        block = client_block((hom_op_pb2.ReLU, None), (hom_op_pb2.Square, "missing"))
        with self.assertRaises(IndexError) as caught:
            cpp_sdk.apply_client_block(block, self.context, self.tensor)
        self.assertEqual(str(caught.exception), "Index out of range")

    def test_tensor_library_error_is_runtime_error(self):
        params = hom_op_pb2.ApplyClearParams()
        params.reshape.dims.extend([4, 2])
        block = client_block((hom_op_pb2.Reshape, params))
        with self.assertRaises(RuntimeError) as caught:
            cpp_sdk.apply_client_block(block, self.context, self.tensor)
        self.assertIn("invalid for input of size 6", str(caught.exception))

    def test_a_failed_call_leaves_the_module_usable(self):
        # A matrix of two columns against an axis of three.
        with self.assertRaises(RuntimeError):
            cpp_sdk.apply_client_block(
                client_block((hom_op_pb2.MatMulBaseKey, mat_mul_params([1, 2], [1, 2], 1))),
                self.context, self.tensor)
        result = cpp_sdk.apply_client_block(
            client_block((hom_op_pb2.MatMulBaseKey, mat_mul_params([1, 2], [1, 2], 0))),
            self.context, holder([1, 2, 3, 4, 5, 6], [2, 3], generic_pb2.DOUBLE))
        # The sum over axis 0 of [[1, 2, 3], [4, 5, 6]] weighted by [1, 2].
        self.assertEqual(read_holder(result), ([1, 3], generic_pb2.DOUBLE, [9.0, 12.0, 15.0]))


class InterpreterLock(unittest.TestCase):
    """A call keeps the interpreter lock until it returns. A Python thread
    that notes the time in a loop, with the lock handed over every
    millisecond, sees a pause at least as long as the call; had the call let
    go of the lock, the thread would have run all through it."""

    def test_other_threads_wait_for_the_call(self):
        context = context_bytes("--scheme", "rbgv", "--n", "1024")
        description = key_description(1)  # a full key: some milliseconds of work

        def call():
            start = time.perf_counter()
            cpp_sdk.generate_key(description, context)
            return time.perf_counter() - start

        call()  # warm up: the first call loads what later ones reuse
        longest_pause, stop = [0.0], threading.Event()

        def watch():
            last = time.perf_counter()
            while not stop.is_set():
                now = time.perf_counter()
                longest_pause[0] = max(longest_pause[0], now - last)
                last = now

        interval = sys.getswitchinterval()
        sys.setswitchinterval(0.001)
        thread = threading.Thread(target=watch)
        thread.start()
        try:
            time.sleep(0.01)
            watched_call = call()
            time.sleep(0.01)
        finally:
            stop.set()
            thread.join()
            sys.setswitchinterval(interval)
        # Compared with the watched call itself, so a loaded machine that
        # slows some calls more than others cannot fail it.
        self.assertGreaterEqual(longest_pause[0], 0.5 * watched_call)


SHIM_SOURCE = r"""
#include <stdlib.h>
const char *Py_GetVersion(void) { return getenv("FAKE_PY_VERSION"); }
"""

IMPORT_PROBE = r"""
try:
    import cpp_sdk
except ImportError as error:
    print("ImportError:" + str(error))
else:
    print("imported:" + ",".join(name for name in vars(cpp_sdk) if not name.startswith("__")))
"""


class InterpreterVersionCheck(unittest.TestCase):
    """Py_GetVersion is replaced for the module by a preloaded shim, so the
    module meets interpreter version strings other than the real one."""

    @classmethod
    def setUpClass(cls):
        compiler = shutil.which("cc") or shutil.which("gcc")
        if compiler is None:
            raise unittest.SkipTest("no C compiler for the Py_GetVersion shim")
        cls.directory = tempfile.TemporaryDirectory()
        source = os.path.join(cls.directory.name, "shim.c")
        cls.shim = os.path.join(cls.directory.name, "shim.so")
        with open(source, "w") as file:
            file.write(SHIM_SOURCE)
        built = subprocess.run([compiler, "-shared", "-fPIC", "-o", cls.shim, source],
                               capture_output=True)
        if built.returncode != 0:
            cls.directory.cleanup()
            raise unittest.SkipTest("the Py_GetVersion shim did not build")

    @classmethod
    def tearDownClass(cls):
        cls.directory.cleanup()

    def import_under(self, version):
        env = dict(os.environ, LD_PRELOAD=self.shim, FAKE_PY_VERSION=version)
        result = run_python(IMPORT_PROBE, timeout=120, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.decode().strip()

    def test_versions(self):
        cases = [
            ("3.12.7 (main, Jan 1 2025, 00:00:00) [GCC 12.2.0]", True),
            ("3.12+ (heads/3.12:deadbeef)", True),
            ("3.11.9 (main, Apr 2 2024, 10:00:00) [GCC 12.2.0]", False),
            ("3.13.0 (main, Oct 7 2024, 10:00:00) [GCC 12.2.0]", False),
            ("3.120.0 (imaginary)", False),
            ("3.1", False),
        ]
        for version, accepted in cases:
            with self.subTest(version=version):
                outcome = self.import_under(version)
                if accepted:
                    self.assertEqual(outcome, "imported:" + ",".join(FUNCTIONS))
                else:
                    self.assertEqual(
                        outcome,
                        "ImportError:Python version mismatch: module was compiled for Python "
                        "3.12, but the interpreter version is incompatible: %s." % version)


if __name__ == "__main__":
    unittest.main()
