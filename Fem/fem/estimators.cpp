/*
 * Turns a finite element solution into one error number per element by measuring how inconsistent
 * its flux is. Both estimators follow the same path: GetLocalErrors compares stored sequence
 * numbers with those of the mesh and space, and only on a mismatch runs ComputeEstimates, which
 * gathers element values, lets the integrator produce a flux per element and evaluates that flux
 * at quadrature points. One estimator integrates the normal jump across interior faces; the other
 * fits a polynomial over a patch of elements and measures its distance from the raw flux. The
 * total is stored by the same pass, so it is current only after GetLocalErrors.
 */
#include "Fem/fem/estimators.hpp"

#include "Fem/fem/doftrans.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace fem {

namespace {

/// Runs compute when the solution's mesh or space has changed since the sequences (mesh_seq,
/// space_seq), then records the current ones; a compute that throws leaves them as they were, so
/// the next call tries again.
template <class Compute>
void RefreshIfOutdated(const GridFunction& sol, long& mesh_seq, long& space_seq, Compute compute) {
    // Both numbers must match for the cached result to stand, so setting mesh_seq alone to -1, as
    // Reset does, is enough to force a new computation.
    const FiniteElementSpace& fes = *sol.FESpace();
    const long m = fes.GetMesh()->GetSequence(), f = fes.GetSequence();
    if (mesh_seq == m && space_seq == f) return;
    compute();
    mesh_seq = m;
    space_seq = f;
}

/// The solution's values on element e, with signs and the dof transformation applied.
void GatherElementValues(const GridFunction& sol, int e, Array<int>& vdofs, Vector& vals) {
    const FiniteElementSpace& fes = *sol.FESpace();
    DofTransformation doftrans;
    // This call fills doftrans as well as vdofs, so it has to come before the inverse transform.
    // That transform in turn works in place on the values GetSubVector has just extracted.
    fes.GetElementVDofs(e, vdofs, doftrans);
    sol.GetSubVector(vdofs, vals);
    doftrans.InvTransformPrimal(vals);
}

/// The flux of one element at the point where T is set. flux holds ComputeElementFlux's output: for
/// a scalar flux element, component blocks of the element's dofs; for a vector one, one value per dof.
void EvalElementFlux(const FiniteElement& flux_fe, ElementTransformation& T, const Vector& flux,
                     Vector& shape, DenseMatrix& vshape, Vector& sigma) {
    const int nd = flux_fe.GetDof();
    if (flux_fe.GetRangeType() == FiniteElement::SCALAR) {
        // The nd > 0 test comes first because it keeps the remainder from dividing by zero. The
        // component count is not passed in but derived from the sizes: 6 values on a 3-dof element
        // mean 2 components, and component 1 at dof 2 is read from flux(2 + 3 * 1) = flux(5).
        FEM_VERIFY(nd > 0 && flux.Size() % nd == 0,
                   "flux of size " << flux.Size() << " is not a multiple of the flux element's " << nd
                                   << " dofs");
        const int ncomp = flux.Size() / nd;
        shape.SetSize(nd);
        flux_fe.CalcPhysShape(T, shape);
        sigma.SetSize(ncomp);
        for (int c = 0; c < ncomp; c++) {
            double s = 0.0;
            for (int k = 0; k < nd; k++)
                s += shape(k) * flux(k + nd * c);
            sigma(c) = s;
        }
    } else {
        FEM_VERIFY(flux.Size() == nd,
                   "flux of size " << flux.Size() << " for a vector flux element of " << nd << " dofs");
        // Row k of vshape is the vector shape function of dof k in physical space, so the
        // transposed product sums flux(k) times row k and leaves one entry per space dimension in
        // sigma.
        vshape.SetSize(nd, T.GetSpaceDim());
        flux_fe.CalcVShape(T, vshape);
        sigma.SetSize(vshape.Width());
        vshape.MultTranspose(flux, sigma);
    }
}

} // namespace

// ---- ErrorEstimator -------------------------------------------------------------------------------

double ErrorEstimator::GetTotalError() const {
    // The base class stores no total to return. Both estimators here override this with the value
    // their last ComputeEstimates left behind.
    FEM_ABORT("ErrorEstimator::GetTotalError is not overloaded");
}

// ---- KellyErrorEstimator --------------------------------------------------------------------------

