// The vector-formula preprocessor: vector literals [a, b, c] become local vectors cev_litN, cross products
// cross(A, B) become local vectors cev_crossN computed component by component (operands that are not plain
// names first become cev_cvN). Inner literals and calls are replaced first; every replacement starts the
// scan again from the beginning.
#include "Core/Coefficients/CffExpressionScalar.hpp"

#include <cctype>
#include <initializer_list>
#include <stdexcept>
#include <string_view>

namespace CffExpression {
namespace {

bool isWordCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

bool isBlankCharacter(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string concat(std::initializer_list<std::string_view> pieces) {
    std::size_t total = 0;
    for (auto const piece : pieces)
        total += piece.size();
    std::string out;
    out.reserve(total);
    for (auto const piece : pieces)
        out += piece;
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && isBlankCharacter(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlankCharacter(text.back()))
        text.remove_suffix(1);
    return text;
}

bool is_simple_identifier(std::string_view text) {
    text = trim(text);
    if (text.empty() || !(std::isalpha(static_cast<unsigned char>(text.front())) || text.front() == '_'))
        return false;
    for (char const c : text)
        if (!isWordCharacter(c)) return false;
    return true;
}

/// A "[" starts a literal unless, looking back over blanks, an operand ends right before it.
bool isLiteralBracket(std::string_view text, std::size_t k) {
    // "a [0]" is indexing because a word character ends before the blanks, whereas the bracket in
    // "2 * [1, 2, 3]" follows an operator and opens a literal.
    std::size_t i = k;
    while (i > 0 && std::isspace(static_cast<unsigned char>(text[i - 1])))
        --i;
    if (i == 0) return true;
    char const before = text[i - 1];
    return !(isWordCharacter(before) || before == ')' || before == ']');
}

bool contains_literal_bracket(std::string_view text) {
    for (std::size_t k = 0; k < text.size(); ++k)
        if (text[k] == '[' && isLiteralBracket(text, k)) return true;
    return false;
}

// Commas inside brackets do not split: "a, f(b, c), d" gives three pieces. Pieces keep their
// blanks, and an empty text gives one empty piece, so the counts checked by the callers are never
// zero.
std::vector<std::string_view> split_top_level_commas(std::string_view text) {
    std::vector<std::string_view> pieces;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (c == '(' || c == '[' || c == '{')
            ++depth;
        else if (c == ')' || c == ']' || c == '}')
            --depth;
        else if (c == ',' && depth == 0) {
            pieces.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

// The name must stand alone with its parenthesis directly after it: "across(" and "cross (" do not
// match.
bool isCrossCall(std::string_view text, std::size_t p) {
    if (text.substr(p, 5) != "cross") return false;
    if (p > 0 && isWordCharacter(text[p - 1])) return false;
    return p + 5 < text.size() && text[p + 5] == '(';
}

bool containsCrossCall(std::string_view text) {
    for (std::size_t p = text.find("cross"); p != std::string_view::npos; p = text.find("cross", p + 1))
        if (isCrossCall(text, p)) return true;
    return false;
}

class Preprocessor {
public:
    Preprocessed run(std::string text) {
        // Each successful step puts one name in place of a literal or call, so the loop ends. The
        // || tries a cross product only when no literal was replaced in that round.
        while (replaceOneLiteral(text) || replaceOneCross(text)) {
        }
        return {std::move(prelude), std::move(text)};
    }

private:
    // One counter serves all prefixes. "cross([1,0,0], b + c)" first yields cev_lit0, then cev_cv1
    // for the sum and cev_cross2 for the product.
    std::string fresh(std::string_view prefix) { return concat({"cev_", prefix, std::to_string(counter++)}); }

    bool replaceOneLiteral(std::string& text) {
        for (std::size_t k = 0; k < text.size(); ++k) {
            if (text[k] != '[' || !isLiteralBracket(text, k)) continue;
            int depth = 1;
            std::size_t close = k + 1;
            for (; close < text.size(); ++close) {
                if (text[close] == '[') ++depth;
                if (text[close] == ']' && --depth == 0) break;
            }
            if (close >= text.size())
                throw std::runtime_error(concat({"Unmatched '[' in vector expression: ", text}));
            std::string_view const inner = std::string_view(text).substr(k + 1, close - k - 1);
            // A literal that holds another waits: the search moves on to the inner one, and the
            // outer one is met again in a later round.
            if (contains_literal_bracket(inner)) continue;
            auto const pieces = split_top_level_commas(inner);
            if (pieces.size() != 3)
                throw std::runtime_error(
                    concat({"Vector literal must have exactly 3 components: [", inner, "]"}));
            std::string const name = fresh("lit");
            prelude.push_back(
                concat({"var ", name, "[3] := {", pieces[0], ", ", pieces[1], ", ", pieces[2], "};"}));
            // The pieces are views into text, so the statement above had to be built before this
            // overwrites it.
            text.replace(k, close - k + 1, name);
            return true;
        }
        return false;
    }

    bool replaceOneCross(std::string& text) {
        for (std::size_t p = text.find("cross"); p != std::string::npos; p = text.find("cross", p + 1)) {
            if (!isCrossCall(text, p)) continue;
            int depth = 1;
            // Skips the six characters of "cross(", whose parenthesis is already counted in depth.
            std::size_t close = p + 6;
            for (; close < text.size(); ++close) {
                if (text[close] == '(') ++depth;
                if (text[close] == ')' && --depth == 0) break;
            }
            if (close >= text.size()) throw std::runtime_error("Unmatched '(' in cross() call");
            std::string_view const inner = std::string_view(text).substr(p + 6, close - p - 6);
            // For "cross(a, cross(b, c))" the outer call is passed over, the inner becomes
            // cev_cross0, and the next round sees "cross(a, cev_cross0)".
            if (containsCrossCall(inner) || contains_literal_bracket(inner)) continue;
            auto const pieces = split_top_level_commas(inner);
            if (pieces.size() != 2)
                throw std::runtime_error(concat({"cross() requires exactly 2 arguments, got: ", inner}));
            std::string a(trim(pieces[0]));
            std::string b(trim(pieces[1]));
            for (std::string* operand : {&a, &b}) {
                // Each operand is pasted six times below with an index after it, so a sum has to
                // be named first: "b + c" pasted as it is would give "b + c[1]". Its statement
                // enters the prelude before the one that uses it.
                if (is_simple_identifier(*operand)) continue;
                std::string const t = fresh("cv");
                prelude.push_back(concat({"var ", t, "[3] := ", *operand, ";"}));
                *operand = t;
            }
            std::string const r = fresh("cross");
            // Spells out a × b by component. For a = (1,0,0) and b = (0,1,0) the terms give 1*1 -
            // 0*0 in the last component and 0 in the others, that is (0,0,1).
            prelude.push_back(concat({"var ",  r,         "[3] := {0,0,0}; ", //
                                      r,       "[0] := ", a,
                                      "[1]*",  b,         "[2] - ",
                                      a,       "[2]*",    b,
                                      "[1]; ", //
                                      r,       "[1] := ", a,
                                      "[2]*",  b,         "[0] - ",
                                      a,       "[0]*",    b,
                                      "[2]; ", //
                                      r,       "[2] := ", a,
                                      "[0]*",  b,         "[1] - ",
                                      a,       "[1]*",    b,
                                      "[0];"}));
            text.replace(p, close - p + 1, r);
            return true;
        }
        return false;
    }

    // Order matters: statements run from first to last, and a later one may use a name that an
    // earlier one declares.
    std::vector<std::string> prelude;
    int counter = 0;
};

} // namespace

Preprocessed preprocess(std::string const& text) {
    return Preprocessor().run(text);
}

// The closing "0;" is there because a program may not end on a vector value; the result is read
// from the storage bound to cev_result, not from the program's value. "a + b" becomes "cev_result
// := (a + b); 0;".
std::string vectorProgram(Preprocessed const& preprocessed) {
    std::string program;
    for (auto const& statement : preprocessed.prelude)
        program += statement + "\n";
    program += concat({"cev_result := (", preprocessed.text, "); 0;"});
    return program;
}

} // namespace CffExpression
