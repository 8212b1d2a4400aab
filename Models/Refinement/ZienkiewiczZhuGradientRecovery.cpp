/*
 * Scores each mesh cell by how far the computed flux is from a smoothed version of itself. The
 * static update checks the dimensions, projects the flux into an H(div) space on the solution's
 * mesh, then integrates the weighted pointwise distance cell by cell, serially. The object around
 * it keeps references and the last result: asking for local errors recomputes, asking for the
 * total only reads what is stored, so the local errors must be requested first.
 */
#include "Models/Refinement/ZienkiewiczZhuGradientRecovery.hpp"

#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Common/Logger.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace {

/// |r(x) − f(x)| / w(x), with r the smoothed flux.
class CffErrorEstimatorEngine : public ostrel::ScalarEngine<CffErrorEstimatorEngine> {
public:
    CffErrorEstimatorEngine(fem::VectorCoefficient& flux, fem::Coefficient& weight,
                            fem::GridFunction const& smoothed)
        : flux(&flux), weight(&weight), smoothed(&smoothed) {}

    // The caller must have set ip in T before. A difference of (3, 4, 0) with weight 2 gives 5 / 2
    // = 2.5; the weight must be nonzero wherever a point falls.
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double r[3] = {0.0, 0.0, 0.0};
        double f[3] = {0.0, 0.0, 0.0};
        fem::Vector rv(r, 3), fv(f, 3);
        smoothed.Eval(rv, T, ip);
        flux->Eval(fv, T, ip);
        double const dx = r[0] - f[0], dy = r[1] - f[1], dz = r[2] - f[2];
        return std::sqrt(dx * dx + dy * dy + dz * dz) / weight->Eval(T, ip);
    }

private:
    fem::VectorCoefficient* flux; // not owned
    fem::Coefficient* weight;     // not owned
    // Mutable because evaluating it is a non-const call made from the const evaluate.
    mutable ostrel::FastVectorGridFunctionCoefficient smoothed;
};

} // namespace

ZienkiewiczZhuGradientRecovery::ZienkiewiczZhuGradientRecovery(fem::FiniteElementSpace const& space_,
                                                               fem::VectorCoefficient const& flux_,
                                                               fem::Coefficient const& weight_)
    : space(space_), flux(flux_), weight(weight_) {}

ZienkiewiczZhuGradientRecovery::~ZienkiewiczZhuGradientRecovery() = default;

// With indicators 3 and 4 the total is 5.
double ZienkiewiczZhuGradientRecovery::GetTotalError() const {
    return localErrors.Size() == 0 ? 0.0 : localErrors.Norml2();
}

// Returns a reference to the member, so the next call overwrites what an earlier caller still
// holds.
const fem::Vector& ZienkiewiczZhuGradientRecovery::GetLocalErrors() {
    updateErrorEstimator(space, flux, weight, localErrors);
    return localErrors;
}

void ZienkiewiczZhuGradientRecovery::updateErrorEstimator(fem::FiniteElementSpace const& space,
                                                          fem::VectorCoefficient const& flux,
                                                          fem::Coefficient const& weight,
                                                          fem::Vector& errors) {
    // The recovery lives on the space's own mesh, so that cells and indicators always correspond.
    fem::Mesh* mesh = space.GetMesh();
    if (mesh->Dimension() != 3 || mesh->SpaceDimension() != 3)
        throw std::invalid_argument(fmt::format("ZienkiewiczZhuGradientRecovery: the mesh has dimension {} "
                                                "in a space of dimension {}, expected 3.",
                                                mesh->Dimension(), mesh->SpaceDimension()));
    if (flux.GetVDim() != 3)
        throw std::invalid_argument(fmt::format(
            "ZienkiewiczZhuGradientRecovery: the flux has {} components, expected 3.", flux.GetVDim()));
    // Only a warning: the work goes on with the highest order for the recovery space and each
    // cell's own order for its rule.
    if (space.IsVariableOrder())
        Logger::log(
            Verbosity::WARNING,
            "ZienkiewiczZhuGradientRecovery::computeErrorEstimator: Variable order is not supported.");

    int const order = space.GetMaxElementOrder();
    FeSpaceHDiv recovery(mesh, order - 1, 3, 1, 0);
    fem::GridFunction smoothed(&recovery);
    auto& fluxCoefficient = const_cast<fem::VectorCoefficient&>(flux);
    auto& weightCoefficient = const_cast<fem::Coefficient&>(weight);
    // Must precede the integration, since the integrand reads these projected values.
    smoothed.ProjectCoefficient(fluxCoefficient, 0);

    CffErrorEstimatorEngine integrand(fluxCoefficient, weightCoefficient, smoothed);
    errors.SetSize(mesh->GetNE());
    errors = 0.0;
    for (int i = 0; i < mesh->GetNE(); ++i) {
        fem::FiniteElement const* fe = space.GetFE(i);
        fem::ElementTransformation* T = mesh->GetElementTransformation(i);
        fem::IntegrationRule const& rule = fem::IntRules.Get(mesh->GetElementGeometry(i), fe->GetOrder() + 1);
        double sum = 0.0;
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            // The flux, the smoothed field and the Jacobian weight are all taken at the
            // transformation's current point, so it is set first.
            T->SetIntPoint(&ip);
            sum += integrand.evaluate(*T, ip) * ip.weight * T->Weight();
        }
        errors(i) = sum;
    }
}
