/*
 * Compiles formulas and evaluates them as scalar and vector coefficients. Binding gives every
 * referenced function a cell of storage that the compiled expression reads; at a point, refresh
 * evaluates the functions into these cells and the expression then runs on them. An instance
 * therefore has to be bound, compiled and prepared, in that order, before it is refreshed. The
 * engines can hold several instances, since the cells are overwritten at each evaluation: the
 * first is compiled in the constructor, further ones by a factory that holds the manager only
 * weakly.
 */
#include "Core/Coefficients/CffExpressionScalar.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace {
bool const OSTREL_UNIQUE_NAME(registeredScalar) =
    Serialization::registerClass<CffExpressionScalar>("CffExpressionScalar");
bool const OSTREL_UNIQUE_NAME(registeredVector) =
    Serialization::registerClass<CffExpressionVector>("CffExpressionVector");

// Without a simulation this is null: formulas free of references still compile, while one with a
// reference throws during resolution.
CoefficientFunctionManager const* currentManager() {
    return Simulation::hasInstance() ? Simulation::getInstance()->getCoefficientManager() : nullptr;
}
} // namespace

namespace CffExpression {

// refresh dereferences these engines unchecked, so this comes first. If a referenced function is
// itself a formula, its getEngine compiles that formula in turn.
void CompiledExpression::prepare() {
    for (auto& binding : bindings.scalars)
        binding.engine = binding.function->getEngine();
    for (auto& binding : bindings.vectors)
        binding.engine = binding.function->getEngine();
}

// Cell i belongs to binding i. Values are written in place because the symbol table was given the
// cells themselves.
void CompiledExpression::refresh(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) {
    for (std::size_t i = 0; i < bindings.scalars.size(); ++i)
        scalarCells[i] = bindings.scalars[i].refresh(T, ip);
    for (std::size_t j = 0; j < bindings.vectors.size(); ++j) {
        FixedVector const v = bindings.vectors[j].refresh(T, ip);
        vectorCells[j] = {v(0), v(1), v(2)};
    }
}

// given tells a manager that was never there from one that has since gone. The link is weak, so
// the handle does not keep the manager alive.
ManagerHandle::ManagerHandle(CoefficientFunctionManager const* manager) : given(manager != nullptr) {
    if (!manager) return;
    // weak_from_this yields an expired pointer when no shared_ptr owns the object, which is what
    // the test below catches.
    this->manager = manager->weak_from_this();
    if (this->manager.expired())
        throw std::invalid_argument(
            "Expression engines need a coefficient-function manager owned by a shared pointer (as a "
            "simulation owns its manager).");
}

// Null means no manager was ever given. Otherwise the returned pointer keeps the manager alive
// while the caller compiles.
std::shared_ptr<CoefficientFunctionManager const> ManagerHandle::lock() const {
    if (!given) return nullptr;
    auto locked = manager.lock();
    if (!locked)
        throw std::runtime_error(
            "Cannot compile the expression: the coefficient-function manager it resolves "
            "names in no longer exists (its simulation has ended).");
    return locked;
}

namespace {

enum class Kind { Scalar, Vector };

/// Resolves, registers the cells and the constant, and checks the references for cycles. The returned
/// object is not compiled yet.
std::unique_ptr<CompiledExpression> bind(std::string const& text, CoefficientFunctionManager const* manager,
                                         Kind kind) {
    requireReasonableSize(text);
    auto compiled = std::make_unique<CompiledExpression>();
    compiled->bindings = resolveBraces(text, manager);
    requireNoCycle(compiled->bindings, manager);
    // The cells get their final size before their addresses are registered; growing the vectors
    // afterwards could move them and leave the symbol table pointing at freed memory.
    compiled->scalarCells.assign(compiled->bindings.scalars.size(), 0.0);
    compiled->vectorCells.assign(compiled->bindings.vectors.size(), {0.0, 0.0, 0.0});
    auto& symbols = compiled->symbols;
    for (std::size_t i = 0; i < compiled->bindings.scalars.size(); ++i)
        symbols.add_variable(compiled->bindings.scalars[i].variable, compiled->scalarCells[i]);
    for (std::size_t j = 0; j < compiled->bindings.vectors.size(); ++j)
        symbols.add_vector(compiled->bindings.vectors[j].variable, compiled->vectorCells[j].data(), 3);
    if (kind == Kind::Vector) symbols.add_vector("cev_result", compiled->result.data(), 3);
    symbols.add_constant("pi", pi);
    compiled->expression.register_symbol_table(symbols);
    return compiled;
}

// Literals in brackets and cross() are not rewritten here, as only compileVector runs the
// preprocessor.
std::unique_ptr<CompiledExpression> compileScalar(std::string const& text,
                                                  CoefficientFunctionManager const* manager) {
    auto compiled = bind(text, manager, Kind::Scalar);
    ostrel::expr::Parser parser;
    std::string const& rewritten = compiled->bindings.expression;
    if (!parser.compile(rewritten, compiled->expression))
        throw std::runtime_error(formatExprtkError(parser, rewritten, "Failed to compile scalar expression"));
    return compiled;
}

std::unique_ptr<CompiledExpression> compileVector(std::string const& text,
                                                  CoefficientFunctionManager const* manager) {
    auto compiled = bind(text, manager, Kind::Vector);
    Preprocessed const preprocessed = preprocess(compiled->bindings.expression);
    std::string const program = vectorProgram(preprocessed);
    ostrel::expr::Parser parser;
    if (!parser.compile(program, compiled->expression))
        throw std::runtime_error(formatExprtkError(parser, program, "Failed to compile vector expression"));

    // Assigning a scalar to cev_result would fill all three components; a vector formula must yield a
    // vector. A program may not end on a vector value, so the formula alone as the last statement
    // compiles exactly when it is a scalar.
    std::string probeText;
    for (auto const& statement : preprocessed.prelude)
        probeText += statement + "\n";
    probeText += "(" + preprocessed.text + ")";
    ostrel::expr::Expression probe;
    probe.register_symbol_table(compiled->symbols);
    // Success is the error case here: "1 + 2" compiles as a last statement and is refused, while
    // "{E} * 2" with a vector E does not and is accepted. The probe is never evaluated.
    if (ostrel::expr::Parser probeParser; probeParser.compile(probeText, probe))
        throw std::runtime_error(fmt::format(
            "Failed to compile vector expression.\nThe formula yields a scalar where a vector of three "
            "components is required: {}",
            text));
    return compiled;
}

using Compile = std::unique_ptr<CompiledExpression> (*)(std::string const&,
                                                        CoefficientFunctionManager const*);

/// The factory of the later slots: compiles against the manager as it is when the slot is first used.
ostrel::PerThreadInstances<CompiledExpression>::Factory
laterSlots(std::string text, CoefficientFunctionManager const* manager, Compile compile) {
    // Captures a copy of the text and a weak handle rather than the raw pointer, because the
    // factory may run long after the constructor's arguments are gone.
    return [text = std::move(text), handle = ManagerHandle(manager), compile]() {
        auto const locked = handle.lock();
        return compile(text, locked.get());
    };
}

void prepareInstance(CompiledExpression& compiled) {
    compiled.prepare();
}

} // namespace
} // namespace CffExpression

