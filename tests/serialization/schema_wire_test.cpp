// The wire encoding of the schema: the worked byte examples, parsing rules and
// a serialize/parse round trip of every message with every field set.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "serialization/ciphertexts.pb.h"
#include "serialization/context.pb.h"
#include "serialization/hom_op.pb.h"
#include "serialization/key_aux.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Turns byte values from 0 to 255 into a string, one char each, so expected wire bytes can be
// written as numbers, zero bytes included.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Renders each byte as two uppercase hex digits and a space: the high digit comes from c >> 4 and
// the low from c & 15, so byte 0x1A becomes "1A ". Using unsigned char keeps bytes above 0x7F from
// going negative.
std::string hex(const std::string& s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
    out += ' ';
  }
  return out;
}

// Compares the hex renderings, so a failure prints both byte sequences readably, zero bytes
// included.
#define EXPECT_BYTES(actual, expected) EXPECT_EQ(hex(actual), hex(expected))

// A tag is the field number times 8 plus the wire type. Here 0x0A is field 1 as a length-delimited
// record holding packed sizes {2}, and 0x12 is field 2 with strides {1}. Next, 0x1A 0x10 is field
// 3 with 16 data bytes, and 0x20 0x03 is field 4 as a varint, INT64 being code 3. The total is 3 +
// 3 + 18 + 2 = 26 bytes. The data bytes are the host's in-memory int64 values, so the expected
// bytes hold only on a little-endian host.
TEST(SchemaWire, Int64TensorHolderWorkedExample) {
  morvane_proto::TensorHolder holder;
  holder.add_sizes(2);
  holder.add_strides(1);
  const int64_t values[2] = {1, 2};
  holder.set_data(std::string(reinterpret_cast<const char*>(values), sizeof values));
  holder.set_dtype(morvane_proto::INT64);
  const std::string wire = holder.SerializeAsString();
  EXPECT_EQ(wire.size(), 26u);
  EXPECT_BYTES(wire, bytes({0x0A, 0x01, 0x02, 0x12, 0x01, 0x01, 0x1A, 0x10, 1, 0, 0, 0, 0, 0,
                            0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x20, 0x03}));
}

// FLOAT is the enum's zero value, so the dtype record is left out and only 0x1A 0x04 and four data
// bytes remain. Parsing restores FLOAT as the default.
TEST(SchemaWire, FloatDataTypeIsNotWrittenAndReadsBackAsFloat) {
  morvane_proto::TensorHolder holder;
  holder.set_data(std::string(4, '\0'));
  holder.set_dtype(morvane_proto::FLOAT);
  EXPECT_BYTES(holder.SerializeAsString(), bytes({0x1A, 0x04, 0, 0, 0, 0}));
  morvane_proto::TensorHolder parsed;
  ASSERT_TRUE(parsed.ParseFromString(holder.SerializeAsString()));
  EXPECT_EQ(parsed.dtype(), morvane_proto::FLOAT);
}

