/*
 * Turns the conditions of the heat equation into fixed temperatures, weak-form terms or pairs of
 * tied dofs. Convection, radiation and latent heat add a load with their heat balance at the
 * current temperature and a mass-type matrix with minus its derivative; a prescribed flux adds the
 * matrix only when given a linearisation, and a volume source adds a load alone. The small engine
 * classes compute these integrands point by point, bound to the model's temperature variable when
 * the forms are registered. Inputs are checked when a condition is built, and each condition can
 * be rebuilt from the properties it saves.
 */
#include "Models/Thermal/conditions/ThermalConditions.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Base/Methods/CompositeEngines.hpp"
#include "Base/Traits/NeedsA.hpp"
#include "Base/Types/RigidTransform.hpp"
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Mesh/DofExtraction.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Thermal/SolidTemperatureModel.hpp"
#include "Models/Thermal/ThermalCoefficientFunctions.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <stdexcept>

namespace ostrel::Models::Thermal {

namespace {
// Runs during static initialisation, so that saved conditions can be recreated from their class
// name. The && chain stops at the first registration that returns false, which would leave the
// later classes unregistered.
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<AdiabaticBoundaryCondition>(AdiabaticBoundaryCondition::className) &&
    Serialization::registerClass<TemperatureCondition>(TemperatureCondition::className) &&
    Serialization::registerClass<ConvectionBoundaryCondition>(ConvectionBoundaryCondition::className) &&
    Serialization::registerClass<HeatFluxBoundaryCondition>(HeatFluxBoundaryCondition::className) &&
    Serialization::registerClass<VolumetricHeatSourceCondition>(VolumetricHeatSourceCondition::className) &&
    Serialization::registerClass<RadiationBoundaryCondition>(RadiationBoundaryCondition::className) &&
    Serialization::registerClass<MushyZoneCondition>(MushyZoneCondition::className) &&
    Serialization::registerClass<MatchingInterfaceCondition>(MatchingInterfaceCondition::className);

using namespace ostrel::Core::WeakForms;
using BoundaryLoad = GeneralLinearForm<fem::BoundaryLFIntegrator, 0, false>;
using BoundaryMass = GeneralBilinearForm<fem::BoundaryMassIntegrator, 0, false>;
using DomainLoad = GeneralLinearForm<fem::DomainLFIntegrator, 0, false>;
using DomainMass = GeneralBilinearForm<ostrel::Core::WeakForms::detail::MassIntegratorFA, 0, false>;

// Engines are held as pointers or members that are const here, while the library's Eval is not a
// const method; this cast bridges the two.
template <class C>
C& evaluable(C const& engine) {
    return const_cast<C&>(engine);
}
// Dereferences without a test, so the engine must not be null; engineOf guarantees that for
// engines taken from inputs.
double valueOf(std::shared_ptr<fem::Coefficient const> const& engine, fem::ElementTransformation& T,
               fem::IntegrationPoint const& ip) {
    return const_cast<fem::Coefficient&>(*engine).Eval(T, ip);
}

// Returns the input by value so that the constructors can fill their members in the initialiser
// list.
ScalarInput restoreInput(Properties const& properties, std::string_view key) {
    ScalarInput input;
    Serialization::restore(properties, input, key);
    return input;
}

// The input itself must be set, which requireInput ensures in the constructors; an optional input
// has to be tested before it gets here. An input that yields no engine is reported by name instead
// of failing later during assembly.
std::shared_ptr<fem::Coefficient const> engineOf(ScalarInput const& input) {
    auto engine = input->getEngine();
    if (!engine) throw std::runtime_error(fmt::format("The function '{}' gave no engine.", input->getName()));
    return engine;
}

/// q = h (T_c − T).
class ConvectionHeatFlux : public ostrel::ScalarEngine<ConvectionHeatFlux> {
public:
    ConvectionHeatFlux(SolidTemperatureModel const& model, std::shared_ptr<fem::Coefficient const> h,
                       std::shared_ptr<fem::Coefficient const> medium)
        : temperature(model), h(std::move(h)), medium(std::move(medium)) {}
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double const t = evaluable(temperature).Eval(T, ip);
        double const efficiency = valueOf(h, T, ip);
        double const tc = valueOf(medium, T, ip);
        // Positive when heat enters the body: h = 25, T = 300 and a medium at 600 give −(25 · (300
        // − 600)) = 7500.
        return -(efficiency * (t - tc));
    }

private:
    CffTemperature::CffEngine temperature;
    std::shared_ptr<fem::Coefficient const> h;
    std::shared_ptr<fem::Coefficient const> medium;
};

/// Refuses an emissivity outside [0, 1].
double checkedEmissivity(double epsilon, std::string const& prefix) {
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused as well.
    if (!(epsilon >= 0.0 && epsilon <= 1.0))
        throw std::domain_error(fmt::format("{}the emissivity must lie in [0, 1], got {}.", prefix, epsilon));
    return epsilon;
}

// The load part of radiation, q = εσ(T_a⁴ − T⁴). It keeps its own copy of the message prefix, so
// evaluation does not need the condition object.
class RadiationHeatFlux : public ostrel::ScalarEngine<RadiationHeatFlux> {
public:
    RadiationHeatFlux(SolidTemperatureModel const& model, std::shared_ptr<fem::Coefficient const> epsilon,
                      std::shared_ptr<fem::Coefficient const> ambient, std::string prefix)
        : temperature(model), epsilon(std::move(epsilon)), ambient(std::move(ambient)),
          prefix(std::move(prefix)) {}
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double const t = evaluable(temperature).Eval(T, ip);
        double const ta = valueOf(ambient, T, ip);
        // The emissivity can vary in space or time, so it is checked at each evaluation; the
        // condition's constructor can only judge a constant.
        double const e = checkedEmissivity(valueOf(epsilon, T, ip), prefix);
        return RadiationBoundaryCondition::flux(e, t, ta);
    }

private:
    CffTemperature::CffEngine temperature;
    std::shared_ptr<fem::Coefficient const> epsilon;
    std::shared_ptr<fem::Coefficient const> ambient;
    std::string prefix;
};

