// Every message and enum of the schema against a table written from the wire
// definition, so that a wrong number, type, label or order cannot hide.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <string>
#include <vector>

#include "serialization/ciphertexts.pb.h"
#include "serialization/context.pb.h"
#include "serialization/hom_op.pb.h"
#include "serialization/key_aux.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// How a field is declared: implicit presence, proto3 `optional`, or repeated.
enum class Label { Singular, Optional, Repeated };

// One expected field of a message. Rows are compared by position against the descriptor's fields,
// so their order must follow declaration order and not field number. For a message or enum field,
// message_type holds the package-qualified name; for a scalar field it stays empty.
struct FieldRow {
  std::string name;
  int number;
  FieldDescriptor::Type type;
  Label label;
  std::string message_type;  // full name of a message or enum field, else empty
};

// The name is given without the package; find_message adds P before looking it up.
struct MessageRow {
  std::string name;
  std::vector<FieldRow> fields;
};

// Imports, messages and enums are each listed in declaration order, because the test compares them
// index by index against the FileDescriptor.
struct FileRow {
  std::string name;
  std::vector<std::string> imports;
  std::vector<std::string> messages;
  std::vector<std::string> enums;
};

// Short aliases for the field types, so that each table row fits on one line.
constexpr auto I32 = FieldDescriptor::TYPE_INT32;
constexpr auto I64 = FieldDescriptor::TYPE_INT64;
constexpr auto DBL = FieldDescriptor::TYPE_DOUBLE;
constexpr auto BYTES = FieldDescriptor::TYPE_BYTES;
constexpr auto STR = FieldDescriptor::TYPE_STRING;
constexpr auto FLT = FieldDescriptor::TYPE_FLOAT;
constexpr auto BOOL = FieldDescriptor::TYPE_BOOL;
constexpr auto ENUM = FieldDescriptor::TYPE_ENUM;
constexpr auto MSG = FieldDescriptor::TYPE_MESSAGE;
// Shorthands for the three labels that the table rows use.
constexpr auto S = Label::Singular;
constexpr auto O = Label::Optional;
constexpr auto R = Label::Repeated;

// The package prefix ends in a dot, so P + "DataType" gives "morvane_proto.DataType". That is both
// the name the pool lookups take and the full_name() the descriptors report for field types.
const std::string P = "morvane_proto.";

// Built once, on the first call, as a function-local static. Within each file, the import list is
// order-sensitive, since dependency(i) is checked against imports[i].
const std::vector<FileRow>& files() {
  static const std::vector<FileRow> rows = {
      {"serialization/generic.proto", {}, {"TensorHolder", "BigInt", "Complex"},
       {"DataType", "AuxKeyType"}},
      {"serialization/pt_shape.proto", {}, {"PtShape"}, {}},
      {"serialization/ciphertexts.proto",
       {"serialization/generic.proto", "serialization/pt_shape.proto",
        "serialization/global_params_and_state.proto"},
       {"Ciphertext", "RBGV_Ciphertext", "CKKS_Pt_Scale", "CKKS_Ciphertext"},
       {}},
      {"serialization/key_aux.proto", {"serialization/ciphertexts.proto"},
       {"CKKS_AuxKey", "RBGV_AuxKey"}, {}},
      {"serialization/hom_op.proto", {"serialization/generic.proto"},
       {"UnfoldApplyClearParams", "ReshapeApplyClearParams", "ConstAddApplyClearParams",
        "ConstMulApplyClearParams", "ConstMatMulApplyClearParams", "SoftmaxApplyClearParams",
        "ClampApplyClearParams", "ApplyClearParams", "QueryClientBlock",
        "QueryClientSequentialHomOp", "ClientData"},
       {"HomOpType"}},
      {"serialization/mod_params_and_state.proto", {"serialization/generic.proto"},
       {"ModState"}, {}},
      {"serialization/crt_params_and_state.proto",
       {"serialization/generic.proto", "serialization/mod_params_and_state.proto"},
       {"CrtState", "CrtParams"}, {}},
      {"serialization/slot_permutations.proto", {"serialization/generic.proto"},
       {"CrtPermutations"}, {}},
      {"serialization/global_params_and_state.proto",
       {"serialization/generic.proto", "serialization/slot_permutations.proto",
        "serialization/mod_params_and_state.proto",
        "serialization/crt_params_and_state.proto"},
       {"State", "GParams", "Params"}, {}},
      {"serialization/context.proto", {"serialization/global_params_and_state.proto"},
       {"Context"}, {}},
  };
  return rows;
}

