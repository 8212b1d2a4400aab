/*
 * Cuts an expression into tokens in one left-to-right scan driven by a single index. Each round
 * skips blanks and comments, then takes a number, a name or an operator and appends it, until the
 * text ends and an End token closes the list. The first failure appends an Error token, fills the
 * result's error and returns at once. Numbers are converted and names lower-cased during the scan.
 * The rule for dots in names appears both in the scan and in the stand-alone name check, so the
 * two must change together.
 */
#include "Core/Expressions/detail/Lexer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace ostrel::expr::detail {

namespace {

// These tests cover ASCII only and, unlike the <cctype> functions, do not depend on the locale and
// accept the negative values that bytes from 0x80 up have where char is signed.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_name_char(char c) {
    return is_alpha(c) || is_digit(c) || c == '_';
}

struct Op2 {
    const char* text;
    T kind;
};
// Longest first.
constexpr Op2 kOperators[] = {
    {"<=>", T::Spaceship}, {":=", T::Assign},    {"+=", T::AddAssign}, {"-=", T::SubAssign},
    {"*=", T::MulAssign},  {"/=", T::DivAssign}, {"%=", T::ModAssign}, {"==", T::EqEq},
    {"!=", T::Ne},         {"<>", T::LtGt},      {"<=", T::Le},        {">=", T::Ge},
    {"+", T::Plus},        {"-", T::Minus},      {"*", T::Star},       {"/", T::Slash},
    {"%", T::Percent},     {"^", T::Caret},      {"=", T::Eq},         {"<", T::Lt},
    {">", T::Gt},          {"&", T::Amp},        {"|", T::Bar},        {"?", T::Question},
    {":", T::Colon},       {";", T::Semicolon},  {",", T::Comma},      {"(", T::LParen},
    {")", T::RParen},      {"[", T::LBracket},   {"]", T::RBracket},   {"{", T::LBrace},
    {"}", T::RBrace},
};

// The offending text is copied into the error, so the error stays valid after the caller's text is
// gone. pos must not exceed the text size, or substr throws.
ParserError make_error(std::string_view text, std::size_t pos, std::size_t len, ErrorMode mode,
                       std::string diagnostic) {
    ParserError e;
    e.token.value = std::string(text.substr(pos, len));
    e.token.position = pos;
    e.mode = mode;
    e.diagnostic = std::move(diagnostic);
    return e;
}

// Parses a decimal number; false when it cannot be represented.
bool convert(std::string_view digits, double& out) {
    // Comparing ptr with the end rejects input of which only a prefix is a number.
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (ec == std::errc() && ptr == digits.data() + digits.size()) return true;
    if (ec == std::errc::result_out_of_range) {
        // Underflow rounds to zero (or a subnormal); overflow is refused.
        std::string copy(digits);
        // from_chars reports overflow and underflow with the same code, so strtod tells them
        // apart: 1e999 becomes infinity and is refused, 1e-999 becomes 0 and is accepted. strtod
        // needs a terminated string, hence the copy.
        const double v = std::strtod(copy.c_str(), nullptr);
        if (std::isfinite(v)) {
            out = v;
            return true;
        }
    }
    return false;
}

} // namespace