// The matrix part of radiation, minus the derivative of the flux with respect to the body
// temperature. The ambient temperature drops out of that derivative, which is why it is not a
// member here.
class RadiationHeatFluxLinearization : public ostrel::ScalarEngine<RadiationHeatFluxLinearization> {
public:
    RadiationHeatFluxLinearization(SolidTemperatureModel const& model,
                                   std::shared_ptr<fem::Coefficient const> epsilon, std::string prefix)
        : temperature(model), epsilon(std::move(epsilon)), prefix(std::move(prefix)),
          warned(std::make_shared<std::atomic<bool>>(false)) {}
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double const t = evaluable(temperature).Eval(T, ip);
        double const e = checkedEmissivity(valueOf(epsilon, T, ip), prefix);
        // The temperature is tested first, so the flag is touched only for a bad value. exchange
        // returns the old flag in one atomic step, so even when several threads evaluate at once
        // just one of them sees false and logs.
        if (t <= 0.0 && !warned->exchange(true))
            Logger::log(
                Verbosity::WARNING,
                "{}a temperature of {} K at or below absolute zero: radiation needs absolute temperatures "
                "(kelvin); its linearisation takes |T|^3.",
                prefix, t);
        return RadiationBoundaryCondition::linearization(e, t);
    }

private:
    CffTemperature::CffEngine temperature;
    std::shared_ptr<fem::Coefficient const> epsilon;
    std::string prefix;
    // Held through a pointer because an atomic cannot be copied; copies of the engine then share
    // one flag.
    std::shared_ptr<std::atomic<bool>> warned; // one warning per registration
};
} // namespace

// ---- shape --------------------------------------------------------------------------------------------

ThermalConditionBase::ThermalConditionBase(std::string_view key, std::string name, Marker const& marker)
    : SerializableObject(key), name(std::move(name)), marker(marker) {}

// The marker's key is a parameter because MatchingInterfaceCondition stores its first marker under
// "Marker0" instead of "Marker".
ThermalConditionBase::ThermalConditionBase(std::string_view key, Properties const& properties,
                                           char const* markerKey)
    : SerializableObject(key) {
    properties.load(name, "Name");
    properties.load(marker, markerKey);
}

