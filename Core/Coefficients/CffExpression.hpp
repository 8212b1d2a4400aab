#pragma once
// The front end of user formulas. A formula refers to registered coefficient functions as {Name} (matched
// without regard to case and blanks) and picks vector components with .x, .y, .z. resolveBraces rewrites
// references into the variables cev_v0, cev_v1, … and accessors into indexing, and records which function
// each variable stands for; the bindings evaluate those functions at the current point; formatExprtkError
// lays out a compile failure with line, column and a caret under the offending position.
#include "Base/Types/FixedVector.hpp"
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Expressions/Parser.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CoefficientFunctionManager;

namespace CffExpression {

struct ScalarBinding {
    std::string variable;
    std::shared_ptr<CffScalarVariableTrait> function;
    std::shared_ptr<fem::Coefficient const> engine; ///< set when the owning compiled expression is prepared
    std::string name;                               ///< the reference as written, trimmed

    double refresh(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;
};

struct VectorBinding {
    std::string variable;
    std::shared_ptr<CffVectorVariableTrait> function;
    std::shared_ptr<fem::VectorCoefficient const> engine;
    std::string name;

    /// The referenced vector's three components; components an engine does not produce are 0.
    FixedVector refresh(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;
};

struct Bindings {
    std::string expression; ///< the rewritten text
    std::vector<ScalarBinding> scalars;
    std::vector<VectorBinding> vectors;
};

/// Rewrites references and accessors. A reference to a name no registered function bears (or any
/// reference without a manager) throws std::runtime_error naming it.
Bindings resolveBraces(std::string const& text, CoefficientFunctionManager const* manager);

/// Longest formula and deepest bracket nesting accepted; the engine itself refuses deeper nesting, and
/// these bounds keep the rewriting of a formula quick whatever its text.
inline constexpr std::size_t maxLength = 16384;
inline constexpr std::size_t maxDepth = 400;
/// Throws std::runtime_error for a text beyond those bounds.
void requireReasonableSize(std::string_view text);

/// The error report of a failed compile of `expression` (the text the parser was given).
std::string formatExprtkError(ostrel::expr::Parser const& parser, std::string_view expression,
                              std::string_view context);

/// A function defined by a formula that may refer to other functions by name.
class ReferencingFunction {
public:
    virtual ~ReferencingFunction() = default;
    virtual std::string const& getExpression() const = 0;
};

/// Throws std::runtime_error naming the chain when the functions referenced by `bindings` reach one of
/// themselves again through the formulas of referencing functions (a cycle would recurse without end
/// when evaluated). References that do not resolve are left to the compile of their own formula.
void requireNoCycle(Bindings const& bindings, CoefficientFunctionManager const* manager);

/// Counts the expression evaluations nested on this thread; past a limit it throws instead of letting a
/// cycle the names do not show (through composed functions) exhaust the stack.
class NestingGuard {
public:
    static constexpr int limit = 200;
    NestingGuard();
    ~NestingGuard();
    NestingGuard(NestingGuard const&) = delete;
    NestingGuard& operator=(NestingGuard const&) = delete;
};

/// The nearest double to π, registered as "pi" in every formula.
inline constexpr double pi = 3.141592653589793;

} // namespace CffExpression
