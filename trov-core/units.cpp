#include "trov-core/units.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/vhdl/lexer.hpp"
#include "platform/vhdl/parser.hpp"
#include "trov-core/names.hpp"

namespace trov_core {
namespace {

namespace vhdl = platform::vhdl;
using vhdl::Delim;
using vhdl::Keyword;
using vhdl::TokenKind;

// The simple name a name ends in: `c` of `work.pkg.c`, `gen` of `gen(1)`.
const std::string& last_designator(const vhdl::Name& name) {
  const vhdl::Name* n = &name;
  while ((n->kind == vhdl::Name::Kind::CallOrIndex || n->kind == vhdl::Name::Kind::Slice ||
          n->kind == vhdl::Name::Kind::All) &&
         n->prefix) {
    n = n->prefix.get();
  }
  return n->designator.text;
}

// The entity an architecture or a configuration is of: an identifier, or none (`of work.e` or
// `of 'x'` is no header VHDL knows).
std::string simple_name(const std::optional<vhdl::Name>& name) {
  if (!name || name->kind != vhdl::Name::Kind::Simple ||
      name->designator.kind != vhdl::DesignatorKind::Identifier) {
    return {};
  }
  return name->designator.text;
}

// A package declaration wants a body: it declares a subprogram, a deferred constant, a protected
// type, or a nested package that wants one (whose body the package's body holds).
bool wants_body(const std::vector<vhdl::Declaration>& declarations) {
  for (const vhdl::Declaration& declaration : declarations) {
    const auto& node = declaration.node;
    if (std::holds_alternative<vhdl::SubprogramDeclaration>(node)) return true;
    if (const auto* object = std::get_if<vhdl::ObjectDeclaration>(&node);
        object != nullptr && object->object_class == vhdl::ObjectClass::Constant &&
        !object->initial_value) {
      return true;
    }
    if (const auto* type = std::get_if<vhdl::TypeDeclaration>(&node);
        type != nullptr && type->definition.kind == vhdl::TypeDefinition::Kind::Protected) {
      return true;
    }
    if (const auto* nested = std::get_if<vhdl::PackageDeclaration>(&node);
        nested != nullptr && nested->kind == vhdl::PackageDeclaration::Kind::Package &&
        wants_body(nested->declarations)) {
      return true;
    }
  }
  return false;
}

// The components a declarative part declares itself, as written.
std::vector<std::string> components_of(const std::vector<vhdl::Declaration>& declarations) {
  std::vector<std::string> out;
  for (const vhdl::Declaration& declaration : declarations) {
    if (const auto* c = std::get_if<vhdl::ComponentDeclaration>(&declaration.node)) {
      out.push_back(c->identifier.text);
    }
  }
  return out;
}

// One design unit of the tree the scan keeps: its place in `FileUnits::declared`, its bytes (its
// context clause included), and the earlier unit of the file it is a secondary unit of.
struct Unit {
  const vhdl::DesignUnit* tree = nullptr;
  std::size_t declared = 0;
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  std::optional<std::size_t> primary;  // an index into the scan's units
};

// A reference the file's structure makes rather than a selected name: a body's package, an
// architecture's or a configuration's entity, the architecture a block configuration names. Made
// where it stands among the names the tokens give, so that each unit's references keep the order
// of the text.
struct StructuralReference {
  std::uint32_t position = 0;
  std::size_t unit = 0;  // an index into the scan's units
  // Block configurations: the block configuration, and the binding indication naming its
  // entity (none: the configuration's own entity).
  const vhdl::BlockConfiguration* block = nullptr;
  const vhdl::EntityAspect* aspect = nullptr;
};

// One file's units: declared ones from the syntax tree, references from the tokens (a selected
// name can stand in any expression, which the tree skips), each token belonging to the unit of
// the tree whose bytes hold it. Declarations count only outside parentheses, so that interface
// packages of generic lists are not taken for design units; references count anywhere.
class Scanner {
 public:
  Scanner(std::string_view text, const std::vector<vhdl::Token>& tokens,
          const vhdl::DesignFile& design)
      : text_(text), tokens_(tokens), design_(design) {}

