/*
 * Builds the face terms of a discontinuous Galerkin scalar transport model: interior-penalty
 * diffusion, upwind advection, outflow, inflow loads and surface sources. Diffusion and advection
 * each take one of two routes. If the model's region covers the mesh, a ready-made form is added
 * by type; otherwise the integrator is wrapped in a RegionFaceIntegrator and handed to field 0
 * inside a FaceForm. Integrators are built from references to coefficients, so the wrapper forms
 * also carry shared pointers that keep those coefficients alive.
 */
#include "Models/PassiveScalar/PassiveScalarForms.hpp"
#include "Core/Mesh/VolumeSide.hpp"

#include "Core/Weakforms/GeneralForms.hpp"
#include "Fem/fem/bilininteg_dg.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/lininteg_transport.hpp"
#include "Fem/fem/lininteg_h1.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/PassiveScalar/PassiveScalarModel.hpp"
#include "Models/PassiveScalar/materials/PassiveScalarMaterial.hpp"

#include <algorithm>
#include <stdexcept>

namespace ostrel::Models::PassiveScalar {

namespace {
using namespace ostrel::Core::WeakForms;
using WeakFormManager_detail::fullFormName;

using DGDiffusionForm = GeneralBilinearForm<fem::DGDiffusionIntegrator, 0, true>;
using TraceForm = GeneralBilinearForm<fem::DGTraceIntegrator, 1, true>;
using DiffusionIntegrator = forms_detail::OrderedIntegrator<fem::DGDiffusionIntegrator, 0>;
using TraceIntegrator = forms_detail::OrderedIntegrator<fem::DGTraceIntegrator, 1>;

// Order 0 needs no offset, and any other order gives 1. That includes the negative value for an
// unknown order: 0 gives 0, while 2 and -1 both give 1.
int offsetOf(int order) {
    return order == 0 ? 0 : 1;
}
} // namespace

// Flattens the parts into a table indexed by attribute, so evaluation needs one lookup. With parts
// {1, 3} and {3}, the first gives [-1, 0, -1, 0] and the second overwrites entry 3, leaving [-1,
// 0, -1, 1]. The order of the parts therefore decides who wins a shared attribute.
ElementwiseVelocity::ElementwiseVelocity(std::vector<Part> parts, int dimension) : VectorEngine(dimension) {
    for (auto& [attributes, engine] : parts) {
        if (!engine)
            throw std::invalid_argument("PassiveScalar: an advection condition gave no velocity engine.");
        ostrel::require_reentrant(*engine, "PassiveScalar velocity");
        // Taken before the push, so it is the position the engine is about to occupy.
        int const index = static_cast<int>(engines.size());
        engines.push_back(std::move(engine));
        for (int k = 0; k < attributes.Size(); ++k) {
            int const a = attributes[k];
            // A negative attribute would turn into a huge index when cast to size_t.
            if (a < 0) continue;
            if (static_cast<std::size_t>(a) >= table.size())
                table.resize(static_cast<std::size_t>(a) + 1, -1);
            table[static_cast<std::size_t>(a)] = index;
        }
    }
}

void ElementwiseVelocity::evaluate(fem::Vector& V, fem::ElementTransformation& T,
                                   fem::IntegrationPoint const& ip) const {
    // The size must be set first, because assigning 0.0 below fills only the entries the vector
    // already has.
    V.SetSize(vdim);
    int const a = ostrel::volumeAttribute(T);
    // Attributes past the end of the table were named by no condition and count as unclaimed, like
    // the -1 entries inside it.
    int const index =
        a >= 0 && static_cast<std::size_t>(a) < table.size() ? table[static_cast<std::size_t>(a)] : -1;
    if (index < 0) {
        V = 0.0;
        return;
    }
    const_cast<fem::VectorCoefficient&>(*engines[static_cast<std::size_t>(index)]).Eval(V, T, ip);
}

// The highest order among the engines, since any of them may be met on some element. One unknown
// order makes the whole unknown: 1 and 2 give 2, 1 and -1 give -1. Without engines the field is
// zero everywhere and the order is 0.
int ElementwiseVelocity::coefficientOrder() const {
    int order = 0;
    for (auto const& engine : engines) {
        int const own = ostrel::coefficientOrderOf(*engine);
        if (own < 0) return -1;
        order = std::max(order, own);
    }
    return order;
}

// Adds -(q·n) w φφᵀ at each quadrature point where the flow leaves the element on the given side.
// With q·n = 2 and weight 0.5 the factor is -1; with q·n = -2 the point adds nothing. No separate
// surface Jacobian is multiplied in, so the length of the normal has to carry it.
void OutflowTerm::assemble(fem::FiniteElement const& el, fem::FaceElementTransformations& Tr, int side,
                           fem::DenseMatrix& block) const {
    int const nd = el.GetDof();
    block.SetSize(nd);
    block = 0.0;
    fem::ElementTransformation& Te = side == 1 ? *Tr.Elem1 : *Tr.Elem2;
    // The degree covers the product of two shape functions and the geometry weight; the velocity's
    // own degree is not added.
    fem::IntegrationRule const& ir = fem::IntRules.Get(Tr.GetGeometryType(), 2 * el.GetOrder() + Te.OrderW());
    fem::Vector nor, q(velocity->GetVDim()), shape(nd);
    for (int k = 0; k < ir.GetNPoints(); ++k) {
        fem::IntegrationPoint const& ip = ir.IntPoint(k);
        // Sets the point on the face and both neighbours, so it must precede the normal, the
        // velocity and the shape functions, which are evaluated at the current point.
        Tr.SetAllIntPoints(&ip);
        fem::IntegrationPoint const& eip = side == 1 ? Tr.GetElement1IntPoint() : Tr.GetElement2IntPoint();
        fem::dg_detail::CalcFaceNormal(Tr, nor);
        // The face normal points out of element 1, so it is flipped to point out of element 2 when
        // that is the inside element.
        if (side == 2) nor.Neg();
        const_cast<fem::VectorCoefficient&>(*velocity).Eval(q, Te, eip);
        double un = 0.0;
        for (int d = 0; d < nor.Size() && d < q.Size(); ++d)
            un += q(d) * nor(d);
        if (un <= 0.0) continue;
        el.CalcPhysShape(Te, shape);
        fem::AddMult_a_VVt(-un * ip.weight, shape, block);
    }
}

// The integrator can be handed out only once: getIntegrator releases it, and a later call returns
// null. The pointers in keep stay with the form, so the form must live as long as the integrator
// is in use unless something else holds the coefficients.
FaceForm::FaceForm(std::string name, Marker const& marker,
                   std::unique_ptr<fem::BilinearFormIntegrator> integrator,
                   std::vector<std::shared_ptr<void const>> keep)
    : BilinearFormTrait(marker, true), name(std::move(name)), integrator(std::move(integrator)),
      keep(std::move(keep)) {}

// Switching the contribution off is accepted silently, as it is never on; only a request to switch
// it on throws.
void FaceForm::enableNewtonResidualContribution(bool on) {
    if (on)
        throw std::logic_error(
            "FaceForm: the passive-scalar face forms have no Newton-residual contribution.");
}

FaceLoad::FaceLoad(std::string name, Marker const& marker,
                   std::unique_ptr<fem::LinearFormIntegrator> integrator,
                   std::vector<std::shared_ptr<void const>> keep)
    : LinearFormTrait(marker, true), name(std::move(name)), integrator(std::move(integrator)),
      keep(std::move(keep)) {}

void addInteriorDiffusion(WeakFormManager& forms, PassiveScalarModel const& model, fem::Mesh const& mesh) {
    std::string const name = "PassiveScalarMaterial::DGDiffusion";
    auto const minusD = scaled(std::make_shared<CffDiffusivity::CffEngine const>(model), -1.0);
    Marker const& region = model.getMarker();
    AttributeRegion inside(region, mesh);
    if (inside.coversMesh()) {
        forms.addForm<DGDiffusionForm>(name, region, minusD, model.sigma, model.kappa);
        return;
    }
    auto inner =
        std::make_unique<DiffusionIntegrator>(offsetOf(ostrel::coefficientOrderOf(*minusD)),
                                              forms_detail::mutableRef(minusD), model.sigma, model.kappa);
    auto integrator = std::make_unique<RegionFaceIntegrator>(std::move(inner), std::move(inside));
    // Listing minusD here keeps the scaled coefficient alive after this function's own pointer is
    // gone. The form name has the same base as on the whole-mesh route.
    forms.getField(0).addBilinearForm(
        region,
        std::make_shared<FaceForm>(fullFormName(region, name) + "(Scalar)", region, std::move(integrator),
                                   std::vector<std::shared_ptr<void const>>{minusD}),
        WeakFormManager::FormType::Bilinear);
}

void addAdvectionTraces(WeakFormManager& forms, PassiveScalarModel const& model, fem::Mesh const& mesh) {
    auto const velocity = model.makeVelocity();
    // A model that yields no velocity gets no advection forms at all.
    if (!velocity) return;
    Marker const& region = model.getMarker();
    Marker const boundary(Where::Boundary, true);
    std::string const interiorName = "PassiveScalarAdvectionCondition::AdvectionDG";
    std::string const outflowName = "PassiveScalarAdvectionCondition::Outflow";
    AttributeRegion inside(region, mesh);
    if (inside.coversMesh()) {
        forms.addForm<TraceForm>(interiorName, region, velocity, -1.0);
        if (mesh.GetNBE() > 0) forms.addForm<TraceForm>(outflowName, boundary, velocity, -1.0);
        return;
    }
    int const offset = offsetOf(ostrel::coefficientOrderOf(*velocity));
    // The region is copied here because the boundary form below still needs it. The one-sided
    // outflow term serves faces where the region ends against other elements of the mesh, which
    // the boundary form does not visit.
    auto interior = std::make_unique<RegionFaceIntegrator>(
        std::make_unique<TraceIntegrator>(offset, forms_detail::mutableRef(velocity), -1.0), inside,
        std::make_shared<OutflowTerm const>(velocity));
    forms.getField(0).addBilinearForm(
        region,
        std::make_shared<FaceForm>(fullFormName(region, interiorName) + "(Vector)", region,
                                   std::move(interior), std::vector<std::shared_ptr<void const>>{velocity}),
        WeakFormManager::FormType::Bilinear);
    if (mesh.GetNBE() == 0) return;
    // The marker selects the whole boundary, so it is the region passed here that confines the
    // term to the model's own faces.
    auto outflow = std::make_unique<RegionFaceIntegrator>(
        std::make_unique<TraceIntegrator>(offset, forms_detail::mutableRef(velocity), -1.0),
        std::move(inside));
    forms.getField(0).addBilinearForm(
        boundary,
        std::make_shared<FaceForm>(fullFormName(boundary, outflowName) + "(Vector)", boundary,
                                   std::move(outflow), std::vector<std::shared_ptr<void const>>{velocity}),
        WeakFormManager::FormType::Bilinear);
}

void addInflowLoad(WeakFormManager& forms, std::string const& name, Marker const& marker,
                   std::shared_ptr<fem::Coefficient const> value,
                   std::shared_ptr<fem::VectorCoefficient const> velocity) {
    auto integrator = std::make_unique<fem::DGInflowLFIntegrator>(forms_detail::mutableRef(value),
                                                                  forms_detail::mutableRef(velocity));
    // Both the prescribed value and the velocity are kept, since the integrator refers to the two
    // of them.
    forms.getField(0).addLinearForm(
        marker,
        std::make_shared<FaceLoad>(fullFormName(marker, name) + "(Scalar)", marker, std::move(integrator),
                                   std::vector<std::shared_ptr<void const>>{value, velocity}));
}

void addSurfaceSource(WeakFormManager& forms, std::string const& name, Marker const& marker,
                      std::shared_ptr<fem::Coefficient const> source) {
    auto integrator = std::make_unique<fem::BoundaryLFIntegrator>(forms_detail::mutableRef(source));
    forms.getField(0).addLinearForm(
        marker,
        std::make_shared<FaceLoad>(fullFormName(marker, name) + "(Scalar)", marker, std::move(integrator),
                                   std::vector<std::shared_ptr<void const>>{source}));
}

} // namespace ostrel::Models::PassiveScalar
