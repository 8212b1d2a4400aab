#pragma once
// One compiled expression program together with its own frame of working values. Evaluation
// reads and writes only that frame and the registered cells: it allocates nothing and takes no
// lock, so distinct Expression objects evaluate concurrently on distinct threads.

#include "Core/Expressions/SymbolTable.hpp"
#include "Core/Expressions/detail/Program.hpp"

#include <vector>

namespace ostrel::expr {

class Parser;

class Expression {
public:
    Expression() = default;
    Expression(Expression&&) noexcept = default;
    Expression& operator=(Expression&&) noexcept = default;
    Expression(const Expression&) = delete;
    Expression& operator=(const Expression&) = delete;

    // Tables are looked up in registration order when a program is compiled; they are not
    // owned and are not read after the compile.
    void register_symbol_table(SymbolTable& table);

    // The program's value; NaN when nothing is compiled.
    double value() noexcept;
    bool is_compiled() const noexcept { return compiled_; }
    // Back to the not-compiled state (registered tables stay).
    void release();

private:
    friend class Parser;
    std::vector<const SymbolTable*> tables_; // not owned
    detail::Program program_;
    bool compiled_ = false;
};

} // namespace ostrel::expr
