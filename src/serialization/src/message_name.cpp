/*
 * Shortens a message's full type name to the part after its last dot.
 */
#include "serialization/message_name.h"

namespace serialization {

std::string message_name(const google::protobuf::MessageLite& msg) {
  std::string name = msg.GetTypeName();
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

}  // namespace serialization
