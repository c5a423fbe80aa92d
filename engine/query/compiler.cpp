/*
 * Compiles a query condition, made of text pieces and bound parameter pieces, into a tree of
 * dbExprNode operations for one table, and parses the optional START FROM, FOLLOW BY and ORDER BY
 * clauses into the dbQuery. scan() is a hand-written scanner that walks the element list and
 * leaves literal values in svalue, ivalue and fvalue, and parameter details in varKind, varPtr and
 * varRefTable. A recursive-descent parser runs from disjunction down to term, and every rule
 * leaves the token after its construct in lex. The type-rule helpers choose an opcode family from
 * the operand types and insert conversions where needed. Any error reports through the database
 * handler and throws dbCompileAbort, which unwinds to compile(); compile() then frees the partly
 * built clauses.
 */
#include "engine/query/compiler.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "engine/database.h"
#include "engine/symbol_table.h"
#include "engine/table_descriptor.h"

namespace {

// Thrown by error() after the report, caught by compile().
struct dbCompileAbort {};

// Pairs a keyword's spelling with its token; the constructor enters each pair into the symbol
// table.
struct Keyword {
  const char* text;
  int token;
};

// The spellings are lower case; scanName looks names up in the same table, so each spelling comes
// back as its keyword token.
const Keyword keywords[] = {
    {"all", dbQueryCompiler::tknAll},         {"abs", dbQueryCompiler::tknAbs},
    {"and", dbQueryCompiler::tknAnd},         {"asc", dbQueryCompiler::tknAsc},
    {"between", dbQueryCompiler::tknBetween}, {"by", dbQueryCompiler::tknBy},
    {"current", dbQueryCompiler::tknCurrent}, {"desc", dbQueryCompiler::tknDesc},
    {"escape", dbQueryCompiler::tknEscape},   {"exists", dbQueryCompiler::tknExists},
    {"first", dbQueryCompiler::tknFirst},     {"false", dbQueryCompiler::tknFalse},
    {"follow", dbQueryCompiler::tknFollow},   {"from", dbQueryCompiler::tknFrom},
    {"in", dbQueryCompiler::tknIn},           {"is", dbQueryCompiler::tknIs},
    {"integer", dbQueryCompiler::tknInteger}, {"insert", dbQueryCompiler::tknInsert},
    {"into", dbQueryCompiler::tknInto},       {"last", dbQueryCompiler::tknLast},
    {"length", dbQueryCompiler::tknLength},   {"like", dbQueryCompiler::tknLike},
    {"lower", dbQueryCompiler::tknLower},     {"not", dbQueryCompiler::tknNot},
    {"null", dbQueryCompiler::tknNull},       {"or", dbQueryCompiler::tknOr},
    {"order", dbQueryCompiler::tknOrder},     {"real", dbQueryCompiler::tknReal},
    {"select", dbQueryCompiler::tknSelect},   {"start", dbQueryCompiler::tknStart},
    {"string", dbQueryCompiler::tknString},   {"table", dbQueryCompiler::tknTable},
    {"true", dbQueryCompiler::tknTrue},       {"upper", dbQueryCompiler::tknUpper},
    {"where", dbQueryCompiler::tknWhere},
};
// Fails the build if an entry is added or removed without updating the count of 35.
static_assert(sizeof(keywords) / sizeof(keywords[0]) == 35);

// Offsets of the relations within each comparison family, in token order
// (=, <>, >, >=, <, <=), and the relation that holds with the operands exchanged.
constexpr int mirrorOf[] = {0, 1, 4, 5, 2, 3};

// Matches the opcodes that load a bound parameter. relation() uses this to move a parameter to the
// right-hand side.
bool isParameter(const dbExprNode* n) { return n->cop >= dbvmVariableBool && n->cop <= dbvmVariableRawBinary; }
bool isRawField(const dbExprNode* n) { return n->cop == dbvmLoadRawBinary || n->cop == dbvmLoadSelfRawBinary; }
// Matches loads from the record under test, as opposed to loads through a dereferenced base. ORDER
// BY can sort on such a field directly.
bool isSelfField(const dbExprNode* n) {
  return (n->cop >= dbvmLoadSelfBool && n->cop <= dbvmLoadSelfArray) || n->cop == dbvmLoadSelfRawBinary;
}

// Value type of a stored field type (the data kinds, 0 to 9).
nat1 valueTypeOf(int fieldType) {
  // Every field kind not listed, including tpArray, maps to etArray.
  switch (fieldType) {
    case tpBool: return etBoolean;
    case tpInt1: case tpInt2: case tpInt4: case tpInt8: return etInteger;
    case tpReal4: case tpReal8: return etReal;
    case tpString: return etString;
    case tpReference: return etReference;
    default: return etArray;
  }
}

// Value type of a parameter kind.
nat1 parameterType(nat1 kind) {
  // Any kind not listed here is treated as raw binary.
  switch (kind) {
    case qBool: return etBoolean;
    case qInt1: case qInt2: case qInt4: case qInt8: return etInteger;
    case qReal4: case qReal8: return etReal;
    case qStrArray: case qStrPtr: return etString;
    case qReference: return etReference;
    case qArrayOfRef: case qArrayOfRefPtr: return etArray;
    default: return etRawBinary;
  }
}

}  // namespace

dbQueryCompiler::dbQueryCompiler() {
  // The static local runs its initializer once per process, so the keywords are registered only by
  // the first compiler constructed.
  static const bool registered = [] {
    for (const Keyword& k : keywords) {
      const char* text = k.text;
      dbSymbolTable::add(text, k.token, false);
    }
    return true;
  }();
  (void)registered;
}

// ---- Scanner

void dbQueryCompiler::ungetToken(int token) {
  // Pushes back one token. The next scan() call returns it instead of reading text, and only one
  // token can be held at a time.
  lex = token;
  hasToken = true;
}

