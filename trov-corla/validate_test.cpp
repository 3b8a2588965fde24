// File: trov-corla/validate_test.cpp
#include "trov-corla/validate.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "trov-corla/type_parse.hpp"

namespace trov_corla::span {
// GoogleTest finds PrintTo by argument-dependent lookup, so each overload has to sit in the
// namespace of the type it prints, outside the unnamed namespace below. A failed span comparison
// then shows offsets such as `17-35`.
void PrintTo(const Span& s, std::ostream* os) { *os << s.start << "-" << s.end; }
}  // namespace trov_corla::span
namespace trov_corla::ast {
// Prints an arm as variant, arm name and span, for example `Red/__show__Red@11-24`, so a mismatch
// in a set's variant list can be read from the failure text.
void PrintTo(const OverloadVariant& v, std::ostream* os) {
  *os << v.variant << "/" << v.arm_name << "@" << v.span.start << "-" << v.span.end;
}
}  // namespace trov_corla::ast

namespace trov_corla::validate {
// Puts severity and span before the message, as in `warning@17-35: duplicate definition of ...`,
// because the tests compare whole diagnostics and two of them may differ in the span alone.
void PrintTo(const Diagnostic& d, std::ostream* os) {
  *os << (d.severity == Severity::Error ? "error" : "warning") << "@" << d.span.start << "-"
      << d.span.end << ": " << d.message;
}

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Parses a program and builds every table the way the compiler does.
class Tables : public ::testing::Test {
 protected:
  // Returns void because ASSERT_THAT needs that; a failed assertion leaves this function but does
  // not stop the calling test. The parse result goes into the member first, since the tables hold
  // pointers into it, and a second call in the same test replaces tree and tables together.
  void build(std::string_view text) {
    parsed = parser::parse(text);
    ASSERT_THAT(parsed.errors, IsEmpty()) << text;
    // The builders share this one vector and add to it in call order, so without the clear a
    // second build would still show the problems of the first.
    diagnostics.clear();
    enums = build_enum_decl_table(parsed, diagnostics);
    types = build_type_decl_table(parsed, diagnostics);
    // The signature builder needs the alias names to tell a type such as `ui::Size` from an enum
    // variant, so the type table has to be built before it.
    std::set<std::string, std::less<>> names;
    for (const auto& [name, decl] : types) names.insert(name);
    std::tie(signatures, overloads) =
        build_signature_table_with_overloads(parsed, names, diagnostics);
  }

  // Drops span and severity, for tests that check just the wording.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& d : diagnostics) out.push_back(d.message);
    return out;
  }

  // Works for each of the tables, whatever the mapped type. The maps are sorted, so the result is
  // in key order and ElementsAre can list the expected names without regard to declaration order.
  template <class Map>
  static std::vector<std::string> keys(const Map& map) {
    std::vector<std::string> out;
    for (const auto& [key, value] : map) out.push_back(key);
    return out;
  }

  // Holds the syntax tree that the enum, type and signature tables point into; replacing it
  // invalidates their pointers until they are rebuilt.
  parser::ParseOutput parsed;
  std::vector<Diagnostic> diagnostics;
  EnumTable enums;
  TypeTable types;
  SignatureTable signatures;
  OverloadTable overloads;
};

// Only `namespace eval` blocks with literal names add to a key: `Inner` sits in the body of proc
// `p`, yet its key is `ui::deep::Inner`. The enum under `$dyn` and the one named `[name]` have no
// name known at compile time, so they are left out without a diagnostic.
TEST_F(Tables, EnumsAndTypesAreKeyedByQualifiedName) {
  build(
      "enum Color {Red}\n"
      "namespace eval ui {\n"
      "  enum Color {Blue}\n"
      "  type Size = int\n"
      "  namespace eval deep { proc p {} { enum Inner {A} } }\n"
      "}\n"
      "namespace eval $dyn { enum Hidden {A} }\n"
      "enum [name] {A}\n");
  EXPECT_THAT(keys(enums), ElementsAre("Color", "ui::Color", "ui::deep::Inner"));
  EXPECT_THAT(keys(types), ElementsAre("ui::Size"));
  EXPECT_THAT(diagnostics, IsEmpty());
}

