// File: plaxer/plaxer.cpp
// The generator's steps: choose the files and tagged items, resolve what can be known from the
// text, print the rest into an evaluation testbench run by nvc, read the values back, emit Rust.
#include "plaxer/plaxer.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <span>

#include "platform/async/blocking.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/text/unicode.hpp"
#include "plaxer/rust_emitter.hpp"
#include "plaxer/vhdl_printer.hpp"
#include "trov-core/ext_libraries.hpp"
#include "trov-core/file_cache.hpp"
#include "trov-core/names.hpp"
#include "trov-core/nvc_helpers.hpp"
#include "trov-core/ordering.hpp"

namespace plaxer {
namespace plaxer {
namespace {

namespace vhdl = platform::vhdl;
using trov_core::TrovError;
using trov_core::mapping::SymbolKind;

// Wraps a message as the CodeGen kind of TrovError, the kind used for the failures found in these
// steps; only the expression printer's own error, in bound, is converted directly.
TrovError codegen(std::string message) { return TrovError::CodeGen{std::move(message)}; }

// Accepts a bare integer literal and nothing more. No arithmetic is done here: 7 is known at once,
// while (7) or 8 - 1 gives nullopt and is left for nvc to evaluate. A nullopt therefore means "not
// known yet", not a failure.
std::optional<std::uint64_t> integer_literal(const vhdl::Expr& expr) {
  if (expr.kind != vhdl::Expr::Kind::Literal || expr.literal.kind != vhdl::Literal::Kind::Integer) {
    return std::nullopt;
  }
  return expr.literal.integer;
}

// A bound known from its literal, or pending on its printed expression.
std::expected<Value, TrovError> bound(const vhdl::Expr& expr, ExprTable& table, ExprSource source) {
  if (auto known = integer_literal(expr)) return Value(*known);
  auto text = vhdl_printer::expr_to_string(expr);
  if (!text) return std::unexpected(TrovError(text.error()));
  // The printed text is the key, so bounds that print alike share one entry. If two fields both
  // use WIDTH - 1, the testbench evaluates it once and the value goes to both recorded sources.
  table[*text].push_back(source);
  return Value();
}

// Ends in one of three ways: an error, a constant whose literal value is already known, or a
// constant with an empty value plus a table entry that process_sim_output uses to fill it in.
std::expected<ResolvedConstant, TrovError> resolve_constant(const std::string& name,
                                                            const SymbolKind::Constant& constant,
                                                            std::size_t item, ExprTable& table) {
  if (!constant.value)
    return std::unexpected(codegen(fmt::format("Constant {} has no expression", name)));
  if (auto known = integer_literal(*constant.value)) return ResolvedConstant{name, *known};
  // The type mark's text decides how the constant is converted below, so it must be a plain
  // identifier; a selected name such as pkg.t is refused. Constants with a literal value have
  // returned already and never reach this check.
  const vhdl::Name& type_mark = constant.type_mark;
  if (type_mark.kind != vhdl::Name::Kind::Simple ||
      type_mark.designator.kind != vhdl::DesignatorKind::Identifier) {
    return std::unexpected(codegen(fmt::format("Constant {} somehow has no type", name)));
  }
  // The testbench passes each expression to integer'image, which takes only integers, so a vector
  // constant is converted first. For a std_logic_vector named MASK the expression is
  // to_integer(unsigned(MASK)); for other types it is the name alone. Either way the constant is
  // read by name, not by the text of its initial value.
  std::string expression = trov_core::same_name(type_mark.designator.text, "std_logic_vector")
                               ? fmt::format("to_integer(unsigned({}))", name)
                               : name;
  // The element index is 0 as a filler: for ConstantValue sources process_sim_output uses only the
  // item index.
  table[expression].push_back(ExprSource{item, 0, ExprSource::Kind::ConstantValue});
  return ResolvedConstant{name, std::nullopt};
}

// Rust's messages for an unsigned integer that does not parse.
std::optional<std::string> parse_unsigned(std::string_view text, std::uint64_t& value) {
  // Returns the error text, or nullopt on success, and value is written only on success. A leading
  // plus is accepted, so "+7" gives 7, while "-3" fails on its first character: a negative result
  // from the simulation stops the generation.
  if (text.empty()) return "cannot parse integer from empty string";
  std::string_view digits = text.front() == '+' && text.size() > 1 ? text.substr(1) : text;
  // from_chars stops quietly at the first character it can't use and would read "12ab" as 12, so
  // the digits are checked beforehand. After that, overflow is the one error left to test for.
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
  }
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error == std::errc::result_out_of_range) return "number too large to fit in target type";
  return std::nullopt;
}

}  // namespace