KellyErrorEstimator::KellyErrorEstimator(BilinearFormIntegrator& di, GridFunction& sol,
                                         FiniteElementSpace& flux_fes, const Array<int>& attributes)
    : flux_integrator_(&di), solution_(&sol), flux_space_(&flux_fes), attributes_(attributes) {
    FEM_VERIFY(sol.FESpace() != nullptr, "KellyErrorEstimator: the solution has no space");
    // Sorting puts equal values side by side for Unique and gives FindSorted in Counts the order
    // it depends on: {3, 1, 3} becomes {1, 3}.
    attributes_.Sort();
    attributes_.Unique();
}

KellyErrorEstimator::KellyErrorEstimator(BilinearFormIntegrator& di, GridFunction& sol,
                                         FiniteElementSpace* flux_fes, const Array<int>& attributes)
    : flux_integrator_(&di), solution_(&sol), flux_space_(flux_fes), own_flux_fes_(true),
      attributes_(attributes) {
    FEM_VERIFY(flux_fes != nullptr, "KellyErrorEstimator: the flux space is null");
    FEM_VERIFY(sol.FESpace() != nullptr, "KellyErrorEstimator: the solution has no space");
    attributes_.Sort();
    attributes_.Unique();
}

KellyErrorEstimator::~KellyErrorEstimator() {
    // The flag is set only by the constructor that takes a pointer; a space passed by reference is
    // left to the caller.
    if (own_flux_fes_) delete flux_space_;
}

bool KellyErrorEstimator::Counts(int attribute) const {
    // An empty list means no restriction, so every attribute counts.
    return attributes_.Size() == 0 || attributes_.FindSorted(attribute) >= 0;
}

const Vector& KellyErrorEstimator::GetLocalErrors() {
    // The returned reference points at a member, so a later recomputation overwrites the values a
    // caller still holds by reference.
    RefreshIfOutdated(*solution_, current_sequence_, current_space_sequence_, [this] { ComputeEstimates(); });
    return error_estimates_;
}

