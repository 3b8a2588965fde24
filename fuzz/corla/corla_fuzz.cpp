// File: fuzz/corla/corla_fuzz.cpp
// Feeds arbitrary text to the corla parser and then to the whole compile (declaration tables,
// preludes, lowering). Besides crashes and sanitizer reports it checks what later stages rely on:
// every span of the tree and of every error lies inside the text, with start <= end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "trov-corla/ast.hpp"
#include "trov-corla/compile.hpp"
#include "trov-corla/line_index.hpp"
#include "trov-corla/parser.hpp"

namespace {

using namespace trov_corla;

// A recursive walk over the parsed tree built on one assertion, `span`: an offset pair that breaks
// it aborts the process, which libFuzzer records as a crash. The other methods call one another
// down through type arguments, nested scripts, command substitutions and bodies, and all of them
// share the length of the text as their limit. The entry point parses first, walks the document
// and then the errors, and hands the same text to the compile last; the compile's result is
// dropped, since there only a crash counts.
struct SpanCheck {
  std::size_t size;

  // Both ends may equal `size`: in a 5-byte text 5..5 passes, while 3..6 and 4..2 abort. `start`
  // needs no limit of its own, being at most `end`.
  void span(span::Span s) const {
    if (s.start > s.end || s.end > size) std::abort();
  }

  void type(const ast::TypeExpr& t) const {
    span(t.span());
    if (auto* g = t.get<ast::TypeExpr::Generic>()) {
      span(g->name_span);
      for (const auto& a : g->args) type(a);
    } else if (auto* q = t.get<ast::TypeExpr::Qualified>()) {
      span(q->enum_span);
      span(q->variant_span);
    }
  }

  void attribute(const ast::Attribute& a) const {
    span(a.span);
    span(a.name_span);
    for (const auto& v : a.args) {
      // The literal is rendered only to run that code on whatever value was parsed; its text is
      // not compared with anything.
      span(v.span());
      (void)v.to_tcl_literal();
    }
  }

  void stmts(const std::vector<ast::Stmt>& list) const {
    for (const auto& s : list) stmt(s);
  }

  void stmt(const ast::Stmt& s) const {
    span(s.span());
    const auto* cmd = s.get<ast::Stmt::Command>();
    if (cmd == nullptr) return;
    if (cmd->doc_span) span(*cmd->doc_span);
    for (const auto& w : cmd->words) {
      span(w.span);
      // Nested statements are measured against the whole text, not against the word that holds
      // them.
      if (w.script) stmts(*w.script);
      for (const auto& p : w.parts) {
        span(p.span());
        if (auto* c = p.get<ast::WordPart::Command>()) stmts(c->script);
      }
    }
    if (auto* proc = cmd->kind.get<ast::CommandKind::Proc>()) {
      span(proc->name_span);
      span(proc->args_span);
      span(proc->body_span);
      // The span and the parsed type are tested apart, as either may be absent without the other.
      if (proc->return_type_span) span(*proc->return_type_span);
      if (proc->return_type) type(*proc->return_type);
      for (const auto& a : proc->attributes) attribute(a);
      if (proc->signature) {
        for (const auto& arg : proc->signature->args) {
          span(arg.span);
          span(arg.name_span);
          if (arg.doc_span) span(*arg.doc_span);
          if (arg.ty) type(*arg.ty);
          for (const auto& a : arg.attributes) attribute(a);
        }
      }
      stmts(proc->body);
    } else if (auto* ns = cmd->kind.get<ast::CommandKind::NamespaceEval>()) {
      span(ns->name_span);
      span(ns->body_span);
      stmts(ns->body);
    } else if (auto* td = cmd->kind.get<ast::CommandKind::Type>()) {
      span(td->name_span);
      span(td->expr_span);
      if (td->expr) type(*td->expr);
    } else if (auto* en = cmd->kind.get<ast::CommandKind::Enum>()) {
      span(en->name_span);
      span(en->body_span);
      for (const auto& v : en->variants) {
        span(v.span);
        span(v.name_span);
        span(v.payload_span);
        if (v.payload) type(*v.payload);
      }
    } else if (auto* src = cmd->kind.get<ast::CommandKind::Src>()) {
      span(src->path_span);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto out = parser::parse(text);
  const SpanCheck check{size};
  check.span(out.document.span);
  check.stmts(out.document.stmts);
  const line_index::LineIndex index(text);
  for (const auto& e : out.errors) {
    // The check has to come first: `position` is then asked only about offsets from 0 to `size`,
    // both included.
    check.span(e.span);
    (void)index.position(e.span.start);
  }
  (void)compile::compile_program(text);
  return 0;
}
