/*
 * Describes a laminated core to the frequency-domain magnetic solver, where a time derivative
 * becomes a factor iω. Eddy-current effects therefore enter the system as imaginary parts beside
 * the real reluctivity, not as terms over Δt. registerWeakForms adds the complex forms, and the
 * two contribution getters return the matching extra H and average heat, or null when the
 * correction is inactive. The engines defined here store ω, or a factor made from it, as a plain
 * number when they are built, so a changed frequency needs new engines.
 */
#include "Models/Electromagnetics/Modules/Lamination/TimeHarmonicMagneticLaminationMaterial.hpp"

#include "Core/Common/UniqueName.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/ComplexForms.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/fields/MaterialEngines.hpp"

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

namespace {
bool const
    OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<TimeHarmonicMagneticLaminationMaterial>(
        TimeHarmonicMagneticLaminationMaterial::factoryKey);

using ostrel::Core::WeakForms::ComplexGeneralBilinearForm;
using ostrel::Core::WeakForms::detail::CurlCurlIntegratorFA;
using ostrel::Core::WeakForms::detail::VectorFEMassIntegratorFA;

// 2π in double precision; 50 Hz gives ω ≈ 314.16 rad/s.
constexpr double laminationTwoPi = 6.283185307179586;

double laminationScalar(std::shared_ptr<fem::Coefficient const> const& c, fem::ElementTransformation& T,
                        fem::IntegrationPoint const& ip) {
    // The library evaluates through non-const references; engines do not change when evaluated.
    return const_cast<fem::Coefficient&>(*c).Eval(T, ip);
}

/// (ω/12)·σ·d²·I.
class CffLaminationReluctivityImagAugmentation
    : public ostrel::MatrixEngine<CffLaminationReluctivityImagAugmentation> {
public:
    // Expects ω already divided by 12, unlike CffLaminationHContribution, which takes ω itself and
    // divides later. Passing ω here would make the tensor twelve times too large.
    CffLaminationReluctivityImagAugmentation(std::shared_ptr<fem::Coefficient const> sigma,
                                             std::shared_ptr<fem::Coefficient const> thickness,
                                             double omegaOver12)
        : MatrixEngine(3), sigma(std::move(sigma)), thickness(std::move(thickness)),
          omegaOver12(omegaOver12) {}
    void evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double const s = laminationScalar(sigma, T, ip);
        double const d = laminationScalar(thickness, T, ip);
        // With σ = 2e6 S/m, d = 0.5 mm and 50 Hz, omegaOver12 is about 26.18 and v about 13.09.
        double const v = d * (d * (s * omegaOver12));
        // Clears the off-diagonal entries, which the next line does not touch.
        K = 0.0;
        K(0, 0) = K(1, 1) = K(2, 2) = v;
    }

private:
    std::shared_ptr<fem::Coefficient const> sigma, thickness;
    double omegaOver12;
};

/// i·D·B, D = σ ω d²/12.
class CffLaminationHContribution : public ostrel::ComplexVectorEngine<CffLaminationHContribution> {
public:
    CffLaminationHContribution(TimeHarmonicMagneticModel const& model,
                               std::shared_ptr<fem::Coefficient const> sigma,
                               std::shared_ptr<fem::Coefficient const> thickness, double omega)
        : ComplexVectorEngine(3), B(model), sigma(std::move(sigma)), thickness(std::move(thickness)),
          omega(omega) {}
    void evaluate(fem::ComplexVector& out, fem::ElementTransformation& T,
                  fem::IntegrationPoint const& ip) const {
        double const s = laminationScalar(sigma, T, ip);
        double const d = laminationScalar(thickness, T, ip);
        fem::ComplexVector b(3);
        B.evaluate(b, T, ip);
        double const D = (((s * omega) * d) * d) / 12.0;
        out.SetSize(3);
        // Multiplying by i turns a + ib into −b + ia, hence the swapped parts and the minus sign.
        // With D = 3 a component 1 + 2i becomes −6 + 3i. This is the transient (σ d²/12)·∂B/∂t
        // with ∂/∂t replaced by iω, so the added field runs a quarter period ahead of B.
        for (int k = 0; k < 3; ++k)
            out[k] = std::complex<double>(-D * b[k].imag(), D * b[k].real());
    }

private:
    CffMagneticFluxDensity::CffEngine B;
    std::shared_ptr<fem::Coefficient const> sigma, thickness;
    double omega;
};

/// |B|²·d²·σ·ω²/24.
class CffLaminationOhmicHeatingContribution
    : public ostrel::ScalarEngine<CffLaminationOhmicHeatingContribution> {
public:
    CffLaminationOhmicHeatingContribution(TimeHarmonicMagneticModel const& model,
                                          std::shared_ptr<fem::Coefficient const> sigma,
                                          std::shared_ptr<fem::Coefficient const> thickness, double k)
        : B(model), sigma(std::move(sigma)), thickness(std::move(thickness)), k(k) {}
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double const s = laminationScalar(sigma, T, ip);
        double const d = laminationScalar(thickness, T, ip);
        fem::ComplexVector b(3);
        B.evaluate(b, T, ip);
        // The squares of the real and imaginary parts add up to |B|², so the phase of the field
        // does not affect the heat.
        double re = 0.0, im = 0.0;
        for (int i = 0; i < 3; ++i) {
            re += b[i].real() * b[i].real();
            im += b[i].imag() * b[i].imag();
        }
        // k must arrive as ω²/24, which is about 4112 at 50 Hz. With |B| = 1 T, σ = 2e6 S/m and d
        // = 0.5 mm the heat is about 2056 W/m³; doubling the frequency or the thickness makes it
        // four times as large.
        return (re + im) * (d * (d * (s * k)));
    }

