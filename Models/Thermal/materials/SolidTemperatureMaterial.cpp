/*
 * Assembles the heat-conduction terms of one solid volume from three interchangeable property
 * methods. Each property passes through a common gate that refuses a null method and adds a range
 * check to laws that are not constant. In registerWeakForms the conduction matrix and its load
 * come first; a steady run ends there, while an unsteady run adds the storage terms. Loads carry
 * the residual at the current temperature and matrices minus its derivative, so the two must
 * change together. Loading replaces only the name and marker, and the methods are restored by the
 * Properties constructor.
 */
#include "Models/Thermal/materials/SolidTemperatureMaterial.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Base/Methods/CompositeEngines.hpp"
#include "Base/Traits/Validators.hpp"
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Thermal/SolidTemperatureModel.hpp"
#include "Models/Thermal/ThermalCoefficientFunctions.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace ostrel::Models::Thermal {

// Heat flux vector −κ∇T at an integration point. As the load of ∫ q·∇v it gives −∫ κ ∇T·∇v, the
// residual that matches the diffusion matrix.
class CffHeatFlux::CffEngine : public ostrel::VectorEngine<CffHeatFlux::CffEngine> {
public:
    explicit CffEngine(SolidTemperatureModel const& model)
        : VectorEngine(model.getSpace().GetMesh()->SpaceDimension()), gradient(model), conductivity(model) {}
    void evaluate(fem::Vector& out, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        // The casts are needed because evaluate is const while the Eval calls are made on
        // non-const engines.
        double const k = const_cast<CffThermalConductivity::CffEngine&>(conductivity).Eval(T, ip);
        const_cast<CffTemperatureGradient::CffEngine&>(gradient).Eval(out, T, ip);
        // Until here out holds ∇T; with κ = 2 a gradient of (3, 0, 0) becomes a flux of (−6, 0,
        // 0).
        out *= -k;
    }

private:
    CffTemperatureGradient::CffEngine gradient;
    CffThermalConductivity::CffEngine conductivity;
};

// Product ρ c at a point, used by the mass matrix and both storage loads so that they agree on the
// same capacity.
class CffVolumetricHeatCapacity::CffEngine
    : public ostrel::ScalarEngine<CffVolumetricHeatCapacity::CffEngine> {
public:
    explicit CffEngine(SolidTemperatureModel const& model) : density(model), heatCapacity(model) {}
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double const rho = const_cast<CffDensity::CffEngine&>(density).Eval(T, ip);
        return rho * const_cast<CffSpecificHeatCapacity::CffEngine&>(heatCapacity).Eval(T, ip);
    }

private:
    CffDensity::CffEngine density;
    CffSpecificHeatCapacity::CffEngine heatCapacity;
};

namespace {
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<SolidTemperatureMaterial>(SolidTemperatureMaterial::className);

using namespace ostrel::Core::WeakForms;
using Diffusion = GeneralBilinearForm<ostrel::Core::WeakForms::detail::DiffusionIntegratorFA, 2, false>;
using Mass = GeneralBilinearForm<ostrel::Core::WeakForms::detail::MassIntegratorFA, 0, false>;
using Load = GeneralLinearForm<fem::DomainLFIntegrator, 0, false>;
using GradientLoad = GeneralLinearForm<fem::DomainLFGradIntegrator, 2, false>;

// Returns the coefficient of a property method, or throws with the material's name and the
// property when the method is null. Any engine other than a plain constant comes back wrapped, so
// a value outside the range is caught during evaluation.
template <class Method>
std::shared_ptr<fem::Coefficient const> propertyOf(std::shared_ptr<Method> const& method, Name const& name,
                                                   char const* property,
                                                   ostrel::Common::PropertyRange range) {
    if (!method)
        throw std::runtime_error(
            fmt::format("{}the material has no {} method (it was restored from a null entry).",
                        messagePrefix("SolidTemperatureMaterial", name.getName()), property));
    auto engine = method->getMethod();
    // Constants were checked when the method was made; laws of the temperature are checked where they
    // are evaluated.
    if (dynamic_cast<CffConstantScalar::CffEngine const*>(engine.get())) return engine;
    return std::make_shared<ostrel::Common::CheckedScalar const>(
        std::move(engine), range, fmt::format("SolidTemperatureMaterial \"{}\"", name.getName()), property);
}
} // namespace

SolidTemperatureMaterial::SolidTemperatureMaterial(
    std::string const& name, Marker const& marker,
    std::shared_ptr<ThermalConductivityMethodTrait> thermalConductivity,
    std::shared_ptr<SpecificHeatCapacityMethodTrait> specificHeatCapacity,
    std::shared_ptr<DensityMethodTrait> density)
    : SerializableObject(className), name(name), marker(marker), conductivity(std::move(thermalConductivity)),
      heatCapacity(std::move(specificHeatCapacity)), density(std::move(density)) {
    Validators::requireVolumeMarker("SolidTemperatureMaterial", name, marker);
}