// Appends one ResolvedField for each input field, or returns an error. Bounds that are literals
// are stored directly; the rest stay empty and leave an ExprSource in the table.
std::expected<void, TrovError> walk_record_fields(
    const trov_core::RecordProcessor& processor, std::size_t item, ExprTable& table,
    const std::vector<trov_core::mapping::FieldData>& fields, ResolvedRecord& record) {
  // The index goes into each ExprSource and is later used to look up record.fields, so the record
  // must arrive empty and no field may be skipped or reordered.
  for (std::size_t element = 0; element < fields.size(); ++element) {
    const auto& field = fields[element];
    if (field.unsupported) return std::unexpected(codegen(*field.unsupported));
    ResolvedField resolved{field.name, field.type_name, Bounds{}};
    if (trov_core::same_name(field.type_name, "std_logic")) {
      // A single std_logic is treated as the range 0 downto 0, so it follows the same path as
      // vectors and ends up one bit wide.
      resolved.width = Bounds{0, 0, vhdl::Direction::Downto};
    } else if (trov_core::same_name(field.type_name, "std_logic_vector")) {
      if (!field.range) {
        return std::unexpected(codegen(fmt::format(
            "All fields in serialized structs must be constrained. Found unconstrained field {} in "
            "record {}",
            field.name, record.name)));
      }
      // Each bound is resolved by itself. For WIDTH - 1 downto 0 the left one waits in the table
      // and the right one is 0 at once; for 7 downto 0 nothing is added to the table.
      auto left =
          bound(*field.range->left, table, ExprSource{item, element, ExprSource::Kind::LeftBound});
      if (!left) return std::unexpected(left.error());
      auto right = bound(*field.range->right, table,
                         ExprSource{item, element, ExprSource::Kind::RightBound});
      if (!right) return std::unexpected(right.error());
      resolved.width = Bounds{*left, *right, field.range->direction};
    } else {
      auto it = processor.symbols.find(field.type_name);
      const SymbolKind* kind = it == processor.symbols.end() ? nullptr : &it->second.kind;
      if (kind != nullptr && kind->is_record()) {
        // The generated field refers to the nested record by its type name and calls new() on it,
        // and structs are generated only for tagged records, so an untagged one would leave that
        // name undefined.
        if (!processor.tagged.contains(field.type_name)) {
          return std::unexpected(codegen(fmt::format(
              "Subtype {}, not tagged for serialization. Please tag it", field.type_name)));
        }
        // Replaces the empty Bounds: a nested record has no width of its own here, and no
        // expression is recorded for it.
        resolved.width = NestedRecord{};
      } else if (kind != nullptr && kind->is_enum()) {
        // The width is worked out from the number of literals, which says nothing about how many
        // bits a custom encoding takes.
        if (std::get<SymbolKind::Enum>(kind->value).has_enum_encoding) {
          return std::unexpected(codegen(fmt::format(
              "Enum {} has custom encoding and cannot be serialized", field.type_name)));
        }
        // Asks for the position of the last literal, counted from 0, so an enum with five literals
        // yields 4. The field keeps its empty Bounds until process_sim_output turns that position
        // into a range.
        table[fmt::format("{}'pos({}'high)", field.type_name, field.type_name)].push_back(
            ExprSource{item, element, ExprSource::Kind::EnumWidth});
      } else {
        return std::unexpected(
            codegen(fmt::format("Subtype {} is not a known record or enum type", field.type_name)));
      }
    }
    record.fields.push_back(std::move(resolved));
  }
  return {};
}

