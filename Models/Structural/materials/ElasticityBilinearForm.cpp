/*
 * Supplies one elasticity form to two assembly paths: an integrator that is handed over once, and
 * a specification for the matrix-free operator. Both draw on the same λ and μ coefficients, the
 * same coefficient order and the same Newton residual flag, which is what keeps them consistent.
 */
#include "Models/Structural/materials/ElasticityBilinearForm.hpp"

#include "Core/Weakforms/GeneralForms.hpp"

#include <algorithm>
#include <stdexcept>

namespace ostrel::Core::WeakForms {

LamePackedCoefficient::LamePackedCoefficient(std::shared_ptr<fem::Coefficient const> lambda_,
                                             std::shared_ptr<fem::Coefficient const> mu_)
    : MatrixEngine(3, 3), lambda(std::move(lambda_)), mu(std::move(mu_)) {}

void LamePackedCoefficient::evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T,
                                     fem::IntegrationPoint const& ip) const {
    K.SetSize(3, 3);
    // Clears the unused entries too, since only the first two diagonal slots are written below.
    K = 0.0;
    K(0, 0) = const_cast<fem::Coefficient&>(*lambda).Eval(T, ip);
    K(1, 1) = const_cast<fem::Coefficient&>(*mu).Eval(T, ip);
}

ElasticityBilinearForm::ElasticityBilinearForm(std::string name_, Marker const& marker_,
                                               std::shared_ptr<fem::Coefficient const> lambda_,
                                               std::shared_ptr<fem::Coefficient const> mu_)
    : BilinearFormTrait(marker_, false), name(std::move(name_)), lambda(std::move(lambda_)),
      mu(std::move(mu_)) {
    // Both null checks must precede the order queries and the integrator, which dereference the
    // coefficients.
    if (!lambda) forms_detail::refuseNullCoefficient("ElasticityBilinearForm: provided lambda is null.");
    if (!mu) forms_detail::refuseNullCoefficient("ElasticityBilinearForm: provided mu is null.");
    packed = std::make_unique<LamePackedCoefficient>(lambda, mu);
    // An order that cannot be told is taken as 1.
    int const lambdaOrder = ostrel::coefficientOrderOf(*lambda);
    int const muOrder = ostrel::coefficientOrderOf(*mu);
    // Orders 0 and 2 give 2; orders 3 and -1 give 1, because one unknown order discards the known
    // one as well.
    coefficientOrder = (lambdaOrder < 0 || muOrder < 0) ? 1 : std::max(lambdaOrder, muOrder);
    // The rule of the general forms (trial + test + coefficient order + weight order − 2, the two
    // derivatives), the one the matrix-free path integrates with, so both assemble the same matrix.
    integrator = std::make_unique<Integrator>(coefficientOrder, forms_detail::mutableRef(lambda),
                                              forms_detail::mutableRef(mu));
}

ElasticityBilinearForm::~ElasticityBilinearForm() = default;

void ElasticityBilinearForm::enableNewtonResidualContribution(bool on) {
    // getIntegrator releases the pointer, so a null here means the caller now holds the integrator
    // and the flag can no longer reach it.
    if (!integrator)
        throw std::runtime_error(
            "ElasticityBilinearForm: enableNewtonResidualContribution after the integrator "
            "was handed over.");
    // The flag is stored twice: this copy feeds getCeedFormSpec, the next one the integrator.
    // Changing just one would make the two paths differ.
    newtonResidual = on;
    integrator->newtonResidual = on;
}

std::optional<CeedFormSpec> ElasticityBilinearForm::getCeedFormSpec() const {
    CeedFormSpec spec;
    spec.op = CeedOperatorKind::Elasticity;
    // The matrix and marker pointers refer to members of this form, so the form must outlive the
    // use of the specification.
    spec.matrix = packed.get();
    spec.coefficientOrder = coefficientOrder;
    spec.orderDeficit = 2;
    spec.newtonResidual = newtonResidual;
    spec.marker = &marker.getMarker();
    spec.name = name;
    return spec;
}

} // namespace ostrel::Core::WeakForms
