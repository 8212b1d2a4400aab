/*
 * Rewrites the text of a user formula into one the expression parser accepts, and finds the
 * registered functions that its references stand for. A throwaway Resolver walks the text twice,
 * first for references in braces and then for component accessors, and hands back a Bindings whose
 * entries later fetch values point by point through refresh. An entry has no engine until its
 * owner sets one, so refresh may run only after that. Separate checks bound the text's size,
 * search the references for cycles and count nested evaluations on a thread.
 */
#include "Core/Coefficients/CffExpression.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <vector>
#include <cctype>
#include <functional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace CffExpression {
namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isLetter(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0;
}
bool isDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}
bool isSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}
bool isWordChar(char c) {
    return isLetter(c) || isDigit(c) || c == '_';
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Blanks inside a name are allowed, so "Electric Field" passes, while "2x", "a,b" and the empty
// text do not.
bool isName(std::string_view text) {
    if (text.empty() || !(isLetter(text.front()) || text.front() == '_')) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return isWordChar(c) || isSpace(c); });
}

/// A name with hyphens between its words: "Electric Field-Real".
bool isHyphenatedName(std::string_view text) {
    if (text.empty() || !(isLetter(text.front()) || text.front() == '_') || text.back() == '-') return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return isWordChar(c) || isSpace(c) || c == '-'; });
}

