#include "trov-core/declaring_words.hpp"

#include <string_view>

#include "platform/text/unicode.hpp"
#include "platform/vhdl/lexer.hpp"
#include "trov-core/names.hpp"

namespace trov_core {
namespace {

namespace vhdl = platform::vhdl;

// Whether `token` is a reserved word after which a design unit's name, or the name it completes,
// can stand.
bool declaring(const vhdl::Token& token) {
  if (token.kind != vhdl::TokenKind::Keyword) return false;
  switch (token.keyword) {
    case vhdl::Keyword::Entity:
    case vhdl::Keyword::Package:
    case vhdl::Keyword::Body:
    case vhdl::Keyword::Context:
    case vhdl::Keyword::Configuration:
    case vhdl::Keyword::Of:
      return true;
    default:
      return false;
  }
}

// The words of `text` that follow `entity`, `package`, `body`, `context`, `configuration` or `of`,
// as the lexer reads the text, in their compared form (`name_key`; an extended identifier as it
// stands): every name under which the text can declare a design unit, or complete one
// (`architecture a of e`, `configuration c of e`, `package body p`), is among them, with other
// words besides; nothing of a comment, string or tool directive is. Runs keep these words
// (`KeptWords`) under the tag `kDeclaringWordsScanner`: a change of what is noted here must change
// the tag, or a run would believe words an older scan noted.
constexpr std::string_view kDeclaringWordsScanner = "declaring words 4";

void declaring_words(std::string_view text, std::vector<std::string>& out) {
  std::vector<vhdl::Diagnostic> ignored;
  // Token by token: only the one before matters, and a file holding a large table is millions.
  vhdl::TokenReader reader(text, vhdl::Standard::Vhdl2008, ignored);
  bool after_declaring = false;
  for (vhdl::Token token = reader.next(); token.kind != vhdl::TokenKind::EndOfFile;
       token = reader.next()) {
    const bool was_after = after_declaring;
    after_declaring = declaring(token);
    if (!was_after) continue;
    const std::string_view word = text.substr(token.span.begin, token.span.end - token.span.begin);
    if (token.kind == vhdl::TokenKind::Identifier || token.kind == vhdl::TokenKind::Keyword) {
      out.push_back(name_key(word));
    } else if (token.kind == vhdl::TokenKind::ExtendedIdentifier) {
      out.emplace_back(word);
    }
  }
}

}  // namespace

const KeptWords::Scanner& declaring_words_scanner() {
  static const KeptWords::Scanner scanner{
      kDeclaringWordsScanner, [](std::string_view text, std::vector<std::string>& out) {
        if (platform::text::is_valid_utf8(text)) {
          declaring_words(text, out);
        } else {
          declaring_words(platform::text::latin1_to_utf8(text), out);
        }
        return true;
      }};
  return scanner;
}

std::optional<std::vector<std::string>> declaring_words_of(const std::filesystem::path& path,
                                                           KeptWords& kept) {
  return kept.words_of(path, declaring_words_scanner());
}

}  // namespace trov_core
