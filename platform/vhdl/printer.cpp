/*
 * Turns a syntax tree into VHDL text by recursive calls that share one output string. The public
 * to_vhdl functions go through render, which starts an empty string and passes it to the print
 * overload for the node's type; the overloads then append to it and call each other for the nodes
 * below. Children held through pointers are tested before use, and an absent one adds no text of
 * its own. Operator precedence is never consulted, so grouping shows only where the tree itself
 * holds parentheses. operator_text supplies the operator spellings to the expression printer and
 * to outside callers.
 */
#include "platform/vhdl/printer.hpp"

namespace platform::vhdl {
namespace {

// Declared ahead because the overloads are mutually recursive: a range prints expressions, an
// expression can print a name, and a name's arguments and slices lead back to expressions and
// ranges.
void print(std::string& out, const Expr& e);
void print(std::string& out, const Name& n);
void print(std::string& out, const DiscreteRange& r);
void print(std::string& out, const Constraint& c);
void print(std::string& out, const SubtypeIndication& s);

void print(std::string& out, const Range& r) {
  // An attribute range such as v'range is a name that carries its own bounds and direction, so no
  // "to" or "downto" may be added.
  if (r.kind == Range::Kind::Attribute) {
    if (r.attribute) print(out, *r.attribute);
    return;
  }
  if (r.left) print(out, *r.left);
  out += r.direction == Direction::To ? " to " : " downto ";
  if (r.right) print(out, *r.right);
}

void print(std::string& out, const DiscreteRange& r) {
  switch (r.kind) {
    case DiscreteRange::Kind::Explicit:
    case DiscreteRange::Kind::Attribute:
      // Both kinds store their data in the nested Range, whose own kind then picks between two
      // bounds and an attribute name.
      print(out, r.range);
      return;
    case DiscreteRange::Kind::Subtype:
      if (r.subtype) print(out, *r.subtype);
      return;
    case DiscreteRange::Kind::Open:
      out += "open";
      return;
  }
}

void print(std::string& out, const Constraint& c) {
  switch (c.kind) {
    case Constraint::Kind::Range:
      // The keyword comes without a leading blank; the subtype printer adds that blank, since only
      // this kind of constraint needs one.
      out += "range ";
      print(out, c.range);
      return;
    case Constraint::Kind::Index:
      out += '(';
      for (std::size_t i = 0; i < c.ranges.size(); ++i) {
        if (i > 0) out += ", ";
        print(out, c.ranges[i]);
      }
      out += ')';
      // The element's constraint follows the closing parenthesis directly, so an array of vectors
      // comes out as (0 to 3)(7 downto 0).
      if (c.element) print(out, *c.element);
      return;
    case Constraint::Kind::Element:
      out += '(';
      for (std::size_t i = 0; i < c.record_elements.size(); ++i) {
        if (i > 0) out += ", ";
        // Each record element is its name followed at once by its own constraint, as in (data(7
        // downto 0), tag(3 downto 0)).
        out += c.record_elements[i].element.text;
        if (c.record_elements[i].constraint) print(out, *c.record_elements[i].constraint);
      }
      out += ')';
      return;
  }
}

void print(std::string& out, const SubtypeIndication& s) {
  // A resolution indication stands before the type mark and brings its own separating blank, so a
  // subtype without one starts directly at the type mark.
  if (s.resolution) {
    print(out, *s.resolution);
    out += ' ';
  }
  print(out, s.type_mark);
  if (s.constraint) {
    // A range constraint needs a blank, as in integer range 0 to 7, while the parenthesised kinds
    // attach to the type mark, as in std_logic_vector(7 downto 0).
    if (s.constraint->kind == Constraint::Kind::Range) out += ' ';
    print(out, *s.constraint);
  }
}

void print(std::string& out, const Signature& s) {
  out += '[';
  for (std::size_t i = 0; i < s.parameters.size(); ++i) {
    if (i > 0) out += ", ";
    print(out, s.parameters[i]);
  }
  if (s.return_type) {
    // The blank before "return" separates it from a preceding parameter, giving [integer return
    // bit]; with no parameters the result is [return bit].
    out += s.parameters.empty() ? "return " : " return ";
    print(out, *s.return_type);
  }
  out += ']';
}

void print(std::string& out, const Name& n) {
  switch (n.kind) {
    case Name::Kind::Simple:
      out += n.designator.text;
      return;
    case Name::Kind::Selected:
      if (n.prefix) print(out, *n.prefix);
      out += '.';
      out += n.designator.text;
      return;
    case Name::Kind::All:
      if (n.prefix) print(out, *n.prefix);
      out += ".all";
      return;
    // Calls, indexed names and the like share this form because the text alone does not tell them
    // apart. A named argument prints its formal first, as in f(a => 1, b => 2); a positional one
    // prints the actual alone.
    case Name::Kind::CallOrIndex:
      if (n.prefix) print(out, *n.prefix);
      out += '(';
      for (std::size_t i = 0; i < n.args.size(); ++i) {
        if (i > 0) out += ", ";
        if (n.args[i].formal) {
          print(out, *n.args[i].formal);
          out += " => ";
        }
        if (n.args[i].actual) print(out, *n.args[i].actual);
      }
      out += ')';
      return;
    case Name::Kind::Slice:
      if (n.prefix) print(out, *n.prefix);
      out += '(';
      if (n.slice) print(out, *n.slice);
      out += ')';
      return;
    case Name::Kind::Attribute:
      if (n.prefix) print(out, *n.prefix);
      // The signature belongs between the prefix and the tick, as in f[integer return bit]'name,
      // because it selects which overload of the prefix the attribute applies to.
      if (n.signature) print(out, *n.signature);
      out += '\'';
      out += n.designator.text;
      return;
    case Name::Kind::External:
      out += "<<";
      out += n.external_class;
      out += ' ';
      out += n.external_path;
      out += " : ";
      if (n.external_subtype) print(out, *n.external_subtype);
      out += ">>";
      return;
  }
}

// Joins the choices with bars and leaves the arrow to the caller, which writes it only when the
// list is not empty. The choices 1, 3 to 5 and others give 1 | 3 to 5 | others.
void print_choices(std::string& out, const std::vector<Choice>& choices) {
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) out += " | ";
    const Choice& c = choices[i];
    switch (c.kind) {
      case Choice::Kind::Expression:
        if (c.expr) print(out, *c.expr);
        break;
      case Choice::Kind::Range:
        if (c.range) print(out, *c.range);
        break;
      case Choice::Kind::Others:
        out += "others";
        break;
    }
  }
}

