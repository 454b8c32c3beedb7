"""The generated Python classes speak the same wire format as the C++ side."""
import struct
import unittest

from serialization import generic_pb2, hom_op_pb2


class TensorHolderBytes(unittest.TestCase):
    def test_int64_tensor_holder_encoding(self):
        holder = generic_pb2.TensorHolder(
            sizes=[2], strides=[1], data=struct.pack("<qq", 1, 2),
            dtype=generic_pb2.INT64)
        self.assertEqual(
            holder.SerializeToString(),
            bytes([0x0A, 0x01, 0x02, 0x12, 0x01, 0x01, 0x1A, 0x10])
            + struct.pack("<qq", 1, 2) + bytes([0x20, 0x03]))


class ClientBlockBytes(unittest.TestCase):
    def test_worked_example_block(self):
        block = hom_op_pb2.QueryClientBlock(
            is_last=True, op_types=[hom_op_pb2.ConstMul, hom_op_pb2.ReLU])
        block.apply_clear_params_list.add().const_mul.data.data = struct.pack("<f", 2.0)
        block.apply_clear_params_list.add()
        self.assertEqual(
            block.SerializeToString(),
            bytes([0x10, 0x01, 0x1A, 0x02, 0x02, 0x0D, 0x22, 0x0A, 0x22, 0x08, 0x0A, 0x06,
                   0x1A, 0x04, 0x00, 0x00, 0x00, 0x40, 0x22, 0x00]))


if __name__ == "__main__":
    unittest.main()