// Writes the keys that the Properties constructor reads back, with the marker always under
// "Marker". A condition with another marker key must write these entries itself.
void ThermalConditionBase::saveShape(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
}

// Meant for the body of a derived constructor, once the members are filled: the message needs the
// name, and conditionClass() is virtual, so a call from the base constructor would not reach the
// derived class.
void ThermalConditionBase::requireInput(ScalarInput const& input, std::string_view what) const {
    if (!input)
        throw std::invalid_argument(fmt::format("{}the {} is missing; give a coefficient function.",
                                                messagePrefix(conditionClass(), getName()), what));
}

// ---- adiabatic ------------------------------------------------------------------------------------------

AdiabaticBoundaryCondition::AdiabaticBoundaryCondition(std::string name, Marker const& marker)
    : ThermalConditionBase(className, std::move(name), marker) {}
AdiabaticBoundaryCondition::AdiabaticBoundaryCondition(Properties const& properties)
    : ThermalConditionBase(className, properties) {}
// There is no value to store beyond the shape: in the weak form, a face without a boundary term
// has zero normal heat flux.
void AdiabaticBoundaryCondition::save(Properties& properties) const {
    saveShape(properties);
}

// ---- temperature ----------------------------------------------------------------------------------------

TemperatureCondition::TemperatureCondition(std::string name, Marker const& marker, ScalarInput temperature)
    : ThermalConditionBase(className, std::move(name), marker), temperature(std::move(temperature)) {
    // The parameter hides the member and has already been moved from, so this-> is needed to test
    // the stored input. The other constructors below do the same.
    requireInput(this->temperature, "temperature");
}
TemperatureCondition::TemperatureCondition(Properties const& properties)
    : ThermalConditionBase(className, properties), temperature(restoreInput(properties, "CffScalar")) {
    requireInput(temperature, "temperature");
}

// Does two things that belong together: it writes the prescribed values into the variable's grid
// function and returns the dofs to be held. Returning the dofs without the projection would hold
// them at whatever value they had before. Both steps use the same marker, so they cover the same
// region.
std::optional<fem::Array<int>> TemperatureCondition::setConstraint(GfVariable& variable) const {
    fem::Array<int> dofs;
    auto engine = engineOf(temperature);
    auto& value = const_cast<fem::Coefficient&>(*engine);
    fem::FiniteElementSpace& space = variable.getSpace();
    if (marker.getWhere() == Where::Volume) {
        DofExtraction::getEssentialTrueDofsVolume(space, marker, dofs);
        DofExtraction::projectCoefficientVolume(space, marker, value, variable.getGridFunction());
    } else {
        fem::Array<int> const& flags = marker.getMarker();
        space.GetEssentialTrueDofs(flags, dofs, -1);
        // The projection takes one coefficient per field component; temperature is a scalar, so
        // the array has a single entry.
        fem::Coefficient* coefficients[] = {&value};
        variable.getGridFunction().ProjectBdrCoefficient(coefficients, flags);
    }
    return dofs;
}

void TemperatureCondition::save(Properties& properties) const {
    saveShape(properties);
    properties.save("CffScalar", temperature);
}

// ---- convection -----------------------------------------------------------------------------------------

ConvectionBoundaryCondition::ConvectionBoundaryCondition(std::string name, Marker const& marker,
                                                         ScalarInput efficiency,
                                                         ScalarInput mediumTemperature)
    : ThermalConditionBase(className, std::move(name), marker), efficiency(std::move(efficiency)),
      mediumTemperature(std::move(mediumTemperature)) {
    requireInput(this->efficiency, "convection efficiency");
    requireInput(this->mediumTemperature, "medium temperature");
    checkConstantEfficiency();
}
ConvectionBoundaryCondition::ConvectionBoundaryCondition(Properties const& properties)
    : ThermalConditionBase(className, properties),
      efficiency(restoreInput(properties, "ConvectionEfficiency")),
      mediumTemperature(restoreInput(properties, "ConvectionTemperature")) {
    requireInput(efficiency, "convection efficiency");
    requireInput(mediumTemperature, "medium temperature");
    checkConstantEfficiency();
}

