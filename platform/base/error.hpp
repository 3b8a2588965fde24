// File: platform/base/error.hpp
// The one shape every error type of the code base follows: a fixed message of its own, an optional
// cause, and one `report()` that renders the whole chain as "message: cause: cause's cause".
//
// An error type takes part by having
//     std::string message() const;                    // its own text, without any cause
//     const platform::Cause* cause() const;           // the next link, or nullptr
// (the `ChainedError` concept). A `Cause` holds any such error, or a bare system error, by value
// behind a shared pointer, so errors stay cheap to copy and a chain can be as long as it needs.
// The one reusable I/O cause is `IoError`: what was done, the path, the system error.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace platform {

class Cause;

/// An error that follows the house shape.
template <class E>
concept ChainedError = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
  { e.cause() } -> std::convertible_to<const Cause*>;
};

/// "No such file or directory (os error 2)": the operating system's text with its number. Errors
/// of other categories show their message alone.
std::string system_error_text(const std::error_code& error);

/// One link of an error chain: any `ChainedError`, or a system error (whose message is
/// `system_error_text` and which has no cause of its own). Immutable; copies share the link.
class Cause {
 public:
  template <ChainedError E>
    requires(!std::same_as<std::remove_cvref_t<E>, Cause>)
  explicit Cause(E error) : link_(std::make_shared<Model<E>>(std::move(error))) {}
  explicit Cause(std::error_code error) : link_(std::make_shared<SystemLink>(error)) {}

  std::string message() const { return link_->message(); }
  const Cause* cause() const { return link_->cause(); }

  /// The held error when it is an `E` (a system error is held as `std::error_code`).
  template <class E>
  const E* get_if() const {
    if constexpr (std::same_as<E, std::error_code>) {
      auto* link = dynamic_cast<const SystemLink*>(link_.get());
      return link ? &link->error : nullptr;
    } else {
      auto* model = dynamic_cast<const Model<E>*>(link_.get());
      return model ? &model->error : nullptr;
    }
  }

 private:
  struct Link {
    virtual ~Link() = default;
    virtual std::string message() const = 0;
    virtual const Cause* cause() const = 0;
  };
  template <class E>
  struct Model final : Link {
    explicit Model(E e) : error(std::move(e)) {}
    std::string message() const override { return error.message(); }
    const Cause* cause() const override { return error.cause(); }
    E error;
  };
  struct SystemLink final : Link {
    explicit SystemLink(std::error_code e) : error(e) {}
    std::string message() const override { return system_error_text(error); }
    const Cause* cause() const override { return nullptr; }
    std::error_code error;
  };

  std::shared_ptr<const Link> link_;
};

/// The message of `error` followed by the message of every cause down its chain, joined by ": ".
template <ChainedError E>
std::string report(const E& error) {
  std::string out = error.message();
  for (const Cause* c = error.cause(); c != nullptr; c = c->cause()) {
    out += ": ";
    out += c->message();
  }
  return out;
}

/// An operating-system failure while doing something to a path: "{action} {path}", caused by the
/// system error. `action` is a fixed phrase such as "creating", "writing" or "reading the owner
/// of".
class IoError {
 public:
  IoError(std::string_view action, std::string path, std::error_code error)
      : action_(action), path_(std::move(path)), system_(error) {}

  std::string message() const;
  const Cause* cause() const { return &system_; }

  std::string_view action() const { return action_; }
  const std::string& path() const { return path_; }
  /// The system error behind it.
  std::error_code code() const { return *system_.get_if<std::error_code>(); }

 private:
  std::string action_;
  std::string path_;
  Cause system_;
};

/// The base of an error type with a fixed message and an optional cause, for types that need no
/// fields of their own beyond those: `struct FooError : platform::SimpleError { using
/// SimpleError::SimpleError; };`
class SimpleError {
 public:
  explicit SimpleError(std::string message) : message_(std::move(message)) {}
  template <class C>
  SimpleError(std::string message, C cause)
      : message_(std::move(message)), cause_(Cause(std::move(cause))) {}
  SimpleError(std::string message, Cause cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}

  std::string message() const { return message_; }
  const Cause* cause() const { return cause_ ? &*cause_ : nullptr; }

 private:
  std::string message_;
  std::optional<Cause> cause_;
};

}  // namespace platform