TEST_F(Tables, LaterDuplicateWinsWithAWarning) {
  build("enum Color {Red}\nenum Color {Green}\ntype T = int\ntype T = string\n");
  ASSERT_EQ(enums.size(), 1u);
  // The sole variant `Green` shows that the entry now points at the second declaration rather than
  // the first.
  EXPECT_EQ(enums.at("Color")->variants.front().name, "Green");
  EXPECT_EQ(types.at("T")->expr->get<ast::TypeExpr::Named>()->name, "string");
  // Spans are half-open byte offsets of the later declaration. The first line takes 16 characters
  // and a newline, so the second enum starts at 17 and, being 18 long, ends at 35. The second
  // alias likewise covers 49 to 64.
  EXPECT_THAT(diagnostics,
              ElementsAre(Diagnostic{"duplicate definition of enum Color; later definition wins",
                                     {17, 35},
                                     Severity::Warning},
                          Diagnostic{"duplicate definition of type T; later definition wins",
                                     {49, 64},
                                     Severity::Warning}));
}

// Neither the enum nor the proc inside the block reaches a table, and the block as a whole gives
// one error. Its span ends at 53, just after the closing brace and before the final newline.
TEST_F(Tables, ExternNamespaceIsReservedAndHidden) {
  build("namespace eval extern {\n  enum E {A}\n  proc p {} {}\n}\n");
  EXPECT_THAT(enums, IsEmpty());
  EXPECT_THAT(signatures, IsEmpty());
  EXPECT_THAT(diagnostics,
              ElementsAre(Diagnostic{
                  "`extern` is a reserved namespace name in corla (used for runtime-Tcl-proc "
                  "disambiguation); pick a different name",
                  {0, 53},
                  Severity::Error}));
}

TEST_F(Tables, ValidOverloadSet) {
  build(
      "proc show {v: Color::Red} {}\n"
      "proc show {v: Color::Green} {}\n"
      "proc show {v: Color::Blue} {}\n"
      "namespace eval ui { proc draw {w} {} }\n");
  EXPECT_THAT(diagnostics, IsEmpty());
  // A valid set stores a signature per arm under its mangled name, plus one under the plain name.
  // The arms come first because `_` sorts before lowercase letters.
  EXPECT_THAT(keys(signatures),
              ElementsAre("__show__Blue", "__show__Green", "__show__Red", "show", "ui::draw"));
  // Compares addresses, not contents: the plain name must refer to the signature object of the
  // first arm in the tree, not to a copy. An invalid set keeps the last declaration instead.
  EXPECT_EQ(signatures.at("show"),
            &*parsed.document.stmts[0].get<ast::Stmt::Command>()->kind.get<ast::Proc>()->signature);
  ASSERT_EQ(overloads.size(), 1u);
  const ast::OverloadInfo& set = overloads.at("show");
  EXPECT_EQ(set.enum_name, "Color");
  EXPECT_EQ(set.arg_name, "v");
  EXPECT_EQ(set.span, (span::Span{0, 28}));
  // Arms are listed in declaration order, unlike the sorted signature keys. Each span covers the
  // argument text inside the braces: `v: Color::Red` starts at 11 and has 13 characters, giving 11
  // to 24. The second line starts at 29, so its argument starts at 40.
  EXPECT_THAT(set.variants, ElementsAre(ast::OverloadVariant{"Red", "__show__Red", {11, 24}},
                                        ast::OverloadVariant{"Green", "__show__Green", {40, 55}},
                                        ast::OverloadVariant{"Blue", "__show__Blue", {71, 85}}));
}