// Lookup key: "Electric Field" and "electricfield" both give "electricfield". Hyphens and
// underscores stay, so "a_b" and "ab" are different names.
std::string canonical(std::string_view name) {
    std::string result;
    result.reserve(name.size());
    for (char const c : name)
        if (!isSpace(c)) result += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

[[noreturn]] void throwUnknownName(std::string_view name) {
    throw std::runtime_error(
        fmt::format("Unknown name '{}' in expression (no registered coefficient with that name)", name));
}

/// "-Real" or "-Imag" when the text ends with one of them, else empty.
std::string_view complexHalfSuffix(std::string_view text) {
    constexpr std::size_t length = 5;
    // A text that is nothing but the suffix is refused too, so the part before it has at least one
    // character.
    if (text.size() <= length) return {};
    std::string_view const suffix = text.substr(text.size() - length);
    return suffix == "-Real" || suffix == "-Imag" ? suffix : std::string_view{};
}

/// The real or imaginary half of a registered complex vector function, as a vector function.
class ComplexHalf : public CffVectorVariableTrait {
public:
    ComplexHalf(CoefficientFunctionManager const& manager, std::string name)
        : manager(&manager), name(std::move(name)) {}
    std::string_view getName() const override { return name; }
    // Asks the manager anew on each call instead of storing the half, so a name that no longer
    // resolves is reported here, not when the reference is bound.
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override {
        std::shared_ptr<fem::VectorCoefficient> half = manager->resolveComplexVectorHalf(name);
        if (!half) throwUnknownName(name);
        return half;
    }

private:
    CoefficientFunctionManager const* manager; // the manager outlives the expressions it resolves
    std::string name;
};

/// The state of one resolution.
class Resolver {
public:
    explicit Resolver(CoefficientFunctionManager const* manager) : manager(manager) {}

    // References go first because the accessor pass wants an operand before the dot, and "}" is
    // not one: "{E}.x" becomes "cev_v0.x" and then "cev_v0[0]". The bindings are moved out, so a
    // Resolver serves one run.
    Bindings run(std::string const& text) {
        std::string const withReferences = replaceReferences(text);
        bindings.expression = replaceAccessors(withReferences);
        return std::move(bindings);
    }

private:
    std::string replaceReferences(std::string const& text) {
        // Next "}" and next "{" at or after each position, so that the walk stays linear in the text.
        std::size_t const n = text.size();
        std::vector<std::size_t> nextClose(n + 1, std::string::npos), nextOpen(n + 1, std::string::npos);
        for (std::size_t k = n; k-- > 0;) {
            nextClose[k] = text[k] == '}' ? k : nextClose[k + 1];
            nextOpen[k] = text[k] == '{' ? k : nextOpen[k + 1];
        }
        std::string out;
        out.reserve(n);
        std::size_t i = 0;
        while (i < n) {
            if (text[i] != '{') {
                out += text[i++];
                continue;
            }
            std::size_t const close = nextClose[i + 1];
            if (close == std::string::npos) {
                out += text[i++];
                continue;
            }
            std::string_view const inner = std::string_view(text).substr(i + 1, close - i - 1);
            // With "{a{b}}" the next "{" after the first lies at 2, before the "}" at 4, so the
            // outer brace is copied and the walk goes on to replace "{b}". If there is no further
            // "{", npos is not below close.
            bool const nested = nextOpen[i + 1] < close;
            std::string_view const name = trimBlanks(inner);
            // Registered names may hold hyphens ("Electric Field-Real"); other hyphenated texts in
            // braces stay as they are.
            if (nested || !(isName(name) || (isHyphenatedName(name) && isRegistered(name)))) {
                // Only this brace is copied, so its contents are still scanned. An initialiser
                // such as {1, 2, 3} passes through this way, but braces round a single plain name
                // count as a reference.
                out += text[i++];
                continue;
            }
            out += variableFor(trimBlanks(inner));
            i = close + 1;
        }
        return out;
    }

    bool isRegistered(std::string_view name) const {
        if (!manager) return false;
        std::string const key = canonical(name);
        for (auto const& [registered, function] : manager->getCffScalarMap())
            if (canonical(registered) == key) return true;
        for (auto const& [registered, function] : manager->getCffVectorMap())
            if (canonical(registered) == key) return true;
        return isComplexHalf(name);
    }

    /// "name-Real" / "name-Imag" of a registered complex vector function.
    bool isComplexHalf(std::string_view name) const {
        std::string_view const suffix = complexHalfSuffix(name);
        return manager && !suffix.empty() &&
               manager->hasCffComplexVector(std::string(name.substr(0, name.size() - suffix.size())));
    }

    // Scalars are tried first, then vectors, then complex halves, so a scalar wins when several
    // kinds bear the name. The returned reference stays good when later names are added, because
    // unordered_map does not move its elements.
    std::string const& variableFor(std::string_view name) {
        std::string key = canonical(name);
        // Spellings with the same key share one variable and one binding: "{T} + {t}" becomes
        // "cev_v0 + cev_v0", and the function is evaluated once per refresh.
        if (auto const known = variables.find(key); known != variables.end()) return known->second;
        std::string variable = "cev_v" + std::to_string(counter++);
        if (!manager) throwUnknownName(name);
        bool found = false;
        for (auto const& [registered, function] : manager->getCffScalarMap())
            if (canonical(registered) == key) {
                bindings.scalars.push_back({variable, function, nullptr, std::string(name)});
                found = true;
                break;
            }
        if (!found)
            for (auto const& [registered, function] : manager->getCffVectorMap())
                if (canonical(registered) == key) {
                    bindings.vectors.push_back({variable, function, nullptr, std::string(name)});
                    found = true;
                    break;
                }
        if (!found && isComplexHalf(name)) {
            std::string const full(name);
            bindings.vectors.push_back(
                {variable, std::make_shared<ComplexHalf>(*manager, full), nullptr, full});
            found = true;
        }
        if (!found) throwUnknownName(name);
        return variables.emplace(std::move(key), std::move(variable)).first->second;
    }

    static std::string replaceAccessors(std::string const& text) {
        std::string out;
        out.reserve(text.size() + 8);
        std::size_t i = 0;
        while (i < text.size()) {
            char const c = text[i];
            if (c == '.' && i > 0 && i + 1 < text.size()) {
                char const before = text[i - 1];
                char const letter = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 1])));
                bool const operand = isWordChar(before) || before == ')' || before == ']';
                bool const component = letter == 'x' || letter == 'y' || letter == 'z';
                // Rejects longer words: "a.y" becomes "a[1]", but "a.y2" and "a.xyz" stay. The dot
                // in "1.5" stays because 5 is no component letter.
                bool const ends = i + 2 >= text.size() || !isWordChar(text[i + 2]);
                if (operand && component && ends) {
                    out += letter == 'x' ? "[0]" : letter == 'y' ? "[1]" : "[2]";
                    i += 2;
                    continue;
                }
            }
            out += c;
            ++i;
        }
        return out;
    }

    CoefficientFunctionManager const* manager; // not owned; may be null
    Bindings bindings;
    std::unordered_map<std::string, std::string> variables; // canonical name -> variable
    int counter = 0;
};

// One counter per thread, so evaluations running in parallel neither add up nor need a lock.
thread_local int nesting = 0;

} // namespace

// The engine is held as const while Eval is called through a non-const reference, hence the cast.
// The pointer is not checked, so prepare must have set it.
double ScalarBinding::refresh(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
    return const_cast<fem::Coefficient&>(*engine).Eval(T, ip);
}

FixedVector VectorBinding::refresh(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
    FixedVector value;
    const_cast<fem::VectorCoefficient&>(*engine).Eval(value, T, ip);
    // An engine may have resized the vector: keep what it produced, zero what it did not.
    FixedVector result;
    for (int i = 0; i < std::min(value.Size(), 3); ++i)
        result(i) = value(i);
    return result;
}

Bindings resolveBraces(std::string const& text, CoefficientFunctionManager const* manager) {
    return Resolver(manager).run(text);
}

