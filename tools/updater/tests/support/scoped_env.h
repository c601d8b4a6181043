#pragma once

#include <string>
#include <utility>
#include <vector>

// Environment variables of the test process (inherited by what it starts),
// set for a scope.
namespace updater::testing {

// Sets the variables and, when it goes, gives each its former value (an
// unset one becomes empty, which the programs here read as unset).
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::string>>& values);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace updater::testing
