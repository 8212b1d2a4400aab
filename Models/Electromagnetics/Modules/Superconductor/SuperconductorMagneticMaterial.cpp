/*
 * Makes the superconductor material known to the serializer, builds it from parameters or saved
 * properties, answers the model's coefficient queries and adds its forms to the weak-form manager.
 * Both constructors end with a checked volume marker and a conductivity method, which the other
 * methods use without a null check. Registration runs from the magnetic forms to the eddy-current
 * pair and stops between them when the pass is magnetostatic or no unsteady runner is active. The
 * pair splits the tangent into a secant and a correction, so the two must come from the same
 * method, the same field and the same 1/Δt.
 */
#include "Models/Electromagnetics/Modules/Superconductor/SuperconductorMagneticMaterial.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Base/Traits/Validators.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/Modules/Superconductor/ElectricConductivityMethodSuperConductorPowerLaw.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ModelFieldEngines.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <tuple>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace {
// The constant exists for its initialiser, which registers the class during static initialisation,
// so that a saved "ClassName" can be turned back into a material.
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<SuperconductorMagneticMaterial>(SuperconductorMagneticMaterial::factoryKey);

namespace wf = ostrel::Core::WeakForms;
using Flags = WeakFormManager::Flags;
using CurlCurl = wf::GeneralBilinearForm<wf::detail::CurlCurlIntegratorFA, 2, false>;
using VectorMass = wf::GeneralBilinearForm<wf::detail::VectorFEMassIntegratorFA, 0, false>;

template <class C>
void require_operand(std::shared_ptr<C const> const& operand, char const* context) {
    // The null check has to come first, because the next line dereferences the operand.
    if (!operand) throw std::invalid_argument("CffComposite: child coefficient is null.");
    ostrel::require_reentrant(*operand, context);
}

/// c·(A − B) of two 3×3 engines, or c·A without B; per-point scratch on the stack.
class ScaledDifference : public ostrel::MatrixEngine<ScaledDifference> {
public:
    ScaledDifference(std::shared_ptr<fem::MatrixCoefficient const> a,
                     std::shared_ptr<fem::MatrixCoefficient const> b, double c, char const* context)
        : MatrixEngine(3), a(std::move(a)), b(std::move(b)), c(c) {
        // this-> is needed: a plain `a` here is the parameter, which is null since it was moved
        // into the member.
        require_operand(this->a, context);
        // A null b is allowed and selects c·A; only a needs to be present.
        if (this->b) ostrel::require_reentrant(*this->b, context);
    }
    void evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double m0[9], m1[9];
        // M0 and M1 are views of the stack arrays, so the subtraction on m0 below is seen through
        // M0. This holds only for 3×3 operands, which fit the nine entries.
        fem::DenseMatrix M0(m0, 3, 3), M1(m1, 3, 3);
        // Eval is not const in the library while the operands are held as const; the constructor's
        // reentrancy check is what permits calling them this way.
        const_cast<fem::MatrixCoefficient&>(*a).Eval(M0, T, ip);
        if (b) {
            const_cast<fem::MatrixCoefficient&>(*b).Eval(M1, T, ip);
            for (int i = 0; i < 9; ++i)
                m0[i] -= m1[i];
        }
        K.SetSize(3, 3);
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 3; ++i)
                K(i, j) = c * M0(i, j);
    }

private:
    std::shared_ptr<fem::MatrixCoefficient const> a;
    std::shared_ptr<fem::MatrixCoefficient const> b;
    double c;
};

// Gives null both without a simulation and with a runner of another kind; the caller takes either
// to mean that there is no time step to divide by.
UnsteadyRunner const* unsteady_runner() {
    if (!Simulation::hasInstance()) return nullptr;
    return dynamic_cast<UnsteadyRunner const*>(Simulation::getInstance()->getRunner());
}
} // namespace

// The power law is constructed before the body runs, so a bad Ec, Jc or n is reported ahead of a
// marker that is not a volume marker.
SuperconductorMagneticMaterial::SuperconductorMagneticMaterial(std::string const& name, Marker const& marker,
                                                               double Ec, double Jc, double n)
    : SerializableObject(factoryKey),
      conductivity(std::make_shared<ElectricConductivityMethodSuperConductorPowerLaw>(Ec, Jc, n)), name(name),
      marker(marker) {
    Validators::requireVolumeMarker(factoryKey, name, marker);
}

SuperconductorMagneticMaterial::SuperconductorMagneticMaterial(Properties const& properties)
    : SerializableObject(factoryKey) {
    // The name is read first because the marker check and the error below quote it.
    properties.load(name, "Name");
    properties.load(marker, "Marker");
    Validators::requireVolumeMarker(factoryKey, name.getName(), marker);
    Serialization::restoreRequired(properties, conductivity, "ElectricConductivityProperty");
    if (!conductivity)
        throw std::invalid_argument(
            fmt::format("SuperconductorMagneticMaterial '{}': the saved material has no conductivity method "
                        "(\"ElectricConductivityProperty\").",
                        name.getName()));
}

