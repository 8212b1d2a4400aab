#pragma once
// Coefficient functions a script defines by a formula: CffExpressionScalar (a number) and
// CffExpressionVector (three components, with vector literals [a, b, c] and cross(A, B)). A function holds
// only its text; each engine compiles it once per thread, binds the referenced functions' engines when a
// thread first evaluates, and evaluates without locks afterwards.
#include "Core/Coefficients/CffExpression.hpp"
#include "Core/Coefficients/PerThreadInstances.hpp"

#include <array>
#include <memory>
#include <string>
#include <vector>

class CoefficientFunctionManager;

namespace CffExpression {

/// One independent compiled copy of a formula, with the cells its variables are bound to. Cells never
/// move once registered.
struct CompiledExpression {
    ostrel::expr::SymbolTable symbols;
    ostrel::expr::Expression expression;
    Bindings bindings;
    std::vector<double> scalarCells;
    std::vector<std::array<double, 3>> vectorCells;
    std::array<double, 3> result{}; ///< "cev_result" of a vector formula

    /// Gets the engines of the referenced functions (replacing earlier ones).
    void prepare();
    /// Writes the referenced functions' values at (T, ip) into the cells.
    void refresh(fem::ElementTransformation& T, fem::IntegrationPoint const& ip);
};

/// The manager an engine resolves names in: held weakly, so an engine that outlives its simulation
/// reports that instead of reading a manager that is gone.
class ManagerHandle {
public:
    explicit ManagerHandle(CoefficientFunctionManager const* manager);
    /// The manager, or null when none was given; throws when the one given no longer exists.
    std::shared_ptr<CoefficientFunctionManager const> lock() const;

private:
    std::weak_ptr<CoefficientFunctionManager const> manager;
    bool given = false;
};

} // namespace CffExpression

class ScalarCffEngine : public ostrel::ScalarEngine<ScalarCffEngine> {
public:
    ScalarCffEngine(std::string text, CoefficientFunctionManager const* manager);
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

private:
    ostrel::PerThreadInstances<CffExpression::CompiledExpression> instances;
};

class CffExpressionScalar : public CffScalarVariableInputTrait, public CffExpression::ReferencingFunction {
public:
    explicit CffExpressionScalar(std::string const& expression);
    explicit CffExpressionScalar(Properties const& properties);

    std::string_view getName() const override { return "CffExpressionScalar"; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override;
    /// A new engine resolving names in `manager` (may be null); compiles once, so a bad text fails here.
    std::shared_ptr<fem::Coefficient const> makeEngine(CoefficientFunctionManager const* manager) const;
    std::string const& getExpression() const override { return expression; }

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

private:
    std::string expression;
};

class VectorCffEngine : public ostrel::VectorEngine<VectorCffEngine> {
public:
    VectorCffEngine(std::string text, CoefficientFunctionManager const* manager);
    void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

private:
    ostrel::PerThreadInstances<CffExpression::CompiledExpression> instances;
};

class CffExpressionVector : public CffVectorVariableInputTrait, public CffExpression::ReferencingFunction {
public:
    explicit CffExpressionVector(std::string const& expression);
    explicit CffExpressionVector(Properties const& properties);

    std::string_view getName() const override { return "CffExpressionVector"; }
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override;
    std::shared_ptr<fem::VectorCoefficient const> makeEngine(CoefficientFunctionManager const* manager) const;
    std::string const& getExpression() const override { return expression; }

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

private:
    std::string expression;
};

namespace CffExpression {

/// The statements a vector formula's literals and cross products become, and the formula left over.
struct Preprocessed {
    std::vector<std::string> prelude;
    std::string text;
};
/// Rewrites [a, b, c] and cross(A, B) of a resolved vector formula (inner ones first).
Preprocessed preprocess(std::string const& text);
/// The program compiled for a vector formula: the prelude lines, then "cev_result := (text); 0;".
std::string vectorProgram(Preprocessed const& preprocessed);

} // namespace CffExpression
