#pragma once
// Compile errors of the expression engine: the offending token (text and offset in the compiled
// text), the kind of failure and a diagnostic of the form "ERRnnn - <text>".

#include <cstddef>
#include <string>

namespace ostrel::expr {

struct Token {
    std::string value;        // the token's text as written, "" at the end of the text
    std::size_t position = 0; // 0-based offset of its first character in the compiled text
};

enum class ErrorMode { Lexer, Syntax, Symbol, Type, Unsupported, Limit };

struct ParserError {
    Token token;
    ErrorMode mode = ErrorMode::Syntax;
    std::string diagnostic;
};

} // namespace ostrel::expr
