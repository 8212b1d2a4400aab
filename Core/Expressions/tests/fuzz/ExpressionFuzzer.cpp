// libFuzzer entry point: any byte string either compiles and evaluates, or fails with one error
// whose token is a piece of the text at its stated position. Built with clang only
// (-DOSTREL_EXPR_LIBFUZZER=ON); the GoogleTest suite runs a bounded random-stream fuzz in CI.

#include "Core/Expressions/Parser.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrel::expr;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    double x = 3, y = 4, a[3] = {1, 2, 3}, b[3] = {4, 5, 6};
    SymbolTable table;
    table.add_variable("x", x);
    table.add_variable("y", y);
    table.add_vector("a", a);
    table.add_vector("b", b);
    table.add_constant("pi", 3.141592653589793);
    Expression e;
    e.register_symbol_table(table);
    Parser p;
    if (p.compile(text, e)) {
        (void)e.value();
        return 0;
    }
    if (p.error_count() != 1) std::abort();
    const ParserError& err = p.get_error(0);
    if (err.token.position > text.size() ||
        text.substr(err.token.position, err.token.value.size()) != err.token.value)
        std::abort();
    return 0;
}
