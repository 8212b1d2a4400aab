/*
 * Turns a text into a program held by an Expression and keeps at most one error per compile. The
 * old errors and program are dropped first, then the length is checked, then the compiler runs;
 * the expression is marked compiled as the last step.
 */
#include "Core/Expressions/Parser.hpp"

#include "Core/Expressions/detail/Compiler.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace ostrel::expr {

bool Parser::compile(std::string_view text, Expression& expression) {
    errors_.clear();
    // Released before any check, so after a failed compile value() gives NaN and not the earlier
    // program's result.
    expression.release();
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
        errors_.push_back(
            ParserError{Token{"", 0}, ErrorMode::Limit,
                        "ERR005 - Expression text too long: " + std::to_string(text.size()) + " characters"});
        return false;
    }
    detail::Limits limits{settings_.max_stack_depth, settings_.max_node_depth};
    ParserError error;
    if (!detail::compile_program(text, expression.tables_, limits, expression.program_, error)) {
        errors_.push_back(std::move(error));
        return false;
    }
    expression.compiled_ = true;
    return true;
}

const ParserError& Parser::get_error(std::size_t i) const {
    if (i >= errors_.size())
        throw std::out_of_range("ParserError index " + std::to_string(i) +
                                " out of range: the parser holds " + std::to_string(errors_.size()) +
                                " error(s)");
    return errors_[i];
}

} // namespace ostrel::expr
