/*
 * Turns the materials' properties into engines that answer for any element of the mesh, and
 * combines them into derived quantities. The permeability, reluctivity and remanence constructors
 * only tell build() how to query one material and what to use where there is no answer. Relative
 * permeability and remanent magnetisation combine those engines point by point. The regularisation
 * coefficient keeps its own attribute map instead, and the regularisation current multiplies it
 * with the vector potential.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/MagneticMaterialFields.hpp"
#include "Core/Mesh/VolumeSide.hpp"

#include "Base/Types/FixedMatrix.hpp"
#include "Models/Electromagnetics/Common/MagneticConstants.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticMaterialTrait.hpp"

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace {

/// μ = ν⁻¹ of a material that states only its reluctivity.
class InverseMatrix : public ostrel::MatrixEngine<InverseMatrix>, public ostrel::CoefficientOrderTrait {
public:
    // The matrix must not be null. The check goes through this->matrix because the parameter of
    // the same name has already been moved from.
    explicit InverseMatrix(std::shared_ptr<fem::MatrixCoefficient const> matrix)
        : MatrixEngine(3), matrix(std::move(matrix)) {
        ostrel::require_reentrant(*this->matrix, "CffMagneticPermeability");
    }
    // Inverts the full tensor at the point, so ν must be invertible there: ν = diag(2, 4, 5) gives
    // μ = diag(0.5, 0.25, 0.2).
    void evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        FixedMatrix m;
        const_cast<fem::MatrixCoefficient&>(*matrix).Eval(m, T, ip);
        invert(m);
        K = m;
    }
    /// Exact only for piecewise-constant tensors.
    int coefficientOrder() const override { return ostrel::coefficientOrderOf(*matrix) == 0 ? 0 : -1; }

private:
    std::shared_ptr<fem::MatrixCoefficient const> matrix;
};

} // namespace

// ---- μ, ν ------------------------------------------------------------------------------------------------

CffMagneticPermeability::CffEngine::CffEngine(TimeDomainMagneticModel const& model) {
    build(
        model,
        [&model](TimeDomainMagneticMaterialTrait const& material)
            -> std::shared_ptr<fem::MatrixCoefficient const> {
            // A stated μ is preferred, which avoids an inversion; ν is asked for only when there
            // is none. When both are null, build() puts in the NaN engine.
            if (auto mu = material.getPermeability()) return mu;
            if (auto nu = material.getReluctivity(model)) return std::make_shared<InverseMatrix const>(nu);
            return nullptr;
        },
        Unclaimed::NaN);
}

CffMagneticReluctivity::CffEngine::CffEngine(TimeDomainMagneticModel const& model) {
    build(
        model,
        [&model](TimeDomainMagneticMaterialTrait const& material) { return material.getReluctivity(model); },
        Unclaimed::NaN);
}

// ---- μr --------------------------------------------------------------------------------------------------

CffRelativeMagneticPermeability::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
    : reluctivity(model), region(model.getMarker()) {}

// Takes the reciprocal of the mean diagonal reluctivity, relative to mu0; off-diagonal terms do
// not enter. For relative permeabilities 1, 1 and 4 along the axes, the mean of 1, 1 and 0.25 is
// 0.75 and the result is about 1.33, not the arithmetic mean 2.
double CffRelativeMagneticPermeability::CffEngine::evaluate(fem::ElementTransformation& T,
                                                            fem::IntegrationPoint const& ip) const {
    // Returns before ν is read, since ν is NaN on an attribute that no material claims.
    if (!region.contains(ostrel::volumeAttribute(T))) return 0.0;
    FixedMatrix nu;
    reluctivity.evaluate(nu, T, ip);
    return 1.0 / ((nu(0, 0) + nu(1, 1) + nu(2, 2)) * 0.3333333333333333) / mu0;
}

std::shared_ptr<fem::Coefficient const> CffRelativeMagneticPermeability::getEngine() const {
    return std::make_shared<CffEngine const>(model.get(getName()));
}

// ---- Br, ν·Br --------------------------------------------------------------------------------------------

CffRemanenceFluxDensity::CffEngine::CffEngine(TimeDomainMagneticModel const& model) {
    // A material that returns no remanence counts as zero, so sums with Br need no special case.
    build(
        model, [](TimeDomainMagneticMaterialTrait const& material) { return material.getRemanence(); },
        Unclaimed::Zero);
}

std::shared_ptr<fem::VectorCoefficient const> CffRemanenceFluxDensity::getEngine() const {
    return std::make_shared<CffEngine const>(model.get(getName()));
}

void CffRemanentMagnetization::CffEngine::evaluate(fem::Vector& M, fem::ElementTransformation& T,
                                                   fem::IntegrationPoint const& ip) const {
    FixedMatrix nu;
    reluctivity.evaluate(nu, T, ip);
    FixedVector Br;
    remanence.evaluate(Br, T, ip);
    M.SetSize(3);
    for (int i = 0; i < 3; ++i)
        M(i) = nu(i, 0) * Br(0) + nu(i, 1) * Br(1) + nu(i, 2) * Br(2);
}

// ---- κ, −κA ----------------------------------------------------------------------------------------------

CffRegularizationCoefficient::CffEngine::CffEngine(TimeDomainMagneticModel const& model) {
    // Leaves the map empty, which makes evaluate() return zero and the order stay 0.
    if (!model.getAddRegularization()) return;
    for (auto const& material : model.getMaterials()) {
        // Only general materials regularise their region; other kinds add nothing.
        auto const* general = dynamic_cast<TimeDomainMagneticGeneralMaterial const*>(material.get());
        if (!general) continue;
        // The coefficient must not be null here, as it is dereferenced at once. Where two general
        // materials claim one attribute, the later one wins.
        std::shared_ptr<fem::Coefficient const> kappa = general->getRegularization(model);
        ostrel::require_reentrant(*kappa, "CffRegularizationCoefficient");
        auto const& attributes = material->getAttributes();
        for (int k = 0; k < attributes.Size(); ++k)
            byAttribute[attributes[k]] = kappa;
    }
}

// Looks up the volume's attribute, because the map is keyed by the materials' attributes; one
// without an entry yields zero.
double CffRegularizationCoefficient::CffEngine::evaluate(fem::ElementTransformation& T,
                                                         fem::IntegrationPoint const& ip) const {
    if (byAttribute.empty()) return 0.0;
    auto const found = byAttribute.find(ostrel::volumeAttribute(T));
    if (found == byAttribute.end()) return 0.0;
    return const_cast<fem::Coefficient&>(*found->second).Eval(T, ip);
}

// Starts at 0, the order of the constant zero used where there is no entry. Orders 0 and 2 give 2,
// while a single open order makes the whole −1.
int CffRegularizationCoefficient::CffEngine::coefficientOrder() const {
    int order = 0;
    for (auto const& [attribute, kappa] : byAttribute)
        order = sumOrder(order, ostrel::coefficientOrderOf(*kappa));
    return order;
}

std::shared_ptr<fem::Coefficient const> CffRegularizationCoefficient::getEngine() const {
    return std::make_shared<CffEngine const>(model.get(getName()));
}

// The order is computed from the two engines, so both members must be declared before it. A
// potential of order 2 with a constant κ gives 2.
CffRegularizationElectricCurrentDensity::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
    : VectorEngine(3), potential(model), coefficient(model),
      order(productOrder(potential.coefficientOrder(), coefficient.coefficientOrder())) {}

void CffRegularizationElectricCurrentDensity::CffEngine::evaluate(fem::Vector& J,
                                                                  fem::ElementTransformation& T,
                                                                  fem::IntegrationPoint const& ip) const {
    double const kappa = coefficient.evaluate(T, ip);
    J.SetSize(3);
    const_cast<CffMagneticVectorPotential::CffEngine&>(potential).Eval(J, T, ip);
    // The potential was written into J and is scaled in place: A = (2, 0, 0) with κ = 3 becomes
    // (−6, 0, 0).
    J *= -kappa;
}

std::shared_ptr<fem::VectorCoefficient const> CffRegularizationElectricCurrentDensity::getEngine() const {
    return std::make_shared<CffEngine const>(model.get(getName()));
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
