#include "trov-core/units.hpp"

#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/vhdl/lexer.hpp"
#include "trov-core/names.hpp"

namespace trov_core {
namespace {

namespace vhdl = platform::vhdl;
using vhdl::Delim;
using vhdl::Keyword;
using vhdl::TokenKind;

// A walk over one file's tokens. Declarations count only outside parentheses, so that interface
// packages of generic lists are not taken for design units; references count anywhere.
class Scanner {
 public:
  Scanner(std::string_view text, const std::vector<vhdl::Token>& tokens)
      : text_(text), tokens_(tokens) {}

  FileUnits run() {
    for (std::size_t i = 0; i + 1 < tokens_.size(); ++i) {
      // A context clause belongs to the unit declared right after it; a use clause anywhere else
      // (in a declarative part) to the unit it stands in.
      const bool context_item = in_context_item_ || keyword_at(i, Keyword::Library) ||
                                keyword_at(i, Keyword::Use) || keyword_at(i, Keyword::Context);
      step(i);
      if (!context_item && !pending_.empty()) {
        for (std::uint32_t reference : pending_) use(reference);
        pending_.clear();
      }
    }
    for (std::uint32_t reference : pending_) use(reference);
    // A component that a configuration specification binds (`for u : c use entity work.x`) is not
    // bound to the entity of its name.
    for (UnitName& reference : out_.references) {
      if (reference.kind == UnitKind::Entity && reference.library.empty() &&
          configured_.contains(name_key(reference.name))) {
        reference.bound_by_default = false;
      }
    }
    return std::move(out_);
  }

 private:
  const vhdl::Token& at(std::size_t i) const {
    return i < tokens_.size() ? tokens_[i] : tokens_.back();
  }
  // VHDL-2019's new reserved words are names a unit of VHDL-2008 may have.
  bool name_at(std::size_t i) const {
    const vhdl::Token& t = at(i);
    return t.kind == TokenKind::Identifier || t.kind == TokenKind::ExtendedIdentifier ||
           (t.kind == TokenKind::Keyword &&
            (t.keyword == Keyword::View || t.keyword == Keyword::Private));
  }
  bool keyword_at(std::size_t i, Keyword k) const {
    return at(i).kind == TokenKind::Keyword && at(i).keyword == k;
  }
  bool delim_at(std::size_t i, Delim d) const {
    return at(i).kind == TokenKind::Delimiter && at(i).delim == d;
  }
  std::string_view text_at(std::size_t i) const {
    const vhdl::Span& s = at(i).span;
    return text_.substr(s.begin, s.end - s.begin);
  }

  void declare(UnitKind kind, std::string_view name, std::string_view architecture = {},
               std::string_view of = {}) {
    out_.declared.push_back(UnitName{
        kind, std::string(name), std::string(architecture), std::string(of), {}, Need::Analysis});
    used_.clear();
    // The context clause just read is this unit's.
    for (std::uint32_t reference : pending_) use(reference);
    pending_.clear();
  }

  // Notes that the current unit makes the reference at `index`; inside a context item, the unit
  // that follows the clause does.
  void note_use(std::uint32_t index) {
    if (in_context_item_) {
      pending_.push_back(index);
    } else {
      use(index);
    }
  }
  void use(std::uint32_t index) {
    if (out_.declared.empty() || !used_.insert(index).second) return;
    out_.declared.back().uses.push_back(index);
  }

  // Records a reference once; a unit named both for analysis and as a component needs analysis.
  // Names are compared as VHDL compares them; `library` is already in its compared form. Only a
  // unit not seen before costs any copies.
  void refer(UnitKind kind, std::string_view library, std::string_view name, Need need,
             std::string_view architecture = {}, bool bound_by_default = false) {
    const std::size_t hash = reference_hash(kind, library, name, architecture);
    auto [first, last] = seen_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
      UnitName& earlier = out_.references[it->second];
      if (earlier.kind == kind && earlier.library == library && same_name(earlier.name, name) &&
          same_name(earlier.architecture, architecture)) {
        if (need == Need::Analysis) earlier.need = Need::Analysis;
        earlier.bound_by_default = earlier.bound_by_default || bound_by_default;
        note_use(static_cast<std::uint32_t>(it->second));
        return;
      }
    }
    const auto index = static_cast<std::uint32_t>(out_.references.size());
    seen_.emplace(hash, index);
    out_.references.push_back(UnitName{kind,
                                       std::string(name),
                                       std::string(architecture),
                                       {},
                                       std::string(library),
                                       need,
                                       {},
                                       false,
                                       bound_by_default});
    note_use(index);
  }