// Catches a bad constant as soon as the condition is built. For any other kind of function the
// cast gives null and nothing is checked here; registerWeakForms wraps the efficiency in a check
// that covers those.
void ConvectionBoundaryCondition::checkConstantEfficiency() const {
    if (auto const* constant = dynamic_cast<CffConstantScalar const*>(efficiency.get()))
        ostrel::Common::require_in_range(constant->getValue(), ostrel::Common::PropertyRange::NotNegative,
                                         fmt::format("ConvectionBoundaryCondition \"{}\"", getName()),
                                         "convection efficiency");
}

void ConvectionBoundaryCondition::registerWeakForms(WeakFormManager& manager,
                                                    SolidTemperatureModel const& model) const {
    // A negative h would draw heat out of a body colder than its medium: refused where it is evaluated.
    auto h = std::shared_ptr<fem::Coefficient const>(std::make_shared<ostrel::Common::CheckedScalar const>(
        engineOf(efficiency), ostrel::Common::PropertyRange::NotNegative,
        fmt::format("ConvectionBoundaryCondition \"{}\"", getName()), "convection efficiency"));
    // The load and the matrix share the same checked h, so the residual and its tangent cannot use
    // different efficiencies.
    auto flux = std::make_shared<ConvectionHeatFlux const>(model, h, engineOf(mediumTemperature));
    // The matrix-free boundary assembly is not available: the named forms serve both assembly modes.
    manager.addForm<BoundaryLoad>("ConvectionBoundaryCondition::ConvectiveFlux", marker,
                                  std::shared_ptr<fem::Coefficient const>(flux));
    // The matrix holds −∂r/∂T. With q = h (T_c − T) the derivative is −h, so h enters with a plus
    // sign: h = 25 adds 25 to the mass coefficient. This is the whole tangent when h does not
    // depend on temperature.
    manager.addForm<BoundaryMass>("ConvectionBoundaryCondition::ConvectiveFluxJacobian", marker, h);
}

void ConvectionBoundaryCondition::save(Properties& properties) const {
    saveShape(properties);
    properties.save("ConvectionEfficiency", efficiency);
    properties.save("ConvectionTemperature", mediumTemperature);
}

// ---- heat flux ------------------------------------------------------------------------------------------

HeatFluxBoundaryCondition::HeatFluxBoundaryCondition(std::string name, Marker const& marker,
                                                     ScalarInput normalHeatFlux, ScalarInput linearization)
    : ThermalConditionBase(className, std::move(name), marker), normalHeatFlux(std::move(normalHeatFlux)),
      linearization(std::move(linearization)) {
    requireInput(this->normalHeatFlux, "normal heat flux");
}
HeatFluxBoundaryCondition::HeatFluxBoundaryCondition(Properties const& properties)
    : ThermalConditionBase(className, properties), normalHeatFlux(restoreInput(properties, "NormalHeatFlux")),
      linearization(restoreInput(properties, "NormalHeatFluxLinearization")) {
    // Only the flux is required. The linearisation may stay empty, and registerWeakForms then
    // leaves out the matrix.
    requireInput(normalHeatFlux, "normal heat flux");
}

void HeatFluxBoundaryCondition::registerWeakForms(WeakFormManager& manager,
                                                  SolidTemperatureModel const&) const {
    manager.addForm<BoundaryLoad>("HeatFluxBoundaryCondition::NormalHeatFlux", marker,
                                  engineOf(normalHeatFlux));
    // A flux that does not depend on temperature has no tangent, so the load alone is enough. The
    // return also keeps engineOf from dereferencing an empty input.
    if (!linearization) return;
    // The input is ∂q/∂T, while the matrix needs −∂r/∂T, hence the change of sign. For q = 10 (600
    // − T) the linearisation to give is −10, and the matrix receives +10.
    auto negated = ostrel::Common::make_composite([](std::array<double, 1> const& v) { return -v[0]; },
                                                  engineOf(linearization));
    manager.addForm<BoundaryMass>("HeatFluxBoundaryCondition::NormalHeatFluxJacobian", marker, negated);
}

void HeatFluxBoundaryCondition::save(Properties& properties) const {
    saveShape(properties);
    properties.save("NormalHeatFlux", normalHeatFlux);
    properties.save("NormalHeatFluxLinearization", linearization);
}

// ---- volumetric heat source -------------------------------------------------------------------------------

