#pragma once
// The output fields of the time-harmonic magnetic model, peak-amplitude phasors at the model's frequency
// (e^{iωt}, ω = 2πf). Each function makes a new engine per getEngine() call; an engine fixes the frequency,
// the materials and the coupled sources when it is made and reads the present solution when evaluated.
// An engine keeps its model alive; a function whose model is gone refuses to make one.
//
//   "Magnetic Vector Potential"       A = A_re + i A_im
//   "Magnetic Flux Density"           B = curl A ("-Real"/"-Imag": the curl coefficients themselves)
//   "Magnetic Field"                  H = ν B + the materials' contributions
//   "Electric Current Density"        J = −iωσA (0 where eddy currents are suppressed) + coupled sources
//   "Ohmic Heating"                   ½ |J|²/σ̄ (σ̄ the mean of σ's diagonal, 0 below 1e-3 S/m) + contributions
//   "Relative Magnetic Permeability"  1/(ν̄ μ0)
// and, built but not found by name: "-Abs" (per component moduli) and "-Rms" (√(½Σ|c_k|²)) of B and J,
// the regularisation coefficient and current density, the Lorentz force density ½Re(J × B̄) and the
// magnetic energy density ¼Re(B·H̄). In T-Ω: "Electric Current Density" curl T and its "Ohmic Heating".
#include "Core/Coefficients/CffMaterialEngine.hpp"
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Models/Electromagnetics/Common/ContributionProviders.hpp"

#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

class TimeHarmonicMagneticModel;

/// What a material adds to the magnetic field (a complex vector), or null.
class MagneticFieldContributionProvider {
public:
    virtual ~MagneticFieldContributionProvider() = default;
    virtual std::shared_ptr<fem::ComplexVectorCoefficient const>
    getMagneticFieldContribution(TimeHarmonicMagneticModel const& model) const = 0;
};

using OhmicHeatingContributionProvider =
    ostrel::Electromagnetics::OhmicHeatingContributionProvider<TimeHarmonicMagneticModel>;

/// A function's hold on its model: shared when the model lives in a shared pointer (then the function
/// notices when it is gone), else a plain reference.
class ModelHandle {
public:
    explicit ModelHandle(TimeHarmonicMagneticModel const& model);
    /// The model and, when it is shared, its owner; throws naming `function` when the model is gone.
    std::shared_ptr<TimeHarmonicMagneticModel const> get(std::string_view function) const;

private:
    TimeHarmonicMagneticModel const* model;
    std::weak_ptr<TimeHarmonicMagneticModel const> shared;
    bool wasShared = false;
};

/// The model's region by element attribute: every output of the model's solution is zero outside it (no
/// material of the model lies there, and the potential's edges on the region's faces would otherwise leak
/// a field into the first layer of cells beyond them). Before the model is initialized it covers all.
class ModelRegion {
public:
    explicit ModelRegion(TimeHarmonicMagneticModel const& model);
    bool coversAll() const { return all; }
    bool contains(int attribute) const {
        return all || (attribute >= 0 && static_cast<std::size_t>(attribute) < inside.size() &&
                       inside[static_cast<std::size_t>(attribute)] != 0);
    }

private:
    bool all = true;
    std::vector<char> inside;
};

template <class Trait>
class OutputFunction : public Trait {
public:
    explicit OutputFunction(TimeHarmonicMagneticModel const& model) : handle(model) {}

protected:
    ModelHandle handle;
};

using MatrixMaterialEngine = CffMaterialEngine<CffEngineValueType::Matrix>;

// Units are the SI exponents (m, kg, s, A, K, cd) of Dimension.
#define OSTREL_TH_OUTPUT(Class, Trait, Result, Name, Internal, ...)                                          \
    class Class : public OutputFunction<Trait> {                                                             \
    public:                                                                                                  \
        class CffEngine;                                                                                     \
        using OutputFunction::OutputFunction;                                                                \
        std::string_view getName() const override { return Name; }                                           \
        bool isInternalOnly() const override { return Internal; }                                            \
        Dimension getDimension() const override { return Dimension{__VA_ARGS__}; }                           \
        Result getEngine() const override;                                                                   \
    }

