// Tensors to TensorHolder messages and back: the seven element types, any
// layout on the way out, any strides on the way in, and refusal (not a crash)
// of every message whose layout would read outside its data.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "serialization/generic.pb.h"
#include "serialization/tensor_conversion.h"

namespace {

using serialization::deserialize_tensor;
using serialization::holder_to_tensor;
using serialization::tensor_to_holder;

// One supported element type: its ATen type, its wire code and the element width used to slice the
// data bytes.
struct ElementCase {
  const char* name;
  at::ScalarType type;
  int code;       // the DataType value on the wire
  size_t bytes;   // bytes per element
};

const std::vector<ElementCase> kElementCases = {
    {"float32", at::kFloat, 0, 4},        {"float64", at::kDouble, 1, 8},
    {"int32", at::kInt, 2, 4},            {"int64", at::kLong, 3, 8},
    {"bool", at::kBool, 4, 1},            {"complex64", at::kComplexFloat, 5, 8},
    {"complex128", at::kComplexDouble, 6, 16},
};

// Distinct values of every element type (bool alternates), laid out row-major.
at::Tensor distinct_values(at::IntArrayRef sizes, at::ScalarType type) {
  // Values 0..numel-1 are made distinct per type. Bool alternates false, true, and complex element
  // k is (1.5k - 3) + (7 - 0.25k)i. Other types get 3k - 5, so int element 2 is 1. Shape {0, 4}
  // gives no elements.
  int64_t numel = 1;
  for (int64_t s : sizes) numel *= s;
  at::Tensor base = at::arange(numel, at::kDouble).reshape(sizes);
  if (type == at::kBool) return base.remainder(2).to(at::kBool);
  if (at::isComplexType(type)) {
    return at::complex(base * 1.5 - 3, base * -0.25 + 7).to(type);
  }
  return (base * 3 - 5).to(type);
}

struct LayoutCase {
  const char* name;
  std::function<at::Tensor(at::ScalarType)> make;
};

// The transpose swaps strides. The slice keeps columns 1, 3, 5 of rows 1 to 3, a 3 by 3 view with
// stride 2 and a nonzero offset. Indexing [3] leaves a zero-dimensional view at offset 3.
const std::vector<LayoutCase> kLayoutCases = {
    {"contiguous", [](at::ScalarType t) { return distinct_values({2, 3}, t); }},
    {"transposed", [](at::ScalarType t) { return distinct_values({2, 3}, t).t(); }},
    {"sliced_with_step",
     [](at::ScalarType t) { return distinct_values({4, 6}, t).slice(1, 1, 6, 2).slice(0, 1, 4); }},
    {"zero_dimensional", [](at::ScalarType t) { return distinct_values({5}, t)[3]; }},
    {"empty", [](at::ScalarType t) { return distinct_values({0, 4}, t); }},
};

// Row-major unravel of `linear` over `sizes`.
std::vector<int64_t> unravel(int64_t linear, at::IntArrayRef sizes) {
  // The last dimension is peeled first: 4 over {2, 3} gives 4 % 3 = 1, then 1 % 2 = 1, so index
  // {1, 1}.
  std::vector<int64_t> index(sizes.size());
  for (int64_t d = static_cast<int64_t>(sizes.size()) - 1; d >= 0; --d) {
    index[d] = linear % sizes[d];
    linear /= sizes[d];
  }
  return index;
}

// The bytes of the element at `index` of `t`, read straight from its storage.
std::string element_bytes(const at::Tensor& t, const std::vector<int64_t>& index) {
  // The bytes are read through the storage offset and strides, apart from the code under test, so
  // they serve as a reference.
  int64_t offset = t.storage_offset();
  for (size_t d = 0; d < index.size(); ++d) offset += index[d] * t.stride(d);
  const char* base = static_cast<const char*>(t.storage().data_ptr().get());
  return std::string(base + offset * t.element_size(), t.element_size());
}

TEST(TensorConversion, RoundTripOfEveryElementTypeAndLayout) {
  for (const auto& element : kElementCases) {
    for (const auto& layout : kLayoutCases) {
      SCOPED_TRACE(std::string(element.name) + " " + layout.name);
      const at::Tensor original = layout.make(element.type);
      at::Tensor caller = original;
      morvane_proto::TensorHolder msg;
      // The tensor is passed by variable. Afterwards it is contiguous even for the transposed and
      // sliced views, so the call can replace it.
      tensor_to_holder(caller, &msg);

      EXPECT_EQ(msg.dtype(), element.code);
      ASSERT_EQ(msg.sizes_size(), original.dim());
      ASSERT_EQ(msg.strides_size(), original.dim());
      // Written strides are row-major for the logical sizes, whatever the input layout: sizes {3,
      // 2} give strides {2, 1}.
      int64_t row_major = 1;
      for (int64_t d = original.dim() - 1; d >= 0; --d) {
        EXPECT_EQ(msg.sizes(d), original.size(d));
        EXPECT_EQ(msg.strides(d), row_major);
        row_major *= original.size(d);
      }
      // The data is every element, in row-major order of the view.
      ASSERT_EQ(msg.data().size(), original.numel() * element.bytes);
      for (int64_t k = 0; k < original.numel(); ++k) {
        EXPECT_EQ(msg.data().substr(k * element.bytes, element.bytes),
                  element_bytes(original, unravel(k, original.sizes())))
            << "element " << k;
      }
      // The caller's variable is left contiguous with the same values.
      EXPECT_TRUE(caller.is_contiguous());
      EXPECT_TRUE(at::equal(caller, original));

      const at::Tensor back = holder_to_tensor(msg);
      EXPECT_EQ(back.scalar_type(), element.type);
      EXPECT_EQ(back.sizes(), original.sizes());
      EXPECT_TRUE(at::equal(back, original));
      // The result owns its storage: overwriting the message changes nothing.
      std::fill(msg.mutable_data()->begin(), msg.mutable_data()->end(), '\x55');
      EXPECT_TRUE(at::equal(back, original));
    }
  }
}

// A tensor that is already contiguous keeps its own storage, with no copy swapped in.
TEST(TensorConversion, ContiguousTensorKeepsItsStorage) {
  at::Tensor t = distinct_values({2, 3}, at::kLong);
  const void* before = t.data_ptr();
  morvane_proto::TensorHolder msg;
  tensor_to_holder(t, &msg);
  EXPECT_EQ(t.data_ptr(), before);
}

TEST(TensorConversion, UnsupportedTensorTypeLeavesMessageUntouched) {
  morvane_proto::TensorHolder filled;
  filled.add_sizes(1);
  filled.add_strides(1);
  filled.set_data(std::string(8, '\x05'));
  filled.set_dtype(morvane_proto::INT64);
  // None of these types has a wire code. The throw comes before the message is touched, so it
  // stays byte-identical.
  for (at::ScalarType type : {at::kByte, at::kChar, at::kShort, at::kHalf, at::kBFloat16,
                              at::kComplexHalf}) {
    SCOPED_TRACE(c10::toString(type));
    at::Tensor t = at::zeros({2, 2}, at::TensorOptions().dtype(type));
    morvane_proto::TensorHolder msg = filled;
    try {
      tensor_to_holder(t, &msg);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Unsupported data type");
    }
    EXPECT_EQ(msg.SerializeAsString(), filled.SerializeAsString());
  }
}

TEST(TensorConversion, FillingReplacesEarlierContent) {
  morvane_proto::TensorHolder msg;
  for (int64_t v : {7, 8, 9}) {
    msg.add_sizes(v);
    msg.add_strides(v);
  }
  msg.set_data(std::string(100, 'x'));
  at::Tensor t = at::tensor({1.5, -2.0});
  // Earlier content is replaced, not appended to: each three-entry list shrinks to one, and the
  // 100 bytes shrink to 16.
  tensor_to_holder(t, &msg);
  EXPECT_EQ(msg.dtype(), morvane_proto::DOUBLE);
  ASSERT_EQ(msg.sizes_size(), 1);
  EXPECT_EQ(msg.sizes(0), 2);
  ASSERT_EQ(msg.strides_size(), 1);
  EXPECT_EQ(msg.strides(0), 1);
  const double expected[2] = {1.5, -2.0};
  EXPECT_EQ(msg.data(), std::string(reinterpret_cast<const char*>(expected), sizeof expected));
}

TEST(TensorConversion, ComplexWritesRealPartFirstAndResolvesLazyConjugation) {
  // conj() marks the tensor as conjugated without changing storage. The written bytes show it
  // applied, with imaginary part -2.5 following the real part.
  at::Tensor t = at::complex(at::tensor({1.5f}), at::tensor({2.5f})).conj();
  morvane_proto::TensorHolder msg;
  tensor_to_holder(t, &msg);
  EXPECT_EQ(msg.dtype(), morvane_proto::COMPLEX_FLOAT);
  const float expected[2] = {1.5f, -2.5f};
  EXPECT_EQ(msg.data(), std::string(reinterpret_cast<const char*>(expected), sizeof expected));
}

// Sizes and strides are taken as given, so malformed layouts can be built. Each value is eight
// host bytes.
morvane_proto::TensorHolder int64_holder(std::vector<int64_t> sizes, std::vector<int64_t> strides,
                                         std::vector<int64_t> values) {
  morvane_proto::TensorHolder msg;
  for (int64_t s : sizes) msg.add_sizes(s);
  for (int64_t s : strides) msg.add_strides(s);
  msg.set_data(std::string(reinterpret_cast<const char*>(values.data()), values.size() * 8));
  msg.set_dtype(morvane_proto::INT64);
  return msg;
}

TEST(TensorConversion, ReaderHonoursStrides) {
  const std::vector<int64_t> x = {100, 101, 102, 103, 104, 105};
  // Strides {1, 3} put element [i][j] at index i + 3j, so [2][1] is x[5] = 105.
  const at::Tensor t = holder_to_tensor(int64_holder({3, 2}, {1, 3}, x));
  ASSERT_EQ(t.sizes(), at::IntArrayRef({3, 2}));
  for (int64_t i = 0; i < 3; ++i) {
    for (int64_t j = 0; j < 2; ++j) EXPECT_EQ(t[i][j].item<int64_t>(), x[i + 3 * j]);
  }
  // A stride of 0 repeats one element; a stride of 2 skips every other one.
  const at::Tensor repeated = holder_to_tensor(int64_holder({2, 3}, {0, 2}, {1, 0, 2, 0, 3}));
  EXPECT_TRUE(at::equal(repeated, at::tensor({1, 2, 3, 1, 2, 3}, at::kLong).reshape({2, 3})));
}

TEST(TensorConversion, ReaderKeepsOnlyWhatItNeedsAndCopies) {
  // Two elements need only 16 of the 24 bytes, and the surplus value is ignored.
  morvane_proto::TensorHolder msg = int64_holder({2}, {1}, {4, 5, 6});  // one surplus element
  const at::Tensor t = holder_to_tensor(msg);
  EXPECT_TRUE(at::equal(t, at::tensor({4, 5}, at::kLong)));
}

TEST(TensorConversion, EmptyMessageIsZeroDimensionalZeroOfItsType) {
  for (const auto& element : kElementCases) {
    SCOPED_TRACE(element.name);
    morvane_proto::TensorHolder msg;
    msg.set_dtype(static_cast<morvane_proto::DataType>(element.code));
    const at::Tensor t = holder_to_tensor(msg);
    EXPECT_EQ(t.dim(), 0);
    EXPECT_EQ(t.scalar_type(), element.type);
    EXPECT_TRUE(at::equal(t, at::zeros({}, at::TensorOptions().dtype(element.type))));
  }
}

// Size 0 means no element is read, so empty data passes the bounds check.
TEST(TensorConversion, TensorWithoutElementsNeedsNoData) {
  morvane_proto::TensorHolder msg;
  msg.add_sizes(0);
  msg.add_sizes(4);
  msg.add_strides(4);
  msg.add_strides(1);
  msg.set_dtype(morvane_proto::COMPLEX_DOUBLE);
  const at::Tensor t = holder_to_tensor(msg);
  EXPECT_EQ(t.sizes(), at::IntArrayRef({0, 4}));
  EXPECT_EQ(t.scalar_type(), at::kComplexDouble);
}

TEST(TensorConversion, BoolBytesAreNormalised) {
  morvane_proto::TensorHolder msg;
  msg.add_sizes(2);
  msg.add_sizes(2);
  msg.add_strides(1);
  msg.add_strides(2);
  // With strides {1, 2}, element [0][1] is byte 2 (0x01), [1][0] is byte 1 (0x02) and [1][1] is
  // byte 3 (0xFF). The reader stores 1 for every nonzero byte.
  msg.set_data(std::string("\x00\x02\x01\xff", 4));
  msg.set_dtype(morvane_proto::BOOL);
  const at::Tensor t = holder_to_tensor(msg);
  ASSERT_EQ(t.scalar_type(), at::kBool);
  // Element [i][j] is byte i + 2j.
  const bool expected[2][2] = {{false, true}, {true, true}};
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      uint8_t raw;
      // The raw stored byte is read, not the bool, so a stored 2 would fail even though it
      // converts to true. Offsets are in bytes because a bool is one byte.
      std::memcpy(&raw, static_cast<const char*>(t.data_ptr()) + i * t.stride(0) + j * t.stride(1),
                  1);
      EXPECT_EQ(raw, expected[i][j] ? 1 : 0) << i << "," << j;
    }
  }
  EXPECT_EQ(t.sum().item<int64_t>(), 3);
}