private:
    CffMagneticFluxDensity::CffEngine B;
    std::shared_ptr<fem::Coefficient const> sigma, thickness;
    double k;
};

} // namespace

TimeHarmonicMagneticLaminationMaterial::TimeHarmonicMagneticLaminationMaterial(
    std::string const& name, Marker const& marker,
    std::shared_ptr<CffScalarVariableInputTrait> sheetPermeability,
    std::shared_ptr<CffScalarVariableInputTrait> sheetConductivity,
    std::shared_ptr<CffVectorVariableInputTrait> stackingDirection,
    std::shared_ptr<CffScalarVariableInputTrait> stackingFactor,
    std::shared_ptr<CffScalarVariableInputTrait> laminationThickness, bool hasEddyCurrents,
    bool withHomogenizationCorrection)
    : SerializableObject(factoryKey),
      LaminationInputs(factoryKey, name, marker, std::move(sheetPermeability), std::move(sheetConductivity),
                       std::move(stackingDirection), std::move(stackingFactor),
                       std::move(laminationThickness), hasEddyCurrents, withHomogenizationCorrection) {}

// factoryKey is passed twice: to the serialisation base, and to LaminationInputs as the owner
// named in error messages.
TimeHarmonicMagneticLaminationMaterial::TimeHarmonicMagneticLaminationMaterial(Properties const& properties)
    : SerializableObject(factoryKey), LaminationInputs(factoryKey, properties) {}

void TimeHarmonicMagneticLaminationMaterial::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    LaminationInputs::save(properties);
}

std::shared_ptr<fem::MatrixCoefficient const> TimeHarmonicMagneticLaminationMaterial::getReluctivity() const {
    return laminateReluctivity();
}

std::shared_ptr<fem::MatrixCoefficient const>
TimeHarmonicMagneticLaminationMaterial::getConductivity() const {
    return laminateConductivity();
}

// Does not look at the switches; registerWeakForms tests correctionActive() before it asks for
// this term.
std::shared_ptr<fem::MatrixCoefficient const>
TimeHarmonicMagneticLaminationMaterial::buildReluctivityImagAugmentation(double omega) const {
    return std::make_shared<CffLaminationReluctivityImagAugmentation const>(
        getSheetConductivity(), getLaminationThickness(), omega / 12.0);
}

// Scales the whole tensor, so the term keeps the directional character of the stack, whereas the
// transient material uses one scalar made from the trace.
std::shared_ptr<fem::MatrixCoefficient const>
TimeHarmonicMagneticLaminationMaterial::getRegularization() const {
    return std::make_shared<CffMatrixScalarMultiply const>(getReluctivity(), regularizationValue);
}

void TimeHarmonicMagneticLaminationMaterial::registerWeakForms(TimeHarmonicMagneticModel const& model,
                                                               WeakFormManagerComplex& manager,
                                                               bool staticOnly) const {
    double const omega = laminationTwoPi * model.getFrequency();
    Marker const& marker = getMarker();
    // A part without a term gets no integrator at all (nothing assembled there) rather than a zero tensor.
    if (!staticOnly && correctionActive())
        manager.addForm<ComplexGeneralBilinearForm<CurlCurlIntegratorFA>>(
            marker, getReluctivity(), buildReluctivityImagAugmentation(omega));
    else
        manager.addForm<ComplexPartBilinearForm<CurlCurlIntegratorFA, ComplexPart::Real>>(marker,
                                                                                          getReluctivity());
    // Added in static runs too, and no model option is asked first, unlike in the transient
    // material.
    manager.addForm<ComplexPartBilinearForm<VectorFEMassIntegratorFA, ComplexPart::Real>>(
        marker, getRegularization());
    // The eddy-current term depends on its own switch alone, so it stays when the correction is
    // off. It goes into the imaginary part because σ_eff ∂A/∂t becomes iω σ_eff A in the frequency
    // domain.
    if (staticOnly || !hasEddyCurrents()) return;
    std::shared_ptr<fem::MatrixCoefficient const> eddy =
        std::make_shared<CffMatrixScalarMultiply const>(getConductivity(), omega);
    manager.addForm<ComplexPartBilinearForm<VectorFEMassIntegratorFA, ComplexPart::Imag>>(marker, eddy);
}

std::shared_ptr<fem::ComplexVectorCoefficient const>
TimeHarmonicMagneticLaminationMaterial::getMagneticFieldContribution(
    TimeHarmonicMagneticModel const& model) const {
    // Null stands for no contribution, so the caller must test for it.
    if (!correctionActive()) return nullptr;
    double const omega = laminationTwoPi * model.getFrequency();
    return std::make_shared<CffLaminationHContribution const>(model, getSheetConductivity(),
                                                              getLaminationThickness(), omega);
}

std::shared_ptr<fem::Coefficient const> TimeHarmonicMagneticLaminationMaterial::getOhmicHeatingContribution(
    TimeHarmonicMagneticModel const& model) const {
    if (!correctionActive()) return nullptr;
    double const omega = laminationTwoPi * model.getFrequency();
    // The 0.5 is the mean of cos² over a period and turns peak amplitudes into average heat.
    // Together with the 12 of the sheet formula it gives the 24 in the engine's expression.
    return std::make_shared<CffLaminationOhmicHeatingContribution const>(
        model, getSheetConductivity(), getLaminationThickness(), (omega * (omega * 0.5)) / 12.0);
}

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic
