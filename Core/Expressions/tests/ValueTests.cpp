// Values of the language's constructs, side effects on registered cells, the framework's
// generated programs, and the equality of folded and run-time arithmetic.

#include "Core/Expressions/tests/Fixture.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

namespace ostrel::expr::testing {
namespace {

// Checks what compiled programs compute and what they leave in the cells. Tables of texts go
// through the shared compile helper, and the tables whose programs assign to cells build new cells
// for each row. Comparison is graded: expect_value allows a tiny relative error, the tests of side
// effects and evaluation order ask for equality, and the tests of folding and rounding compare
// bits. The last tests turn to the life of an Expression through compile, move and release, and to
// the names a SymbolTable accepts. NaN doubles as an expected value, because the language yields
// it for a branch not taken and for an index out of range.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

struct ValueCase {
    const char* text;
    // NaN is allowed and asks for a NaN result; zero and the infinities are compared without
    // tolerance.
    double expected;
};

// Exact within 1e-14 relative; NaN expects NaN.
void expect_value(double got, double expected, const char* text) {
    // Tested first, because no comparison with NaN succeeds.
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(got)) << text << " gave " << got;
    } else if (expected == 0.0 || std::isinf(expected)) {
        // A relative tolerance fails at both ends: around zero it shrinks to nothing, and around
        // infinity the difference is NaN.
        EXPECT_EQ(got, expected) << text;
    } else {
        // For an expected 512 the result may be off by about 5e-12.
        EXPECT_NEAR(got, expected, 1e-14 * std::fabs(expected)) << text;
    }
}