// The enum is open: a value the schema does not name parses, is kept and is written back
// unchanged. Negative values are sign-extended to 64 bits, so -1 takes a ten-byte varint.
TEST(SchemaWire, OpenEnumKeepsUndeclaredValues) {
  struct Case {
    int value;
    std::string wire;
  };
  const std::vector<Case> cases = {
      {9, bytes({0x20, 0x09})},
      {-1, bytes({0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const auto& c : cases) {
    morvane_proto::TensorHolder parsed;
    ASSERT_TRUE(parsed.ParseFromString(c.wire)) << c.value;
    EXPECT_EQ(static_cast<int>(parsed.dtype()), c.value);
    EXPECT_BYTES(parsed.SerializeAsString(), c.wire);
  }
}

// 0x08 is field 1 as a single unpacked varint, and 0x0A 0x01 is field 1 as a packed list of one.
// The parser appends both forms in order, giving {3, 5, 7}, and serializing writes one packed
// record.
TEST(SchemaWire, UnpackedRepeatedFieldsParseAndRepack) {
  // sizes 3 and 5 as two unpacked field-1 records, then packed in one record.
  morvane_proto::TensorHolder parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes({0x08, 0x03, 0x08, 0x05, 0x0A, 0x01, 0x07})));
  ASSERT_EQ(parsed.sizes_size(), 3);
  EXPECT_EQ(parsed.sizes(0), 3);
  EXPECT_EQ(parsed.sizes(1), 5);
  EXPECT_EQ(parsed.sizes(2), 7);
  EXPECT_BYTES(parsed.SerializeAsString(), bytes({0x0A, 0x03, 0x03, 0x05, 0x07}));
}

// A double with implicit presence is skipped only when all its bits are zero. So +0.0 writes
// nothing, while -0.0, with its sign bit set, is written under 0x09 (field 1, eight fixed bytes)
// little-endian, putting 0x80 last. The bits of 1.0 are 0x3FF0000000000000, ending F0 3F.
TEST(SchemaWire, DoublesAreWrittenByBitPattern) {
  struct Case {
    double real;
    double imag;
    std::string wire;
  };
  const std::vector<Case> cases = {
      {+0.0, +0.0, ""},
      {-0.0, +0.0, bytes({0x09, 0, 0, 0, 0, 0, 0, 0, 0x80})},
      {1.0, +0.0, bytes({0x09, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
  };
  for (const auto& c : cases) {
    morvane_proto::Complex complex;
    complex.set_real(c.real);
    complex.set_imag(c.imag);
    EXPECT_BYTES(complex.SerializeAsString(), c.wire);
  }
}

// The number travels as decimal text: "-12" is the ASCII bytes 0x2D 0x31 0x32. A lone 0xFF is not
// valid UTF-8, so parsing a string field holding it fails.
TEST(SchemaWire, BigIntTextAndInvalidUtf8) {
  morvane_proto::BigInt value;
  value.set_data("-12");
  EXPECT_BYTES(value.SerializeAsString(), bytes({0x0A, 0x03, 0x2D, 0x31, 0x32}));
  morvane_proto::BigInt parsed;
  EXPECT_FALSE(parsed.ParseFromString(bytes({0x0A, 0x01, 0xFF})));
}

// Sub-messages have explicit presence: mutable_state() alone writes tag 0x22 (field 4) with length
// 0. Records go out in field-number order, so a (field 1) comes first although created later.
TEST(SchemaWire, CiphertextStateIsWrittenOnlyWhenPresent) {
  morvane_proto::Ciphertext ciphertext;
  EXPECT_EQ(ciphertext.SerializeAsString(), "");
  ciphertext.mutable_state();
  EXPECT_BYTES(ciphertext.SerializeAsString(), bytes({0x22, 0x00}));
  ciphertext.mutable_a();
  EXPECT_BYTES(ciphertext.SerializeAsString(), bytes({0x0A, 0x00, 0x22, 0x00}));
}

// 0x48 is field 9 as a varint, which Ciphertext does not declare. It is kept as an unknown field
// and written after the known fields, so the order changes.
TEST(SchemaWire, UnknownFieldsAreKeptAndWrittenLast) {
  // Field 9 (varint 7) before field 1 (an empty TensorHolder).
  morvane_proto::Ciphertext parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes({0x48, 0x07, 0x0A, 0x00})));
  EXPECT_TRUE(parsed.has_a());
  EXPECT_BYTES(parsed.SerializeAsString(), bytes({0x0A, 0x00, 0x48, 0x07}));
}

// Doubles are packed under 0x12. 2^40 has exponent 1023 + 40 = 0x427 and a zero mantissa, giving
// bits 0x4270000000000000, which end 70 42 little-endian.
TEST(SchemaWire, CkksScaleListAndTruncation) {
  morvane_proto::CKKS_Ciphertext ciphertext;
  ciphertext.add_pt_scale(1099511627776.0);  // 2^40
  EXPECT_BYTES(ciphertext.SerializeAsString(),
               bytes({0x12, 0x08, 0, 0, 0, 0, 0, 0, 0x70, 0x42}));

  ciphertext.mutable_ciphertext()->mutable_a()->add_sizes(4);
  const std::string wire = ciphertext.SerializeAsString();
  morvane_proto::CKKS_Ciphertext truncated;
  // Cutting three bytes leaves a record incomplete, so parsing fails. The nested ciphertext read
  // before the cut stays in the message, so a message must not be used after ParseFromString
  // returns false.
  EXPECT_FALSE(truncated.ParseFromString(wire.substr(0, wire.size() - 3)));
  ASSERT_TRUE(truncated.has_ciphertext());
  EXPECT_EQ(truncated.ciphertext().a().sizes(0), 4);
}

// Only identity_key (0x1A, field 3) exists, so it alone is written. Reading the absent base_key
// gives an empty default instance rather than an error.
TEST(SchemaWire, AuxKeyWritesOnlyRequestedFields) {
  morvane_proto::CKKS_AuxKey key;
  key.mutable_identity_key();
  EXPECT_BYTES(key.SerializeAsString(), bytes({0x1A, 0x00}));
  morvane_proto::CKKS_AuxKey parsed;
  ASSERT_TRUE(parsed.ParseFromString(key.SerializeAsString()));
  EXPECT_FALSE(parsed.has_base_key());
  EXPECT_TRUE(parsed.has_identity_key());
  EXPECT_EQ(parsed.base_key().pt_scale_size(), 0);
}

TEST(SchemaWire, CorrectionFactorIsInt64OnTheWire) {
  morvane_proto::RBGV_Ciphertext ciphertext;
  ciphertext.set_correction_factor(1);
  EXPECT_BYTES(ciphertext.SerializeAsString(), bytes({0x10, 0x01}));
  // The value 2^32 + 5 comes back intact only if all 64 bits are kept.
  ciphertext.set_correction_factor((int64_t{1} << 32) + 5);
  morvane_proto::RBGV_Ciphertext parsed;
  ASSERT_TRUE(parsed.ParseFromString(ciphertext.SerializeAsString()));
  EXPECT_EQ(parsed.correction_factor(), (int64_t{1} << 32) + 5);
}

TEST(SchemaWire, ParseClearsWhileMergeAppends) {
  morvane_proto::PtShape first, second;
  first.add_external_shape(3);
  second.add_external_shape(5);
  morvane_proto::PtShape target;
  // ParseFromString clears the target first, so the second parse replaces {3} with {5}. MergeFrom
  // instead appends repeated entries, giving {5, 3}.
  ASSERT_TRUE(target.ParseFromString(first.SerializeAsString()));
  ASSERT_TRUE(target.ParseFromString(second.SerializeAsString()));
  ASSERT_EQ(target.external_shape_size(), 1);
  EXPECT_EQ(target.external_shape(0), 5);
  target.MergeFrom(first);
  ASSERT_EQ(target.external_shape_size(), 2);
  EXPECT_EQ(target.external_shape(1), 3);
}

TEST(SchemaWire, ContextExamples) {
  morvane_proto::Context empty;
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_FALSE(empty.has_params());
  EXPECT_FALSE(empty.has_init_state());
  EXPECT_FALSE(empty.is_ckks());

  morvane_proto::Context context;
  context.mutable_params();
  context.set_is_ckks(true);
  // Empty params is 0x0A 0x00 (field 1), and is_ckks true is 0x20 0x01 (field 4).
  EXPECT_BYTES(context.SerializeAsString(), bytes({0x0A, 0x00, 0x20, 0x01}));

  // The gaps in the numbering are ordinary unknown fields.
  morvane_proto::Context with_field_3;
  // 0x18 is field 3, an undeclared number, so it becomes one unknown field while is_ckks still
  // parses.
  ASSERT_TRUE(with_field_3.ParseFromString(bytes({0x18, 0x01, 0x20, 0x01})));
  EXPECT_TRUE(with_field_3.is_ckks());
  EXPECT_EQ(with_field_3.GetReflection()->GetUnknownFields(with_field_3).field_count(), 1);
  morvane_proto::CrtPermutations with_field_1;
  ASSERT_TRUE(with_field_1.ParseFromString(bytes({0x08, 0x01})));
  EXPECT_EQ(with_field_1.GetReflection()->GetUnknownFields(with_field_1).field_count(), 1);
}

TEST(SchemaWire, ReconstructionTermsAreOneRecordEachAfterTheOtherFields) {
  morvane_proto::ModState state;
  state.add_active_reconstruction_terms()->set_data("5");
  state.add_active_reconstruction_terms();  // empty text: a record of length 0
  state.add_active_reconstruction_terms()->set_data("7");
  state.set_active_len_q_list(2);
  // Each term is its own record under 0x32 (field 6), wrapping a BigInt whose text is field 1, so
  // "5" is 0x32 0x03 0x0A 0x01 0x35 and the empty term is 0x32 0x00. The count (field 2) leads
  // because of field-number order.
  EXPECT_BYTES(state.SerializeAsString(),
               bytes({0x10, 0x02, 0x32, 0x03, 0x0A, 0x01, 0x35, 0x32, 0x00, 0x32, 0x03, 0x0A,
                      0x01, 0x37}));
}

// The computation descriptions.

TEST(SchemaWire, ClientBlockWorkedExampleIsTwentyBytes) {
  morvane_proto::QueryClientBlock block;
  block.set_is_last(true);
  block.add_op_types(morvane_proto::ConstMul);
  block.add_op_types(morvane_proto::ReLU);
  const float two = 2.0f;
  block.add_apply_clear_params_list()->mutable_const_mul()->mutable_data()->set_data(
      std::string(reinterpret_cast<const char*>(&two), sizeof two));
  block.add_apply_clear_params_list();
  // is_last is 0x10 0x01, and block_index 0 is omitted. 0x1A 0x02 0x02 0x0D packs op_types {2,
  // 13}. The first entry 0x22 0x0A nests const_mul (0x22, 8 bytes), its data (0x0A, 6) and the
  // holder's data (0x1A, 4) holding 2.0f as 00 00 00 40, with the float dtype omitted. The empty
  // second entry is 0x22 0x00. The total is 2 + 4 + 12 + 2 = 20.
  const std::string expected =
      bytes({0x10, 0x01, 0x1A, 0x02, 0x02, 0x0D, 0x22, 0x0A, 0x22, 0x08, 0x0A, 0x06, 0x1A, 0x04,
             0x00, 0x00, 0x00, 0x40, 0x22, 0x00});
  const std::string wire = block.SerializeAsString();
  EXPECT_EQ(wire.size(), 20u);
  EXPECT_BYTES(wire, expected);

  morvane_proto::QueryClientBlock parsed;
  ASSERT_TRUE(parsed.ParseFromString(expected));
  ASSERT_EQ(parsed.op_types_size(), 2);
  EXPECT_EQ(parsed.op_types(0), 2);
  EXPECT_EQ(parsed.op_types(1), 13);
  ASSERT_EQ(parsed.apply_clear_params_list_size(), 2);
  EXPECT_TRUE(parsed.apply_clear_params_list(0).has_const_mul());
  const auto& second = parsed.apply_clear_params_list(1);
  EXPECT_FALSE(second.has_unfold() || second.has_reshape() || second.has_const_add() ||
               second.has_const_mul() || second.has_const_mat_mul() || second.has_softmax() ||
               second.has_clamp());
  EXPECT_BYTES(parsed.SerializeAsString(), expected);
}

TEST(SchemaWire, DescriptionScalarsAndLists) {
  struct Case {
    std::string name;
    std::string wire;
    std::string expected;
  };
  morvane_proto::QueryClientSequentialHomOp keys;
  keys.add_key_types(morvane_proto::BASE_KEY);
  keys.add_key_types(morvane_proto::SQUARE_KEY);
  morvane_proto::SoftmaxApplyClearParams softmax;
  softmax.set_dim(-1);
  morvane_proto::ClampApplyClearParams clamp;
  clamp.set_min_val(-0.0f);
  clamp.set_max_val(6.0f);
  morvane_proto::ClampApplyClearParams clamp_zero;
  clamp_zero.set_min_val(+0.0f);
  morvane_proto::QueryClientBlock with_index;
  with_index.set_block_index(3);
  // Packed key types keep the zero BASE_KEY, since zero-skipping applies only to single values.
  // The int32 -1 becomes ten bytes. Floats use fixed 32-bit tags 0x0D and 0x15: -0.0f is
  // 0x80000000 and 6.0f is 0x40C00000, while +0.0f is all zero bits and dropped.
  const std::vector<Case> cases = {
      {"key types keep a zero entry", keys.SerializeAsString(), bytes({0x0A, 0x02, 0x00, 0x03})},
      {"negative dim takes ten bytes", softmax.SerializeAsString(),
       bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"clamp bounds are floats by bit pattern", clamp.SerializeAsString(),
       bytes({0x0D, 0x00, 0x00, 0x00, 0x80, 0x15, 0x00, 0x00, 0xC0, 0x40})},
      {"a +0.0 bound is not written", clamp_zero.SerializeAsString(), ""},
      {"block index", with_index.SerializeAsString(), bytes({0x08, 0x03})},
  };
  for (const auto& c : cases) EXPECT_BYTES(c.wire, c.expected) << c.name;
}

TEST(SchemaWire, AxisExternalHasExplicitPresence) {
  morvane_proto::QueryClientBlock present;
  present.set_pt_axis_external(0);
  // With explicit presence, a set 0 is written as 0x28 0x00 (field 5) and parses back as present.
  EXPECT_BYTES(present.SerializeAsString(), bytes({0x28, 0x00}));
  morvane_proto::QueryClientBlock parsed;
  ASSERT_TRUE(parsed.ParseFromString(present.SerializeAsString()));
  EXPECT_TRUE(parsed.has_pt_axis_external());
  EXPECT_EQ(parsed.pt_axis_external(), 0);

  morvane_proto::QueryClientBlock absent;
  EXPECT_EQ(absent.SerializeAsString(), "");
  // Reparsing into the same object clears it first, so presence is gone and the getter falls back
  // to 0.
  ASSERT_TRUE(parsed.ParseFromString(absent.SerializeAsString()));
  EXPECT_FALSE(parsed.has_pt_axis_external());
  EXPECT_EQ(parsed.pt_axis_external(), 0);
}

// Undeclared values, negative ones included, stay in the repeated enum list in their order.
TEST(SchemaWire, UndeclaredOperationTypesStayInTheList) {
  morvane_proto::QueryClientBlock block;
  block.add_op_types(static_cast<morvane_proto::HomOpType>(99));
  block.add_op_types(static_cast<morvane_proto::HomOpType>(-3));
  morvane_proto::QueryClientBlock parsed;
  ASSERT_TRUE(parsed.ParseFromString(block.SerializeAsString()));
  ASSERT_EQ(parsed.op_types_size(), 2);
  EXPECT_EQ(parsed.op_types(0), 99);
  EXPECT_EQ(parsed.op_types(1), -3);
}

// These fields are not alternatives: setting clamp leaves const_add present, and both survive the
// round trip.
TEST(SchemaWire, ParameterFieldsAreIndependent) {
  morvane_proto::ApplyClearParams params;
  params.mutable_const_add();
  params.mutable_clamp()->set_max_val(1.0f);
  morvane_proto::ApplyClearParams parsed;
  ASSERT_TRUE(parsed.ParseFromString(params.SerializeAsString()));
  EXPECT_TRUE(parsed.has_const_add());
  EXPECT_TRUE(parsed.has_clamp());
  EXPECT_FALSE(parsed.has_const_mul());
  EXPECT_EQ(parsed.clamp().max_val(), 1.0f);
}

TEST(SchemaWire, KeyTypesAfterBlocksParseToTheCanonicalLists) {
  morvane_proto::QueryClientSequentialHomOp canonical;
  canonical.add_key_types(morvane_proto::FULL_KEY);
  canonical.add_key_types(morvane_proto::IDENTITY_KEY);
  canonical.add_client_blocks()->set_block_index(1);
  canonical.add_client_blocks()->set_is_last(true);
  canonical.set_preprocessing_data(std::string("\x00\x01", 2));
  // Field 2 records first, then field 3, then field 1.
  const std::string reordered =
      bytes({0x12, 0x02, 0x08, 0x01, 0x12, 0x02, 0x10, 0x01, 0x1A, 0x02, 0x00, 0x01, 0x0A, 0x02,
             0x01, 0x02});
  morvane_proto::QueryClientSequentialHomOp parsed;
  ASSERT_TRUE(parsed.ParseFromString(reordered));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parsed, canonical));
  EXPECT_BYTES(parsed.SerializeAsString(), canonical.SerializeAsString());
  EXPECT_EQ(canonical.SerializeAsString().substr(0, 4), bytes({0x0A, 0x02, 0x01, 0x02}));
}

