// Loading computation descriptions, and the client-block request on bytes:
// operations in order, the result written into the input message, the errors
// and the order in which the inputs are loaded.
#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "clear_op_fixtures.h"
#include "homomorphic_operations/client_block.h"
#include "serialization/generic.pb.h"

namespace {

using namespace clear_op_fixtures;
using google::protobuf::util::MessageDifferencer;
using homomorphic_operations::apply_client_block_impl;
using homomorphic_operations::ClientBlock;
using homomorphic_operations::SequentialHomOp;

// The 20-byte block: ConstMul by a zero-dimensional float32 2.0, then ReLU.
std::string worked_example_block() {
  // The block is kept as fixed wire bytes, so loading is checked independently of block_of and
  // SerializeAsString.
  const unsigned char raw[] = {0x10, 0x01, 0x1A, 0x02, 0x02, 0x0D, 0x22, 0x0A, 0x22, 0x08,
                               0x0A, 0x06, 0x1A, 0x04, 0x00, 0x00, 0x00, 0x40, 0x22, 0x00};
  // sizeof counts every byte, so the embedded zero bytes are kept, which a C-string constructor
  // would cut off.
  return std::string(reinterpret_cast<const char*>(raw), sizeof raw);
}

// Type numbers go in through a cast, so numbers outside the enum, such as 99 and -3 used below,
// reach the message unchanged. The type list and the parameter list are independent, so their
// lengths may differ.
morvane_proto::QueryClientBlock block_of(const std::vector<int32_t>& types,
                                         const std::vector<morvane_proto::ApplyClearParams>& params) {
  morvane_proto::QueryClientBlock block;
  for (int32_t t : types) block.add_op_types(static_cast<morvane_proto::HomOpType>(t));
  for (const auto& p : params) *block.add_apply_clear_params_list() = p;
  return block;
}

std::string tensor_bytes(const at::Tensor& t) { return holder(t).SerializeAsString(); }

at::Tensor result_tensor(const std::string& bytes) {
  morvane_proto::TensorHolder msg;
  // A parse failure is recorded, but the conversion still runs on whatever was parsed.
  EXPECT_TRUE(msg.ParseFromString(bytes));
  return serialization::holder_to_tensor(msg);
}

// This returns the message of an exception of type E, or "no error" if the call returns, so an
// EXPECT_EQ on the result shows what happened. Exceptions of any other type propagate and fail the
// test.
template <typename E>
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const E& e) {
    return e.what();
  }
  return "no error";
}

// ---- loading -------------------------------------------------------------

TEST(ClientBlock, LoadsTheWorkedExampleFromBytes) {
  const ClientBlock block(worked_example_block());
  EXPECT_EQ(block.block_index, 0);
  EXPECT_TRUE(block.is_last);
  // The type numbers are as stored. ReLU is 13, as the next test also shows.
  EXPECT_EQ(block.op_types, (std::vector<int32_t>{2, 13}));
  ASSERT_EQ(block.apply_clear_params_list.size(), 2u);
  ASSERT_TRUE(block.apply_clear_params_list[0].has_const_mul());
  float value = 0;
  // The first four bytes of the constant's raw data are read as a float32 in host byte order.
  std::memcpy(&value, block.apply_clear_params_list[0].const_mul().data().data().data(), 4);
  EXPECT_EQ(value, 2.0f);
  // ReLU's entry exists but serializes to nothing, meaning an empty parameter message.
  EXPECT_EQ(block.apply_clear_params_list[1].ByteSizeLong(), 0u);
}

TEST(ClientBlock, CopiesEveryFieldAndOwnsItsParameters) {
  morvane_proto::QueryClientBlock msg =
      block_of({99, -3, morvane_proto::ReLU}, {softmax_params(-1), reshape_params({4}), no_params()});
  msg.set_block_index(7);
  msg.set_pt_axis_external(2);
  const ClientBlock block(msg);
  // This change happens after construction. The block still sees -1, which shows it holds its own
  // copy of the parameters.
  msg.mutable_apply_clear_params_list(0)->mutable_softmax()->set_dim(5);
  EXPECT_EQ(block.block_index, 7);
  // is_last was never set in msg, so it keeps its default of false.
  EXPECT_FALSE(block.is_last);
  EXPECT_EQ(block.op_types, (std::vector<int32_t>{99, -3, 13}));
  ASSERT_EQ(block.apply_clear_params_list.size(), 3u);
  EXPECT_EQ(block.apply_clear_params_list[0].softmax().dim(), -1);
  EXPECT_EQ(block.apply_clear_params_list[1].reshape().dims(0), 4);

  // This block is built after the change, so it sees dim 5.
  const ClientBlock from_bytes(msg.SerializeAsString());
  EXPECT_EQ(from_bytes.op_types, block.op_types);
  EXPECT_EQ(from_bytes.apply_clear_params_list[0].softmax().dim(), 5);
}

