#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace updater {

// What the run holds and must give back when an unexpected failure ends it:
// the staging directory, the single-instance lock, the main log. Owners add
// an action when they take a resource and remove it when they give the
// resource back themselves.
class CleanupRegistry {
 public:
  using Id = std::uint64_t;

  Id add(std::string name, std::function<void()> action);
  void remove(Id id);
  // Runs every registered action once, the newest first, and forgets them.
  // An action that throws does not stop the others.
  void runAll();
  std::size_t size() const { return actions_.size(); }

 private:
  struct Entry {
    Id id;
    std::string name;
    std::function<void()> action;
  };
  std::vector<Entry> actions_;
  Id next_ = 1;
};

// A registration that ends with its owner's scope, so that no action
// outlives what it gives back.
class ScopedCleanup {
 public:
  ScopedCleanup(CleanupRegistry& registry, std::string name, std::function<void()> action)
      : registry_(registry), id_(registry.add(std::move(name), std::move(action))) {}
  ~ScopedCleanup() { registry_.remove(id_); }
  ScopedCleanup(const ScopedCleanup&) = delete;
  ScopedCleanup& operator=(const ScopedCleanup&) = delete;

 private:
  CleanupRegistry& registry_;
  CleanupRegistry::Id id_;
};

}  // namespace updater
