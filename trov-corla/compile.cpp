// File: trov-corla/compile.cpp
#include "trov-corla/compile.hpp"

#include <algorithm>
#include <set>

#include "trov-corla/line_index.hpp"
#include "trov-corla/lower.hpp"
#include "trov-corla/overload.hpp"
#include "trov-corla/parser.hpp"
#include "trov-corla/repr.hpp"

namespace trov_corla::compile {

namespace {

bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

void append_unless_blank(std::string& out, std::string_view text) {
  if (is_blank(text)) return;
  out += text;
  out += '\n';
}

// The variant an overload arm dispatches on, when `proc` is an arm of a set in `overloads`.
const std::string* arm_variant(const ast::Proc& proc, const validate::OverloadTable& overloads) {
  if (!proc.name || !overloads.contains(*proc.name)) return nullptr;
  if (!proc.signature || proc.signature->args.empty() || !proc.signature->args.front().ty) return nullptr;
  const auto* qualified = proc.signature->args.front().ty->get<ast::TypeExpr::Qualified>();
  return qualified ? &qualified->variant : nullptr;
}

}  // namespace

CompiledProgram compile_program(std::string_view text) {
  CompiledProgram result;
  parser::ParseOutput parsed = parser::parse(text);
  result.parse_errors = std::move(parsed.errors);

  auto& diagnostics = result.diagnostics;
  const validate::EnumTable enums = validate::build_enum_decl_table(parsed, diagnostics);
  const validate::TypeTable types = validate::build_type_decl_table(parsed, diagnostics);
  std::set<std::string, std::less<>> type_names;
  for (const auto& [name, decl] : types) type_names.insert(name);
  const auto [signatures, overloads] =
      validate::build_signature_table_with_overloads(parsed, type_names, diagnostics);
  const validate::EnumTable emitted_enums = validate::check_enum_namespaces(enums, diagnostics);

  std::string& out = result.tcl;
  for (const std::string& prelude : repr::emit_primitive_prelude()) {
    out += prelude;
    out += '\n';
  }
  for (const auto& [name, decl] : emitted_enums) append_unless_blank(out, repr::emit_enum_prelude(*decl));
  for (const auto& [name, set] : overloads) append_unless_blank(out, overload::emit_dispatcher(set));

  const line_index::LineIndex index(text);
  const lower::ReplacementMap replacements;
  for (const ast::Stmt& stmt : parsed.document.stmts) {
    const auto* command = stmt.get<ast::Stmt::Command>();
    if (command == nullptr) continue;
    std::string lowered;
    const auto* proc = command->kind.get<ast::Proc>();
    if (const std::string* variant = proc ? arm_variant(*proc, overloads) : nullptr) {
      const std::string arm = validate::mangle_specialization(*proc->name, *variant);
      lowered = lower::lower_proc_decl_with_name_and_index(*proc, text, arm, replacements, index);
    } else {
      lowered = lower::lower_command_with_putr_and_index(stmt, text, replacements, index);
    }
    append_unless_blank(out, lower::rewrite_externs(lowered).text);
  }
  return result;
}

}  // namespace trov_corla::compile
