/*
 * Evaluates the quantities a solved electrostatic model publishes: the potential, E = −∇φ, the
 * permittivity, εE, ½ E·D and the element order. Each getEngine builds a new engine from the
 * model, and the displacement and energy engines hold field and permittivity engines of their own
 * and combine what those give. Values come by two paths, evaluate for one point and evaluateAt for
 * a batch of points in one element. A batch stores three consecutive numbers per point for a
 * vector, and a false return means that no result was produced.
 */
#include "Models/Electromagnetics/Electrostatics/reports/ElectrostaticOutputFields.hpp"
#include "Core/Mesh/VolumeSide.hpp"

#include "Models/Electromagnetics/Electrostatics/ElectrostaticsModel.hpp"
#include "Models/Electromagnetics/Electrostatics/materials/ElectrostaticMaterial.hpp"

#include "Core/Coefficients/CoefficientOrder.hpp"

#include <limits>
#include <vector>

namespace ostrel::Electromagnetics::Electrostatics {

// ---- potential ------------------------------------------------------------------------------------------

CffElectricPotential::CffEngine::CffEngine(ElectrostaticsModel const& model)
    : ostrel::FastGridFunctionCoefficient(&model.getElectricPotential().getGridFunction(), 1),
      order(ostrel::fieldOrderOnAffineSimplices(GetGridFunction(), 0)) {}

// The support follows the model's formulation because a discontinuous space lets φ jump across
// element faces, where a continuous one has a single value.
FieldSupport CffElectricPotential::getFieldSupport() const {
    return model.getFormulation() == Formulation::Discontinuous ? FieldSupport::Discontinuous
                                                                : FieldSupport::Continuous;
}

std::shared_ptr<fem::Coefficient const> CffElectricPotential::getEngine() const {
    return std::make_shared<CffEngine>(model);
}

// ---- field ----------------------------------------------------------------------------------------------

CffElectricField::CffEngine::CffEngine(ElectrostaticsModel const& model)
    : ostrel::VectorEngine<CffEngine>(3), gradient(&model.getElectricPotential().getGridFunction()),
      dimension(model.getFeSpace().GetMesh()->SpaceDimension()),
      order(ostrel::fieldOrderOnAffineSimplices(gradient.GetGridFunction(), 1)) {}

// The gradient has as many components as the mesh has space dimensions, while E has three. On a
// 2-D mesh ∇φ = (2, −1) gives E = (−2, 1, 0).
void CffElectricField::CffEngine::evaluate(fem::Vector& E, fem::ElementTransformation& T,
                                           fem::IntegrationPoint const& ip) const {
    FastFieldEvaluation::position(T, ip); // keeps what T evaluated at ip (its Jacobian)
    double values[3] = {0.0, 0.0, 0.0};
    // Wraps the stack array, so the gradient needs no allocation at each point.
    fem::Vector g(values, dimension);
    gradient.Eval(g, T, ip);
    // The energy density passes a vector laid over its own array of three and then reads that
    // array. The size has to stay 3 for the values to land there.
    E.SetSize(3);
    for (int i = 0; i < 3; ++i)
        E(i) = i < g.Size() ? -1.0 * g(i) : 0.0;
}

bool CffElectricField::CffEngine::evaluateAt(ostrel::ElementPoints const& points, double* values) const {
    // The dimension is tested first, so on a 2-D mesh the gradient never writes its points into an
    // array laid out with three numbers each.
    if (dimension != 3 || !gradient.evaluateAt(points, values)) return false;
    for (int k = 0; k < 3 * points.size(); ++k)
        values[k] = -1.0 * values[k];
    return true;
}

std::shared_ptr<fem::VectorCoefficient const> CffElectricField::getEngine() const {
    return std::make_shared<CffEngine>(model);
}

// ---- permittivity ---------------------------------------------------------------------------------------

CffElectricPermittivity::CffEngine::CffEngine(ElectrostaticsModel const& model) {
    // The member pointer selects which coefficient the base engine takes from the model's
    // materials.
    initialize(model, &ElectrostaticMaterialTrait::getElectricPermittivity, false);
}

std::shared_ptr<fem::Coefficient const> CffElectricPermittivity::getEngine() const {
    return std::make_shared<CffEngine>(model);
}

// ---- displacement ---------------------------------------------------------------------------------------

CffElectricDisplacementField::CffEngine::CffEngine(ElectrostaticsModel const& model)
    : ostrel::VectorEngine<CffEngine>(3), field(model), permittivity(model),
      order(ostrel::productOrder(field.coefficientOrder(), permittivity.coefficientOrder())) {}

void CffElectricDisplacementField::CffEngine::evaluate(fem::Vector& D, fem::ElementTransformation& T,
                                                       fem::IntegrationPoint const& ip) const {
    // E is written into D first and then scaled in place, so the field must come before the
    // permittivity.
    field.evaluate(D, T, ip);
    D *= permittivity.evaluate(T, ip);
}

namespace {
/// The permittivity at every point of the element, in the caller's thread's scratch.
double const* permittivityAt(CffElectricPermittivity::CffEngine const& permittivity,
                             ostrel::ElementPoints const& points) {
    // One buffer per thread lets several threads evaluate the same engine at once. The returned
    // pointer holds only until the same thread calls this function again, which may resize the
    // buffer.
    thread_local std::vector<double> epsilon;
    epsilon.resize(static_cast<std::size_t>(points.size()));
    permittivity.evaluateAt(points, epsilon.data());
    return epsilon.data();
}
/// Scratch of the given size for the caller's thread (elements with many points).
double* largeScratch(std::size_t size) {
    thread_local std::vector<double> scratch;
    scratch.resize(size);
    return scratch.data();
}
} // namespace

bool CffElectricDisplacementField::CffEngine::evaluateAt(ostrel::ElementPoints const& points,
                                                         double* values) const {
    // On success values holds E, which the loop below turns into D in place. Component i of point
    // q is at 3q + i, so y of point 2 is at index 7.
    if (!field.evaluateAt(points, values)) return false;
    double const* epsilon = permittivityAt(permittivity, points);
    for (int q = 0; q < points.size(); ++q)
        for (int i = 0; i < 3; ++i)
            values[3 * q + i] *= epsilon[q];
    return true;
}

std::shared_ptr<fem::VectorCoefficient const> CffElectricDisplacementField::getEngine() const {
    return std::make_shared<CffEngine>(model);
}

// ---- energy density -------------------------------------------------------------------------------------

CffElectricEnergyDensity::CffEngine::CffEngine(ElectrostaticsModel const& model)
    : field(model), permittivity(model),
      order(ostrel::productOrder(ostrel::productOrder(field.coefficientOrder(), field.coefficientOrder()),
                                 permittivity.coefficientOrder())) {}

double CffElectricEnergyDensity::CffEngine::evaluate(fem::ElementTransformation& T,
                                                     fem::IntegrationPoint const& ip) const {
    double e[3];
    fem::Vector E(e, 3);
    field.evaluate(E, T, ip);
    double const epsilon = permittivity.evaluate(T, ip);
    double const D[3] = {epsilon * e[0], epsilon * e[1], epsilon * e[2]};
    // With E = (1, 2, 2) and ε = 2, D is (2, 4, 4) and the result ½ · (8 + (2 + 8)) = 9. The terms
    // are grouped as in evaluateAt, so both paths add them in the same order.
    return 0.5 * (e[2] * D[2] + (e[0] * D[0] + e[1] * D[1]));
}

bool CffElectricEnergyDensity::CffEngine::evaluateAt(ostrel::ElementPoints const& points,
                                                     double* values) const {
    // Up to 64 points in scratch on the stack, which needs no thread-local look-up per element.
    int const n = points.size();
    // Four numbers per point: three of E, then one of ε. A batch of 64 still fits here, and one of
    // 65 takes 260 doubles from the thread's scratch.
    double kept[4 * 64];
    double* const fields = n > 64 ? largeScratch(static_cast<std::size_t>(4 * n)) : kept;
    // The permittivities follow all the field vectors: with 14 points E fills 0 to 41 and ε fills
    // 42 to 55.
    double* const epsilon = fields + 3 * n;
    if (!field.evaluateAt(points, fields)) return false;
    permittivity.evaluateAt(points, epsilon);
    for (int q = 0; q < n; ++q) {
        double const* e = fields + 3 * q;
        double const D[3] = {epsilon[q] * e[0], epsilon[q] * e[1], epsilon[q] * e[2]};
        values[q] = 0.5 * (e[2] * D[2] + (e[0] * D[0] + e[1] * D[1]));
    }
    return true;
}

std::shared_ptr<fem::Coefficient const> CffElectricEnergyDensity::getEngine() const {
    return std::make_shared<CffEngine>(model);
}

// ---- element order --------------------------------------------------------------------------------------

CffElementOrder::CffEngine::CffEngine(ElectrostaticsModel const& model) : space(model.getFeSpace()) {}

double CffElementOrder::CffEngine::evaluate(fem::ElementTransformation& T,
                                            fem::IntegrationPoint const&) const {
    int const element = ostrel::volumeElement(T);
    // An element index outside the space has no order to look up, so the result is NaN instead of
    // a number that could pass for an order.
    if (element < 0 || element >= space.GetNE()) return std::numeric_limits<double>::quiet_NaN();
    return static_cast<double>(space.GetElementOrder(element));
}

std::shared_ptr<fem::Coefficient const> CffElementOrder::getEngine() const {
    return std::make_shared<CffEngine>(model);
}

} // namespace ostrel::Electromagnetics::Electrostatics
