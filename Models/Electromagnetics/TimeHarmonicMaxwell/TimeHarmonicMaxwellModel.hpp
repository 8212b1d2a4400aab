#pragma once
// The time-harmonic (frequency-domain) full-wave model: one complex electric field E on a Nédélec space
// of a chosen order at one frequency f in Hz. Quantities are complex amplitudes of exp(+iωt), ω = 2πf.
// The materials add ν curl E·curl F − ω²ε E·F + iωσ E·F on their regions, the conditions their boundary
// terms, loads and essential values; the model assembles the complex system, solves it directly with
// MUMPS and publishes E, H = iν curl E/ω and the time-averaged Poynting vector (fields/).
//
// Each solve computes the correction δ of A·δ = b − A·E (the essential values of δ are the prescribed
// ones minus the current ones), adds it to E and returns |δ|/|E|: the first solve returns 1, a repeated
// solve of unchanged forms ~0 and leaves E as it is.
#include "Base/Traits/MaterialTraits.hpp"
#include "Base/Traits/OutsideRegionDofs.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Models/SetupSummary.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Core/Weakforms/GfVariable.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

class FeSpaceHCurl;
class WeakFormManagerComplex;

namespace ostrel::Electromagnetics::TimeHarmonicMaxwell {

class TimeHarmonicMaxwellConditionTrait;
class TimeHarmonicMaxwellMaterialTrait;

/// The solution E.
class GfComplexElectricField : public GfVariableComplex {
public:
    using GfVariableComplex::GfVariableComplex;
    ~GfComplexElectricField() override;
};

/// The correction δ of one solve.
class GfComplexElectricFieldResidual : public GfVariableComplex {
public:
    using GfVariableComplex::GfVariableComplex;
    ~GfComplexElectricFieldResidual() override;
};

class InvalidSolutionNormException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TimeHarmonicMaxwellModel : public ModelTrait,
                                 public SerializableObject,
                                 public MarkerTrait,
                                 public AddMaterialsTrait<TimeHarmonicMaxwellMaterialTrait>,
                                 public AddConditionsTrait<TimeHarmonicMaxwellConditionTrait>,
                                 public DriveTrait,
                                 public std::enable_shared_from_this<TimeHarmonicMaxwellModel> {
public:
    static constexpr std::string_view className = "electromagnetic.TimeHarmonicMaxwellModel";
    /// The double nearest 2π: ω = f·twoPi.
    static constexpr double twoPi = 6.283185307179586;
    static constexpr int maxOrder = 10;

    /// An order outside 1 to 10 is refused; the frequency is checked by validation.
    TimeHarmonicMaxwellModel(double frequency, Marker const& marker, int order);
    /// Reads "Order", "Marker", "Frequency", "Materials" and "Conditions", in this order.
    explicit TimeHarmonicMaxwellModel(Properties const& properties);
    ~TimeHarmonicMaxwellModel() override;

    // ---- ModelTrait ------------------------------------------------------------------------------------
    void load(Properties const&) override {}
    /// Writes what the restoring constructor reads.
    void save(Properties& properties) const override;
    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;
    /// Makes the space, the weak-form manager and a zero field; a mesh that is not 3-D is refused.
    bool initialize(Domain const& domain) override;
    std::optional<double> solve() override;
    /// Conditions' initialize, materials' forms, conditions' forms.
    void registerForms(ModelManager const& manager, bool reinitialize) override;
    std::string_view getModelName() const override { return "Time-Harmonic Maxwell"; }
    std::string_view getName() const override { return className; }
    Marker const& getMarker() const override { return marker; }
    /// Only ports launch a wave: without a lumped or an input waveguide port the field is zero.
    std::optional<std::string> missingDrive() const override;
    std::string naturalCondition() const override {
        return "zero tangential magnetic field, a magnetic wall";
    }
    /// The frequency, then the materials against the marker, then every condition's issues. A region
    /// that is part of the mesh is solved alone: the dofs outside it are held at 0 and its faces toward
    /// the rest of the mesh carry the natural condition (n × H = 0) unless a condition says otherwise.
    Validation validate(ValidationContext const& context) const override;
    /// Carries E onto the changed space and registers the forms again on it.
    void meshChange(MeshChangeEvent event, MeshChangeContext const& context) override;
    void describeState(ostrel::ModelState& state) override;

    // Materials and conditions: a change of either list (or of the frequency) marks the model changed
    // (ModelTrait::markChanged), so the next run initialises it again (a new space, forms, ports and a zero
    // field), as a fresh simulation built with the change would; until then its reports raise.

    // ---- the model's own -----------------------------------------------------------------------------
    double getFrequency() const { return frequency; }
    double getAngularFrequency() const { return frequency * twoPi; }
    /// A non-positive or non-finite frequency is refused. On an initialised model E is zeroed and the
    /// forms are registered again at the new frequency; otherwise the value is only stored.
    void setFrequency(double frequency);
    int getOrder() const { return order; }
    /// Empty before initialize.
    std::shared_ptr<FeSpaceHCurl> const& getFeSpace() const { return space; }
    std::shared_ptr<GfComplexElectricField> const& getElectricField() const { return field; }
    std::shared_ptr<WeakFormManagerComplex> const& getWeakFormManager() const { return manager; }
    /// The field, or an error naming the model when it is not initialised.
    GfComplexElectricField& requireElectricField() const;
    /// Names the field's current values: a new number (unique over every model of the process) whenever
    /// the field changes (initialize, solve, setFrequency, a mesh change). Readers that keep results
    /// derived from the field compare it to know when they are stale.
    std::uint64_t getSolutionStamp() const { return solutionStamp; }
    /// The essential true dofs the conditions fix, each once, ascending; their values in `variable`.
    fem::Array<int> collectConstraints(GfVariableComplex& variable) const;

private:
    void registerAll();
    /// Refuses, naming the model, a frequency below the low-frequency limit of its volume's elements.
    void requireFullWaveResolution();
    /// A zero mass over the elements outside a region that is part of the mesh (see solve).
    void registerOutsideDiagonal();
    static std::uint64_t nextSolutionStamp();
    /// On a region that is part of the mesh: an error for every condition (but the perfect conductor)
    /// that acts on faces of elements outside the region.
    Validation validateConditionsInRegion() const;

    Marker marker;
    std::shared_ptr<WeakFormManagerComplex> manager;
    std::shared_ptr<FeSpaceHCurl> space;
    std::shared_ptr<GfComplexElectricField> field;
    double frequency = 0.0;
    int order = 1;
    std::uint64_t solutionStamp = 0;
    /// The dofs of the space outside the model's region (a region that is part of the mesh).
    OutsideRegionDofs outsideRegion;
};

/// "TimeHarmonicMaxwellModel: frequency must be positive and finite, got {} Hz."
std::string invalidFrequencyMessage(double frequency);

} // namespace ostrel::Electromagnetics::TimeHarmonicMaxwell
