// File: trov-corla/validate.cpp
#include "trov-corla/validate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "trov-corla/repr.hpp"

namespace trov_corla::validate {

namespace {

using ast::CommandKind;
using ast::Stmt;
using span::Span;

// Builds lookup tables of enum, type-alias and procedure declarations from a parsed document and
// adds a diagnostic where a naming or overload rule is broken. The signature pass takes the set of
// alias names as input, so that set must be ready before it runs. It groups declarations by name,
// then tests each group of several as a set of enum overloads and falls back to the last
// declaration if the test fails. The tables hold pointers into the parsed document, which must
// outlive them. Problems are appended to the caller's list, and the walk goes on with the other
// names.
std::string join_prefix(std::string_view prefix, std::string_view name) {
  // `Foo` stays `Foo` at the top level and becomes `a::Foo` inside namespace `a`.
  if (prefix.empty()) return std::string(name);
  return fmt::format("{}::{}", prefix, name);
}

Diagnostic error(std::string message, Span span) {
  return {std::move(message), span, Severity::Error};
}

// Enum and type-alias tables are the same walk over different declarations: `Decl` is the
// declaration type, `what` the word used in the duplicate warning.
template <class Decl>
void collect_decls(const std::vector<Stmt>& stmts, const std::string& prefix, std::string_view what,
                   std::map<std::string, const Decl*, std::less<>>& table,
                   std::vector<Diagnostic>& diagnostics) {
  for (const Stmt& stmt : stmts) {
    const auto* command = stmt.get<Stmt::Command>();
    if (command == nullptr) continue;
    if (const auto* proc = command->kind.get<ast::Proc>()) {
      // Declarations inside procedure bodies count as if written around the procedure.
      collect_decls(proc->body, prefix, what, table, diagnostics);
    } else if (const auto* ns = command->kind.get<CommandKind::NamespaceEval>()) {
      // Without a name there is no prefix to build keys from. An `extern` block is passed over
      // silently here because collect_signatures_multi reports it; a report here would repeat it
      // for each table.
      if (!ns->name || *ns->name == "extern") continue;
      collect_decls(ns->body, join_prefix(prefix, *ns->name), what, table, diagnostics);
    } else if (const auto* decl = command->kind.get<Decl>()) {
      if (!decl->name) continue;
      std::string key = join_prefix(prefix, *decl->name);
      // The key is copied into the table, so it can still be used in the warning. The pointer of
      // the later declaration replaces the earlier one, and the warning sits on the later
      // statement.
      const auto [it, inserted] = table.insert_or_assign(key, decl);
      if (!inserted) {
        diagnostics.push_back(
            {fmt::format("duplicate definition of {} {}; later definition wins", what, key),
             command->span, Severity::Warning});
      }
    }
  }
}

// One declaration of a procedure name.
struct ProcDecl {
  const ast::Proc* proc = nullptr;
  Span span;  // the whole statement
  // Dereferences without a check: collect_signatures_multi stores only procedures that have a
  // signature, and new code that fills this struct must do the same.
  const ast::ProcSignature& signature() const { return *proc->signature; }
};

using DeclLists = std::map<std::string, std::vector<ProcDecl>, std::less<>>;

// The `E::V` type of a signature's first argument, unless that text names a type alias.
const ast::TypeExpr::Qualified* dispatch_type(
    const ast::ProcSignature& signature, const std::set<std::string, std::less<>>& type_names) {
  // The empty test has to come first, since front() on an empty list is undefined.
  if (signature.args.empty() || !signature.args.front().ty) return nullptr;
  const auto* qualified = signature.args.front().ty->get<ast::TypeExpr::Qualified>();
  if (qualified == nullptr) return nullptr;
  // `E::V` can mean variant `V` of enum `E` or an alias `V` declared in namespace `E`. The alias
  // wins, and the procedure then counts as an ordinary one.
  if (type_names.contains(fmt::format("{}::{}", qualified->enum_name, qualified->variant)))
    return nullptr;
  return qualified;
}

// Groups procedures by full name in source order. It goes into namespace blocks but, unlike
// collect_decls, not into procedure bodies, so a procedure declared inside another gets no entry.
void collect_signatures_multi(const std::vector<Stmt>& stmts, const std::string& prefix,
                              const std::set<std::string, std::less<>>& type_names,
                              DeclLists& decls, std::vector<Diagnostic>& diagnostics) {
  for (const Stmt& stmt : stmts) {
    const auto* command = stmt.get<Stmt::Command>();
    if (command == nullptr) continue;
    if (const auto* proc = command->kind.get<ast::Proc>()) {
      if (!proc->name || !proc->signature) continue;
      if (dispatch_type(*proc->signature, type_names) != nullptr) {
        // Overload arms are keyed by bare name, so one inside a namespace is reported and left out
        // of the groups altogether.
        if (!prefix.empty()) {
          diagnostics.push_back(error(
              fmt::format(
                  "overloaded proc `{}` is declared inside `namespace eval {}` — v1 enum-overloads "
                  "must be declared at the top level. Move the overload arms out of the namespace "
                  "block.",
                  *proc->name, prefix),
              command->span));
          continue;
        }
        decls[*proc->name].push_back({proc, command->span});
        continue;
      }
      decls[join_prefix(prefix, *proc->name)].push_back({proc, command->span});
    } else if (const auto* ns = command->kind.get<CommandKind::NamespaceEval>()) {
      if (!ns->name) continue;
      // Each block's own name is tested, so an `extern` block nested in `a` is refused as well.
      // Its whole body is skipped, and the procedures in it get no signature.
      if (*ns->name == "extern") {
        diagnostics.push_back(
            error("`extern` is a reserved namespace name in corla (used for runtime-Tcl-proc "
                  "disambiguation); pick a different name",
                  command->span));
        continue;
      }
      // Prefixes add up, so `b` inside `a` gives `a::b`. Two blocks of the same namespace feed the
      // same keys, and a procedure declared in both ends up in one group.
      collect_signatures_multi(ns->body, join_prefix(prefix, *ns->name), type_names, decls,
                               diagnostics);
    }
  }
}

bool same_return_type(const std::optional<ast::TypeExpr>& a,
                      const std::optional<ast::TypeExpr>& b) {
  // Two missing return types agree, while a missing one never agrees with a written one.
  if (!a) return !b;
  return b && types_match(*a, *b);
}

// Checks one name declared several times; the first problem ends the checks.
std::optional<ast::OverloadInfo> classify_overload_set(
    const std::string& name, const std::vector<ProcDecl>& decls,
    const std::set<std::string, std::less<>>& type_names, std::vector<Diagnostic>& diagnostics) {
  // types[i] belongs to decls[i], and the later loops rely on that pairing. The loop must
  // therefore either push a type for a declaration or return.
  std::vector<const ast::TypeExpr::Qualified*> types;
  for (const ProcDecl& decl : decls) {
    // dispatch_type would give null for this case too; testing it first allows a message that
    // names the missing argument.
    if (decl.signature().args.empty()) {
      diagnostics.push_back(error(
          fmt::format(
              "proc `{}` is declared multiple times; for this to be a valid enum-overload set, "
              "every "
              "declaration's first argument must be annotated with a qualified variant type like "
              "`E::V`. This one has no arguments.",
              name),
          decl.span));
      return std::nullopt;
    }
    const auto* type = dispatch_type(decl.signature(), type_names);
    // Null covers an argument with no type, a type that is not of the form `E::V`, and an `E::V`
    // that names an alias.
    if (type == nullptr) {
      diagnostics.push_back(error(
          fmt::format(
              "proc `{}` is declared multiple times with first-arg types that aren't all variants "
              "of a "
              "common enum; ad-hoc overloading on arbitrary types is not supported. Use an enum or "
              "rename one of the procs.",
              name),
          decl.span));
      return std::nullopt;
    }
    types.push_back(type);
  }

  // front() needs a non-empty list. The caller passes only groups that do not have exactly one
  // entry, and a group comes into being with its first declaration, so there are at least two
  // here.
  const std::string& enum_name = types.front()->enum_name;
  for (std::size_t i = 1; i < decls.size(); ++i) {
    if (types[i]->enum_name != enum_name) {
      diagnostics.push_back(
          error(fmt::format("overload set for proc `{}` mixes enums: `{}` and `{}`. All "
                            "overloads in a set must dispatch on the same enum.",
                            name, enum_name, types[i]->enum_name),
                decls[i].span));
      return std::nullopt;
    }
  }
  // Each arm is compared with the ones before it, so the error lands on the later of two equal
  // arms: for Red, Blue, Red it is the third.
  for (std::size_t i = 1; i < decls.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (types[j]->variant == types[i]->variant) {
        diagnostics.push_back(
            error(fmt::format("overload set for proc `{}` has two arms dispatching on the same "
                              "variant `{}::{}`. Each variant must have at most one arm.",
                              name, enum_name, types[i]->variant),
                  decls[i].span));
        return std::nullopt;
      }
    }
  }
  // Zero arguments were refused in the first loop, so a count other than one means two or more
  // here.
  if (const std::size_t count = decls.front().signature().args.size(); count != 1) {
    diagnostics.push_back(error(
        fmt::format(
            "overload arm `{}` declares {} args; v1 enum-overloads support exactly ONE arg (the "
            "dispatched variant). Additional tail args are future work — model the tail as a "
            "payload "
            "field on the enum variant for now.",
            name, count),
        decls.front().span));
    return std::nullopt;
  }
  for (std::size_t i = 1; i < decls.size(); ++i) {
    if (const std::size_t count = decls[i].signature().args.size(); count != 1) {
      diagnostics.push_back(
          error(fmt::format("overload arm `{}` for `{}::{}` declares {} args; v1 enum-overloads "
                            "support exactly ONE arg (the dispatched variant).",
                            name, enum_name, types[i]->variant, count),
                decls[i].span));
      return std::nullopt;
    }
  }
  // The first arm is the yardstick, so the error lands on the first arm that differs from it, even
  // if that arm agrees with all the rest.
  const auto& first_return = decls.front().signature().return_type;
  for (std::size_t i = 0; i < decls.size(); ++i) {
    if (!same_return_type(first_return, decls[i].signature().return_type)) {
      diagnostics.push_back(error(fmt::format("overload arm `{}` for `{}::{}` declares a different "
                                              "return type than the other arms. All "
                                              "arms must agree on the return type (annotate every "
                                              "arm with the same type, or none).",
                                              name, enum_name, types[i]->variant),
                                  decls[i].span));
      return std::nullopt;
    }
  }
  // By now each arm has exactly one argument, so front() is valid for all of them.
  const std::string& arg_name = decls.front().signature().args.front().name;
  for (std::size_t i = 1; i < decls.size(); ++i) {
    const std::string& this_name = decls[i].signature().args.front().name;
    if (this_name != arg_name) {
      diagnostics.push_back(
          error(fmt::format("overload arm `{}` for `{}::{}` names its dispatch arg `{}`; other "
                            "arms name it `{}`. All arms must use the same arg name "
                            "(convention: `v`).",
                            name, enum_name, types[i]->variant, this_name, arg_name),
                decls[i].span));
      return std::nullopt;
    }
  }

