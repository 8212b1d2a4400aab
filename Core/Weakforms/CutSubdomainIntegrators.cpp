/*
 * Restricts the library's curl-curl element matrix to the part of each element where the level set
 * is positive, by replacing the default quadrature rule and nothing else. The form creates the
 * integrator in its constructor, passes the Newton residual flag on to it and gives it away
 * through getIntegrator, so the flag has to be set before that call. Until then the form owns the
 * integrator; afterwards the receiver does.
 */
#include "Core/Weakforms/CutSubdomainIntegrators.hpp"

#include "Fem/general/error.hpp"

#include <stdexcept>

namespace ostrel::Core::WeakForms {

CutCurlCurlIntegrator::CutCurlCurlIntegrator(fem::Coefficient& q, std::shared_ptr<CutVolumeRules const> rules)
    : fem::CurlCurlIntegrator(q), rules(std::move(rules)) {
    if (!this->rules) throw std::invalid_argument("CutCurlCurlIntegrator: the cut rules are null.");
}

// The quadrature rule starts empty instead of being copied, because it is refilled for each
// element; only the rules object is shared.
CutCurlCurlIntegrator::CutCurlCurlIntegrator(CutCurlCurlIntegrator const& other)
    : fem::CurlCurlIntegrator(other), rules(other.rules), rule() {}

// The returned pointer refers to this object's own rule, so its contents last only until the next
// call on the same integrator.
fem::IntegrationRule const*
CutCurlCurlIntegrator::GetDefaultIntegrationRule(fem::FiniteElement const& trial,
                                                 fem::FiniteElement const& test,
                                                 fem::ElementTransformation const& T) const {
    FEM_VERIFY(&trial == &test || trial.GetDof() == test.GetDof(),
               "Unexpected trial/test mismatch for CurlCurlIntegrator.");
    // The generator positions the transformation at its own points; it does not change the element.
    rules->getVolumeRule(const_cast<fem::ElementTransformation&>(T), rule);
    return &rule;
}

CutCurlCurlForm::CutCurlCurlForm(std::string name, Marker const& marker,
                                 std::shared_ptr<fem::Coefficient const> coefficient,
                                 std::shared_ptr<CutVolumeRules const> rules)
    : BilinearFormTrait(marker, false), name(std::move(name) + "(Scalar)"),
      coefficient(std::move(coefficient)) {
    if (!this->coefficient) throw std::invalid_argument("CutCurlCurlForm: the coefficient is null.");
    integrator =
        new CutCurlCurlIntegrator(const_cast<fem::Coefficient&>(*this->coefficient), std::move(rules));
}

CutCurlCurlForm::~CutCurlCurlForm() {
    // Null after a hand-over, and deleting null does nothing.
    delete integrator;
}

void CutCurlCurlForm::enableNewtonResidualContribution(bool on) {
    if (!integrator)
        throw std::runtime_error("CutCurlCurlForm::enableNewtonResidualContribution: the form '" + name +
                                 "' has already handed its integrator over.");
    integrator->newtonResidual = on;
}

fem::BilinearFormIntegrator* CutCurlCurlForm::getIntegrator() {
    auto* handed = integrator;
    integrator = nullptr;
    return handed;
}

} // namespace ostrel::Core::WeakForms
