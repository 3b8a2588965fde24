// File: trov-corla/ast.hpp
// The corla syntax tree. The parser builds it; the loader, validator, lowering and preludes read
// it. The tree owns its nodes: no back references, no sharing. All spans are absolute byte offsets
// into the one text that was parsed, and the raw texts of word parts (literal runs, braced bodies,
// command substitutions) are views of that text: the text must outlive the tree. Every reader of a
// tree already holds its text (spans index it), and a view keeps nested bodies from being copied
// once per level of nesting.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "trov-corla/span.hpp"

namespace trov_corla::ast {

using span::Span;

/// A separately owned value that copies deeply (used for the one recursive field that is not a
/// list).
template <class T>
class Box {
 public:
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit on purpose
  Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  friend bool operator==(const Box& a, const Box& b) { return *a.ptr_ == *b.ptr_; }

 private:
  std::unique_ptr<T> ptr_;
};

/// An optional value held out of line: one pointer when absent. Copies deeply.
template <class T>
class OptionalBox {
 public:
  OptionalBox() = default;
  OptionalBox(std::nullopt_t) {}                                         // NOLINT: implicit
  OptionalBox(T value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit
  OptionalBox(const OptionalBox& other)
      : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  OptionalBox(OptionalBox&&) noexcept = default;
  OptionalBox& operator=(const OptionalBox& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  OptionalBox& operator=(OptionalBox&&) noexcept = default;
  OptionalBox& operator=(std::nullopt_t) {
    ptr_.reset();
    return *this;
  }
  ~OptionalBox() = default;

  bool has_value() const { return ptr_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  void reset() { ptr_.reset(); }

  friend bool operator==(const OptionalBox& a, const OptionalBox& b) {
    if (!a.ptr_ || !b.ptr_) return !a.ptr_ && !b.ptr_;
    return *a.ptr_ == *b.ptr_;
  }

 private:
  std::unique_ptr<T> ptr_;
};

struct Stmt;

// ---------------------------------------------------------------------------------------------
// Attributes

/// A value inside the parentheses of an `@name(...)` attribute.
struct AttributeValue {
  struct Int {
    std::int64_t value = 0;
    Span span;
    friend bool operator==(const Int&, const Int&) = default;
  };
  struct Str {
    std::string value;  // escapes already removed
    Span span;          // from the opening quote to after the closing one
    friend bool operator==(const Str&, const Str&) = default;
  };
  struct Ident {
    std::string value;
    Span span;
    friend bool operator==(const Ident&, const Ident&) = default;
  };
  struct KeyValue {
    std::string key;
    Span key_span;
    Box<AttributeValue> value;
    Span span;  // from the key to the end of the value
    friend bool operator==(const KeyValue&, const KeyValue&) = default;
  };
  using Node = std::variant<Int, Str, Ident, KeyValue>;

  Node node;

  template <class T>
  T* get() {
    return std::get_if<T>(&node);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&node);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(node);
  }

  Span span() const;
  /// The value as Tcl text: integers in decimal, strings in double quotes with `\` and `"`
  /// escaped, identifiers unchanged, `key=value` pairs as the key, `=` and the rendered value.
  std::string to_tcl_literal() const;

  friend bool operator==(const AttributeValue&, const AttributeValue&) = default;
};

/// `@name` or `@name(values...)`.
struct Attribute {
  std::string name;
  std::vector<AttributeValue> args;
  Span name_span;  // the identifier after `@`
  Span span;       // from `@` to the end of the argument list (or of the name)
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

// ---------------------------------------------------------------------------------------------
// Types

/// A type expression: `Name`, `a::b::c`, `Name<T, U>` or `Enum::Variant`.
struct TypeExpr {
  struct Named {
    std::string name;  // an identifier, or a path of three or more `::`-joined identifiers
    Span span;
    friend bool operator==(const Named&, const Named&) = default;
  };
  struct Generic {
    std::string name;
    std::vector<TypeExpr> args;  // at least one
    Span name_span;
    Span span;
    friend bool operator==(const Generic&, const Generic&) = default;
  };
  struct Qualified {
    std::string enum_name;
    std::string variant;
    Span enum_span;
    Span variant_span;
    Span span;
    friend bool operator==(const Qualified&, const Qualified&) = default;
  };
  using Node = std::variant<Named, Generic, Qualified>;

  Node node;

  template <class T>
  T* get() {
    return std::get_if<T>(&node);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&node);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(node);
  }

  Span span() const;

  friend bool operator==(const TypeExpr&, const TypeExpr&) = default;
};

/// One argument of a proc's argument block.
struct ProcArg {
  std::string name;
  std::vector<std::string> docs;  // texts of the `##` lines before the argument
  std::vector<Attribute> attributes;
  std::optional<TypeExpr> ty;
  Span name_span;
  Span span;
  std::optional<Span> doc_span;
  friend bool operator==(const ProcArg&, const ProcArg&) = default;
};

/// A parsed argument block, with a copy of the proc's return type.
struct ProcSignature {
  std::vector<ProcArg> args;
  std::optional<TypeExpr> return_type;
  Span span;  // the argument block
  friend bool operator==(const ProcSignature&, const ProcSignature&) = default;
};

/// One variant of an enum body, `Name` or `Name: Type`.
struct EnumVariant {
  std::string name;
  std::optional<TypeExpr> payload;
  Span name_span;
  Span payload_span;  // the payload text; without a payload, empty where reading stopped
  Span span;          // the whole variant
  friend bool operator==(const EnumVariant&, const EnumVariant&) = default;
};

// ---------------------------------------------------------------------------------------------
// Declarations

/// `proc NAME ARGS [RETURN_TYPE] BODY`.
struct Proc {
  std::optional<std::string> name;  // absent when the second word is not literal
  std::vector<Attribute> attributes;
  std::optional<ProcSignature> signature;  // set by the second pass
  std::optional<TypeExpr> return_type;     // set by the second pass
  std::vector<Stmt> body;                  // filled by the second pass
  Span name_span;
  Span args_span;  // content span of the argument block
  Span body_span;  // content span of the body
  std::optional<Span> return_type_span;
  friend bool operator==(const Proc&, const Proc&);
};

/// `type NAME [=] TYPE`.
struct TypeDecl {
  std::optional<std::string> name;
  std::optional<TypeExpr> expr;  // set by the second pass
  Span name_span;
  Span expr_span;
  friend bool operator==(const TypeDecl&, const TypeDecl&) = default;
};

/// `enum NAME [=] BODY`.
struct EnumDecl {
  std::optional<std::string> name;
  std::vector<EnumVariant> variants;  // filled by the second pass
  Span name_span;
  Span body_span;
  friend bool operator==(const EnumDecl&, const EnumDecl&) = default;
};

/// What a command is, decided by its first word. The variant index is the tag.
struct CommandKind {
  struct Plain {
    friend bool operator==(const Plain&, const Plain&) = default;
  };
  struct Set {
    friend bool operator==(const Set&, const Set&) = default;
  };
  using Proc = ::trov_corla::ast::Proc;
  struct Src {
    std::optional<std::string> path;  // absent when the second word is not one literal part
    Span path_span;
    friend bool operator==(const Src&, const Src&) = default;
  };
  struct NamespaceEval {
    std::optional<std::string> name;
    std::vector<Stmt> body;  // filled by the second pass
    Span name_span;
    Span body_span;
    friend bool operator==(const NamespaceEval&, const NamespaceEval&);
  };
  using Type = ::trov_corla::ast::TypeDecl;
  using Enum = ::trov_corla::ast::EnumDecl;
  // The declarations are large and most commands are plain: they are held out of line so that a
  // statement stays small (a whole program's tree is built at once).
  using Node =
      std::variant<Plain, Set, Box<Proc>, Box<Src>, Box<NamespaceEval>, Box<Type>, Box<Enum>>;

  Node node;

  CommandKind() = default;
  template <class T>
    requires(std::is_same_v<T, Plain> || std::is_same_v<T, Set> || std::is_same_v<T, Proc> ||
             std::is_same_v<T, Src> || std::is_same_v<T, NamespaceEval> ||
             std::is_same_v<T, Type> || std::is_same_v<T, Enum>)
  CommandKind(T value) {  // NOLINT: implicit on purpose
    if constexpr (kBoxed<T>) {
      node.template emplace<Box<T>>(std::move(value));
    } else {
      node.template emplace<T>(std::move(value));
    }
  }

  /// The data of alternative `T` (one of the names above), or null.
  template <class T>
  T* get() {
    if constexpr (kBoxed<T>) {
      auto* box = std::get_if<Box<T>>(&node);
      return box ? &**box : nullptr;
    } else {
      return std::get_if<T>(&node);
    }
  }
  template <class T>
  const T* get() const {
    return const_cast<CommandKind*>(this)->get<T>();
  }
  template <class T>
  bool is() const {
    return get<T>() != nullptr;
  }
  /// The tag: 0 Plain, 1 Set, 2 Proc, 3 Src, 4 NamespaceEval, 5 Type, 6 Enum.
  std::size_t index() const { return node.index(); }

 private:
  template <class T>
  static constexpr bool kBoxed = !std::is_same_v<T, Plain> && !std::is_same_v<T, Set>;

 public:
  friend bool operator==(const CommandKind&, const CommandKind&) = default;
};

// ---------------------------------------------------------------------------------------------
// Words and statements

enum class WordKind : std::uint8_t { Bare, Quoted, Braced };

/// One piece of a word.
struct WordPart {
  struct Literal {
    std::string_view text;  // a view of the parsed text
    Span span;
    friend bool operator==(const Literal&, const Literal&) = default;
  };
  struct Var {
    std::string name;
    Span span;  // from `$` to the end of the name or the closing brace
    bool braced = false;
    friend bool operator==(const Var&, const Var&) = default;
  };
  struct Command {
    std::string_view text;     // what lies between the brackets (a view of the parsed text)
    std::vector<Stmt> script;  // filled by the second pass
    Span span;                 // from `[` to after `]`
    friend bool operator==(const Command&, const Command&);
  };
  struct Escape {
    char32_t ch = 0;
    Span span;  // from the backslash to after the escaped character
    friend bool operator==(const Escape&, const Escape&) = default;
  };
  using Node = std::variant<Literal, Var, Command, Escape>;

  Node node;

  template <class T>
  T* get() {
    return std::get_if<T>(&node);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&node);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(node);
  }

  Span span() const;
  Span& span_mut();

  friend bool operator==(const WordPart&, const WordPart&) = default;
};

/// One word of a command.
struct Word {
  std::vector<WordPart> parts;
  OptionalBox<std::vector<Stmt>> script;  // set by the second pass for braced control-flow bodies
  Span span;                              // the whole word, quotes or braces included
  WordKind kind = WordKind::Bare;

