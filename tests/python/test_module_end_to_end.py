"""The four functions end to end on byte strings, with contexts from the test
context builder: key generation, round trips of both schemes, the flag and
axis conversions of enc, and the lines written to standard output."""
import math
import struct
import unittest

import cpp_sdk
from module_support import context_bytes, holder, key_description, read_holder, run_python
from serialization import (ciphertexts_pb2, context_pb2, generic_pb2, key_aux_pb2)

BASE_KEY, FULL_KEY, IDENTITY_KEY, SQUARE_KEY = 0, 1, 2, 3
SAMPLING_LINE = b"AbstractEncryptionScheme::_sample_randomness\n"

CKKS_OPTIONS = ("--scheme", "ckks", "--n", "16")
RBGV_OPTIONS = ("--scheme", "rbgv", "--n", "16")
T = 65537  # the builder's default plaintext modulus


def int64_values(holder_message):
    data = holder_message.data
    return list(struct.unpack("<%dq" % (len(data) // 8), data))


def context_message(options):
    message = context_pb2.Context()
    message.ParseFromString(context_bytes(*options))
    return message


def centred(value, t=T):
    """value modulo t, in (-t/2, t/2]."""
    value %= t
    return value - t if value > t // 2 else value


class KeyGeneration(unittest.TestCase):
    """generate_key through the module: the key in both forms and one
    auxiliary key per requested type, checked against the context."""

    def check(self, options, rows):
        context = context_message(options)
        n = context.params.n
        primes = int64_values(context.init_state.mod_state.active_q_list)
        L, g = len(primes), context.params.pt_g_params.g_exp
        result = cpp_sdk.generate_key(
            key_description(SQUARE_KEY, BASE_KEY, IDENTITY_KEY, FULL_KEY), context_bytes(*options))
        self.assertIs(type(result), tuple)
        self.assertEqual(len(result), 2)
        self.assertIs(type(result[0]), tuple)
        self.assertEqual([type(item) for item in result[0]], [bytes, bytes])
        (sk_ntt_bytes, sk_bytes), aux_bytes = result
        self.assertIs(type(aux_bytes), bytes)

        sizes, dtype, s = read_holder(sk_bytes)
        self.assertEqual((sizes, dtype), ([n], generic_pb2.INT64))
        self.assertLessEqual(set(s), {0, 1})
        # The NTT form by direct evaluation: entry [k][l] is s(psi_l^(2k+1))
        # modulo q_l, psi_l the root behind the context's twiddle table.
        sizes, dtype, s_ntt = read_holder(sk_ntt_bytes)
        self.assertEqual((sizes, dtype), ([n, L], generic_pb2.INT64))
        psi_table = int64_values(context.init_state.crt_state.active_psi_arr)
        for l, q in enumerate(primes):
            psi = psi_table[l * n + n // 2]
            for k in range(n):
                point = pow(psi, 2 * k + 1, q)
                expected = sum(s[j] * pow(point, j, q) for j in range(n)) % q
                self.assertEqual(s_ntt[k * L + l], expected, (l, k))

        aux = (key_aux_pb2.CKKS_AuxKey() if context.is_ckks else key_aux_pb2.RBGV_AuxKey())
        aux.ParseFromString(aux_bytes)
        shapes = {
            "base_key": [rows, n, L, g, L],
            "full_key": [n, 2 ** rows, L, g, L],
            "identity_key": [n, 1, L, g, L],
            "square_key": [n, 2, L, g, L],
        }
        for field, shape in shapes.items():
            with self.subTest(key=field):
                self.assertTrue(aux.HasField(field))
                key = getattr(aux, field)
                for part in (key.ciphertext.a, key.ciphertext.b):
                    self.assertEqual(list(part.sizes), shape)
                    self.assertEqual(part.dtype, generic_pb2.INT64)
                    values = int64_values(part)
                    self.assertEqual(len(values), math.prod(shape))
                    for i, value in enumerate(values):
                        self.assertTrue(0 <= value < primes[i % L], (i, value))
                self.assertEqual(key.ciphertext.state, context.init_state)
                if context.is_ckks:
                    self.assertEqual(list(key.pt_scale), [1.0])
                else:
                    self.assertEqual(key.correction_factor, 1)

    def test_ckks_keys(self):
        # The builder's 3 permutation rows: CKKS leaves out the first.
        self.check(CKKS_OPTIONS, rows=2)

    def test_rbgv_keys(self):
        self.check(RBGV_OPTIONS, rows=3)

    def test_invalid_key_type_is_value_error(self):
        with self.assertRaises(ValueError) as caught:
            cpp_sdk.generate_key(key_description(IDENTITY_KEY, 7), context_bytes(*RBGV_OPTIONS))
        self.assertEqual(str(caught.exception), "Invalid key type")

    def test_no_key_types_gives_empty_key_message(self):
        (_, sk), aux = cpp_sdk.generate_key(b"", context_bytes(*CKKS_OPTIONS))
        self.assertEqual(aux, b"")
        self.assertEqual(read_holder(sk)[0], [16])


class RoundTrips(unittest.TestCase):
    def keys(self, options):
        (sk_ntt, sk), _ = cpp_sdk.generate_key(b"", context_bytes(*options))
        return sk_ntt, sk

    def test_ckks(self):
        sk_ntt, sk = self.keys(CKKS_OPTIONS)
        context = context_bytes(*CKKS_OPTIONS)
        values = [math.sin(0.7 * i) * (i % 5 - 2) for i in range(3 * 11)]
        plaintext = holder(values, [3, 11], generic_pb2.DOUBLE)
        for drop_state in (False, True):
            for axis in (None, 0, 1):
                with self.subTest(drop_state=drop_state, axis=axis):
                    ciphertext = cpp_sdk.enc(context, sk_ntt, plaintext, drop_state, axis)
                    sizes, dtype, decrypted = read_holder(cpp_sdk.dec(context, sk, ciphertext))
                    self.assertEqual((sizes, dtype), ([3, 11], generic_pb2.DOUBLE))
                    error = max(abs(a - b) for a, b in zip(decrypted, values))
                    self.assertLess(error, 1e-4)

    def test_rbgv_exact_with_and_without_noise(self):
        values = [0, 1, -1, T // 2, -(T // 2), 12345, -30000, 70000, -70000, 3 * T + 5]
        values = values * 2 + [7, -7]
        for options in (RBGV_OPTIONS, RBGV_OPTIONS + ("--err-std", "3")):
            sk_ntt, sk = self.keys(options)
            context = context_bytes(*options)
            plaintext = holder(values, [2, 11])
            for axis in (None, 1):
                with self.subTest(options=options, axis=axis):
                    ciphertext = cpp_sdk.enc(context, sk_ntt, plaintext, False, axis)
                    result = read_holder(cpp_sdk.dec(context, sk, ciphertext))
                    self.assertEqual(result, ([2, 11], generic_pb2.INT64,
                                              [centred(v) for v in values]))

    def test_bytearray_and_bytes_subclass_arguments(self):
        class BytesChild(bytes):
            pass

        sk_ntt, sk = self.keys(RBGV_OPTIONS)
        context = context_bytes(*RBGV_OPTIONS)
        plaintext = holder([5, -6, 7], [3])
        ciphertext = cpp_sdk.enc(bytearray(context), BytesChild(sk_ntt), bytearray(plaintext),
                                 False, None)
        expected = cpp_sdk.dec(context, sk, ciphertext)
        self.assertEqual(read_holder(expected)[2], [5, -6, 7])
        self.assertEqual(cpp_sdk.dec(bytearray(context), bytearray(sk), bytearray(ciphertext)),
                         expected)
        self.assertEqual(cpp_sdk.dec(BytesChild(context), BytesChild(sk),
                                     BytesChild(ciphertext)), expected)


class EncArguments(unittest.TestCase):
    """The flag and the axis of enc, seen in the ciphertext message: the
    flag drops the state, the axis is the packed axis of its shape."""

    @classmethod
    def setUpClass(cls):
        cls.context = context_bytes(*CKKS_OPTIONS)
        (cls.sk_ntt, cls.sk), _ = cpp_sdk.generate_key(b"", cls.context)
        cls.plaintext = holder([float(i) for i in range(3 * 4 * 5)], [3, 4, 5],
                               generic_pb2.DOUBLE)

    def ciphertext(self, drop_state, axis):
        message = ciphertexts_pb2.CKKS_Ciphertext()
        message.ParseFromString(cpp_sdk.enc(self.context, self.sk_ntt, self.plaintext,
                                            drop_state, axis))
        return message.ciphertext

    def test_flag_values(self):
        class Truthy:
            def __bool__(self):
                return True

        class Falsy:
            def __bool__(self):
                return False

        kept = {"False": False, "None": None, "0": 0, "0.0": 0.0, "__bool__ false": Falsy()}
        dropped = {"True": True, "1": 1, "2.5": 2.5, "__bool__ true": Truthy()}
        for name, flag in list(kept.items()) + list(dropped.items()):
            with self.subTest(flag=name):
                self.assertEqual(self.ciphertext(flag, None).HasField("state"), name in kept)

    def test_refused_flags(self):
        class Raises:
            def __bool__(self):
                raise ZeroDivisionError

        class SizedOnly:
            def __len__(self):
                return 1

        for name, flag in {"str": "yes", "list": [1], "__bool__ raises": Raises(),
                           "__len__ only": SizedOnly()}.items():
            with self.subTest(flag=name):
                with self.assertRaises(TypeError):
                    self.ciphertext(flag, None)

    def test_axis_values(self):
        class Index:
            def __index__(self):
                return 2

        # With 8 slots and every axis shorter, the automatic rule packs the
        # longest axis, the one of 5.
        cases = {"None": (None, 2), "0": (0, 0), "1": (1, 1), "True": (True, 1),
                 "False": (False, 0), "__index__": (Index(), 2)}
        for name, (axis, packed) in cases.items():
            with self.subTest(axis=name):
                ciphertext = self.ciphertext(False, axis)
                self.assertEqual(ciphertext.pt_shape.n_axis_external, packed)
                self.assertEqual(list(ciphertext.pt_shape.external_shape), [3, 4, 5])

    def test_refused_axes(self):
        for name, axis in {"float": 2.0, "2^31": 2 ** 31, "-2^31 - 1": -2 ** 31 - 1,
                           "str": "1", "2^64": 2 ** 64}.items():
            with self.subTest(axis=name):
                with self.assertRaises(TypeError):
                    self.ciphertext(False, axis)

    def test_negative_axis_reaches_the_operation(self):
        # -1 converts; what the operation makes of it is its own affair, but
        # it is no conversion error.
        with self.assertRaises(Exception) as caught:
            self.ciphertext(False, -1)
        self.assertNotIsInstance(caught.exception, TypeError)

    def test_keywords_refused_before_encrypting(self):
        with self.assertRaises(TypeError):
            cpp_sdk.enc(self.context, self.sk_ntt, self.plaintext, arg3=False, arg4=None)
        with self.assertRaises(TypeError):
            cpp_sdk.enc(self.context, self.sk_ntt, self.plaintext, False)
        with self.assertRaises(TypeError):
            cpp_sdk.generate_key(b"", self.context, b"")
        with self.assertRaises(TypeError):
            cpp_sdk.dec(self.context, self.sk)


STDOUT_CHILD = r"""
import os
import cpp_sdk
from module_support import context_bytes, holder, key_description

def mark(text):
    os.write(1, text.encode() + b"\n")

for scheme in ("ckks", "rbgv"):
    context = context_bytes("--scheme", scheme, "--n", "8")
    mark(scheme + " generate_key")
    (sk_ntt, sk), _ = cpp_sdk.generate_key(key_description(2, 3, 2), context)
    mark("enc")
    ciphertext = cpp_sdk.enc(context, sk_ntt, holder([1, 2, 3], [3]), False, None)
    mark("enc, state dropped")
    cpp_sdk.enc(context, sk_ntt, holder([4, 5], [2]), True, 0)
    mark("dec")
    cpp_sdk.dec(context, sk, ciphertext)
    mark("refused enc")
    try:
        cpp_sdk.enc(context, sk_ntt, holder([1], [1]), "no", None)
    except TypeError:
        pass
    mark("refused generate_key")
    try:
        cpp_sdk.generate_key(key_description(2), context, context)
    except TypeError:
        pass
mark("end")
"""


class StandardOutput(unittest.TestCase):
    def test_one_line_per_enc_and_per_auxiliary_key(self):
        result = run_python(STDOUT_CHILD, timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr[-4000:])
        per_scheme = (b"generate_key\n" + SAMPLING_LINE * 3 + b"enc\n" + SAMPLING_LINE
                      + b"enc, state dropped\n" + SAMPLING_LINE + b"dec\n" + b"refused enc\n"
                      + b"refused generate_key\n")
        self.assertEqual(result.stdout, b"ckks " + per_scheme + b"rbgv " + per_scheme + b"end\n")


if __name__ == "__main__":
    unittest.main()
