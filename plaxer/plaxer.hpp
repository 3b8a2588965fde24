// File: plaxer/plaxer.hpp
// Record-struct generation: finds the VHDL constants and records tagged `serialize_rust`, has
// nvc evaluate the expressions that size them, and writes matching Rust definitions.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/vhdl/ast.hpp"
#include "trov-core/error.hpp"
#include "trov-core/mapping.hpp"
#include "trov-core/record_processor.hpp"
#include "trov-core/standard.hpp"
#include "trov-core/vhdl_ls.hpp"

namespace plaxer {

/// Generates `<output_dir>/generated_structs.rs` for the tagged items of the design library of
/// `config`, evaluating widths with nvc in `work_dir` (library "generated", files under
/// `<work_dir>/generate`). External libraries are analysed first. The generated file is only
/// replaced when every step succeeded.
boost::asio::awaitable<std::expected<void, trov_core::TrovError>> plax(
    std::string output_dir, std::string work_dir, const trov_core::VhdlLsConfig& config,
    trov_core::VhdlStandard standard);

namespace plaxer {

/// A number known now, or pending until the simulation prints it.
using Value = std::optional<std::uint64_t>;

/// The range of a vector element; `std_logic` is 0 downto 0.
struct Bounds {
  Value left;
  Value right;
  platform::vhdl::Direction direction = platform::vhdl::Direction::Downto;
};
/// The element's type is another tagged record.
struct NestedRecord {};

struct ResolvedField {
  std::string name;
  std::string type_name;
  std::variant<Bounds, NestedRecord> width;
};

struct ResolvedRecord {
  std::string name;
  std::vector<ResolvedField> fields;
};

struct ResolvedConstant {
  std::string name;
  Value value;
};

/// One tagged item.
using ResolvedType = std::variant<ResolvedConstant, ResolvedRecord>;

/// What a printed expression's value fills in.
struct ExprSource {
  enum class Kind { LeftBound, RightBound, EnumWidth, ConstantValue };
  std::size_t item = 0;
  std::size_t element = 0;  // unused for ConstantValue
  Kind kind = Kind::ConstantValue;
};

/// Expression text to the places that wait for its value; identical texts are evaluated once.
/// Ordered by text, so unchanged input gives an unchanged testbench.
using ExprTable = std::map<std::string, std::vector<ExprSource>>;

/// The tagged items in name order, the expressions they wait for and the packages that make
/// their names visible.
struct Resolution {
  std::vector<ResolvedType> items;
  ExprTable table;
  std::set<std::string> packages;
};

/// Selects and resolves every tagged name the processor knows (after the files were ordered).
std::expected<Resolution, trov_core::TrovError> resolve_tagged(
    const trov_core::RecordProcessor& processor);

/// Fills `record` from the elements of a record type at item position `item`, adding the
/// expressions its widths need to `table`.
std::expected<void, trov_core::TrovError> walk_record_fields(
    const trov_core::RecordProcessor& processor, std::size_t item, ExprTable& table,
    const std::vector<trov_core::mapping::FieldData>& fields, ResolvedRecord& record);

/// The VHDL testbench that prints "EXPR_<n>: <value>" for each expression, n its position.
std::string create_testbench(const std::vector<std::string>& expressions,
                             const std::vector<std::string>& packages);

/// Fills the pending values of `items` from the simulation's standard output.
std::expected<void, trov_core::TrovError> process_sim_output(
    const std::vector<std::string>& expressions, const ExprTable& table,
    std::vector<ResolvedType>& items, std::string_view sim_stdout);

/// The Rust source for the resolved items: imports, constants, then each struct with its `new`.
std::expected<std::string, trov_core::TrovError> generate_rust_structs(
    const std::vector<ResolvedType>& items);

}  // namespace plaxer
}  // namespace plaxer
