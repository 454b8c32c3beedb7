// Valid inputs of the four request targets (encryption, decryption, client
// block, key generation), made from small test contexts of both schemes and
// keys of the key generation request itself.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace fuzz {

// Target name -> (seed name, joined arguments) pairs; every seed is checked to
// be accepted by its request.
std::map<std::string, std::vector<std::pair<std::string, std::string>>> request_seeds();

}  // namespace fuzz