// Returns the next token. Punctuation and operators are decoded here, while numbers, strings and
// names are handed to helpers. Those helpers leave currPos just past the token. currPos counts
// characters within the current text element.
int dbQueryCompiler::scan() {
  if (hasToken) {
    hasToken = false;
    return lex;
  }
  // Loops so that white space, comments, line feeds and empty text elements are skipped without
  // returning.
  for (;;) {
    if (element == nullptr) return tknEof;
    // A non-text element is a bound parameter. Its kind, pointer and referenced table are stored
    // for term() and startFrom(), and the scanner moves on to the next element.
    if (element->kind != qText) {
      varKind = element->kind;
      varPtr = element->ptr;
      varRefTable = element->refTable;
      element = element->next;
      currPos = 0;
      return tknVar;
    }
    // A text element with a null pointer is read as empty text.
    const char* text = element->ptr != nullptr ? static_cast<const char*>(element->ptr) : "";
    const char* p = text + currPos;
    int ch = static_cast<unsigned char>(*p);
    // At the end of an element's text, scanning continues at the start of the next element.
    if (ch == 0) {
      // The last element keeps its position, so that errors at the end of
      // the text point at its end.
      if (element->next == nullptr) return tknEof;
      element = element->next;
      currPos = 0;
      continue;
    }
    // currPos now points one past the current character. The helpers below add only the length
    // they consume beyond this first character.
    currPos++;
    switch (ch) {
      case '\n':
        // Error positions are measured from the start of the current line. Clearing firstPos also
        // drops the WHERE clamp applied in error().
        lineStart = currPos;
        firstPos = 0;
        continue;
      case '(': return tknLpar;
      case ')': return tknRpar;
      case '[': return tknLbr;
      case ']': return tknRbr;
      case '.': return tknDot;
      case ',': return tknComma;
      case '^': return tknPower;
      case ':': return tknCol;
      case '+': return tknAdd;
      case '*': return tknMul;
      case '/': return tknDiv;
      case '=': return tknEq;
      case '-':
        // Two dashes start a comment; a single dash is minus.
        if (p[1] == '-') {
          // A comment runs to the end of the line; the line feed is scanned as white space.
          while (text[currPos] != '\n' && text[currPos] != '\0') currPos++;
          continue;
        }
        return tknSub;
      case '<':
        if (p[1] == '=') {
          currPos++;
          return tknLe;
        }
        if (p[1] == '>') {
          currPos++;
          return tknNe;
        }
        return tknLt;
      case '>':
        if (p[1] == '=') {
          currPos++;
          return tknGe;
        }
        return tknGt;
      // "!=" is read as a synonym for "<>"; a lone '!' is an error.
      case '!':
        if (p[1] != '=') error("Invalid token '!'");
        currPos++;
        return tknNe;
      // "||" is read as the addition token, and arithmetic() turns a string + string into
      // concatenation.
      case '|':
        if (p[1] != '|') error("Invalid token '|'");
        currPos++;
        return tknAdd;
      // The string starts after the opening quote.
      case '\'':
        return scanString(p + 1);
      default:
        if (isspace(ch)) continue;
        if (isdigit(ch)) return scanNumber(p);
        // Names may start with a letter, '$' or '_'.
        if (isalpha(ch) || ch == '$' || ch == '_') return scanName(p);
        error("Invalid symbol");
    }
  }
}

// Scans a numeric literal starting at p, where currPos is already past p[0]. It returns tknFconst
// with fvalue set, or tknIconst with ivalue set.
int dbQueryCompiler::scanNumber(const char* p) {
  int digits = 0;
  while (isdigit(static_cast<unsigned char>(p[digits]))) digits++;
  char next = p[digits];
  // A '.', 'e' or 'E' straight after the digits makes the literal a real.
  if (next == '.' || next == 'e' || next == 'E') {
    // Read by sscanf from a bounded copy of the characters a real can hold:
    // sscanf measures its whole input first, and the text may be long.
    int n = 0;
    while (n < maxStringLength && p[n] != '\0' && strchr("0123456789.eE+-", p[n])) n++;
    memcpy(svalue, p, n);
    svalue[n] = '\0';
    int used = 0;
    if (sscanf(svalue, "%lf%n", &fvalue, &used) != 1) error("Bad floating point constant");
    // used counts every character sscanf consumed, and the first of them was already counted by
    // scan().
    currPos += used - 1;
    return tknFconst;
  }
  // Nine decimal digits are at most 999,999,999, so they cannot overflow and need no check.
  if (digits <= 9) {
    ivalue = 0;
    for (int i = 0; i < digits; i++) ivalue = ivalue * 10 + (p[i] - '0');
  } else {
    // Longer runs are read as 64-bit integers; a run that does not fit is
    // refused rather than silently clamped.
    nat8 v = 0;
    for (int i = 0; i < digits; i++) {
      int d = p[i] - '0';
      // This test keeps v * 10 + d at or below INT64_MAX. For example, 9223372036854775807 is
      // accepted, while 9223372036854775808 fails at its last digit: v is 922337203685477580,
      // which is greater than (INT64_MAX - 8) / 10 = 922337203685477579.
      if (v > (nat8(INT64_MAX) - d) / 10) {
        currPos += digits - 1;
        error("Bad integer constant");
      }
      v = v * 10 + d;
    }
    ivalue = static_cast<int8>(v);
  }
  // Moves currPos past the number, one character of which scan() already counted.
  currPos += digits - 1;
  return tknIconst;
}

// Reads a quoted literal into svalue. p points just past the opening quote, and currPos tracks
// each character read.
int dbQueryCompiler::scanString(const char* p) {
  int n = 0;
  for (;;) {
    char c = *p++;
    currPos++;
    // The step back makes the error point at the end of the text, not beyond it.
    if (c == '\0') {
      currPos--;
      error("Unterminated character constant");
    }
    // A doubled quote stands for one quote character, so 'it''s' becomes it's. A single quote ends
    // the literal.
    if (c == '\'') {
      if (*p != '\'') break;
      p++;
      currPos++;
    }
    if (n == maxStringLength) error("String constant too long");
    svalue[n++] = c;
  }
  svalue[n] = '\0';
  // slen counts the terminating zero, so the empty literal '' gives slen 1.
  slen = n + 1;
  return tknSconst;
}

// Reads an identifier into svalue and returns the token the symbol table holds for it: the
// keyword's token for a keyword, otherwise tknIdent.
int dbQueryCompiler::scanName(const char* p) {
  int n = 0;
  while (isalnum(static_cast<unsigned char>(p[n])) || p[n] == '$' || p[n] == '_') {
    // A name longer than maxNameLength is refused. currPos is moved to the offending character
    // first, so the report points there.
    if (n == maxNameLength) {
      currPos += n;
      error("Name too long");
    }
    svalue[n] = p[n];
    n++;
  }
  svalue[n] = '\0';
  // Moves currPos past the name, one character of which scan() already counted.
  currPos += n - 1;
  name = svalue;
  return dbSymbolTable::add(name, tknIdent, true);
}

