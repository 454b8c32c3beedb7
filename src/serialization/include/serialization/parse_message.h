#pragma once
// The one way input bytes become a message: a parse that fails is an error,
// never a half-filled message that goes on as if it were complete.
#include <google/protobuf/message_lite.h>

#include <string>

namespace serialization {

// Clears `msg` and fills it from `bytes`. Empty bytes are a valid (empty)
// message. Throws std::invalid_argument("Failed to parse <Type>") naming the
// message type, e.g. "Failed to parse Context", when the bytes do not parse.
void parse_message(const std::string& bytes, google::protobuf::MessageLite& msg);

// Same, into a fresh message of type M that is returned.
template <typename M>
M parse_message(const std::string& bytes) {
  M msg;
  parse_message(bytes, msg);
  return msg;
}

}  // namespace serialization