// Works in two passes. The first checks the tagged names and gathers the packages the testbench
// must use; the second resolves each selected symbol into an item and fills the expression table.
std::expected<Resolution, TrovError> resolve_tagged(const trov_core::RecordProcessor& processor) {
  // Names in order, so that unchanged input gives an unchanged testbench and Rust file.
  std::set<std::string> tagged(processor.tagged.begin(), processor.tagged.end());
  Resolution resolution;
  // These point into processor.symbols, so that map must stay unchanged until the second pass is
  // over.
  std::vector<const trov_core::mapping::TrovSymbol*> selected;
  for (const std::string& name : tagged) {
    auto it = processor.symbols.find(name);
    if (it == processor.symbols.end()) {
      return std::unexpected(codegen(fmt::format("Tagged type with name {} not found", name)));
    }
    const auto& symbol = it->second;
    if (!symbol.kind.is_constant() && !symbol.kind.is_record()) {
      return std::unexpected(codegen(
          fmt::format("Tagged type {} is not of a supported type (record, enum, constant)", name)));
    }
    // The testbench reaches names through "use work.<package>.all", so a symbol declared outside a
    // package could not be named there.
    if (!symbol.package) {
      return std::unexpected(codegen(fmt::format(
          "Serialization not supported for types not in packages. Type : {}", symbol.name)));
    }
    selected.push_back(&symbol);
    resolution.packages.insert(*symbol.package);
    auto file = processor.symbol_files.find(name);
    if (file == processor.symbol_files.end()) {
      return std::unexpected(
          codegen(fmt::format("Somehow couldn't find the containing file for type {}", name)));
    }
    auto data = processor.file_data.find(file->second);
    if (data == processor.file_data.end()) {
      return std::unexpected(
          codegen(fmt::format("Somehow couldn't find information for file {}", file->second)));
    }
    // The other packages defined in the same file are made visible too, not just the one that
    // holds the symbol.
    for (const std::string& package : data->second.defined_packages) {
      resolution.packages.insert(package);
    }
  }
  // Each round appends exactly one entry to items or returns, so this index is also the entry's
  // position there. The table's sources keep it, which means items must not be reordered or
  // thinned out before process_sim_output has run.
  for (std::size_t item = 0; item < selected.size(); ++item) {
    const auto& symbol = *selected[item];
    if (const auto* constant = std::get_if<SymbolKind::Constant>(&symbol.kind.value)) {
      auto resolved = resolve_constant(symbol.name, *constant, item, resolution.table);
      if (!resolved) return std::unexpected(resolved.error());
      resolution.items.emplace_back(std::move(*resolved));
      continue;
    }
    ResolvedRecord record{symbol.name, {}};
    const auto& fields = std::get<SymbolKind::Record>(symbol.kind.value).fields;
    if (auto walked = walk_record_fields(processor, item, resolution.table, fields, record);
        !walked) {
      return std::unexpected(walked.error());
    }
    resolution.items.emplace_back(std::move(record));
  }
  return resolution;
}

