#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/MagneticPermeabilityMethodNonlinearIsotropic.hpp"

#include "Base/Methods/PropertyMethods.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/fields/TimeHarmonicMagneticFields.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/FieldDependentReluctivity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

namespace {
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<MagneticPermeabilityMethodNonlinearIsotropic>(
        MagneticPermeabilityMethodNonlinearIsotropic::factoryKey);

constexpr double vacuumReluctivity = 795774.7150262763;
constexpr double pi = 3.141592653589793;

using Averaging = MagneticPermeabilityMethodNonlinearIsotropic::AveragingMethod;

/// ν of the rule at the point's flux-density amplitude of the model's solution.
class CffReluctivity : public ostrel::ScalarEngine<CffReluctivity> {
public:
    CffReluctivity(TimeHarmonicMagneticModel const& model, TimeDomainMagnetic::BHTableEvaluation const* curve,
                   Averaging averaging)
        : B(model), curve(curve), averaging(averaging) {}
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        return MagneticPermeabilityMethodNonlinearIsotropic::reluctivity(averaging, *curve,
                                                                         peakFluxDensity(B, T, ip) + 1e-6);
    }

private:
    CffMagneticFluxDensityAbs::CffEngine B;
    TimeDomainMagnetic::BHTableEvaluation const* curve; // the method's, which outlives the forms
    Averaging averaging;
};
/// The flux density's two parts at a point and what the rule's tangent adds to its reluctivity there,
/// c = ν_t − ν at the amplitude b, over b² (0 where the field vanishes). c may be negative (below the knee
/// the tangent is softer than the secant); ν + c = ν_t stays positive on a monotone curve, so the step's
/// operator stays positive definite.
struct TangentAtPoint {
    double re[3], im[3];
    double factor; // c / b²
    TangentAtPoint(CffMagneticFluxDensity::CffEngine const& B,
                   TimeDomainMagnetic::BHTableEvaluation const& curve, Averaging averaging,
                   fem::ElementTransformation& T, fem::IntegrationPoint const& ip) {
        B.evaluateParts(T, ip, re, im);
        double const squared =
            re[0] * re[0] + re[1] * re[1] + re[2] * re[2] + im[0] * im[0] + im[1] * im[1] + im[2] * im[2];
        double const b = std::sqrt(squared) + 1e-6;
        double const c =
            MagneticPermeabilityMethodNonlinearIsotropic::tangentReluctivity(averaging, curve, b) -
            MagneticPermeabilityMethodNonlinearIsotropic::reluctivity(averaging, curve, b);
        factor = squared > 1e-24 ? c / squared : 0.0;
    }
};

/// One of the tangent's three real tensors at the point: (c / b²)·P Qᵀ with P, Q the real or imaginary part
/// of B (rows: the part the test function's curl meets, columns: the trial's).
class CffReluctivityTangentPart : public ostrel::MatrixEngine<CffReluctivityTangentPart> {
public:
    CffReluctivityTangentPart(TimeHarmonicMagneticModel const& model,
                              TimeDomainMagnetic::BHTableEvaluation const* curve, Averaging averaging,
                              bool rowsImaginary, bool columnsImaginary)
        : MatrixEngine(3), B(model), curve(curve), averaging(averaging), rowsImaginary(rowsImaginary),
          columnsImaginary(columnsImaginary) {}
    void evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        TangentAtPoint const t(B, *curve, averaging, T, ip);
        double const* rows = rowsImaginary ? t.im : t.re;
        double const* columns = columnsImaginary ? t.im : t.re;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                K(r, c) = t.factor * rows[r] * columns[c];
    }

private:
    CffMagneticFluxDensity::CffEngine B;
    TimeDomainMagnetic::BHTableEvaluation const* curve; // the method's, which outlives the forms
    Averaging averaging;
    bool rowsImaginary, columnsImaginary;
};
} // namespace

