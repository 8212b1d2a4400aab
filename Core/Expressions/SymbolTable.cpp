/*
 * Stores names with pointers to the caller's cells or with constant values, and finds them by a
 * linear search. The add functions for each kind share one private add that makes all name checks
 * before it changes the table. The caller's cells must outlive the evaluations that use them.
 */
#include "Core/Expressions/SymbolTable.hpp"

#include "Core/Expressions/detail/Compiler.hpp"
#include "Core/Expressions/detail/Lexer.hpp"

namespace ostrel::expr {

bool SymbolTable::add(std::string_view name, Kind kind, double* cells, double value) {
    if (!detail::is_valid_name(name)) return false;
    std::string lower = detail::to_lower(name);
    // Compared in lower case, so "X" is refused once "x" is present.
    if (detail::is_reserved_name(lower) || find(lower) != nullptr) return false;
    entries_.push_back(Entry{std::move(lower), kind, cells, value});
    return true;
}

bool SymbolTable::add_variable(std::string_view name, double& cell) {
    return add(name, Kind::Variable, &cell, 0.0);
}

bool SymbolTable::add_constant(std::string_view name, double value) {
    return add(name, Kind::Constant, nullptr, value);
}

bool SymbolTable::add_vector(std::string_view name, double (&cells)[3]) {
    return add(name, Kind::Vector, cells, 0.0);
}

bool SymbolTable::add_vector(std::string_view name, double* data, std::size_t n) {
    if (n != 3 || data == nullptr) return false;
    return add(name, Kind::Vector, data, 0.0);
}

bool SymbolTable::symbol_exists(std::string_view name) const {
    return find(detail::to_lower(name)) != nullptr;
}

void SymbolTable::clear() {
    entries_.clear();
}

// The result points into the entry list, so a later add or clear can invalidate it.
const SymbolTable::Entry* SymbolTable::find(std::string_view lower_name) const {
    for (const Entry& e : entries_)
        if (e.name == lower_name) return &e;
    return nullptr;
}

} // namespace ostrel::expr