using ScalarResult = std::shared_ptr<fem::Coefficient const>;
using VectorResult = std::shared_ptr<fem::VectorCoefficient const>;
using ComplexResult = std::shared_ptr<fem::ComplexVectorCoefficient>;

OSTREL_TH_OUTPUT(CffMagneticVectorPotential, CffComplexVectorVariableTrait, ComplexResult,
                 "Magnetic Vector Potential", false, 1, 1, -2, -1);
OSTREL_TH_OUTPUT(CffMagneticFluxDensity, CffComplexVectorVariableTrait, ComplexResult,
                 "Magnetic Flux Density", false, 0, 1, -2, -1);
OSTREL_TH_OUTPUT(CffMagneticFluxDensityRms, CffScalarVariableTrait, ScalarResult, "Magnetic Flux Density-Rms",
                 true, 0, 1, -2, -1);
OSTREL_TH_OUTPUT(CffMagneticFluxDensityAbs, CffVectorVariableTrait, VectorResult, "Magnetic Flux Density-Abs",
                 true, 0, 1, -2, -1);
OSTREL_TH_OUTPUT(CffMagneticField, CffComplexVectorVariableTrait, ComplexResult, "Magnetic Field", false, -1,
                 0, 0, 1);
OSTREL_TH_OUTPUT(CffElectricCurrentDensity, CffComplexVectorVariableTrait, ComplexResult,
                 "Electric Current Density", false, -2, 0, 0, 1);
OSTREL_TH_OUTPUT(CffRegularizationElectricCurrentDensity, CffComplexVectorVariableTrait, ComplexResult,
                 "Regularization Electric Current Density", true, -2, 0, 0, 1);
OSTREL_TH_OUTPUT(CffElectricCurrentDensityRms, CffScalarVariableTrait, ScalarResult,
                 "Electric Current Density-Rms", true, -2, 0, 0, 1);
OSTREL_TH_OUTPUT(CffElectricCurrentDensityAbs, CffVectorVariableTrait, VectorResult,
                 "Electric Current Density-Abs", true, -2, 0, 0, 1);
OSTREL_TH_OUTPUT(CffLorentzForceDensityComplex, CffVectorVariableTrait, VectorResult, "Lorentz Force Density",
                 true, -2, 1, -2, 0);
OSTREL_TH_OUTPUT(CffMagneticEnergyDensityComplex, CffScalarVariableTrait, ScalarResult,
                 "Magnetic Energy Density", true, -1, 1, -2, 0);
OSTREL_TH_OUTPUT(CffRelativeMagneticPermeabilityComplex, CffScalarVariableTrait, ScalarResult,
                 "Relative Magnetic Permeability", false, 0);
OSTREL_TH_OUTPUT(CffElectricCurrentDensityTOmega, CffComplexVectorVariableTrait, ComplexResult,
                 "Electric Current Density", false, -2, 0, 0, 1);

#undef OSTREL_TH_OUTPUT

class CffRegularizationCoefficient : public OutputFunction<CffScalarVariableTrait> {
public:
    class CffEngine;
    using OutputFunction::OutputFunction;
    std::string_view getName() const override { return "Regularization Coefficient"; }
    bool isInternalOnly() const override { return true; }
    Dimension getDimension() const override { return {-3, -1, 2, 2, 0, 0}; }
    ScalarResult getEngine() const override;
};

class CffOhmicHeatingComplex : public OutputFunction<CffScalarVariableTrait> {
public:
    class CffEngine;
    using OutputFunction::OutputFunction;
    std::string_view getName() const override { return "Ohmic Heating"; }
    Dimension getDimension() const override { return {-1, 1, -3, 0, 0, 0}; }
    ScalarResult getEngine() const override;
};

class CffOhmicHeatingTOmega : public OutputFunction<CffScalarVariableTrait> {
public:
    class CffEngine;
    using OutputFunction::OutputFunction;
    std::string_view getName() const override { return "Ohmic Heating"; }
    Dimension getDimension() const override { return {-1, 1, -3, 0, 0, 0}; }
    ScalarResult getEngine() const override;
};

