/*
 * Adds the boundary mass term that lets outgoing waves leave through the marked faces. At
 * registration the model's angular frequency and material tensors go into two coefficients, one
 * for each part of the complex admittance, and addBoundaryMass hands both to the manager. No load
 * is added, so nothing is driven from this boundary.
 */
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/AbsorbingBoundaryCondition.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Serialization/Serialization.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/BoundaryAdmittance.hpp"

namespace ostrel::Electromagnetics::TimeHarmonicMaxwell {

namespace {
// The initialiser runs during static initialisation, which registers the class under its key
// without an explicit call.
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<AbsorbingBoundaryCondition>(AbsorbingBoundaryCondition::factoryKey);
} // namespace

AbsorbingBoundaryCondition::AbsorbingBoundaryCondition(std::string const& name, Marker const& marker)
    : TimeHarmonicMaxwellBoundaryCondition(factoryKey, name, marker) {}
AbsorbingBoundaryCondition::AbsorbingBoundaryCondition(Properties const& properties)
    : TimeHarmonicMaxwellBoundaryCondition(factoryKey, properties) {}

void AbsorbingBoundaryCondition::registerWeakForms(WeakFormManagerComplex& manager,
                                                   TimeHarmonicMaxwellModel const& model) const {
    double const omega = model.getAngularFrequency();
    // Shared by both coefficients, so the two parts of γ come from the same material engines.
    auto const means = std::make_shared<MaterialMeans const>(model);
    addBoundaryMass(manager, marker, std::make_shared<MaterialAdmittance const>(means, omega, false),
                    std::make_shared<MaterialAdmittance const>(means, omega, true));
}

} // namespace ostrel::Electromagnetics::TimeHarmonicMaxwell
