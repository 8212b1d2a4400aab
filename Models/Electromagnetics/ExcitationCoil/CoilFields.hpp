#pragma once
// The per-cell mesh fields of the coils and the coefficient engines built on them and on the coil
// model's potentials: the current density per ampere of every coil (the unit current density), the
// current density a unit terminal voltage drives through a solid coil, the impressed current density
// of one coil and of all coils together, and the coils' output fields.
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Weakforms/MeshField.hpp"

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/intrules.hpp"

#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

class CoefficientFunctionManager;

namespace ostrel::Electromagnetics::TimeDomainMagnetic {
class TimeDomainMagneticModel;
}
namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {
class TimeHarmonicMagneticModel;
}

namespace ostrel::Electromagnetics::ExcitationCoil {

class CoilSpecification;
class ExcitationCoilModel;

// ---- per-cell mesh fields -----------------------------------------------------------------------------

#define OSTREL_COIL_MESH_FIELD(Class, Name)                                                                  \
    class Class : public MeshField {                                                                         \
    public:                                                                                                  \
        static constexpr std::string_view name = Name;                                                       \
        std::string_view getName() const override { return name; }                                           \
        double at(int element) const { return (*gridFunction)(element); }                                    \
    }

/// Conductor cross-section of the cell's coil group at the cell (m²); 0 where not computed.
OSTREL_COIL_MESH_FIELD(VarCoilCrossSection, "VarCoilCrossSection");
/// 1 on the cut cells of the closed coils.
OSTREL_COIL_MESH_FIELD(VarClosedCoilCutMarker, "VarClosedCoilCutMarker");
/// The conductivity of the coil potential problem in the cell (1 unless equilibrated).
OSTREL_COIL_MESH_FIELD(VarCoilConductivity, "CoilConductivity");
/// The coil group (connected piece) of the cell within its coil; −1 outside every coil.
OSTREL_COIL_MESH_FIELD(VarCoilGroup, "VarCoilGroup");
/// +1 or −1: the direction of the current of the cell's coil group.
OSTREL_COIL_MESH_FIELD(VarCoilDirectionSign, "VarCoilDirectionSign");
/// The number of turns of the cell's stranded coil; 1 elsewhere.
OSTREL_COIL_MESH_FIELD(VarCoilNumberOfTurns, "VarCoilNumberOfTurns");

#undef OSTREL_COIL_MESH_FIELD

/// The coil fields are fields of the cells: on a boundary element they take the value of the cell behind
/// it, at the same point. On a face of the domain boundary that is its one cell; on an interior face the
/// cell inside a coil when only one of the two is, else the face's first cell.
class CoilCellBehind {
public:
    /// Needs the coil model's mesh fields (the coil group of the cells).
    explicit CoilCellBehind(ExcitationCoilModel const& model);
    /// For a boundary element T: calls f with the transformation of the cell behind it and the point in
    /// it of ip, and returns true. For any other T: returns false and calls nothing.
    template <class F>
    bool operator()(fem::ElementTransformation& T, fem::IntegrationPoint const& ip, F&& f) const {
        if (T.ElementType != fem::ElementTransformation::BDR_ELEMENT) return false;
        fem::IsoparametricTransformation cell;
        fem::IntegrationPoint point;
        locate(T, ip, cell, point);
        cell.SetIntPoint(&point);
        f(static_cast<fem::ElementTransformation&>(cell), static_cast<fem::IntegrationPoint const&>(point));
        return true;
    }

private:
    /// The cell behind the boundary element T and the point in it of ip; refuses a boundary element
    /// without a mesh or outside its mesh.
    void locate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip,
                fem::IsoparametricTransformation& cell, fem::IntegrationPoint& point) const;

    VarCoilGroup group;
};

// ---- engines of the coil potentials -------------------------------------------------------------------

/// σ_e of the coil potential problem.
class CffCoilConductivityEngine : public ScalarEngine<CffCoilConductivityEngine> {
public:
    explicit CffCoilConductivityEngine(ExcitationCoilModel const& model);
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

private:
    VarCoilConductivity conductivity;
    CoilCellBehind behind;
};

/// −σ_e ∇φ, φ the coil potential.
class CffCoilPotentialFluxEngine : public VectorEngine<CffCoilPotentialFluxEngine> {
public:
    explicit CffCoilPotentialFluxEngine(ExcitationCoilModel const& model);
    void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;
    /// values[3 q + c] at every point of a volume element; false when the element is not covered.
    bool evaluateAt(ElementPoints const& points, double* values) const;

private:
    mutable FastGradientGridFunctionCoefficient gradient;
    VarCoilConductivity conductivity;
    CoilCellBehind behind;
};

