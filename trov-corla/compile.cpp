// File: trov-corla/compile.cpp
#include "trov-corla/compile.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

// The variant named by the first argument's type when it is `E::V`: such a top-level proc is an
// overload arm if its name turns out to be an overload set.
const std::string* dispatch_variant(const ast::Proc& proc) {
  if (!proc.name) return nullptr;
  if (!proc.signature || proc.signature->args.empty() || !proc.signature->args.front().ty)
    return nullptr;
  const auto* qualified = proc.signature->args.front().ty->get<ast::TypeExpr::Qualified>();
  return qualified ? &qualified->variant : nullptr;
}

// Empties a list and gives its memory back (assigning `{}` would keep the capacity).
template <class T>
void release(std::vector<T>& list) {
  std::vector<T>().swap(list);
}

bool keep_declarations(ast::Stmt& stmt);

// Drops the statements of `stmts` that declare nothing, and reduces the others.
void keep_declarations(std::vector<ast::Stmt>& stmts) {
  std::vector<ast::Stmt> kept;
  for (ast::Stmt& stmt : stmts) {
    if (keep_declarations(stmt)) kept.push_back(std::move(stmt));
  }
  stmts = std::move(kept);
}

// Reduces a proc's signature to what the overload checks read. Only a proc whose first argument
// is typed `E::V` can be an overload arm, and only for arms are the other arguments, their count
// and the return type looked at; of any other proc the checks read the first argument's type (to
// tell that it is no arm) and whether there is one. Documentation and attributes are never read.
void reduce_signature(ast::Proc& proc) {
  release(proc.attributes);
  if (!proc.signature) return;
  auto& args = proc.signature->args;
  if (dispatch_variant(proc) == nullptr) {
    if (args.size() > 1) args.erase(args.begin() + 1, args.end());
    proc.return_type.reset();
    proc.signature->return_type.reset();
  }
  for (ast::ProcArg& arg : args) {
    release(arg.docs);
    release(arg.attributes);
  }
  args.shrink_to_fit();
}

// Reduces a statement to what the declaration tables read: procs, namespaces, type aliases and
// enums, with the bodies of procs and namespaces reduced the same way, and without their words and
// doc lines. False when nothing is left. The whole program's tree is never kept, but the tables
// see every declaration they would see in it, in the same order.
bool keep_declarations(ast::Stmt& stmt) {
  auto* command = stmt.get<ast::Stmt::Command>();
  if (command == nullptr) return false;
  if (auto* proc = command->kind.get<ast::Proc>()) {
    keep_declarations(proc->body);
    reduce_signature(*proc);
  } else if (auto* ns = command->kind.get<ast::CommandKind::NamespaceEval>()) {
    keep_declarations(ns->body);
  } else if (!command->kind.is<ast::CommandKind::Type>() &&
             !command->kind.is<ast::CommandKind::Enum>()) {
    return false;
  }
  release(command->words);
  release(command->docs);
  return true;
}

// A top-level proc that may turn out to be an overload arm once every declaration is known: where
// its lowering went in the lowered statements, and its lowering as an arm.
struct ArmCandidate {
  std::size_t at;
  std::size_t size;
  std::string name;
  std::string as_arm;
};