// Each message is looked up by name, so the order of the messages here does not matter, but the
// order of fields inside each one does. The table also pins gaps in the field numbers: Context has
// no field 3, and CrtPermutations starts at 2.
const std::vector<MessageRow>& messages() {
  static const std::vector<MessageRow> rows = {
      {"TensorHolder",
       {{"sizes", 1, I64, R, ""},
        {"strides", 2, I64, R, ""},
        {"data", 3, BYTES, S, ""},
        {"dtype", 4, ENUM, S, P + "DataType"}}},
      {"BigInt", {{"data", 1, STR, S, ""}}},
      {"Complex", {{"real", 1, DBL, S, ""}, {"imag", 2, DBL, S, ""}}},
      {"PtShape",
       {{"internal_n", 1, I32, S, ""},
        {"external_shape", 2, I32, R, ""},
        {"internal_shape", 3, I32, R, ""},
        {"intermediate_shape", 4, I32, R, ""},
        {"n_axis_external", 5, I32, S, ""}}},
      {"Ciphertext",
       {{"a", 1, MSG, S, P + "TensorHolder"},
        {"b", 2, MSG, S, P + "TensorHolder"},
        {"pt_shape", 3, MSG, S, P + "PtShape"},
        {"state", 4, MSG, O, P + "State"}}},
      {"RBGV_Ciphertext",
       {{"ciphertext", 1, MSG, S, P + "Ciphertext"}, {"correction_factor", 2, I64, S, ""}}},
      {"CKKS_Pt_Scale", {{"pt_scale", 1, DBL, R, ""}}},
      {"CKKS_Ciphertext",
       {{"ciphertext", 1, MSG, S, P + "Ciphertext"}, {"pt_scale", 2, DBL, R, ""}}},
      {"CKKS_AuxKey",
       {{"base_key", 1, MSG, O, P + "CKKS_Ciphertext"},
        {"full_key", 2, MSG, O, P + "CKKS_Ciphertext"},
        {"identity_key", 3, MSG, O, P + "CKKS_Ciphertext"},
        {"square_key", 4, MSG, O, P + "CKKS_Ciphertext"}}},
      {"RBGV_AuxKey",
       {{"base_key", 1, MSG, O, P + "RBGV_Ciphertext"},
        {"full_key", 2, MSG, O, P + "RBGV_Ciphertext"},
        {"identity_key", 3, MSG, O, P + "RBGV_Ciphertext"},
        {"square_key", 4, MSG, O, P + "RBGV_Ciphertext"}}},
      {"UnfoldApplyClearParams",
       {{"kernel_size", 1, I32, R, ""}, {"padding", 2, I32, R, ""}, {"stride", 3, I32, R, ""}}},
      {"ReshapeApplyClearParams", {{"dims", 1, I32, R, ""}}},
      {"ConstAddApplyClearParams", {{"data", 1, MSG, S, P + "TensorHolder"}}},
      {"ConstMulApplyClearParams", {{"data", 1, MSG, S, P + "TensorHolder"}}},
      {"ConstMatMulApplyClearParams",
       {{"data", 1, MSG, S, P + "TensorHolder"}, {"pt_mul_axis", 2, I32, S, ""}}},
      {"SoftmaxApplyClearParams", {{"dim", 1, I32, S, ""}}},
      {"ClampApplyClearParams", {{"min_val", 1, FLT, S, ""}, {"max_val", 2, FLT, S, ""}}},
      {"ApplyClearParams",
       {{"unfold", 1, MSG, O, P + "UnfoldApplyClearParams"},
        {"reshape", 2, MSG, O, P + "ReshapeApplyClearParams"},
        {"const_add", 3, MSG, O, P + "ConstAddApplyClearParams"},
        {"const_mul", 4, MSG, O, P + "ConstMulApplyClearParams"},
        {"const_mat_mul", 5, MSG, O, P + "ConstMatMulApplyClearParams"},
        {"softmax", 6, MSG, O, P + "SoftmaxApplyClearParams"},
        {"clamp", 7, MSG, O, P + "ClampApplyClearParams"}}},
      {"QueryClientBlock",
       {{"block_index", 1, I32, S, ""},
        {"is_last", 2, BOOL, S, ""},
        {"op_types", 3, ENUM, R, P + "HomOpType"},
        {"apply_clear_params_list", 4, MSG, R, P + "ApplyClearParams"},
        {"pt_axis_external", 5, I32, O, ""}}},
      {"QueryClientSequentialHomOp",
       {{"key_types", 1, ENUM, R, P + "AuxKeyType"},
        {"client_blocks", 2, MSG, R, P + "QueryClientBlock"},
        {"preprocessing_data", 3, BYTES, S, ""}}},
      {"ClientData",
       {{"serialized_context", 1, BYTES, S, ""},
        {"serialized_client_sequential_hom_op", 2, BYTES, S, ""}}},
      {"ModState",
       {{"active_q", 1, MSG, S, P + "BigInt"},
        {"active_len_q_list", 2, I32, S, ""},
        {"active_q_list", 3, MSG, S, P + "TensorHolder"},
        {"active_rows", 4, MSG, S, P + "TensorHolder"},
        {"active_cols", 5, MSG, S, P + "TensorHolder"},
        {"active_reconstruction_terms", 6, MSG, R, P + "BigInt"}}},
      {"CrtState",
       {{"mod_state", 1, MSG, S, P + "ModState"},
        {"active_psi_arr", 2, MSG, S, P + "TensorHolder"},
        {"active_psi_inv_arr", 3, MSG, S, P + "TensorHolder"},
        {"active_n_inv_list", 4, MSG, S, P + "TensorHolder"}}},
      {"CrtParams",
       {{"m", 1, I32, S, ""},
        {"n", 2, I32, S, ""},
        {"logn", 3, I32, S, ""},
        {"perm", 4, MSG, S, P + "TensorHolder"},
        {"perm_pairs", 5, MSG, S, P + "TensorHolder"}}},
      {"CrtPermutations", {{"new_idxs", 2, MSG, S, P + "TensorHolder"}}},
      {"State",
       {{"mod_state", 1, MSG, S, P + "ModState"}, {"crt_state", 2, MSG, S, P + "CrtState"}}},
      {"GParams",
       {{"g_exp", 1, I32, S, ""},
        {"g_base_bits", 2, I32, S, ""},
        {"g_vec", 3, MSG, S, P + "TensorHolder"}}},
      {"Params",
       {{"n", 1, I32, S, ""},
        {"logn", 2, I32, S, ""},
        {"err_std", 3, I32, S, ""},
        {"sk_std", 4, I32, S, ""},
        {"pt_scale", 5, I64, S, ""},
        {"g_params", 6, MSG, S, P + "GParams"},
        {"pt_g_params", 7, MSG, S, P + "GParams"},
        {"crt_params", 8, MSG, S, P + "CrtParams"},
        {"pt_pack_params", 9, MSG, S, P + "CrtParams"},
        {"pt_mod_state", 10, MSG, S, P + "ModState"},
        {"pt_pack_state", 11, MSG, S, P + "CrtState"},
        {"n_range", 12, MSG, S, P + "TensorHolder"},
        {"perms_base_crt", 13, MSG, S, P + "CrtPermutations"},
        {"xi", 14, MSG, S, P + "Complex"}}},
      {"Context",
       {{"params", 1, MSG, S, P + "Params"},
        {"init_state", 2, MSG, S, P + "State"},
        {"is_ckks", 4, BOOL, S, ""}}},
  };
  return rows;
}

