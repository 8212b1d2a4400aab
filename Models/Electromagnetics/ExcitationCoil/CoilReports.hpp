#pragma once
// Reports of the excitation coils: the DC resistance of a coil, the magnetic flux linked with it and its
// current. Each names its coil by its position in the coil model's list (from 0), looks the models up
// again at every evaluation and keeps nothing but its name and index.
//   - ResistanceReport: R = ∫ |J_u|²/(f·σ̄) over the coil, the Joule power of one ampere (J_u the coil's
//     current density per ampere, f the fill ratio, σ̄ the mean diagonal conductivity, at least 1e-14).
//     Saved as "ClassName", "CoilIndex", "Name".
//   - MagneticFluxLinkageReport: Ψ = ∫ A·J_u over the coil. Saved as "ClassName", "Name", "CoilIndex".
//   - ExcitationCoilCurrentReport: the current the coil's excitation holds (stranded coils and current-
//     driven solid coils), or for a voltage-driven solid coil the current through its In terminal,
//     positive from In to Out. Saved as "ClassName", "Name", "CoilIndex".
//   - ExcitationCoilVoltageReport: the terminal voltage of a coil (positive U drives current from In to
//     Out), its induced part or its Ohmic part R·I. Saved as "ClassName", "Name", "CoilIndex",
//     "Contribution".
#include "Core/Analysis/ReportTrait.hpp"
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilFields.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/MagneticPotentialFields.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ostrel::Electromagnetics::ExcitationCoil {

class ExcitationCoilModel;

/// The flux-linkage density A·J_u: the vector potential of the transient magnetic model dotted with the
/// coils' current density per ampere.
class CffMagneticFluxLinkage : public CffScalarVariableTrait {
public:
    class CffEngine : public ScalarEngine<CffEngine>, public CoefficientOrderTrait {
    public:
        CffEngine(TimeDomainMagnetic::TimeDomainMagneticModel const& magnetic,
                  ExcitationCoilModel const& coils);
        double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;
        /// The sum of the orders of A and J_u; −1 when either is unknown.
        int coefficientOrder() const override { return order; }

    private:
        FastVectorGridFunctionCoefficient potential;
        CffCoilUnitCurrentDensityEngine unit;
        int order;
        CoilCellBehind behind;
    };

    explicit CffMagneticFluxLinkage(ExcitationCoilModel const& coils) : coils(&coils) {}
    std::string_view getName() const override { return "MagneticFluxLinkage"; }
    bool isInternalOnly() const override { return true; }
    /// Needs the transient magnetic model ("MagneticFluxLinkage needs a TimeDomainMagneticModel").
    std::shared_ptr<fem::Coefficient const> getEngine() const override;

private:
    ExcitationCoilModel const* coils; // not owned
};

/// "Coil Electromotive Force": (∂A/∂t)·J_u, the density of the voltage the changing field induces in the
/// coils (positive where ∂A/∂t points along the coil's current); ∂A/∂t = (A − A_old)/Δt of the transient
/// magnetic model, 0 under a steady runner.
class CffCoilElectromotiveForce : public CffScalarVariableTrait {
public:
    class CffEngine : public ScalarEngine<CffEngine>, public CoefficientOrderTrait {
    public:
        CffEngine(TimeDomainMagnetic::TimeDomainMagneticModel const& magnetic,
                  ExcitationCoilModel const& coils);
        double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;
        int coefficientOrder() const override { return order; }

    private:
        TimeDomainMagnetic::CffMagneticVectorPotentialTimeDerivative::CffEngine rate;
        CffCoilUnitCurrentDensityEngine unit;
        int order;
        CoilCellBehind behind;
    };

    explicit CffCoilElectromotiveForce(ExcitationCoilModel const& coils) : coils(&coils) {}
    std::string_view getName() const override { return "Coil Electromotive Force"; }
    /// Needs the transient magnetic model (the model manager's missing-model error otherwise).
    std::shared_ptr<fem::Coefficient const> getEngine() const override;

private:
    ExcitationCoilModel const* coils; // not owned
};

/// A report on one coil of the coil model.
class CoilIndexReport : public ReportTrait, public SerializableObject {
public:
    std::string_view getName() const override { return name; }
    int getCoilIndex() const { return coilIndex; }
    void load(Properties const&) override {}

protected:
    CoilIndexReport(std::string_view className, std::string name, int coilIndex);
    /// Reads "CoilIndex" (a whole number that fits 32 bits) and "Name", both required.
    CoilIndexReport(std::string_view className, Properties const& properties);
    /// Saves "ClassName", "Name", "CoilIndex".
    void saveNameThenIndex(Properties& properties) const;

    std::string name;
    int coilIndex = -1;
};

class ResistanceReport : public CoilIndexReport {
public:
    static constexpr std::string_view className = "electromagnetic.ExcitationCoil.ResistanceReport";
    ResistanceReport(std::string const& name, int coilIndex) : CoilIndexReport(className, name, coilIndex) {}
    explicit ResistanceReport(Properties const& properties) : CoilIndexReport(className, properties) {}
    void save(Properties& properties) const override;
    Value evaluate() const override;
    /// The DC resistance of the coil at the index (Ω).
    static Value calculateResistance(int coilIndex);
};

class MagneticFluxLinkageReport : public CoilIndexReport {
public:
    static constexpr std::string_view className = "electromagnetic.MagneticFluxLinkageReport";
    MagneticFluxLinkageReport(std::string name, int const& coilIndex)
        : CoilIndexReport(className, std::move(name), coilIndex) {}
    explicit MagneticFluxLinkageReport(Properties const& properties)
        : CoilIndexReport(className, properties) {}
    void save(Properties& properties) const override;
    /// Ψ of the coil (Wb) from the vector potential the transient magnetic model holds now.
    Value evaluate() const override;
};

class ExcitationCoilCurrentReport : public CoilIndexReport {
public:
    static constexpr std::string_view className = "electromagnetic.ExcitationCoilCurrentReport";
    ExcitationCoilCurrentReport(std::string name, int coilIndex)
        : CoilIndexReport(className, std::move(name), coilIndex) {}
    explicit ExcitationCoilCurrentReport(Properties const& properties)
        : CoilIndexReport(className, properties) {}
    void save(Properties& properties) const override;
    /// The coil's current (A), as its excitation holds it (real or complex) or, for a voltage-driven solid
    /// coil, computed from the field (positive from In to Out).
    Value evaluate() const override;
};

class ExcitationCoilVoltageReport : public CoilIndexReport {
public:
    static constexpr std::string_view className = "electromagnetic.ExcitationCoilVoltageReport";
    enum class Contribution : std::uint8_t { Total = 0, Induced = 1, Ohmic = 2 };

    /// A contribution outside the three is refused.
    ExcitationCoilVoltageReport(std::string name, int coilIndex, Contribution contribution);
    /// Reads "CoilIndex", "Name" and "Contribution" (one of "Total", "Induced", "Ohmic"), all required.
    explicit ExcitationCoilVoltageReport(Properties const& properties);
    void save(Properties& properties) const override;
    Contribution getContribution() const { return contribution; }
    /// Ohmic: R_dc·I; Induced: the terminal voltage less R_dc·I; Total: the terminal voltage (the prescribed
    /// one of a voltage-driven coil, R_dc·I plus the voltage the circuit of a current-driven coil found).
    Value evaluate() const override;

private:
    Contribution contribution = Contribution::Total;
};

/// The back-EMF of one coil, ∫ (∂A/∂t)·J_u over the coil: dΨ/dt over the last time step (0 under a steady
/// runner). Saved as "ClassName", "Name", "CoilIndex".
class BackElectromotiveForceReport : public CoilIndexReport {
public:
    static constexpr std::string_view className =
        "electromagnetic.ExcitationCoil.BackElectromotiveForceReport";
    BackElectromotiveForceReport(std::string const& name, int coilIndex)
        : CoilIndexReport(className, name, coilIndex) {}
    explicit BackElectromotiveForceReport(Properties const& properties)
        : CoilIndexReport(className, properties) {}
    void save(Properties& properties) const override;
    Value evaluate() const override;
};

/// The inductance matrix of all coils: L_ij = ∫ A_i·J_u,j over coil j, A_i the vector potential that one
/// ampere in coil i alone drives through the transient magnetic model's own operator (its materials,
/// conditions and regularisation; no sources, no eddy currents). The operator is factorised once and
/// solved for every coil. Saved as "ClassName", "Name".
class MagneticInductanceReport : public ReportTrait, public SerializableObject {
public:
    static constexpr std::string_view className = "electromagnetic.MagneticInductanceReport";
    explicit MagneticInductanceReport(std::string name);
    /// Reads "Name" (required).
    explicit MagneticInductanceReport(Properties const& properties);
    std::string_view getName() const override { return name; }
    void load(Properties const&) override {}
    void save(Properties& properties) const override;
    /// The n × n matrix (H), n the number of coils; 0 × 0 without coils (and no solve).
    Value evaluate() const override;

private:
    std::string name;
};

/// The coil's current: what its excitation holds, or for a voltage-driven solid coil the current through
/// its In terminal computed from the transient magnetic model's current density (positive from In to Out).
Value coil_current(ExcitationCoilModel& model, CoilSpecification const& coil);

} // namespace ostrel::Electromagnetics::ExcitationCoil
