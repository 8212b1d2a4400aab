// Every malformed input reports one error: its code, mode, the offending token's exact text and
// offset, and a diagnostic that quotes it.

#include "Core/Expressions/tests/Fixture.hpp"

#include <string>

namespace ostrel::expr::testing {
namespace {

// Feeds malformed texts to the parser and compares the report with a literal expectation. A row
// goes through expect_error, which builds its own cells, expression and parser, so one row cannot
// influence the next. The table works with the default limits, the nesting test probes both sides
// of those limits and then smaller ones, and the last test keeps a single parser over several
// compiles to see when its errors appear and vanish. Positions are zero-based byte offsets into
// the text; an empty token stands for the end of the input.
struct ErrorCase {
    std::string text;
    const char* code;
    ErrorMode mode;
    // Source text as written, with case and inner spaces kept: "x SHR 2" must report "SHR", and
    // "a[1 + 2]" must report "1 + 2".
    std::string token;
    // For an error at the end of the input this equals the length of the text, so "1 +" expects 3.
    std::size_t position;
};

void expect_error(const ErrorCase& c, Parser::Settings settings = {}) {
    Cells cells;
    double v0[3] = {1, 2, 3};
    // The name is a prefix of "cev_v0.xx", which must still be reported whole as one undefined
    // symbol.
    cells.table.add_vector("cev_v0", v0);
    Expression e;
    e.register_symbol_table(cells.table);
    Parser p(settings);
    // The depth tests build texts of up to 20001 characters, too long to print in a failure
    // message.
    const std::string shown = c.text.size() > 60 ? c.text.substr(0, 60) + "..." : c.text;
    // A fatal assertion returns from this helper alone, so the table loop goes on with its next
    // row. It has to precede the reads below, because a successful compile leaves no error to
    // fetch.
    ASSERT_FALSE(p.compile(c.text, e)) << shown;
    EXPECT_FALSE(e.is_compiled());
    ASSERT_EQ(p.error_count(), 1u) << shown;
    const ParserError& err = p.get_error(0);
    // Nine characters are the six of the code plus " - ", as in "ERR001 - "; the wording after
    // them is left open apart from the quoted token.
    EXPECT_EQ(err.diagnostic.substr(0, 9), std::string(c.code) + " - ") << shown << ": " << err.diagnostic;
    EXPECT_EQ(err.mode, c.mode) << shown << ": " << err.diagnostic;
    EXPECT_EQ(err.token.value, c.token) << shown << ": " << err.diagnostic;
    EXPECT_EQ(err.token.position, c.position) << shown << ": " << err.diagnostic;
    // At the end of the input there is no token to quote, and the search would ask for an empty
    // pair of quotes.
    if (!c.token.empty()) {
        EXPECT_NE(err.diagnostic.find("'" + c.token + "'"), std::string::npos)
            << shown << ": the diagnostic does not quote the token: " << err.diagnostic;
    }
}

using M = ErrorMode;

// The rows fix which token takes the blame. An unclosed bracket is reported at its opening, so
// "sin(2*pi*x" gives "(" at 3, while a wrong or surplus closer is reported itself, so "(1 + 2]"
// gives "]" at 6. A vector next to a comparison or logical operator blames the operator: "cev_v0 >
// 1" gives ">" at 7. A vector passed as a scalar argument blames the first token of that argument:
// "atan2(1, 2*a)" gives "2" at 9.
TEST(ExpressionErrors, Table) {
    // A constant index must be a whole number from 0 to 2, so "a[1.5]" is refused here although an
    // index computed at run time is truncated instead. Redefinition ignores case and also looks
    // outwards: "var C" clashes with "var c", and a bracketed block cannot shadow a name of the
    // block around it.
    const ErrorCase cases[] = {
        // undefined names
        {"z", "ERR001", M::Symbol, "z", 0},
        {"cev_v0.xx", "ERR001", M::Symbol, "cev_v0.xx", 0},
        {"{1abc}", "ERR001", M::Symbol, "abc", 2},
        {"2e", "ERR001", M::Symbol, "e", 1},
        {"x + Foo * 2", "ERR001", M::Symbol, "Foo", 4},
        {"var c := c", "ERR001", M::Symbol, "c", 9},
        {"{var q := 1; q} + q", "ERR001", M::Symbol, "q", 18},
        // brackets
        {"sin(2*pi*x", "ERR002", M::Syntax, "(", 3},
        {"(1 + 2]", "ERR002", M::Syntax, "]", 6},
        {"1 + 2)", "ERR002", M::Syntax, ")", 5},
        {"((x)", "ERR002", M::Syntax, "(", 0},
        {"[1 + {2)]", "ERR002", M::Syntax, ")", 7},
        {"a[1", "ERR002", M::Syntax, "[", 1},
        {"var v[3] := {1, 2", "ERR002", M::Syntax, "{", 12},
        {"if (x", "ERR002", M::Syntax, "(", 3},
        {"}", "ERR002", M::Syntax, "}", 0},
        // arity
        {"atan2(1)", "ERR003", M::Syntax, "atan2", 0},
        {"sin(1, 2)", "ERR003", M::Syntax, "sin", 0},
        {"sum()", "ERR003", M::Syntax, "sum", 0},
        {"clamp(1, 2)", "ERR003", M::Syntax, "clamp", 0},
        {"x + if(1, 2)", "ERR003", M::Syntax, "if", 4},
        {"if(1, 2, 3, 4)", "ERR003", M::Syntax, "if", 0},
        {"mand()", "ERR003", M::Syntax, "mand", 0},
        // unsupported features
        {"'abc'", "ERR004", M::Unsupported, "'", 0},
        {"x + \"s\"", "ERR004", M::Unsupported, "\"", 4},
        {"while (x) 1;", "ERR004", M::Unsupported, "while", 0},
        {"for (var i := 0; i < 3; i += 1) x;", "ERR004", M::Unsupported, "for", 0},
        {"repeat x until (1)", "ERR004", M::Unsupported, "repeat", 0},
        {"x; break", "ERR004", M::Unsupported, "break", 3},
        {"continue", "ERR004", M::Unsupported, "continue", 0},
        {"return [x]", "ERR004", M::Unsupported, "return", 0},
        {"null", "ERR004", M::Unsupported, "null", 0},
        {"switch { case x > 1 : 2; default : 3; }", "ERR004", M::Unsupported, "switch", 0},
        {"swap(x, y)", "ERR004", M::Unsupported, "swap", 0},
        {"x <=> y", "ERR004", M::Unsupported, "<=>", 2},
        {"$f00(x, y, 1)", "ERR004", M::Unsupported, "$", 0},
        {"~(x, y)", "ERR004", M::Unsupported, "~", 0},
        {"a[*]", "ERR004", M::Unsupported, "[*]", 1},
        {"[*]", "ERR004", M::Unsupported, "[*]", 0},
        {"a[]", "ERR004", M::Unsupported, "[]", 1},
        {"x shl 2", "ERR004", M::Unsupported, "shl", 2},
        {"x SHR 2", "ERR004", M::Unsupported, "SHR", 2},
        {"x in y", "ERR004", M::Unsupported, "in", 2},
        {"x like y", "ERR004", M::Unsupported, "like", 2},
        {"x ilike y", "ERR004", M::Unsupported, "ilike", 2},
        {"b := {1, 2, 3}; 0", "ERR004", M::Unsupported, "{", 5},
        // redefinitions
        {"var w := 1; var w := 2", "ERR006", M::Symbol, "w", 16},
        {"var c := 1; var C := 2", "ERR006", M::Symbol, "C", 16},
        {"var y := 1", "ERR006", M::Symbol, "y", 4},
        {"var pi", "ERR006", M::Symbol, "pi", 4},
        {"var sin := 1", "ERR006", M::Symbol, "sin", 4},
        {"var if := 1", "ERR006", M::Symbol, "if", 4},
        {"var c := 1; {var c := 2; c}", "ERR006", M::Symbol, "c", 17},
        // syntax
        {"1 + * 2", "ERR007", M::Syntax, "*", 4},
        {"x y", "ERR007", M::Syntax, "y", 2},
        {"x\ny", "ERR007", M::Syntax, "y", 2},
        {"2..3", "ERR007", M::Syntax, ".3", 2},
        {"1 2", "ERR007", M::Syntax, "2", 2},
        {"x 2", "ERR007", M::Syntax, "2", 2},
        {"{}", "ERR007", M::Syntax, "}", 1},
        {"( ; )", "ERR007", M::Syntax, ")", 4},
        {"(1 + )", "ERR007", M::Syntax, ")", 5},
        {"sin x", "ERR007", M::Syntax, "sin", 0},
        {"x + max", "ERR007", M::Syntax, "max", 4},
        {"1 ? 2", "ERR012", M::Syntax, "", 5},
        {"1 ? 2 ; 3", "ERR007", M::Syntax, ";", 6},
        {"x := var c := 1", "ERR007", M::Syntax, "var", 5},
        {"var 3", "ERR007", M::Syntax, "3", 4},
        {"(1, 2)", "ERR007", M::Syntax, ",", 2},
        {"x not y", "ERR007", M::Syntax, "not", 2},
        {"1 else 2", "ERR007", M::Syntax, "else", 2},
        {"and", "ERR007", M::Syntax, "and", 0},
        // types
        {"if (cev_v0) 1;", "ERR008", M::Type, "cev_v0", 4},
        {"cev_v0 > 1", "ERR008", M::Type, ">", 7},
        {"1 and a", "ERR008", M::Type, "and", 2},
        {"a & 1", "ERR008", M::Type, "&", 2},
        {"x | a", "ERR008", M::Type, "|", 2},
        {"not a", "ERR008", M::Type, "a", 4},
        {"atan2(a, 1)", "ERR008", M::Type, "a", 6},
        {"atan2(1, 2*a)", "ERR008", M::Type, "2", 9},
        {"mand(1, a)", "ERR008", M::Type, "a", 8},
        {"mor(a)", "ERR008", M::Type, "a", 4},
        {"sum(a, 1)", "ERR008", M::Type, "a", 4},
        {"var c := a", "ERR008", M::Type, "a", 9},
        {"x := a", "ERR008", M::Type, "a", 5},
        {"x += b", "ERR008", M::Type, "b", 5},
        {"x[0]", "ERR008", M::Type, "x", 0},
        {"a[a]", "ERR008", M::Type, "a", 2},
        {"a[1] := b; 0", "ERR008", M::Type, "b", 8},
        {"a ? 1 : 2", "ERR008", M::Type, "a", 0},
        {"var v[3] := {1, a}", "ERR008", M::Type, "a", 16},
        // assignment targets
        {"pi := 3", "ERR009", M::Type, "pi", 0},
        {"2 := x", "ERR009", M::Type, "2", 0},
        {"x + 1 := 2", "ERR009", M::Type, "x", 0},
        {"-x := 2", "ERR009", M::Type, "-", 0},
        {"sin(x) += 1", "ERR009", M::Type, "sin", 0},
        {"(a + b)[0] := 1", "ERR009", M::Type, "(", 0},
        {"true := 1", "ERR009", M::Type, "true", 0},
        // constant indices
        {"var v[3]; v[3]", "ERR010", M::Type, "3", 12},
        {"a[-1]", "ERR010", M::Type, "-1", 2},
        {"a[1.5]", "ERR010", M::Type, "1.5", 2},
        {"a[1 + 2]", "ERR010", M::Type, "1 + 2", 2},
        // lexical
        {"1 @ 2", "ERR011", M::Lexer, "@", 2},
        {"/* x", "ERR011", M::Lexer, "/*", 0},
        {"x + 1 /* x", "ERR011", M::Lexer, "/*", 6},
        {"x ! y", "ERR011", M::Lexer, "!", 2},
        {"x \\ y", "ERR011", M::Lexer, "\\", 2},
        {"x ` y", "ERR011", M::Lexer, "`", 2},
        {"a.", "ERR011", M::Lexer, ".", 1},
        {"x + \xC3\xA9", "ERR011", M::Lexer, "\xC3\xA9", 4},
        {"1e999", "ERR011", M::Lexer, "1e999", 0},
        {"z @", "ERR001", M::Symbol, "z", 0}, // the first error in reading order wins
        // unexpected end
        {"1 +", "ERR012", M::Syntax, "", 3},
        {"-", "ERR012", M::Syntax, "", 1},
        {"x :=", "ERR012", M::Syntax, "", 4},
        {"var", "ERR012", M::Syntax, "", 3},
        {"if (1) 2; else", "ERR012", M::Syntax, "", 14},
        // functions
        {"mycross(a, b)", "ERR013", M::Symbol, "mycross", 0},
        {"x + f(1)", "ERR013", M::Symbol, "f", 4},
        // vector sizes
        {"var v[2]", "ERR014", M::Type, "2", 6},
        {"var v[x]", "ERR014", M::Type, "x", 6},
        {"var v[2 + 2]", "ERR014", M::Type, "2 + 2", 6},
        {"var v[3] := {1, 2, 3, 4}", "ERR014", M::Type, "4", 22},
        // vector-valued programs
        {"cev_v0", "ERR015", M::Type, "cev_v0", 0},
        {"x; a + b", "ERR015", M::Type, "a", 3},
        {"var v[3] := 1", "ERR015", M::Type, "var", 0},
        {"x > 1 ? a : 2", "ERR015", M::Type, "x", 0},
        // empty programs
        {"", "ERR016", M::Syntax, "", 0},
        {"  // nothing\n", "ERR016", M::Syntax, "", 13},
        {" ; ;", "ERR016", M::Syntax, "", 4},
    };
    for (const ErrorCase& c : cases)
        expect_error(c);
}

TEST(ExpressionErrors, NestingLimits) {
    const std::string open400(400, '('), close400(400, ')');
    {
        // The accepting side of the limit: 400 nested brackets still compile and yield x.
        Cells cells;
        Expression e;
        ASSERT_TRUE(compile(cells, open400 + "x" + close400, e));
        EXPECT_EQ(e.value(), 3);
    }
    // One more bracket is refused. The 401st opening sits at offset 400 and is the one blamed.
    expect_error({"(" + open400 + "x" + close400 + ")", "ERR005", M::Limit, "(", 400});
    // Signs nest like brackets, since the operand of each minus is the whole rest of the text.
    expect_error({std::string(401, '-') + "1", "ERR005", M::Limit, "-", 400});
    // Powers group to the right, so each "^" nests one level deeper. The 802 blanks are replaced
    // in full by 401 copies of "^2"; after the leading "2", operator number k stands at 2k - 1,
    // which puts the 401st at 801.
    expect_error({"2" + std::string(401 * 2, ' ')
                            .replace(0, 802,
                                     [] {
                                         std::string s;
                                         for (int i = 0; i < 401; ++i)
                                             s += "^2";
                                         return s;
                                     }()),
                  "ERR005", M::Limit, "^", 801});

    // Tree depth: a chain of n additions has depth n + 1.
    auto chain = [](int additions) {
        // Additions group to the left and do not count as nesting, so they test the other limit.
        // Plus number k stands at offset 2k - 1.
        std::string s = "x";
        for (int i = 0; i < additions; ++i)
            s += "+x";
        return s;
    };
    {
        Cells cells;
        Expression e;
        // Depth 10000 is still accepted, and 10000 terms of 3 add up to 30000.
        ASSERT_TRUE(compile(cells, chain(9999), e));
        EXPECT_EQ(e.value(), 30000);
    }
    // The last plus, at offset 19999, is the one that raises the depth to 10001.
    expect_error({chain(10000), "ERR005", M::Limit, "+", 2 * 10000 - 1});

    // Smaller limits are honoured too.
    expect_error({"((1))", "ERR005", M::Limit, "(", 1}, Parser::Settings{1, 10000});
    // With a tree depth of 2 the first plus fits and the second, at offset 3, does not. Constant
    // operands are no exemption.
    expect_error({"1+1+1", "ERR005", M::Limit, "+", 3}, Parser::Settings{400, 2});
}

TEST(ExpressionErrors, ErrorsStayUntilTheNextCompile) {
    Cells cells;
    Expression e;
    e.register_symbol_table(cells.table);
    // One parser serves all the steps below, because its error list is the state under test.
    Parser p;
    // Before any compile the list is empty, and an index beyond its end throws instead of
    // returning a blank error.
    EXPECT_THROW(p.get_error(0), std::out_of_range);
    ASSERT_FALSE(p.compile("x +", e));
    ASSERT_EQ(p.error_count(), 1u);
    EXPECT_EQ(p.get_error(0).token.position, 3u);
    EXPECT_THROW(p.get_error(1), std::out_of_range);
    // A successful compile clears the earlier error, and the expression that failed before is
    // usable again.
    ASSERT_TRUE(p.compile("x + 1", e));
    EXPECT_EQ(p.error_count(), 0u);
    EXPECT_EQ(e.value(), 4);
}

} // namespace
} // namespace ostrel::expr::testing