// Builds a design whose single process prints one line for each expression. The position in
// expressions becomes the label, so the same vector, in the same order, must later go to
// process_sim_output.
std::string create_testbench(const std::vector<std::string>& expressions,
                             const std::vector<std::string>& packages) {
  // textio is named in full rather than made visible: its `width` would hide a package constant
  // of that name.
  std::string text =
      "-- Required packages\n"
      "library ieee;\n"
      "use ieee.std_logic_1164.all;\n"
      "use ieee.numeric_std.all;\n"
      "\n"
      "library std;\n";
  for (const std::string& package : packages) text += fmt::format("use work.{}.all;\n", package);
  text +=
      "entity constraint_evaluator is\n"
      "end entity constraint_evaluator;\n"
      "\n"
      "architecture behavior of constraint_evaluator is\n"
      "begin\n"
      "    process\n"
      "        variable l : std.textio.line;\n"
      "    begin\n"
      "        wait for 0ns;\n";
  for (std::size_t n = 0; n < expressions.size(); ++n) {
    // If expressions[2] is WIDTH - 1 and WIDTH is 8, the simulation prints "EXPR_2: 7". The
    // string'(...) qualification is needed because textio overloads write for several array types
    // and a bare string literal would be ambiguous.
    text += fmt::format(
        "\n        std.textio.write(l, string'(\"EXPR_{}: \"));\n"
        "\n        std.textio.write(l, integer'image({}));\n"
        "\n        std.textio.writeline(std.textio.OUTPUT, l);\n",
        n, expressions[n]);
  }
  // The last wait has no condition and suspends the process for good; without it the process would
  // start over and print the lines again without end.
  text +=
      "        wait;\n"
      "    end process;\n"
      "end architecture behavior;\n";
  return text;
}

// Matches the printed lines to their expressions by number and writes each value into the items in
// place. An expression with no output line is not reported here; its value stays empty and
// generate_rust_structs rejects it.
std::expected<void, TrovError> process_sim_output(const std::vector<std::string>& expressions,
                                                  const ExprTable& table,
                                                  std::vector<ResolvedType>& items,
                                                  std::string_view sim_stdout) {
  // The converted copy has to outlive the loop, because the line and number views below point into
  // it.
  std::string text = platform::text::to_utf8_lossy(sim_stdout);
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline is still handled: substr up to npos takes all that is left,
    // and rest becomes empty, which ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Lines without the label prefix are passed over, so other simulator output may be mixed in.
    // Once a line has the prefix, anything malformed in it is an error.
    if (line.size() <= 4 || !line.starts_with("EXPR_")) continue;
    line.remove_prefix(5);
    // Without a separator the whole remainder counts as the number and the value stays empty,
    // which parse_unsigned then reports. Text after a second ": " is dropped, so "2: 7: x" still
    // gives 7.
    std::size_t sep = line.find(": ");
    std::string_view number_text = line.substr(0, sep);
    std::string_view value_text;
    if (sep != std::string_view::npos) {
      value_text = line.substr(sep + 2);
      value_text = value_text.substr(0, value_text.find(": "));
    }
    std::uint64_t number = 0;
    if (auto error = parse_unsigned(number_text, number)) {
      return std::unexpected(codegen(fmt::format(
          "Somehow generated an unparseable simulation output : {}.Look at sim.out", *error)));
    }
    std::uint64_t value = 0;
    if (auto error = parse_unsigned(value_text, value)) {
      return std::unexpected(codegen(fmt::format("Expression couldn't be evaluated : {}", *error)));
    }
    // The number is checked against the vector before it is used as an index, and both a number
    // out of range and a text unknown to the table end up as table.end().
    auto sources = number < expressions.size() ? table.find(expressions[number]) : table.end();
    if (sources == table.end()) {
      return std::unexpected(codegen(
          fmt::format("Somehow got expression {} which doesn't exist",
                      number < expressions.size() ? expressions[number] : std::to_string(number))));
    }
    // One evaluated value may serve several places, since equal expressions were merged under one
    // key.
    for (const ExprSource& source : sources->second) {
      ResolvedType& item = items.at(source.item);
      if (source.kind == ExprSource::Kind::ConstantValue) {
        auto* constant = std::get_if<ResolvedConstant>(&item);
        if (constant == nullptr) {
          return std::unexpected(codegen(
              "Somehow mapped a constant expression source type back to a non-constant symbol to "
              "resolve"));
        }
        constant->value = value;
        continue;
      }
      auto* record = std::get_if<ResolvedRecord>(&item);
      if (record == nullptr) {
        return std::unexpected(
            codegen("Somehow mapped a field expression source type back to a non-record symbol to "
                    "resolve"));
      }
      ResolvedField& field = record->fields.at(source.element);
      // A nested record holds NestedRecord instead of Bounds and never registers an expression, so
      // a source that leads to one means the table and the items don't belong together.
      auto* bounds = std::get_if<Bounds>(&field.width);
      if (bounds == nullptr) {
        return std::unexpected(codegen(fmt::format(
            "Somehow tried to generate an expression for field {} in record {} which has no "
            "expression",
            field.name, record->name)));
      }
      switch (source.kind) {
        case ExprSource::Kind::LeftBound:
          bounds->left = value;
          break;
        case ExprSource::Kind::RightBound:
          bounds->right = value;
          break;
        // Stores the width as a descending range. For v = 4, log2(5) is about 2.32 and rounds up
        // to 3, so the range is 2 downto 0, three bits. v = 0 is set apart because the formula
        // would give 0 - 1 there; a one-literal enum gets 0 downto 0, one bit.
        case ExprSource::Kind::EnumWidth:
          // v is the last literal's position: v + 1 literals need ceil(log2(v + 1)) bits.
          bounds->left = value == 0 ? 0
                                    : static_cast<std::uint64_t>(
                                          std::ceil(std::log2(static_cast<double>(value) + 1.0))) -
                                          1;
          bounds->right = 0;
          bounds->direction = vhdl::Direction::Downto;
          break;
        // Constants were dealt with before the switch, so this case only completes the list of
        // enumerators.
        case ExprSource::Kind::ConstantValue:
          break;
      }
    }
  }
  return {};
}