  FileUnits run() {
    if (!design_.unread.empty()) out_.unread_line = design_.unread.front().line;
    declare_units();
    walk_tokens();
    for (std::size_t u = 0; u < units_.size(); ++u) {
      DeclaredUnit& unit = out_.declared[units_[u].declared];
      unit.all_visible = std::move(visible_of_[u]);
      const vhdl::DesignUnit& tree = *units_[u].tree;
      if (tree.kind == vhdl::UnitKind::Architecture) {
        std::vector<const std::vector<vhdl::Declaration>*> regions{&tree.declarations};
        region_instances(tree.statements, regions, unit);
      }
      if (tree.kind == vhdl::UnitKind::Configuration && tree.block_configuration) {
        unit.blocks.emplace_back();
        unit.blocks[0].architecture = last_designator(tree.block_configuration->block);
        fill_block(tree.block_configuration->items, 0, unit);
      }
    }
    return std::move(out_);
  }

 private:
  // ---- the units the tree declares ------------------------------------------------------------

  void declare_units() {
    for (const vhdl::DesignUnit& tree : design_.units) {
      DeclaredUnit unit;
      unit.name = tree.identifier.text;
      switch (tree.kind) {
        case vhdl::UnitKind::Entity:
          unit.kind = UnitKind::Entity;
          unit.components = components_of(tree.declarations);
          break;
        case vhdl::UnitKind::Architecture:
          unit.kind = UnitKind::Architecture;
          unit.architecture = tree.identifier.text;
          unit.name = simple_name(tree.of_name);
          unit.components = components_of(tree.declarations);
          if (unit.architecture.empty()) continue;
          break;
        case vhdl::UnitKind::Package:
          unit.kind = UnitKind::Package;
          unit.needs_body = wants_body(tree.declarations);
          unit.components = components_of(tree.declarations);
          break;
        case vhdl::UnitKind::PackageInstance:
          unit.kind = UnitKind::Package;
          break;
        case vhdl::UnitKind::PackageBody:
          unit.kind = UnitKind::PackageBody;
          break;
        case vhdl::UnitKind::Configuration:
          unit.kind = UnitKind::Configuration;
          unit.of = simple_name(tree.of_name);
          if (unit.of.empty()) continue;
          break;
        case vhdl::UnitKind::Context:
          unit.kind = UnitKind::Context;
          break;
      }
      if (unit.name.empty()) continue;  // a header the parser could not read declares nothing
      Unit entry{&tree, out_.declared.size(), tree.span.begin, tree.span.end, std::nullopt};
      // A secondary unit sees what its primary unit's context clause and declarations make
      // visible, where the file declares that primary unit before it.
      if (unit.kind == UnitKind::Architecture || unit.kind == UnitKind::PackageBody) {
        const UnitKind primary =
            unit.kind == UnitKind::Architecture ? UnitKind::Entity : UnitKind::Package;
        for (std::size_t u = units_.size(); u-- > 0;) {
          const DeclaredUnit& earlier = out_.declared[units_[u].declared];
          if (earlier.kind == primary && same_name(earlier.name, unit.name)) {
            entry.primary = u;
            break;
          }
        }
      }
      note_structural_references(tree, units_.size());
      units_.push_back(entry);
      out_.declared.push_back(std::move(unit));
    }
    visible_of_.resize(units_.size());
    std::stable_sort(structural_.begin(), structural_.end(),
                     [](const StructuralReference& a, const StructuralReference& b) {
                       return a.position < b.position;
                     });
  }

  void note_structural_references(const vhdl::DesignUnit& tree, std::size_t unit) {
    switch (tree.kind) {
      case vhdl::UnitKind::PackageBody:
        structural_.push_back({tree.identifier.span.begin, unit, nullptr, nullptr});
        return;
      case vhdl::UnitKind::Architecture:
        structural_.push_back({tree.of_name->span.begin, unit, nullptr, nullptr});
        return;
      case vhdl::UnitKind::Configuration:
        structural_.push_back({tree.of_name->span.begin, unit, nullptr, nullptr});
        if (tree.block_configuration) {
          const vhdl::BlockConfiguration& outermost = *tree.block_configuration;
          structural_.push_back({outermost.span.begin, unit, &outermost, nullptr});
          note_nested_blocks(outermost, unit);
        }
        return;
      default:
        return;
    }
  }