TEST(ClientBlock, SequentialHomOpKeepsBlocksAndKeyTypesInOrder) {
  morvane_proto::QueryClientSequentialHomOp msg;
  // The key types include a repeat and out-of-order values, and all of them must be kept in order,
  // duplicates included.
  for (int k : {3, 0, 3, 9}) msg.add_key_types(static_cast<morvane_proto::AuxKeyType>(k));
  *msg.add_client_blocks() = block_of({morvane_proto::Square}, {no_params()});
  auto* second = msg.add_client_blocks();
  second->set_block_index(1);
  second->set_is_last(true);
  // This field is set but never checked, so loading must succeed while it is present.
  msg.set_preprocessing_data("ignored");
  // The message constructor and the bytes constructor must meet the same expectations.
  for (const SequentialHomOp& op : {SequentialHomOp(msg), SequentialHomOp(msg.SerializeAsString())}) {
    EXPECT_EQ(op.key_types, (std::vector<int32_t>{3, 0, 3, 9}));
    ASSERT_EQ(op.client_blocks.size(), 2u);
    EXPECT_EQ(op.client_blocks[0].op_types, (std::vector<int32_t>{4}));
    EXPECT_EQ(op.client_blocks[0].apply_clear_params_list.size(), 1u);
    EXPECT_EQ(op.client_blocks[1].block_index, 1);
    EXPECT_TRUE(op.client_blocks[1].is_last);
  }
  // An empty string parses as an empty message, which gives no blocks and no key types rather than
  // an error.
  const SequentialHomOp empty{std::string()};
  EXPECT_TRUE(empty.client_blocks.empty());
  EXPECT_TRUE(empty.key_types.empty());
}

TEST(ClientBlock, BytesThatDoNotParseAreRefused) {
  // The first 12 of the 20 bytes end partway through the message, so parsing fails.
  const std::string truncated = worked_example_block().substr(0, 12);
  EXPECT_EQ(error_of<std::invalid_argument>([&] { ClientBlock{truncated}; }),
            "Failed to parse QueryClientBlock");
  EXPECT_EQ(error_of<std::invalid_argument>([&] { SequentialHomOp{std::string("\x12\x05\x08")}; }),
            "Failed to parse QueryClientSequentialHomOp");
}

// ---- the request ---------------------------------------------------------

TEST(ApplyClientBlock, RunsTheWorkedExample) {
  // Each element is multiplied by 2 and then passed through ReLU: -1.5 gives -3 and then 0, 2
  // gives 4, and 0.25 gives 0.5.
  const std::string out = apply_client_block_impl(worked_example_block(), ckks_context_bytes(),
                                                  tensor_bytes(f64({-1.5, 2, 0.25}, {3})));
  const at::Tensor y = result_tensor(out);
  EXPECT_EQ(y.scalar_type(), at::kDouble);
  EXPECT_TRUE(at::equal(y, f64({0, 4, 0.5}, {3})));
}

