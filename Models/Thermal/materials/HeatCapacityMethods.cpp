/*
 * Adds the part of the Newton matrix that comes from a heat capacity varying with temperature. The
 * stored heat ρ c (T − T_old)/Δt depends on T twice: the derivative of T gives the material's own
 * ρ c/Δt form, and the derivative of c gives the term built here. Both registerWeakForms overrides
 * pass their dc/dT to one helper, which turns it into a mass form on field 0.
 * SolidTemperatureMaterial calls them in unsteady runs only.
 */
#include "Base/Methods/CompositeEngines.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Thermal/SolidTemperatureModel.hpp"
#include "Models/Thermal/ThermalCoefficientFunctions.hpp"
#include "Models/Thermal/materials/ThermalPropertyMethods.hpp"

namespace ostrel::Models::Thermal {

namespace {
// The initialiser runs for its side effect: it enters the classes under their factoryKey during
// static initialisation.
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<SpecificHeatCapacityPropertyMethodConstant>(
        SpecificHeatCapacityPropertyMethodConstant::factoryKey) &&
    Serialization::registerClass<SpecificHeatCapacityMethodLinearTemperatureCoefficient>(
        SpecificHeatCapacityMethodLinearTemperatureCoefficient::factoryKey) &&
    Serialization::registerClass<SpecificHeatCapacityPropertyMethodTemperatureTable>(
        SpecificHeatCapacityPropertyMethodTemperatureTable::factoryKey) &&
    Serialization::registerClass<DensityMethodConstant>(DensityMethodConstant::factoryKey);

using MassForm =
    ostrel::Core::WeakForms::GeneralBilinearForm<ostrel::Core::WeakForms::detail::MassIntegratorFA, 0, false>;

/// ∫ (dc/dT) ρ (∂T/∂t) δT v, ∂T/∂t with the current step size.
void add_heat_capacity_linearization(WeakFormManager& manager, Marker const& marker,
                                     SolidTemperatureModel const& model, std::string const& name,
                                     std::shared_ptr<fem::Coefficient const> dc_dT) {
    auto rho = std::make_shared<CffDensity::CffEngine const>(model);
    auto rate = std::make_shared<CffTemperatureTimeDerivative::CffEngine const>(model);
    // The factors are dc/dT, ρ and ∂T/∂t in that order: 0.5, 8000 and 2 give 8000. The sign is
    // positive because a matrix term is minus the derivative of the load −ρ c ∂T/∂t.
    auto coefficient = ostrel::Common::make_composite(
        [](std::array<double, 3> const& v) { return (v[0] * v[1]) * v[2]; }, std::move(dc_dT),
        std::shared_ptr<fem::Coefficient const>(std::move(rho)),
        std::shared_ptr<fem::Coefficient const>(std::move(rate)));
    auto& field = manager.getField(0);
    auto form =
        std::make_shared<MassForm>(WeakFormManager_detail::fullFormName(marker, name), marker, coefficient);
    field.addBilinearForm(marker, form, WeakFormManager::FormType::Bilinear);
}
} // namespace

void SpecificHeatCapacityMethodLinearTemperatureCoefficient::registerWeakForms(
    WeakFormManager& manager, Marker const& marker, SolidTemperatureModel const& model) const {
    // The temperature coefficient serves directly as dc/dT, so it is an absolute slope, the same
    // at every temperature.
    add_heat_capacity_linearization(
        manager, marker, model, "SpecificHeatCapacityMethodLinearTemperatureCoefficient::Linearization",
        std::make_shared<CffConstantScalar::CffEngine const>(getTemperatureCoefficient()));
}

void SpecificHeatCapacityPropertyMethodTemperatureTable::registerWeakForms(
    WeakFormManager& manager, Marker const& marker, SolidTemperatureModel const& model) const {
    add_heat_capacity_linearization(manager, marker, model,
                                    "SpecificHeatCapacityPropertyMethodTemperatureTable::Linearization",
                                    getLinearization());
}

} // namespace ostrel::Models::Thermal