void KellyErrorEstimator::ComputeEstimates() {
    FiniteElementSpace& fes = *solution_->FESpace();
    Mesh& mesh = *fes.GetMesh();
    const int ne = mesh.GetNE(), dim = mesh.Dimension();
    // Elements are matched between the two spaces purely by index, so after a mesh change the flux
    // space has to be brought up to date before the estimate is requested. The check compares
    // element counts only.
    FEM_VERIFY(flux_space_->GetNE() == ne, "KellyErrorEstimator: the flux space's mesh has "
                                               << flux_space_->GetNE() << " elements, the solution's mesh "
                                               << ne);

    // Each element keeps its own flux, so a continuous flux space does not average the two sides.
    std::vector<Vector> fluxes(ne);
    Array<int> vdofs;
    Vector u_e;
    IsoparametricTransformation T;
    for (int e = 0; e < ne; e++) {
        // A skipped element keeps an empty flux vector. That is harmless because the face loop
        // applies the same test to both sides and never reads such an entry.
        if (!Counts(mesh.GetAttribute(e))) continue;
        GatherElementValues(*solution_, e, vdofs, u_e);
        mesh.GetElementTransformation(e, &T);
        flux_integrator_->ComputeElementFlux(*fes.GetFE(e), T, u_e, *flux_space_->GetFE(e), fluxes[e]);
    }

    std::vector<double> err_sq(ne, 0.0);
    Vector nor, sigma1, sigma2, shape;
    DenseMatrix vshape;
    for (int f = 0; f < mesh.GetNumFaces(); f++) {
        // Boundary faces have no second element to form a jump with, so they add nothing to the
        // estimate.
        if (!mesh.FaceIsInterior(f)) continue;
        int e1 = -1, e2 = -1;
        mesh.GetFaceElements(f, &e1, &e2);
        if (!Counts(mesh.GetAttribute(e1)) || !Counts(mesh.GetAttribute(e2))) continue;

        const FiniteElement& ffe1 = *flux_space_->GetFE(e1);
        const FiniteElement& ffe2 = *flux_space_->GetFE(e2);
        FaceElementTransformations& FT = *mesh.GetFaceElementTransformations(f);
        // The integrand is a squared flux difference, hence twice the higher flux order; OrderW
        // adds the degree needed for the face's own area element.
        const int order = 2 * std::max(ffe1.GetOrder(), ffe2.GetOrder()) + FT.OrderW();
        const IntegrationRule& ir = IntRules.Get(FT.GetGeometryType(), order);

        double jump_sq = 0.0, measure = 0.0;
        for (int q = 0; q < ir.GetNPoints(); q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            // Sets the point on the face and the matching points in both neighbours, so the two
            // flux evaluations below refer to the same physical location. It must precede every
            // use of FT's Jacobian and element transformations at this point.
            FT.SetAllIntPoints(&ip);
            CalcOrtho(FT.Jacobian(), nor); // |nor| is the face's area element
            const double area = nor.Norml2();
            EvalElementFlux(ffe1, FT.GetElement1Transformation(), fluxes[e1], shape, vshape, sigma1);
            EvalElementFlux(ffe2, FT.GetElement2Transformation(), fluxes[e2], shape, vshape, sigma2);
            FEM_VERIFY(sigma1.Size() == nor.Size() && sigma2.Size() == nor.Size(),
                       "KellyErrorEstimator: the flux has " << sigma1.Size()
                                                            << " components, expected the space "
                                                            << "dimension " << nor.Size());
            double jn = 0.0;
            for (int c = 0; c < nor.Size(); c++)
                jn += (sigma1(c) - sigma2(c)) * nor(c);
            // nor carries the area element as its length, so the division leaves the jump along
            // the unit normal. With nor = (0, 2) and a flux difference of (5, 3), the sum is 6,
            // the area 2 and jn 3. Which side is called first does not matter, since jn is
            // squared.
            jn /= area;
            jump_sq += ip.weight * area * jn * jn;
            measure += ip.weight * area;
        }
        // The face size is a length derived from the face measure: in 2-D the exponent is 1 and h
        // is the edge length, in 3-D it is 1/2, so a face of area 0.25 gives h = 0.5. The 1-D case
        // is split off because the exponent would divide by zero.
        const double h = (dim == 1) ? 1.0 : std::pow(measure, 1.0 / (dim - 1));
        // The trailing 1 keeps the division by 2p valid for solutions of order 0.
        const int p = std::max({fes.GetFE(e1)->GetOrder(), fes.GetFE(e2)->GetOrder(), 1});
        const double term = h / (2.0 * p) * jump_sq;
        // Both sides receive the full term, so each face enters the squared total twice. With h =
        // 0.5, p = 1 and jump_sq = 4 the term is 0.25 * 4 = 1, added to e1 and to e2.
        err_sq[e1] += term;
        err_sq[e2] += term;
    }

    // Elements without a counted face still hold their initial 0 here. The total is summed from
    // the squares, before the root is taken per element.
    error_estimates_.SetSize(ne);
    double total = 0.0;
    for (int e = 0; e < ne; e++) {
        error_estimates_(e) = std::sqrt(err_sq[e]);
        total += err_sq[e];
    }
    total_error_ = std::sqrt(total);
}

// ---- LSZienkiewiczZhuEstimator --------------------------------------------------------------------

