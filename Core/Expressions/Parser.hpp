#pragma once
// Compiles expression texts into Expression objects. A failed compile leaves the expression not
// compiled and exactly one error, readable until the next compile on this parser. Parsers share
// no state with each other.

#include "Core/Expressions/Error.hpp"
#include "Core/Expressions/Expression.hpp"

#include <cstddef>
#include <string_view>
#include <vector>

namespace ostrel::expr {

class Parser {
public:
    struct Settings {
        std::size_t max_stack_depth = 400;  // open brackets and prefix operators
        std::size_t max_node_depth = 10000; // depth of the expression tree
    };

    Parser() = default;
    explicit Parser(Settings settings) : settings_(settings) {}

    // Replaces any earlier program of `expression`.
    bool compile(std::string_view text, Expression& expression);

    std::size_t error_count() const { return errors_.size(); }
    // Throws std::out_of_range for i >= error_count().
    const ParserError& get_error(std::size_t i) const;

private:
    Settings settings_;
    std::vector<ParserError> errors_;
};

} // namespace ostrel::expr
