// File: trov-corla/compile_whole_tree_test.cpp
// compile_program reads a program one top-level statement at a time and keeps only its
// declarations for the tables; these tests hold it to what the same steps give over the tree of
// the whole program (parse everything, build the tables, lower every statement).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "trov-corla/compile.hpp"
#include "trov-corla/line_index.hpp"
#include "trov-corla/lower.hpp"
#include "trov-corla/overload.hpp"
#include "trov-corla/parser.hpp"
#include "trov-corla/repr.hpp"

namespace trov_corla::compile {
namespace {

void append_unless_blank(std::string& out, std::string_view text) {
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return std::string_view(" \t\n\r\v\f").contains(c); })) {
    return;
  }
  out += text;
  out += '\n';
}

CompiledProgram over_the_whole_tree(std::string_view text) {
  CompiledProgram result;
  const parser::ParseOutput parsed = parser::parse(text);
  result.parse_errors = parsed.errors;
  auto& diagnostics = result.diagnostics;
  const auto enums = validate::build_enum_decl_table(parsed, diagnostics);
  const auto types = validate::build_type_decl_table(parsed, diagnostics);
  std::set<std::string, std::less<>> type_names;
  for (const auto& [name, decl] : types) type_names.insert(name);
  const auto [signatures, overloads] =
      validate::build_signature_table_with_overloads(parsed, type_names, diagnostics);
  const auto emitted_enums = validate::check_enum_namespaces(enums, diagnostics);

  std::string& out = result.tcl;
  for (const std::string& prelude : repr::emit_primitive_prelude()) out += prelude + "\n";
  for (const auto& [name, decl] : emitted_enums)
    append_unless_blank(out, repr::emit_enum_prelude(*decl));
  for (const auto& [name, set] : overloads)
    append_unless_blank(out, overload::emit_dispatcher(set));
  const line_index::LineIndex index(text);
  for (const ast::Stmt& stmt : parsed.document.stmts) {
    const auto* command = stmt.get<ast::Stmt::Command>();
    if (command == nullptr) continue;
    std::string lowered;
    const auto* proc = command->kind.get<ast::Proc>();
    const ast::TypeExpr::Qualified* first = nullptr;
    if (proc != nullptr && proc->name && overloads.contains(*proc->name) &&
        !proc->signature->args.empty() && proc->signature->args.front().ty) {
      first = proc->signature->args.front().ty->get<ast::TypeExpr::Qualified>();
    }
    if (first != nullptr) {
      lowered = lower::lower_proc_decl_with_name_and_index(
          *proc, text, validate::mangle_specialization(*proc->name, first->variant), {}, index);
    } else {
      lowered = lower::lower_command_with_putr_and_index(stmt, text, {}, index);
    }
    append_unless_blank(out, lower::rewrite_externs(lowered).text);
  }
  return result;
}

std::string dump(const CompiledProgram& compiled) {
  std::string out;
  for (const auto& e : compiled.parse_errors)
    out += fmt::format("parse {}@{}-{}\n", e.message(), e.span.start, e.span.end);
  for (const auto& d : compiled.diagnostics) {
    out +=
        fmt::format("{} {}@{}-{}\n", d.severity == validate::Severity::Error ? "error" : "warning",
                    d.message, d.span.start, d.span.end);
  }
  return out;
}

// Overload sets valid and broken in every way the checks look at, procs with documentation and
// attributes, declarations inside namespaces and proc bodies, an enum namespace clash, a type
// alias spelled like a variant, reserved and `extern` names, and errors in nested bodies.
constexpr std::string_view kProgram = R"(enum Color {
  Red
  Green: int
  Blue: list<int>
}
namespace eval ui { enum Color { X } }
type Alias = Color::Red
enum Mode { Off
 On: string }
proc show {v: Color::Red} int { return red }
## Shown in green.
proc show {v: Color::Green} int { return [extern::string toupper green] }
proc show {v: Color::Blue} int { return [llength $v] }
proc put {v: Mode::Off} {}
proc put {w: Mode::On} {}
proc ret {v: Mode::Off} int {}
proc ret {v: Mode::On} string {}
proc many {v: Mode::Off extra} {}
proc many {v: Mode::On} {}
proc twice {v: Mode::Off} {}
proc twice {v: Mode::Off} {}
proc mixed {v: Mode::Off} {}
proc mixed {v: Color::Red} {}
proc plain {## The width.
  @default(8) width: int
  @default("a {b} [c] $d") label} string {
  set x [expr {$width * 2}]
  return $label
}
proc plain {a} {}
proc none {} {}
proc none {} {}
proc alias {v: Alias} {}
proc alias {v: Alias} {}
proc __reserved {} {}
namespace eval extern { proc q {} {} }
namespace eval ns {
  proc arm {v: Mode::Off} {}
  proc outer {} { enum Inner { A B }; proc deep {} { type Z = int } }
  type Z = int
}
type Z = string
type Z = int
proc broken {x: Foo<} {} 
set y [extern::get_cells "a $b" {c}]
if {$x} { src foo } else { puts [x [y "]] }
)";

TEST(CompileWholeTree, SameTclAndProblemsAsOverTheWholeTree) {
  const std::string program(kProgram);
  // Padding makes the lowered text large beside the preludes, so that they and the overload arms
  // are put in place inside it; without it the program is small and they are copied around it.
  const std::string padding = [] {
    std::string out;
    for (int i = 0; i < 4000; ++i) out += fmt::format("set pad{} [list {} {{x y}}]\n", i, i);
    return out;
  }();
  for (const std::string& text : {program, padding + program, program + padding,
                                  program.substr(0, program.find("proc plain")) + padding +
                                      program.substr(program.find("proc plain"))}) {
    const CompiledProgram streamed = compile_program(text);
    const CompiledProgram whole = over_the_whole_tree(text);
    EXPECT_EQ(dump(streamed), dump(whole));
    EXPECT_EQ(streamed.tcl, whole.tcl);
    EXPECT_NE(streamed.tcl.find("proc __show__Green {args}"), std::string::npos);
    EXPECT_GT(streamed.diagnostics.size(), 8u);
    EXPECT_FALSE(streamed.parse_errors.empty());
  }
}

}  // namespace
}  // namespace trov_corla::compile