// Many rows fix grouping. Powers group to the right and bind tighter than a sign before them, so
// "2^-3^2" is 2^-(3^2) = 1/512. A product without a sign ranks like "*" and "/", so "1/2x" is
// (1/2)*3 = 1.5. Comparisons chain from the left through 0 and 1: "3 > 2 > 1" becomes 1 > 1, which
// is 0. A newline is plain space, so "x + 1\ny" is 3 + 1*4 = 7.
TEST(ExpressionValues, LanguageTable) {
    // Computed indices truncate toward zero: with x = 3, "a[x - 1.5]" reads a[1] = 2 and "a[x -
    // 3.5]" reads a[0] = 1, while "a[x]" is out of range and gives NaN. An initialiser list that
    // is too short leaves zeros, but a single scalar fills the vector. An if without else gives
    // NaN when its condition fails. "iclamp" returns one of the two bounds, and the midpoint 1.5
    // between 0 and 3 goes to the upper one.
    const ValueCase cases[] = {
        {"2^3^2", 512},
        {"-2^2", -4},
        {"(-2)^2", 4},
        {"2^-1", 0.5},
        {"2^-3^2", 1.0 / 512},
        {"-x^2", -9},
        {"10-4-3", 3},
        {"2/4*8", 4},
        {"-7%3", -1},
        {"2*3^2", 18},
        {"2x", 6},
        {"3(x+1)", 12},
        {"(x+1)(x-1)", 8},
        {"(x+1)4", 16},
        {"(x+y)x", 21},
        {"2x^2", 18},
        {"25x^3", 675},
        {"1/2x", 1.5},
        {"2pi", 2 * kPi},
        {"sin(x) cos(y)", std::sin(3.0) * std::cos(4.0)},
        {"x + 1\ny", 7},
        {"1 < 2 < 3", 1},
        {"3 > 2 > 1", 0},
        {"1 = 1", 1},
        {"1 == 2", 0},
        {"1 != 2", 1},
        {"1 <> 1", 0},
        {"2 <= 2", 1},
        {"2 >= 3", 0},
        {"not(1 and 0)", 1},
        {"1 or 0", 1},
        {"1 nand 1", 0},
        {"1 xor 1", 0},
        {"1 xnor 0", 0},
        {"0 nor 0", 1},
        {"1 & 2", 1},
        {"0 | 0", 0},
        {"true + true", 2},
        {"TRUE + False", 1},
        {"if(x > y, 10, 20)", 20},
        {"x > y ? 10 : 20", 20},
        {"x < y ? 1 : x < 10 ? 2 : 3", 1},
        {"0 ? 1 : 0 ? 2 : 3", 3},
        {"if (x > y) 10;", NaN},
        {"if (x < y) 10;", 10},
        {"if (0) 1; else if (1) 2; else 3;", 2},
        {"if (x > y) { 1 } else { x + 1 }", 4},
        {"if (x > y) 1 else 2", 2},
        {"var c := 2; var d := c^2; d + 1", 5},
        {"var c; c", 0},
        {"var v[3] := {1}; v[1]", 0},
        {"var v[3] := {1, 2, 3}; v[2]", 3},
        {"var v[3] := 2; v[2]", 2},
        {"var v[3]; v[0] + v[1] + v[2]", 0},
        {"var v[3] := a + b; v[1]", 7},
        {"var v[1+2] := {x}; v[0]", 3},
        {"sum(a*a)", 14},
        {"sum(2*a + 1)", 15},
        {"(a+b)[1]", 7},
        {"abs(-a)[1]", 2},
        {"(a*b)[2]", 18},
        {"(a/2 - b)[0]", -3.5},
        {"(2^a)[2]", 8},
        {"(a^2)[2]", 9},
        {"max(a)", 3},
        {"min(a)", 1},
        {"mul(a)", 6},
        {"avg(a)", 2},
        {"var v[3] := a; v += 1; v[2]", 4},
        {"var v[3] := a; v *= b; v[1]", 10},
        {"round(-2.5)", -3},
        {"round(2.5)", 3},
        {"roundn(1.2345678, 4)", 1.2346},
        {"frac(-1.25)", -0.25},
        {"trunc(-1.75)", -1},
        {"sinc(0)", 1},
        {"sgn(-0)", 0},
        {"sgn(-2)", -1},
        {"clamp(0, 5, 3)", 3},
        {"clamp(0, -1, 3)", 0},
        {"iclamp(0, 1, 3)", 0},
        {"iclamp(0, 2, 3)", 3},
        {"iclamp(0, 1.5, 3)", 3},
        {"inrange(0, 3, 3)", 1},
        {"inrange(0, 4, 3)", 0},
        {"equal(1, 1+1e-12)", 1},
        {"not_equal(1, 1.1)", 1},
        {"logn(8, 2)", 3},
        {"root(27, 3)", 3},
        {"root(-8, 3)", NaN},
        {"hypot(3, 4)", 5},
        {"avg(1,2,3,4)", 2.5},
        {"sum(1, x, 3)", 7},
        {"max(1, NaN_free_max := 0, 2)", 2},
        {"min(x, y)", 3},
        {"mand(1, 2, 0)", 0},
        {"mand(1, 2)", 1},
        {"mor(0, 0, 3)", 1},
        {"mor(0, 0)", 0},
        {"atan2(1, 1)", kPi / 4},
        {"pow(2, 10)", 1024},
        {"pow(x, 0.5)", std::sqrt(3.0)},
        {"x^0", 1},
        {"x^-2", 1.0 / 9},
        {"x^1.5", std::pow(3.0, 1.5)},
        {"SIN(0) + PI*0", 0},
        {"1 + /* c */ 2 // t", 3},
        {"1 + 2 # comment\n + 3", 6},
        {"{1/4} + [1/2]", 0.75},
        {"(1; 2; x)", 3},
        {";; 5;;", 5},
        {"1.e5", 1e5},
        {".5", 0.5},
        {"2.34e-3", 0.00234},
        {"1E+2", 100},
        {"sin(2*pi*x)", std::sin(2 * kPi * 3)},
        {"a[0]^2 + a[1]^2", 5},
        {"a[x - 1]", 3},
        {"a[x - 1.5]", 2},
        {"a[x]", NaN},
        {"a[x - 3.5]", 1},
        {"x % 0", NaN},
        {"1/0", std::numeric_limits<double>::infinity()},
        {"deg2rad(180)", kPi},
        {"rad2deg(pi)", 180},
        {"deg2grad(90)", 100},
        {"grad2deg(100)", 90},
        {"ncdf(0)", 0.5},
        {"cot(1)", 1 / std::tan(1.0)},
        {"sec(1) + csc(1)", 1 / std::cos(1.0) + 1 / std::sin(1.0)},
        {"log2(8) + log10(100) + log(1)", 5},
        {"exp(0) + expm1(0) + log1p(0)", 1},
        {"sqrt(16) + ceil(1.2) + floor(-1.2)", 4},
        {"if(x > 1, a, b)[1]", 2},
        {"(x > 1 ? a : b)[2]", 3},
        {"var v[3]; v[x - 2] := 4; v[1]", 4},
        {"var v[3] := if (x > 1) a; else 2; v[0]", 1},
        {"var v[3] := (x > 5 ? a : 2); v[1]", 2},
        {"var s := 0; s += a[0]; s += a[1]; s += a[2]; s", 6},
        {"1 ? 2 : 3 + 4", 2},
        {"x := 1; if (x) { y := 5 }; y", 5},
        {"if (x > 1) { var q := 2; q } else { 0 }", 2},
        {"a[0]a[1]", 2},
        {"(1)(2)(3)", 6},
        {"2(3)4", 24},
        {"{2}[3]", 6},
        {"[a][1]", 2},
        {"-+-x", 3},
        {"x--x", 6},
        {"2 ^ + 2", 4},
        {"not not x", 1},
        {"avg(a + b)", 7},
    };
    for (const ValueCase& c : cases) {
        Cells cells;
        // Target for the row that assigns inside an argument of max; the other rows ignore it.
        double extra = 0.0;
        cells.table.add_variable("NaN_free_max", extra);
        Expression e;
        ASSERT_TRUE(compile(cells, c.text, e));
        expect_value(e.value(), c.expected, c.text);
        // A row must therefore not depend on its own earlier writes: "x += 1; x" would give 4 and
        // then 5.
        expect_value(e.value(), c.expected, c.text); // a second run gives the same
    }
}