struct RefusalCase {
  const char* name;
  morvane_proto::TensorHolder msg;
  const char* message_part;
};

TEST(TensorConversion, MalformedMessagesAreRefusedBeforeReading) {
  // 2^62 is large enough that a product with it overflows int64.
  const int64_t big = int64_t{1} << 62;
  // one_byte_short: highest index 2 + 3 = 5 must end at byte 48. strides_reach_past_data: index 3
  // needs 32 bytes but has 24. extent_overflows: 2^62 + 2^62 = 2^63. bytes_overflow: 2^62 elements
  // times 8 bytes. count_overflows: 2^62 times 8 overflows before the zero size is reached, so it
  // is refused although empty. The last case needs 2^28 * 8 = 2^31 bytes.
  std::vector<RefusalCase> cases = {
      {"one_byte_short", int64_holder({3, 2}, {1, 3}, {1, 2, 3, 4, 5, 6}), "address 48"},
      {"strides_reach_past_data", int64_holder({2}, {3}, {1, 2, 3}), "address 32"},
      {"fewer_strides_than_sizes", int64_holder({2, 3}, {1}, {1, 2, 3, 4, 5, 6}), "strides"},
      {"more_strides_than_sizes", int64_holder({6}, {1, 1}, {1, 2, 3, 4, 5, 6}), "strides"},
      {"strides_without_sizes", int64_holder({}, {1}, {1}), "strides"},
      {"negative_stride", int64_holder({2}, {-1}, {1, 2}), "negative stride"},
      {"negative_size", int64_holder({-2}, {1}, {1, 2}), "negative size"},
      {"zero_dimensional_short", int64_holder({}, {}, {}), "address 8"},
      {"extent_overflows", int64_holder({2, 2}, {big, big}, {1}), "address more"},
      {"bytes_overflow", int64_holder({big}, {0}, {1}), "too many elements"},
      {"count_overflows", int64_holder({big, 8, 0}, {0, 0, 0}, {}), "too many elements"},
      // Eight bytes repeated into 2 GiB: more than any message can carry.
      {"repeated_beyond_a_message", int64_holder({int64_t{1} << 28}, {0}, {1}),
       "a message can carry"},
  };
  // This leaves 47 bytes against the 48 needed.
  cases[0].msg.mutable_data()->pop_back();
  // Seven bytes is one short of an int64. With no data at all, the message would read as a zero
  // scalar instead of being refused.
  cases[7].msg.set_data(std::string(7, '\0'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      holder_to_tensor(c.msg);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      // Only the key phrase of the error text is checked.
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}

TEST(TensorConversion, UnsupportedCodeIsRefusedFirst) {
  // None of these codes lies in 0 to 6, and the list includes negatives and both int extremes.
  for (int code : {7, -1, 9, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()}) {
    SCOPED_TRACE(code);
    // A layout that would also be refused: the element type is the complaint.
    morvane_proto::TensorHolder msg = int64_holder({2, 2}, {1}, {});
    msg.set_dtype(static_cast<morvane_proto::DataType>(code));
    try {
      holder_to_tensor(msg);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Unsupported data type");
    }
  }
}

TEST(TensorConversion, DeserializeParsesThenConverts) {
  at::Tensor t = distinct_values({3, 2}, at::kInt).t();
  morvane_proto::TensorHolder msg;
  tensor_to_holder(t, &msg);
  const std::string bytes = msg.SerializeAsString();
  // A transposed int32 tensor comes back equal after parsing and conversion.
  EXPECT_TRUE(at::equal(deserialize_tensor(bytes), t));

  // Empty bytes are the empty message: a float32 zero.
  const at::Tensor zero = deserialize_tensor("");
  EXPECT_EQ(zero.dim(), 0);
  EXPECT_EQ(zero.scalar_type(), at::kFloat);
  EXPECT_EQ(zero.item<float>(), 0.0f);

  try {
    // Parsing fails, so the fixed parse error is raised before any conversion.
    deserialize_tensor(bytes.substr(0, bytes.size() - 3));
    ADD_FAILURE() << "accepted truncated bytes";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Failed to parse TensorHolder");
  }
}

}  // namespace