// ---- Errors

void dbQueryCompiler::error(const char* msg, int pos) {
  // A negative pos means "here": the last character scanned, or 0 if nothing has been scanned yet.
  if (pos < 0) {
    pos = currPos > 0 ? currPos - 1 : 0;
  } else if (pos < firstPos) {
    pos = firstPos;
  }
  // Converts the position to a column within the current line.
  if (pos - lineStart >= 0) pos -= lineStart;
  db->handleError(QueryError, msg, pos);
  // error() never returns, which is why callers have no code after their error() calls.
  throw dbCompileAbort();
}

// Counts one level of recursion. Every recursive path passes through disjunction, conjunction,
// power or term, and each of these holds a guard, so deep input fails with an error instead of
// exhausting the stack.
dbQueryCompiler::Nesting::Nesting(dbQueryCompiler& c) : compiler(c) {
  if (++compiler.nesting > maxNesting) compiler.error("Expression is nested too deeply");
}

// ---- Nodes

dbQueryCompiler::Node dbQueryCompiler::make(int cop, Node a, Node b, Node c) {
  // Ownership of the operands passes to the new node. Absent operands go in as null.
  return Node(new dbExprNode(static_cast<nat1>(cop), a.release(), b.release(), c.release()));
}

// An integer constant is converted in place, so 3 becomes the real constant 3.0 with no conversion
// node. Any other operand gets wrapped in a dbvmIntToReal node.
dbQueryCompiler::Node dbQueryCompiler::intToReal(Node n) {
  if (n->cop == dbvmLoadIntConstant) {
    n->cop = dbvmLoadRealConstant;
    n->type = etReal;
    n->fvalue = static_cast<real8>(n->ivalue);
    return n;
  }
  return make(dbvmIntToReal, std::move(n));
}

// ---- Grammar

dbQueryCompiler::Node dbQueryCompiler::disjunction() {
  // OR has the lowest precedence. The right side recurses, so a or b or c builds or(a, or(b, c)).
  // Both sides must be integers (bitwise) or both booleans.
  Nesting guard(*this);
  Node left = conjunction();
  if (lex == tknOr) {
    int pos = currPos;
    // pos marks the OR operator and is used if the operand types do not match.
    Node right = disjunction();
    if (left->type == etInteger && right->type == etInteger) {
      left = make(dbvmOrInt, std::move(left), std::move(right));
    } else if (left->type == etBoolean && right->type == etBoolean) {
      left = make(dbvmOrBool, std::move(left), std::move(right));
    } else {
      error("Bad operands for OR operator", pos);
    }
  }
  return left;
}

dbQueryCompiler::Node dbQueryCompiler::conjunction() {
  Nesting guard(*this);
  Node left = comparison();
  if (lex == tknAnd) {
    int pos = currPos;
    Node right = conjunction();
    if (left->type == etInteger && right->type == etInteger) {
      left = make(dbvmAndInt, std::move(left), std::move(right));
    } else if (left->type == etBoolean && right->type == etBoolean) {
      left = make(dbvmAndBool, std::move(left), std::move(right));
    } else {
      error("Bad operands for AND operator", pos);
    }
  }
  return left;
}

// Handles at most one comparison, IS [NOT] NULL, or [NOT] LIKE/BETWEEN/IN after an additive
// expression. Any other token is left in lex for the caller.
dbQueryCompiler::Node dbQueryCompiler::comparison() {
  int leftPos = currPos;
  Node left = addition();
  int op = lex;
  // This range test relies on the six relation tokens being consecutive, from tknEq to tknLe.
  if (op >= tknEq && op <= tknLe) {
    int rightPos = currPos;
    Node right = addition();
    return relation(op, std::move(left), std::move(right), leftPos, rightPos);
  }
  if (op == tknIs) {
    int pos = currPos;
    // The token after IS is scanned here because it is not parsed through term().
    lex = scan();
    bool negated = false;
    if (lex == tknNot) {
      int notPos = currPos;
      lex = scan();
      if (lex != tknNull) error("NULL expected", notPos);
      negated = true;
    } else if (lex != tknNull) {
      error("[NOT] NULL expected", pos);
    }
    if (left->type != etReference) error("IS [NOT] NULL predicate can be applied only to references", pos);
    left = make(dbvmIsNull, std::move(left));
    if (negated) left = make(dbvmNotBool, std::move(left));
    // Scans the token after NULL, so the caller sees the next token in lex as usual.
    lex = scan();
    return left;
  }
  bool negated = false;
  // NOT is only accepted before LIKE, BETWEEN or IN. The result of those operators is wrapped in
  // dbvmNotBool at the end.
  if (op == tknNot) {
    int notPos = currPos;
    lex = scan();
    if (lex != tknLike && lex != tknBetween && lex != tknIn) error("LIKE, BETWEEN or IN expected", notPos);
    op = lex;
    negated = true;
  }
  if (op == tknLike) {
    int rightPos = currPos;
    Node right = addition();
    if (left->type != etString || right->type != etString) {
      error("operands of LIKE operator should be of string type", rightPos);
    }
    // ESCAPE must be followed by a string literal, and that literal becomes the third operand.
    if (lex == tknEscape) {
      int escapePos = currPos;
      lex = scan();
      if (lex != tknSconst) error("String literal espected after ESCAPE", escapePos);
      Node escape(new dbExprNode(svalue, slen));
      lex = scan();
      left = make(dbvmLikeEscapeString, std::move(left), std::move(right), std::move(escape));
    } else {
      left = make(dbvmLikeString, std::move(left), std::move(right));
    }
  } else if (op == tknBetween) {
    int lowPos = currPos;
    Node low = addition();
    // addition() does not consume AND, so here AND ends the lower bound instead of forming a
    // conjunction.
    if (lex != tknAnd) error("AND expected");
    int highPos = currPos;
    Node high = addition();
    left = between(std::move(left), std::move(low), std::move(high), leftPos, lowPos, highPos);
  } else if (op == tknIn) {
    int rightPos = currPos;
    Node right = addition();
    // A string on the right means a substring test. An array or a parenthesized comma list from
    // term() gets its own expansion.
    if (right->type == etString) {
      if (left->type != etString) error("Left operand of IN expression hasn't string type");
      left = make(dbvmInString, std::move(left), std::move(right));
    } else if (right->type == etArray) {
      left = inArray(std::move(left), std::move(right));
    } else if (right->type == etList) {
      left = inList(std::move(left), std::move(right));
    } else {
      error("List of expressions or array expected", rightPos);
    }
  } else {
    return left;
  }
  if (negated) left = make(dbvmNotBool, std::move(left));
  return left;
}