TEST(ApplyClientBlock, EachOperationTakesThePreviousResult) {
  // x -> x + c -> (x + c)^2 -> W (x + c)^2 along axis 1, modulo 65537, against
  // one loop over 128-bit values.
  const at::Tensor x = i64(ramp(6, 20011, -50000), {2, 3});
  const at::Tensor c = i64({40000, -7, 65536}, {3});
  const at::Tensor w = i64(ramp(6, 12345, -33333), {2, 3});
  const auto block = block_of({morvane_proto::ConstAdd, morvane_proto::Square,
                               morvane_proto::MatMulFullKey},
                              {add_params(c), no_params(), matmul_params(w, 1)});
  const at::Tensor y = result_tensor(apply_client_block_impl(
      block.SerializeAsString(), rbgv_context_bytes(65537), tensor_bytes(x)));
  // values_of gives flat values in row-major order, hence the indices i*3 + k and n*3 + k.
  const auto xs = values_of<int64_t>(x), cs = values_of<int64_t>(c), ws = values_of<int64_t>(w);
  std::vector<int64_t> expected;
  // Output element [n][i] combines row n of w with row i of x over the axis of size 3, so w's row
  // count comes first in the {2,2} result.
  for (int n = 0; n < 2; ++n)
    for (int i = 0; i < 2; ++i) {
      // The sum is kept in __int128 and reduced only once at the end. The implementation must
      // agree whatever reductions it makes between operations.
      __int128 sum = 0;
      for (int k = 0; k < 3; ++k) {
        const __int128 shifted = static_cast<__int128>(xs[i * 3 + k]) + cs[k];
        sum += static_cast<__int128>(ws[n * 3 + k]) * shifted * shifted;
      }
      expected.push_back(centred(sum, 65537));
    }
  EXPECT_TRUE(at::equal(y, i64(expected, {2, 2}))) << y;
}

TEST(ApplyClientBlock, EmptyBlockReturnsTheInputContiguous) {
  // A transposed int32 view: sizes [3, 2], strides [1, 3].
  morvane_proto::TensorHolder input;
  for (int64_t s : {3, 2}) input.add_sizes(s);
  for (int64_t s : {1, 3}) input.add_strides(s);
  const int32_t values[6] = {0, 1, 2, 3, 4, 5};
  input.set_data(std::string(reinterpret_cast<const char*>(values), sizeof values));
  input.set_dtype(morvane_proto::INT32);

  // Both an empty byte string and a block with no types but one parameter entry must pass the
  // input through unchanged.
  for (const std::string& block : {std::string(), block_of({}, {no_params()}).SerializeAsString()}) {
    morvane_proto::TensorHolder out;
    ASSERT_TRUE(out.ParseFromString(
        apply_client_block_impl(block, ckks_context_bytes(), input.SerializeAsString())));
    EXPECT_EQ(out.dtype(), morvane_proto::INT32);
    EXPECT_EQ(std::vector<int64_t>(out.sizes().begin(), out.sizes().end()),
              (std::vector<int64_t>{3, 2}));
    // The strides become row-major {2,1}, so the output is written contiguously instead of keeping
    // the input's strided layout.
    EXPECT_EQ(std::vector<int64_t>(out.strides().begin(), out.strides().end()),
              (std::vector<int64_t>{2, 1}));
    // In the view, element (i,j) is values[i*1 + j*3]. So row 0 reads 0 and 3, row 1 reads 1 and
    // 4, and row 2 reads 2 and 5.
    const int32_t row_major[6] = {0, 3, 1, 4, 2, 5};
    EXPECT_EQ(out.data(), std::string(reinterpret_cast<const char*>(row_major), sizeof row_major));
  }
}

TEST(ApplyClientBlock, UnknownFieldsOfTheInputComeBack) {
  // Field 9 (varint 300) before the tensor's own fields.
  const std::string extra = std::string("\x48\xAC\x02", 3);
  // Concatenated protobuf encodings parse as one message, so the unknown field joins the tensor's
  // own fields.
  const std::string out =
      apply_client_block_impl(block_of({morvane_proto::ReLU}, {no_params()}).SerializeAsString(),
                              ckks_context_bytes(), extra + tensor_bytes(f64({-1, 1}, {2})));
  morvane_proto::TensorHolder msg;
  ASSERT_TRUE(msg.ParseFromString(out));
  const auto& unknown = msg.GetReflection()->GetUnknownFields(msg);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 9);
  EXPECT_EQ(unknown.field(0).varint(), 300u);
  // The unknown field comes back at the end of the output, after the rewritten known fields, and
  // no longer at its input position.
  EXPECT_EQ(out.substr(out.size() - 3), extra);
  // The tensor itself was replaced by the ReLU result, in which -1 became 0.
  EXPECT_TRUE(at::equal(serialization::holder_to_tensor(msg), f64({0, 1}, {2})));
}