  ast::OverloadInfo info{name, enum_name, arg_name, {}, decls.front().span};
  // Variants are added in declaration order, so variants[i] describes decls[i].
  // build_signature_table_with_overloads indexes both lists with the same i.
  for (std::size_t i = 0; i < decls.size(); ++i) {
    info.variants.push_back(ast::OverloadVariant{types[i]->variant,
                                                 mangle_specialization(name, types[i]->variant),
                                                 decls[i].signature().args.front().span});
  }
  return info;
}

}  // namespace

// The type of the table decides Decl in collect_decls, so the shared walk picks out enum
// declarations here and aliases in build_type_decl_table.
EnumTable build_enum_decl_table(const parser::ParseOutput& parsed,
                                std::vector<Diagnostic>& diagnostics) {
  EnumTable table;
  collect_decls(parsed.document.stmts, std::string(), "enum", table, diagnostics);
  return table;
}

// Keys have the form `a::Foo`, the same spelling that dispatch_type builds when it looks for an
// alias.
TypeTable build_type_decl_table(const parser::ParseOutput& parsed,
                                std::vector<Diagnostic>& diagnostics) {
  TypeTable table;
  collect_decls(parsed.document.stmts, std::string(), "type", table, diagnostics);
  return table;
}

// Works in two passes because a group can be judged only when all its declarations are known,
// wherever they stand in the source. A valid overload set gets one signature under each arm's
// mangled name and one under the shared name.
std::pair<SignatureTable, OverloadTable> build_signature_table_with_overloads(
    const parser::ParseOutput& parsed, const std::set<std::string, std::less<>>& type_names,
    std::vector<Diagnostic>& diagnostics) {
  DeclLists decls;
  collect_signatures_multi(parsed.document.stmts, std::string(), type_names, decls, diagnostics);

  SignatureTable signatures;
  OverloadTable overloads;
  for (const auto& [name, list] : decls) {
    if (list.size() == 1) {
      // Only names written in the source are checked. The mangled arm names added below begin with
      // `__` on purpose and would fail the check.
      check_reserved_proc_name(name, list.front().proc->name_span, diagnostics);
      signatures[name] = &list.front().signature();
      continue;
    }
    auto info = classify_overload_set(name, list, type_names, diagnostics);
    // The problem has been reported already; the name still gets a signature, so a lookup of it
    // finds an entry.
    if (!info) {
      // The later definition wins, as it would in Tcl.
      check_reserved_proc_name(name, list.back().proc->name_span, diagnostics);
      signatures[name] = &list.back().signature();
      continue;
    }
    // For `show` with the variants Red and Blue this adds `__show__Red` and `__show__Blue`, each
    // with its own arm's signature.
    for (std::size_t i = 0; i < list.size(); ++i)
      signatures[info->variants[i].arm_name] = &list[i].signature();
    check_reserved_proc_name(name, list.front().proc->name_span, diagnostics);
    // The arms agree on argument count, argument name and return type, so the first one stands for
    // the set in all but the argument's type.
    signatures[name] = &list.front().signature();
    // Moved last, since the loop above still reads the arm names from info.
    overloads.emplace(name, std::move(*info));
  }
  return {std::move(signatures), std::move(overloads)};
}