VolumetricHeatSourceCondition::VolumetricHeatSourceCondition(std::string name, Marker const& marker,
                                                             ScalarInput heatPowerDensity)
    : ThermalConditionBase(className, std::move(name), marker),
      heatPowerDensity(std::move(heatPowerDensity)) {
    requireInput(this->heatPowerDensity, "heat power density");
}
VolumetricHeatSourceCondition::VolumetricHeatSourceCondition(Properties const& properties)
    : ThermalConditionBase(className, properties),
      heatPowerDensity(restoreInput(properties, "VolumetricHeatSource")) {
    requireInput(heatPowerDensity, "heat power density");
}

// A positive density heats the body and goes into the load unchanged. No matrix is added, so a
// source that depends on temperature acts through the residual only.
void VolumetricHeatSourceCondition::registerWeakForms(WeakFormManager& manager,
                                                      SolidTemperatureModel const&) const {
    manager.addForm<DomainLoad>("VolumetricHeatSourceCondition::HeatSource", marker,
                                engineOf(heatPowerDensity));
}

void VolumetricHeatSourceCondition::save(Properties& properties) const {
    saveShape(properties);
    properties.save("VolumetricHeatSource", heatPowerDensity);
}

// ---- radiation ------------------------------------------------------------------------------------------

RadiationBoundaryCondition::RadiationBoundaryCondition(std::string name, Marker const& marker,
                                                       ScalarInput emissivity, ScalarInput ambientTemperature)
    : ThermalConditionBase(className, std::move(name), marker), emissivity(std::move(emissivity)),
      ambientTemperature(std::move(ambientTemperature)) {
    requireInput(this->emissivity, "emissivity");
    requireInput(this->ambientTemperature, "ambient temperature");
    checkConstantEmissivity();
}
RadiationBoundaryCondition::RadiationBoundaryCondition(Properties const& properties)
    : ThermalConditionBase(className, properties), emissivity(restoreInput(properties, "Emissivity")),
      ambientTemperature(restoreInput(properties, "AmbientTemperature")) {
    requireInput(emissivity, "emissivity");
    requireInput(ambientTemperature, "ambient temperature");
    checkConstantEmissivity();
}

// Uses the same check as the engines, so a constant is judged by the same bounds at construction
// as at evaluation.
void RadiationBoundaryCondition::checkConstantEmissivity() const {
    if (auto const* constant = dynamic_cast<CffConstantScalar const*>(emissivity.get()))
        checkedEmissivity(constant->getValue(), messagePrefix(conditionClass(), getName()));
}

// Positive when the surroundings are hotter than the body. With ε = 0.8, T = 300 and ambient 900,
// the bracket is 8.1e9 − 6.561e11 = −6.48e11, which with σ ≈ 5.67e-8 gives about 29,400 W/m² into
// the body. The even powers lose the sign of a temperature, so kelvin is required.
double RadiationBoundaryCondition::flux(double epsilon, double T, double ambient) {
    return (epsilon * -stefanBoltzmann) * ((T * T) * (T * T) - (ambient * ambient) * (ambient * ambient));
}

// Equals 4εσ|T|³, about 4.9 W/(m²·K) for ε = 0.8 and T = 300. The absolute value keeps the matrix
// entry from turning negative if an iterate falls below zero; for positive temperatures it is the
// exact tangent of flux().
double RadiationBoundaryCondition::linearization(double epsilon, double T) {
    double const magnitude = std::abs(T);
    return ((epsilon * stefanBoltzmann) * 4.0) * (magnitude * (magnitude * magnitude));
}

void RadiationBoundaryCondition::registerWeakForms(WeakFormManager& manager,
                                                   SolidTemperatureModel const& model) const {
    auto epsilon = engineOf(emissivity);
    auto ambient = engineOf(ambientTemperature);
    std::string const prefix = messagePrefix(conditionClass(), getName());
    // Both engines get the same emissivity engine and are made anew at each registration, because
    // each binds to the temperature variable the model holds at that moment.
    auto flux = std::make_shared<RadiationHeatFlux const>(model, epsilon, ambient, prefix);
    auto jacobian = std::make_shared<RadiationHeatFluxLinearization const>(model, epsilon, prefix);
    manager.addForm<BoundaryLoad>("RadiationBoundaryCondition::RadiationFlux", marker,
                                  std::shared_ptr<fem::Coefficient const>(flux));
    manager.addForm<BoundaryMass>("RadiationBoundaryCondition::RadiationFluxJacobian", marker,
                                  std::shared_ptr<fem::Coefficient const>(jacobian));
}