TEST_F(Tables, InvalidOverloadSetsGiveOneErrorAndKeepTheLastDeclaration) {
  // Each program breaks one rule of overload sets. The argument-count error has two wordings: if
  // the first arm has too many arguments the message names no variant and adds advice on tail
  // arguments, while for a later arm it names the variant, as in `Color::Green` with 3 args.
  const struct {
    std::string_view program;
    std::string message;
  } cases[] = {
      {"proc show {} {}\nproc show {v: Color::Red} {}",
       "proc `show` is declared multiple times; for this to be a valid enum-overload set, every "
       "declaration's "
       "first argument must be annotated with a qualified variant type like `E::V`. This one has "
       "no arguments."},
      {"proc show {v: Color::Red} {}\nproc show {v: int} {}",
       "proc `show` is declared multiple times with first-arg types that aren't all variants of a "
       "common enum; "
       "ad-hoc overloading on arbitrary types is not supported. Use an enum or rename one of the "
       "procs."},
      {"proc show {v: Color::Red} {}\nproc show {v: Shape::Dot} {}",
       "overload set for proc `show` mixes enums: `Color` and `Shape`. All overloads in a set must "
       "dispatch on "
       "the same enum."},
      {"proc show {v: Color::Red} {}\nproc show {v: Color::Red} {}",
       "overload set for proc `show` has two arms dispatching on the same variant `Color::Red`. "
       "Each variant must "
       "have at most one arm."},
      {"proc show {v: Color::Red w} {}\nproc show {v: Color::Green} {}",
       "overload arm `show` declares 2 args; v1 enum-overloads support exactly ONE arg (the "
       "dispatched variant). "
       "Additional tail args are future work — model the tail as a payload field on the enum "
       "variant for now."},
      {"proc show {v: Color::Red} {}\nproc show {v: Color::Green w x} {}",
       "overload arm `show` for `Color::Green` declares 3 args; v1 enum-overloads support exactly "
       "ONE arg (the "
       "dispatched variant)."},
      {"proc show {v: Color::Red} {}\nproc show {v: Color::Green} int {}",
       "overload arm `show` for `Color::Green` declares a different return type than the other "
       "arms. All arms "
       "must agree on the return type (annotate every arm with the same type, or none)."},
      {"proc show {v: Color::Red} List<int> {}\nproc show {v: Color::Green} List<string> {}",
       "overload arm `show` for `Color::Green` declares a different return type than the other "
       "arms. All arms "
       "must agree on the return type (annotate every arm with the same type, or none)."},
      {"proc show {v: Color::Red} {}\nproc show {c: Color::Green} {}",
       "overload arm `show` for `Color::Green` names its dispatch arg `c`; other arms name it `v`. "
       "All arms must "
       "use the same arg name (convention: `v`)."},
  };
  for (const auto& c : cases) {
    build(c.program);
    // Matching the full list also proves that a faulty set is reported once, not once per
    // declaration.
    EXPECT_THAT(messages(), ElementsAre(c.message)) << c.program;
    EXPECT_THAT(overloads, IsEmpty()) << c.program;
    EXPECT_THAT(keys(signatures), ElementsAre("show")) << c.program;
    // Statement 1 is the second of the two declarations, so the later one wins under the plain
    // name, and no mangled arm names are stored.
    EXPECT_EQ(
        signatures.at("show"),
        &*parsed.document.stmts[1].get<ast::Stmt::Command>()->kind.get<ast::Proc>()->signature);
    EXPECT_EQ(diagnostics.front().severity, Severity::Error);
  }
}

TEST_F(Tables, MatchingReturnTypesAndAliasesAreFine) {
  // Return types are compared by structure: the two `List<int>` annotations are separate nodes in
  // the tree and still agree.
  build("proc show {v: Color::Red} List<int> {}\nproc show {v: Color::Green} List<int> {}\n");
  EXPECT_THAT(diagnostics, IsEmpty());
  EXPECT_EQ(overloads.size(), 1u);

  // `ui::Size` names a type alias, so the proc is no overload arm and may live in a namespace.
  build("namespace eval ui { type Size = int }\nnamespace eval ns { proc f {v: ui::Size} {} }\n");
  EXPECT_THAT(diagnostics, IsEmpty());
  EXPECT_THAT(keys(signatures), ElementsAre("ns::f"));
}

// The proc in `a::b` is reported and gets no signature, even though it is the sole declaration of
// `show`. The error names the full namespace path, joined with `::`.
TEST_F(Tables, OverloadArmsBelongAtTopLevel) {
  build(
      "namespace eval a { namespace eval b { proc show {v: Color::Red} {} } }\nproc single {v: "
      "Color::Red} {}\n");
  EXPECT_THAT(
      messages(),
      ElementsAre(
          "overloaded proc `show` is declared inside `namespace eval a::b` — v1 enum-overloads "
          "must "
          "be declared at the top level. Move the overload arms out of the namespace block."));
  // Declared once at top level, an arm-typed proc is an ordinary procedure.
  EXPECT_THAT(keys(signatures), ElementsAre("single"));
  EXPECT_THAT(overloads, IsEmpty());
}

