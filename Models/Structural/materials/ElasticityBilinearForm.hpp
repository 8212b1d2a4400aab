#pragma once
// The isotropic linear-elasticity form a(u, v) = ∫ λ (div u)(div v) + 2μ ε(u):ε(v) on a vector H1
// space of three components, on the Lamé parameters λ and μ as scalar coefficients. The library's
// elasticity integrator assembles it; the matrix-free path reads (λ, μ) packed into one 3×3 matrix
// coefficient, diag(λ, μ, 0).
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/WeakForm.hpp"
#include "Fem/fem/bilininteg.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::Core::WeakForms {

/// (λ, μ) as diag(λ, μ, 0): the matrix slot the matrix-free elasticity kernel reads.
class LamePackedCoefficient : public ostrel::MatrixEngine<LamePackedCoefficient> {
public:
    LamePackedCoefficient(std::shared_ptr<fem::Coefficient const> lambda,
                          std::shared_ptr<fem::Coefficient const> mu);
    void evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

private:
    std::shared_ptr<fem::Coefficient const> lambda;
    std::shared_ptr<fem::Coefficient const> mu;
};

class ElasticityBilinearForm : public BilinearFormTrait {
public:
    /// The library's integrator on the general forms' quadrature rule.
    using Integrator = forms_detail::OrderedIntegrator<fem::ElasticityIntegrator, 2>;

    /// Refuses a null λ or μ (after the assertion message).
    ElasticityBilinearForm(std::string name, Marker const& marker,
                           std::shared_ptr<fem::Coefficient const> lambda,
                           std::shared_ptr<fem::Coefficient const> mu);
    ~ElasticityBilinearForm() override;

    std::string_view getName() const override { return name; }
    /// Must be called before getIntegrator hands the integrator over.
    void enableNewtonResidualContribution(bool on) override;
    /// Hands the integrator over once; null afterwards.
    fem::BilinearFormIntegrator* getIntegrator() override { return integrator.release(); }
    /// Kind Elasticity with the packed coefficient.
    std::optional<CeedFormSpec> getCeedFormSpec() const override;
    int getCoefficientOrder() const { return coefficientOrder; }
    LamePackedCoefficient const& getPackedCoefficient() const { return *packed; }

private:
    std::string name;
    std::shared_ptr<fem::Coefficient const> lambda;
    std::shared_ptr<fem::Coefficient const> mu;
    std::unique_ptr<Integrator> integrator;
    std::unique_ptr<LamePackedCoefficient> packed;
    int coefficientOrder = 1;
    bool newtonResidual = false;
};

} // namespace ostrel::Core::WeakForms
