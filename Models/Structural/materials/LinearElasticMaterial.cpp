/*
 * Implements an isotropic linear elastic material with constant Young's modulus E and Poisson's
 * ratio ν. The inputs are checked on construction and on load, because the Lamé formulas divide by
 * terms that vanish at the limits of ν. Point-wise engines convert E and ν to λ and μ;
 * registerWeakForms passes them to the elasticity form for the stiffness, and
 * getCauchyStressTensor combines them with the strain for output. Both routes share the same
 * conversion functions, so stiffness and reported stress follow one law.
 */
#include "Models/Structural/materials/LinearElasticMaterial.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Structural/StructuralModel.hpp"
#include "Models/Structural/fields/CffStrainTensor.hpp"
#include "Models/Structural/materials/ElasticityBilinearForm.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace ostrel::Models::Structural {

namespace {
// Must stay above the registration: objects in one source file are initialised from top to bottom,
// and the next initialiser reads this string.
std::string const classNameText(LinearElasticMaterial::className);
bool const
    OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<LinearElasticMaterial>(classNameText);

fem::Coefficient& evaluable(std::shared_ptr<fem::Coefficient const> const& c) {
    // Evaluation does not change a coefficient; the library's interface is not const.
    return const_cast<fem::Coefficient&>(*c);
}

/// The larger of two known orders; −1 when either is unknown.
int combinedOrder(fem::Coefficient const& e, fem::Coefficient const& nu) {
    // A negative order means unknown. It is passed on rather than replaced here;
    // ElasticityBilinearForm makes the substitution.
    int const a = ostrel::coefficientOrderOf(e);
    int const b = ostrel::coefficientOrderOf(nu);
    return (a < 0 || b < 0) ? -1 : std::max(a, b);
}

/// λ of the E and ν engines, point by point.
struct CffLameLambda {
    class CffEngine : public ostrel::ScalarEngine<CffEngine>, public ostrel::CoefficientOrderTrait {
    public:
        CffEngine(std::shared_ptr<fem::Coefficient const> e, std::shared_ptr<fem::Coefficient const> nu)
            : e(std::move(e)), nu(std::move(nu)) {}
        // Evaluates E and ν at the same point before converting, so the engine also works with
        // inputs that vary in space.
        double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
            double const E = evaluable(e).Eval(T, ip);
            double const v = evaluable(nu).Eval(T, ip);
            return lameLambda(E, v);
        }
        // Takes the larger input order as an estimate: λ is a rational function of ν, so a varying
        // ν does not give a polynomial of exactly that order.
        int coefficientOrder() const override { return combinedOrder(*e, *nu); }

    private:
        std::shared_ptr<fem::Coefficient const> e;
        std::shared_ptr<fem::Coefficient const> nu;
    };
};

/// μ of the E and ν engines, point by point.
struct CffShearModulus {
    class CffEngine : public ostrel::ScalarEngine<CffEngine>, public ostrel::CoefficientOrderTrait {
    public:
        CffEngine(std::shared_ptr<fem::Coefficient const> e, std::shared_ptr<fem::Coefficient const> nu)
            : e(std::move(e)), nu(std::move(nu)) {}
        // Same pattern as the λ engine; each holds its own E and ν engines, so a point that needs
        // both parameters evaluates E and ν twice.
        double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
            double const E = evaluable(e).Eval(T, ip);
            double const v = evaluable(nu).Eval(T, ip);
            return shearModulus(E, v);
        }
        int coefficientOrder() const override { return combinedOrder(*e, *nu); }

    private:
        std::shared_ptr<fem::Coefficient const> e;
        std::shared_ptr<fem::Coefficient const> nu;
    };
};

// Checks the marker first, then E, then ν, and throws at the first failure. It changes nothing, so
// load can call it on values not yet stored.
void requireMaterial(std::string_view name, Marker const& marker, double E, double nu) {
    if (marker.getWhere() != Where::Volume)
        throw std::invalid_argument(
            fmt::format("LinearElasticMaterial '{}': the marker {} selects {} attributes; "
                        "expected a volume marker (@ Vol).",
                        name, to_string(marker), to_string(marker.getWhere())));
    // The finiteness test refuses infinity and NaN, the second test zero and negative values.
    if (!std::isfinite(E) || !(E > 0.0))
        throw std::invalid_argument(
            fmt::format("LinearElasticMaterial '{}': Young's modulus {} is not a finite "
                        "positive number.",
                        name, E));
    // The bounds are open because ν = -1 makes 1 + ν zero in both Lamé formulas, and ν = 0.5 makes
    // 1 - 2ν zero in the one for λ.
    if (!std::isfinite(nu) || !(nu > -1.0) || !(nu < 0.5))
        throw std::invalid_argument(
            fmt::format("LinearElasticMaterial '{}': Poisson's ratio {} is outside the "
                        "open interval (-1, 0.5).",
                        name, nu));
}
} // namespace

double lameLambda(double E, double nu) {
    return (E * nu) / ((nu + 1.0) * std::fma(nu, -2.0, 1.0));
}

// μ = E / (2(1 + ν)), with the doubling written as a sum; E = 210 and ν = 0.3 give 210 / 2.6 ≈
// 80.77.
double shearModulus(double E, double nu) {
    return E / ((nu + 1.0) + (nu + 1.0));
}