/// c_e ∇h: the gradient of the hat function on the cut cells of the closed coils, 0 elsewhere.
class CffCoilHatOneSidedEngine : public VectorEngine<CffCoilHatOneSidedEngine> {
public:
    explicit CffCoilHatOneSidedEngine(ExcitationCoilModel const& model);
    void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;
    /// values[3 q + c] at every point of a volume element; false when the element is not covered.
    bool evaluateAt(ElementPoints const& points, double* values) const;

private:
    mutable FastGradientGridFunctionCoefficient gradient;
    VarClosedCoilCutMarker cut;
    CoilCellBehind behind;
};

/// The current density per ampere of coil current: s_e·N_e·(−σ_e ∇φ + c_e ∇h) (A/m² per A). A whole volume
/// element at once gathers each potential once and gives the numbers of the point-by-point path.
class CffCoilUnitCurrentDensityEngine : public VectorEngine<CffCoilUnitCurrentDensityEngine>,
                                        public CoefficientOrderTrait,
                                        public VectorBatchEngine {
public:
    explicit CffCoilUnitCurrentDensityEngine(ExcitationCoilModel const& model);
    void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;
    bool evaluateAt(ElementPoints const& points, double* values) const override;
    int coefficientOrder() const override { return order; }

private:
    CffCoilPotentialFluxEngine flux;
    CffCoilHatOneSidedEngine hat;
    VarCoilNumberOfTurns turns;
    VarCoilDirectionSign sign;
    int order;
    CoilCellBehind behind;
};

/// The current density a unit terminal voltage drives through the solid coils: σ·(s_e ∇φ_u), φ_u the
/// unit-voltage potential (0 on the In terminal, 1 on the Out terminal), σ the magnetic model's
/// conductivity. It flows from In to Out.
class CffCoilUnitPotentialCurrentEngine : public VectorEngine<CffCoilUnitPotentialCurrentEngine> {
public:
    CffCoilUnitPotentialCurrentEngine(ExcitationCoilModel const& model,
                                      TimeDomainMagnetic::TimeDomainMagneticModel const& magnetic);
    /// With the given conductivity tensor (a reentrant engine).
    CffCoilUnitPotentialCurrentEngine(ExcitationCoilModel const& model,
                                      std::shared_ptr<fem::MatrixCoefficient const> conductivity);
    void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

private:
    mutable FastGradientGridFunctionCoefficient gradient;
    std::shared_ptr<fem::MatrixCoefficient const> conductivity;
    VarCoilDirectionSign sign;
    CoilCellBehind behind;
};

/// The impressed current density of one coil: its unit current density times its current (stranded
/// coils, current-driven solid coils), or the unit-voltage current density times its terminal voltage
/// (voltage-driven solid coils, and the voltage a current-driven solid coil's circuit finds). Zero
/// outside the coil.
class CffCoilElectricCurrentDensityEngine : public VectorEngine<CffCoilElectricCurrentDensityEngine>,
                                            public CoefficientOrderTrait {
public:
    CffCoilElectricCurrentDensityEngine(ExcitationCoilModel const& model, CoilSpecification const& coil,
                                        bool imaginary);
    void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;
    int coefficientOrder() const override { return order; }

    enum class Variant { Current, VoltageUnit, Generator, CurrentWithVoltageCompensation };
    Variant getVariant() const { return variant; }

private:
    Marker marker;
    Variant variant;
    std::shared_ptr<CffCoilUnitCurrentDensityEngine> unit;
    std::shared_ptr<CffCoilUnitPotentialCurrentEngine> unitVoltage;
    std::shared_ptr<fem::Coefficient const> current;
    std::shared_ptr<fem::Coefficient const> voltage;
    std::shared_ptr<MeshField> suppression;
    int order = -1;
    CoilCellBehind behind;
};

/// The impressed current density of all coils: the engine of the coil that owns the cell's attribute
/// (the first coil in the model's order when two claim it); zero elsewhere.
class CffCoilCombinedElectricCurrentDensityEngine
    : public VectorEngine<CffCoilCombinedElectricCurrentDensityEngine> {
public:
    CffCoilCombinedElectricCurrentDensityEngine(ExcitationCoilModel const& model, bool imaginary);
    void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

private:
    std::unordered_map<int, int> owner;
    std::vector<std::shared_ptr<CffCoilElectricCurrentDensityEngine>> engines;
    CoilCellBehind behind;
};