// Left-associative: a - b - c becomes (a - b) - c. leftPos stays at the start of the whole chain
// for error reports.
dbQueryCompiler::Node dbQueryCompiler::addition() {
  int leftPos = currPos;
  Node left = multiplication();
  while (lex == tknAdd || lex == tknSub) {
    int op = lex;
    int rightPos = currPos;
    Node right = multiplication();
    left = arithmetic(op, std::move(left), std::move(right), leftPos, rightPos);
  }
  return left;
}

// Same scheme as addition(), for * and /.
dbQueryCompiler::Node dbQueryCompiler::multiplication() {
  int leftPos = currPos;
  Node left = power();
  while (lex == tknMul || lex == tknDiv) {
    int op = lex;
    int rightPos = currPos;
    Node right = power();
    left = arithmetic(op, std::move(left), std::move(right), leftPos, rightPos);
  }
  return left;
}

dbQueryCompiler::Node dbQueryCompiler::power() {
  Nesting guard(*this);
  int leftPos = currPos;
  Node left = term();
  if (lex == tknPower) {
    int rightPos = currPos;
    // The right side recurses, so 2^3^2 is 2^(3^2).
    Node right = power();
    left = arithmetic(tknPower, std::move(left), std::move(right), leftPos, rightPos);
  }
  return left;
}

// Parses one operand, beginning by scanning its first token. On return, lex always holds the token
// after the operand.
dbQueryCompiler::Node dbQueryCompiler::term() {
  Nesting guard(*this);
  int pos = currPos;
  lex = scan();
  // A leading WHERE is skipped, and the position after it becomes the earliest position error()
  // will report.
  if (lex == tknWhere) {
    if (firstPos == 0) firstPos = currPos;
    pos = currPos;
    lex = scan();
  }
  Postfix p;
  switch (lex) {
    // An empty condition, or one that goes straight to ORDER BY or START FROM, compiles to a void
    // expression, which compile() accepts.
    case tknEof:
    case tknOrder:
    case tknStart:
      return make(dbvmVoid);
    case tknIdent: {
      // Searches from the innermost EXISTS binding outward, so an inner variable shadows an outer
      // one with the same name before table fields are tried.
      for (int i = nBindings; --i >= 0;) {
        if (bindings[i].name == name) {
          bindings[i].used = true;
          Node var = make(dbvmVariable);
          var->offs = static_cast<nat2>(bindings[i].index);
          lex = scan();
          return var;
        }
      }
      dbFieldDescriptor* fd = table->findSymbol(name);
      if (fd == nullptr) error("Field not found", pos);
      return field(nullptr, fd);
    }
    case tknLpar: {
      // Commas nest to the left: (a, b, c) becomes list(list(a, b), c). IN relies on this shape to
      // expand the list.
      Node expr = disjunction();
      while (lex == tknComma) expr = make(dbvmList, std::move(expr), disjunction());
      if (lex != tknRpar) error("')' expected");
      lex = scan();
      return expr;
    }
    case tknIconst: {
      Node n(new dbExprNode(ivalue));
      lex = scan();
      return n;
    }
    case tknFconst: {
      Node n(new dbExprNode(fvalue));
      lex = scan();
      return n;
    }
    case tknSconst:
      p.expr.reset(new dbExprNode(svalue, slen));
      lex = scan();
      return postfix(std::move(p));
    // Negating a constant folds into the constant itself.
    case tknSub: {
      int opPos = currPos;
      Node operand = term();
      if (operand->type == etInteger) {
        if (operand->cop == dbvmLoadIntConstant) {
          // Negation is done in unsigned arithmetic, so the most negative value wraps to itself
          // instead of overflowing as a signed value.
          operand->ivalue = static_cast<int8>(-static_cast<nat8>(operand->ivalue));
          return operand;
        }
        return make(dbvmNegInt, std::move(operand));
      }
      if (operand->type == etReal) {
        if (operand->cop == dbvmLoadRealConstant) {
          operand->fvalue = -operand->fvalue;
          return operand;
        }
        return make(dbvmNegReal, std::move(operand));
      }
      error("Unary minus can be applied only to integer or real expressions", opPos);
    }
    case tknAdd:
      error("Using of unary plus operator has no sence");
    // The operand is a whole comparison, so NOT a = b negates the comparison. Integers are
    // complemented bitwise, and integer constants are folded.
    case tknNot: {
      int opPos = currPos;
      Node operand = comparison();
      if (operand->type == etInteger) {
        if (operand->cop == dbvmLoadIntConstant) {
          operand->ivalue = ~operand->ivalue;
          return operand;
        }
        return make(dbvmNotInt, std::move(operand));
      }
      if (operand->type == etBoolean) return make(dbvmNotBool, std::move(operand));
      error("NOT operator can be applied only to integer or boolean expressions", opPos);
    }
    case tknNull:
      lex = scan();
      return make(dbvmNull);
    case tknTrue:
      lex = scan();
      return make(dbvmTrue);
    case tknFalse:
      lex = scan();
      return make(dbvmFalse);
    // EXISTS name: body. The name is pushed as a binding for the duration of the body. The body is
    // a single term, so a compound condition must be parenthesized.
    case tknExists: {
      lex = scan();
      if (lex != tknIdent) error("Free variable name expected");
      if (nBindings == maxBindings) error("Too many nested EXISTS clauses\n");
      Binding& b = bindings[nBindings];
      b.name = name;
      b.used = false;
      // The binding's index equals its nesting depth, and term() stores it in each variable node
      // and the dbvmExists node.
      b.index = nBindings++;
      int colPos = currPos;
      lex = scan();
      if (lex != tknCol) error("':' expected", colPos);
      Node body = term();
      if (body->type != etBoolean) error("Expresion in EXISTS clause should be of boolean type");
      // Pops the binding. A body that never used the variable is returned as it is, without an
      // EXISTS node.
      nBindings--;
      if (!bindings[nBindings].used) return body;
      Node exists = make(dbvmExists, std::move(body));
      exists->offs = static_cast<nat2>(bindings[nBindings].index);
      return exists;
    }
    case tknLength:
    case tknLower:
    case tknUpper:
    case tknAbs:
    case tknInteger:
    case tknReal:
    case tknString: {
      int token = lex;
      int argPos = currPos;
      // The argument is one term, so LENGTH(x) takes its parentheses from the tknLpar branch. The
      // result may then be indexed or dereferenced.
      p.expr = function(token, term(), argPos);
      return postfix(std::move(p));
    }
    case tknFirst:
    case tknLast:
    case tknCurrent:
      p.expr = make(lex == tknFirst ? dbvmFirst : lex == tknLast ? dbvmLast : dbvmCurrent);
      // These operands are references into the queried table, so a following '.' resolves names
      // there.
      p.refTable = table;
      lex = scan();
      return postfix(std::move(p));
    case tknVar:
      p.expr = make(varKind + 53);
      p.expr->type = parameterType(varKind);
      p.expr->var = const_cast<void*>(varPtr);
      // A parameter's referenced table, if any, lets '.' dereference it.
      p.refTable = varRefTable;
      lex = scan();
      return postfix(std::move(p));
    default:
      error("operand expected");
  }
}