// The program is compiled once, and the cells are changed between evaluations, so nothing read
// from a cell may be kept from compile time.
TEST(ExpressionValues, ResultsFollowTheCells) {
    Cells cells;
    Expression e;
    ASSERT_TRUE(compile(cells, "x*a[1] + y^2 - b[x-1]", e));
    // These values keep the index x - 1 between 0 and 2. For x = 2.5 the index 1.5 reads b[1], and
    // the result is -6.25 + 12.25 - 5 = 1.
    for (double x : {1.0, 2.0, 2.5, 3.0}) {
        cells.x = x;
        cells.y = x + 1;
        cells.a[1] = -x;
        EXPECT_EQ(e.value(), x * -x + (x + 1) * (x + 1) - cells.b[static_cast<int>(x - 1)]) << x;
    }
    // An index that turns negative at run time gives NaN, whereas a constant one is refused by the
    // compiler.
    cells.x = 0.0; // b[-1]
    EXPECT_TRUE(std::isnan(e.value()));
}

// The symbols "|" and "&" stop as soon as the left side decides, so "(x := 1) | (y := 2)" leaves y
// at 4; the word "or" runs both sides and sets y to 2. "mand" also stops at its first zero. A
// write to an index out of range is dropped: "b[x] := 7" with x = 3 leaves b as it was.
TEST(ExpressionValues, AssignmentsWriteCells) {
    struct Case {
        const char* text;
        // Expected contents of the cells after one run; a cell the program leaves alone keeps its
        // starting value here.
        double x, y;
        double b[3];
    };
    const Case cases[] = {
        {"x := 5", 5, 4, {4, 5, 6}},
        {"b := 2; 0", 3, 4, {2, 2, 2}},
        {"b := a; 0", 3, 4, {1, 2, 3}},
        {"b[1] := 7; 0", 3, 4, {4, 7, 6}},
        {"b[x - 1] := 7; 0", 3, 4, {4, 5, 7}},
        {"b[x] := 7; 0", 3, 4, {4, 5, 6}},
        {"(x := 1) | (y := 2)", 1, 4, {4, 5, 6}},
        {"(x := 0) & (y := 2)", 0, 4, {4, 5, 6}},
        {"(x := 0) | (y := 2)", 0, 2, {4, 5, 6}},
        {"(x := 1) or (y := 2)", 1, 2, {4, 5, 6}},
        {"x += 2; y -= 1; x * y", 5, 3, {4, 5, 6}},
        {"x *= 2; x /= 4; y %= 3; 0", 1.5, 1, {4, 5, 6}},
        {"b += a; b[0] *= 10; 0", 3, 4, {50, 7, 9}},
        {"if (x > 1) y := 10; else y := 20; y", 3, 10, {4, 5, 6}},
        {"x > 5 ? (y := 1) : (y := 2)", 3, 2, {4, 5, 6}},
        {"mand(x := 0, y := 1)", 0, 4, {4, 5, 6}},
        {"x := y := 7", 7, 7, {4, 5, 6}},
        {"x := if (y < x) y + 3; else 2;", 2, 4, {4, 5, 6}},
        {"var t := x; x := y; y := t; 0", 4, 3, {4, 5, 6}},
        {"x + (x := 10)", 10, 4, {4, 5, 6}},
    };
    for (const Case& c : cases) {
        Cells cells;
        Expression e;
        ASSERT_TRUE(compile(cells, c.text, e));
        // The value is ignored, because these rows are about side effects.
        e.value();
        EXPECT_EQ(cells.x, c.x) << c.text;
        EXPECT_EQ(cells.y, c.y) << c.text;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(cells.b[i], c.b[i]) << c.text << " b[" << i << "]";
        // a is only read by these programs, so even "b := a" must leave it alone.
        EXPECT_EQ(cells.a[0], 1.0) << c.text;
    }
}

