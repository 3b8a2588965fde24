// File: trov-bench/output.cpp
// Keeping the beginning and end of a bench's output.
#include "trov-bench/output.hpp"

#include <fmt/format.h>

#include <vector>

#include "platform/process/io.hpp"
#include "platform/text/unicode.hpp"

namespace trov_bench {

namespace {

/// `bytes` without a UTF-8 character cut short at its end.
std::string_view whole_characters(std::string_view bytes) {
  return bytes.substr(0, platform::text::utf8_prefix_length(bytes, bytes.size()));
}

}  // namespace

void HeadAndTail::append(std::string_view bytes) {
  size_ += bytes.size();
  if (head_.size() < head_limit_) {
    const std::size_t taken = std::min(bytes.size(), head_limit_ - head_.size());
    head_.append(bytes.substr(0, taken));
    bytes.remove_prefix(taken);
  }
  if (bytes.empty()) return;
  if (bytes.size() >= tail_limit_) {
    tail_.assign(bytes.substr(bytes.size() - tail_limit_));
    return;
  }
  tail_.append(bytes);
  // Dropping the front only once the tail holds twice its bound moves each byte at most once.
  if (tail_.size() > 2 * tail_limit_) tail_.erase(0, tail_.size() - tail_limit_);
}

std::string HeadAndTail::text() const {
  std::string_view tail = tail_;
  if (tail.size() > tail_limit_) tail.remove_prefix(tail.size() - tail_limit_);
  if (size_ == head_.size() + tail.size()) return head_ + std::string(tail);

  // Something was left out: the beginning ends and the end starts at a line's edge, or at least
  // between two characters, so that neither shows a line or a character in part.
  std::string_view head = head_;
  if (const auto last = head.rfind('\n'); last != std::string_view::npos) {
    head = head.substr(0, last + 1);
  } else {
    head = whole_characters(head);
  }
  if (const auto first = tail.find('\n');
      first != std::string_view::npos && first + 1 < tail.size()) {
    tail.remove_prefix(first + 1);
  } else {
    while (!tail.empty() && platform::text::continues_utf8_character(tail.front()))
      tail.remove_prefix(1);
  }
  const std::uint64_t left_out = size_ - head.size() - tail.size();
  std::string out;
  out.reserve(head.size() + tail.size() + 64);
  out.append(head);
  if (!head.empty() && head.back() != '\n') out += '\n';
  out += fmt::format("[{} bytes of output left out]\n", left_out);
  out.append(tail);
  return out;
}

boost::asio::awaitable<std::expected<BenchOutput, platform::IoError>> capture_output(
    platform::process::Child& child, std::size_t kept) {
  HeadAndTail out(kept, kept);
  HeadAndTail err(kept, kept);
  auto status = co_await platform::process::collect_pieces(
      child, [&out](std::string_view piece) { out.append(piece); },
      [&err](std::string_view piece) { err.append(piece); });
  if (!status) co_return std::unexpected(std::move(status).error());
  co_return BenchOutput{*status, out.text(), err.text()};
}

}  // namespace trov_bench
