#include "serialization/parse_message.h"

#include <stdexcept>

namespace serialization {

namespace {

// "morvane_proto.Context" -> "Context": clients know the message by its own name.
std::string short_type_name(const google::protobuf::MessageLite& msg) {
  std::string name = msg.GetTypeName();
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

}  // namespace

void parse_message(const std::string& bytes, google::protobuf::MessageLite& msg) {
  // ParseFromString clears the message first, so nothing of an earlier content survives.
  if (!msg.ParseFromString(bytes)) {
    throw std::invalid_argument("Failed to parse " + short_type_name(msg));
  }
}

}  // namespace serialization
