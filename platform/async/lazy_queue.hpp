// File: platform/async/lazy_queue.hpp
// A first-in first-out queue for the state of long-lived tasks, which costs nothing while empty.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

namespace platform::async {

/// A first-in first-out queue that allocates nothing until its first item: a deque allocates a
/// block as it is made, and most channels of a long-lived session stay empty for long.
template <class T>
class LazyQueue {
 public:
  bool empty() const { return !items_ || items_->empty(); }
  std::size_t size() const { return items_ ? items_->size() : 0; }
  T& front() { return items_->front(); }
  T& back() { return items_->back(); }
  void pop_front() { items_->pop_front(); }
  void push_back(T item) {
    if (!items_) items_.emplace();
    items_->push_back(std::move(item));
  }
  void clear() { items_.reset(); }

 private:
  std::optional<std::deque<T>> items_;
};

}  // namespace platform::async
