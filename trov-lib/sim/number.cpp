// File: trov-lib/sim/number.cpp
#include "trov-lib/sim/number.hpp"

#include <fast_float/fast_float.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace trov_lib::sim {

std::optional<double> read_f64(std::string_view field) {
  // fast_float reads what strtod reads in the C locale, which is close to Rust's grammar; the
  // differences are a leading '+' (Rust takes it, fast_float does not) and the "nan(...)" form
  // (fast_float takes it, Rust does not).
  if (!field.empty() && field.front() == '+') {
    field.remove_prefix(1);
    if (!field.empty() && (field.front() == '+' || field.front() == '-')) return std::nullopt;
  }
  if (field.empty()) return std::nullopt;
  if (field.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0;
  const char* end = field.data() + field.size();
  auto [ptr, ec] = fast_float::from_chars(field.data(), end, value);
  // An out-of-range magnitude is still a number to Rust: it becomes infinity or zero.
  if (ptr != end) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return value;
  if (ec != std::errc()) return std::nullopt;
  return value;
}

std::string plain_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits in scientific form, then laid out without the exponent.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  // The value is 0.d1d2d3... × 10^(exponent + 1): `point` is where the decimal point goes.
  const int point = exponent + 1;
  const int count = static_cast<int>(digits.size());
  if (digits == "0") {
    out += '0';
  } else if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string float_literal(double value) {
  std::string text = plain_decimal(value);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace trov_lib::sim