TEST(SchemaWire, ClientDataKeepsItsBytes) {
  morvane_proto::ClientData data;
  data.set_serialized_context(std::string("ctx\0\xFF", 5));
  data.set_serialized_client_sequential_hom_op("ops");
  morvane_proto::ClientData parsed;
  ASSERT_TRUE(parsed.ParseFromString(data.SerializeAsString()));
  EXPECT_EQ(parsed.serialized_context(), std::string("ctx\0\xFF", 5));
  EXPECT_EQ(parsed.serialized_client_sequential_hom_op(), "ops");
}

// Every message of the schema, found through the descriptors of its files.
std::vector<const Descriptor*> all_messages() {
  morvane_proto::Context context;
  morvane_proto::CKKS_AuxKey key;
  std::vector<const Descriptor*> out;
  for (const auto* file : {morvane_proto::TensorHolder::descriptor()->file(),
                           morvane_proto::PtShape::descriptor()->file(),
                           morvane_proto::Ciphertext::descriptor()->file(),
                           morvane_proto::CKKS_AuxKey::descriptor()->file(),
                           morvane_proto::QueryClientBlock::descriptor()->file(),
                           morvane_proto::ModState::descriptor()->file(),
                           morvane_proto::CrtState::descriptor()->file(),
                           morvane_proto::CrtPermutations::descriptor()->file(),
                           morvane_proto::Params::descriptor()->file(),
                           morvane_proto::Context::descriptor()->file()}) {
    // Only top-level message types are listed; types nested inside a message are not.
    for (int i = 0; i < file->message_type_count(); ++i) out.push_back(file->message_type(i));
  }
  return out;
}