// The load of fd from base (null: the record being tested), followed by its postfix.
dbQueryCompiler::Node dbQueryCompiler::field(Node base, dbFieldDescriptor* fd) {
  // p.field stays set so postfix() can reach the element descriptor of an array field.
  Postfix p;
  p.field = fd;
  int type = fd->memberType;
  // A structure field gets no load node: p.expr stays empty and postfix() insists on '.' and a
  // member name.
  if (type == tpStructure) {
    p.structBase = std::move(base);
    lex = scan();
    return postfix(std::move(p));
  }
  nat1 cop;
  nat1 valueType;
  if (type == tpRawBinary) {
    // Each opcode comes in two forms: loads through a base expression, and loads from the record
    // under test when base is null.
    cop = base ? dbvmLoadRawBinary : dbvmLoadSelfRawBinary;
    valueType = etRawBinary;
  } else if (fd->isMethod()) {
    // Method opcodes are laid out in data-kind order from the Bool entry, so subtracting
    // tpMethodBool gives both the opcode offset and the value type.
    cop = static_cast<nat1>((base ? dbvmInvokeMethodBool : dbvmInvokeSelfMethodBool) + type - tpMethodBool);
    valueType = valueTypeOf(type - tpMethodBool);
  } else {
    // Load opcodes follow the field type codes, so a field of type tpInt4 uses the entry tpInt4
    // places after the Bool load.
    cop = static_cast<nat1>((base ? dbvmLoadBool : dbvmLoadSelfBool) + type);
    valueType = valueTypeOf(type);
  }
  p.expr.reset(new dbExprNode(cop, base.release(), fd, static_cast<nat2>(fd->storedOffset), valueType));
  // Only reference fields carry a target table, and postfix() uses it to resolve '.'.
  p.refTable = fd->targetTable;
  lex = scan();
  return postfix(std::move(p));
}

// Applies '.' and '[' to the operand in p; lex is the token after it.
dbQueryCompiler::Node dbQueryCompiler::postfix(Postfix p) {
  // Loops while indexing a string or a parameter array leaves an operand that can take more
  // postfix operators. Field loads hand over to field(), which calls postfix() again.
  for (;;) {
    if (!p.expr) {
      // A structure field: only its members have values.
      if (lex != tknDot) error("'.' expected");
      int pos = currPos;
      lex = scan();
      if (lex != tknIdent) error("identifier expected", pos);
      dbFieldDescriptor* sub = p.field->parts->findSymbol(name);
      if (sub == nullptr) error("Field not found");
      return field(std::move(p.structBase), sub);
    }
    if (lex == tknDot) {
      int pos = currPos;
      lex = scan();
      if (lex != tknIdent) error("identifier expected", pos);
      // '.' needs a reference whose target table is known: a reference field, a parameter with a
      // table, or FIRST/LAST/CURRENT.
      if (p.expr->type != etReference || p.refTable == nullptr) {
        error("Left operand of '.' should be structure or reference", pos);
      }
      dbFieldDescriptor* fd = p.refTable->findSymbol(name);
      if (fd == nullptr) error("Field not found");
      // The dereferenced record becomes the base of the field load.
      return field(make(dbvmDeref, std::move(p.expr)), fd);
    }
    // No postfix operator follows, so the operand is complete and lex already holds the next
    // token.
    if (lex != tknLbr) return std::move(p.expr);
    if (p.expr->type != etArray && p.expr->type != etString) error("Index can be applied only to arrays");
    // disjunction() scans past the '[' itself, since term() always starts by scanning.
    Node index = disjunction();
    if (lex != tknRbr) error("']' expected");
    // A free variable from EXISTS is also accepted as an index.
    if (index->type != etInteger && index->type != etFreeVar) error("Index should have integer type");
    // Indexing a string gives a character node. Clearing p.field means that indexing the result
    // again is not treated as an array field.
    if (p.expr->type == etString) {
      p.expr = make(dbvmCharAt, std::move(p.expr), std::move(index));
      p.field = nullptr;
      lex = scan();
      continue;
    }
    Node at = make(dbvmGetAt, std::move(p.expr), std::move(index));
    // Without a field descriptor the array is a parameter, whose elements are oid_t references, so
    // the element size is sizeof(oid_t).
    if (p.field == nullptr) {
      // A parameter array: its elements are references.
      at->offs = sizeof(oid_t);
      p.expr.reset(new dbExprNode(dbvmLoadReference, at.release(), nullptr, 0, etReference));
      lex = scan();
      continue;
    }
    // For an array field, parts describes one element: its stored size gives the stride, and
    // field() loads it from the indexed position.
    dbFieldDescriptor* element = p.field->parts;
    at->offs = static_cast<nat2>(element->storedSize);
    return field(std::move(at), element);
  }
}