  // The block configurations nested in component configurations: each names an architecture of
  // the entity its component configuration binds. Those of blocks and generate statements name
  // none.
  void note_nested_blocks(const vhdl::BlockConfiguration& block, std::size_t unit) {
    for (const vhdl::ConfigurationItem& item : block.items) {
      if (const auto* nested = std::get_if<vhdl::BlockConfiguration>(&item.node)) {
        note_nested_blocks(*nested, unit);
        continue;
      }
      const auto& component = std::get<vhdl::ComponentConfiguration>(item.node);
      if (!component.block) continue;
      const vhdl::EntityAspect* aspect =
          component.binding && component.binding->aspect ? &*component.binding->aspect : nullptr;
      if (aspect != nullptr && aspect->kind == vhdl::EntityAspect::Kind::Entity) {
        structural_.push_back({component.block->span.begin, unit, component.block.get(), aspect});
      }
      note_nested_blocks(*component.block, unit);
    }
  }

  // Makes the structural references that stand before `position`.
  void structural_references_before(std::uint32_t position) {
    while (next_structural_ < structural_.size() &&
           structural_[next_structural_].position <= position) {
      const StructuralReference& r = structural_[next_structural_++];
      enter(r.unit);
      const vhdl::DesignUnit& tree = *units_[r.unit].tree;
      const DeclaredUnit& unit = out_.declared[units_[r.unit].declared];
      if (r.block == nullptr) {
        if (tree.kind == vhdl::UnitKind::PackageBody) {
          refer(UnitKind::Package, "work", unit.name);
        } else {
          refer(UnitKind::Entity, "work",
                tree.kind == vhdl::UnitKind::Configuration ? unit.of : unit.name);
        }
        continue;
      }
      // Analysing the configuration needs the architecture a block configuration names.
      const std::string& architecture = last_designator(r.block->block);
      if (architecture.empty()) continue;
      if (r.aspect == nullptr) {
        refer(UnitKind::Architecture, "work", unit.of, architecture);
        continue;
      }
      const Binding bound = binding_of(*r.aspect, visible_);
      if (bound.name.empty() || !visible_library(bound.library)) continue;
      refer(UnitKind::Architecture, visible_library_key(bound.library), bound.name, architecture);
    }
  }

  // ---- the tokens ---------------------------------------------------------------------------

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

  void walk_tokens() {
    // Where the next structural reference stands, and the bytes in which the unit the walk is in
    // (or the gap before the next unit) goes on: most tokens cross neither.
    std::uint32_t next_structural = structural_.empty() ? UINT32_MAX : structural_[0].position;
    std::uint32_t region_begin = 0;
    std::uint32_t region_end = 0;
    for (std::size_t i = 0; i + 1 < tokens_.size(); ++i) {
      const std::uint32_t position = tokens_[i].span.begin;
      if (position >= next_structural) {
        structural_references_before(position);
        next_structural = next_structural_ < structural_.size()
                              ? structural_[next_structural_].position
                              : UINT32_MAX;
      }
      if (position < region_begin || position >= region_end) {
        // The unit whose bytes hold the token, if any.
        while (next_unit_ < units_.size() && units_[next_unit_].end <= position) ++next_unit_;
        if (next_unit_ < units_.size() && units_[next_unit_].begin <= position) {
          enter(next_unit_);
          region_begin = units_[next_unit_].begin;
          region_end = units_[next_unit_].end;
        } else {
          leave();
          region_begin = position;
          region_end = next_unit_ < units_.size() ? units_[next_unit_].begin : UINT32_MAX;
        }
      }
      step(i);
    }
    structural_references_before(UINT32_MAX);
    leave();
  }

  // The token walk is inside unit `u` from here on. On entering it, its primary unit's visible
  // libraries are its own.
  void enter(std::size_t u) {
    if (current_ == u) return;
    leave();
    current_ = u;
    used_.clear();
    if (auto primary = units_[u].primary) visible_ = visible_of_[*primary];
  }
  void leave() {
    if (current_) visible_of_[*current_] = visible_;
    current_.reset();
    visible_.clear();
  }

