#pragma once
// A saturable isotropic permeability of the time-harmonic magnetic model from a B-H curve: one effective
// reluctivity ν·I per point as a function of the peak flux density b' = |(|B_x|, |B_y|, |B_z|)| + 1e-6 T
// of the present solution, by one of three averaging rules (each capped at the vacuum reluctivity ν0):
//
//   NONE                the curve's secant H(b')/b'
//   SIMPLE_AVERAGE      the energy equivalent 2W(b')/b'², W(b') = ∫₀^b' H dB
//   EFFECTIVE_HARMONIC  the fundamental of H(b'·cos θ) over a quarter period divided by b'
//                       (composite Simpson rule, 64 intervals on [0, π/2])
//
// The reluctivity depends on the solved field, so the model keeps explicit zeros in its matrices and
// re-evaluates the engine at every assembly. Saved as "ClassName", "Table" (X = H, Y = B) and
// "AveragingMethod" (the enumerator's name; a document without it restores NONE).
#include "Base/Types/Table.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/Common/ComplexPropertyTraits.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/BHTableEvaluation.hpp"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

class MagneticPermeabilityMethodNonlinearIsotropic : public Common::ComplexMagneticPermeabilityPropertyTrait,
                                                     public SerializableObject {
public:
    static constexpr std::string_view factoryKey =
        "Models.Electromagnetics.TimeHarmonicMagnetic.MagneticPermeabilityMethodNonlinearIsotropic";

    enum class AveragingMethod : std::uint8_t { NONE = 0, SIMPLE_AVERAGE = 1, EFFECTIVE_HARMONIC = 2 };

    /// H samples (A/m) and B samples (T) of the curve; the curve is checked by BHTableEvaluation.
    MagneticPermeabilityMethodNonlinearIsotropic(std::vector<double> magneticFieldStrength,
                                                 std::vector<double> magneticFluxDensity,
                                                 AveragingMethod averaging);
    /// Reads "Table" and, when present, "AveragingMethod" (NONE otherwise).
    explicit MagneticPermeabilityMethodNonlinearIsotropic(Properties const& properties);

    /// ν·I of the averaging rule on the simulation's time-harmonic magnetic model (which must exist).
    std::shared_ptr<fem::MatrixCoefficient const> getMethod() const override;
    /// (c / b²)·Re B Re Bᵀ, (c / b²)·Re B Im Bᵀ and (c / b²)·Im B Im Bᵀ, c = ν_t − ν at the point's amplitude
    /// b, ν_t = d(ν(b)·b)/db the tangent of the rule's law: the Newton term of the averaged law.
    std::optional<TangentCorrection> getTangentCorrection() const override;
    /// The tangent reluctivity d(ν(b)·b)/db of the rule at b (central difference), at most 1/μ0.
    static double tangentReluctivity(AveragingMethod averaging,
                                     TimeDomainMagnetic::BHTableEvaluation const& curve, double b);
    bool isFieldDependent() const override { return true; }
    void load(Properties const&) override {}
    void save(Properties& properties) const override;

    AveragingMethod getAveragingMethod() const { return averaging; }
    ::Table const& getTable() const { return table; }
    TimeDomainMagnetic::BHTableEvaluation const& getEvaluation() const { return curve; }

    /// The reluctivity of a rule at the flux-density amplitude b' (already shifted by 1e-6 T).
    static double reluctivity(AveragingMethod averaging, TimeDomainMagnetic::BHTableEvaluation const& curve,
                              double bShifted);

private:
    AveragingMethod averaging = AveragingMethod::NONE;
    ::Table table;
    TimeDomainMagnetic::BHTableEvaluation curve;
};

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic
