// File: platform/base/try.hpp
// Early return of errors held in std::expected, so that error paths stay one line each.
#pragma once

#include <expected>
#include <utility>

/// Evaluates `expr` (a std::expected); on error returns its error from the enclosing function,
/// otherwise yields the value. The enclosing function's error type must be constructible from it.
#define TRY(expr)                                                  \
  ({                                                               \
    auto&& trov_try_result_ = (expr);                              \
    if (!trov_try_result_.has_value())                             \
      return std::unexpected(std::move(trov_try_result_).error()); \
    std::move(trov_try_result_).value();                           \
  })

/// TRY for coroutines: on error, co_returns the error.
#define CO_TRY(expr)                                                  \
  ({                                                                  \
    auto&& trov_try_result_ = (expr);                                 \
    if (!trov_try_result_.has_value())                                \
      co_return std::unexpected(std::move(trov_try_result_).error()); \
    std::move(trov_try_result_).value();                              \
  })