const Descriptor* find_message(const std::string& name) {
  // Touch one generated class per file so that every descriptor is registered.
  morvane_proto::Context context;
  // Context's file imports global_params_and_state, which brings in generic, slot_permutations,
  // mod and crt. Together with key_aux (which pulls in ciphertexts and pt_shape) and hom_op, these
  // three instances reach all ten files listed in files().
  morvane_proto::CKKS_AuxKey key;
  morvane_proto::QueryClientSequentialHomOp description;
  // Returns nullptr for an unknown name, and each caller asserts against that before
  // dereferencing.
  return DescriptorPool::generated_pool()->FindMessageTypeByName(P + name);
}

// For each file, checks the package, proto3 syntax, the imports and the top-level messages and
// enums in order. It also checks that there are no nested types, services or extensions.
TEST(SchemaDescriptor, FilesDeclareTheirImportsAndTypesInOrder) {
  for (const auto& row : files()) {
    // Called only to touch the generated classes; its return value is ignored.
    find_message("Context");
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(row.name);
    ASSERT_NE(file, nullptr) << row.name;
    EXPECT_EQ(file->package(), "morvane_proto") << row.name;
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3) << row.name;
    // This is an ASSERT rather than an EXPECT so that the loop below never indexes past the end of
    // row.imports. The same reasoning applies to the message and enum counts.
    ASSERT_EQ(file->dependency_count(), static_cast<int>(row.imports.size())) << row.name;
    for (int i = 0; i < file->dependency_count(); ++i) {
      EXPECT_EQ(file->dependency(i)->name(), row.imports[i]) << row.name;
    }
    ASSERT_EQ(file->message_type_count(), static_cast<int>(row.messages.size())) << row.name;
    for (int i = 0; i < file->message_type_count(); ++i) {
      EXPECT_EQ(file->message_type(i)->name(), row.messages[i]) << row.name;
      // Because no message has nested types, the flat name lists in the table cover every message
      // type in the file.
      EXPECT_EQ(file->message_type(i)->nested_type_count(), 0);
    }
    ASSERT_EQ(file->enum_type_count(), static_cast<int>(row.enums.size())) << row.name;
    for (int i = 0; i < file->enum_type_count(); ++i) {
      EXPECT_EQ(file->enum_type(i)->name(), row.enums[i]) << row.name;
    }
    EXPECT_EQ(file->service_count(), 0);
    EXPECT_EQ(file->extension_count(), 0);
  }
}

