/*
 * Builds the g·ν0 curl-curl term of an air gap on boundary faces twice: as a matrix, and as the
 * negated product with the present potential. Each form first wraps the gap length in an engine
 * that checks and scales it, then creates an integrator that borrows a raw pointer to that engine,
 * so the form must stay alive while its integrator is in use. Both integrators share the
 * quadrature rule and the curl shapes of the element owning the face, which keeps the residual
 * consistent with the matrix. An integrator belongs to its form until getIntegrator() hands it
 * over.
 */
#include "Models/Electromagnetics/Modules/AirGap/weakforms/VirtualAirGapForms.hpp"

#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/general/error.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace ostrel::Electromagnetics::TimeDomainMagnetic::VirtualAirGapForms {

namespace {

// The gap length is checked at every evaluation rather than once at construction, because it may
// vary from point to point along the face.
class GapReluctance : public ostrel::ScalarEngine<GapReluctance> {
public:
    GapReluctance(std::shared_ptr<fem::Coefficient const> gap, std::string owner)
        : gap(std::move(gap)), owner(std::move(owner)) {
        // The parameter has the member's name and is already moved from, so the test has to go
        // through this->; a bare gap would be null here even for a valid argument.
        if (!this->gap) throw std::invalid_argument("CffComposite: child coefficient is null.");
        ostrel::require_reentrant(*this->gap, "CffComposite");
    }
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        // Eval is not const in the library while the child is held as const, hence the cast; the
        // constructor has already insisted on a reentrant child.
        double const g = const_cast<fem::Coefficient&>(*gap).Eval(T, ip);
        // Written as a negated test so that NaN, which fails every comparison, is refused too.
        // Positive infinity passes g >= 0 and is caught by isfinite; g = 0 is accepted and
        // contributes nothing.
        if (!(g >= 0.0 && std::isfinite(g)))
            throw std::runtime_error(
                fmt::format("{}: the gap length must be a finite length of at least 0 m, got {}.", owner, g));
        // For a gap of 1 mm, 0.001 · 795774.715 gives about 795.77.
        return g * nu0;
    }

private:
    std::shared_ptr<fem::Coefficient const> gap;
    std::string owner;
};

/// The rule of the face: the integrator's own, else the library's of order 2p for the face geometry.
fem::IntegrationRule const& face_rule(fem::IntegrationRule const* own, fem::FiniteElement const& el,
                                      fem::FaceElementTransformations& T) {
    if (own) return *own;
    // An element of order 2, for example, gets a rule of order 4.
    return fem::IntRules.Get(T.GetGeometryType(), 2 * el.GetOrder());
}

class VirtualAirGapVolumeCurlIntegrator : public fem::BilinearFormIntegrator {
public:
    explicit VirtualAirGapVolumeCurlIntegrator(fem::Coefficient const* Q) : Q(Q) {}

    void AssembleElementMatrix(fem::FiniteElement const&, fem::ElementTransformation&,
                               fem::DenseMatrix&) override {
        FEM_ABORT("VirtualAirGapVolumeCurlIntegrator: AssembleElementMatrix is not supported; this is a "
                  "boundary-face integrator (AddBdrFaceIntegrator).");
    }

    // Only the first element contributes, since a boundary face has a single neighbour; the matrix
    // is therefore n×n over the dofs of el1 and the second element is ignored.
    void AssembleFaceMatrix(fem::FiniteElement const& el1, fem::FiniteElement const&,
                            fem::FaceElementTransformations& T, fem::DenseMatrix& elmat) override {
        int const n = el1.GetDof();
        elmat.SetSize(n, n);
        // The loop below only adds to elmat, so it has to start from zero.
        elmat = 0.0;
        fem::DenseMatrix C(n, 3);
        fem::IntegrationRule const& rule = face_rule(IntRule, el1, T);
        for (int k = 0; k < rule.GetNPoints(); ++k) {
            fem::IntegrationPoint const& ip = rule.IntPoint(k);
            // This must precede the curl shapes, the coefficient and the weight: it places the
            // point both on the face and in the adjoining element, and the shapes are taken at the
            // element's copy.
            T.SetAllIntPoints(&ip);
            el1.CalcPhysCurlShape(*T.Elem1, C);
            double const c = const_cast<fem::Coefficient&>(*Q).Eval(T, ip);
            // Row i of C is the curl of shape function i, so entry (i, j) of C·Cᵀ is the dot
            // product of two curls, and the sum stays symmetric.
            fem::AddMult_a_AAt(c * ip.weight * T.Weight(), C, elmat);
        }
    }

private:
    fem::Coefficient const* Q; // kept alive by the form
};