  void step(std::size_t i) {
    const vhdl::Token& t = at(i);
    if (t.kind == TokenKind::Delimiter) {
      if (t.delim == Delim::LParen) ++depth_;
      if (t.delim == Delim::RParen && depth_ > 0) --depth_;
      if (t.delim == Delim::Semicolon) clause_ = Keyword::None;
      return;
    }
    if (name_at(i)) {
      selected_name(i);
      return;
    }
    if (t.kind != TokenKind::Keyword) return;
    switch (t.keyword) {
      case Keyword::Library:
        for (std::size_t j = i + 1; name_at(j); j += 2) {
          if (!visible_library(text_at(j))) out_.libraries.push_back(name_key(text_at(j)));
          if (!delim_at(j + 1, Delim::Comma)) break;
        }
        return;
      case Keyword::Use:
      case Keyword::Context:
        // `context c is` declares a context; `context work.c;` is a clause.
        if (t.keyword == Keyword::Context && name_at(i + 1) && keyword_at(i + 2, Keyword::Is)) {
          return;
        }
        clause_ = t.keyword;
        return;
      case Keyword::Entity:
        if (!(name_at(i + 1) && keyword_at(i + 2, Keyword::Is))) entity_made_visible(i);
        return;
      default:
        return;
    }
  }

  // ---- references ---------------------------------------------------------------------------

  // Notes that the current unit makes the reference at `index`.
  void use(std::uint32_t index) {
    if (!current_ || !used_.insert(index).second) return;
    out_.declared[units_[*current_].declared].uses.push_back(index);
  }

  // Records a reference once. Names are compared as VHDL compares them; `library` is already in
  // its compared form. Only a unit not seen before costs any copies.
  void refer(UnitKind kind, std::string_view library, std::string_view name,
             std::string_view architecture = {}) {
    const std::size_t hash = reference_hash(kind, library, name, architecture);
    auto [first, last] = seen_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
      const UnitName& earlier = out_.references[it->second];
      if (earlier.kind == kind && earlier.library == library && same_name(earlier.name, name) &&
          same_name(earlier.architecture, architecture)) {
        use(static_cast<std::uint32_t>(it->second));
        return;
      }
    }
    const auto index = static_cast<std::uint32_t>(out_.references.size());
    seen_.emplace(hash, index);
    out_.references.push_back(UnitName{
        kind, std::string(name), std::string(architecture), {}, std::string(library), {}, false});
    use(index);
  }

  static std::size_t reference_hash(UnitKind kind, std::string_view library, std::string_view name,
                                    std::string_view architecture) {
    const NameHash hash;
    std::size_t h = hash(name);
    h = h * 31 + hash(architecture);
    h = h * 31 + std::hash<std::string_view>{}(library);
    return h * 31 + static_cast<std::size_t>(kind);
  }

  // Whether a name selects from a library the file can name: `work` or one of its library
  // clauses.
  bool visible_library(std::string_view name) const { return !visible_library_key(name).empty(); }
  // That library in its compared form; empty for another name.
  std::string_view visible_library_key(std::string_view name) const {
    if (same_name(name, "work")) return "work";
    for (const std::string& library : out_.libraries) {
      if (same_name(name, library)) return library;
    }
    return {};
  }

  // A name that starts a selected name `L.X...` with L `work` or a library of the file's clauses,
  // or, after `use L.all`, `X.Y...` with X a unit of L.
  void selected_name(std::size_t i) {
    if (!delim_at(i + 1, Delim::Dot) || delim_at(i - 1, Delim::Dot)) return;
    const std::string_view library = visible_library_key(text_at(i));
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
    const Keyword previous = before.kind == TokenKind::Keyword ? before.keyword : Keyword::None;
    switch (previous) {
      case Keyword::Entity:
        // `entity work.e(rtl)`: the entity is analysed against; its architecture is bound only
        // at elaboration (`Instance::binding`).
        refer(UnitKind::Entity, library, unit);
        return;
      case Keyword::Configuration:
        refer(UnitKind::Configuration, library, unit);
        return;
      case Keyword::New:
        // Instantiating a generic package needs its body too, where it has one (only outside
        // generic lists: an interface package is not instantiated there).
        if (depth_ == 0) refer(UnitKind::PackageBody, library, unit);
        refer(UnitKind::Package, library, unit);
        return;
      default:
        refer(clause_ == Keyword::Context ? UnitKind::Context : UnitKind::Package, library, unit);
        return;
    }
  }

