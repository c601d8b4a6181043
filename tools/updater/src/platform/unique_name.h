#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace updater::platform {

// prefix + a random decimal number, for names that must not be guessed.
inline std::string randomName(std::string_view prefix) {
  static std::mt19937_64 engine{std::random_device{}()};
  return std::string(prefix) + std::to_string(engine() % 10000000000ULL);
}

}  // namespace updater::platform