// Puts `preludes` in front of `body` and each arm's lowering in place of the plain one (`arms` in
// text order). The lowered text is most of the output: it is edited where it is, from the back,
// when every piece moves to the right and the room is there, rather than copied once more.
void splice(std::string& body, std::string_view preludes, const std::vector<ArmCandidate>& arms) {
  std::size_t final_size = preludes.size() + body.size();
  bool in_place = true;
  std::ptrdiff_t shift = static_cast<std::ptrdiff_t>(preludes.size());
  for (const ArmCandidate& arm : arms) {
    final_size = final_size + arm.as_arm.size() - arm.size;
    shift += static_cast<std::ptrdiff_t>(arm.as_arm.size()) - static_cast<std::ptrdiff_t>(arm.size);
    in_place = in_place && shift >= 0;
  }
  if (!in_place || final_size > body.capacity()) {
    std::string out;
    out.reserve(final_size);
    out += preludes;
    std::size_t copied = 0;
    for (const ArmCandidate& arm : arms) {
      out.append(body, copied, arm.at - copied);
      out += arm.as_arm;
      copied = arm.at + arm.size;
    }
    out.append(body, copied);
    body = std::move(out);
    return;
  }
  std::size_t source_end = body.size();
  body.resize(final_size);
  char* const data = body.data();
  std::size_t target_end = final_size;
  for (auto arm = arms.rbegin(); arm != arms.rend(); ++arm) {
    const std::size_t after = arm->at + arm->size;
    const std::size_t length = source_end - after;
    target_end -= length;
    std::memmove(data + target_end, data + after, length);
    target_end -= arm->as_arm.size();
    std::memcpy(data + target_end, arm->as_arm.data(), arm->as_arm.size());
    source_end = arm->at;
  }
  std::memmove(data + preludes.size(), data, source_end);
  std::memcpy(data, preludes.data(), preludes.size());
}

}  // namespace

CompiledProgram compile_program(std::string_view text) {
  CompiledProgram result;
  const line_index::LineIndex index(text);
  const lower::ReplacementMap replacements;

  // The program is read one top-level statement at a time: each is lowered as soon as it is
  // parsed, and only its declarations are kept for the tables, so the tree of the whole program
  // never exists at once (it would be some twenty times the size of the text).
  parser::ParseOutput declarations;
  std::string body;
  // Room for the preludes in front, so that putting them there later moves the text in place.
  body.reserve(text.size() + text.size() / 4 + 4096);
  std::vector<ArmCandidate> candidates;

  parser::StatementReader reader(text);
  while (std::optional<ast::Stmt> stmt = reader.next()) {
    const auto* command = stmt->get<ast::Stmt::Command>();
    if (command == nullptr) continue;
    const std::size_t at = body.size();
    append_unless_blank(body, lower::rewrite_externs(lower::lower_command_with_putr_and_index(
                                                         *stmt, text, replacements, index))
                                  .text);
    const auto* proc = command->kind.get<ast::Proc>();
    if (const std::string* variant = proc ? dispatch_variant(*proc) : nullptr) {
      const std::string arm = validate::mangle_specialization(*proc->name, *variant);
      std::string as_arm;
      append_unless_blank(as_arm, lower::rewrite_externs(lower::lower_proc_decl_with_name_and_index(
                                                             *proc, text, arm, replacements, index))
                                      .text);
      candidates.push_back({at, body.size() - at, *proc->name, std::move(as_arm)});
    }
    if (keep_declarations(*stmt)) declarations.document.stmts.push_back(std::move(*stmt));
  }
  result.parse_errors = reader.take_errors();

  auto& diagnostics = result.diagnostics;
  const validate::EnumTable enums = validate::build_enum_decl_table(declarations, diagnostics);
  const validate::TypeTable types = validate::build_type_decl_table(declarations, diagnostics);
  std::set<std::string, std::less<>> type_names;
  for (const auto& [name, decl] : types) type_names.insert(name);
  const auto [signatures, overloads] =
      validate::build_signature_table_with_overloads(declarations, type_names, diagnostics);
  const validate::EnumTable emitted_enums = validate::check_enum_namespaces(enums, diagnostics);
  validate::check_enum_variant_names(emitted_enums, diagnostics);

  std::string preludes;
  for (const std::string& prelude : repr::emit_primitive_prelude()) {
    preludes += prelude;
    preludes += '\n';
  }
  for (const auto& [name, decl] : emitted_enums)
    append_unless_blank(preludes, repr::emit_enum_prelude(*decl));
  for (const auto& [name, set] : overloads)
    append_unless_blank(preludes, overload::emit_dispatcher(set));

  std::erase_if(candidates, [&](const ArmCandidate& c) { return !overloads.contains(c.name); });
  splice(body, preludes, candidates);
  result.tcl = std::move(body);
  return result;
}

}  // namespace trov_corla::compile