namespace {

/// Legendre polynomials P_0 … P_n at t.
void Legendre(int n, double t, double* P) {
    // P must have room for n + 1 values, which is why P[1] is written only when n is at least 1.
    // The three-term recurrence fills the rest: for k = 2 and t = 0.5 it gives (3 * 0.5 * 0.5 - 1
    // * 1) / 2 = -0.125.
    P[0] = 1.0;
    if (n >= 1) P[1] = t;
    for (int k = 2; k <= n; k++)
        P[k] = ((2 * k - 1) * t * P[k - 1] - (k - 1) * P[k - 2]) / k;
}

/// Exponent tuples of the recovery space: total degree ≤ p, or degree ≤ p per direction.
std::vector<std::array<int, 3>> RecoveryExponents(int dim, int p, bool tensor) {
    std::vector<std::array<int, 3>> out;
    // Directions beyond dim get only exponent 0, so tuples have three entries in any dimension.
    // For dim = 2 and p = 1 the total-degree set is (0,0,0), (1,0,0), (0,1,0); the tensor set adds
    // (1,1,0), giving 4 functions instead of 3.
    for (int k = 0; k <= (dim > 2 ? p : 0); k++)
        for (int j = 0; j <= (dim > 1 ? p : 0); j++)
            for (int i = 0; i <= p; i++)
                if (tensor || i + j + k <= p) out.push_back({i, j, k});
    return out;
}

/// Cholesky factorisation in place (lower triangle); false when A is not positive definite.
bool Cholesky(DenseMatrix& A) {
    const int n = A.Height();
    double scale = 0.0;
    for (int i = 0; i < n; i++)
        scale = std::max(scale, A(i, i));
    for (int j = 0; j < n; j++) {
        double d = A(j, j);
        for (int k = 0; k < j; k++)
            d -= A(j, k) * A(j, k);
        // The pivot is judged against the largest diagonal entry, so the test does not depend on
        // the size of the elements. Writing it as a negated comparison also rejects NaN, and a
        // zero matrix fails because 0 > 0 is false. On failure A is left partly overwritten.
        if (!(d > 1e-13 * scale)) return false;
        d = std::sqrt(d);
        A(j, j) = d;
        for (int i = j + 1; i < n; i++) {
            double s = A(i, j);
            for (int k = 0; k < j; k++)
                s -= A(i, k) * A(j, k);
            A(i, j) = s / d;
        }
    }
    return true;
}

/// Solves L Lᵀ x = b in place for one column.
void CholeskySolve(const DenseMatrix& L, double* b) {
    // The forward sweep solves with L, the backward sweep with its transpose, read as L(k, i) so
    // that only the lower triangle is touched. For L = [2 0; 1 2] and b = (8, 8) the first sweep
    // gives (4, 2) and the second (1.5, 1).
    const int n = L.Height();
    for (int i = 0; i < n; i++) {
        double s = b[i];
        for (int k = 0; k < i; k++)
            s -= L(i, k) * b[k];
        b[i] = s / L(i, i);
    }
    for (int i = n - 1; i >= 0; i--) {
        double s = b[i];
        for (int k = i + 1; k < n; k++)
            s -= L(k, i) * b[k];
        b[i] = s / L(i, i);
    }
}

} // namespace

LSZienkiewiczZhuEstimator::LSZienkiewiczZhuEstimator(BilinearFormIntegrator& integ, GridFunction& sol)
    : integrator_(&integ), solution_(&sol) {
    FEM_VERIFY(sol.FESpace() != nullptr, "LSZienkiewiczZhuEstimator: the solution has no space");
}

// Defined here because the header only forward-declares L2_FECollection, and destroying the
// unique_ptr member needs the complete type.
LSZienkiewiczZhuEstimator::~LSZienkiewiczZhuEstimator() = default;

void LSZienkiewiczZhuEstimator::SetTichonovRegularization(double tcoeff) {
    FEM_VERIFY(tcoeff >= 0.0,
               "LSZienkiewiczZhuEstimator: Tikhonov coefficient " << tcoeff << ", expected >= 0");
    // Only stores the value; cached errors stay in place until the next recomputation, which Reset
    // can force.
    tichonov_coeff_ = tcoeff;
}

const Vector& LSZienkiewiczZhuEstimator::GetLocalErrors() {
    RefreshIfOutdated(*solution_, current_sequence_, current_space_sequence_, [this] { ComputeEstimates(); });
    return error_estimates_;
}

