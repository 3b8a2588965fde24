// File: trov-corla/internal/test_dump.hpp
// Compact text form of statements and errors, so parser tests can state whole results in one line.
//
//   command    Kind(word word ...)@start-end, then " docs[a|b]@s-e" when it has doc lines
//   word       bare parts as written; "..." for quoted; {content} for braced
//   parts      literal text; $name or ${name}; [text]; \<hex> for an escape
//   comment    #text@s-e (doc comments ##text@s-e)
//   error      !message@s-e
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "trov-corla/ast.hpp"
#include "trov-corla/parser.hpp"

namespace trov_corla::test {

inline std::string dump_span(span::Span s) { return fmt::format("{}-{}", s.start, s.end); }

inline std::string dump_part(const ast::WordPart& part) {
  using ast::WordPart;
  if (auto* lit = part.get<WordPart::Literal>()) return std::string(lit->text);
  if (auto* var = part.get<WordPart::Var>()) {
    return var->braced ? "${" + var->name + "}" : "$" + var->name;
  }
  if (auto* cmd = part.get<WordPart::Command>()) return fmt::format("[{}]", cmd->text);
  return fmt::format("\\<{:x}>", static_cast<std::uint32_t>(part.get<WordPart::Escape>()->ch));
}

inline std::string dump_word(const ast::Word& word) {
  if (word.kind == ast::WordKind::Braced) return "{" + dump_part(word.parts.at(0)) + "}";
  std::string out;
  for (const auto& part : word.parts) out += dump_part(part);
  return word.kind == ast::WordKind::Quoted ? "\"" + out + "\"" : out;
}

inline std::string kind_name(const ast::CommandKind& kind) {
  static const char* const names[] = {"Plain",         "Set",  "Proc", "Src",
                                      "NamespaceEval", "Type", "Enum"};
  return names[kind.index()];
}

inline std::string dump_stmt(const ast::Stmt& stmt) {
  if (auto* c = stmt.get<ast::Stmt::Comment>()) {
    return (c->doc ? "##" : "#") + c->text + "@" + dump_span(c->span);
  }
  if (auto* e = stmt.get<ast::Stmt::Error>()) return "!" + e->message + "@" + dump_span(e->span);
  const auto& cmd = *stmt.get<ast::Stmt::Command>();
  std::string out = kind_name(cmd.kind) + "(";
  for (std::size_t i = 0; i < cmd.words.size(); ++i) {
    if (i) out += ' ';
    out += dump_word(cmd.words[i]);
  }
  out += ")@" + dump_span(cmd.span);
  if (!cmd.docs.empty()) {
    out += " docs[";
    for (std::size_t i = 0; i < cmd.docs.size(); ++i) out += (i ? "|" : "") + cmd.docs[i];
    out += "]@" + (cmd.doc_span ? dump_span(*cmd.doc_span) : std::string("none"));
  }
  return out;
}

/// Statements joined by " ; ".
inline std::string dump_stmts(const std::vector<ast::Stmt>& stmts) {
  std::string out;
  for (std::size_t i = 0; i < stmts.size(); ++i) out += (i ? " ; " : "") + dump_stmt(stmts[i]);
  return out;
}

/// Errors as message@s-e joined by " ; ".
inline std::string dump_errors(const std::vector<parser::ParseError>& errors) {
  std::string out;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    out += (i ? " ; " : "") + errors[i].message() + "@" + dump_span(errors[i].span);
  }
  return out;
}

inline std::string dump_type(const ast::TypeExpr& type) {
  using ast::TypeExpr;
  if (auto* n = type.get<TypeExpr::Named>()) return n->name + "@" + dump_span(n->span);
  if (auto* q = type.get<TypeExpr::Qualified>()) {
    return q->enum_name + "@" + dump_span(q->enum_span) + "::" + q->variant + "@" +
           dump_span(q->variant_span) + "@" + dump_span(q->span);
  }
  const auto& g = *type.get<TypeExpr::Generic>();
  std::string out = g.name + "@" + dump_span(g.name_span) + "<";
  for (std::size_t i = 0; i < g.args.size(); ++i) out += (i ? ", " : "") + dump_type(g.args[i]);
  return out + ">@" + dump_span(g.span);
}

}  // namespace trov_corla::test
