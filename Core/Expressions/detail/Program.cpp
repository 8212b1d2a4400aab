/*
 * Executes a compiled instruction array over a frame of doubles, and evaluates single arithmetic
 * opcodes for constant folding. The operator lists are expanded again for the label table, the
 * opcode bodies, the classifiers and the folding switch, so a listed operator calls the same
 * function at compile time and at run time. The interpreter touches nothing but the frame, so
 * cells have to be copied in before it and out after it. It checks neither slots nor jump targets
 * and relies on the program for valid ones and for a final Halt.
 */
#include "Core/Expressions/detail/Program.hpp"

namespace ostrel::expr::detail {

namespace {
// The range test precedes the cast because converting NaN or a huge double to int is undefined.
// 2.9 reads v[2], -0.5 reads v[0] and 3.0 gives NaN.
inline double index3(const double* v, double i) {
    // Truncation toward zero: any i in (-1, 3) selects an element; NaN fails both tests.
    if (i > -1.0 && i < 3.0) return v[static_cast<int>(i)];
    return kNaN;
}
} // namespace

// Each opcode body is written once; GCC and Clang dispatch through a table of label addresses
// (one indirect jump per opcode, which predicts far better than one shared switch), other
// compilers through a switch.
#if defined(__GNUC__) && !defined(OSTREL_EXPR_SWITCH_DISPATCH)
#define OSTREL_EXPR_OP(name) L_##name:
// The opcode's numeric value is the table index, so the label table must follow the order of Op.
#define OSTREL_EXPR_DISPATCH() goto* labels[static_cast<std::uint32_t>(pc->op)]
#define OSTREL_EXPR_NEXT()                                                                                   \
    do {                                                                                                     \
        ++pc;                                                                                                \
        OSTREL_EXPR_DISPATCH();                                                                              \
    } while (0)
// The offset counts from the jump itself, not from the instruction after it: 1 means the next
// instruction, and 0 would loop forever.
#define OSTREL_EXPR_JUMP(offset)                                                                             \
    do {                                                                                                     \
        pc += static_cast<std::int32_t>(offset);                                                             \
        OSTREL_EXPR_DISPATCH();                                                                              \
    } while (0)
#else
#define OSTREL_EXPR_OP(name) case Op::name:
// Not wrapped in do/while like the other variant, because continue would then bind to that inner
// loop instead of the for loop around the switch. As two bare statements, it needs braces when
// placed under an if.
#define OSTREL_EXPR_NEXT()                                                                                   \
    ++pc;                                                                                                    \
    continue
#define OSTREL_EXPR_JUMP(offset)                                                                             \
    pc += static_cast<std::int32_t>(offset);                                                                 \
    continue
#endif

// The frame is changed in place, and the program's value is left in its result slot for the caller
// to read.
void run(const Instr* pc, double* f) noexcept {
#if defined(__GNUC__) && !defined(OSTREL_EXPR_SWITCH_DISPATCH)
#define OSTREL_EXPR_LABEL(name, fn) &&L_##name,
    // clang-format off
    static const void* const labels[] = {
        OSTREL_EXPR_UNARY_OPS(OSTREL_EXPR_LABEL)
        OSTREL_EXPR_BINARY_OPS(OSTREL_EXPR_LABEL)
        OSTREL_EXPR_TERNARY_OPS(OSTREL_EXPR_LABEL)
        &&L_Mov, &&L_Mov3, &&L_Bcast3, &&L_MulAdd, &&L_MulSub, &&L_SubMul, &&L_SumSq, &&L_PowI, &&L_Index,
        &&L_StoreIndex, &&L_Jump, &&L_JumpIfZero, &&L_JumpIfNonZero, &&L_Halt};
    // clang-format on
#undef OSTREL_EXPR_LABEL
    // Checks only the number of entries: two labels in the wrong order would still compile and run
    // the wrong bodies. It also needs Halt to stay the last enumerator.
    static_assert(sizeof(labels) / sizeof(labels[0]) == static_cast<std::size_t>(Op::Halt) + 1);
    OSTREL_EXPR_DISPATCH();
#else
    // The switch opened here is closed by the conditional brace after Halt; the opcode bodies in
    // between are shared by both variants.
    for (;;)
        switch (pc->op) {
#endif
// The result is stored after the operands are read, so d may be the same slot as an operand.
#define OSTREL_EXPR_CASE1(name, fn)                                                                          \
    OSTREL_EXPR_OP(name) f[pc->d] = fn(f[pc->a]);                                                            \
    OSTREL_EXPR_NEXT();
#define OSTREL_EXPR_CASE2(name, fn)                                                                          \
    OSTREL_EXPR_OP(name) f[pc->d] = fn(f[pc->a], f[pc->b]);                                                  \
    OSTREL_EXPR_NEXT();
#define OSTREL_EXPR_CASE3(name, fn)                                                                          \
    OSTREL_EXPR_OP(name) f[pc->d] = fn(f[pc->a], f[pc->b], f[pc->c]);                                        \
    OSTREL_EXPR_NEXT();
    OSTREL_EXPR_UNARY_OPS(OSTREL_EXPR_CASE1)
    OSTREL_EXPR_BINARY_OPS(OSTREL_EXPR_CASE2)
    OSTREL_EXPR_TERNARY_OPS(OSTREL_EXPR_CASE3)
#undef OSTREL_EXPR_CASE1
#undef OSTREL_EXPR_CASE2
#undef OSTREL_EXPR_CASE3
    OSTREL_EXPR_OP(Mov) f[pc->d] = f[pc->a];
    OSTREL_EXPR_NEXT();
    OSTREL_EXPR_OP(Mov3) {
        // All three values are read before any is written, so the ranges may overlap. With a = 4
        // and d = 5, copying slot by slot would spread slot 4 over slots 5 to 7.
        const double x = f[pc->a], y = f[pc->a + 1], z = f[pc->a + 2];
        f[pc->d] = x;
        f[pc->d + 1] = y;
        f[pc->d + 2] = z;
    }
    OSTREL_EXPR_NEXT();
    OSTREL_EXPR_OP(Bcast3) {
        const double x = f[pc->a];
        f[pc->d] = x;
        f[pc->d + 1] = x;
        f[pc->d + 2] = x;
    }
    OSTREL_EXPR_NEXT();
    OSTREL_EXPR_OP(MulAdd) f[pc->d] = f[pc->a] * f[pc->b] + f[pc->c];
    OSTREL_EXPR_NEXT();
    OSTREL_EXPR_OP(MulSub) f[pc->d] = f[pc->a] * f[pc->b] - f[pc->c];
    OSTREL_EXPR_NEXT();
    // The product is what gets subtracted: a = 2, b = 3, c = 10 gives 4.
    OSTREL_EXPR_OP(SubMul) f[pc->d] = f[pc->c] - f[pc->a] * f[pc->b];
    OSTREL_EXPR_NEXT();
    OSTREL_EXPR_OP(SumSq) f[pc->d] = f[pc->a] * f[pc->a] + f[pc->b] * f[pc->b];
    OSTREL_EXPR_NEXT();
    // Here b is the exponent itself and not a slot; the cast restores the sign, so 0xFFFFFFFE
    // means -2.
    OSTREL_EXPR_OP(PowI) f[pc->d] = powi(f[pc->a], static_cast<std::int32_t>(pc->b));
    OSTREL_EXPR_NEXT();
    // a is the number of the vector's first slot, while b names the slot that holds the index.
    OSTREL_EXPR_OP(Index) f[pc->d] = index3(f + pc->a, f[pc->b]);
    OSTREL_EXPR_NEXT();
    OSTREL_EXPR_OP(StoreIndex) {
        const double i = f[pc->b];
        const double v = f[pc->c];
        // Same range and truncation as index3, so a read and a write with one index reach the same
        // element: 1.7 writes slot a + 1. Outside the range the vector stays untouched and the
        // result is NaN.
        if (i > -1.0 && i < 3.0) {
            f[pc->a + static_cast<std::uint32_t>(static_cast<int>(i))] = v;
            f[pc->d] = v;
        } else {
            f[pc->d] = kNaN;
        }
    }
    OSTREL_EXPR_NEXT();
    OSTREL_EXPR_OP(Jump) OSTREL_EXPR_JUMP(pc->d);
    // NaN is not equal to zero and falls through here, while -0.0 jumps.
    OSTREL_EXPR_OP(JumpIfZero) if (f[pc->a] == 0.0) {
        OSTREL_EXPR_JUMP(pc->d);
    }
    OSTREL_EXPR_NEXT();
    // NaN jumps here, so both conditional jumps treat it as true.
    OSTREL_EXPR_OP(JumpIfNonZero) if (f[pc->a] != 0.0) {
        OSTREL_EXPR_JUMP(pc->d);
    }
    OSTREL_EXPR_NEXT();
    OSTREL_EXPR_OP(Halt) return;
#if !defined(__GNUC__) || defined(OSTREL_EXPR_SWITCH_DISPATCH)
}
#endif
}

#undef OSTREL_EXPR_OP
#undef OSTREL_EXPR_DISPATCH
#undef OSTREL_EXPR_NEXT
#undef OSTREL_EXPR_JUMP

// The cases come from the operator lists alone, so fused forms, PowI, moves and jumps are in none
// of the three groups.
bool is_unary(Op op) {
    switch (op) {
// This macro also serves the next two functions and is undefined in the last, so their order
// matters.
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

// Operands beyond the opcode's arity are ignored. The fused formulas must stay equal to those in
// run, or a folded constant would differ from the computed value.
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
    case Op::SubMul:
        return c - a * b;
    case Op::SumSq:
        return a * a + b * b;
    case Op::PowI:
        // The exponent arrives here as a number, -2.0 for -2, unlike the integer bits that run
        // finds in the instruction.
        return powi(a, static_cast<std::int32_t>(b));
    // Moves, indexing and jumps need a frame and cannot be folded. The NaN looks like a genuine
    // NaN result, so callers must check the opcode beforehand.
    default:
        return kNaN;
    }
}

} // namespace ostrel::expr::detail