// ---- scalar -------------------------------------------------------------------------------------------

ScalarCffEngine::ScalarCffEngine(std::string text, CoefficientFunctionManager const* manager)
    : instances(CffExpression::laterSlots(text, manager, CffExpression::compileScalar),
                CffExpression::prepareInstance, ostrel::per_thread_slot_count()) {
    // Compiling one instance now makes a faulty formula throw from the constructor instead of at
    // the first evaluation.
    instances.seed(CffExpression::compileScalar(text, manager));
}

// Referenced formulas are evaluated inside refresh, each under a guard of its own, so the guards
// count the depth of the references.
double ScalarCffEngine::evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
    CffExpression::NestingGuard const guard;
    return instances.run([&](CffExpression::CompiledExpression& c) {
        c.refresh(T, ip);
        return c.expression.value();
    });
}

CffExpressionScalar::CffExpressionScalar(std::string const& expression)
    : CffScalarVariableInputTrait("CffExpressionScalar"), expression(expression) {}

CffExpressionScalar::CffExpressionScalar(Properties const& properties)
    : CffScalarVariableInputTrait("CffExpressionScalar") {
    load(properties);
}

// Names are resolved in the manager current at this call, and each call compiles a new engine; one
// obtained earlier keeps its old formula after load.
std::shared_ptr<fem::Coefficient const> CffExpressionScalar::getEngine() const {
    return makeEngine(currentManager());
}

std::shared_ptr<fem::Coefficient const>
CffExpressionScalar::makeEngine(CoefficientFunctionManager const* manager) const {
    return std::make_shared<ScalarCffEngine>(expression, manager);
}

// Read into a local first, so that an exception from the read leaves the old formula in place.
void CffExpressionScalar::load(Properties const& properties) {
    std::string text;
    properties.load(text, "Expression");
    expression = std::move(text);
}

// Saves the formula as the user wrote it, with its braces; the rewritten text lives only in the
// engines.
void CffExpressionScalar::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Expression", expression);
}

// ---- vector -------------------------------------------------------------------------------------------

VectorCffEngine::VectorCffEngine(std::string text, CoefficientFunctionManager const* manager)
    : VectorEngine(3), instances(CffExpression::laterSlots(text, manager, CffExpression::compileVector),
                                 CffExpression::prepareInstance, ostrel::per_thread_slot_count()) {
    instances.seed(CffExpression::compileVector(text, manager));
}

void VectorCffEngine::evaluate(fem::Vector& V, fem::ElementTransformation& T,
                               fem::IntegrationPoint const& ip) const {
    CffExpression::NestingGuard const guard;
    std::array<double, 3> const result = instances.run([&](CffExpression::CompiledExpression& c) {
        c.refresh(T, ip);
        // The program's own value is the dummy 0; the vector is in result, copied out here before
        // another evaluation can overwrite it.
        c.expression.value();
        return c.result;
    });
    V.SetSize(3);
    for (int i = 0; i < 3; ++i)
        V(i) = result[static_cast<std::size_t>(i)];
}

CffExpressionVector::CffExpressionVector(std::string const& expression)
    : CffVectorVariableInputTrait("CffExpressionVector"), expression(expression) {}

CffExpressionVector::CffExpressionVector(Properties const& properties)
    : CffVectorVariableInputTrait("CffExpressionVector") {
    load(properties);
}

std::shared_ptr<fem::VectorCoefficient const> CffExpressionVector::getEngine() const {
    return makeEngine(currentManager());
}

// Throws if the formula does not compile, refers to an unknown name or yields a scalar.
std::shared_ptr<fem::VectorCoefficient const>
CffExpressionVector::makeEngine(CoefficientFunctionManager const* manager) const {
    return std::make_shared<VectorCffEngine>(expression, manager);
}

void CffExpressionVector::load(Properties const& properties) {
    std::string text;
    properties.load(text, "Expression");
    expression = std::move(text);
}

void CffExpressionVector::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Expression", expression);
}
