// File: platform/async/runtime.cpp
#include "platform/async/runtime.hpp"

#include <algorithm>

namespace platform::async {

Runtime::Runtime(unsigned loops, std::size_t blocking_threads) : pool_(blocking_threads) {
  for (unsigned i = 0; i < std::max(1u, loops); ++i) {
    // A hint of 1: the loop is run by one thread only, so it never wakes another to take over.
    loops_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.emplace_back(loops_.back()->get_executor());
  }
}

Runtime::~Runtime() {
  stop();
  join();
}

void Runtime::start() {
  for (auto& loop : loops_) threads_.emplace_back([io = loop.get()] { io->run(); });
}

void Runtime::stop() {
  guards_.clear();
  for (auto& loop : loops_) loop->stop();
}

void Runtime::join() {
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

std::vector<boost::asio::any_io_executor> Runtime::executors() const {
  std::vector<boost::asio::any_io_executor> out;
  for (const auto& loop : loops_) out.push_back(loop->get_executor());
  return out;
}

}  // namespace platform::async
