#pragma once
// Integrators over the part {φ > 0} of each element, with the quadrature of CutVolumeRules.
//
// CutCurlCurlIntegrator: ∫_{φ>0} Q curl u · curl v, the library's curl-curl element matrix on the cut
// rule of the element (no points, no contribution, where φ < 0 throughout). Each integrator object,
// copies included, refills a rule of its own per element; the rules object may be shared between
// copies on several threads.
#include "Core/Weakforms/CutVolumeRules.hpp"
#include "Core/Weakforms/WeakForm.hpp"
#include "Fem/fem/bilininteg_vecfe.hpp"

#include <memory>
#include <string>

namespace ostrel::Core::WeakForms {

class CutCurlCurlIntegrator : public fem::CurlCurlIntegrator {
public:
    /// A null rules object is refused.
    CutCurlCurlIntegrator(fem::Coefficient& q, std::shared_ptr<CutVolumeRules const> rules);
    CutCurlCurlIntegrator(CutCurlCurlIntegrator const& other);

    fem::IntegrationRule const* GetDefaultIntegrationRule(fem::FiniteElement const& trial,
                                                          fem::FiniteElement const& test,
                                                          fem::ElementTransformation const& T) const override;

private:
    std::shared_ptr<CutVolumeRules const> rules;
    mutable fem::IntegrationRule rule; // this object's, refilled per element
};

/// The form of a CutCurlCurlIntegrator with a scalar coefficient (name given in full; "(Scalar)" is
/// appended as the general forms do). It has no matrix-free description.
class CutCurlCurlForm : public BilinearFormTrait {
public:
    CutCurlCurlForm(std::string name, Marker const& marker,
                    std::shared_ptr<fem::Coefficient const> coefficient,
                    std::shared_ptr<CutVolumeRules const> rules);
    ~CutCurlCurlForm() override;

    std::string_view getName() const override { return name; }
    void enableNewtonResidualContribution(bool on) override;
    fem::BilinearFormIntegrator* getIntegrator() override;
    std::shared_ptr<fem::Coefficient const> const& getCoefficient() const { return coefficient; }

private:
    std::string name;
    std::shared_ptr<fem::Coefficient const> coefficient;
    CutCurlCurlIntegrator* integrator = nullptr;
};

} // namespace ostrel::Core::WeakForms
