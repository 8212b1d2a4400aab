#pragma once
// The coil quantities at one frequency, from the time-harmonic magnetic model's complex vector potential
// (phasors of peak amplitude, e^{iωt}):
//   - the flux linkage Ψ = ∫ A·J_u over a coil (J_u its current density per ampere);
//   - the current through a coil's In terminal, −∫ J·∇φ_g over the coil (J the model's total current
//     density, φ_g 1 on the In terminals and 0 elsewhere), positive from In to Out;
//   - MagneticImpedanceReport: the impedance matrix of all coils.
#include "Base/Types/Value.hpp"
#include "Core/Analysis/ReportTrait.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilFields.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fem {
class ComplexGridFunction;
}
namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {
class TimeHarmonicMagneticModel;
}

namespace ostrel::Electromagnetics::ExcitationCoil {

class CoilSpecification;
class ExcitationCoilModel;

/// One part of the flux-linkage density A·J_u of a complex potential A of the given order (the
/// time-harmonic model's, or one of a unit-current solve): Re A·J_u or Im A·J_u.
class CffHarmonicFluxLinkageEngine : public ScalarEngine<CffHarmonicFluxLinkageEngine>,
                                     public CoefficientOrderTrait {
public:
    CffHarmonicFluxLinkageEngine(fem::ComplexGridFunction const& A, int order,
                                 ExcitationCoilModel const& coils, bool imaginary);
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;
    int coefficientOrder() const override { return order; }

private:
    FastVectorGridFunctionCoefficient potential;
    CffCoilUnitCurrentDensityEngine unit;
    int order;
};

/// ∫ A·J_u over the coil for a complex potential A of the given order.
Value harmonic_linkage_of(fem::ComplexGridFunction const& A, int potentialOrder,
                          ExcitationCoilModel const& coils, CoilSpecification const& coil);
/// Ψ of the coil (complex, Wb) from the time-harmonic model's present potential; in T-Ω ∫ B·H_u over the
/// model's region, H_u the impressed source field of one ampere in the coil.
Value harmonic_flux_linkage(TimeHarmonicMagnetic::TimeHarmonicMagneticModel const& magnetic,
                            ExcitationCoilModel const& coils, CoilSpecification const& coil);

/// The current through the coil's In terminal (complex, A), positive from In to Out.
Value harmonic_terminal_current(TimeHarmonicMagnetic::TimeHarmonicMagneticModel const& magnetic,
                                ExcitationCoilModel const& coils, CoilSpecification const& coil);

/// The impedance matrix of all coils at the time-harmonic model's frequency: Z_ij = iω∫ A_i·J_u,j over coil
/// j (the voltage induced in coil j per ampere in coil i), A_i the potential that one ampere in coil i
/// alone drives through the model's own operator (its materials with their eddy currents, its conditions
/// and regularisation; no sources), plus on the diagonal the resistance in the coil's circuit: the series
/// resistance of its excitation (0 for a current excitation) and a stranded winding's own wire (as its
/// Joule heat counts it), so that a voltage U drives the current U/Z through a coil alone. The operator is
/// factorised once (complex MUMPS) and solved for every coil; the model's own solution and forms are left as
/// they were. In T-Ω (no vector potential) Ψ_ij = ∫ B_i·H_u,j over the model's region instead, H_u,j the
/// impressed source field of one ampere in coil j, B_i the field of the T-Ω system solved for one ampere in
/// coil i. Saved as "ClassName", "Name".
class MagneticImpedanceReport : public ReportTrait, public SerializableObject {
public:
    static constexpr std::string_view className = "electromagnetic.MagneticImpedanceReport";
    explicit MagneticImpedanceReport(std::string name);
    /// Reads "Name" (required).
    explicit MagneticImpedanceReport(Properties const& properties);
    std::string_view getName() const override { return name; }
    void load(Properties const&) override {}
    void save(Properties& properties) const override;
    /// The n × n complex matrix (Ω); 0 × 0 without coils (and no solve).
    Value evaluate() const override;

private:
    std::string name;
};

} // namespace ostrel::Electromagnetics::ExcitationCoil