// An operand keeps the value it had when its turn came, even if a later operand assigns to the
// same cell. "x + (x := 10)" is 3 + 10 = 13, while "(x := 10) + x" is 20. The rule holds for whole
// vectors too: "sum(a + (a := 1))" adds 1, 2 and 3 to ones and gives 2 + 3 + 4 = 9.
TEST(ExpressionValues, OperandsAreReadBeforeLaterAssignments) {
    struct Case {
        const char* text;
        double expected;
    };
    const Case cases[] = {
        {"x + (x := 10)", 13},
        {"(x := 10) + x", 20},
        {"x * 1 + (x := 10)", 13},
        {"hypot(x, x := 4)", 5},
        {"a[0] + (a[0] := 5)", 6},
        {"sum(a + (a := 1))", 9},
        {"var c := 1; c - (c := 5)", -4},
    };
    for (const Case& c : cases) {
        Cells cells;
        Expression e;
        ASSERT_TRUE(compile(cells, c.text, e));
        // Evaluated once only, since the assignment persists: a second run of the first row would
        // start from x = 10 and give 20.
        EXPECT_EQ(e.value(), c.expected) << c.text;
    }
}

// The initialiser is part of the program and runs each time. If c kept its value, the second
// evaluation would give 6.
TEST(ExpressionValues, LocalsReinitialiseAtEveryEvaluation) {
    Cells cells;
    Expression e;
    ASSERT_TRUE(compile(cells, "var c := 0; c += x; c", e));
    EXPECT_EQ(e.value(), 3);
    EXPECT_EQ(e.value(), 3);
    cells.x = 5;
    EXPECT_EQ(e.value(), 5);
}

// Both blocks may define q because the first definition ends at its closing brace: (1 + 3) + 2 =
// 6.
TEST(ExpressionValues, ScopesEndWithTheirBrackets) {
    Cells cells;
    Expression e;
    ASSERT_TRUE(compile(cells, "{var q := 1; q + x} + {var q := 2; q}", e));
    EXPECT_EQ(e.value(), 6);
}

