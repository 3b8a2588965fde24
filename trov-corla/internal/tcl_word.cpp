// File: trov-corla/internal/tcl_word.cpp
#include "trov-corla/internal/tcl_word.hpp"

namespace trov_corla::internal {

namespace {

// Picks the lightest quoting that carries a text into Tcl source unchanged. `tcl_word` and
// `tcl_list_element` return plain text as it is, then try enclosing forms, and fall back to
// `backslashed`, which can write what the others refuse. `tcl_quoted_text` stands apart: it only
// escapes, and its caller supplies the double quotes.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool needs_quoting(std::string_view text) {
  // An empty text would vanish between its neighbours, and a leading `#` could start a comment
  // where a command is expected.
  if (text.empty() || text.front() == '#') return true;
  for (char c : text) {
    if (is_space(c)) return true;
    switch (c) {
      case '{':
      case '}':
      case '[':
      case ']':
      case '$':
      case '\\':
      case '"':
      case ';':
        return true;
      default:
        break;
    }
  }
  return false;
}

// Braces keep a text unchanged when its braces nest properly and it has no backslash (a backslash
// before a line feed or a brace is interpreted even inside braces). Line breaks are refused too:
// generated code keeps the source's line numbers.
bool braceable(std::string_view text) {
  int depth = 0;
  for (char c : text) {
    if (c == '\\' || c == '\n' || c == '\r') return false;
    if (c == '{') ++depth;
    // Checked at each closing brace, since `}{` ends at depth 0 but would close the outer brace
    // early.
    if (c == '}' && --depth < 0) return false;
  }
  return depth == 0;
}

std::string backslashed(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        // Skips the append below: a backslash before a real line feed would be read by Tcl as a
        // line continuation, so only the letter form is written.
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case ' ':
      case '{':
      case '}':
      case '[':
      case ']':
      case '$':
      case '\\':
      case '"':
      case ';':
      case '#':
        out += '\\';
        break;
      default:
        break;
    }
    out += c;
  }
  return out;
}

}  // namespace

bool quotable_element(std::string_view text) {
  for (char c : text) {
    if (c == '{' || c == '}' || c == '\\' || c == '"' || c == '\n' || c == '\r') return false;
  }
  return true;
}

std::string tcl_word(std::string_view text) {
  if (!needs_quoting(text)) return std::string(text);
  // `a b` becomes `{a b}` and the empty text `{}`, while `a}b` fails the test and ends up as
  // `a\}b`.
  if (braceable(text)) return "{" + std::string(text) + "}";
  return backslashed(text);
}

std::string tcl_list_element(std::string_view text) {
  if (!needs_quoting(text)) return std::string(text);
  if (quotable_element(text)) return "\"" + std::string(text) + "\"";
  // Reached when the text holds a brace, backslash, double quote or line break; `a"b` becomes
  // `{a"b}`.
  if (braceable(text)) return "{" + std::string(text) + "}";
  return backslashed(text);
}

// Escapes in one pass, so added backslashes are not escaped again: `$a\` becomes `\$a\\`.
std::string tcl_quoted_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\\':
      case '$':
      case '[':
      case ']':
      case '"':
        out += '\\';
        break;
      default:
        break;
    }
    out += c;
  }
  return out;
}

}  // namespace trov_corla::internal