  // `use L.all`: every primary unit of L is visible by its name alone from here on, in the unit.
  void make_all_visible(std::string_view library) {
    if (std::find(visible_.begin(), visible_.end(), library) == visible_.end()) {
      visible_.emplace_back(library);
    }
    if (!local_names_noted_) note_local_names();
  }

  // `X.Y`, `X.all` or `X."+"` where X, made visible by `use L.all`, names a package of L (a
  // selected name names nothing else that a file needs analysed first). A name the file declares
  // itself (a signal, port, constant, variable, label or alias) hides the unit of that name, so
  // `rec.field` of a local `rec` names no package.
  void unit_made_visible(std::size_t i) {
    // `std` is a library every file sees without a clause.
    if (visible_.empty() || local_names_.contains(text_at(i)) || same_name(text_at(i), "std")) {
      return;
    }
    const vhdl::Token& suffix = at(i + 2);
    if (!name_at(i + 2) && !keyword_at(i + 2, Keyword::All) &&
        suffix.kind != TokenKind::StringLiteral && suffix.kind != TokenKind::CharacterLiteral) {
      return;
    }
    for (const std::string& library : visible_) {
      refer(UnitKind::Package, library, text_at(i));
    }
  }

  // `label : entity e` and `use entity e` (a binding indication) with `e` visible by `use L.all`:
  // the entity of L, as `entity work.e` would.
  void entity_made_visible(std::size_t i) {
    if (visible_.empty() || !name_at(i + 1) || delim_at(i + 2, Delim::Dot) ||
        !(delim_at(i - 1, Delim::Colon) || keyword_at(i - 1, Keyword::Use))) {
      return;
    }
    for (const std::string& library : visible_) {
      refer(UnitKind::Entity, library, text_at(i + 1));
    }
  }

  // The names the file declares with a colon (`a, b : bit`, `u1 : entity ...`) or as aliases,
  // looked for once, when a `use L.all` first makes units visible by their names alone.
  void note_local_names() {
    local_names_noted_ = true;
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
      if (keyword_at(i, Keyword::Alias) && name_at(i + 1)) local_names_.emplace(text_at(i + 1));
      if (!delim_at(i, Delim::Colon)) continue;
      for (std::size_t j = i; j >= 1 && name_at(j - 1); j -= 2) {
        local_names_.emplace(text_at(j - 1));
        if (j < 2 || !delim_at(j - 2, Delim::Comma)) break;
      }
    }
  }

  // ---- what elaboration binds ---------------------------------------------------------------

  // What an entity aspect binds, for a unit that makes the libraries `visible` wholly visible.
  static Binding binding_of(const vhdl::EntityAspect& aspect,
                            const std::vector<std::string>& visible) {
    if (aspect.kind == vhdl::EntityAspect::Kind::Open) return Binding{.kind = Binding::Kind::Open};
    return unit_binding(aspect.kind == vhdl::EntityAspect::Kind::Entity
                            ? Binding::Kind::Entity
                            : Binding::Kind::Configuration,
                        aspect.unit, aspect.architecture, visible);
  }

  // The entity (with its architecture, where one is named) or configuration `name` binds.
  static Binding unit_binding(Binding::Kind kind, const vhdl::Name& name,
                              const std::optional<vhdl::Identifier>& architecture,
                              const std::vector<std::string>& visible) {
    Binding out;
    out.kind = kind;
    if (architecture) out.architecture = architecture->text;
    unit_of(name, visible, out);
    return out;
  }

  // The library and name of the unit `name` selects (`L.u`), or that `u` alone names through a
  // `use L.all` (`work` first where several are).
  static void unit_of(const vhdl::Name& name, const std::vector<std::string>& visible,
                      Binding& out) {
    out.name = name.designator.text;
    if (name.kind == vhdl::Name::Kind::Selected && name.prefix &&
        name.prefix->kind == vhdl::Name::Kind::Simple) {
      out.library = name_key(name.prefix->designator.text);
      return;
    }
    if (name.kind != vhdl::Name::Kind::Simple) {
      out.name = last_designator(name);
      return;
    }
    if (std::find(visible.begin(), visible.end(), "work") != visible.end()) {
      out.library = "work";
    } else if (!visible.empty()) {
      out.library = visible.front();
    }
  }