// The programs the framework generates for vector formulas.
TEST(ExpressionValues, FrameworkVectorPrograms) {
    struct Case {
        const char* text;
        // Contents expected in cev_result, compared exactly.
        double r[3];
    };
    // Formed as 2*pi, as in the programs, so that both sides start from the same rounded factor.
    const double tp = 2 * kPi;
    // The cross products are written out one component at a time into a zeroed local, which leaves
    // their operands intact. For a and b this gives (2*6 - 3*5, 3*4 - 1*6, 1*5 - 2*4) = (-3, 6,
    // -3). The nested rows feed such a local into a second product: (-3, 6, -3) with a gives (24,
    // 6, -12).
    const Case cases[] = {
        {"var cev_lit0[3] := {1,  1,  1};\ncev_result := (a + cev_lit0); 0;", {2, 3, 4}},
        {"var cev_cross0[3] := {0,0,0}; cev_cross0[0] := a[1]*b[2] - a[2]*b[1]; "
         "cev_cross0[1] := a[2]*b[0] - a[0]*b[2]; cev_cross0[2] := a[0]*b[1] - a[1]*b[0];\n"
         "cev_result := (cev_cross0); 0;",
         {-3, 6, -3}},
        {"var cev_cv0[3] := a + b;\n"
         "var cev_cross1[3] := {0,0,0}; cev_cross1[0] := cev_cv0[1]*a[2] - cev_cv0[2]*a[1]; "
         "cev_cross1[1] := cev_cv0[2]*a[0] - cev_cv0[0]*a[2]; cev_cross1[2] := cev_cv0[0]*a[1] - "
         "cev_cv0[1]*a[0];\n"
         "cev_result := (cev_cross1); 0;",
         {3, -6, 3}},
        {"var cev_cross0[3] := {0,0,0}; cev_cross0[0] := a[1]*b[2] - a[2]*b[1]; "
         "cev_cross0[1] := a[2]*b[0] - a[0]*b[2]; cev_cross0[2] := a[0]*b[1] - a[1]*b[0];\n"
         "var cev_cross1[3] := {0,0,0}; cev_cross1[0] := cev_cross0[1]*a[2] - cev_cross0[2]*a[1]; "
         "cev_cross1[1] := cev_cross0[2]*a[0] - cev_cross0[0]*a[2]; "
         "cev_cross1[2] := cev_cross0[0]*a[1] - cev_cross0[1]*a[0];\n"
         "cev_result := (cev_cross1); 0;",
         {24, 6, -12}},
        {"var cev_lit0[3] := {x,  0,  2*pi};\ncev_result := (cev_lit0); 0;", {3, 0, tp}},
        {"cev_result := (x^2); 0;", {9, 9, 9}},
        {"cev_result := (sin(2*pi*a)); 0;", {std::sin(tp * 1), std::sin(tp * 2), std::sin(tp * 3)}},
        {"cev_result := (if (x > 1) a; else b;); 0;", {1, 2, 3}},
        {"cev_result := (x > 5 ? a : 0); 0;", {0, 0, 0}},
        {"cev_result := (a[2]*b - a); 0;", {11, 13, 15}},
    };
    for (const Case& c : cases) {
        Cells cells;
        // NaN equals nothing, so an element the program fails to write is caught below.
        double result[3] = {NaN, NaN, NaN};
        ASSERT_TRUE(cells.table.add_vector("cev_result", result));
        Expression e;
        ASSERT_TRUE(compile(cells, c.text, e));
        // The programs end in "0;" because a program must have a scalar value; the vector travels
        // through the registered cell.
        EXPECT_EQ(e.value(), 0.0) << c.text;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(result[i], c.r[i]) << c.text << " [" << i << "]";
    }
}

