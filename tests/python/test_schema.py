"""The generated Python classes speak the same wire format as the C++ side."""
import struct
import unittest

from serialization import generic_pb2


class TensorHolderBytes(unittest.TestCase):
    def test_int64_tensor_holder_encoding(self):
        holder = generic_pb2.TensorHolder(
            sizes=[2], strides=[1], data=struct.pack("<qq", 1, 2),
            dtype=generic_pb2.INT64)
        self.assertEqual(
            holder.SerializeToString(),
            bytes([0x0A, 0x01, 0x02, 0x12, 0x01, 0x01, 0x1A, 0x10])
            + struct.pack("<qq", 1, 2) + bytes([0x20, 0x03]))


if __name__ == "__main__":
    unittest.main()