  // The instances of one region's statement part, those of its blocks and generate statements
  // after each; the region's configuration specifications bind its own instances.
  void region_instances(const std::vector<vhdl::ConcurrentStatement>& statements,
                        std::vector<const std::vector<vhdl::Declaration>*>& regions,
                        DeclaredUnit& unit) {
    std::vector<std::size_t> own;
    for (const vhdl::ConcurrentStatement& statement : statements) {
      if (const auto* inst = std::get_if<vhdl::Instantiation>(&statement.node)) {
        own.push_back(unit.instances.size());
        unit.instances.push_back(instance_of(*inst, regions, unit));
      } else if (const auto* block = std::get_if<vhdl::BlockStatement>(&statement.node)) {
        regions.push_back(&block->declarations);
        region_instances(block->statements, regions, unit);
        regions.pop_back();
      } else if (const auto* generate = std::get_if<vhdl::GenerateStatement>(&statement.node)) {
        for (const vhdl::GenerateBody& body : generate->bodies) {
          regions.push_back(&body.declarations);
          region_instances(body.statements, regions, unit);
          regions.pop_back();
        }
      }
    }
    apply_specifications(*regions.back(), own, unit);
  }

  static Instance instance_of(const vhdl::Instantiation& inst,
                              const std::vector<const std::vector<vhdl::Declaration>*>& regions,
                              const DeclaredUnit& unit) {
    Instance out;
    out.label = inst.label.text;
    switch (inst.kind) {
      case vhdl::Instantiation::Kind::Entity:
        out.binding =
            unit_binding(Binding::Kind::Entity, inst.unit, inst.architecture, unit.all_visible);
        return out;
      case vhdl::Instantiation::Kind::Configuration:
        out.binding = unit_binding(Binding::Kind::Configuration, inst.unit, {}, unit.all_visible);
        return out;
      case vhdl::Instantiation::Kind::Component:
        break;
    }
    out.component = last_designator(inst.unit);
    out.maybe_call = !inst.component_word && !inst.mapped;
    for (const std::vector<vhdl::Declaration>* region : regions) {
      for (const vhdl::Declaration& declaration : *region) {
        const auto* c = std::get_if<vhdl::ComponentDeclaration>(&declaration.node);
        if (c != nullptr && same_name(c->identifier.text, out.component)) out.declared_here = true;
      }
    }
    return out;
  }

  // Binds the component instances `own` of a region's statement part by the configuration
  // specifications of its declarative part: one naming the instance's label first, then one for
  // `all`, then one for `others` (which so takes the instances no specification names by label).
  static void apply_specifications(const std::vector<vhdl::Declaration>& declarations,
                                   const std::vector<std::size_t>& own, DeclaredUnit& unit) {
    std::vector<const vhdl::ConfigurationSpecification*> specifications;
    for (const vhdl::Declaration& declaration : declarations) {
      if (const auto* s = std::get_if<vhdl::ConfigurationSpecification>(&declaration.node)) {
        specifications.push_back(s);
      }
    }
    if (specifications.empty()) return;
    using SpecKind = vhdl::ComponentSpecification::Kind;
    for (std::size_t index : own) {
      Instance& instance = unit.instances[index];
      if (instance.component.empty()) continue;
      auto applies = [&](const vhdl::ConfigurationSpecification* s, SpecKind kind) {
        const vhdl::ComponentSpecification& spec = s->specification;
        return spec.kind == kind &&
               same_name(last_designator(spec.component), instance.component) &&
               (kind != SpecKind::Labels ||
                std::any_of(spec.labels.begin(), spec.labels.end(), [&](const auto& label) {
                  return same_name(label.text, instance.label);
                }));
      };
      for (SpecKind kind : {SpecKind::Labels, SpecKind::All, SpecKind::Others}) {
        auto chosen = std::find_if(specifications.begin(), specifications.end(),
                                   [&](const auto* s) { return applies(s, kind); });
        if (chosen == specifications.end()) continue;
        if ((*chosen)->binding.aspect) {
          instance.binding = binding_of(*(*chosen)->binding.aspect, unit.all_visible);
        }
        break;
      }
    }
  }

