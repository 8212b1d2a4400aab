/*
 * Evaluates B and H of the transient magnetic model, now and at the previous time step, from its
 * potentials and material engines. Each engine picks its formulation once, in its constructor, and
 * evaluate() recognises the choice by which pointer was filled. With the vector potential, B is a
 * plain curl and the H engine owns a B engine; with the scalar potential, H comes first and the B
 * engine owns an H engine. The current-step engines give zero outside the model's region.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/MagneticFluxFields.hpp"
#include "Core/Mesh/VolumeSide.hpp"

#include "Base/Types/FixedMatrix.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/ImpressedSourceField.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/ContributionProviders.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/ModelAccess.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticMaterialTrait.hpp"

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace access = model_access;

namespace {
// Eval is not a const member, while the engines here are held const; the cast is acceptable only
// for engines that evaluate reentrantly.
template <class C>
C& evaluable(C const& c) {
    return const_cast<C&>(c); // engines evaluate reentrantly
}
} // namespace

// ---- B ---------------------------------------------------------------------------------------------------

CffMagneticFluxDensity::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
    : VectorEngine(3), region(model.getMarker()) {
    // A missing potential is refused here, at construction, so evaluate() can dereference curl
    // without further checks.
    if (access::isVectorPotentialFormulation(model)) {
        curl = std::make_unique<ostrel::FastCurlGridFunctionCoefficient>(
            &access::require(access::vectorPotential(model), "CffMagneticFluxDensity::CffEngine",
                             "the magnetic vector potential", model));
        return;
    }
    // The H engine made here takes its own scalar-potential branch, which builds no B engine. The
    // two classes therefore contain each other one level deep and the construction ends.
    permeability = std::make_shared<CffMagneticPermeability::CffEngine const>(model);
    field = std::make_shared<CffMagneticField::CffEngine const>(model);
    ostrel::require_reentrant(*permeability, "CffGenericCompositeMatrix");
    ostrel::require_reentrant(*field, "CffGenericCompositeMatrix");
    remanence = std::make_unique<CffRemanenceFluxDensity::CffEngine>(model);
}

void CffMagneticFluxDensity::CffEngine::evaluate(fem::Vector& B, fem::ElementTransformation& T,
                                                 fem::IntegrationPoint const& ip) const {
    // Sized before the region test, so a caller gets three components even where the field is
    // zero.
    B.SetSize(3);
    if (!region.contains(ostrel::volumeAttribute(T))) {
        B = 0.0;
        return;
    }
    if (curl) {
        // The curl is mapped with the Jacobian of T, which belongs to the point last set in it.
        T.SetIntPoint(&ip);
        curl->Eval(B, T, ip);
        return;
    }
    // The whole tensor is applied, then Br added: μ = 2·I, H = (1, 0, 0) and Br = (0, 0, 0.5) give
    // B = (2, 0, 0.5).
    FixedMatrix mu;
    evaluable(*permeability).Eval(mu, T, ip);
    FixedVector H;
    evaluable(*field).Eval(H, T, ip);
    FixedVector Br;
    remanence->evaluate(Br, T, ip);
    for (int i = 0; i < 3; ++i)
        B(i) = mu(i, 0) * H(0) + mu(i, 1) * H(1) + mu(i, 2) * H(2) + Br(i);
}

// Builds a new engine on each call and throws when the model is gone.
std::shared_ptr<fem::VectorCoefficient const> CffMagneticFluxDensity::getEngine() const {
    return std::make_shared<CffEngine const>(model.get(getName()));
}

// ---- H ---------------------------------------------------------------------------------------------------

CffMagneticField::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
    : VectorEngine(3), region(model.getMarker()) {
    if (access::isVectorPotentialFormulation(model)) {
        flux = std::make_unique<CffMagneticFluxDensity::CffEngine>(model);
        reluctivity = std::make_unique<CffMagneticReluctivity::CffEngine>(model);
        remanence = std::make_unique<CffRemanenceFluxDensity::CffEngine>(model);
        for (auto const& material : model.getMaterials()) {
            auto const* provider =
                dynamic_cast<MagneticFieldContributionProvider<TimeDomainMagneticModel> const*>(
                    material.get());
            // Materials that provide no contribution, or return null for this model, get no entry,
            // and evaluate() adds nothing for them.
            if (!provider) continue;
            std::shared_ptr<fem::VectorCoefficient const> contribution =
                provider->getMagneticFieldContribution(model);
            if (!contribution) continue;
            ostrel::require_reentrant(*contribution, "CffMagneticField");
            auto const& attributes = material->getAttributes();
            // One coefficient is shared by all attributes of its material.
            for (int k = 0; k < attributes.Size(); ++k)
                contributions[attributes[k]] = contribution;
        }
        return;
    }
    gradient = std::make_unique<ostrel::FastGradientGridFunctionCoefficient>(
        &access::require(access::scalarPotential(model), "CffMagneticField::CffEngine",
                         "the magnetic scalar potential", model));
    // The impressed source fields of the coils (they share their grid functions with the engine).
    for (auto const& source : model.getImpressedSourceFields())
        sources.push_back(source->getCoefficient());
    // Unlike the scalar potential, this one may be absent; the pointer then stays empty and the T
    // term is left out.
    if (fem::GridFunction const* T = access::currentVectorPotential(model))
        currentPotential = std::make_unique<ostrel::FastVectorGridFunctionCoefficient>(T);
}

CffMagneticField::CffEngine::~CffEngine() = default;

void CffMagneticField::CffEngine::evaluate(fem::Vector& H, fem::ElementTransformation& T,
                                           fem::IntegrationPoint const& ip) const {
    H.SetSize(3);
    if (!region.contains(ostrel::volumeAttribute(T))) {
        H = 0.0;
        return;
    }
    FixedVector term;
    if (flux) {
        FixedMatrix nu;
        reluctivity->evaluate(nu, T, ip);
        FixedVector B;
        flux->evaluate(B, T, ip);
        remanence->evaluate(term, T, ip);
        // Br comes off before ν is applied: with ν = 2·I, B = (1.5, 0, 0) and Br = (0.5, 0, 0), H
        // is (2, 0, 0). After this loop term is free to be reused for the contribution.
        for (int i = 0; i < 3; ++i)
            B(i) -= term(i);
        for (int i = 0; i < 3; ++i)
            H(i) = nu(i, 0) * B(0) + nu(i, 1) * B(1) + nu(i, 2) * B(2);
        if (!contributions.empty()) {
            auto const found = contributions.find(ostrel::volumeAttribute(T));
            if (found != contributions.end()) {
                evaluable(*found->second).Eval(term, T, ip);
                H += term;
            }
        }
        return;
    }
    // Set before the gradient, which needs the Jacobian at this point.
    T.SetIntPoint(&ip);
    gradient->Eval(term, T, ip);
    for (int i = 0; i < 3; ++i)
        H(i) = -term(i);
    // The coil fields add to −∇Ω: for ∇Ω = (1, 0, 0), one source of (3, 0, 0) and T = (0.5, 0, 0),
    // H ends as (2.5, 0, 0).
    for (auto const& source : sources) {
        evaluable(*source).Eval(term, T, ip);
        H += term;
    }
    if (currentPotential) {
        currentPotential->Eval(term, T, ip);
        H += term;
    }
}

std::shared_ptr<fem::VectorCoefficient const> CffMagneticField::getEngine() const {
    return std::make_shared<CffEngine const>(model.get(getName()));
}

// ---- B_old, H_old ----------------------------------------------------------------------------------------

CffMagneticFluxDensityOld::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
    : ostrel::FastCurlGridFunctionCoefficient(
          &access::require(access::vectorPotentialOld(model), "CffMagneticFluxDensityOld::CffEngine",
                           "the previous step's magnetic vector potential", model)) {}

std::shared_ptr<fem::VectorCoefficient const> CffMagneticFluxDensityOld::getEngine() const {
    return std::make_shared<CffEngine const>(model.get(getName()));
}

// Both old potentials are mandatory, so a model lacking either is refused before any evaluation.
CffMagneticFieldOld::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
    : VectorEngine(3), currentPotential(&access::require(
                           access::currentVectorPotentialOld(model), "CffMagneticFieldOld::CffEngine",
                           "the previous step's current vector potential (eddy currents)", model)),
      gradient(&access::require(access::scalarPotentialOld(model), "CffMagneticFieldOld::CffEngine",
                                "the previous step's magnetic scalar potential (eddy currents)", model)) {
    // The sources must come from the same time level as the two potentials; the current
    // coefficients would mix two steps in one sum.
    for (auto const& source : model.getImpressedSourceFields())
        sources.push_back(source->getPreviousCoefficient());
}

void CffMagneticFieldOld::CffEngine::evaluate(fem::Vector& H, fem::ElementTransformation& T,
                                              fem::IntegrationPoint const& ip) const {
    H.SetSize(3);
    T.SetIntPoint(&ip);
    FixedVector g;
    evaluable(gradient).Eval(g, T, ip);
    // This writes T_old straight into H, so it has to precede the subtraction and the source
    // terms, which only update H.
    evaluable(currentPotential).Eval(H, T, ip);
    H -= g;
    for (auto const& source : sources) {
        evaluable(*source).Eval(g, T, ip);
        H += g;
    }
}

std::shared_ptr<fem::VectorCoefficient const> CffMagneticFieldOld::getEngine() const {
    return std::make_shared<CffEngine const>(model.get(getName()));
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
