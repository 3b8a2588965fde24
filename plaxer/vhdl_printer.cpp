// File: plaxer/vhdl_printer.cpp
// The expression printer: its own operator texts and name forms, falling back on the syntax
// tree's VHDL rendering only to quote what it refuses.
#include "plaxer/vhdl_printer.hpp"

#include <fmt/format.h>

#include "platform/vhdl/printer.hpp"

namespace plaxer::vhdl_printer {
namespace {

namespace vhdl = platform::vhdl;
using Result = std::expected<std::string, PrinterError>;

// Word operators bring their own blanks and expr_to_string adds one more on each side, so `a and
// b` prints with two blanks around the operator while `WIDTH-1` prints as `WIDTH - 1`. The exact
// text matters: it is what the expression table is keyed and ordered by.
std::string_view binary_text(vhdl::BinaryOp op) {
  switch (op) {
    case vhdl::BinaryOp::And:
      return " and ";
    case vhdl::BinaryOp::Or:
      return " or ";
    case vhdl::BinaryOp::Nand:
      return " nand ";
    case vhdl::BinaryOp::Nor:
      return " nor ";
    case vhdl::BinaryOp::Xor:
      return " xor ";
    case vhdl::BinaryOp::Xnor:
      return " xnor ";
    case vhdl::BinaryOp::Sll:
      return " sll ";
    case vhdl::BinaryOp::Srl:
      return " srl ";
    case vhdl::BinaryOp::Sla:
      return " sla ";
    case vhdl::BinaryOp::Sra:
      return " sra ";
    case vhdl::BinaryOp::Rol:
      return " rol ";
    case vhdl::BinaryOp::Ror:
      return " ror ";
    case vhdl::BinaryOp::Mod:
      return " mod ";
    case vhdl::BinaryOp::Rem:
      return " rem ";
    case vhdl::BinaryOp::Sub:
      return "-";
    case vhdl::BinaryOp::Add:
      return "+";
    case vhdl::BinaryOp::Mul:
      return "*";
    case vhdl::BinaryOp::Div:
      return "/";
    case vhdl::BinaryOp::Pow:
      return "**";
    case vhdl::BinaryOp::Concat:
      return "&";
    case vhdl::BinaryOp::Eq:
      return "=";
    case vhdl::BinaryOp::Ne:
      return "/=";
    case vhdl::BinaryOp::Lt:
      return "<";
    case vhdl::BinaryOp::Le:
      return "<=";
    case vhdl::BinaryOp::Gt:
      return ">";
    case vhdl::BinaryOp::Ge:
      return ">=";
    case vhdl::BinaryOp::MatchEq:
      return "?=";
    case vhdl::BinaryOp::MatchNe:
      return "?/=";
    case vhdl::BinaryOp::MatchLt:
      return "?<";
    case vhdl::BinaryOp::MatchLe:
      return "?<=";
    case vhdl::BinaryOp::MatchGt:
      return "?>";
    case vhdl::BinaryOp::MatchGe:
      return "?>=";
  }
  return " ? ";
}

// The operand follows directly, so word operators end in a blank that keeps `abs x` from running
// together; the signs need none, as in `-x`.
std::string_view unary_text(vhdl::UnaryOp op) {
  switch (op) {
    case vhdl::UnaryOp::Abs:
      return "abs ";
    case vhdl::UnaryOp::Not:
      return "not ";
    case vhdl::UnaryOp::Minus:
      return "-";
    case vhdl::UnaryOp::Plus:
      return "+";
    case vhdl::UnaryOp::Condition:
      return "?? ";
    default:
      return "unary_op ";
  }
}

Result name_to_string(const vhdl::Name& name);

// No branch fails; the Result type lets name_to_string return the text unchanged.
Result designator_text(const vhdl::Designator& designator) {
  switch (designator.kind) {
    case vhdl::DesignatorKind::Identifier:
      return designator.text;
    case vhdl::DesignatorKind::OperatorSymbol:
      return std::string("operator");
    case vhdl::DesignatorKind::Character:
      return designator.text;  // keeps its apostrophes
  }
  return std::string("anonymous");
}

// Prints one argument of a call, either positional or as `formal => actual`. The actual is printed
// first, so its error is the one reported when both sides are refused.
Result association_text(const vhdl::Association& association) {
  // With no actual there is no expression to print or quote, so this error carries an empty text.
  if (!association.actual)
    return std::unexpected(PrinterError{PrinterError::UnhandledExpression{}});
  Result actual = expr_to_string(*association.actual);
  // Covers two outcomes: an error to pass on, and a positional argument, which is complete without
  // a formal.
  if (!actual || !association.formal) return actual;
  Result formal = expr_to_string(*association.formal);
  if (!formal) return formal;
  return *formal + " => " + *actual;
}

// Works from the outermost part of a name inwards: the prefix is printed by recursion and the last
// part is added, so `pkg.C` prints pkg and then appends `.C`. A refused prefix ends the work at
// once, and its error quotes only that inner name.
Result name_to_string(const vhdl::Name& name) {
  switch (name.kind) {
    case vhdl::Name::Kind::Simple:
      return designator_text(name.designator);
    case vhdl::Name::Kind::Selected: {
      Result prefix = name_to_string(*name.prefix);
      if (!prefix) return prefix;
      bool identifier = name.designator.kind == vhdl::DesignatorKind::Identifier;
      return *prefix + "." + (identifier ? name.designator.text : std::string("suffix"));
    }
    case vhdl::Name::Kind::All: {
      Result prefix = name_to_string(*name.prefix);
      if (!prefix) return prefix;
      return *prefix + ".all";
    }
    case vhdl::Name::Kind::CallOrIndex: {
      // The arguments are kept: a width such as clog2(DEPTH) must evaluate as written.
      Result text = name_to_string(*name.prefix);
      if (!text) return text;
      *text += "(";
      for (std::size_t i = 0; i < name.args.size(); ++i) {
        Result arg = association_text(name.args[i]);
        if (!arg) return arg;
        if (i > 0) *text += ", ";
        *text += *arg;
      }
      return *text + ")";
    }
    // These forms leave the switch for the shared error below. A width such as `k'length - 1` is
    // therefore refused as a whole, with only `k'length` in the message.
    case vhdl::Name::Kind::Slice:
    case vhdl::Name::Kind::Attribute:
    case vhdl::Name::Kind::External:
      break;
  }
  return std::unexpected(PrinterError{PrinterError::UnhandledName{vhdl::to_vhdl(name)}});
}

// Gives the text of a literal; unlike the name functions it has no failing case.
std::string literal_text(const vhdl::Expr& expr) {
  const vhdl::Literal& literal = expr.literal;
  switch (literal.kind) {
    case vhdl::Literal::Kind::Integer:
      // The parsed value is printed in decimal when there is one, so two spellings of the same
      // number give the same text and are evaluated once; otherwise the source text stands in.
      return literal.integer ? std::to_string(*literal.integer) : literal.text;
    case vhdl::Literal::Kind::Real:
      return literal.real ? fmt::format("{}", *literal.real) : literal.text;
    case vhdl::Literal::Kind::Character:
    case vhdl::Literal::Kind::String:
      return literal.text;  // as written, with its delimiters
    case vhdl::Literal::Kind::Null:
      return "null";
    case vhdl::Literal::Kind::BitString:
    case vhdl::Literal::Kind::Physical:
      break;
  }
  // Bit strings and physical literals print as VHDL, so the testbench still analyses.
  return vhdl::to_vhdl(expr);
}

}  // namespace

// Recurses through the tree and stops at the first part that can't be printed, left operand before
// right. It adds no parentheses of its own: grouping survives only through Paren nodes, as in `(a
// mod 4) * 2`, so a tree built without them could read back with another meaning.
Result expr_to_string(const vhdl::Expr& expr) {
  switch (expr.kind) {
    case vhdl::Expr::Kind::Binary: {
      Result left = expr_to_string(*expr.lhs);
      if (!left) return left;
      Result right = expr_to_string(*expr.rhs);
      if (!right) return right;
      return fmt::format("{} {} {}", *left, binary_text(expr.binary_op), *right);
    }
    // The single operand of a unary expression is kept in lhs, as is the content of a
    // parenthesised one.
    case vhdl::Expr::Kind::Unary: {
      Result operand = expr_to_string(*expr.lhs);
      if (!operand) return operand;
      return std::string(unary_text(expr.unary_op)) + *operand;
    }
    case vhdl::Expr::Kind::Paren: {
      // Caught before the recursion, which would report an unhandled conditional; here the error
      // is an unhandled expression that quotes the content without its parentheses.
      if (expr.lhs->kind == vhdl::Expr::Kind::Conditional) {
        return std::unexpected(
            PrinterError{PrinterError::UnhandledExpression{vhdl::to_vhdl(*expr.lhs)}});
      }
      Result inner = expr_to_string(*expr.lhs);
      if (!inner) return inner;
      return "(" + *inner + ")";
    }
    case vhdl::Expr::Kind::Name:
      return name_to_string(*expr.name);
    case vhdl::Expr::Kind::Literal:
      return literal_text(expr);
    case vhdl::Expr::Kind::Conditional:
      return std::unexpected(PrinterError{PrinterError::UnhandledConditional{vhdl::to_vhdl(expr)}});
    // Aggregates and qualified expressions end here, and so would a kind added to the syntax tree
    // later: it is refused until a case is written for it.
    default:
      break;
  }
  return std::unexpected(PrinterError{PrinterError::UnhandledExpression{vhdl::to_vhdl(expr)}});
}

}  // namespace plaxer::vhdl_printer