// The prefix test looks at the last `::` component, so `ns::__y` is reported and the bare `__` is
// too. `x__y` has the underscores in the middle and `_x` has just one, so both pass.
TEST_F(Tables, ReservedProcNames) {
  build(
      "proc __x {} {}\nnamespace eval ns { proc __y {} {} }\nproc x__y {} {}\nproc _x {} {}\nproc "
      "__ {} {}\n");
  const auto reserved = [](std::string_view name) {
    return fmt::format(
        "proc name `{}` is reserved: names starting with `__` are used by the compiler for "
        "overload-specialization mangling (e.g. `__handle_prop__Scalar`). Rename to avoid "
        "collisions.",
        name);
  };
  // The order of these reports is deliberately left open here, so the test does not depend on how
  // the builder walks the signatures.
  EXPECT_THAT(messages(),
              UnorderedElementsAre(reserved("__x"), reserved("ns::__y"), reserved("__")));
  EXPECT_EQ(signatures.size(), 5u);  // reserved names are still stored
  // Reported at the procedure's name.
  const auto x = std::find_if(diagnostics.begin(), diagnostics.end(),
                              [&](const Diagnostic& d) { return d.message == reserved("__x"); });
  ASSERT_NE(x, diagnostics.end());
  // `proc ` takes five characters, so the name `__x` covers 5 to 8.
  EXPECT_EQ(x->span, (span::Span{5, 8}));
}

TEST_F(Tables, EnumsSharingATclNamespaceAreReported) {
  build("enum Color {Red}\nnamespace eval ui { enum Color {Blue}\n enum Shape {Dot} }\n");
  // A separate vector keeps the check's own reports apart from those collected by build().
  std::vector<Diagnostic> found;
  const EnumTable kept = check_enum_namespaces(enums, found);
  // `Color` sorts before `ui::Color` and keeps the namespace `::Color`, so the later key is
  // dropped. `ui::Shape` stays because `::Shape` has no other claimant.
  EXPECT_THAT(keys(kept), ElementsAre("Color", "ui::Shape"));
  // The span marks the name, not the whole declaration: 17 characters for the first line, 20 for
  // `namespace eval ui { ` and 5 for `enum ` put `Color` at 42.
  EXPECT_THAT(found, ElementsAre(Diagnostic{
                         "enum `ui::Color` would define the same Tcl namespace `::Color` as enum "
                         "`Color`; rename one of them",
                         {42, 47},
                         Severity::Error}));
}

// Each pair is checked in both orders, because a comparison that walks one side's arguments alone
// could accept `List<int>` against `List` one way and refuse it the other way.
TEST(TypesMatch, ComparesStructure) {
  // Returns the parsed type by value, so the result outlives whatever the parser returned. The
  // dereference relies on the text being a valid type.
  const auto type = [](std::string_view text) { return *type_parse::parse(text, 0); };
  const struct {
    std::string_view a, b;
    bool match;
  } cases[] = {
      {"int", "int", true},
      {"int", "string", false},
      {"List<int>", "List<int>", true},
      {"List<int>", "List<string>", false},
      {"Map<string, List<int>>", "Map<string, List<int>>", true},
      {"Map<string, int>", "Map<string>", false},
      {"Color::Red", "Color::Red", true},
      {"Color::Red", "Color::Blue", false},
      {"a::b::c", "a::b::c", true},
      {"List<int>", "List", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(types_match(type(c.a), type(c.b)), c.match) << c.a << " vs " << c.b;
    EXPECT_EQ(types_match(type(c.b), type(c.a)), c.match) << c.b << " vs " << c.a;
  }
  // A named type whose text is `E::V` matches the qualified type, in either order.
  const ast::TypeExpr named{ast::TypeExpr::Named{"Color::Red", {}}};
  EXPECT_TRUE(types_match(named, type("Color::Red")));
  EXPECT_TRUE(types_match(type("Color::Red"), named));
  EXPECT_FALSE(types_match(named, type("Color::Blue")));
}

// The `__` prefix goes on the last component, not on the whole name, so an arm stays in the
// namespace of its set.
TEST(MangleSpecialization, ArmNames) {
  EXPECT_EQ(mangle_specialization("show", "Red"), "__show__Red");
  EXPECT_EQ(mangle_specialization("ui::show", "Red"), "ui::__show__Red");
  EXPECT_EQ(mangle_specialization("a::b::show", "Red"), "a::b::__show__Red");
}

}  // namespace
}  // namespace trov_corla::validate
