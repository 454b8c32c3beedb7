// Results become bytes or an error naming what could not be written.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "serialization/generic.pb.h"
#include "serialization/serialize_message.h"

namespace {

TEST(SerializeMessage, GivesTheRuntimeEncoding) {
  morvane_proto::TensorHolder holder;
  holder.add_sizes(3);
  holder.set_data(std::string("\x01\x00\x02", 3));
  EXPECT_EQ(serialization::serialize_message(holder), holder.SerializeAsString());
  // A message with every field at its default serializes to no bytes.
  EXPECT_EQ(serialization::serialize_message(morvane_proto::TensorHolder()), "");
}

TEST(SerializeMessage, SizeLimitIsTwoGibibytesMinusOne) {
  morvane_proto::TensorHolder holder;
  EXPECT_NO_THROW(serialization::check_serialized_size(holder, 0x7FFFFFFF));
  // 0x7FFFFFFF is accepted. 0x100000005 would read as 5 if narrowed to 32 bits, so its refusal
  // shows the size is not narrowed.
  for (size_t size : {size_t{0x80000000}, size_t{0x100000005}}) {
    try {
      serialization::check_serialized_size(holder, size);
      ADD_FAILURE() << size << " bytes were accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot serialize TensorHolder: " + std::to_string(size) +
                                           " bytes exceed the 2 GiB limit of one message");
    }
  }
}

}  // namespace
