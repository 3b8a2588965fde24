// File: trov-corla/lower.cpp
#include "trov-corla/lower.hpp"

#include <algorithm>
#include <set>

#include "trov-corla/internal/tcl_word.hpp"

namespace trov_corla::lower {

namespace {

using ast::CommandKind;
using ast::Stmt;
using ast::Word;
using ast::WordKind;
using ast::WordPart;
using span::Span;

// Both ends are clamped to the source, and an end before the start is raised to the start. A
// reversed or out-of-range span thus gives an empty view, where an unclamped start past the end
// would make `substr` throw.
std::string_view text_of(std::string_view source, Span s) {
  const std::size_t start = std::min<std::size_t>(s.start, source.size());
  const std::size_t end = std::min<std::size_t>(std::max(s.start, s.end), source.size());
  return source.substr(start, end - start);
}

// Also true for empty text, which is what a type or enum declaration lowers to.
bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

// Bare and quoted words are rebuilt from their parts, so commands inside `[...]` are lowered in
// turn, with the same replacements and line index passed down. Braced words are not entered: a
// replacement whose span lies inside one has no effect here.
std::string lower_word(const Word& word, std::string_view source,
                       const ReplacementMap& replacements, const line_index::LineIndex& index) {
  switch (word.kind) {
    case WordKind::Bare:
      return lower_word_parts(word.parts, source, replacements, index);
    case WordKind::Quoted:
      return "\"" + lower_word_parts(word.parts, source, replacements, index) + "\"";
    case WordKind::Braced:
      break;
  }
  // A braced word is copied as written, also when the parser read a script out of it.
  return std::string(text_of(source, word.span));
}

// A declared name as one Tcl word; a name that is not literal keeps its source text (a `$var` or
// `[cmd]` that Tcl evaluates).
std::string name_word(const std::optional<std::string>& literal, Span span,
                      std::string_view source) {
  // A literal name may need quoting to stay one word: `my ns` becomes `{my ns}`.
  if (literal) return internal::tcl_word(*literal);
  return std::string(text_of(source, span));
}

// The default of an argument in the keyword specification: the first value of its first `default`
// attribute, as one element of the braced specification list.
std::string default_of(const ast::ProcArg& arg) {
  // With `@default(1) @default(2)` the result is `1`. A missing attribute, or a bare `@default`
  // with no value, gives the empty string `""`, so each argument in the specification has a name
  // and a value.
  const auto attribute = std::find_if(arg.attributes.begin(), arg.attributes.end(),
                                      [](const ast::Attribute& a) { return a.name == "default"; });
  if (attribute == arg.attributes.end() || attribute->args.empty()) return "\"\"";
  const ast::AttributeValue& value = attribute->args.front();
  std::string literal = value.to_tcl_literal();
  // The attribute's Tcl rendering is used where it is already one element that cannot disturb the
  // braces around the specification; otherwise the value is quoted as a list element.
  if (const auto* str = value.get<ast::AttributeValue::Str>()) {
    if (internal::quotable_element(str->value)) return literal;
    return internal::tcl_list_element(str->value);
  }
  // Values other than strings are rendered first and then quoted as a whole: `-3` stays as it is,
  // while a key with the string value `a b` becomes `{k="a b"}`.
  return internal::tcl_list_element(literal);
}

}  // namespace

// Tries the special kinds first and rebuilds the command word by word if none fits. It calls
// itself through namespace bodies, procedure bodies and `[...]` substitutions, so nested commands
// follow the same rules. An empty result means there is nothing to emit, and the callers drop such
// a statement.
std::string lower_command_with_putr_and_index(const Stmt& stmt, std::string_view source,
                                              const ReplacementMap& replacements,
                                              const line_index::LineIndex& index) {
  const auto* command = stmt.get<Stmt::Command>();
  if (command == nullptr) return {};
  // Checked before the kinds, so a replacement also wins over a procedure or a declaration that
  // would otherwise vanish. The key must equal the command's whole span.
  if (const auto replaced = replacements.find(command->span); replaced != replacements.end()) {
    return replaced->second;
  }

  if (const auto* proc = command->kind.get<ast::Proc>()) {
    return lower_proc_decl_with_name_and_index(*proc, source, std::nullopt, replacements, index);
  }
  if (const auto* src = command->kind.get<CommandKind::Src>()) {
    // A line break in the path would end the comment and turn the rest into code.
    std::string path = src->path ? *src->path : std::string("<dynamic>");
    std::replace_if(path.begin(), path.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return "# trov: unresolved `src " + path + "` \u2014 loader bypass";
  }
  // Statements are written one to a line without keeping their source lines, unlike in a procedure
  // body. The line feed after each one also ends a `src` comment, which would otherwise swallow
  // the closing brace.
  if (const auto* ns = command->kind.get<CommandKind::NamespaceEval>()) {
    std::string body;
    for (const Stmt& inner : ns->body) {
      if (!inner.is<Stmt::Command>()) continue;
      std::string lowered = lower_command_with_putr_and_index(inner, source, replacements, index);
      if (lowered.empty()) continue;
      body += lowered;
      body += '\n';
    }
    return "namespace eval " + name_word(ns->name, ns->name_span, source) + " {\n" + body + "}";
  }
  if (command->kind.is<CommandKind::Type>() || command->kind.is<CommandKind::Enum>()) return {};

  std::string out;
  const Word* previous = nullptr;
  for (const Word& word : command->words) {
    // Words that touch in the source stay joined, since a space would make Tcl read two words. A
    // gap of whatever length becomes one space: `b   c` turns into `b c`.
    if (previous != nullptr && previous->span.end < word.span.start) out += ' ';
    out += lower_word(word, source, replacements, index);
    previous = &word;
  }
  return out;
}

std::string lower_proc_decl_with_name_and_index(const ast::Proc& proc, std::string_view source,
                                                std::optional<std::string_view> name,
                                                const ReplacementMap& replacements,
                                                const line_index::LineIndex& index) {
  // An override goes through the same quoting as a literal declared name.
  const std::string proc_name =
      name ? internal::tcl_word(*name) : name_word(proc.name, proc.name_span, source);

  std::string body;
  // This holds for a body with no statements at all, whose blanks are copied. A body with just a
  // comment has a statement, so it goes through the loop and comes out empty.
  if (proc.body.empty()) {
    body = text_of(source, proc.body_span);
  } else {
    // Each statement goes on its source line, so that Tcl reports the lines the author sees.
    std::size_t current = index.position(proc.body_span.start).line + 1;
    for (const Stmt& stmt : proc.body) {
      const auto* command = stmt.get<Stmt::Command>();
      if (command == nullptr) continue;
      const std::size_t line = index.position(command->span.start).line;
      if (line > current) {
        body.append(line - current, '\n');
        current = line;
      }
      std::string lowered = lower_command_with_putr_and_index(stmt, source, replacements, index);
      if (lowered.empty()) continue;
      body += lowered;
      body += '\n';
      current =
          line + static_cast<std::size_t>(std::count(lowered.begin(), lowered.end(), '\n')) + 1;
    }
  }

  // Without a parsed signature the argument list is copied from the source and no keyword handling
  // is added.
  if (!proc.signature) {
    return "proc " + proc_name + " {" + std::string(text_of(source, proc.args_span)) + "} {" +
           body + "}";
  }
  // The specification is a flat list of names and defaults, such as `x "" y 5`; it is empty for a
  // procedure without arguments.
  std::string spec;
  for (const ast::ProcArg& arg : proc.signature->args) {
    if (!spec.empty()) spec += ' ';
    spec += arg.name;
    spec += ' ';
    spec += default_of(arg);
  }
  return "proc " + proc_name + " {args} { ::trov::kwargs $args {" + spec + "}\n" + body + "}";
}

std::string lower_word_parts(const std::vector<WordPart>& parts, std::string_view source,
                             const ReplacementMap& replacements,
                             const line_index::LineIndex& index) {
  std::string out;
  for (const WordPart& part : parts) {
    if (const auto* literal = part.get<WordPart::Literal>()) {
      out += literal->text;
    } else if (const auto* var = part.get<WordPart::Var>()) {
      // The braces are kept as written, because in `${a}b` they mark where the name ends.
      out += var->braced ? "${" + var->name + "}" : "$" + var->name;
    } else if (const auto* sub = part.get<WordPart::Command>()) {
      out += '[';
      bool first = true;
      // Comments are dropped and the commands are joined by `; `, so a substitution spread over
      // several lines can come out on one.
      for (const Stmt& stmt : sub->script) {
        if (!stmt.is<Stmt::Command>()) continue;
        std::string lowered = lower_command_with_putr_and_index(stmt, source, replacements, index);
        if (is_blank(lowered)) continue;
        if (!first) out += "; ";
        out += lowered;
        first = false;
      }
      out += ']';
    } else if (const auto* escape = part.get<WordPart::Escape>()) {
      // The escape as written: the backslash and what followed it.
      out += '\\';
      out += text_of(source, Span{escape->span.start + 1, escape->span.end});
    }
  }
  return out;
}

ExternRewrite rewrite_externs(std::string_view text) {
  constexpr std::string_view kPrefix = "extern::";
  // ASCII only: a byte of a letter such as é neither blocks a match before the prefix nor
  // continues a name.
  const auto ident = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  std::string out;
  out.reserve(text.size());
  std::set<std::string> names;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t found = text.find(kPrefix, i);
    if (found == std::string_view::npos) break;
    out.append(text, i, found - i);
    i = found;
    // Looks at the original text, not at the output, so an earlier rewrite does not affect the
    // test.
    const bool starts_word = i == 0 || !ident(text[i - 1]);
    std::size_t end = i + kPrefix.size();
    if (starts_word && end < text.size()) {
      // The name runs over identifier characters and over `::` followed by one.
      for (;;) {
        while (end < text.size() && ident(text[end])) ++end;
        // The first condition demands a name before the `::`, so `extern::::a` is left alone. The
        // length test comes before the reads of the next three bytes. In `extern::a::` the last
        // `::` has no identifier after it and stays outside the name.
        if (end > i + kPrefix.size() && end + 2 < text.size() && text[end] == ':' &&
            text[end + 1] == ':' && ident(text[end + 2])) {
          end += 2;
          continue;
        }
        break;
      }
      if (end > i + kPrefix.size()) {
        const std::string_view name = text.substr(i + kPrefix.size(), end - i - kPrefix.size());
        out += "::";
        out += name;
        names.emplace(name);
        i = end;
        continue;
      }
    }
    // No rewrite happened, so one character is copied and the search resumes just after it. This
    // keeps the loop moving: for `myextern::x` the next search finds no further prefix, and the
    // remainder is appended below.
    out += text[i];
    ++i;
  }
  out.append(text.substr(std::min(i, text.size())));
  // The set has already sorted the names and removed repeats.
  return {std::move(out), std::vector<std::string>(names.begin(), names.end())};
}

}  // namespace trov_corla::lower