void LSZienkiewiczZhuEstimator::ComputeEstimates() {
    FiniteElementSpace& fes = *solution_->FESpace();
    Mesh& mesh = *fes.GetMesh();
    const int ne = mesh.GetNE(), dim = mesh.Dimension(), sdim = mesh.SpaceDimension();
    FEM_VERIFY(dim == sdim, "LSZienkiewiczZhuEstimator: mesh dimension "
                                << dim << " differs from the space dimension " << sdim
                                << "; expected a volume mesh");

    // The flux of each element is taken at the nodes of an L2 element of the solution's order. Only
    // those values are kept; the fits sample them at the points of a rule of order 2p + 2 + OrderW
    // (enough points for a unique fit on the element alone), recomputed per patch so that memory
    // stays at the size of the flux.
    const int p_max = fes.GetMaxElementOrder();
    // The collection survives between calls and is rebuilt only when the highest element order
    // changes. One order serves the whole mesh, even if individual elements use a lower one.
    if (!flux_fec_ || flux_fec_->GetOrder() != p_max)
        flux_fec_ = std::make_unique<L2_FECollection>(p_max, dim);
    std::vector<Vector> fluxes(ne);
    {
        Array<int> vdofs;
        Vector u_e;
        IsoparametricTransformation T;
        for (int e = 0; e < ne; e++) {
            GatherElementValues(*solution_, e, vdofs, u_e);
            mesh.GetElementTransformation(e, &T);
            integrator_->ComputeElementFlux(*fes.GetFE(e), T, u_e,
                                            *flux_fec_->FiniteElementForGeometry(mesh.GetElementGeometry(e)),
                                            fluxes[e], with_coeff_);
        }
    }

    struct Samples {
        int np = 0, ncomp = 0;
        std::vector<double> x, w, sigma; // x[c + sdim·q], w[q], sigma[c + ncomp·q]
    };
    Vector shape, sigma, x;
    DenseMatrix vshape;
    IsoparametricTransformation T;
    // Fills s for one element, overwriting what an earlier patch left there. The lambda shares T
    // and the scratch vectors with the rest of the method, so its calls cannot overlap. The arrays
    // are sized at the first point because the number of flux components is known only after one
    // evaluation.
    auto sample = [&](int e, Samples& s) {
        const Geometry::Type g = mesh.GetElementGeometry(e);
        const FiniteElement& flux_fe = *flux_fec_->FiniteElementForGeometry(g);
        mesh.GetElementTransformation(e, &T);
        const IntegrationRule& ir = IntRules.Get(g, 2 * fes.GetFE(e)->GetOrder() + 2 + T.OrderW());
        s.np = ir.GetNPoints();
        for (int q = 0; q < s.np; q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            T.SetIntPoint(&ip);
            T.Transform(ip, x);
            EvalElementFlux(flux_fe, T, fluxes[e], shape, vshape, sigma);
            if (q == 0) {
                s.ncomp = sigma.Size();
                s.x.resize(size_t(sdim) * s.np);
                s.w.resize(s.np);
                s.sigma.resize(size_t(s.ncomp) * s.np);
            }
            for (int c = 0; c < sdim; c++)
                s.x[c + size_t(sdim) * q] = x(c);
            // The absolute value keeps the weight non-negative for an element whose Jacobian
            // determinant is negative, as the least-squares fit needs.
            s.w[q] = ip.weight * std::abs(T.Weight());
            for (int c = 0; c < s.ncomp; c++)
                s.sigma[c + size_t(s.ncomp) * q] = sigma(c);
        }
    };

    // Face neighbours, from the face information (interior faces only).
    std::vector<std::vector<int>> neighbours(ne);
    for (int f = 0; f < mesh.GetNumFaces(); f++) {
        int e1 = -1, e2 = -1;
        mesh.GetFaceElements(f, &e1, &e2);
        // A negative index marks a side without an element, as on the boundary.
        if (e1 < 0 || e2 < 0) continue;
        neighbours[e1].push_back(e2);
        neighbours[e2].push_back(e1);
    }

    error_estimates_.SetSize(ne);
    double total = 0.0;
    std::vector<int> patch;
    std::vector<Samples> samples;
    std::vector<double> basis, P[3];
    DenseMatrix A;
    DenseMatrix rhs;
    for (int e = 0; e < ne; e++) {
        // Element e stays at position 0; the component count and the final error integral both
        // rely on samples[0] belonging to it.
        patch.assign(1, e);
        for (int n : neighbours[e])
            if (subdomain_reconstruction_ || mesh.GetAttribute(n) == mesh.GetAttribute(e)) patch.push_back(n);

        // Samples of the patch, element e first.
        if (samples.size() < patch.size()) samples.resize(patch.size());
        for (size_t k = 0; k < patch.size(); k++)
            sample(patch[k], samples[k]);

        // Degree and basis type come from e alone, even when neighbours have another order or
        // shape; those only contribute sample points.
        const int p = fes.GetFE(e)->GetOrder();
        const auto exps = RecoveryExponents(dim, p, Geometry::IsTensorProduct(mesh.GetElementGeometry(e)));
        const int nb = int(exps.size()), ncomp = samples[0].ncomp;
        for (auto& Pd : P)
            Pd.resize(p + 1);
        basis.resize(nb);

        // Bounding box of the patch's sample points: the basis lives in coordinates scaled to [-1, 1].
        double lo[3], hi[3];
        std::fill(lo, lo + 3, std::numeric_limits<double>::infinity());
        std::fill(hi, hi + 3, -std::numeric_limits<double>::infinity());
        for (size_t k = 0; k < patch.size(); k++)
            for (int q = 0; q < samples[k].np; q++)
                for (int c = 0; c < dim; c++) {
                    const double v = samples[k].x[c + size_t(sdim) * q];
                    lo[c] = std::min(lo[c], v);
                    hi[c] = std::max(hi[c], v);
                }
        // Writes its result into the shared basis vector, so each call replaces the previous
        // point's values. With lo = 2, hi = 6 and a coordinate of 5, half is 2 and t = (5 - 4) / 2
        // = 0.5. A direction without extent maps to t = 0 instead of dividing by zero.
        auto eval_basis = [&](const double* xq) {
            for (int c = 0; c < dim; c++) {
                const double half = 0.5 * (hi[c] - lo[c]);
                const double t = half > 0.0 ? (xq[c] - 0.5 * (hi[c] + lo[c])) / half : 0.0;
                Legendre(p, t, P[c].data());
            }
            for (int b = 0; b < nb; b++) {
                double v = P[0][exps[b][0]];
                if (dim > 1) v *= P[1][exps[b][1]];
                if (dim > 2) v *= P[2][exps[b][2]];
                basis[b] = v;
            }
        };

        A.SetSize(nb, nb);
        A = 0.0;
        rhs.SetSize(nb, ncomp);
        rhs = 0.0;
        double patch_measure = 0.0;
        for (size_t k = 0; k < patch.size(); k++) {
            const Samples& s = samples[k];
            FEM_VERIFY(s.ncomp == ncomp, "LSZienkiewiczZhuEstimator: elements "
                                             << e << " and " << patch[k] << " have fluxes of " << ncomp
                                             << " and " << s.ncomp << " components");
            for (int q = 0; q < s.np; q++) {
                eval_basis(&s.x[size_t(sdim) * q]);
                const double w = s.w[q];
                patch_measure += w;
                // Accumulates the weighted normal equations: only the lower triangle of A, plus
                // one right-hand side per flux component, since all components share the same
                // matrix.
                for (int j = 0; j < nb; j++) {
                    for (int i = j; i < nb; i++)
                        A(i, j) += w * basis[i] * basis[j];
                    for (int c = 0; c < ncomp; c++)
                        rhs(j, c) += w * basis[j] * s.sigma[c + size_t(ncomp) * q];
                }
            }
        }
        for (int j = 0; j < nb; j++) {
            // Entries of A grow with the patch's measure, so scaling the shift by that measure
            // keeps its relative effect the same on coarse and fine meshes. A coefficient of 1e-8
            // on a patch of measure 3 adds 3e-8.
            A(j, j) += tichonov_coeff_ * patch_measure;
            for (int i = j + 1; i < nb; i++)
                A(j, i) = A(i, j);
        }
        // Factorises A in place, so from here on A holds the factor and not the normal matrix.
        FEM_VERIFY(Cholesky(A), "LSZienkiewiczZhuEstimator: the least-squares fit on the patch of element "
                                    << e << " (" << patch.size() << " elements, " << nb
                                    << " basis functions) is singular");
        // Each solve turns a column of rhs into that component's polynomial coefficients. Passing
        // the address of its first entry relies on columns being stored contiguously.
        for (int c = 0; c < ncomp; c++)
            CholeskySolve(A, &rhs(0, c));

        // η_K = ‖σ* − σ_h‖ on K, with the sampling rule of K.
        const Samples& s = samples[0];
        double err_sq = 0.0;
        for (int q = 0; q < s.np; q++) {
            eval_basis(&s.x[size_t(sdim) * q]);
            for (int c = 0; c < ncomp; c++) {
                double rec = 0.0;
                for (int b = 0; b < nb; b++)
                    rec += rhs(b, c) * basis[b];
                const double d = rec - s.sigma[c + size_t(ncomp) * q];
                err_sq += s.w[q] * d * d;
            }
        }
        error_estimates_(e) = std::sqrt(err_sq);
        total += err_sq;
    }
    total_error_ = std::sqrt(total);
}

} // namespace fem