// Block index, last flag and external axis are set only on the decorated copy.
TEST(ApplyClientBlock, BlockMetadataChangesNothing) {
  const auto plain = block_of({morvane_proto::Square}, {no_params()});
  auto decorated = plain;
  decorated.set_block_index(12);
  decorated.set_is_last(true);
  decorated.set_pt_axis_external(0);
  const std::string input = tensor_bytes(i64({5, -6}, {2}));
  // The whole serialized outputs are compared byte for byte, so any effect of the metadata would
  // show.
  EXPECT_EQ(apply_client_block_impl(plain.SerializeAsString(), rbgv_context_bytes(7), input),
            apply_client_block_impl(decorated.SerializeAsString(), rbgv_context_bytes(7), input));
}

TEST(ApplyClientBlock, SurplusParameterEntriesAreIgnored) {
  // ReLU uses only the first entry. Reshaping to 99 elements or adding 1 would change or reject
  // the result.
  const auto block = block_of({morvane_proto::ReLU},
                              {no_params(), reshape_params({99}), add_params(f64({1}, {1}))});
  const at::Tensor y = result_tensor(apply_client_block_impl(
      block.SerializeAsString(), ckks_context_bytes(), tensor_bytes(f64({-2, 3}, {2}))));
  // -2 becomes 0 and 3 is kept, which shows that neither surplus entry was applied.
  EXPECT_TRUE(at::equal(y, f64({0, 3}, {2})));
}

TEST(ApplyClientBlock, MissingParameterEntryFailsWhenReached) {
  const std::string ctx = ckks_context_bytes();
  const std::string x = tensor_bytes(f64({1, 2}, {2}));
  // ConstAdd runs with the only entry; ReLU has none.
  const auto short_list = block_of({morvane_proto::ConstAdd, morvane_proto::ReLU},
                                   {add_params(f64({1}, {1}))});
  // ConstAdd has already run when the missing second entry is reached, so the failure surfaces
  // only partway through the block.
  EXPECT_EQ(error_of<std::out_of_range>(
                [&] { apply_client_block_impl(short_list.SerializeAsString(), ctx, x); }),
            "Index out of range");
  // The first operation's own failure comes before the shortfall of the second.
  const auto refused_first = block_of({morvane_proto::Mul, morvane_proto::ReLU}, {no_params()});
  // Mul has one entry but is refused on its type first, so the message is the refusal and not the
  // index error.
  EXPECT_EQ(error_of<std::invalid_argument>(
                [&] { apply_client_block_impl(refused_first.SerializeAsString(), ctx, x); }),
            "ApplyClear not implemented for HomOpType");
  const auto none = block_of({morvane_proto::ReLU}, {});
  // A block with no entries fails at its first operation.
  EXPECT_EQ(error_of<std::out_of_range>(
                [&] { apply_client_block_impl(none.SerializeAsString(), ctx, x); }),
            "Index out of range");
}

// Each case breaks the inputs differently. The error names the first bad one in the order context,
// tensor, data type, block.
TEST(ApplyClientBlock, ContextThenTensorThenBlockDecidesTheError) {
  const std::string bad = "\x0A\x05\x01";  // a length beyond the input
  const std::string good_ctx = ckks_context_bytes();
  const std::string good_x = tensor_bytes(f64({1}, {1}));
  morvane_proto::TensorHolder unsupported = holder(f64({1}, {1}));
  // Data type 9 is set directly, so the holder still parses and is rejected only afterwards, when
  // the type is read.
  unsupported.set_dtype(static_cast<morvane_proto::DataType>(9));
  const std::string good_block = block_of({morvane_proto::ReLU}, {no_params()}).SerializeAsString();
  struct Case {
    std::string block, ctx, x, error;
  };
  const std::vector<Case> cases = {
      {bad, bad, bad, "Failed to parse Context"},
      {bad, good_ctx, bad, "Failed to parse TensorHolder"},
      {bad, good_ctx, unsupported.SerializeAsString(), "Unsupported data type"},
      {bad, good_ctx, good_x, "Failed to parse QueryClientBlock"},
      {good_block, bad, good_x, "Failed to parse Context"},
  };
  for (const Case& c : cases) {
    // Only invalid_argument is caught. Any other exception propagates and fails the test.
    EXPECT_EQ(error_of<std::invalid_argument>([&] { apply_client_block_impl(c.block, c.ctx, c.x); }),
              c.error);
  }
}

}  // namespace