// ---- Type rules

dbQueryCompiler::Node dbQueryCompiler::relation(int op, Node left, Node right, int leftPos, int rightPos,
                                                int listItem) {
  // rel is the offset within each six-opcode comparison family, in the order =, <>, >, >=, <, <=.
  // For example, > gives rel 2.
  int rel = op - tknEq;
  bool equality = op == tknEq || op == tknNe;
  int cop;
  dbExprNode* raw = nullptr;
  // If either side is real, integers are promoted to real and any other type is refused.
  if (left->type == etReal || right->type == etReal) {
    if (left->type == etInteger) {
      left = intToReal(std::move(left));
    } else if (left->type != etReal) {
      relationError("operands of relation operator should be of intger, real or string type", leftPos, listItem);
    }
    if (right->type == etInteger) {
      right = intToReal(std::move(right));
    } else if (right->type != etReal) {
      relationError("operands of relation operator should be of intger, real or string type", rightPos, listItem);
    }
    cop = dbvmEqReal + rel;
  } else if (left->type == etInteger && right->type == etInteger) {
    cop = dbvmEqInt + rel;
  } else if (left->type == etString && right->type == etString) {
    cop = dbvmEqString + rel;
  } else if ((left->type == etReference && (right->type == etReference || right->type == etInteger)) ||
             (left->type == etInteger && right->type == etReference)) {
    // References, and integers compared with references, allow only = and <>. The integer side is
    // converted to a reference.
    if (!equality) relationError("References can be checked only for equality", rightPos, listItem);
    if (left->type == etInteger) left = make(dbvmIntToReference, std::move(left));
    if (right->type == etInteger) right = make(dbvmIntToReference, std::move(right));
    cop = dbvmEqReference + rel;
  } else if (left->type == etBoolean && right->type == etBoolean) {
    if (!equality) relationError("Boolean variables can be checked only for equality", rightPos, listItem);
    cop = dbvmEqBool + rel;
  } else if (left->type == etRawBinary && right->type == etRawBinary) {
    // Raw binary values have no size of their own. A field operand supplies the size and
    // comparator, and the left side is preferred.
    raw = isRawField(left.get()) ? left.get() : isRawField(right.get()) ? right.get() : nullptr;
    if (raw == nullptr) relationError("Operations with raw binary types should include at least one record field", -1, listItem);
    cop = dbvmEqBinary + rel;
  } else {
    relationError("operands of relation operator should be of integer, real or string type", rightPos, listItem);
  }
  // A parameter on the left moves to the right, and the relation is mirrored. For example, :p > x
  // becomes x < :p, because rel 2 maps to 4.
  if (isParameter(left.get())) {
    std::swap(left, right);
    cop = cop - rel + mirrorOf[rel];
  }
  Node n = make(cop, std::move(left), std::move(right));
  if (raw != nullptr) {
    n->offs = static_cast<nat2>(raw->ref.field->storedSize);
    n->cmp.comparator = raw->ref.field->compare;
  }
  return n;
}

// For an item of an IN list, the report names the item's 1-based number and uses the current
// position instead of pos.
void dbQueryCompiler::relationError(const char* msg, int pos, int listItem) {
  if (listItem > 0) {
    char text[96];
    snprintf(text, sizeof text, "Expression %d in right part of IN operator have incompatible type", listItem);
    error(text);
  }
  error(msg, pos);
}

dbQueryCompiler::Node dbQueryCompiler::between(Node value, Node low, Node high, int valuePos, int lowPos,
                                               int highPos) {
  // The three operands are visited through pointers so that promotion to real can replace them in
  // place.
  Node* operands[] = {&value, &low, &high};
  const int positions[] = {valuePos, lowPos, highPos};
  int cop;
  // A single real among the three operands promotes every integer operand to real.
  if (value->type == etReal || low->type == etReal || high->type == etReal) {
    for (int i = 0; i < 3; i++) {
      Node& n = *operands[i];
      if (n->type == etInteger) {
        n = intToReal(std::move(n));
      } else if (n->type != etReal) {
        error("operand of BETWEEN operator should be of integer, real or string type", positions[i]);
      }
    }
    cop = dbvmBetweenReal;
  } else if (value->type == etInteger && low->type == etInteger && high->type == etInteger) {
    cop = dbvmBetweenInt;
  } else if (value->type == etString && low->type == etString && high->type == etString) {
    cop = dbvmBetweenString;
  } else if (value->type == etRawBinary && low->type == etRawBinary && high->type == etRawBinary) {
    if (!isRawField(value.get())) error("Operations with raw binary types should include at least one record field");
    cop = dbvmBetweenBinary;
  } else {
    error("operands of BETWEEN operator should be of integer, real or string type", lowPos);
  }
  // Read before make() takes ownership of value. For raw binary, value is known to be a field.
  dbFieldDescriptor* raw = cop == dbvmBetweenBinary ? value->ref.field : nullptr;
  Node n = make(cop, std::move(value), std::move(low), std::move(high));
  if (raw != nullptr) {
    n->offs = static_cast<nat2>(raw->storedSize);
    n->cmp.comparator = raw->compare;
  }
  return n;
}

// Parameter arrays hold references. Array fields take their element type from the element
// descriptor.
dbQueryCompiler::Node dbQueryCompiler::inArray(Node left, Node right) {
  // Parameter arrays hold references; array fields say what their elements are.
  int elementType = tpReference;
  if (right->cop == dbvmLoadArray || right->cop == dbvmLoadSelfArray) elementType = right->ref.field->parts->memberType;
  bool ok;
  switch (elementType) {
    case tpBool: ok = left->type == etBoolean; break;
    case tpInt1: case tpInt2: case tpInt4: case tpInt8: ok = left->type == etInteger; break;
    case tpReal4: case tpReal8: ok = left->type == etReal; break;
    case tpString: ok = left->type == etString; break;
    case tpReference:
      ok = left->type == etReference || left->type == etInteger;
      if (left->type == etInteger) left = make(dbvmIntToReference, std::move(left));
      break;
    default: ok = false;
  }
  if (!ok) error("Type of selective expression of IN operator doesn't match type of the array");
  // The IN opcodes are laid out by element type code starting at the Bool entry.
  return make(dbvmInArrayBool + elementType, std::move(left), std::move(right));
}