  /// The text of the word when it is exactly one literal part (a braced word always is).
  const std::string_view* literal() const;
  /// For a braced word the span of the text between the braces, otherwise the whole word.
  Span content_span() const;

  friend bool operator==(const Word&, const Word&);
};

/// One statement: a command, a comment line, or a command that could not be read.
struct Stmt {
  struct Command {
    std::vector<Word> words;
    std::vector<std::string> docs;  // texts of the `##` lines collected before it
    CommandKind kind;
    Span span;  // first character of the first word to the character that ended the statement
    std::optional<Span> doc_span;
    friend bool operator==(const Command&, const Command&) = default;
  };
  struct Comment {
    std::string text;
    Span span;
    bool doc = false;  // `##`
    friend bool operator==(const Comment&, const Comment&) = default;
  };
  struct Error {
    std::string message;
    Span span;
    friend bool operator==(const Error&, const Error&) = default;
  };
  using Node = std::variant<Command, Comment, Error>;

  Node node;

  template <class T>
  T* get() {
    return std::get_if<T>(&node);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&node);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(node);
  }

  Span span() const;

  friend bool operator==(const Stmt&, const Stmt&) = default;
};

/// A whole parsed text.
struct Document {
  std::vector<Stmt> stmts;
  Span span;  // from where parsing started to the end of the text
  friend bool operator==(const Document&, const Document&) = default;
};

// ---------------------------------------------------------------------------------------------
// Overload sets (built by the validator)

/// One arm of an enum-overload set.
struct OverloadVariant {
  std::string variant;   // the variant name of the arm's argument type
  std::string arm_name;  // the arm's procedure name
  Span span;             // where the arm's dispatch argument is declared
  friend bool operator==(const OverloadVariant&, const OverloadVariant&) = default;
};

/// One valid enum-overload set.
struct OverloadInfo {
  std::string name;                       // the procedure name (a top-level name)
  std::string enum_name;                  // the enum all arms dispatch on, as written
  std::string arg_name;                   // the arms' single argument
  std::vector<OverloadVariant> variants;  // in declaration order
  Span span;                              // where the first arm is declared
  friend bool operator==(const OverloadInfo&, const OverloadInfo&) = default;
};

// Comparisons of the types that hold statement lists, defined once Stmt is complete.
inline bool operator==(const Proc& a, const Proc& b) {
  return a.name == b.name && a.attributes == b.attributes && a.signature == b.signature &&
         a.return_type == b.return_type && a.body == b.body && a.name_span == b.name_span &&
         a.args_span == b.args_span && a.body_span == b.body_span &&
         a.return_type_span == b.return_type_span;
}
inline bool operator==(const CommandKind::NamespaceEval& a, const CommandKind::NamespaceEval& b) {
  return a.name == b.name && a.body == b.body && a.name_span == b.name_span &&
         a.body_span == b.body_span;
}
inline bool operator==(const WordPart::Command& a, const WordPart::Command& b) {
  return a.text == b.text && a.script == b.script && a.span == b.span;
}
inline bool operator==(const Word& a, const Word& b) {
  return a.parts == b.parts && a.script == b.script && a.span == b.span && a.kind == b.kind;
}

}  // namespace trov_corla::ast