void requireReasonableSize(std::string_view text) {
    if (text.size() > maxLength)
        throw std::runtime_error(
            fmt::format("Expression is too long: {} characters (at most {}).", text.size(), maxLength));
    // Counts the three bracket kinds together without pairing them, so "([{" is three deep. A text
    // exactly at either bound passes.
    std::size_t depth = 0, deepest = 0;
    for (char const c : text) {
        // Closers without an opener are ignored; otherwise the unsigned depth would wrap round to
        // a huge value.
        if (c == '(' || c == '[' || c == '{')
            deepest = std::max(deepest, ++depth);
        else if ((c == ')' || c == ']' || c == '}') && depth > 0)
            --depth;
    }
    if (deepest > maxDepth)
        throw std::runtime_error(
            fmt::format("Expression nests brackets {} levels deep (at most {}).", deepest, maxDepth));
}

std::string formatExprtkError(ostrel::expr::Parser const& parser, std::string_view expression,
                              std::string_view context) {
    std::string out;
    out += fmt::format("{}.\n", context);
    out += fmt::format("ostrel::expr errors: {}\n", parser.error_count());
    for (std::size_t i = 0; i < parser.error_count(); ++i) {
        auto const& error = parser.get_error(i);
        // An offset into the text the parser was given, so callers pass that rewritten text and
        // not the user's formula.
        std::size_t const position = error.token.position;
        std::size_t line = 1, column = 1;
        for (std::size_t k = 0; k < std::min(position, expression.size()); ++k) {
            if (expression[k] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        // Shows up to 60 characters on either side. Position 100 starts the excerpt at 40 and puts
        // 60 spaces before the caret; position 10 starts it at 0, since subtracting 60 would wrap
        // below zero.
        std::size_t const start = std::min(position >= 60 ? position - 60 : 0, expression.size());
        std::size_t const end = std::min(position + 60, expression.size());
        out +=
            fmt::format("  [{}] line {}, col {}, pos {}: {}\n", i, line, column, position, error.diagnostic);
        out += fmt::format("      token: '{}'\n", error.token.value);
        out += "      context:\n";
        out += std::string(expression.substr(start, end > start ? end - start : 0)) + "\n";
        out += std::string(position - start, ' ') + "^\n";
    }
    out += "---- expression ----\n";
    out += std::string(expression) + "\n";
    return out;
}

// Depth-first walk: chain holds the functions now being explored and finished those explored
// completely. Meeting one on the chain is a cycle, while meeting a finished one, as when two
// formulas share a reference, just ends that branch.
void requireNoCycle(Bindings const& bindings, CoefficientFunctionManager const* manager) {
    struct Step {
        CffVariableTrait const* function;
        std::string name;
    };
    std::vector<Step> chain;
    std::unordered_set<CffVariableTrait const*> finished;

    std::function<void(CffVariableTrait const*, std::string const&)> visit;
    auto visitAll = [&](Bindings const& b) {
        for (auto const& s : b.scalars)
            visit(s.function.get(), s.name);
        for (auto const& v : b.vectors)
            visit(v.function.get(), v.name);
    };
    visit = [&](CffVariableTrait const* function, std::string const& name) {
        if (!function || finished.count(function)) return;
        auto const onChain =
            std::find_if(chain.begin(), chain.end(), [&](Step const& s) { return s.function == function; });
        // The text starts at the first meeting, not at the chain's start: if A refers to B, B to C
        // and C to B, it reads "B -> C -> B".
        if (onChain != chain.end()) {
            std::string text;
            for (auto it = onChain; it != chain.end(); ++it)
                text += it->name + " -> ";
            text += name;
            throw std::runtime_error(fmt::format(
                "Expression references form a cycle: {} (a formula must not depend on itself).", text));
        }
        // Functions without a formula end the walk; a cycle that passes through one is left to
        // NestingGuard.
        auto const* referencing = dynamic_cast<ReferencingFunction const*>(function);
        if (referencing) {
            Bindings inner;
            try {
                inner = resolveBraces(referencing->getExpression(), manager);
            } catch (std::runtime_error const&) {
                inner = {}; // its own compile reports the unknown name
            }
            chain.push_back({function, name});
            visitAll(inner);
            chain.pop_back();
        }
        finished.insert(function);
    };
    visitAll(bindings);
}

// The 200th nested guard is still accepted and the 201st throws before counting itself. A
// constructor that throws gets no destructor call, so the count stays balanced.
NestingGuard::NestingGuard() {
    if (nesting >= limit)
        throw std::runtime_error(fmt::format(
            "Expression evaluation nested deeper than {} levels: the referenced functions depend on each "
            "other in a cycle.",
            limit));
    ++nesting;
}

NestingGuard::~NestingGuard() {
    --nesting;
}

} // namespace CffExpression