double MagneticPermeabilityMethodNonlinearIsotropic::tangentReluctivity(
    AveragingMethod averaging, TimeDomainMagnetic::BHTableEvaluation const& curve, double b) {
    double const h = 1e-4 * b;
    double const above = reluctivity(averaging, curve, b + h) * (b + h);
    double const below = reluctivity(averaging, curve, b - h) * (b - h);
    return std::min((above - below) / (2.0 * h), vacuumReluctivity);
}

std::optional<Common::ComplexMagneticPermeabilityPropertyTrait::TangentCorrection>
MagneticPermeabilityMethodNonlinearIsotropic::getTangentCorrection() const {
    auto const model = requireTimeHarmonicModel(factoryKey);
    return TangentCorrection{
        std::make_shared<CffReluctivityTangentPart const>(*model, &curve, averaging, false, false),
        std::make_shared<CffReluctivityTangentPart const>(*model, &curve, averaging, false, true),
        std::make_shared<CffReluctivityTangentPart const>(*model, &curve, averaging, true, true)};
}

MagneticPermeabilityMethodNonlinearIsotropic::MagneticPermeabilityMethodNonlinearIsotropic(
    std::vector<double> magneticFieldStrength, std::vector<double> magneticFluxDensity,
    AveragingMethod averaging)
    : SerializableObject(factoryKey), averaging(averaging),
      table(std::move(magneticFieldStrength), std::move(magneticFluxDensity)),
      curve(table.getX(), table.getY()) {}

MagneticPermeabilityMethodNonlinearIsotropic::MagneticPermeabilityMethodNonlinearIsotropic(
    Properties const& properties)
    : SerializableObject(factoryKey), curve({0.0, 1.0}, {0.0, 1.0}) {
    properties.load(table, "Table");
    curve.setPoints(table.getX(), table.getY());
    if (properties.hasKey("AveragingMethod")) properties.load(averaging, "AveragingMethod");
}

double MagneticPermeabilityMethodNonlinearIsotropic::reluctivity(
    AveragingMethod averaging, TimeDomainMagnetic::BHTableEvaluation const& curve, double b) {
    double nu = 0.0;
    switch (averaging) {
    case AveragingMethod::SIMPLE_AVERAGE:
        // ∫₀^b H dB: the curve's energy counts from its first sample, below it along the line through the
        // origin, so the part from 0 is added back.
        nu = 2.0 * (curve.getEnergy(b) - curve.getEnergy(0.0)) / (b * b);
        break;
    case AveragingMethod::EFFECTIVE_HARMONIC: {
        // Simpson's rule over a quarter period; the cosines at its nodes are the same at every point.
        static std::array<double, 65> const cosines = [] {
            std::array<double, 65> c{};
            double const h = pi / 128.0;
            for (int i = 0; i <= 64; ++i)
                c[static_cast<std::size_t>(i)] = std::cos(i * h);
            return c;
        }();
        double sum = 0.0;
        for (int i = 0; i <= 64; ++i) {
            double const weight = i % 64 == 0 ? 1.0 : (i % 2 ? 4.0 : 2.0);
            double const c = cosines[static_cast<std::size_t>(i)];
            sum += weight * curve.getMagneticField(b * c) * c;
        }
        nu = 4.0 / (b * pi) * (sum * (pi / 384.0));
        break;
    }
    default:
        nu = curve.getSecantReluctivity(b);
        break;
    }
    // No averaged reluctivity lies below the curve's floor (half the table's smallest secant).
    return std::min(std::max(nu, curve.getLeastReluctivity()), vacuumReluctivity);
}

std::shared_ptr<fem::MatrixCoefficient const>
MagneticPermeabilityMethodNonlinearIsotropic::getMethod() const {
    auto const model = requireTimeHarmonicModel(factoryKey);
    return isotropicReluctivity(std::make_shared<CffReluctivity const>(*model, &curve, averaging));
}

void MagneticPermeabilityMethodNonlinearIsotropic::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Table", table);
    properties.save("AveragingMethod", averaging);
}

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic
