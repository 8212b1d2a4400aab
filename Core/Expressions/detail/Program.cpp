#include "Core/Expressions/detail/Program.hpp"

namespace ostrel::expr::detail {

namespace {
inline double index3(const double* v, double i) {
    // Truncation toward zero: any i in (-1, 3) selects an element; NaN fails both tests.
    if (i > -1.0 && i < 3.0) return v[static_cast<int>(i)];
    return kNaN;
}
} // namespace

void run(const Instr* code, std::size_t count, double* f) noexcept {
    const Instr* pc = code;
    const Instr* const end = code + count;
    while (pc < end) {
        const Instr& in = *pc;
        switch (in.op) {
#define OSTREL_EXPR_CASE1(name, fn)                                                                          \
    case Op::name:                                                                                           \
        f[in.d] = fn(f[in.a]);                                                                               \
        break;
#define OSTREL_EXPR_CASE2(name, fn)                                                                          \
    case Op::name:                                                                                           \
        f[in.d] = fn(f[in.a], f[in.b]);                                                                      \
        break;
#define OSTREL_EXPR_CASE3(name, fn)                                                                          \
    case Op::name:                                                                                           \
        f[in.d] = fn(f[in.a], f[in.b], f[in.c]);                                                             \
        break;
            OSTREL_EXPR_UNARY_OPS(OSTREL_EXPR_CASE1)
            OSTREL_EXPR_BINARY_OPS(OSTREL_EXPR_CASE2)
            OSTREL_EXPR_TERNARY_OPS(OSTREL_EXPR_CASE3)
#undef OSTREL_EXPR_CASE1
#undef OSTREL_EXPR_CASE2
#undef OSTREL_EXPR_CASE3
        case Op::Mov:
            f[in.d] = f[in.a];
            break;
        case Op::Mov3: {
            const double x = f[in.a], y = f[in.a + 1], z = f[in.a + 2];
            f[in.d] = x;
            f[in.d + 1] = y;
            f[in.d + 2] = z;
            break;
        }
        case Op::Bcast3: {
            const double x = f[in.a];
            f[in.d] = x;
            f[in.d + 1] = x;
            f[in.d + 2] = x;
            break;
        }
        case Op::MulAdd:
            f[in.d] = f[in.a] * f[in.b] + f[in.c];
            break;
        case Op::MulSub:
            f[in.d] = f[in.a] * f[in.b] - f[in.c];
            break;
        case Op::SumSq:
            f[in.d] = f[in.a] * f[in.a] + f[in.b] * f[in.b];
            break;
        case Op::PowI:
            f[in.d] = powi(f[in.a], static_cast<std::int32_t>(in.b));
            break;
        case Op::Index:
            f[in.d] = index3(f + in.a, f[in.b]);
            break;
        case Op::StoreIndex: {
            const double i = f[in.b];
            const double v = f[in.c];
            if (i > -1.0 && i < 3.0) {
                f[in.a + static_cast<int>(i)] = v;
                f[in.d] = v;
            } else {
                f[in.d] = kNaN;
            }
            break;
        }
        case Op::Jump:
            pc += static_cast<std::int32_t>(in.d);
            continue;
        case Op::JumpIfZero:
            if (f[in.a] == 0.0) {
                pc += static_cast<std::int32_t>(in.d);
                continue;
            }
            break;
        case Op::JumpIfNonZero:
            if (f[in.a] != 0.0) {
                pc += static_cast<std::int32_t>(in.d);
                continue;
            }
            break;
        }
        ++pc;
    }
}

bool is_unary(Op op) {
    switch (op) {
#define OSTREL_EXPR_IS(name, fn) case Op::name:
        OSTREL_EXPR_UNARY_OPS(OSTREL_EXPR_IS)
        return true;
    default:
        return false;
    }
}

bool is_binary(Op op) {
    switch (op) {
        OSTREL_EXPR_BINARY_OPS(OSTREL_EXPR_IS)
        return true;
    default:
        return false;
    }
}

bool is_ternary(Op op) {
    switch (op) {
        OSTREL_EXPR_TERNARY_OPS(OSTREL_EXPR_IS)
        return true;
    default:
        return false;
    }
#undef OSTREL_EXPR_IS
}

double fold(Op op, double a, double b, double c) {
    switch (op) {
#define OSTREL_EXPR_FOLD1(name, fn)                                                                          \
    case Op::name:                                                                                           \
        return fn(a);
#define OSTREL_EXPR_FOLD2(name, fn)                                                                          \
    case Op::name:                                                                                           \
        return fn(a, b);
#define OSTREL_EXPR_FOLD3(name, fn)                                                                          \
    case Op::name:                                                                                           \
        return fn(a, b, c);
        OSTREL_EXPR_UNARY_OPS(OSTREL_EXPR_FOLD1)
        OSTREL_EXPR_BINARY_OPS(OSTREL_EXPR_FOLD2)
        OSTREL_EXPR_TERNARY_OPS(OSTREL_EXPR_FOLD3)
#undef OSTREL_EXPR_FOLD1
#undef OSTREL_EXPR_FOLD2
#undef OSTREL_EXPR_FOLD3
    case Op::MulAdd:
        return a * b + c;
    case Op::MulSub:
        return a * b - c;
    case Op::SumSq:
        return a * a + b * b;
    case Op::PowI:
        return powi(a, static_cast<std::int32_t>(b));
    default:
        return kNaN;
    }
}

} // namespace ostrel::expr::detail