// a in (x1, ..., xn) becomes (a = x1) or ... or (a = xn), each comparison with
// its own copy of a.
dbQueryCompiler::Node dbQueryCompiler::inList(Node left, Node list) {
  // The list nests to the left: list(list(x1, x2), x3).
  int n = 1;
  // A list of n items contains n - 1 list nodes. For (1, 2, 3), that is list(list(1, 2), 3): two
  // nodes, so n = 3.
  for (dbExprNode* l = list.get(); l->cop == dbvmList; l = l->operand[0]) n++;
  std::unique_ptr<Node[]> items(new Node[n]);
  dbExprNode* l = list.release();
  // Takes the right operands from the outside in and frees each list node after clearing its
  // links, so the items are not freed with it. For (1, 2, 3): i = 2 takes 3, i = 1 takes 2, and
  // the remaining 1 goes into items[0].
  for (int i = n - 1; i > 0; i--) {
    items[i].reset(l->operand[1]);
    dbExprNode* earlier = l->operand[0];
    l->operand[0] = l->operand[1] = nullptr;
    delete l;
    l = earlier;
  }
  items[0].reset(l);
  Node result;
  for (int i = 0; i < n; i++) {
    // Each comparison gets its own copy of the tested expression. The original is freed when left
    // goes out of scope.
    Node a(left->copy());
    Node eq = relation(tknEq, std::move(a), std::move(items[i]), 0, 0, i + 1);
    // Builds the OR chain from the left: ((a = 1) or (a = 2)) or (a = 3).
    result = result ? make(dbvmOrBool, std::move(result), std::move(eq)) : std::move(eq);
  }
  return result;
}

// Chooses the opcode for +, -, *, / or ^ from the operand types. Integers are promoted to real
// when the other side is real.
dbQueryCompiler::Node dbQueryCompiler::arithmetic(int op, Node left, Node right, int leftPos, int rightPos) {
  if (left->type == etReal || right->type == etReal) {
    // A real raised to an integer keeps the integer exponent. An integer base with a real exponent
    // is promoted instead.
    if (op == tknPower) {
      if (left->type != etInteger && left->type != etReal) {
        error("operands of arithmetic operators should be of integer or real type", leftPos);
      }
      if (right->type != etInteger && right->type != etReal) {
        error("operands of arithmetic operator should be of integer or real type", rightPos);
      }
      if (right->type == etInteger) return make(dbvmPowerRealInt, std::move(left), std::move(right));
      if (left->type == etInteger) left = intToReal(std::move(left));
      return make(dbvmPowerReal, std::move(left), std::move(right));
    }
    if (left->type == etInteger) {
      left = intToReal(std::move(left));
    } else if (left->type != etReal) {
      error("operands of arithmetic operators should be of integer or real type", leftPos);
    }
    if (right->type == etInteger) {
      right = intToReal(std::move(right));
    } else if (right->type != etReal) {
      error("operands of arithmetic operator should be of integer or real type", rightPos);
    }
    int cop = op == tknAdd ? dbvmAddReal : op == tknSub ? dbvmSubReal : op == tknMul ? dbvmMulReal : dbvmDivReal;
    return make(cop, std::move(left), std::move(right));
  }
  // Integer ^ integer falls through to dbvmPowerInt.
  if (left->type == etInteger && right->type == etInteger) {
    int cop = op == tknAdd ? dbvmAddInt
              : op == tknSub ? dbvmSubInt
              : op == tknMul ? dbvmMulInt
              : op == tknDiv ? dbvmDivInt
                             : dbvmPowerInt;
    return make(cop, std::move(left), std::move(right));
  }
  // For strings, + (and || from the scanner) concatenates; - is refused.
  if (left->type == etString && right->type == etString && (op == tknAdd || op == tknSub)) {
    if (op == tknSub) error("Operation - is not defined for strings", rightPos);
    return make(dbvmStringConcat, std::move(left), std::move(right));
  }
  error("operands of arithmentic operator should be of integer or real type", rightPos);
}

// Builds a built-in function call over the argument parsed by term(). pos is the argument's start,
// used in error reports.
dbQueryCompiler::Node dbQueryCompiler::function(int token, Node arg, int pos) {
  switch (token) {
    case tknLength:
      if (arg->type == etArray) return make(dbvmGetArrayLength, std::move(arg));
      if (arg->type == etString) return make(dbvmStringLength, std::move(arg));
      error("LENGTH function is defined only for arrays and strings", pos);
    case tknLower:
      if (arg->type != etString) error("LOWER function can be applied only to string argument", pos);
      return make(dbvmStringLower, std::move(arg));
    case tknUpper:
      if (arg->type != etString) error("UPPER function can be applied only to string argument", pos);
      return make(dbvmStringUpper, std::move(arg));
    case tknAbs:
      if (arg->type == etInteger) return make(dbvmAbsInt, std::move(arg));
      if (arg->type == etReal) return make(dbvmAbsReal, std::move(arg));
      error("ABS function can be applied only to integer or real expression", pos);
    case tknInteger:
      if (arg->type != etReal) error("INTEGER function can be applied only to expression of real type", pos);
      return make(dbvmRealToInt, std::move(arg));
    case tknReal:
      if (arg->type != etInteger) error("REAL function can be applied only to expression of integer type", pos);
      // REAL folds integer constants directly, as intToReal does.
      return intToReal(std::move(arg));
    // The only remaining token is tknString, which converts a number to text.
    default:
      if (arg->type == etInteger) return make(dbvmIntToString, std::move(arg));
      if (arg->type == etReal) return make(dbvmRealToString, std::move(arg));
      error("STRING function can be applied only to integer or real expression", pos);
  }
}

// ---- Clauses