  // The component configurations of `items` into `unit.blocks[target]`, those of block
  // configurations of blocks and generate statements taken in; a block configuration nested in a
  // component configuration gets an entry of its own.
  void fill_block(const std::vector<vhdl::ConfigurationItem>& items, std::size_t target,
                  DeclaredUnit& unit) {
    for (const vhdl::ConfigurationItem& item : items) {
      if (const auto* nested = std::get_if<vhdl::BlockConfiguration>(&item.node)) {
        fill_block(nested->items, target, unit);
        continue;
      }
      const auto& component = std::get<vhdl::ComponentConfiguration>(item.node);
      ComponentConfiguration out;
      const vhdl::ComponentSpecification& spec = component.specification;
      for (const vhdl::Identifier& label : spec.labels) out.labels.push_back(label.text);
      out.others = spec.kind == vhdl::ComponentSpecification::Kind::Others;
      out.component = last_designator(spec.component);
      if (component.binding && component.binding->aspect) {
        out.binding = binding_of(*component.binding->aspect, unit.all_visible);
      }
      if (component.block) {
        out.block = static_cast<std::int32_t>(unit.blocks.size());
        unit.blocks.emplace_back();
        unit.blocks.back().architecture = last_designator(component.block->block);
        fill_block(component.block->items, static_cast<std::size_t>(out.block), unit);
      }
      unit.blocks[target].components.push_back(std::move(out));
    }
  }

  std::string_view text_;
  const std::vector<vhdl::Token>& tokens_;
  const vhdl::DesignFile& design_;
  FileUnits out_;
  std::vector<Unit> units_;
  std::vector<StructuralReference> structural_;
  std::size_t next_structural_ = 0;
  std::unordered_multimap<std::size_t, std::size_t> seen_;  // reference hash -> index
  int depth_ = 0;
  Keyword clause_ = Keyword::None;  // the use or context clause being read
  // The unit the walk is in, the first unit it has not left behind, and the references the
  // current unit made.
  std::optional<std::size_t> current_;
  std::size_t next_unit_ = 0;
  std::unordered_set<std::uint32_t> used_;
  // The libraries `use L.all` made wholly visible (compared form) in the current unit, and in each
  // unit once left; the names declared in the file that hide their units.
  std::vector<std::string> visible_;
  std::vector<std::vector<std::string>> visible_of_;
  bool local_names_noted_ = false;
  NameSet local_names_;
};

// Whether `tokens` were made with VHDL-2019's reserved words, which the scan reads as names.
bool has_vhdl2019_words(const std::vector<vhdl::Token>& tokens) {
  return std::any_of(tokens.begin(), tokens.end(), [](const vhdl::Token& t) {
    return t.kind == TokenKind::Keyword &&
           (t.keyword == Keyword::View || t.keyword == Keyword::Private);
  });
}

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

bool names_an_instance(const Instance& instance) {
  return !instance.maybe_call || instance.declared_here;
}

FileUnits scan_units(std::string_view text, const std::vector<vhdl::Token>& tokens,
                     const vhdl::DesignFile& design) {
  if (tokens.empty()) return {};
  return Scanner(text, tokens, design).run();
}

FileUnits scan_units(std::string_view text, const std::vector<vhdl::Token>& tokens) {
  if (tokens.empty()) return {};
  if (has_vhdl2019_words(tokens)) return scan_units(text);
  std::vector<vhdl::Diagnostic> ignored;  // what does not parse is simply not a unit
  const vhdl::DesignFile design = vhdl::parse_design_tokens(text, tokens, vhdl::Standard::Vhdl2008,
                                                            ignored, vhdl::DeclaredValues::Shape);
  return scan_units(text, tokens, design);
}

FileUnits scan_units(std::string_view text) {
  std::vector<vhdl::Diagnostic> ignored;  // what does not lex is simply not a name
  std::vector<vhdl::Token> tokens;
  const vhdl::DesignFile design = vhdl::parse_design_text(text, vhdl::Standard::Vhdl2008, ignored,
                                                          vhdl::DeclaredValues::Shape, tokens);
  return scan_units(text, tokens, design);
}

}  // namespace trov_core