// Folding a constant argument and computing from a variable give the same bits.
TEST(ExpressionValues, FoldingEqualsRunning) {
    // The names are listed by hand, so a new function is covered only once it is added here.
    const char* functions[] = {
        "abs",  "ceil", "floor", "trunc",   "sqrt",    "exp",      "expm1",   "log",  "log10", "log1p",
        "log2", "erf",  "erfc",  "sin",     "cos",     "tan",      "asin",    "acos", "atan",  "sinh",
        "cosh", "tanh", "asinh", "acosh",   "atanh",   "cot",      "sec",     "csc",  "sinc",  "round",
        "frac", "sgn",  "ncdf",  "deg2rad", "rad2deg", "deg2grad", "grad2deg"};
    const char* binary[] = {"atan2",     "pow", "hypot", "logn", "root", "roundn", "equal",
                            "not_equal", "min", "max",   "sum",  "avg",  "mul"};
    // The values include arguments outside some domains, such as -0.7 for sqrt and 2.5 for asin,
    // so NaN results have to agree as well.
    for (double v : {2.5, 0.3, -0.7}) {
        // First the text with the literal, then the same formula reading x.
        std::vector<std::pair<std::string, std::string>> pairs;
        // Prints six decimals, for example "2.500000". x is later parsed back from this text, so
        // both programs start from the same number.
        const std::string lit = std::to_string(v);
        for (const char* f : functions)
            pairs.emplace_back(std::string(f) + "(" + lit + ")", std::string(f) + "(x)");
        for (const char* f : binary)
            pairs.emplace_back(std::string(f) + "(" + lit + ", 1.7)", std::string(f) + "(x, 1.7)");
        for (const char* f : {"clamp", "iclamp", "inrange"})
            pairs.emplace_back(std::string(f) + "(-1, " + lit + ", 1)", std::string(f) + "(-1, x, 1)");
        // The brackets matter for the negative value: "-0.700000^2" would mean -(0.7^2), while x^2
        // squares the sign away. Exponents of both signs, zero and a large one are covered.
        for (int n : {-7, -2, -1, 0, 1, 2, 3, 5, 13, 64})
            pairs.emplace_back("(" + lit + ")^" + std::to_string(n), "x^" + std::to_string(n));
        pairs.emplace_back("(" + lit + ")^1.3", "x^1.3");
        // A product followed by a sum, which must round the same way whether it is folded or run.
        pairs.emplace_back(lit + "*1.1 + 0.3", "x*1.1 + 0.3");
        pairs.emplace_back("(" + lit + ")^2 + 1.1^2", "x^2 + 1.1^2");
        for (const auto& [folded, running] : pairs) {
            Cells cells;
            cells.x = std::stod(lit);
            // Both expressions can share the cells because neither program assigns to them.
            Expression ef, er;
            ASSERT_TRUE(compile(cells, folded, ef));
            ASSERT_TRUE(compile(cells, running, er));
            const double a = ef.value(), b = er.value();
            // Equality of values would reject matching NaNs and accept 0 for -0; comparing bits
            // does neither.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(a), std::bit_cast<std::uint64_t>(b))
                << folded << " = " << a << " but " << running << " = " << b;
        }
    }
}

// Products combined with a sum or difference round exactly like the separate operations.
TEST(ExpressionValues, CombinedOperationsRoundLikeSeparateOnes) {
    Cells cells;
    volatile double vx = 0.1, vy = 0.7; // keeps the reference from being folded at compile time
    const double x = vx, y = vy;
    cells.x = x;
    cells.y = y;
    // The references round after each operation. A fused multiply-add rounds once and can differ
    // in the last bit, so x*y + 0.3 must not be merged that way. For x^3 the order counts too: the
    // reference multiplies x by x*x.
    const std::pair<const char*, double> cases[] = {
        {"x*y + 0.3", x * y + 0.3},          {"0.3 + x*y", 0.3 + x * y},
        {"x*y - 0.3", x * y - 0.3},          {"0.3 - x*y", 0.3 - x * y},
        {"x*0.3 - y*x", x * 0.3 - y * x},    {"x*0.3 + y*x", x * 0.3 + y * x},
        {"x^2 + y^2", x * x + y * y},        {"x^2 - y^2", x * x - y * y},
        {"x^3 + y^-1", x * (x * x) + 1 / y}, {"var c := x*y; c - x*x", x * y - x * x},
    };
    for (const auto& [text, expected] : cases) {
        // The cells are shared by the rows, since the only assignment goes to a local.
        Expression e;
        ASSERT_TRUE(compile(cells, text, e));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(e.value()), std::bit_cast<std::uint64_t>(expected)) << text;
    }
}

// NaN operands are passed over wherever they stand, so "min(x, 2, 1)" gives 1 with x as NaN. The
// result is NaN only if there is no other operand.
TEST(ExpressionValues, MinMaxSkipNaN) {
    Cells cells;
    cells.x = NaN;
    for (const auto& [text, expected] : std::vector<std::pair<const char*, double>>{
             {"min(x, 2, 1)", 1}, {"max(1, x)", 1}, {"min(x, x)", NaN}}) {
        Expression e;
        ASSERT_TRUE(compile(cells, text, e));
        expect_value(e.value(), expected, text);
    }
}

