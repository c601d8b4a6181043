#include "run/cleanup.h"

#include <algorithm>
#include <utility>

namespace updater {

CleanupRegistry::Id CleanupRegistry::add(std::string name, std::function<void()> action) {
  const Id id = next_++;
  actions_.push_back({id, std::move(name), std::move(action)});
  return id;
}

void CleanupRegistry::remove(Id id) {
  std::erase_if(actions_, [id](const Entry& e) { return e.id == id; });
}

void CleanupRegistry::runAll() {
  // Taken out first, so that an action that registers or removes others
  // cannot disturb the loop, and nothing runs twice.
  std::vector<Entry> pending = std::move(actions_);
  actions_.clear();
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    try {
      it->action();
    } catch (...) {
      // Giving back the rest matters more than this failure.
    }
  }
}

}  // namespace updater
