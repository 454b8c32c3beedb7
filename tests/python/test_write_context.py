"""The write_context tool: its contexts parse and their tables hold, checked
with Python's own integers."""
import os
import struct
import subprocess
import tempfile
import unittest

from serialization import context_pb2

TOOL = os.path.join(os.environ.get("CPP_SDK_BUILD_DIR", "build"), "tests", "tools",
                    "write_context")


def run_tool(*args):
    return subprocess.run([TOOL, *args], capture_output=True, timeout=120)


def parse(data):
    context = context_pb2.Context()
    context.ParseFromString(data)
    return context


def values(holder):
    return list(struct.unpack("<%dq" % (len(holder.data) // 8), holder.data))


class WriteContext(unittest.TestCase):
    def check_chain(self, mod_state, primes):
        product = 1
        for q in primes:
            product *= q
        self.assertEqual(int(mod_state.active_q.data), product)
        terms = [int(term.data) for term in mod_state.active_reconstruction_terms]
        expected = [(product // q) * pow(product // q, -1, q) for q in primes]
        self.assertEqual(terms, expected)

    def check_roots(self, crt_state, primes, n):
        psi = values(crt_state.active_psi_arr)
        psi_inv = values(crt_state.active_psi_inv_arr)
        n_inv = values(crt_state.active_n_inv_list)
        for l, q in enumerate(primes):
            root = psi[l * n + n // 2]
            self.assertEqual(pow(root, n, q), q - 1)
            for k in range(n):
                brv = int(format(k, "0%db" % (n.bit_length() - 1))[::-1], 2)
                self.assertEqual(psi[l * n + k], pow(root, brv, q))
                self.assertEqual(psi_inv[l * n + k], pow(root, -brv, q))
            self.assertEqual(n_inv[l], pow(n, -1, q))

    def test_default_context_on_standard_output(self):
        result = run_tool()
        self.assertEqual(result.returncode, 0, result.stderr)
        context = parse(result.stdout)
        self.assertTrue(context.is_ckks)
        self.assertEqual(context.params.n, 16)
        self.assertEqual(context.params.err_std, 0)
        primes = values(context.init_state.mod_state.active_q_list)
        self.assertEqual(len(primes), 2)
        self.assertTrue(any(q < 2**31 for q in primes) and any(q > 2**31 for q in primes))
        self.check_chain(context.init_state.mod_state, primes)
        self.check_roots(context.init_state.crt_state, primes, 16)

    def test_rbgv_context_written_to_a_file(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "context.bin")
            result = run_tool("--scheme", "rbgv", "--n", "8", "--primes", "3",
                              "--err-std", "2", "--out", path)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout, b"")
            with open(path, "rb") as file:
                context = parse(file.read())
        self.assertFalse(context.is_ckks)
        self.assertEqual(context.params.n, 8)
        self.assertEqual(context.params.err_std, 2)
        primes = values(context.init_state.mod_state.active_q_list)
        self.assertEqual(len(primes), 3)
        self.check_chain(context.init_state.mod_state, primes)
        self.assertEqual(values(context.params.pt_mod_state.active_q_list), [65537])
        self.check_roots(context.params.pt_pack_state, [65537], 8)

    def test_prime_sizes_alone_give_the_number_of_primes(self):
        result = run_tool("--prime-bits", "62,40,40")
        self.assertEqual(result.returncode, 0, result.stderr)
        primes = values(parse(result.stdout).init_state.mod_state.active_q_list)
        self.assertEqual(len(primes), 3)
        self.assertTrue(2**61 < primes[0] < 2**62)
        self.assertTrue(2**39 < primes[2] < primes[1] < 2**40)

    def test_bad_options_fail_without_output(self):
        for args in (["--n", "12"], ["--scheme", "bfv"], ["--primes"], ["--bogus", "1"],
                     ["--n", "sixteen"], ["--t", "65535"]):
            with self.subTest(args=args):
                result = run_tool(*args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                self.assertIn(b"write_context:", result.stderr)


if __name__ == "__main__":
    unittest.main()