void print(std::string& out, const Expr& e) {
  switch (e.kind) {
    // Operands are printed without added parentheses. A Mul whose left child is an Add must hold
    // that child in a Paren node, or (a + b) * c would print as a + b * c and read with another
    // grouping.
    case Expr::Kind::Binary: {
      if (e.lhs) print(out, *e.lhs);
      out += ' ';
      out += operator_text(e.binary_op);
      out += ' ';
      if (e.rhs) print(out, *e.rhs);
      return;
    }
    case Expr::Kind::Unary: {
      std::string_view op = operator_text(e.unary_op);
      out += op;
      // Only the signs are written against their operand, as in -x. The other operators get a
      // blank, which the word operators need: "not" and "x" would otherwise merge into one
      // identifier.
      if (e.unary_op != UnaryOp::Minus && e.unary_op != UnaryOp::Plus) out += ' ';
      if (e.lhs) print(out, *e.lhs);
      return;
    }
    case Expr::Kind::Paren:
      out += '(';
      if (e.lhs) print(out, *e.lhs);
      out += ')';
      return;
    case Expr::Kind::Name:
      if (e.name) print(out, *e.name);
      return;
    case Expr::Kind::Literal:
      out += e.literal.text;
      // A physical literal keeps its number and unit apart, so the two are joined with a blank, as
      // in 10 ns.
      if (e.literal.kind == Literal::Kind::Physical) {
        out += ' ';
        out += e.literal.unit;
      }
      return;
    case Expr::Kind::Aggregate:
      out += '(';
      for (std::size_t i = 0; i < e.elements.size(); ++i) {
        if (i > 0) out += ", ";
        // Positional elements have no choices and print just their value, so (1, others => 0)
        // comes from one element with an empty list and one with Others.
        if (!e.elements[i].choices.empty()) {
          print_choices(out, e.elements[i].choices);
          out += " => ";
        }
        if (e.elements[i].value) print(out, *e.elements[i].value);
      }
      out += ')';
      return;
    // No parentheses are added after the tick; the operand has to bring them, as a Paren or
    // Aggregate node does.
    case Expr::Kind::Qualified:
      if (e.name) print(out, *e.name);
      out += '\'';
      if (e.lhs) print(out, *e.lhs);
      return;
    case Expr::Kind::Allocator:
      out += "new ";
      if (e.allocated) print(out, *e.allocated);
      if (e.lhs) print(out, *e.lhs);
      return;
    // A branch without a condition prints only its value, which suits the final alternative: the
    // branches (a, c) and (b, none) give a when c else b.
    case Expr::Kind::Conditional:
      for (std::size_t i = 0; i < e.branches.size(); ++i) {
        if (i > 0) out += " else ";
        if (e.branches[i].value) print(out, *e.branches[i].value);
        if (e.branches[i].condition) {
          out += " when ";
          print(out, *e.branches[i].condition);
        }
      }
      return;
    case Expr::Kind::Open:
      out += "open";
      return;
    case Expr::Kind::BoxMark:
      out += "<>";
      return;
    case Expr::Kind::Invalid:
      return;
  }
}

