// File: platform/vhdl/ast.hpp
// The VHDL syntax tree: design units with their context clauses and declarative parts, and
// expressions and names as trees. Every node keeps its source span; identifiers keep the text as
// written. Trees are plain values: copying one copies it whole.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform::vhdl {

/// The language revision the lexer and parser follow.
enum class Standard { Vhdl2008, Vhdl2019 };

/// A byte range of the source, with the 1-based line and column (in bytes) of its first byte.
struct Span {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

/// A syntax error or warning. The parser goes on after each one.
struct Diagnostic {
  enum class Severity { Error, Warning };
  Severity severity = Severity::Error;
  Span span;
  std::string message;
};

/// An owning pointer that copies what it points to: lets recursive trees stay plain values.
template <class T>
class Box {
 public:
  Box() = default;
  Box(T&& value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Box(const T& value) : ptr_(std::make_unique<T>(value)) {}
  Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  explicit operator bool() const { return ptr_ != nullptr; }
  T& operator*() const { return *ptr_; }
  T* operator->() const { return ptr_.get(); }
  T* get() const { return ptr_.get(); }

 private:
  std::unique_ptr<T> ptr_;
};

/// An identifier as written: a basic identifier in its letter case, or an extended identifier
/// with its backslashes.
struct Identifier {
  std::string text;
  Span span;
};

/// What a simple name or a suffix denotes.
enum class DesignatorKind {
  Identifier,      // foo
  OperatorSymbol,  // "and" (text keeps the quotes)
  Character,       // 'a' (text keeps the apostrophes)
};

struct Designator {
  DesignatorKind kind = DesignatorKind::Identifier;
  std::string text;
  Span span;
};

enum class Direction { To, Downto };

struct Expr;
struct Name;
struct SubtypeIndication;
struct DiscreteRange;

/// One element of a parameter, port or generic association list, or of a call or index list:
/// `formal => actual`, or just `actual`.
struct Association {
  Box<Expr> formal;  // absent for positional association
  Box<Expr> actual;
  Span span;
};

/// A type mark list in brackets: `[integer, bit return boolean]`.
struct Signature {
  std::vector<Name> parameters;
  Box<Name> return_type;
  Span span;
};

/// A name. Which members are set depends on the kind.
struct Name {
  enum class Kind {
    Simple,       // designator
    Selected,     // prefix . designator
    All,          // prefix . all
    CallOrIndex,  // prefix ( associations ): a function call or an indexed name
    Slice,        // prefix ( discrete range )
    Attribute,    // prefix [signature] ' designator
    External,     // << class path : subtype >>
  };
  Kind kind = Kind::Simple;
  Span span;
  Designator designator;          // Simple, Selected, Attribute
  Box<Name> prefix;               // every kind but Simple and External
  std::vector<Association> args;  // CallOrIndex
  Box<DiscreteRange> slice;       // Slice
  Box<Signature> signature;       // Attribute, when written
  std::string external_class;     // External: "signal", "constant" or "variable" as written
  std::string external_path;      // External: the path as written
  Box<SubtypeIndication> external_subtype;  // External
};

enum class BinaryOp {
  And,
  Or,
  Nand,
  Nor,
  Xor,
  Xnor,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  MatchEq,
  MatchNe,
  MatchLt,
  MatchLe,
  MatchGt,
  MatchGe,
  Sll,
  Srl,
  Sla,
  Sra,
  Rol,
  Ror,
  Add,
  Sub,
  Concat,
  Mul,
  Div,
  Mod,
  Rem,
  Pow,
};

enum class UnaryOp {
  Abs,
  Not,
  Minus,
  Plus,
  Condition,
  // Reduction operators (VHDL-2008): `and v`.
  And,
  Or,
  Nand,
  Nor,
  Xor,
  Xnor,
};

struct Literal {
  enum class Kind { Integer, Real, Character, String, BitString, Physical, Null };
  Kind kind = Kind::Integer;
  std::string text;                      // as written (for Physical: the abstract literal part)
  std::optional<std::uint64_t> integer;  // Integer (and a Physical with an integer value) that fits
  std::optional<double> real;            // Real (and a Physical with a real value)
  std::string unit;                      // Physical: the unit as written
};

/// A choice of an aggregate element or a case alternative.
struct Choice {
  enum class Kind { Expression, Range, Others };
  Kind kind = Kind::Expression;
  Box<Expr> expr;
  Box<DiscreteRange> range;
  Span span;
};

struct ElementAssociation {
  std::vector<Choice> choices;  // empty for a positional element
  Box<Expr> value;
  Span span;
};

/// `value when condition` of a conditional expression; the last branch may lack a condition.
struct ConditionalBranch {
  Box<Expr> value;
  Box<Expr> condition;
};

/// An expression. Which members are set depends on the kind.
struct Expr {
  enum class Kind {
    Binary,       // lhs op rhs
    Unary,        // op lhs
    Paren,        // ( lhs )
    Name,         // name
    Literal,      // literal
    Aggregate,    // ( elements )
    Qualified,    // name ' lhs  (lhs is a Paren or an Aggregate)
    Allocator,    // new subtype / new qualified expression (lhs)
    Conditional,  // v1 when c1 else v2 ... (VHDL-2019)
    Open,         // the word open as an actual
    BoxMark,      // <> as an actual
    Invalid,      // what a syntax error left
  };
  Kind kind = Kind::Invalid;
  Span span;
  BinaryOp binary_op = BinaryOp::Add;
  UnaryOp unary_op = UnaryOp::Minus;
  Box<Expr> lhs;
  Box<Expr> rhs;
  Box<Name> name;
  Literal literal;
  std::vector<ElementAssociation> elements;
  Box<SubtypeIndication> allocated;
  std::vector<ConditionalBranch> branches;
};

/// A range: an explicit `left to right` / `left downto right`, or a range attribute name.
struct Range {
  enum class Kind { Explicit, Attribute };
  Kind kind = Kind::Explicit;
  Box<Expr> left;
  Direction direction = Direction::To;
  Box<Expr> right;
  Box<Name> attribute;
  Span span;
};

/// One range of an index constraint, a loop or a slice.
struct DiscreteRange {
  enum class Kind {
    Explicit,   // range.kind == Explicit
    Attribute,  // range.kind == Attribute
    Subtype,    // a discrete subtype indication
    Open,       // the word open (an unconstrained index)
  };
  Kind kind = Kind::Explicit;
  Range range;
  Box<SubtypeIndication> subtype;
  Span span;
};

struct Constraint;

struct RecordElementConstraint {
  Identifier element;
  Box<Constraint> constraint;
};

/// A constraint of a subtype indication.
struct Constraint {
  enum class Kind {
    Range,    // range r
    Index,    // ( discrete ranges ) [element constraint]
    Element,  // a record constraint ( e(..), ... )
  };
  Kind kind = Kind::Range;
  Range range;                                           // Range
  std::vector<DiscreteRange> ranges;                     // Index
  Box<Constraint> element;                               // Index: the array element constraint
  std::vector<RecordElementConstraint> record_elements;  // Element
  Span span;
};

/// `[resolution] type_mark [constraint]`.
struct SubtypeIndication {
  Box<Name> resolution;  // a resolution function name, when written (parenthesised forms dropped)
  Name type_mark;
  std::optional<Constraint> constraint;
  Span span;
};

enum class ObjectClass { Constant, Signal, Variable, SharedVariable, File };

struct ObjectDeclaration {
  ObjectClass object_class = ObjectClass::Constant;
  std::vector<Identifier> identifiers;
  SubtypeIndication subtype;
  std::optional<Expr> initial_value;
  Span span;
};

struct ElementDeclaration {
  std::vector<Identifier> identifiers;
  SubtypeIndication subtype;
  Span span;
};

struct TypeDefinition {
  enum class Kind {
    Enumeration,
    Record,
    Range,
    Physical,
    Array,
    Access,
    File,
    Protected,
    ProtectedBody,
    Incomplete,  // type t;
    Other,
  };
  Kind kind = Kind::Other;
  std::vector<Designator> literals;          // Enumeration
  std::vector<ElementDeclaration> elements;  // Record
  Span span;
};

struct TypeDeclaration {
  Identifier identifier;
  TypeDefinition definition;
  Span span;
};

struct SubtypeDeclaration {
  Identifier identifier;
  SubtypeIndication subtype;
  Span span;
};

struct AliasDeclaration {
  Designator designator;
  Name target;
  Span span;
};

struct AttributeDeclaration {
  Identifier identifier;
  Name type_mark;
  Span span;
};

enum class EntityClass {
  Entity,
  Architecture,
  Configuration,
  Procedure,
  Function,
  Package,
  Type,
  Subtype,
  Constant,
  Signal,
  Variable,
  Component,
  Label,
  Literal,
  Units,
  Group,
  File,
  Property,
  Sequence,
  View,
};

/// `attribute a of name [signature] : class is value;` One specification per entity name.
struct AttributeSpecification {
  enum class Target { Designator, All, Others };
  Identifier attribute;
  Target target = Target::Designator;
  Designator designator;  // Target::Designator
  std::optional<Signature> signature;
  EntityClass entity_class = EntityClass::Type;
  Expr value;
  Span span;
};

struct SubprogramSpecification {
  enum class Kind { Procedure, Function };
  Kind kind = Kind::Procedure;
  Designator designator;
  bool impure = false;
  Box<Name> return_type;
  Span span;
};

struct SubprogramDeclaration {
  SubprogramSpecification specification;
  Span span;
};

struct Declaration;

struct SubprogramBody {
  SubprogramSpecification specification;
  std::vector<Declaration> declarations;
  Span span;
};

/// `function f is new g [generic map (...)];`
struct SubprogramInstantiation {
  SubprogramSpecification::Kind kind = SubprogramSpecification::Kind::Procedure;
  Designator designator;
  Name uninstantiated;
  Span span;
};

struct ComponentDeclaration {
  Identifier identifier;
  Span span;
};

struct UseClause {
  std::vector<Name> names;
  Span span;
};

/// What a binding indication binds: `entity L.e(a)`, `configuration L.c` or `open`.
struct EntityAspect {
  enum class Kind { Entity, Configuration, Open };
  Kind kind = Kind::Entity;
  Name unit;                               // Entity, Configuration: the unit's name as written
  std::optional<Identifier> architecture;  // Entity: the architecture in brackets, when written
  Span span;
};

/// `[use entity_aspect] [generic map (...)] [port map (...)]`; the maps are not modelled.
struct BindingIndication {
  std::optional<EntityAspect> aspect;  // none: maps alone (the component's default binding)
  Span span;
};

/// The instances a configuration specification or a component configuration names:
/// `u1, u2 : c`, `all : c` or `others : c`.
struct ComponentSpecification {
  enum class Kind { Labels, All, Others };
  Kind kind = Kind::Labels;
  std::vector<Identifier> labels;  // Labels
  Name component;
  Span span;
};

/// `for u1, u2 : c use entity work.e(a);` in a declarative part (with the `end for;` VHDL-2008
/// allows): it binds those instances of the region's own statement part.
struct ConfigurationSpecification {
  ComponentSpecification specification;
  BindingIndication binding;
  Span span;
};

/// A package declared in a declarative part (VHDL-2008): a package with its declarations, a
/// package body, or a package instance.
struct PackageDeclaration {
  enum class Kind { Package, Body, Instance };
  Kind kind = Kind::Package;
  Identifier identifier;
  std::vector<Declaration> declarations;  // Package, Body
  Span span;
};

/// A declaration the tree does not model (groups, files, disconnections, PSL declarations ...):
/// its first word and span.
struct OtherDeclaration {
  std::string keyword;
  Span span;
};

struct Declaration {
  using Node =
      std::variant<ObjectDeclaration, TypeDeclaration, SubtypeDeclaration, AliasDeclaration,
                   AttributeDeclaration, AttributeSpecification, SubprogramDeclaration,
                   SubprogramBody, SubprogramInstantiation, ComponentDeclaration, UseClause,
                   ConfigurationSpecification, PackageDeclaration, OtherDeclaration>;
  Node node;
};

/// `library a, b;`, `use a.b.all;` or `context a.b;` before a design unit.
struct ContextItem {
  enum class Kind { Library, Use, ContextReference };
  Kind kind = Kind::Library;
  std::vector<Name> names;
  Span span;
};

/// An instantiation in the statement part of an architecture, a block or a generate statement:
/// `label : entity lib.e(arch)`, `label : [component] c` or `label : configuration lib.cfg`.
/// `label : name;` reads the same as a concurrent procedure call; it is kept as a component
/// instantiation, with `component_word` and `mapped` false.
struct Instantiation {
  enum class Kind { Entity, Component, Configuration };
  Kind kind = Kind::Component;
  Identifier label;
  Name unit;
  std::optional<Identifier> architecture;
  bool component_word = false;  // Component: written `label : component c`
  bool mapped = false;          // a generic map or a port map follows
  Span span;
};

struct ConcurrentStatement;

/// `label : block ... begin ... end block;`: a region with declarations of its own.
struct BlockStatement {
  Identifier label;
  std::vector<Declaration> declarations;
  std::vector<ConcurrentStatement> statements;
  Span span;
};

/// One alternative of a generate statement: the body of a `for` generate, or one branch of an
/// `if` or `case` generate, each a region with declarations of its own.
struct GenerateBody {
  std::optional<Identifier> alternative_label;  // `when alt : ... =>`, `elsif alt : ...`
  std::vector<Declaration> declarations;
  std::vector<ConcurrentStatement> statements;
  Span span;
};

struct GenerateStatement {
  enum class Kind { For, If, Case };
  Kind kind = Kind::For;
  Identifier label;
  std::vector<GenerateBody> bodies;  // in order, every branch of an if or case generate
  Span span;
};

/// The concurrent statements the tree keeps: instantiations, and the blocks and generate
/// statements that can hold them. Processes, assignments, assertions and procedure calls are
/// skipped (a process never holds an instantiation).
struct ConcurrentStatement {
  using Node = std::variant<Instantiation, BlockStatement, GenerateStatement>;
  Node node;
};

struct ConfigurationItem;

/// `for spec ... end for;` of a configuration declaration: an architecture (the outermost, or one
/// nested in a component configuration), a block or a generate statement (`for gen(1)`).
struct BlockConfiguration {
  Name block;  // as written: `rtl`, `blk`, `gen(1)`, `gen(1 to 3)`, `gen(alt)`
  std::vector<UseClause> uses;
  std::vector<ConfigurationItem> items;
  Span span;
};

/// `for u1, u2 : c [binding;] [block configuration] end for;` of a configuration declaration.
struct ComponentConfiguration {
  ComponentSpecification specification;
  std::optional<BindingIndication> binding;
  Box<BlockConfiguration> block;  // the bound entity's architecture, when configured here
  Span span;
};

struct ConfigurationItem {
  using Node = std::variant<BlockConfiguration, ComponentConfiguration>;
  Node node;
};

enum class UnitKind {
  Entity,
  Architecture,
  Package,
  PackageBody,
  PackageInstance,
  Configuration,
  Context,
};

/// One design unit with the context clause in front of it.
struct DesignUnit {
  UnitKind kind = UnitKind::Entity;
  std::vector<ContextItem> context;
  Identifier identifier;                  // the unit's own name (a package body: the package's)
  std::optional<Name> of_name;            // Architecture and Configuration: the entity name
  std::optional<Name> uninstantiated;     // PackageInstance: the generic package
  std::vector<Declaration> declarations;  // a configuration's: its use clauses and the like
  /// Architecture: its statement part (an entity's holds no instantiation and is not kept).
  std::vector<ConcurrentStatement> statements;
  /// Configuration: its outermost block configuration, when one was read.
  std::optional<BlockConfiguration> block_configuration;
  Span span;
};

struct DesignFile {
  std::vector<DesignUnit> units;
  /// The parts of the text passed over because they nest deeper than the parser reads (100
  /// levels): a declarative part, a statement part or a block configuration, from its first token
  /// to its last. What they declare, instantiate or bind is not in the tree; everything around
  /// them, the units after them included, is. Sequential statements, which the tree never holds,
  /// are passed over without a note.
  std::vector<Span> unread;
};

/// Whether the unit is a primary unit (entity, configuration, package, package instance,
/// context) rather than a secondary one (architecture, package body).
bool is_primary(UnitKind kind);

}  // namespace platform::vhdl
