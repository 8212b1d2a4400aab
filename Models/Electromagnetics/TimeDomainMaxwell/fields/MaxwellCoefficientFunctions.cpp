/*
 * Supplies pointwise coefficients of the Maxwell model: material properties, the E and H vectors,
 * and a local time step. Each engine is bound to a model at construction and then evaluated at an
 * integration point. The time step builds on the permittivity and permeability engines, combining
 * them with a cell size and the polynomial order.
 */
#include "Models/Electromagnetics/TimeDomainMaxwell/fields/MaxwellCoefficientFunctions.hpp"

#include "Fem/fem/eltrans.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/ElectromagneticState.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/materials/TimeDomainMaxwellMaterialTrait.hpp"

#include <cmath>

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

namespace cff_detail {

namespace {
// The empty tag picks the overload at compile time, so one constructor template serves all three
// properties. A new property needs a tag, an overload here and an instantiation below.
auto getterOf(PermittivityTag) {
    return &TimeDomainMaxwellMaterialTrait::getElectricPermittivity;
}
auto getterOf(ConductivityTag) {
    return &TimeDomainMaxwellMaterialTrait::getElectricConductivity;
}
auto getterOf(PermeabilityTag) {
    return &TimeDomainMaxwellMaterialTrait::getMagneticPermeability;
}
} // namespace

template <class Tag>
MaterialProperty<Tag>::CffEngine::CffEngine(TimeDomainMaxwellModel const& model) {
    initialize(model, getterOf(Tag{}), false);
}

template class MaterialProperty<PermittivityTag>;
template class MaterialProperty<ConductivityTag>;
template class MaterialProperty<PermeabilityTag>;

template <int First>
FieldFunction<First>::CffEngine::CffEngine(TimeDomainMaxwellModel const& model)
    : ostrel::VectorEngine<CffEngine>(3) {
    GfElectromagneticFields const& fields = model.getFields();
    // First is 0 for the electric components and 3 for the magnetic ones, matching the E then H
    // order of the field state.
    for (int k = 0; k < 3; ++k)
        components[k] =
            ostrel::FastGridFunctionCoefficient(First == 0 ? &fields.electric(k) : &fields.magnetic(k));
}

template <int First>
void FieldFunction<First>::CffEngine::evaluate(fem::Vector& V, fem::ElementTransformation& T,
                                               fem::IntegrationPoint const& ip) const {
    for (int k = 0; k < 3; ++k)
        V(k) = components[k].Eval(T, ip);
}

template class FieldFunction<0>;
template class FieldFunction<3>;

} // namespace cff_detail

// The order is read once here, so a model whose order changes needs a new engine.
CffLocalTimeStep::CffEngine::CffEngine(TimeDomainMaxwellModel const& model)
    : epsilon(model), mu(model), size(CellSizeMetric::HarmonicSingularValues, 0.0), order(model.getOrder()) {}

double CffLocalTimeStep::CffEngine::evaluate(fem::ElementTransformation& T,
                                             fem::IntegrationPoint const& ip) const {
    double const e = epsilon.evaluate(T, ip), m = mu.evaluate(T, ip);
    // Wave speed in the local material; both properties must be positive for a finite result.
    double const c = 1.0 / std::sqrt(e * m);
    double const h = size.evaluate(T, ip);
    T.SetIntPoint(&ip);
    // The step shrinks with the square of order + 1. At order 2 the divisor is 9, so h = 0.9 and c
    // = 3e8 give about 3.3e-10.
    unsigned const p1 = static_cast<unsigned>(order) + 1u;
    return h / (c * static_cast<double>(p1 * p1));
}

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