// ---- engines -------------------------------------------------------------------------------------------

class CffMagneticVectorPotential::CffEngine : public ostrel::ComplexVectorEngine<CffEngine> {
public:
    /// Refuses a model without its potential (before initialize, or in T-Ω).
    explicit CffEngine(TimeHarmonicMagneticModel const& model);
    void evaluate(fem::ComplexVector& out, fem::ElementTransformation& T,
                  fem::IntegrationPoint const& ip) const;
    /// The grid-function coefficients of the two parts themselves on a model of the whole mesh, else the
    /// parts of evaluate (zero outside the region).
    fem::VectorCoefficient& real() override { return region.coversAll() ? re : ComplexVectorEngine::real(); }
    fem::VectorCoefficient& imag() override { return region.coversAll() ? im : ComplexVectorEngine::imag(); }

private:
    ostrel::FastVectorGridFunctionCoefficient re, im;
    ModelRegion region;
};

class CffMagneticFluxDensity::CffEngine : public ostrel::ComplexVectorEngine<CffEngine> {
public:
    explicit CffEngine(TimeHarmonicMagneticModel const& model);
    void evaluate(fem::ComplexVector& out, fem::ElementTransformation& T,
                  fem::IntegrationPoint const& ip) const;
    /// The same values as evaluate, the real and the imaginary parts into the caller's arrays (no
    /// allocation: for engines that run at every quadrature point).
    void evaluateParts(fem::ElementTransformation& T, fem::IntegrationPoint const& ip, double (&real)[3],
                       double (&imag)[3]) const;
    /// The curl coefficients of the two parts themselves on a model of the whole mesh, else the parts of
    /// evaluate (zero outside the region).
    fem::VectorCoefficient& real() override { return region.coversAll() ? re : ComplexVectorEngine::real(); }
    fem::VectorCoefficient& imag() override { return region.coversAll() ? im : ComplexVectorEngine::imag(); }

private:
    ostrel::FastCurlGridFunctionCoefficient re, im;
    ModelRegion region;
};