  static std::size_t reference_hash(UnitKind kind, std::string_view library, std::string_view name,
                                    std::string_view architecture) {
    const NameHash hash;
    std::size_t h = hash(name);
    h = h * 31 + hash(architecture);
    h = h * 31 + std::hash<std::string_view>{}(library);
    return h * 31 + static_cast<std::size_t>(kind);
  }

  // The library a name selects from, in its compared form, when it is `work` or one of the file's
  // library clauses; empty otherwise.
  std::string_view visible_library(std::string_view name) const {
    if (same_name(name, "work")) return "work";
    for (const std::string& library : out_.libraries) {
      if (same_name(name, library)) return library;
    }
    return {};
  }

  void step(std::size_t& i) {
    const vhdl::Token& t = at(i);
    if (t.kind == TokenKind::Delimiter) {
      if (t.delim == Delim::LParen) ++depth_;
      if (t.delim == Delim::RParen && depth_ > 0) --depth_;
      if (t.delim == Delim::Semicolon) {
        clause_ = Keyword::None;
        in_context_item_ = false;
      }
      return;
    }
    if (name_at(i)) {
      component_instance(i);
      selected_name(i);
      return;
    }
    if (t.kind != TokenKind::Keyword) return;
    switch (t.keyword) {
      case Keyword::Library:
        in_context_item_ = true;
        for (std::size_t j = i + 1; name_at(j); j += 2) {
          if (visible_library(text_at(j)).empty()) out_.libraries.push_back(name_key(text_at(j)));
          if (!delim_at(j + 1, Delim::Comma)) break;
        }
        return;
      case Keyword::Use:
      case Keyword::Context:
        if (t.keyword == Keyword::Context && name_at(i + 1) && keyword_at(i + 2, Keyword::Is)) {
          if (depth_ == 0) declare(UnitKind::Context, text_at(i + 1));
          return;
        }
        clause_ = t.keyword;
        in_context_item_ = true;
        return;
      case Keyword::Entity:
        if (depth_ == 0 && name_at(i + 1) && keyword_at(i + 2, Keyword::Is)) {
          declare(UnitKind::Entity, text_at(i + 1));
          return;
        }
        entity_made_visible(i);
        return;
      case Keyword::Package:
        if (depth_ == 0 && keyword_at(i + 1, Keyword::Body) && name_at(i + 2) &&
            keyword_at(i + 3, Keyword::Is)) {
          declare(UnitKind::PackageBody, text_at(i + 2));
          refer(UnitKind::Package, "work", text_at(i + 2), Need::Analysis);
        } else if (depth_ == 0 && name_at(i + 1) && keyword_at(i + 2, Keyword::Is)) {
          declare(UnitKind::Package, text_at(i + 1));
        }
        return;
      case Keyword::Architecture:
        if (depth_ == 0 && name_at(i + 1) && keyword_at(i + 2, Keyword::Of) && name_at(i + 3) &&
            keyword_at(i + 4, Keyword::Is)) {
          declare(UnitKind::Architecture, text_at(i + 3), text_at(i + 1));
          refer(UnitKind::Entity, "work", text_at(i + 3), Need::Analysis);
        }
        return;
      case Keyword::Configuration:
        if (depth_ == 0 && name_at(i + 1) && keyword_at(i + 2, Keyword::Of) && name_at(i + 3) &&
            keyword_at(i + 4, Keyword::Is)) {
          declare(UnitKind::Configuration, text_at(i + 1), {}, text_at(i + 3));
          refer(UnitKind::Entity, "work", text_at(i + 3), Need::Analysis);
          // The configuration's own frame: its first block configuration names an architecture
          // of this entity.
          frames_.assign(1, std::string(text_at(i + 3)));
          i += 4;
        }
        return;
      case Keyword::Component:
        if (name_at(i + 1)) refer(UnitKind::Entity, {}, text_at(i + 1), Need::Component);
        return;
      case Keyword::For:
        if (!frames_.empty()) {
          configuration_item(i);
        } else {
          configuration_specification(i);
        }
        return;
      case Keyword::Record:
        if (!keyword_at(i - 1, Keyword::End)) {
          ++records_;
        } else if (records_ > 0) {
          --records_;
        }
        return;
      case Keyword::Function:
      case Keyword::Procedure:
        // A subprogram instance (`function f is new g`) is complete.
        if (!(name_at(i + 1) && keyword_at(i + 2, Keyword::Is) &&
              keyword_at(i + 3, Keyword::New))) {
          package_needs_body();
        }
        return;
      case Keyword::Protected:
        if (!keyword_at(i - 1, Keyword::End) && !keyword_at(i + 1, Keyword::Body)) {
          package_needs_body();
        }
        return;
      case Keyword::Constant:
        if (deferred_constant(i)) package_needs_body();
        return;
      case Keyword::End:
        if (frames_.empty()) return;
        if (keyword_at(i + 1, Keyword::For)) {
          if (frames_.size() > 1) frames_.pop_back();
        } else if (frames_.size() == 1) {
          frames_.clear();  // the end of the configuration declaration
        }
        return;
      default:
        return;
    }
  }

