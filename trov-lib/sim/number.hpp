// File: trov-lib/sim/number.hpp
// Numbers as the bridge package and the result tables write them: reading a whole field the way
// Rust reads an f64, and printing an f64 in plain decimal from its shortest round-trip form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trov_lib::sim {

/// The whole of `field` read as an f64 with Rust's grammar: an optional sign ('+' or '-'), then
/// decimal digits with an optional point and exponent ("1.", ".5", "2e-3"), or "inf", "infinity",
/// "nan" in any letter case. Anything else, a partial match included ("1e", "0x1p3", "1_0", " 1"),
/// is none.
std::optional<double> read_f64(std::string_view field);

/// `value` in plain decimal notation without an exponent, with the fewest digits that read back
/// as the same value: 1e8 is "100000000", 1e-8 "0.00000001", -0.0 "-0"; "inf", "-inf", "NaN" for
/// the values that are not finite. This is how Rust displays an f64.
std::string plain_decimal(double value);

/// `value` as a Rust float literal: `plain_decimal`, with ".0" appended when it has no point
/// (100000000.0). Only for finite values.
std::string float_literal(double value);

}  // namespace trov_lib::sim
