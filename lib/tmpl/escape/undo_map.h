// UndoMap: a map whose changes can be taken back to a mark. The escaper's
// trial passes write their decisions straight into one shared state and, when
// a pass turns out wrong, roll the state back to where the pass began; no pass
// copies what the passes around it decided.
//
//   auto m = map.mark();
//   map.set(k, v);
//   map.rollback(m);     // k has its old value again, or is gone
//
// Every change is logged until the map is destroyed, so a rollback to any
// earlier mark stays possible. One thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace tmpl {

template <class K, class V, class Map>
class UndoMap {
 public:
  using Mark = std::size_t;

  template <class Q>
  const V* find(const Q& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }

  void set(const K& key, V value) {
    auto [it, inserted] = map_.try_emplace(key, std::move(value));
    if (inserted) {
      log_.emplace_back(key, std::nullopt);
    } else {
      log_.emplace_back(key, std::exchange(it->second, std::move(value)));
    }
  }

  Mark mark() const noexcept { return log_.size(); }

  void rollback(Mark m) {
    while (log_.size() > m) {
      auto& [key, old] = log_.back();
      if (old) {
        map_.insert_or_assign(key, std::move(*old));
      } else {
        map_.erase(key);
      }
      log_.pop_back();
    }
  }

  const Map& items() const noexcept { return map_; }

 private:
  Map map_;
  std::vector<std::pair<K, std::optional<V>>> log_;
};

}  // namespace tmpl
