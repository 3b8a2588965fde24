// File: platform/async/blocking.cpp
#include "platform/async/blocking.hpp"

#include <algorithm>
#include <thread>

namespace platform::async {

boost::asio::thread_pool& blocking_pool() {
  // Blocking work mostly waits (on git servers, on children), so the pool is several times wider
  // than the machine.
  static boost::asio::thread_pool pool(std::max(16u, 4 * std::max(1u, std::thread::hardware_concurrency())));
  return pool;
}

}  // namespace platform::async
