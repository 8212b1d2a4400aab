/*
 * Builds ceed bases out of finite element tables in two ways. For evaluation at quadrature points,
 * initBasis picks the 1-D tensor path or the full-table path from the element's class and range
 * type, and hands shape values, derivatives, points and weights to the matching ceed constructor.
 * For discrete linear operators, initInterpolatorBasis fills a dof-to-dof matrix on the reference
 * element and wraps it as an H1 basis in which only the interpolation table carries data. No state
 * is kept between calls; the new handle goes back through `basis`.
 */
#include "Core/Weakforms/FastIntegrators/Basis.hpp"

#include "Core/Weakforms/FastIntegrators/Ceed.hpp"

#include "Fem/fem/eltrans.hpp"
#include "Fem/general/error.hpp"
#include "Fem/linalg/densemat.hpp"

#include <vector>

namespace ostrel::Core::WeakForms::FastIntegrators::ceed {

namespace {

// Describes a single direction only: P, Q and both tables are 1-D, and ceed forms the products
// over the element's dimension itself.
void initTensorBasis(const fem::FiniteElement& fe, const fem::IntegrationRule& ir, const int ncomp, Ceed ceed,
                     CeedBasis* basis) {
    const fem::DofToQuad& maps = fe.GetDofToQuad(ir, fem::DofToQuad::TENSOR);
    const int P = maps.ndof, Q = maps.nqpt;
    // The loop below reads the first Q points of the full rule, so a shorter rule would be read
    // past its end.
    FEM_VERIFY(ir.GetNPoints() >= Q, "the integration rule has " << ir.GetNPoints()
                                                                 << " points, fewer than the " << Q
                                                                 << " of one direction");
    std::vector<double> x(Q), w(Q);
    double sum = 0.0;
    for (int i = 0; i < Q; ++i) {
        x[i] = ir.IntPoint(i).x;
        w[i] = ir.IntPoint(i).weight;
        sum += w[i];
    }
    // The first Q points share one point of every other direction: their weights carry its
    // weight as a common factor, and the 1-D weights sum to one.
    for (double& wi : w)
        wi /= sum;
    OSTREL_CEED_CALL(ceed, CeedBasisCreateTensorH1(ceed, fe.GetDim(), ncomp, P, Q, maps.Bt.GetData(),
                                                   maps.Gt.GetData(), x.data(), w.data(), basis));
}

// Tabulates every dof at every point of the whole rule, so it also serves simplices and
// vector-valued elements, which have no scalar 1-D factorization.
void initNonTensorBasis(const fem::FiniteElement& fe, const fem::IntegrationRule& ir, const int ncomp,
                        Ceed ceed, CeedBasis* basis) {
    const fem::DofToQuad& maps = fe.GetDofToQuad(ir, fem::DofToQuad::FULL);
    const int P = maps.ndof, Q = maps.nqpt, dim = fe.GetDim();
    std::vector<double> x(std::size_t(dim) * Q), w(Q);
    for (int i = 0; i < Q; ++i) {
        const fem::IntegrationPoint& ip = ir.IntPoint(i);
        // Coordinates are stored point by point: in 2-D, point 3 fills x[6] and x[7]. Components
        // beyond the element's dimension are left out, since x has no room for them.
        if (dim > 0) x[std::size_t(i) * dim] = ip.x;
        if (dim > 1) x[std::size_t(i) * dim + 1] = ip.y;
        if (dim > 2) x[std::size_t(i) * dim + 2] = ip.z;
        w[i] = ip.weight;
    }
    const CeedElemTopology topo = getCeedTopology(fe.GetGeomType());
    // The transposed tables run fastest over the dofs, which is the row-major Q x P order ceed
    // reads.
    const double* Bt = maps.Bt.GetData();
    const double* Gt = maps.Gt.GetData();
    // The map type decides what the derivative table means to ceed: a divergence for H(div), a
    // curl for H(curl), and a gradient for the rest.
    switch (fe.GetMapType()) {
    case fem::FiniteElement::H_DIV:
        OSTREL_CEED_CALL(ceed,
                         CeedBasisCreateHdiv(ceed, topo, ncomp, P, Q, Bt, Gt, x.data(), w.data(), basis));
        break;
    case fem::FiniteElement::H_CURL:
        OSTREL_CEED_CALL(ceed,
                         CeedBasisCreateHcurl(ceed, topo, ncomp, P, Q, Bt, Gt, x.data(), w.data(), basis));
        break;
    default:
        OSTREL_CEED_CALL(ceed, CeedBasisCreateH1(ceed, topo, ncomp, P, Q, Bt, Gt, x.data(), w.data(), basis));
    }
}

// Each test dof plays the part of a quadrature point, so interpolating with this basis turns trial
// dof values into test dof values.
void initMfemInterpolatorBasis(const fem::FiniteElement& trial_fe, const fem::FiniteElement& test_fe,
                               const int trial_num_comp, const int test_num_comp, Ceed ceed,
                               CeedBasis* basis) {
    FEM_VERIFY(trial_num_comp == test_num_comp && trial_num_comp == 1,
               "libCEED discrete linear operator requires same vdim = 1 for trial and test FE spaces!");
    const int P = trial_fe.GetDof(), Q = test_fe.GetDof();
    fem::IsoparametricTransformation T;
    // With the identity map the matrix is computed on the reference element, so one basis holds
    // for all elements of this type pair.
    T.SetIdentityTransformation(trial_fe.GetGeomType());
    fem::DenseMatrix I(Q, P);
    const int trial_map = trial_fe.GetMapType(), test_map = test_fe.GetMapType();
    // Equal map types are tested first and mean a plain transfer. Otherwise the pair selects the
    // derivative that links the spaces, for example VALUE to H_CURL is the gradient; a pair
    // outside these cases aborts.
    if (trial_map == test_map)
        test_fe.GetTransferMatrix(trial_fe, T, I);
    else if (trial_map == fem::FiniteElement::VALUE && test_map == fem::FiniteElement::H_CURL)
        test_fe.ProjectGrad(trial_fe, T, I);
    else if (trial_map == fem::FiniteElement::H_CURL && test_map == fem::FiniteElement::H_DIV)
        test_fe.ProjectCurl(trial_fe, T, I);
    else if (trial_map == fem::FiniteElement::H_DIV && test_map == fem::FiniteElement::INTEGRAL)
        test_fe.ProjectDiv(trial_fe, T, I);
    else
        FEM_ABORT("Unsupported trial/test FE spaces for libCEED discrete linear operator!");
    FEM_VERIFY(I.Height() == Q && I.Width() == P, "the interpolation matrix is " << I.Height() << " x "
                                                                                 << I.Width() << ", expected "
                                                                                 << Q << " x " << P);
    // Row-major Q x P from the column-major matrix.
    std::vector<double> interp(std::size_t(Q) * P);
    for (int q = 0; q < Q; ++q)
        for (int p = 0; p < P; ++p)
            interp[std::size_t(q) * P + p] = I(q, p);
    // Gradients, points and weights are zero fillers that the H1 constructor requires. The line
    // topology keeps the gradient table at one dimension, P * Q entries, whatever the real element
    // is.
    std::vector<double> grad(std::size_t(P) * Q, 0.0), qref(Q, 0.0), qweight(Q, 0.0);
    OSTREL_CEED_CALL(ceed, CeedBasisCreateH1(ceed, CEED_TOPOLOGY_LINE, 1, P, Q, interp.data(), grad.data(),
                                             qref.data(), qweight.data(), basis));
}

} // namespace

void initBasis(const fem::FiniteElement& fe, const fem::IntegrationRule& ir, const int ncomp, Ceed ceed,
               CeedBasis* basis) {
    // A vector-valued element can also be a tensor basis element, but the tensor constructor
    // builds scalar H1 bases only, so the range type sends it to the full tables.
    const bool tensor = dynamic_cast<const fem::TensorBasisElement*>(&fe) != nullptr &&
                        fe.GetRangeType() != fem::FiniteElement::VECTOR;
    if (tensor)
        initTensorBasis(fe, ir, ncomp, ceed, basis);
    else
        initNonTensorBasis(fe, ir, ncomp, ceed, basis);
}

void initInterpolatorBasis(const fem::FiniteElement& trial_fe, const fem::FiniteElement& test_fe,
                           const int trial_num_comp, const int test_num_comp, Ceed ceed, CeedBasis* basis) {
    initMfemInterpolatorBasis(trial_fe, test_fe, trial_num_comp, test_num_comp, ceed, basis);
}

} // namespace ostrel::Core::WeakForms::FastIntegrators::ceed
