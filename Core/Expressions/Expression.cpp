/*
 * Runs a compiled program on its own frame: cells are copied in, the code runs, and stored slots
 * are copied back.
 */
#include "Core/Expressions/Expression.hpp"

namespace ostrel::expr {

void Expression::register_symbol_table(SymbolTable& table) {
    tables_.push_back(&table);
}

double Expression::value() noexcept {
    if (!compiled_) return detail::kNaN;
    double* const frame = program_.frame.data();
    for (const detail::CellLink& l : program_.loads)
        frame[l.slot] = *l.cell;
    detail::run(program_.code.data(), frame);
    // Cells are written after the run, so the code works on the copies taken above.
    for (const detail::CellLink& l : program_.stores)
        *l.cell = frame[l.slot];
    return frame[program_.result];
}

void Expression::release() {
    program_ = detail::Program{};
    compiled_ = false;
}

} // namespace ostrel::expr