// Returns a table with at most one enum for each Tcl namespace. The input is walked in key order,
// not source order: of `a::Color` and `b::Color`, `a::Color` is kept and `b::Color` is reported
// and dropped.
EnumTable check_enum_namespaces(const EnumTable& enums, std::vector<Diagnostic>& diagnostics) {
  EnumTable kept;
  std::map<std::string, std::string, std::less<>>
      owner;  // Tcl namespace to the enum key that claimed it
  for (const auto& [key, decl] : enums) {
    // Uses the name as declared, not the key, so the enclosing corla namespace plays no part and a
    // leading `::` is ignored. The name must be present, which holds for tables from
    // collect_decls, as it skips unnamed declarations.
    std::string_view ns = *decl->name;
    while (ns.starts_with("::")) ns.remove_prefix(2);
    // try_emplace leaves the first owner in place on a clash, so it->second names the enum that
    // was kept.
    const auto [it, inserted] = owner.try_emplace(std::string(ns), key);
    if (!inserted) {
      diagnostics.push_back(
          error(fmt::format("enum `{}` would define the same Tcl namespace `::{}` as enum `{}`; "
                            "rename one of them",
                            key, ns, it->second),
                decl->name_span));
      continue;
    }
    kept.emplace(key, decl);
  }
  return kept;
}

