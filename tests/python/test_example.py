"""The end-to-end example behind scripts/example runs and reports sound results."""
import os
import subprocess
import sys
import unittest

from module_support import BUILD_DIR

EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples",
                       "end_to_end.py")


class EndToEndExample(unittest.TestCase):
    def test_runs_and_reports(self):
        result = subprocess.run([sys.executable, EXAMPLE, "--build", BUILD_DIR],
                                capture_output=True, timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        out = result.stdout.decode()
        self.assertIn("== CKKS", out)
        self.assertIn("== RBGV", out)
        self.assertEqual(out.count("exact match: yes"), 1)
        self.assertEqual(out.count("exact match with the block on the original values: yes"), 1)
        # Three auxiliary keys and one encryption per scheme.
        self.assertEqual(out.count("AbstractEncryptionScheme::_sample_randomness\n"), 8)


if __name__ == "__main__":
    unittest.main()
