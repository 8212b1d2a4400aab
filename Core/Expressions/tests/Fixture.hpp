#pragma once
// The cells most tests use: x = 3, y = 4, a = (1, 2, 3), b = (4, 5, 6), the constant pi.

#include "Core/Expressions/Parser.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::expr::testing {

inline constexpr double kPi = 3.141592653589793;

struct Cells {
    double x = 3.0, y = 4.0;
    double a[3] = {1.0, 2.0, 3.0};
    double b[3] = {4.0, 5.0, 6.0};
    SymbolTable table;
    Cells() {
        table.add_variable("x", x);
        table.add_variable("y", y);
        table.add_vector("a", a);
        table.add_vector("b", b);
        table.add_constant("pi", kPi);
    }
};

// Compiles `text` against `cells`; fails the test with the diagnostic when it does not compile.
inline ::testing::AssertionResult compile(Cells& cells, const std::string& text, Expression& e) {
    e.register_symbol_table(cells.table);
    Parser p;
    if (p.compile(text, e)) return ::testing::AssertionSuccess();
    const ParserError& err = p.get_error(0);
    return ::testing::AssertionFailure()
           << "'" << text << "' failed: " << err.diagnostic << " at " << err.token.position;
}

} // namespace ostrel::expr::testing