void RadiationBoundaryCondition::save(Properties& properties) const {
    saveShape(properties);
    properties.save("Emissivity", emissivity);
    properties.save("AmbientTemperature", ambientTemperature);
}

// ---- mushy zone -----------------------------------------------------------------------------------------

MushyZoneCondition::MushyZoneCondition(std::string name, Marker const& marker, double latentHeat,
                                       double solidus, double liquidus)
    : ThermalConditionBase(className, std::move(name), marker) {
    // The arguments are checked before they are stored. They hide the members of the same name,
    // hence this-> in the assignments.
    check(getName(), latentHeat, solidus, liquidus);
    this->latentHeat = latentHeat;
    this->solidus = solidus;
    this->liquidus = liquidus;
}

// The base gets an empty name and a default marker as placeholders, since load() reads all fields,
// these two included. An exception from load() leaves the constructor, so no half-filled condition
// results.
MushyZoneCondition::MushyZoneCondition(Properties const& properties)
    : ThermalConditionBase(className, std::string(), Marker()) {
    load(properties);
}

// The name is passed in because load() calls this before the new name is stored; getName() would
// still give the old or empty one.
void MushyZoneCondition::check(std::string_view conditionName, double L, double Ts, double Tl) const {
    std::string const prefix = messagePrefix(conditionClass(), conditionName);
    // Finiteness is tested first, as the later comparisons do not cover it: a NaN latent heat
    // passes L < 0, and an infinite liquidus passes Ts < Tl.
    if (!std::isfinite(L) || !std::isfinite(Ts) || !std::isfinite(Tl))
        throw std::invalid_argument(
            fmt::format("{}the latent heat and the solidus and liquidus temperatures must be "
                        "finite, got {}, {} and {}.",
                        prefix, L, Ts, Tl));
    if (L < 0.0)
        throw std::invalid_argument(
            fmt::format("{}the latent heat must not be negative, got {}.", prefix, L));
    // The inequality is strict because fraction() and fractionSlope() divide by Tl − Ts.
    if (!(Ts < Tl))
        throw std::invalid_argument(fmt::format(
            "{}the solidus temperature ({}) must lie below the liquidus temperature ({}).", prefix, Ts, Tl));
}

// Reads into locals, checks them and only then assigns the members, so a failed read or check
// leaves an existing condition as it was.
void MushyZoneCondition::load(Properties const& properties) {
    Name readName;
    Marker readMarker;
    double L = 0.0, Ts = 0.0, Tl = 0.0;
    properties.load(readName, "Name");
    properties.load(readMarker, "Marker");
    properties.load(L, "LatentHeat");
    properties.load(Ts, "TSolidus");
    properties.load(Tl, "TLiquidus");
    check(readName.getName(), L, Ts, Tl);
    name = std::move(readName);
    marker = std::move(readMarker);
    latentHeat = L;
    solidus = Ts;
    liquidus = Tl;
}

void MushyZoneCondition::save(Properties& properties) const {
    saveShape(properties);
    properties.save("LatentHeat", latentHeat);
    properties.save("TSolidus", solidus);
    properties.save("TLiquidus", liquidus);
}

// The liquid fraction rises linearly from 0 at the solidus to 1 at the liquidus. With Ts = 1700
// and Tl = 1750, T = 1710 gives 10/50 = 0.2; at or below 1700 the result is 0, at or above 1750 it
// is 1.
double MushyZoneCondition::fraction(double T, double Ts, double Tl) {
    if (T > Ts && T < Tl) return (T - Ts) / (Tl - Ts);
    return T >= Tl ? 1.0 : 0.0;
}

// The derivative of fraction(). Both ends of the interval count as inside, so a temperature
// exactly at the solidus or liquidus still gets the full slope, 1/50 = 0.02 for the interval 1700
// to 1750.
double MushyZoneCondition::fractionSlope(double T, double Ts, double Tl) {
    if (T < Ts || T > Tl) return 0.0;
    return 1.0 / (Tl - Ts);
}