/// The copper fill ratio of the stranded coils as a field: the fill ratio of the stranded coil owning the
/// cell's attribute (the later coil where two share one), clamped to [1e-14, 1]; 1 elsewhere. Not
/// registered by name: the Joule heat of the coils and the resistance of a winding build its engine.
class CffStrandedCoilFillRatio : public CffScalarVariableTrait {
public:
    class CffEngine : public ScalarEngine<CffEngine> {
    public:
        /// Needs the coil model's mesh fields (the cross-section of the winding).
        explicit CffEngine(ExcitationCoilModel const& model);
        double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;
        /// values[q] at every point of a volume element, as evaluate() gives them.
        void evaluateAt(ElementPoints const& points, double* values) const;

    private:
        /// One winding's fill ratio; `constant` true when it is a plain number (then `value`).
        struct Ratio {
            std::shared_ptr<fem::Coefficient> engine;
            ScalarPoints points;
            bool constant;
            double value;
        };
        std::unordered_map<int, Ratio> byAttribute;
        CoilCellBehind behind;
    };

    explicit CffStrandedCoilFillRatio(ExcitationCoilModel const& model) : model(&model) {}
    std::string_view getName() const override { return "StrandedCoilFillRatio"; }
    bool isInternalOnly() const override { return true; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override;

private:
    ExcitationCoilModel const* model; // not owned
};

/// The coils' Joule heat that the magnetic model's own term leaves out: for a stranded coil of fill
/// ratio f, (1/f − 1)·J·(σ + 0.001·I)⁻¹·J with J its impressed current density (the model's own term
/// times 1/f − 1); zero elsewhere and where the mean diagonal conductivity is below 0.001 S/m.
class CffCoilOhmicHeatingContributionEngine : public ScalarEngine<CffCoilOhmicHeatingContributionEngine> {
public:
    CffCoilOhmicHeatingContributionEngine(ExcitationCoilModel const& model,
                                          TimeDomainMagnetic::TimeDomainMagneticModel const& magnetic);
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

private:
    std::unordered_map<int, std::shared_ptr<CffCoilElectricCurrentDensityEngine>> current;
    CffStrandedCoilFillRatio::CffEngine fillRatio;
    std::shared_ptr<fem::MatrixCoefficient const> conductivity;
    CoilCellBehind behind;
};

/// The coils' Joule heat at one frequency that the time-harmonic model's own term leaves out: for a
/// stranded coil of fill ratio f, ½(1/f − 1)·|J|²/σ̄ with J its impressed current density phasor and σ̄
/// the mean diagonal conductivity (the model's own term times 1/f − 1); zero elsewhere and where σ̄ is
/// below 0.001 S/m.
class CffCoilOhmicHeatingHarmonicEngine : public ScalarEngine<CffCoilOhmicHeatingHarmonicEngine> {
public:
    CffCoilOhmicHeatingHarmonicEngine(ExcitationCoilModel const& model,
                                      std::shared_ptr<fem::MatrixCoefficient const> conductivity);
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

private:
    struct Density {
        std::shared_ptr<CffCoilElectricCurrentDensityEngine> real, imag;
    };
    std::unordered_map<int, Density> current;
    CffStrandedCoilFillRatio::CffEngine fillRatio;
    std::shared_ptr<fem::MatrixCoefficient const> conductivity;
    CoilCellBehind behind;
};

/// Whether the coils drive a time-harmonic magnetic model in the T-Ω formulation.
bool coils_drive_harmonic_tomega();
/// The conductivity tensor of the magnetic model the coils drive: the time-harmonic model's materials when
/// the simulation holds a time-harmonic model, else the transient model's. Refuses when there is neither,
/// naming `what` (the field or report that needs it).
std::shared_ptr<fem::MatrixCoefficient const> coupled_conductivity(std::string_view what);
/// The conductivity tensor of the time-harmonic model's materials.
std::shared_ptr<fem::MatrixCoefficient const>
harmonic_conductivity(TimeHarmonicMagnetic::TimeHarmonicMagneticModel const& model);

/// Registers the coil model's coefficient functions with the manager, in their fixed order.
void register_coil_coefficient_functions(ExcitationCoilModel const& model,
                                         CoefficientFunctionManager& manager);

} // namespace ostrel::Electromagnetics::ExcitationCoil
