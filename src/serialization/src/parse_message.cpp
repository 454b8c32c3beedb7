#include "serialization/parse_message.h"

#include <stdexcept>

#include "serialization/message_name.h"

namespace serialization {

void parse_message(const std::string& bytes, google::protobuf::MessageLite& msg) {
  // ParseFromString clears the message first, so nothing of an earlier content survives.
  if (!msg.ParseFromString(bytes)) {
    throw std::invalid_argument("Failed to parse " + message_name(msg));
  }
}

}  // namespace serialization