  // `for` inside a configuration declaration: a block configuration (`for rtl`, `for gen(1)`)
  // or a component configuration (`for u1, u2 : comp`, `for all : comp`).
  void configuration_item(std::size_t i) {
    bool component =
        (name_at(i + 1) && (delim_at(i + 2, Delim::Colon) || delim_at(i + 2, Delim::Comma))) ||
        keyword_at(i + 1, Keyword::All) || keyword_at(i + 1, Keyword::Others);
    if (!component && name_at(i + 1) && !frames_.back().empty()) {
      // Analysis of the configuration needs that architecture of the entity in hand. Labels of
      // blocks and generate statements never name one of its architectures in practice.
      refer(UnitKind::Architecture, "work", frames_.back(), Need::Analysis, text_at(i + 1));
    }
    // What is bound inside is known once its binding indication names an entity.
    frames_.emplace_back();
  }

  // Inside a package declaration (outside parentheses, where interface subprograms and constants
  // of generic lists stand), a declaration that only a body completes.
  void package_needs_body() {
    if (depth_ != 0 || out_.declared.empty()) return;
    UnitName& unit = out_.declared.back();
    if (unit.kind == UnitKind::Package) unit.needs_body = true;
  }

  // `constant c : t;` without a value.
  bool deferred_constant(std::size_t i) const {
    if (depth_ != 0) return false;
    int depth = 0;
    for (std::size_t j = i + 1; j < tokens_.size(); ++j) {
      if (delim_at(j, Delim::LParen)) ++depth;
      if (delim_at(j, Delim::RParen)) --depth;
      if (depth != 0) continue;
      if (delim_at(j, Delim::VarAssign)) return false;
      if (delim_at(j, Delim::Semicolon)) return true;
    }
    return false;
  }

  // `u : c port map (...)`, `u : c generic map (...)`, `u : c;` or `u : component c ...` where a
  // statement starts: an instance of component `c`, bound unless configured otherwise to the
  // entity of that name. Record elements (`a : bit;`) are no instances.
  void component_instance(std::size_t i) {
    if (depth_ != 0 || records_ > 0 || !delim_at(i + 1, Delim::Colon)) return;
    if (!delim_at(i - 1, Delim::Semicolon) && !keyword_at(i - 1, Keyword::Begin) &&
        !keyword_at(i - 1, Keyword::Generate) && !delim_at(i - 1, Delim::Arrow)) {
      return;
    }
    const bool keyword = keyword_at(i + 2, Keyword::Component);
    const std::size_t name = keyword ? i + 3 : i + 2;
    if (!name_at(name)) return;
    if (!keyword && !keyword_at(name + 1, Keyword::Port) &&
        !keyword_at(name + 1, Keyword::Generic) && !delim_at(name + 1, Delim::Semicolon)) {
      return;
    }
    refer(UnitKind::Entity, {}, text_at(name), Need::Component, {}, true);
  }

