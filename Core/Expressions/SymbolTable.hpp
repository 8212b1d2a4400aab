#pragma once
// Names an expression may use: assignable scalar variables and 3-vectors that reference the
// caller's cells, and constants whose values are folded into the program when it is compiled.
// Names are matched without regard to ASCII case.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::expr {

class SymbolTable {
public:
    enum class Kind { Variable, Constant, Vector };
    struct Entry {
        std::string name; // lower-case
        Kind kind;
        double* cells = nullptr; // not owned: one cell (Variable) or three (Vector)
        double value = 0.0;      // Constant only
    };

    // Each returns false and changes nothing for an invalid name, a keyword, a reserved word, a
    // built-in function name, a name already present, or (vectors) a size other than 3.
    bool add_variable(std::string_view name, double& cell);
    bool add_constant(std::string_view name, double value);
    bool add_vector(std::string_view name, double (&cells)[3]);
    bool add_vector(std::string_view name, double* data, std::size_t n);

    bool symbol_exists(std::string_view name) const;
    void clear();

    // Lookup by lower-case name; nullptr when absent. Used by the compiler.
    const Entry* find(std::string_view lower_name) const;

private:
    bool add(std::string_view name, Kind kind, double* cells, double value);
    std::vector<Entry> entries_;
};

} // namespace ostrel::expr