// Runs last, once the values from the simulation are in place: any value still empty stops the
// generation, and no partial text is returned.
std::expected<std::string, TrovError> generate_rust_structs(
    const std::vector<ResolvedType>& items) {
  std::vector<rust::Const> constants;
  std::vector<rust::Struct> structs;
  for (const ResolvedType& item : items) {
    if (const auto* constant = std::get_if<ResolvedConstant>(&item)) {
      if (!constant->value) {
        return std::unexpected(codegen(fmt::format("Constant {} wasn't resolved", constant->name)));
      }
      constants.push_back(rust::Const{constant->name, *constant->value});
      continue;
    }
    const auto& record = std::get<ResolvedRecord>(item);
    rust::Struct out{record.name, {}};
    for (const ResolvedField& field : record.fields) {
      const auto* bounds = std::get_if<Bounds>(&field.width);
      if (bounds == nullptr) {
        // Nested records keep their type name and start from that type's new(); fields with bounds
        // become a BitSet with a default value.
        out.fields.push_back(rust::Field{field.name, field.type_name, field.type_name + "::new()"});
        continue;
      }
      if (!bounds->left) {
        return std::unexpected(codegen(
            fmt::format("Somehow didn't resolve left expression for field {}", field.name)));
      }
      if (!bounds->right) {
        return std::unexpected(codegen(
            fmt::format("Somehow didn't resolve right expression for field {}", field.name)));
      }
      // The range's own direction says which bound is high; a range running the other way is
      // null and has no bits to carry.
      bool downto = bounds->direction == vhdl::Direction::Downto;
      // Both 7 downto 0 and 0 to 7 give high 7 and low 0, hence BitSet<8usize>.
      std::uint64_t high = downto ? *bounds->left : *bounds->right;
      std::uint64_t low = downto ? *bounds->right : *bounds->left;
      // Must come before the width is computed, because the subtraction is unsigned: for 0 downto
      // 1, high - low + 1 would wrap round to 0.
      if (high < low) {
        return std::unexpected(codegen(
            fmt::format("Field {} in record {} has a null range", field.name, record.name)));
      }
      out.fields.push_back(rust::Field{field.name, fmt::format("BitSet<{}usize>", high - low + 1),
                                       "BitSet::default()"});
    }
    structs.push_back(std::move(out));
  }
  // Constants and structs are rendered together, each group in the order of items. A failure here
  // concerns the generated text as a whole, so it is reported without naming an item.
  auto text = rust::render_file(constants, structs);
  if (!text) {
    return std::unexpected(
        codegen(fmt::format("Failed to parse generated code: {}", text.error())));
  }
  return std::move(*text);
}

}  // namespace plaxer
}  // namespace plaxer