// Reports every variant whose name is in the list of runtime procedures and leaves the table as it
// is, so an enum with such a variant stays in it.
void check_enum_variant_names(const EnumTable& enums, std::vector<Diagnostic>& diagnostics) {
  for (const auto& [key, decl] : enums) {
    // Leading colons are dropped because the message adds its own: both `Color` and `::Color` are
    // shown as `::Color`.
    std::string_view ns = *decl->name;
    while (ns.starts_with("::")) ns.remove_prefix(2);
    for (const ast::EnumVariant& variant : decl->variants) {
      if (std::find(repr::kEnumRuntimeProcs.begin(), repr::kEnumRuntimeProcs.end(), variant.name) ==
          repr::kEnumRuntimeProcs.end()) {
        continue;
      }
      diagnostics.push_back(error(
          fmt::format("enum `{}` cannot have a variant named `{}`: the enum's runtime defines "
                      "`::{}::{}` itself; rename the variant",
                      key, variant.name, ns, variant.name),
          variant.name_span));
    }
  }
}

// Compares structure and names and ignores spans, so the same type written in two places matches.
// Aliases are not looked up: an alias and its target count as different types.
bool types_match(const ast::TypeExpr& a, const ast::TypeExpr& b) {
  using ast::TypeExpr;
  // A two-part type may be held as one name or as an enum and variant pair. The pair is joined so
  // that both forms of `E::V` compare equal, whichever side they are on.
  const auto named_equals_qualified = [](const TypeExpr::Named& n, const TypeExpr::Qualified& q) {
    return n.name == fmt::format("{}::{}", q.enum_name, q.variant);
  };
  if (const auto* an = a.get<TypeExpr::Named>()) {
    if (const auto* bn = b.get<TypeExpr::Named>()) return an->name == bn->name;
    if (const auto* bq = b.get<TypeExpr::Qualified>()) return named_equals_qualified(*an, *bq);
    return false;
  }
  if (const auto* aq = a.get<TypeExpr::Qualified>()) {
    if (const auto* bq = b.get<TypeExpr::Qualified>()) {
      return aq->enum_name == bq->enum_name && aq->variant == bq->variant;
    }
    if (const auto* bn = b.get<TypeExpr::Named>()) return named_equals_qualified(*bn, *aq);
    return false;
  }
  // The two other forms have returned above, so a must be generic here; std::get would throw for a
  // further alternative added to the variant.
  const auto& ag = std::get<TypeExpr::Generic>(a.node);
  const auto* bg = b.get<TypeExpr::Generic>();
  if (bg == nullptr || ag.name != bg->name || ag.args.size() != bg->args.size()) return false;
  // Arguments are compared by position, so `Map<A, B>` differs from `Map<B, A>`. The size test
  // above keeps the index within both lists.
  for (std::size_t i = 0; i < ag.args.size(); ++i) {
    if (!types_match(ag.args[i], bg->args[i])) return false;
  }
  return true;
}

// Marks only the last part of the name, so the arm stays in its procedure's namespace: `show` with
// Red gives `__show__Red`, and `a::show` gives `a::__show__Red`.
std::string mangle_specialization(std::string_view name, std::string_view variant) {
  const auto sep = name.rfind("::");
  if (sep == std::string_view::npos) return fmt::format("__{}__{}", name, variant);
  return fmt::format("{}::__{}__{}", name.substr(0, sep), name.substr(sep + 2), variant);
}

void check_reserved_proc_name(std::string_view name, Span span,
                              std::vector<Diagnostic>& diagnostics) {
  const auto sep = name.rfind("::");
  // Only the last part counts, as that is where mangling puts its mark: `a::__x` is reported,
  // while `__a::x` and `_x` pass.
  const std::string_view last = sep == std::string_view::npos ? name : name.substr(sep + 2);
  if (last.size() < 2 || !last.starts_with("__")) return;
  diagnostics.push_back(
      error(fmt::format(
                "proc name `{}` is reserved: names starting with `__` are used by the compiler for "
                "overload-specialization mangling (e.g. `__handle_prop__Scalar`). Rename to avoid "
                "collisions.",
                name),
            span));
}

}  // namespace trov_corla::validate
