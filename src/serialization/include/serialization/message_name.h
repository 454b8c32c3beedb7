#pragma once
// How errors name a message: by its own name, without the package
// ("morvane_proto.Context" -> "Context"), as clients know it.
#include <google/protobuf/message_lite.h>

#include <string>

namespace serialization {

std::string message_name(const google::protobuf::MessageLite& msg);

}  // namespace serialization
