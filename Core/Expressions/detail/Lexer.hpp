#pragma once
// Splits an expression text into tokens. A lexical error ends the token list with an Error token
// that carries the error, so that the parser reports errors in reading order.

#include "Core/Expressions/Error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::expr::detail {

enum class T : std::uint8_t {
    Number,
    Name,
    End,
    Error,
    Plus,
    Minus,
    Star,
    Slash,
    Percent,
    Caret,
    Assign,
    AddAssign,
    SubAssign,
    MulAssign,
    DivAssign,
    ModAssign,
    Eq,
    EqEq,
    Ne,
    LtGt,
    Lt,
    Le,
    Gt,
    Ge,
    Spaceship,
    Amp,
    Bar,
    Question,
    Colon,
    Semicolon,
    Comma,
    LParen,
    RParen,
    LBracket,
    RBracket,
    LBrace,
    RBrace,
};

struct Tok {
    T kind;
    std::uint32_t start = 0;
    std::uint32_t length = 0;
    double number = 0.0; // Number
    std::string lower;   // Name: ASCII lower-case text
};

struct LexResult {
    std::vector<Tok> tokens; // ends with End or Error
    ParserError error;       // meaningful when tokens.back() is Error
};

LexResult lex(std::string_view text);

// Name rules shared with the symbol table.
bool is_valid_name(std::string_view name);
std::string to_lower(std::string_view text);

} // namespace ostrel::expr::detail