  // Outside a configuration declaration, `for u1, u2 : c use ...` or `for all : c use ...`: a
  // configuration specification binding instances of component `c`.
  void configuration_specification(std::size_t i) {
    std::size_t j = i + 1;
    if (keyword_at(j, Keyword::All) || keyword_at(j, Keyword::Others)) {
      ++j;
    } else {
      while (name_at(j) && delim_at(j + 1, Delim::Comma)) j += 2;
      if (!name_at(j)) return;
      ++j;
    }
    if (delim_at(j, Delim::Colon) && name_at(j + 1) && keyword_at(j + 2, Keyword::Use)) {
      configured_.insert(name_key(text_at(j + 1)));
    }
  }

  // A name that starts a selected name `L.X...` with L `work` or a library of the file's clauses,
  // or, after `use L.all`, `X.Y...` with X a unit of L.
  void selected_name(std::size_t i) {
    if (!delim_at(i + 1, Delim::Dot) || delim_at(i - 1, Delim::Dot)) return;
    const std::string_view library = visible_library(text_at(i));
    if (library.empty()) {
      unit_made_visible(i);
      return;
    }
    if (keyword_at(i + 2, Keyword::All)) {
      if (clause_ == Keyword::Use) make_all_visible(library);
      return;
    }
    if (!name_at(i + 2)) return;
    const std::string_view unit = text_at(i + 2);
    const vhdl::Token& before = at(i - 1);
    Keyword previous = before.kind == TokenKind::Keyword ? before.keyword : Keyword::None;
    switch (previous) {
      case Keyword::Entity: {
        if (!frames_.empty()) frames_.back() = unit;
        // `entity work.e(rtl)`: that architecture is the one bound, at elaboration; without one,
        // whichever the library holds last.
        const bool named =
            delim_at(i + 3, Delim::LParen) && name_at(i + 4) && delim_at(i + 5, Delim::RParen);
        refer(UnitKind::Entity, library, unit, Need::Analysis, {}, !named);
        if (named) refer(UnitKind::Architecture, library, unit, Need::Component, text_at(i + 4));
        return;
      }
      case Keyword::Configuration:
        refer(UnitKind::Configuration, library, unit, Need::Analysis);
        return;
      case Keyword::New:
        // Instantiating a generic package needs its body too, where it has one (only outside
        // generic lists: an interface package is not instantiated there).
        if (depth_ == 0) refer(UnitKind::PackageBody, library, unit, Need::Analysis);
        refer(UnitKind::Package, library, unit, Need::Analysis);
        return;
      default:
        refer(clause_ == Keyword::Context ? UnitKind::Context : UnitKind::Package, library, unit,
              Need::Analysis);
        return;
    }
  }

  // `use L.all`: every primary unit of L is visible by its name alone from here on.
  void make_all_visible(std::string_view library) {
    for (const std::string& earlier : all_visible_) {
      if (earlier == library) return;
    }
    all_visible_.emplace_back(library);
    if (all_visible_.size() == 1) note_local_names();
  }

  // `X.Y`, `X.all` or `X."+"` where X, made visible by `use L.all`, names a package of L (a
  // selected name names nothing else that a file needs analysed first). A name the file declares
  // itself (a signal, port, constant, variable, label or alias) hides the unit of that name, so
  // `rec.field` of a local `rec` names no package.
  void unit_made_visible(std::size_t i) {
    // `std` is a library every file sees without a clause.
    if (all_visible_.empty() || local_names_.contains(text_at(i)) || same_name(text_at(i), "std")) {
      return;
    }
    const vhdl::Token& suffix = at(i + 2);
    if (!name_at(i + 2) && !keyword_at(i + 2, Keyword::All) &&
        suffix.kind != TokenKind::StringLiteral && suffix.kind != TokenKind::CharacterLiteral) {
      return;
    }
    for (const std::string& library : all_visible_) {
      refer(UnitKind::Package, library, text_at(i), Need::Analysis);
    }
  }

