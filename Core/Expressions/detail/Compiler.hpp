#pragma once
// Turns an expression text into a Program: lexing, recursive-descent parsing with static types,
// constant folding and register allocation in one pass. Stops at the first error.

#include "Core/Expressions/Error.hpp"
#include "Core/Expressions/SymbolTable.hpp"
#include "Core/Expressions/detail/Program.hpp"

#include <cstddef>
#include <string_view>
#include <vector>

namespace ostrel::expr::detail {

struct Limits {
    std::size_t max_stack_depth = 400;
    std::size_t max_node_depth = 10000;
};

// True and `program` filled on success; false and `error` filled otherwise.
bool compile_program(std::string_view text, const std::vector<const SymbolTable*>& tables,
                     const Limits& limits, Program& program, ParserError& error);

// Whether a (lower-case) name is a keyword, a reserved word or a built-in function.
bool is_reserved_name(std::string_view lower_name);

} // namespace ostrel::expr::detail