// Sets every field to a value derived from `seed`, two entries per list,
// sub-messages down to `depth` levels.
void fill(Message* message, int seed, int depth) {
  const auto* reflection = message->GetReflection();
  const Descriptor* type = message->GetDescriptor();
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* field = type->field(i);
    // Mixing seed and field number gives each field its own value. With seed 1, field 2 gets 33,
    // and its sub-messages are filled with seed 33.
    const int value = seed * 31 + field->number();
    const int count = field->is_repeated() ? 2 : 1;
    for (int k = 0; k < count; ++k) {
      const int v = value + k;
      const bool rep = field->is_repeated();
      switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
          // The value is negated so int32 fields need ten-byte varints. v is at least 32, so the
          // result is never the unwritten zero.
          rep ? reflection->AddInt32(message, field, -v) : reflection->SetInt32(message, field, -v);
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          // Shifting by 33 puts the value above 32 bits, so any narrowing would show.
          rep ? reflection->AddInt64(message, field, int64_t{v} << 33)
              : reflection->SetInt64(message, field, int64_t{v} << 33);
          break;
        case FieldDescriptor::CPPTYPE_DOUBLE:
          rep ? reflection->AddDouble(message, field, v + 0.5)
              : reflection->SetDouble(message, field, v + 0.5);
          break;
        case FieldDescriptor::CPPTYPE_FLOAT:
          rep ? reflection->AddFloat(message, field, v + 0.25f)
              : reflection->SetFloat(message, field, v + 0.25f);
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          reflection->SetBool(message, field, true);
          break;
        case FieldDescriptor::CPPTYPE_ENUM:
          // Singular enums get 1 + v % 6, so never the unwritten 0. List entries use v % 4 and may
          // be 0, which packed lists still write.
          rep ? reflection->AddEnumValue(message, field, v % 4)
              : reflection->SetEnumValue(message, field, 1 + v % 6);
          break;
        case FieldDescriptor::CPPTYPE_STRING:
          rep ? reflection->AddString(message, field, std::to_string(v))
              : reflection->SetString(message, field, std::string("x\0y", 3) + std::to_string(v));
          break;
        case FieldDescriptor::CPPTYPE_MESSAGE:
          // At depth 0 sub-messages stay unset, which ends the recursion.
          if (depth > 0) {
            Message* sub = rep ? reflection->AddMessage(message, field)
                               : reflection->MutableMessage(message, field);
            fill(sub, v, depth - 1);
          }
          break;
        default:
          FAIL() << "unexpected field type in " << field->full_name();
      }
    }
  }
}

TEST(SchemaWire, EveryMessageIsEmptyByDefaultAndRoundTripsFilled) {
  const auto types = all_messages();
  // The count changes if a top-level message is added to or removed from these files.
  EXPECT_EQ(types.size(), 29u);
  for (const Descriptor* type : types) {
    const Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
    std::unique_ptr<Message> empty(prototype->New());
    EXPECT_EQ(empty->SerializeAsString(), "") << type->full_name();
    EXPECT_TRUE(empty->ParseFromString("")) << type->full_name();

    std::unique_ptr<Message> filled(prototype->New());
    fill(filled.get(), 1, 4);
    std::unique_ptr<Message> parsed(prototype->New());
    // The filled message is compared after parsing, field by field and then byte by byte, so any
    // lost or reordered field fails.
    ASSERT_TRUE(parsed->ParseFromString(filled->SerializeAsString())) << type->full_name();
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*filled, *parsed))
        << type->full_name();
    EXPECT_EQ(parsed->SerializeAsString(), filled->SerializeAsString()) << type->full_name();
  }
}

}  // namespace