void SuperconductorMagneticMaterial::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
    // The method writes its own nested object, and the restoring constructor looks it up under
    // this same key.
    properties.save("ElectricConductivityProperty", conductivity);
}

std::shared_ptr<fem::MatrixCoefficient const>
SuperconductorMagneticMaterial::getReluctivity(TimeDomainMagneticModel const&) const {
    return std::make_shared<CffConstantMatrix::CffEngine const>(FixedMatrix::Isotropic(nu0));
}

std::shared_ptr<fem::MatrixCoefficient const>
SuperconductorMagneticMaterial::getConductivity(TimeDomainMagneticModel const& model) const {
    // getMethod may hand back different kinds of coefficient depending on the method; asMatrix
    // brings them to the matrix form that the callers expect.
    return ostrel::Common::asMatrix(conductivity->getMethod(model));
}

std::shared_ptr<fem::VectorCoefficient const> SuperconductorMagneticMaterial::getRemanence() const {
    return std::make_shared<CffConstantVector::CffEngine const>(0.0, 0.0, 0.0);
}

std::shared_ptr<fem::Coefficient const>
SuperconductorMagneticMaterial::getStoredEnergy(TimeDomainMagneticModel const& model) const {
    // Both engines read the model and not this object, so H follows the material the model holds
    // for the element.
    return half_dot_product(magnetic_field_engine(model), flux_density_engine(model));
}

void SuperconductorMagneticMaterial::registerWeakForms(TimeDomainMagneticModel const& model,
                                                       WeakFormManager& manager, bool magnetostatic) const {
    if (model.getFormulation() != Common::Formulation::A)
        throw std::runtime_error("SuperconductorMagneticMaterial: the Magnetic (T-Ω) formulation is not "
                                 "supported; use Formulation.A.");
    // Extra integration order for the eddy-current forms alone; it is 1 for the power law. The
    // magnetic forms have constant coefficients and pass 0.
    int const q = conductivity->coefficientOrder();
    auto& field = manager.getField(0);
    field.addForm<CurlCurl>("SuperconductorMagneticMaterial::CurlNuCurl", marker, Flags::NewtonResidual, 0,
                            getReluctivity(model));
    // The curl-curl form vanishes on gradient fields, so this small mass term is what keeps the
    // matrix from being singular where no eddy-current term is added.
    field.addForm<VectorMass>("SuperconductorMagneticMaterial::Regularization", marker, Flags::NewtonResidual,
                              0,
                              std::shared_ptr<fem::Coefficient const>(
                                  std::make_shared<CffConstantScalar::CffEngine const>(regularization)));
    if (magnetostatic) return;
    UnsteadyRunner const* runner = unsteady_runner();
    if (!runner) return;
    // The factor goes into the engines as a plain number, 100 for Δt = 0.01, so a changed step
    // takes effect only when the forms are registered again.
    double const c = 1.0 / runner->getTimeStepSize();
    // The tangent's part beyond the secant: the power law gives b·E Eᵀ directly, and its secant and
    // correction share one evaluation of ∂A/∂t and of the law per point; another method's tangent is
    // reduced by its secant.
    std::shared_ptr<fem::MatrixCoefficient const> scaledSecant, correction;
    if (auto const* powerLaw =
            dynamic_cast<ElectricConductivityMethodSuperConductorPowerLaw const*>(conductivity.get())) {
        std::tie(scaledSecant, correction) = powerLaw->scaledSecantAndCorrection(model, c);
    } else {
        auto secant = getConductivity(model);
        // The same secant engine is subtracted here and scaled below, so the two forms add up to
        // c·dJ/dE.
        correction = std::make_shared<ScaledDifference const>(conductivity->getJacobianMethod(model), secant,
                                                              c, "CffComposite");
        scaledSecant =
            std::make_shared<ScaledDifference const>(secant, nullptr, c, "CffMatrixScalarMultiply");
    }
    field.addForm<VectorMass>("SuperconductorMagneticMaterial::EddyCurrentSecant", marker,
                              Flags::NewtonResidual | Flags::AuxSource, q, std::move(scaledSecant));
    // The delta enters as a plain bilinear form without the residual flag. For n = 25 at |E| = Ec,
    // along E, the secant is about 1e12·c and the delta about −9.6e11·c, which leaves 4e10·c in
    // the matrix; in the residual the delta would change the solution itself.
    auto delta = std::make_shared<VectorMass>(
        WeakFormManager_detail::fullFormName(marker,
                                             "SuperconductorMagneticMaterial::EddyCurrentTangentDelta"),
        marker, q, std::shared_ptr<fem::MatrixCoefficient const>(std::move(correction)));
    field.addBilinearForm(marker, std::move(delta), WeakFormManager::FormType::Bilinear);
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
