#pragma once
// The forms the passive-scalar model adds itself, and the pieces its materials and conditions share:
// the element-wise velocity of the advection conditions, the face forms restricted to the model's
// region, the outflow where the region ends, the inflow load of prescribed values and the surface
// source on boundary faces.
#include "Core/Weakforms/RegionFaceIntegrator.hpp"
#include "Core/Weakforms/WeakForm.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::Models::PassiveScalar {

class PassiveScalarModel;

/// Per element the velocity of the advection condition that claims its attribute (the last one
/// listed when two do), 0 on elements no condition claims.
class ElementwiseVelocity : public ostrel::VectorEngine<ElementwiseVelocity>,
                            public ostrel::CoefficientOrderTrait {
public:
    using Part = std::pair<fem::Array<int>, std::shared_ptr<fem::VectorCoefficient const>>;
    ElementwiseVelocity(std::vector<Part> parts, int dimension);
    void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;
    int coefficientOrder() const override;

private:
    std::vector<std::shared_ptr<fem::VectorCoefficient const>> engines;
    std::vector<int> table; // attribute → engine index, −1 for none
};

/// −max(q·n, 0) c v on the inside element of a face where the region ends.
class OutflowTerm : public ostrel::Core::WeakForms::OneSidedFaceTerm {
public:
    explicit OutflowTerm(std::shared_ptr<fem::VectorCoefficient const> velocity)
        : velocity(std::move(velocity)) {}
    void assemble(fem::FiniteElement const& el, fem::FaceElementTransformations& Tr, int side,
                  fem::DenseMatrix& block) const override;

private:
    std::shared_ptr<fem::VectorCoefficient const> velocity;
};

/// A bilinear face form around a ready integrator; it keeps the coefficients the integrator reads.
class FaceForm : public BilinearFormTrait {
public:
    FaceForm(std::string name, Marker const& marker, std::unique_ptr<fem::BilinearFormIntegrator> integrator,
             std::vector<std::shared_ptr<void const>> keep);
    std::string_view getName() const override { return name; }
    fem::BilinearFormIntegrator* getIntegrator() override { return integrator.release(); }
    void enableNewtonResidualContribution(bool on) override;

private:
    std::string name;
    std::unique_ptr<fem::BilinearFormIntegrator> integrator;
    std::vector<std::shared_ptr<void const>> keep;
};

/// A linear face form around a ready integrator; it keeps the coefficients the integrator reads.
class FaceLoad : public LinearFormTrait {
public:
    FaceLoad(std::string name, Marker const& marker, std::unique_ptr<fem::LinearFormIntegrator> integrator,
             std::vector<std::shared_ptr<void const>> keep);
    std::string_view getName() const override { return name; }
    fem::LinearFormIntegrator* getIntegrator() override { return integrator.release(); }

private:
    std::string name;
    std::unique_ptr<fem::LinearFormIntegrator> integrator;
    std::vector<std::shared_ptr<void const>> keep;
};

/// The interior-penalty face terms with −D element-wise on the interior faces of the region,
/// "PassiveScalarMaterial::DGDiffusion".
void addInteriorDiffusion(WeakFormManager& forms, PassiveScalarModel const& model, fem::Mesh const& mesh);
/// The upwind trace on the interior faces of the region with the outflow where it ends inside the
/// mesh ("PassiveScalarAdvectionCondition::AdvectionDG"), and the outflow on its boundary faces
/// ("PassiveScalarAdvectionCondition::Outflow").
void addAdvectionTraces(WeakFormManager& forms, PassiveScalarModel const& model, fem::Mesh const& mesh);
/// ⟨max(−q·n, 0) u, v⟩ on the boundary faces of the marker.
void addInflowLoad(WeakFormManager& forms, std::string const& name, Marker const& marker,
                   std::shared_ptr<fem::Coefficient const> value,
                   std::shared_ptr<fem::VectorCoefficient const> velocity);
/// ∫ s v on the boundary faces of the marker.
void addSurfaceSource(WeakFormManager& forms, std::string const& name, Marker const& marker,
                      std::shared_ptr<fem::Coefficient const> source);

} // namespace ostrel::Models::PassiveScalar