class CffMagneticFluxDensityAbs::CffEngine : public ostrel::VectorEngine<CffEngine> {
public:
    explicit CffEngine(TimeHarmonicMagneticModel const& model) : VectorEngine(3), B(model) {}
    void evaluate(fem::Vector& out, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

private:
    CffMagneticFluxDensity::CffEngine B;
};

class CffMagneticFluxDensityRms::CffEngine : public ostrel::ScalarEngine<CffEngine> {
public:
    explicit CffEngine(TimeHarmonicMagneticModel const& model) : B(model) {}
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

private:
    CffMagneticFluxDensity::CffEngine B;
};

class CffMagneticField::CffEngine : public ostrel::ComplexVectorEngine<CffEngine> {
public:
    explicit CffEngine(TimeHarmonicMagneticModel const& model);
    void evaluate(fem::ComplexVector& out, fem::ElementTransformation& T,
                  fem::IntegrationPoint const& ip) const;

private:
    CffMagneticFluxDensity::CffEngine B;
    MatrixMaterialEngine reluctivity;
    std::unordered_map<int, std::shared_ptr<fem::ComplexVectorCoefficient const>> contributions;
};

class CffElectricCurrentDensity::CffEngine : public ostrel::ComplexVectorEngine<CffEngine> {
public:
    explicit CffEngine(TimeHarmonicMagneticModel const& model);
    void evaluate(fem::ComplexVector& out, fem::ElementTransformation& T,
                  fem::IntegrationPoint const& ip) const;
    double getOmega() const { return omega; }

private:
    CffMagneticVectorPotential::CffEngine A;
    MatrixMaterialEngine conductivity;
    ModelRegion region;
    std::shared_ptr<fem::GridFunction const> flags;
    double omega;
    std::vector<std::shared_ptr<fem::VectorCoefficient const>> sourcesReal, sourcesImag;
};

class CffElectricCurrentDensityAbs::CffEngine : public ostrel::VectorEngine<CffEngine> {
public:
    explicit CffEngine(TimeHarmonicMagneticModel const& model) : VectorEngine(3), J(model) {}
    void evaluate(fem::Vector& out, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

private:
    CffElectricCurrentDensity::CffEngine J;
};

class CffElectricCurrentDensityRms::CffEngine : public ostrel::ScalarEngine<CffEngine> {
public:
    explicit CffEngine(TimeHarmonicMagneticModel const& model) : J(model) {}
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

private:
    CffElectricCurrentDensity::CffEngine J;
};

class CffRegularizationCoefficient::CffEngine : public ostrel::ScalarEngine<CffEngine>,
                                                public ostrel::CoefficientOrderTrait {
public:
    explicit CffEngine(TimeHarmonicMagneticModel const& model);
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;
    int coefficientOrder() const override;

private:
    std::unordered_map<int, std::shared_ptr<fem::Coefficient const>> byAttribute;
};

class CffRegularizationElectricCurrentDensity::CffEngine : public ostrel::ComplexVectorEngine<CffEngine> {
public:
    explicit CffEngine(TimeHarmonicMagneticModel const& model) : ComplexVectorEngine(3), A(model), k(model) {}
    void evaluate(fem::ComplexVector& out, fem::ElementTransformation& T,
                  fem::IntegrationPoint const& ip) const;

private:
    CffMagneticVectorPotential::CffEngine A;
    CffRegularizationCoefficient::CffEngine k;
};

class CffOhmicHeatingComplex::CffEngine : public ostrel::ScalarEngine<CffEngine> {
public:
    explicit CffEngine(TimeHarmonicMagneticModel const& model);
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

private:
    CffElectricCurrentDensity::CffEngine J;
    MatrixMaterialEngine conductivity;
    ModelRegion region;
    std::unordered_map<int, std::shared_ptr<fem::Coefficient const>> materialContributions;
    std::vector<std::shared_ptr<fem::Coefficient const>> modelContributions;
};

class CffLorentzForceDensityComplex::CffEngine : public ostrel::VectorEngine<CffEngine> {
public:
    explicit CffEngine(TimeHarmonicMagneticModel const& model) : VectorEngine(3), J(model), B(model) {}
    void evaluate(fem::Vector& out, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

private:
    CffElectricCurrentDensity::CffEngine J;
    CffMagneticFluxDensity::CffEngine B;
};

class CffMagneticEnergyDensityComplex::CffEngine : public ostrel::ScalarEngine<CffEngine> {
public:
    explicit CffEngine(TimeHarmonicMagneticModel const& model) : B(model), H(model) {}
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

private:
    CffMagneticFluxDensity::CffEngine B;
    CffMagneticField::CffEngine H;
};

class CffRelativeMagneticPermeabilityComplex::CffEngine : public ostrel::ScalarEngine<CffEngine> {
public:
    explicit CffEngine(TimeHarmonicMagneticModel const& model);
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

private:
    MatrixMaterialEngine reluctivity;
    ModelRegion region;
};

/// The pure formulas of the outputs, on values at one point (J, B, H complex 3-vectors; σ, ν 3×3).
namespace formulas {
/// √(½ Σ |c_k|²), +∞ when a part is infinite.
double rms(fem::ComplexVector const& c);
/// ½ (|Re J|² + |Im J|²) / σ̄ where σ̄ ≥ 1e-3, else 0.
double ohmicHeating(fem::ComplexVector const& J, double sigmaMean);
/// ½ Re(J × B̄).
void lorentzForce(fem::ComplexVector const& J, fem::ComplexVector const& B, fem::Vector& F);
/// ¼ Re(B · H̄).
double energyDensity(fem::ComplexVector const& B, fem::ComplexVector const& H);
/// (1/ν̄)/μ0, ν̄ the mean of the diagonal.
double relativePermeability(fem::DenseMatrix const& nu);
/// J = −iωσA.
void eddyCurrent(fem::DenseMatrix const& sigma, fem::ComplexVector const& A, double omega,
                 fem::ComplexVector& J);
/// The mean of the diagonal, computed as (m₁₁ + m₂₂ + m₃₃)·0.3333333333333333.
double diagonalMean(fem::DenseMatrix const& m);
} // namespace formulas

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic
