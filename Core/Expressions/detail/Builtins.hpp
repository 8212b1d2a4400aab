/*
 * Defines what each operator and built-in function computes on doubles, and lists the pairs of
 * opcode name and function in three X-macros sorted by operand count. Truth values are doubles as
 * well: truth() reads one and flag() makes one, and the logic and comparison functions are built
 * from these two. Nothing here reports an error; a bad argument shows up as NaN or infinity in the
 * result. A new operation needs both its function and its entry in the list for its operand count.
 */
#pragma once
// The arithmetic of the expression language. Each operation is one inline function; the
// interpreter's opcodes and the compiler's constant folding call the very same functions, so a
// folded constant is bitwise equal to the value the program would compute at run time.

#include <cmath>
#include <cstdint>
#include <limits>

namespace ostrel::expr::detail {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kPi = 3.141592653589793238462643383279502884;

inline bool truth(double x) {
    return x != 0.0;
} // NaN is true
// Comparisons and logic return exactly 1.0 or 0.0, so their results can be added or multiplied
// like any other number.
inline double flag(bool b) {
    return b ? 1.0 : 0.0;
}

// ---- unary -------------------------------------------------------------------------------
inline double op_neg(double x) {
    return -x;
}
inline double op_not(double x) {
    return flag(!truth(x));
}
inline double op_truth(double x) {
    return flag(truth(x));
}
inline double op_sqr(double x) {
    return x * x;
}
inline double op_recip(double x) {
    return 1.0 / x;
}
inline double fn_abs(double x) {
    return std::fabs(x);
}
inline double fn_ceil(double x) {
    return std::ceil(x);
}
inline double fn_floor(double x) {
    return std::floor(x);
}
inline double fn_trunc(double x) {
    return std::trunc(x);
}
inline double fn_sqrt(double x) {
    return std::sqrt(x);
}
inline double fn_exp(double x) {
    return std::exp(x);
}
inline double fn_expm1(double x) {
    return std::expm1(x);
}
inline double fn_log(double x) {
    return std::log(x);
}
inline double fn_log10(double x) {
    return std::log10(x);
}
inline double fn_log1p(double x) {
    return std::log1p(x);
}
inline double fn_log2(double x) {
    return std::log2(x);
}
inline double fn_erf(double x) {
    return std::erf(x);
}
inline double fn_erfc(double x) {
    return std::erfc(x);
}
inline double fn_sin(double x) {
    return std::sin(x);
}
inline double fn_cos(double x) {
    return std::cos(x);
}
inline double fn_tan(double x) {
    return std::tan(x);
}
inline double fn_asin(double x) {
    return std::asin(x);
}
inline double fn_acos(double x) {
    return std::acos(x);
}
inline double fn_atan(double x) {
    return std::atan(x);
}
inline double fn_sinh(double x) {
    return std::sinh(x);
}
inline double fn_cosh(double x) {
    return std::cosh(x);
}
inline double fn_tanh(double x) {
    return std::tanh(x);
}
inline double fn_asinh(double x) {
    return std::asinh(x);
}
inline double fn_acosh(double x) {
    return std::acosh(x);
}
inline double fn_atanh(double x) {
    return std::atanh(x);
}
// Where the tangent is zero the division gives an infinity, not an error; sec and csc work in the
// same way.
inline double fn_cot(double x) {
    return 1.0 / std::tan(x);
}
inline double fn_sec(double x) {
    return 1.0 / std::cos(x);
}
inline double fn_csc(double x) {
    return 1.0 / std::sin(x);
}
// The limit at zero is supplied by hand, since 0/0 would give NaN.
inline double fn_sinc(double x) {
    return x == 0.0 ? 1.0 : std::sin(x) / x;
}
// Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3.
inline double fn_round(double x) {
    return std::round(x);
}
// The sign is kept: -2.75 gives -0.75, because trunc cuts towards zero.
inline double fn_frac(double x) {
    return x - std::trunc(x);
}
inline double fn_sgn(double x) {
    if (x > 0.0) return 1.0;
    if (x < 0.0) return -1.0;
    return x == 0.0 ? 0.0 : x; // NaN stays NaN
}
// Normal distribution function. Using erfc instead of 1 + erf keeps precision far to the left,
// where erf is close to -1 and the sum would cancel. For x = 0 it gives 0.5.
inline double fn_ncdf(double x) {
    return 0.5 * std::erfc(-x / std::sqrt(2.0));
}
inline double fn_deg2rad(double x) {
    return x * kPi / 180.0;
}
inline double fn_rad2deg(double x) {
    return x * 180.0 / kPi;
}
// 90 degrees are 100 grad: 90 * 10 / 9.
inline double fn_deg2grad(double x) {
    return x * 10.0 / 9.0;
}
inline double fn_grad2deg(double x) {
    return x * 9.0 / 10.0;
}

// ---- binary ------------------------------------------------------------------------------
inline double op_add(double a, double b) {
    return a + b;
}
inline double op_sub(double a, double b) {
    return a - b;
}
inline double op_mul(double a, double b) {
    return a * b;
}
inline double op_div(double a, double b) {
    return a / b;
}
// The result takes the sign of a: -7 mod 3 is -1. A zero divisor gives NaN.
inline double op_mod(double a, double b) {
    return std::fmod(a, b);
}
inline double op_pow(double a, double b) {
    return std::pow(a, b);
}
// Exact comparison, so NaN differs from everything, itself included; fn_equal is the variant with
// a tolerance.
inline double op_eq(double a, double b) {
    return flag(a == b);
}
inline double op_ne(double a, double b) {
    return flag(a != b);
}
inline double op_lt(double a, double b) {
    return flag(a < b);
}
inline double op_le(double a, double b) {
    return flag(a <= b);
}
inline double op_gt(double a, double b) {
    return flag(a > b);
}
inline double op_ge(double a, double b) {
    return flag(a >= b);
}
// Both operands have been computed by the time this runs. Skipping the right one is done with
// jumps that the compiler emits for the symbolic operators.
inline double op_and(double a, double b) {
    return flag(truth(a) && truth(b));
}
inline double op_or(double a, double b) {
    return flag(truth(a) || truth(b));
}
inline double op_nand(double a, double b) {
    return flag(!(truth(a) && truth(b)));
}
inline double op_nor(double a, double b) {
    return flag(!(truth(a) || truth(b)));
}
inline double op_xor(double a, double b) {
    return flag(truth(a) != truth(b));
}
inline double op_xnor(double a, double b) {
    return flag(truth(a) == truth(b));
}
// fmin and fmax return the other operand when one is NaN, so a NaN does not spread through min and
// max.
inline double op_min(double a, double b) {
    return std::fmin(a, b);
}
inline double op_max(double a, double b) {
    return std::fmax(a, b);
}
inline double fn_atan2(double a, double b) {
    return std::atan2(a, b);
}
inline double fn_hypot(double a, double b) {
    return std::hypot(a, b);
}
inline double fn_logn(double x, double n) {
    return std::log(x) / std::log(n);
}
// A negative x gives NaN for every n, odd ones included: root(-8, 3) is NaN, not -2.
inline double fn_root(double x, double n) {
    return x < 0.0 ? kNaN : std::pow(x, 1.0 / n);
}
// n is the number of decimals, cut to a whole number. With x = 3.14159 and n = 2 the scale is 100,
// 314.159 rounds to 314, and the result is 3.14. A negative n rounds to tens or hundreds.
inline double fn_roundn(double x, double n) {
    const double scale = std::pow(10.0, std::trunc(n));
    return std::round(x * scale) / scale;
}
// The tolerance is absolute up to magnitude 1 and relative above it: near 1e12 it is 100, so 1e12
// and 1e12 + 50 count as equal. A NaN on either side gives 0.
inline double fn_equal(double x, double y) {
    const double scale = std::fmax(1.0, std::fmax(std::fabs(x), std::fabs(y)));
    return flag(std::fabs(x - y) <= 1e-10 * scale);
}
inline double fn_not_equal(double x, double y) {
    return 1.0 - fn_equal(x, y);
}

// ---- ternary -----------------------------------------------------------------------------
inline double fn_clamp(double lo, double x, double hi) {
    return x < lo ? lo : (x > hi ? hi : x);
}
// The reverse of clamp: a value strictly inside the interval is pushed out to the nearer bound,
// and a tie goes to hi. iclamp(0, 5, 10) is 10, since 5 < 5 is false.
inline double fn_iclamp(double lo, double x, double hi) {
    if (x <= lo || x >= hi) return x;
    return (x - lo < hi - x) ? lo : hi;
}
// Both bounds belong to the range; a NaN anywhere gives 0.
inline double fn_inrange(double lo, double x, double hi) {
    return flag(lo <= x && x <= hi);
}

// x^n for an integer n with |n| <= 64, by binary exponentiation.
inline double powi(double x, std::int32_t n) {
    // Example for x = 2, n = 5: bit 0 sets result to 2, base grows to 4 and then 16, and bit 2
    // gives 2 * 16 = 32. The last squaring is skipped because nothing would use it. n = 0 gives
    // 1.0 for any x, and a negative n inverts the finished product.
    std::uint32_t m = n < 0 ? static_cast<std::uint32_t>(-n) : static_cast<std::uint32_t>(n);
    double result = 1.0;
    double base = x;
    bool first = true;
    while (m != 0) {
        if (m & 1u) {
            result = first ? base : result * base;
            first = false;
        }
        m >>= 1u;
        if (m != 0) base = base * base;
    }
    return n < 0 ? 1.0 / result : result;
}

// X-macro lists: opcode name, function.
// clang-format off
#define OSTREL_EXPR_UNARY_OPS(X) \
    X(Neg, op_neg) \
    X(Not, op_not) \
    X(Truth, op_truth) \
    X(Sqr, op_sqr) \
    X(Recip, op_recip) \
    X(Abs, fn_abs) \
    X(Ceil, fn_ceil) \
    X(Floor, fn_floor) \
    X(Trunc, fn_trunc) \
    X(Sqrt, fn_sqrt) \
    X(Exp, fn_exp) \
    X(Expm1, fn_expm1) \
    X(Log, fn_log) \
    X(Log10, fn_log10) \
    X(Log1p, fn_log1p) \
    X(Log2, fn_log2) \
    X(Erf, fn_erf) \
    X(Erfc, fn_erfc) \
    X(Sin, fn_sin) \
    X(Cos, fn_cos) \
    X(Tan, fn_tan) \
    X(Asin, fn_asin) \
    X(Acos, fn_acos) \
    X(Atan, fn_atan) \
    X(Sinh, fn_sinh) \
    X(Cosh, fn_cosh) \
    X(Tanh, fn_tanh) \
    X(Asinh, fn_asinh) \
    X(Acosh, fn_acosh) \
    X(Atanh, fn_atanh) \
    X(Cot, fn_cot) \
    X(Sec, fn_sec) \
    X(Csc, fn_csc) \
    X(Sinc, fn_sinc) \
    X(Round, fn_round) \
    X(Frac, fn_frac) \
    X(Sgn, fn_sgn) \
    X(Ncdf, fn_ncdf) \
    X(Deg2rad, fn_deg2rad) \
    X(Rad2deg, fn_rad2deg) \
    X(Deg2grad, fn_deg2grad) \
    X(Grad2deg, fn_grad2deg)

// The function's a is the left operand. Add, Mul, Min and Max also serve the compiler as the step
// that joins the arguments of sum, mul, min and max.
#define OSTREL_EXPR_BINARY_OPS(X) \
    X(Add, op_add) \
    X(Sub, op_sub) \
    X(Mul, op_mul) \
    X(Div, op_div) \
    X(Mod, op_mod) \
    X(Pow, op_pow) \
    X(Eq, op_eq) \
    X(Ne, op_ne) \
    X(Lt, op_lt) \
    X(Le, op_le) \
    X(Gt, op_gt) \
    X(Ge, op_ge) \
    X(And, op_and) \
    X(Or, op_or) \
    X(Nand, op_nand) \
    X(Nor, op_nor) \
    X(Xor, op_xor) \
    X(Xnor, op_xnor) \
    X(Min, op_min) \
    X(Max, op_max) \
    X(Atan2, fn_atan2) \
    X(Hypot, fn_hypot) \
    X(Logn, fn_logn) \
    X(Root, fn_root) \
    X(Roundn, fn_roundn) \
    X(Equal, fn_equal) \
    X(NotEqual, fn_not_equal)

// Operands are passed in the order written in the formula, so the functions must keep (lo, x, hi).
#define OSTREL_EXPR_TERNARY_OPS(X) \
    X(Clamp, fn_clamp) \
    X(Iclamp, fn_iclamp) \
    X(Inrange, fn_inrange)
// clang-format on

} // namespace ostrel::expr::detail