// Returns a·m + b·tr(m)·I. For m = diag(0.001, 0, 0), a = 161.54 and b = 121.15, the diagonal
// becomes about 0.2827, 0.1212, 0.1212 and the rest stays zero.
FixedMatrix add_trace_identity_scaled(FixedMatrix const& m, double a, double b) {
    double const trace = (m(0, 0) + m(1, 1)) + m(2, 2);
    FixedMatrix result;
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i)
            result(i, j) = a * m(i, j);
    // Overwrites the diagonal that the loop above filled, adding the trace term; the trace was
    // taken from m, so the order of writes does not affect it.
    for (int i = 0; i < 3; ++i)
        result(i, i) = b * trace + a * m(i, i);
    return result;
}

LinearElasticMaterial::LinearElasticMaterial(std::string const& name_, Marker const& marker_, double E,
                                             double nu)
    : SerializableObject(classNameText), name(name_), marker(marker_), youngsModulus(E), poissonsRatio(nu) {
    // Validates the stored members, so what is checked is exactly what later calls use.
    requireMaterial(name, marker, youngsModulus, poissonsRatio);
}

LinearElasticMaterial::LinearElasticMaterial(Properties const& properties)
    : SerializableObject(classNameText, properties) {
    load(properties);
}

void LinearElasticMaterial::load(Properties const& properties) {
    Name loadedName;
    Marker loadedMarker;
    double E = 0.0, nu = 0.0;
    properties.load(loadedName, "Name");
    properties.load(loadedMarker, "Marker");
    properties.load(E, "YoungsModulus");
    properties.load(nu, "PoissonsRatio");
    // Runs before the first member is assigned, so refused input leaves the material's previous
    // values in place.
    requireMaterial(loadedName.getName(), loadedMarker, E, nu);
    name = std::string(loadedName.getName());
    marker = std::move(loadedMarker);
    youngsModulus = E;
    poissonsRatio = nu;
}

void LinearElasticMaterial::save(Properties& properties) const {
    // Writes the same string the class was registered under, which ties the saved record to this
    // type.
    properties.save("ClassName", classNameText);
    properties.save("Name", Name(name));
    properties.save("Marker", marker);
    properties.save("YoungsModulus", youngsModulus);
    properties.save("PoissonsRatio", poissonsRatio);
}

std::shared_ptr<fem::Coefficient const> LinearElasticMaterial::getYoungsModulus() const {
    return std::make_shared<CffConstantScalar::CffEngine>(youngsModulus);
}

std::shared_ptr<fem::Coefficient const> LinearElasticMaterial::getPoissonsRatio() const {
    return std::make_shared<CffConstantScalar::CffEngine>(poissonsRatio);
}

std::shared_ptr<fem::MatrixCoefficient const>
LinearElasticMaterial::getCauchyStressTensor(StructuralModel const& model) const {
    // The material is used just in the constructor, to obtain the E and ν engines, and no
    // reference to it is kept. Building the strain engine throws if the model has no displacement
    // yet.
    class CffEngine : public ostrel::MatrixEngine<CffEngine> {
    public:
        CffEngine(StructuralModel const& model, StructuralMaterialTrait const& material)
            : MatrixEngine(3, 3), strain(model),
              lambda(material.getYoungsModulus(), material.getPoissonsRatio()),
              mu(material.getYoungsModulus(), material.getPoissonsRatio()) {}

        void evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T,
                      fem::IntegrationPoint const& ip) const {
            fem::DenseMatrix epsilon(3, 3);
            strain.evaluate(epsilon, T, ip);
            FixedMatrix e;
            for (int j = 0; j < 3; ++j)
                for (int i = 0; i < 3; ++i)
                    e(i, j) = epsilon(i, j);
            double const l = lambda.evaluate(T, ip);
            double const m = mu.evaluate(T, ip);
            // Hooke's law σ = 2με + λ tr(ε) I: the factor on the strain is 2μ, written m + m, and
            // λ goes with the trace.
            FixedMatrix const sigma = add_trace_identity_scaled(e, m + m, l);
            K.SetSize(3, 3);
            for (int j = 0; j < 3; ++j)
                for (int i = 0; i < 3; ++i)
                    K(i, j) = sigma(i, j);
        }

    private:
        CffStrainTensor::CffEngine strain;
        CffLameLambda::CffEngine lambda;
        CffShearModulus::CffEngine mu;
    };
    return std::make_shared<CffEngine>(model, *this);
}

void LinearElasticMaterial::registerWeakForms(WeakFormManager& manager, StructuralModel const&) const {
    // λ and μ are built from separate engine pairs, but both pairs come from the same two stored
    // constants.
    auto mu = std::make_shared<CffShearModulus::CffEngine>(getYoungsModulus(), getPoissonsRatio());
    auto lambda = std::make_shared<CffLameLambda::CffEngine>(getYoungsModulus(), getPoissonsRatio());
    WeakFormField& field = manager.getField(0);
    // The marker text is part of the form's name, which tells apart materials of this class placed
    // on different regions.
    auto form = std::make_shared<ostrel::Core::WeakForms::ElasticityBilinearForm>(
        fmt::format("{}::{}", to_string(marker), "LinearElasticMaterial::Elasticity"), marker,
        std::move(lambda), std::move(mu));
    field.addBilinearForm(marker, std::move(form), WeakFormField::FormType::Bilinear);
}

} // namespace ostrel::Models::Structural