/// −∫ g·ν0 (∇×A)·(∇×v) over a boundary face, A the potential at assembly time.
class VirtualAirGapResidualIntegrator : public fem::LinearFormIntegrator {
public:
    VirtualAirGapResidualIntegrator(fem::Coefficient const* Q, fem::GridFunction const& A) : Q(Q), A(A) {}

    void AssembleRHSElementVect(fem::FiniteElement const&, fem::ElementTransformation&,
                                fem::Vector&) override {
        FEM_ABORT("VirtualAirGapResidualIntegrator: element assembly is not supported; this is a "
                  "boundary-face integrator (AddBdrFaceIntegrator).");
    }

    void AssembleRHSElementVect(fem::FiniteElement const& el, fem::FaceElementTransformations& T,
                                fem::Vector& elvect) override {
        int const n = el.GetDof();
        elvect.SetSize(n);
        elvect = 0.0;
        fem::DenseMatrix C(n, 3);
        double curlData[3];
        // Wraps the stack array, so no heap memory is needed for the curl; its size must stay 3.
        fem::Vector curl(curlData, 3);
        fem::IntegrationRule const& rule = face_rule(IntRule, el, T);
        for (int k = 0; k < rule.GetNPoints(); ++k) {
            fem::IntegrationPoint const& ip = rule.IntPoint(k);
            T.SetAllIntPoints(&ip);
            el.CalcPhysCurlShape(*T.Elem1, C);
            // The potential is read at each assembly, so a new assembly follows the current Newton
            // iterate without rebuilding the integrator.
            A.GetCurl(*T.Elem1, curl);
            double const c = const_cast<fem::Coefficient&>(*Q).Eval(T, ip);
            // Adds −c·w·(∇×v_i)·(∇×A) to entry i, the same weighting as in the matrix but with the
            // opposite sign.
            C.AddMult_a(-c * ip.weight * T.Weight(), curl, elvect);
        }
    }

private:
    fem::Coefficient const* Q; // kept alive by the form
    // Held by reference and not owned; the grid function must outlive the integrator as well as
    // the form.
    fem::GridFunction const& A;
};

} // namespace

std::shared_ptr<fem::Coefficient const> gap_reluctance(std::shared_ptr<fem::Coefficient const> gap,
                                                       std::string owner) {
    return std::make_shared<GapReluctance const>(std::move(gap), std::move(owner));
}

// The integrator takes coefficient.get(), so coefficient has to be initialised first; that follows
// from the order in which the members are declared, not from the order written here.
LhsForm::LhsForm(Marker const& marker, std::shared_ptr<fem::Coefficient const> const& gapLength,
                 std::string owner)
    : BilinearFormTrait(marker, true), coefficient(gap_reluctance(gapLength, std::move(owner))),
      integrator(new VirtualAirGapVolumeCurlIntegrator(coefficient.get())) {}

LhsForm::~LhsForm() {
    // Frees the integrator only if it was never handed over; afterwards the pointer is null and
    // the delete does nothing.
    delete integrator;
}

fem::BilinearFormIntegrator* LhsForm::getIntegrator() {
    auto* handed = integrator;
    // Clearing the member passes ownership to the caller; without it the destructor would delete
    // the integrator a second time.
    integrator = nullptr;
    return handed;
}

ResidualForm::ResidualForm(Marker const& marker, std::shared_ptr<fem::Coefficient const> const& gapLength,
                           fem::GridFunction const& potential, std::string owner)
    : LinearFormTrait(marker, true), coefficient(gap_reluctance(gapLength, std::move(owner))),
      integrator(new VirtualAirGapResidualIntegrator(coefficient.get(), potential)) {}

ResidualForm::~ResidualForm() {
    delete integrator;
}

// Same single handover as in LhsForm: the caller owns the result, and a second call returns null.
fem::LinearFormIntegrator* ResidualForm::getIntegrator() {
    auto* handed = integrator;
    integrator = nullptr;
    return handed;
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic::VirtualAirGapForms
