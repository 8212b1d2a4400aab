#pragma once
// A compiled expression: a flat array of fixed-size register instructions over one frame of
// doubles. Frame slots hold constants (set once at compile time), copies of the registered
// cells the program uses, locals and temporaries; a 3-vector occupies three consecutive slots.
// Control flow only jumps forward, so every evaluation terminates.

#include "Core/Expressions/detail/Builtins.hpp"

#include <cstdint>
#include <vector>

namespace ostrel::expr::detail {

enum class Op : std::uint32_t {
#define OSTREL_EXPR_ENUM(name, fn) name,
    OSTREL_EXPR_UNARY_OPS(OSTREL_EXPR_ENUM) OSTREL_EXPR_BINARY_OPS(OSTREL_EXPR_ENUM)
        OSTREL_EXPR_TERNARY_OPS(OSTREL_EXPR_ENUM)
#undef OSTREL_EXPR_ENUM
    // Data movement: d = a; d..d+2 = a..a+2; d..d+2 = a; d = NaN.
    Mov,
    Mov3,
    Bcast3,
    // Fused forms, each rounding exactly as its separate operations: d = a*b + c; d = a*b - c;
    // d = c - a*b; d = a*a + b*b.
    MulAdd,
    MulSub,
    SubMul,
    SumSq,
    // d = a^b for the integer b (|b| <= 64).
    PowI,
    // d = (a..a+2)[b] or NaN; (a..a+2)[b] = c, d = c or NaN.
    Index,
    StoreIndex,
    // Relative forward jumps: pc += d (always / when slot a is zero / when it is not).
    Jump,
    JumpIfZero,
    JumpIfNonZero,
    // Ends every program.
    Halt,
};

struct Instr {
    Op op;
    std::uint32_t d = 0, a = 0, b = 0, c = 0;
};

// A registered cell's link to its frame slot: copied in before the run, out after it.
struct CellLink {
    double* cell;
    std::uint32_t slot;
};

struct Program {
    std::vector<Instr> code;
    std::vector<double> frame;    // initial image: constants set, everything else 0
    std::vector<CellLink> loads;  // cells read into the frame before each run
    std::vector<CellLink> stores; // cells written back after each run
    std::uint32_t result = 0;     // slot holding the program's value
};

// Runs the instructions, which end with Halt, over the frame. No allocation, no lock, no
// exception.
void run(const Instr* code, double* frame) noexcept;

// Constant folding entry points: the same arithmetic as run().
bool is_unary(Op op);
bool is_binary(Op op);
bool is_ternary(Op op);
double fold(Op op, double a, double b = 0.0, double c = 0.0);

} // namespace ostrel::expr::detail