SolidTemperatureMaterial::SolidTemperatureMaterial(Properties const& properties)
    : SerializableObject(className) {
    // load reads the name and marker only, so the three methods have to be restored separately. A
    // later load on an existing material leaves its methods as they were.
    load(properties);
    Serialization::restore(properties, conductivity, "ThermalConductivityMethod");
    Serialization::restore(properties, heatCapacity, "SpecificHeatCapacityMethod");
    Serialization::restore(properties, density, "DensityMethod");
}

std::shared_ptr<fem::Coefficient const> SolidTemperatureMaterial::getThermalConductivity() const {
    return propertyOf(conductivity, name, "thermal conductivity", ostrel::Common::PropertyRange::Positive);
}
std::shared_ptr<fem::Coefficient const> SolidTemperatureMaterial::getHeatCapacity() const {
    // Zero is accepted here, unlike for conductivity and density, which must be strictly positive.
    return propertyOf(heatCapacity, name, "specific heat capacity",
                      ostrel::Common::PropertyRange::NotNegative);
}
std::shared_ptr<fem::Coefficient const> SolidTemperatureMaterial::getDensity() const {
    return propertyOf(density, name, "density", ostrel::Common::PropertyRange::Positive);
}

void SolidTemperatureMaterial::registerWeakForms(WeakFormManager& manager,
                                                 SolidTemperatureModel const& model) const {
    // This must precede the next line: it throws on a null conductivity method, which would
    // otherwise be dereferenced there.
    auto k = getThermalConductivity();
    conductivity->registerWeakForms(manager, marker, model);
    manager.addForm<Diffusion>("SolidTemperatureMaterial::GradKappaGrad", marker, k);
    manager.addForm<GradientLoad>(
        "SolidTemperatureMaterial::HeatFluxDelta", marker,
        std::shared_ptr<fem::VectorCoefficient const>(std::make_shared<CffHeatFlux::CffEngine const>(model)));
    // Steady runs stop here, so they need neither a heat capacity nor a density method.
    if (!SolidTemperatureModel::isUnsteady()) return;
    if (!heatCapacity) getHeatCapacity(); // refuses with the material's name
    if (!density) getDensity();

    auto capacity = [&] {
        return std::shared_ptr<fem::Coefficient const>(
            std::make_shared<CffVolumetricHeatCapacity::CffEngine const>(model));
    };
    // Δt is read at every evaluation, so a shortened last step is integrated with its own size.
    auto mass = ostrel::Common::make_composite(
        [](std::array<double, 1> const& v) { return v[0] * (1.0 / current_time_step_size()); }, capacity());
    manager.addForm<Mass>("SolidTemperatureMaterial::RhoCpDt", marker, mass);
    // The two storage loads add up to −ρ c (T − T_old)/Δt. With ρ c = 4e6, T = 310, T_old = 300
    // and Δt = 2 they are 6e8 and −6.2e8, together −2e7. The mass coefficient is 2e6, so with no
    // other terms the Newton correction is −10, back to T_old.
    auto oldStorage = ostrel::Common::make_composite(
        [](std::array<double, 2> const& v) { return (v[0] * v[1]) / current_time_step_size(); },
        std::shared_ptr<fem::Coefficient const>(std::make_shared<CffTemperatureOld::CffEngine const>(model)),
        capacity());
    manager.addForm<Load>("SolidTemperatureMaterial::CpTOld", marker, oldStorage);
    auto newStorage = ostrel::Common::make_composite(
        [](std::array<double, 2> const& v) { return -(v[0] * v[1]) / current_time_step_size(); },
        std::shared_ptr<fem::Coefficient const>(std::make_shared<CffTemperature::CffEngine const>(model)),
        capacity());
    manager.addForm<Load>("SolidTemperatureMaterial::CpTNew", marker, newStorage);
    // Adds the dc/dT matrix term for capacities that have one. It belongs after the steady return
    // because that term is proportional to ∂T/∂t, and after the null check above because it
    // dereferences the method.
    heatCapacity->registerWeakForms(manager, marker, model);
}

void SolidTemperatureMaterial::load(Properties const& properties) {
    // Both values are read into locals and checked before either member changes, so a failed read
    // or a marker that is refused leaves the material with its old name and marker.
    Name readName;
    Marker readMarker;
    properties.load(readName, "Name");
    properties.load(readMarker, "Marker");
    Validators::requireVolumeMarker("SolidTemperatureMaterial", readName.getName(), readMarker);
    name = std::move(readName);
    marker = std::move(readMarker);
}

void SolidTemperatureMaterial::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    // The keys of the three methods must match those restored in the Properties constructor, and
    // "Name" and "Marker" those read by load.
    properties.save("ThermalConductivityMethod", conductivity);
    properties.save("SpecificHeatCapacityMethod", heatCapacity);
    properties.save("DensityMethod", density);
    properties.save("Name", name);
    properties.save("Marker", marker);
}

} // namespace ostrel::Models::Thermal
