#pragma once
// The excitation coils of a magnetic simulation. The model owns the coils; it assembles and solves no
// system of its own. Once the transient magnetic model is initialised it builds the scalar spaces, the
// five potentials and the six per-cell mesh fields on which every coil quantity is computed; before the
// first magnetic solve (and again after every mesh change) it prepares the coils: eddy-suppression
// flags, coil groups, cuts of the closed coils, the unit-current potentials of every coil and the
// unit-voltage potentials of the solid open coils. It hands one impressed current density per coil to
// the magnetic model, offers the combined density to other models, adds the coils' Joule heat to the
// magnetic model's Ohmic heating, and configures the coils' circuits (whose rows the magnetic model's
// block solve takes) when it initialises.
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/ContributionProviders.hpp"

#include <array>
#include <memory>
#include <string_view>
#include <vector>

class FeSpaceHOne;
class Mesh;

namespace ostrel::Electromagnetics::TimeDomainMagnetic {
class TimeDomainMagneticModel;
}
namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {
class TimeHarmonicMagneticModel;
}

namespace ostrel::Electromagnetics {

/// A model whose coils add circuit rows to a magnetic model's block system.
class CircuitCouplingProvider {
public:
    virtual ~CircuitCouplingProvider() = default;
    virtual bool providesCircuitCoupling() const = 0;
};

} // namespace ostrel::Electromagnetics

namespace ostrel::Electromagnetics::ExcitationCoil {

class CoilSpecification;

class GfCoilPotential : public GfVariable {
public:
    using GfVariable::GfVariable;
};
class GfCoilHatFunction : public GfVariable {
public:
    using GfVariable::GfVariable;
};
class GfUnitSourceElectricPotential : public GfVariable {
public:
    using GfVariable::GfVariable;
};
class GfGeneralizedSourcePotential : public GfVariable {
public:
    using GfVariable::GfVariable;
};
class GfCrossSectionPotential : public GfVariable {
public:
    using GfVariable::GfVariable;
};

class ExcitationCoilModel
    : public ModelTrait,
      public SerializableObject,
      public OhmicHeatingContributionProvider<TimeDomainMagnetic::TimeDomainMagneticModel>,
      public OhmicHeatingContributionProvider<TimeHarmonicMagnetic::TimeHarmonicMagneticModel>,
      public CircuitCouplingProvider {
public:
    static constexpr std::string_view className = "electromagnetic.ExcitationCoilModel";

    ExcitationCoilModel();
    /// Reads "Coils" (required, a list).
    explicit ExcitationCoilModel(Properties const& properties);
    ~ExcitationCoilModel() override;

    void load(Properties const&) override {}
    void save(Properties& properties) const override;

    // ---- ModelTrait ---------------------------------------------------------------------------------
    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;
    void provideCouplings(ostrel::Coupling::CouplingRegistry& registry) const override;
    /// False until the magnetic models present (transient, time-harmonic or both) are initialised; then
    /// builds spaces (of the transient model's order, else the time-harmonic model's), potentials and mesh
    /// fields, configures every coil's circuit and returns true. Throws without a magnetic model.
    bool initialize(Domain const& domain) override;
    /// Runs the preparation sequence; returns false.
    bool initializeSolution() override;
    /// Prepares the coils when a mesh change made it necessary; sets the current of every voltage-driven
    /// stranded coil under a steady runner to U/R.
    std::optional<double> solve() override;
    void reset() override;
    void registerForms(ModelManager const& manager, bool reRegistration) override;
    bool showResidual() const override { return false; }
    std::string_view getName() const override { return className; }
    void meshChange(MeshChangeEvent event, MeshChangeContext const& context) override;
    Validation validate(ValidationContext const& context) const override;

    std::shared_ptr<fem::Coefficient const>
    getOhmicHeatingContribution(TimeDomainMagnetic::TimeDomainMagneticModel const& model) const override;
    /// The stranded coils' heat at one frequency beyond the model's own term (null without stranded coils).
    std::shared_ptr<fem::Coefficient const>
    getOhmicHeatingContribution(TimeHarmonicMagnetic::TimeHarmonicMagneticModel const& model) const override;
    bool providesCircuitCoupling() const override;

    // ---- coils --------------------------------------------------------------------------------------
    /// Appends the coil (null refused, and a second coil of the same name); once the model is
    /// initialised the coil's circuit is configured at once.
    void addCoilSpecification(std::shared_ptr<CoilSpecification> coil);
    std::vector<std::shared_ptr<CoilSpecification>> const& getCoilSpecifications() const { return coils; }

    // ---- accessors ----------------------------------------------------------------------------------
    Mesh& getMesh() const;
    /// Throws before initialize.
    fem::FiniteElementSpace& getFeSpace() const;
    fem::FiniteElementSpace& getFirstOrderSpace() const;
    GfCoilPotential& getCoilPotentialVar() const;
    GfCoilHatFunction& getCoilHatVar() const;
    GfCoilHatFunction& getCoilHatFunction() const { return getCoilHatVar(); }
    GfUnitSourceElectricPotential& getUnitSourcePotential() const;
    GfGeneralizedSourcePotential& getGeneralizedSourcePotential() const;
    GfCrossSectionPotential& getCrossSectionPotential() const;
    bool isSteady() const;
    /// True when the simulation holds a time-harmonic magnetic model.
    bool isHarmonic() const;
    bool arePotentialsReady() const { return potentialsReady; }
    /// For the circuit reports: raises ModelTrait::requireSolution's message while the coils or a magnetic
    /// model of the simulation have no solution for their current settings (an edit, a frequency change).
    void requireCircuitSolution() const;
    /// How many times the preparation sequence ran.
    int preparationCount() const { return preparations; }
    /// The transient magnetic model of the simulation, or null.
    static std::shared_ptr<TimeDomainMagnetic::TimeDomainMagneticModel> findTransientModel();
    /// The time-harmonic magnetic model of the simulation, or null.
    static std::shared_ptr<TimeHarmonicMagnetic::TimeHarmonicMagneticModel> findHarmonicModel();

private:
    void buildFeSpace(int order);
    void createMeshFields() const;
    void fillNumberOfTurns() const;
    /// The five variables in the order coil potential, hat, unit source, cross section, generalized source.
    std::array<GfVariable*, 5> variables() const;

    std::shared_ptr<FeSpaceHOne> feSpace;
    std::shared_ptr<FeSpaceHOne> firstOrderSpace;
    bool potentialsReady = false;
    int preparations = 0;
    std::unique_ptr<GfCoilPotential> coilPotential;
    std::unique_ptr<GfCoilHatFunction> coilHat;
    std::unique_ptr<GfUnitSourceElectricPotential> unitSourcePotential;
    std::unique_ptr<GfCrossSectionPotential> crossSectionPotential;
    std::unique_ptr<GfGeneralizedSourcePotential> generalizedSourcePotential;
    std::vector<std::shared_ptr<CoilSpecification>> coils;
};

} // namespace ostrel::Electromagnetics::ExcitationCoil