// Adds ρL (f(T_old) − f(T)) / Δt to the heat balance, split into an old and a new load, and ρL
// f′(T) / Δt to the matrix. Solidification lowers f, so the sum is positive and heats the body.
void MushyZoneCondition::registerWeakForms(WeakFormManager& manager,
                                           SolidTemperatureModel const& model) const {
    // Latent heat acts only through a change over time, so a steady run gets no term. This return
    // must come before the step size is read, which throws when the runner is not an
    // UnsteadyRunner.
    if (!SolidTemperatureModel::isUnsteady()) return;
    if (current_time_step_size() <= 0.0)
        throw std::runtime_error("MushyZoneCondition: time step size must be > 0.");
    auto rho = std::shared_ptr<fem::Coefficient const>(std::make_shared<CffDensity::CffEngine const>(model));
    auto T =
        std::shared_ptr<fem::Coefficient const>(std::make_shared<CffTemperature::CffEngine const>(model));
    auto Told =
        std::shared_ptr<fem::Coefficient const>(std::make_shared<CffTemperatureOld::CffEngine const>(model));
    // Copied into locals so that the lambdas capture plain numbers and not this; the engines then
    // stay valid without the condition and keep the values of this registration.
    double const L = latentHeat, Ts = solidus, Tl = liquidus;
    // Δt at every evaluation: a shortened last step is integrated with its own size.
    auto oldEnthalpy = ostrel::Common::make_composite(
        [=](std::array<double, 2> const& v) {
            // With ρ = 7000, L = 2.5e5, Δt = 1 and the interval 1700 to 1750, T_old = 1740 gives
            // 1.75e9 · 0.8 = 1.4e9. A new temperature of 1710 contributes −3.5e8 below, so 1.05e9
            // W/m³ is released.
            return (v[0] * L) * fraction(v[1], Ts, Tl) / current_time_step_size();
        },
        rho, Told);
    // Uses the same density engine as the old term, so the two loads cancel where the temperature
    // has not changed.
    auto newEnthalpy = ostrel::Common::make_composite(
        [=](std::array<double, 2> const& v) {
            return -((v[0] * L) * fraction(v[1], Ts, Tl)) / current_time_step_size();
        },
        rho, T);
    auto jacobian = ostrel::Common::make_composite(
        [=](std::array<double, 2> const& v) {
            // No minus sign here: the new load falls as T rises, and the matrix holds minus its
            // derivative. The numbers above give 1.75e9 · 0.02 = 3.5e7.
            return (v[0] * L) * fractionSlope(v[1], Ts, Tl) / current_time_step_size();
        },
        rho, T);
    manager.addForm<DomainLoad>("MushyZoneCondition::LatentHeatOld", marker, oldEnthalpy);
    manager.addForm<DomainLoad>("MushyZoneCondition::LatentHeatNew", marker, newEnthalpy);
    manager.addForm<DomainMass>("MushyZoneCondition::LatentHeatJacobian", marker, jacobian);
}

// ---- matching interface --------------------------------------------------------------------------------

MatchingInterfaceCondition::MatchingInterfaceCondition(std::string name, Marker const& marker0,
                                                       Marker const& marker1)
    : ThermalConditionBase(className, std::move(name), marker0), marker1(marker1) {}

MatchingInterfaceCondition::MatchingInterfaceCondition(Properties const& properties)
    : ThermalConditionBase(className, properties, "Marker0") {
    properties.load(marker1, "Marker1");
}

// Acts through tied dofs instead of weak-form terms: dofs on the first marker are paired with
// those on the second. The transform is default-constructed, so the condition itself specifies no
// motion between the two sides.
std::vector<DofPair> MatchingInterfaceCondition::dofPairs(fem::FiniteElementSpace const& space) const {
    return make_dof_pairs(space, marker, marker1, ostrel::Types::RigidTransform{});
}

// Does not use saveShape(), which would write the first marker as "Marker", while the Properties
// constructor looks for "Marker0" and "Marker1".
void MatchingInterfaceCondition::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker0", marker);
    properties.save("Marker1", marker1);
}

} // namespace ostrel::Models::Thermal