// Follows one program through its states: empty, compiled, replaced, moved, failed and released.
// Evaluating without a program gives NaN rather than an error.
TEST(ExpressionValues, CompileReplacesAndReleaseClears) {
    Cells cells;
    Expression e;
    EXPECT_FALSE(e.is_compiled());
    EXPECT_TRUE(std::isnan(e.value()));
    ASSERT_TRUE(compile(cells, "x", e));
    EXPECT_EQ(e.value(), 3);
    Parser p;
    // No table is registered again here, so the registration must outlast the first compile.
    ASSERT_TRUE(p.compile("y", e));
    EXPECT_EQ(p.error_count(), 0u);
    EXPECT_EQ(e.value(), 4);
    // The move carries the program and the registered tables along, as the later compiles into the
    // new object show.
    Expression moved = std::move(e);
    EXPECT_EQ(moved.value(), 4);
    // A failed compile drops the previous program: the value becomes NaN and not the old 4.
    EXPECT_FALSE(p.compile("y +", moved));
    EXPECT_FALSE(moved.is_compiled());
    EXPECT_TRUE(std::isnan(moved.value()));
    // The registered tables survive the failure, so x is still found.
    ASSERT_TRUE(p.compile("x", moved));
    moved.release();
    EXPECT_FALSE(moved.is_compiled());
}

// Both tables define v, and the one registered first wins: 1 + 5 = 6, where the other v would give
// 7. "V" also shows that lookup ignores case.
TEST(ExpressionValues, TablesAreSearchedInOrder) {
    double first = 1, second = 2, other = 5;
    SymbolTable t1, t2;
    ASSERT_TRUE(t1.add_variable("v", first));
    ASSERT_TRUE(t2.add_variable("v", second));
    ASSERT_TRUE(t2.add_variable("w", other));
    Expression e;
    e.register_symbol_table(t1);
    e.register_symbol_table(t2);
    Parser p;
    ASSERT_TRUE(p.compile("V + w", e));
    EXPECT_EQ(e.value(), 6);
}

// A refused name is reported by a false return, and lookup compares whole names without regard to
// case.
TEST(SymbolTableRegistration, Refusals) {
    double cell = 0, cells3[3] = {0, 0, 0};
    SymbolTable t;
    EXPECT_TRUE(t.add_variable("Flux", cell));
    EXPECT_TRUE(t.symbol_exists("FLUX"));
    EXPECT_FALSE(t.symbol_exists("flu"));
    EXPECT_FALSE(t.add_variable("fLUX", cell)); // duplicate in another case
    // Variables, constants and vectors share one set of names, so a constant cannot reuse the name
    // of a variable.
    EXPECT_FALSE(t.add_constant("flux", 1.0));
    EXPECT_TRUE(t.add_vector("cev_v0.xx", cells3)); // inner dots are part of a name
    // Refused are the empty name, a leading digit, a dot at either end, characters outside names,
    // and words of the language or its functions in any case.
    for (const char* bad : {"", "1x", "a.", ".a", "a b", "a-b", "var", "IF", "true", "while", "return", "sin",
                            "Max", "mand", "not_equal"})
        EXPECT_FALSE(t.add_constant(bad, 1.0)) << bad;
    // A vector must have exactly three elements and a non-null address.
    EXPECT_FALSE(t.add_vector("v2", cells3, 2));
    EXPECT_FALSE(t.add_vector("v4", cells3, 4));
    EXPECT_FALSE(t.add_vector("vn", nullptr, 3));
    EXPECT_TRUE(t.add_vector("v3", cells3, 3));
    // Clearing frees the names as well, so "flux" can be added again.
    t.clear();
    EXPECT_FALSE(t.symbol_exists("flux"));
    EXPECT_TRUE(t.add_variable("flux", cell));
}

} // namespace
} // namespace ostrel::expr::testing