// Bytes outside A-Z pass through unchanged, so the length stays the same.
std::string to_lower(std::string_view text) {
    std::string s(text);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool is_valid_name(std::string_view name) {
    if (name.empty() || !(is_alpha(name[0]) || name[0] == '_')) return false;
    for (std::size_t i = 1; i < name.size(); ++i) {
        const char c = name[i];
        if (is_name_char(c)) continue;
        // A dot must be followed by a name character: "a.b" and "a.1" pass, while "a." and "a..b"
        // fail.
        if (c == '.' && i + 1 < name.size() && is_name_char(name[i + 1])) continue;
        return false;
    }
    return true;
}

LexResult lex(std::string_view text) {
    LexResult r;
    const std::size_t n = text.size();
    std::size_t i = 0;
    // Records the failure but cannot end the scan, so every call is followed by a return; that
    // keeps the Error token last.
    auto fail = [&](std::size_t pos, std::size_t len, ErrorMode mode, std::string diagnostic) {
        Tok t;
        t.kind = T::Error;
        t.start = static_cast<std::uint32_t>(pos);
        t.length = static_cast<std::uint32_t>(len);
        r.tokens.push_back(std::move(t));
        r.error = make_error(text, pos, len, mode, std::move(diagnostic));
    };
    while (true) {
        // Blanks and comments.
        while (i < n) {
            const char c = text[i];
            if (is_space(c)) {
                ++i;
            } else if (c == '#' || (c == '/' && i + 1 < n && text[i + 1] == '/')) {
                // Stops at the newline without consuming it; the next round skips it as a blank.
                while (i < n && text[i] != '\n')
                    ++i;
            } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
                const std::size_t close = text.find("*/", i + 2);
                if (close == std::string_view::npos) {
                    fail(i, 2, ErrorMode::Lexer, "ERR011 - Unterminated comment: '/*' has no closing '*/'");
                    return r;
                }
                i = close + 2;
            } else {
                // A lone '/' also ends up here and is matched as an operator below.
                break;
            }
        }
        if (i >= n) break;
        const std::size_t start = i;
        const char c = text[i];
        Tok t;
        t.start = static_cast<std::uint32_t>(start);
        // A sign is never part of a number: "-2" gives Minus and then Number. A dot without a
        // digit after it is not a number either, and fails as an invalid character.
        if (is_digit(c) || (c == '.' && i + 1 < n && is_digit(text[i + 1]))) {
            while (i < n && is_digit(text[i]))
                ++i;
            if (i < n && text[i] == '.') {
                ++i;
                while (i < n && is_digit(text[i]))
                    ++i;
            }
            // The exponent is taken only when a digit follows the optional sign, so j looks ahead
            // while i stays put. "2e+3" is one number, 2000; "2e" is the number 2 followed by the
            // name "e".
            if (i < n && (text[i] == 'e' || text[i] == 'E')) {
                std::size_t j = i + 1;
                if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
                if (j < n && is_digit(text[j])) {
                    i = j;
                    while (i < n && is_digit(text[i]))
                        ++i;
                }
            }
            t.kind = T::Number;
            std::string_view digits = text.substr(start, i - start);
            // from_chars does not accept a leading '.', nor does it need to: prefix a zero.
            std::string buffer;
            if (digits[0] == '.') {
                buffer = "0";
                buffer += digits;
                // digits now views buffer, which is declared outside this block so that it is
                // still alive during the conversion.
                digits = buffer;
            }
            if (!convert(digits, t.number)) {
                fail(start, i - start, ErrorMode::Lexer,
                     "ERR011 - Malformed number: '" + std::string(text.substr(start, i - start)) +
                         "' is not a finite double");
                return r;
            }
        } else if (is_alpha(c) || c == '_') {
            ++i;
            while (i < n) {
                if (is_name_char(text[i])) {
                    // Same dot rule as is_valid_name: "a.b" is one name, while in "a." the name
                    // ends before the dot.
                    ++i;
                } else if (text[i] == '.' && i + 1 < n && is_name_char(text[i + 1])) {
                    ++i;
                } else {
                    break;
                }
            }
            t.kind = T::Name;
            // Only the lower-case form is stored; the original spelling can still be found through
            // start and length.
            t.lower = to_lower(text.substr(start, i - start));
        } else {
            bool matched = false;
            // The first match wins, so the table order decides: "<=>" is tried before "<=" and
            // "<". Near the end of the text substr returns fewer characters, so a longer operator
            // simply does not match.
            for (const Op2& op : kOperators) {
                const std::string_view s(op.text);
                if (text.substr(i, s.size()) == s) {
                    t.kind = op.kind;
                    i += s.size();
                    matched = true;
                    break;
                }
            }
            // No token can start with this character; the branches below only choose the error
            // mode and the message.
            if (!matched) {
                const std::string ch(1, c);
                if (c == '\'' || c == '"') {
                    fail(i, 1, ErrorMode::Unsupported,
                         "ERR004 - Unsupported feature: strings ('" + ch + "') are not supported");
                } else if (c == '$') {
                    fail(i, 1, ErrorMode::Unsupported,
                         "ERR004 - Unsupported feature: special functions ('$') are not supported");
                } else if (c == '~') {
                    fail(i, 1, ErrorMode::Unsupported,
                         "ERR004 - Unsupported feature: multi-sequences ('~') are not supported");
                } else if (static_cast<unsigned char>(c) >= 0x80) {
                    // Report the whole UTF-8 sequence, not half of it.
                    std::size_t len = 1;
                    // Continuation bytes have the top bits 10, which the mask 0xC0 isolates. For
                    // the bytes C3 A9 the length becomes 2.
                    while (i + len < n && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80)
                        ++len;
                    fail(i, len, ErrorMode::Lexer,
                         "ERR011 - Invalid character: '" + std::string(text.substr(i, len)) +
                             "' (only ASCII is accepted outside comments)");
                } else {
                    std::string shown = ch;
                    // Control characters are shown as hex, so byte 0x07 reads \x07 in the message.
                    // Bytes from 0x80 up were handled above, so c is not negative when shifted.
                    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                        static const char* hex = "0123456789abcdef";
                        shown = std::string("\\x") + hex[(c >> 4) & 0xf] + hex[c & 0xf];
                    }
                    fail(i, 1, ErrorMode::Lexer, "ERR011 - Invalid character: '" + shown + "'");
                }
                return r;
            }
        }
        // Every branch that gets here has moved i just past its token, so the difference is the
        // token's length in bytes.
        t.length = static_cast<std::uint32_t>(i - start);
        r.tokens.push_back(std::move(t));
    }
    // End has length 0 and starts one past the last byte, which gives errors about a premature end
    // a position.
    Tok end;
    end.kind = T::End;
    end.start = static_cast<std::uint32_t>(n);
    r.tokens.push_back(std::move(end));
    return r;
}

} // namespace ostrel::expr::detail