  // `label : entity e` and `use entity e` (a binding indication) with `e` visible by `use L.all`:
  // the entity of L, and the architecture it names, as `entity work.e(rtl)` would.
  void entity_made_visible(std::size_t i) {
    if (all_visible_.empty() || !name_at(i + 1) || delim_at(i + 2, Delim::Dot) ||
        !(delim_at(i - 1, Delim::Colon) || keyword_at(i - 1, Keyword::Use))) {
      return;
    }
    const std::string_view entity = text_at(i + 1);
    const bool named =
        delim_at(i + 2, Delim::LParen) && name_at(i + 3) && delim_at(i + 4, Delim::RParen);
    for (const std::string& library : all_visible_) {
      refer(UnitKind::Entity, library, entity, Need::Analysis, {}, !named);
      if (named) refer(UnitKind::Architecture, library, entity, Need::Component, text_at(i + 3));
    }
  }

  // The names the file declares with a colon (`a, b : bit`, `u1 : entity ...`) or as aliases,
  // looked for once, when a `use L.all` first makes units visible by their names alone.
  void note_local_names() {
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
      if (keyword_at(i, Keyword::Alias) && name_at(i + 1)) local_names_.emplace(text_at(i + 1));
      if (!delim_at(i, Delim::Colon)) continue;
      for (std::size_t j = i; j >= 1 && name_at(j - 1); j -= 2) {
        local_names_.emplace(text_at(j - 1));
        if (j < 2 || !delim_at(j - 2, Delim::Comma)) break;
      }
    }
  }

  std::string_view text_;
  const std::vector<vhdl::Token>& tokens_;
  FileUnits out_;
  std::unordered_multimap<std::size_t, std::size_t> seen_;  // reference hash -> index
  int depth_ = 0;
  Keyword clause_ = Keyword::None;  // the use or context clause being read
  bool in_context_item_ = false;    // inside a library, use or context clause
  // References of context clauses not yet given to a unit, and the references the current unit
  // was given.
  std::vector<std::uint32_t> pending_;
  std::unordered_set<std::uint32_t> used_;
  // Inside a configuration declaration: for each open block or component configuration, the
  // entity its nested block configurations belong to (empty: not known).
  std::vector<std::string> frames_;
  // The libraries `use L.all` made wholly visible (compared form), and the names declared in the
  // file that hide their units.
  std::vector<std::string> all_visible_;
  NameSet local_names_;
  int records_ = 0;  // record type definitions open
  // Components a configuration specification of the file binds, in their compared form.
  std::unordered_set<std::string> configured_;
};

}  // namespace

std::string unit_key(UnitKind kind, std::string_view name, std::string_view architecture) {
  std::string key(1, static_cast<char>('0' + static_cast<int>(kind)));
  key += name_key(name);
  if (kind == UnitKind::Architecture) {
    key += '\0';
    key += name_key(architecture);
  }
  return key;
}

std::string library_key(UnitKind kind, std::string_view name, std::string_view architecture) {
  switch (kind) {
    case UnitKind::PackageBody:
    case UnitKind::Architecture:
      return unit_key(kind, name, architecture);
    default:
      return unit_key(UnitKind::Package, name);
  }
}

FileUnits scan_units(std::string_view text, const std::vector<vhdl::Token>& tokens) {
  if (tokens.empty()) return {};
  return Scanner(text, tokens).run();
}

FileUnits scan_units(std::string_view text) {
  std::vector<vhdl::Diagnostic> ignored;  // what does not lex is simply not a name
  return scan_units(text, vhdl::tokenize(text, vhdl::Standard::Vhdl2008, ignored));
}

}  // namespace trov_core