// Overload resolution on T picks the print function, so a new node type needs a print overload
// visible here before it can be given a to_vhdl.
template <class T>
std::string render(const T& node) {
  std::string out;
  print(out, node);
  return out;
}

}  // namespace

std::string to_vhdl(const Expr& expr) { return render(expr); }
std::string to_vhdl(const Name& name) { return render(name); }
std::string to_vhdl(const Range& range) { return render(range); }
std::string to_vhdl(const DiscreteRange& range) { return render(range); }
std::string to_vhdl(const Constraint& constraint) { return render(constraint); }
std::string to_vhdl(const SubtypeIndication& subtype) { return render(subtype); }

// There is no default case, so a compiler that checks enum switches can point out an operator
// added to the enum but not here. A value that matches no case gives an empty view. The views
// refer to string literals and stay valid for the whole run.
std::string_view operator_text(BinaryOp op) {
  switch (op) {
    case BinaryOp::And:
      return "and";
    case BinaryOp::Or:
      return "or";
    case BinaryOp::Nand:
      return "nand";
    case BinaryOp::Nor:
      return "nor";
    case BinaryOp::Xor:
      return "xor";
    case BinaryOp::Xnor:
      return "xnor";
    case BinaryOp::Eq:
      return "=";
    case BinaryOp::Ne:
      return "/=";
    case BinaryOp::Lt:
      return "<";
    case BinaryOp::Le:
      return "<=";
    case BinaryOp::Gt:
      return ">";
    case BinaryOp::Ge:
      return ">=";
    case BinaryOp::MatchEq:
      return "?=";
    case BinaryOp::MatchNe:
      return "?/=";
    case BinaryOp::MatchLt:
      return "?<";
    case BinaryOp::MatchLe:
      return "?<=";
    case BinaryOp::MatchGt:
      return "?>";
    case BinaryOp::MatchGe:
      return "?>=";
    case BinaryOp::Sll:
      return "sll";
    case BinaryOp::Srl:
      return "srl";
    case BinaryOp::Sla:
      return "sla";
    case BinaryOp::Sra:
      return "sra";
    case BinaryOp::Rol:
      return "rol";
    case BinaryOp::Ror:
      return "ror";
    case BinaryOp::Add:
      return "+";
    case BinaryOp::Sub:
      return "-";
    case BinaryOp::Concat:
      return "&";
    case BinaryOp::Mul:
      return "*";
    case BinaryOp::Div:
      return "/";
    case BinaryOp::Mod:
      return "mod";
    case BinaryOp::Rem:
      return "rem";
    case BinaryOp::Pow:
      return "**";
  }
  return "";
}

// Some spellings, such as "and" and "-", also belong to binary operators; the enum type of the
// argument, not the text, tells the two uses apart.
std::string_view operator_text(UnaryOp op) {
  switch (op) {
    case UnaryOp::Abs:
      return "abs";
    case UnaryOp::Not:
      return "not";
    case UnaryOp::Minus:
      return "-";
    case UnaryOp::Plus:
      return "+";
    case UnaryOp::Condition:
      return "??";
    case UnaryOp::And:
      return "and";
    case UnaryOp::Or:
      return "or";
    case UnaryOp::Nand:
      return "nand";
    case UnaryOp::Nor:
      return "nor";
    case UnaryOp::Xor:
      return "xor";
    case UnaryOp::Xnor:
      return "xnor";
  }
  return "";
}

}  // namespace platform::vhdl