// Compares each message field by field, in declaration order: name, number, type, label, packing,
// oneof membership and referenced type. A message with reserved numbers or names fails.
TEST(SchemaDescriptor, MessagesHaveExactlyTheirFields) {
  for (const auto& row : messages()) {
    const Descriptor* message = find_message(row.name);
    ASSERT_NE(message, nullptr) << row.name;
    // The count is asserted first, so row.fields[i] below stays in range.
    ASSERT_EQ(message->field_count(), static_cast<int>(row.fields.size())) << row.name;
    EXPECT_EQ(message->reserved_range_count(), 0) << row.name;
    EXPECT_EQ(message->reserved_name_count(), 0) << row.name;
    for (int i = 0; i < message->field_count(); ++i) {
      const FieldDescriptor* field = message->field(i);
      const FieldRow& want = row.fields[i];
      const std::string where = row.name + "." + want.name;
      EXPECT_EQ(field->name(), want.name) << where;
      EXPECT_EQ(field->number(), want.number) << where;
      EXPECT_EQ(field->type(), want.type) << where;
      // Repeated is checked first. has_optional_keyword is true only for a proto3 `optional`
      // field, such as Ciphertext.state. Every other field counts as Singular.
      const Label label = field->is_repeated()            ? Label::Repeated
                          : field->has_optional_keyword() ? Label::Optional
                                                          : Label::Singular;
      EXPECT_EQ(label, want.label) << where;
      // Only packable repeated fields are checked, meaning scalars and enums such as
      // TensorHolder.sizes. These must be packed, which proto3 does by default. Repeated message
      // fields, such as ModState.active_reconstruction_terms, are not packable and are skipped.
      if (want.label == Label::Repeated && field->is_packable()) {
        EXPECT_TRUE(field->is_packed()) << where;
      }
      // For example, Ciphertext.state must sit in a oneof named "_state". Every other field must
      // sit in no oneof, so the schema is held to having no real oneofs.
      if (want.label == Label::Optional) {
        // proto3 `optional` shows as a synthetic one-field oneof named _<field>.
        ASSERT_NE(field->containing_oneof(), nullptr) << where;
        EXPECT_EQ(field->containing_oneof()->name(), "_" + want.name) << where;
      } else {
        EXPECT_EQ(field->containing_oneof(), nullptr) << where;
      }
      // A message type is checked before an enum type. A scalar field yields "", which matches the
      // empty entries in the table.
      const std::string type_name = field->message_type()  ? field->message_type()->full_name()
                                    : field->enum_type()   ? field->enum_type()->full_name()
                                                           : "";
      EXPECT_EQ(type_name, want.message_type) << where;
      // This fails only when a json_name was set explicitly and differs from the default
      // camel-case name.
      EXPECT_FALSE(field->has_json_name() && field->json_name() != field->camelcase_name())
          << where;
      // Forbidding an explicit packed option means packing can come only from the proto3 default
      // checked above.
      EXPECT_FALSE(field->options().has_packed()) << where;
    }
  }
}

// Each enum's value names are checked in order, and each number must equal its index. So every
// enum starts at 0 with no gaps; for example, SQUARE_KEY must be 3.
TEST(SchemaDescriptor, EnumsHaveTheirValues) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> enums = {
      {"DataType",
       {"FLOAT", "DOUBLE", "INT32", "INT64", "BOOL", "COMPLEX_FLOAT", "COMPLEX_DOUBLE"}},
      {"AuxKeyType", {"BASE_KEY", "FULL_KEY", "IDENTITY_KEY", "SQUARE_KEY"}},
      {"HomOpType",
       {"AuxPropagateKey", "ConstAdd", "ConstMul", "Mul", "Square", "ModSwitch",
        "SumSlotsBaseKey", "SumSlotsFullKey", "MatMulBaseKey", "MatMulFullKey", "Unfold",
        "Reshape", "Softmax", "ReLU", "Clamp"}},
  };
  // Registers the generated files before the pool is asked for enum types; the returned descriptor
  // is not used.
  find_message("Context");
  for (const auto& [name, values] : enums) {
    const auto* type = DescriptorPool::generated_pool()->FindEnumTypeByName(P + name);
    ASSERT_NE(type, nullptr) << name;
    ASSERT_EQ(type->value_count(), static_cast<int>(values.size())) << name;
    for (int i = 0; i < type->value_count(); ++i) {
      EXPECT_EQ(type->value(i)->name(), values[i]) << name;
      // With the names already matched by position, this ties each name to its number. For
      // example, INT64 in DataType must be 3.
      EXPECT_EQ(type->value(i)->number(), i) << name;
    }
  }
}

}  // namespace