void dbQueryCompiler::startFrom(dbQuery& query) {
  // START FROM FIRST, LAST or a bound parameter. A parameter must be a reference, or an array of
  // references, into the queried table.
  int pos = currPos;
  lex = scan();
  if (lex != tknFrom) error("FROM expected after START", pos);
  pos = currPos;
  lex = scan();
  switch (lex) {
    case tknFirst:
      query.startFrom = dbCompiledQuery::StartFromFirst;
      break;
    case tknLast:
      query.startFrom = dbCompiledQuery::StartFromLast;
      break;
    case tknVar:
      if (varKind == qReference) {
        if (varRefTable != table) error("Incompatiable type of reference variable");
        query.startFrom = dbCompiledQuery::StartFromRef;
      } else if (varKind == qArrayOfRef || varKind == qArrayOfRefPtr) {
        if (varRefTable != table) error("Incompatiable type of array of reference variable");
        query.startFrom = varKind == qArrayOfRef ? dbCompiledQuery::StartFromArray : dbCompiledQuery::StartFromArrayPtr;
      } else {
        error("Reference or array of reference variable expected");
      }
      // Only the parameter's pointer is stored, so the value it points to is read when the query
      // runs.
      query.startFromPtr = const_cast<void*>(varPtr);
      break;
    default:
      error("FIRST, LAST or reference varaible expected", pos);
  }
  // FOLLOW BY is only recognized straight after START FROM.
  lex = scan();
  if (lex == tknFollow) followBy(query);
}

// Each named field must be a reference, or an array of references, to the queried table. Structure
// fields are followed through '.' down to a member.
void dbQueryCompiler::followBy(dbQuery& query) {
  int pos = currPos;
  lex = scan();
  if (lex != tknBy) error("BY expected after FOLLOW", pos);
  do {
    pos = currPos;
    lex = scan();
    if (lex != tknIdent) error("Field name expected", pos);
    dbFieldDescriptor* fd = table->findSymbol(name);
    if (fd == nullptr) error("Field not found");
    while (fd->memberType == tpStructure) {
      lex = scan();
      if (lex != tknDot) error("'.' expected");
      pos = currPos;
      lex = scan();
      if (lex != tknIdent) error("Field name expected", pos);
      fd = fd->parts->findSymbol(name);
      if (fd == nullptr) error("Field not found");
    }
    bool reference = fd->memberType == tpReference && fd->targetTable == table;
    bool array = fd->memberType == tpArray && fd->parts->memberType == tpReference && fd->parts->targetTable == table;
    if (!reference && !array) error("Follow field should be of compatibale reference or array of reference type");
    auto* f = new dbFollowByNode;
    f->field = fd;
    // Nodes are pushed on the front, so FOLLOW BY a, b gives the list b, a.
    f->next = query.follow;
    query.follow = f;
    lex = scan();
  } while (lex == tknComma);
}

// Parses the ORDER BY list in written order. Each item is a field of the record, the length of an
// array field of the record, or a scalar expression, optionally followed by ASC or DESC.
void dbQueryCompiler::orderBy(dbQuery& query) {
  int pos = currPos;
  lex = scan();
  if (lex != tknBy) error("BY expected after ORDER", pos);
  // An item may open with '(' that closes after its ASC/DESC. The count makes sure each ')' was
  // opened first.
  int parentheses = 0;
  // tail points at the link to fill next, which keeps the nodes in written order.
  dbOrderByNode** tail = &query.order;
  do {
    pos = currPos;
    lex = scan();
    if (lex == tknLpar) {
      parentheses++;
    } else {
      // Any token other than '(' is pushed back, so disjunction's term() reads it again as the
      // start of the expression.
      ungetToken(lex);
    }
    Node expr = disjunction();
    auto* o = new dbOrderByNode;
    *tail = o;
    tail = &o->next;
    o->table = table;
    // A plain field of the record is stored as a field descriptor. The expression tree is not kept
    // and is freed at the end of the iteration.
    if (isSelfField(expr.get())) {
      o->field = expr->ref.field;
    } else if (expr->cop == dbvmGetArrayLength && expr->operand[0]->cop == dbvmLoadSelfArray) {
      // Arrays order by their element count.
      o->field = expr->operand[0]->ref.field;
    } else if (expr->type == etInteger || expr->type == etBoolean || expr->type == etReal ||
               expr->type == etString || expr->type == etReference) {
      // Only in this case does the order node take the expression tree.
      o->expr = expr.release();
    } else {
      error("Expressions in ORDER BY part should have scalar type", pos);
    }
    // DESC clears ascent; ASC is only consumed.
    if (lex == tknDesc) {
      o->ascent = false;
      lex = scan();
    } else if (lex == tknAsc) {
      lex = scan();
    }
    if (lex == tknRpar) {
      if (parentheses == 0) error("Unbalanced parentheses ");
      parentheses--;
      lex = scan();
    }
  } while (lex == tknComma);
}

// Releases the ORDER BY and FOLLOW BY lists and resets the start point, so a failed compile leaves
// no clauses behind.
void dbQueryCompiler::freeClauses(dbQuery& query) {
  while (dbOrderByNode* o = query.order) {
    query.order = o->next;
    delete o;
  }
  while (dbFollowByNode* f = query.follow) {
    query.follow = f->next;
    delete f;
  }
  query.startFrom = dbCompiledQuery::StartFromAny;
  query.startFromPtr = nullptr;
}

// ---- Compile

bool dbQueryCompiler::compile(dbDatabase* database, dbTableDescriptor* tableDesc, dbQuery& query) {
  // Any earlier compiled state of the query is destroyed first.
  query.destroy();
  db = database;
  table = tableDesc;
  element = query.getElements();
  // Resets all scanner and parser state, so one compiler can be reused for successive queries.
  currPos = firstPos = lineStart = 0;
  hasToken = false;
  nBindings = 0;
  nesting = 0;
  lex = tknEof;
  try {
    // The condition is parsed first. disjunction() leaves in lex the token that ended it, which
    // may be START or ORDER.
    Node tree = disjunction();
    // A condition of another type is reported without an exception. The tree is freed on return,
    // and no clauses have been parsed yet.
    if (tree->type != etBoolean && tree->type != etVoid) {
      db->handleError(QueryError, "Conditional expression should have boolean type\n", 0);
      return false;
    }
    // START FROM must come before ORDER BY.
    if (lex == tknStart) startFrom(query);
    if (lex == tknOrder) orderBy(query);
    query.tree = tree.release();
    query.table = table;
    return true;
  } catch (dbCompileAbort&) {
    // The expression tree is owned by Node locals, which unwinding frees. Only the clauses
    // attached to the query need explicit cleanup.
    freeClauses(query);
    return false;
  } catch (...) {
    // An error handler that throws for query errors.
    freeClauses(query);
    throw;
  }
}
