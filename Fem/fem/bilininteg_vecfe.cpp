// Vector-family bilinear integrators. Every element matrix is a sum over the rule's points of
// w·|det J| · A_test · (coefficient applied to the rows of A_trial)ᵀ, where A holds the physical
// shapes (vector values, curls, gradients) of the dofs in its rows.
#include "Fem/fem/bilininteg_vecfe.hpp"

#include "Fem/fem/fespace.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <cmath>

namespace fem {

namespace {

// A rule set on the integrator wins whatever its order; the computed order matters only when none
// was set. The result is a reference, not a copy, which lets DofToQuadCache recognise a rule by
// its address.
const IntegrationRule& RuleOrDefault(const IntegrationRule* set, int geom, int order) {
    return set ? *set : IntRules.Get(geom, order);
}

/// Physical curls from reference curls: 3-D ĉ·Jᵀ/det J; 2-D and surfaces ĉ/w.
void PhysicalCurl(ElementTransformation& T, const DenseMatrix& ref, DenseMatrix& phys) {
    // The divisor keeps the sign of Weight(), while the quadrature factors in this file take its
    // absolute value. With a weight of -2, a one-component reference curl of 4 becomes -2.
    const double w = T.Weight();
    // The number of columns picks the formula: three-component curls are vectors and must be
    // turned by J, while any other width is only scaled.
    if (ref.Width() == 3) {
        MultABt(ref, T.Jacobian(), phys);
    } else {
        phys = ref;
    }
    phys *= 1.0 / w;
}

/// Physical vector shapes from reference ones: H(curl) φ̂·J⁻¹, H(div) φ̂·Jᵀ/det J.
void PhysicalVShape(int map_type, ElementTransformation& T, const DenseMatrix& ref, DenseMatrix& phys) {
    // Every map type other than H_CURL takes the H(div) branch, so callers run VerifyVectorElement
    // first. On a surface in 3-D, ref has two columns and both products give three, so phys has
    // the width of the space.
    if (map_type == FiniteElement::H_CURL) {
        Mult(ref, T.InverseJacobian(), phys);
    } else {
        MultABt(ref, T.Jacobian(), phys);
        phys *= 1.0 / T.Weight();
    }
}

// Tests the derivative type, since the callers go on to use curls or the curl table; the map type
// is only printed. The argument who names the integrator in the message.
void VerifyCurlElement(const FiniteElement& fe, const char* who) {
    FEM_VERIFY(fe.GetDerivType() == FiniteElement::CURL,
               who << " needs an H(curl) element; got an element of map type " << fe.GetMapType()
                   << " on geometry " << fe.GetGeomType());
}

// Accepts both vector families, so the mass integrator can also pair an H(curl) element with an
// H(div) one.
void VerifyVectorElement(const FiniteElement& fe, const char* who) {
    FEM_VERIFY(fe.GetRangeType() == FiniteElement::VECTOR,
               who << " needs a vector (ND or RT) element; got an element of map type " << fe.GetMapType()
                   << " on geometry " << fe.GetGeomType());
}

// On Pk spaces each curl lowers the total degree by one: orders 2 and 2 give 4 - 2 = 2. On other
// spaces a derivative in one direction leaves the degree in the others, so the same pair keeps 4.
// Only the trial element's space is looked at.
int CurlCurlOrder(const FiniteElement& trial, const FiniteElement& test) {
    const int p = trial.GetOrder() + test.GetOrder();
    return trial.Space() == FunctionSpace::Pk ? p - 2 : p;
}

// Adds the transformation's OrderW() to the two element orders, so the default rule can differ
// between elements of one mesh. T must already describe the element when this is called.
int MixedOrder(const FiniteElement& trial, const FiniteElement& test, const ElementTransformation& T) {
    return trial.GetOrder() + test.GetOrder() + T.OrderW();
}

/// A one-entry cache of an element's FULL tables for a rule, so element loops look the tables up
/// (under the element's lock) only when the element or the rule changes.
class DofToQuadCache {
public:
    // Compares addresses, not contents, so the element and the rule must stay alive while the
    // cache is in use. The first call misses because both stored pointers start as null.
    const DofToQuad& Get(const FiniteElement& fe, const IntegrationRule& ir) {
        if (&fe != fe_ || &ir != ir_) {
            fe_ = &fe;
            ir_ = &ir;
            d2q_ = &fe.GetDofToQuad(ir, DofToQuad::FULL);
        }
        return *d2q_;
    }

private:
    // None of the three pointers is owned.
    const FiniteElement* fe_ = nullptr;
    const IntegrationRule* ir_ = nullptr;
    const DofToQuad* d2q_ = nullptr;
};

/// Reads point q of a FULL vector table (B or the curl table G) into (ndof × ncomp).
void TableAtPoint(const Array<double>& table, int nq, int ndof, int ncomp, int q, DenseMatrix& out) {
    // The point index runs fastest in the table, then the component, then the dof. With nq = 4 and
    // ncomp = 3, point 1, component 2 of dof 5 is at 1 + 4·(2 + 3·5) = 69.
    out.SetSize(ndof, ncomp);
    for (int d = 0; d < ndof; d++)
        for (int c = 0; c < ncomp; c++)
            out(d, c) = table[q + nq * (c + ncomp * d)];
}

/// M(i, j) += w Σ_c A(i, c) B(j, c), for i >= j only when lower. The updates run down the
/// columns of M (contiguous, vectorisable) rather than over the few components c.
void AddColumnsABt(double w, const DenseMatrix& A, const DenseMatrix& B, DenseMatrix& M, bool lower) {
    // With lower set, M must be square and the entries above its diagonal are left as they were,
    // so the caller has to mirror them later. For w = 2 and A = B with rows (1, 2) and (3, 4),
    // M(1, 0) gains 3·2 from the first component and 4·4 from the second, 22 in all.
    const int n = M.Height(), m = M.Width();
    // A's width alone sets the number of components read, so B needs at least as many columns.
    for (int c = 0; c < A.Width(); c++) {
        const double* a = A.GetColumn(c);
        const double* b = B.GetColumn(c);
        for (int j = 0; j < m; j++) {
            const double s = w * b[j];
            double* col = M.GetColumn(j);
            // Starting at i = j skips the entries above the diagonal, close to half the work on
            // large elements.
            for (int i = lower ? j : 0; i < n; i++)
                col[i] += a[i] * s;
        }
    }
}

/// Copies the lower triangle of the square M onto its upper triangle.
void MirrorLower(DenseMatrix& M) {
    // Overwrites whatever the upper triangle holds, so it belongs after the last quadrature point
    // and only where just the lower triangle was accumulated.
    for (int j = 0; j < M.Width(); j++)
        for (int i = j + 1; i < M.Height(); i++)
            M(j, i) = M(i, j);
}

/// Writes elmat into the EA block of element e (row-major n×n) adding or overwriting.
void StoreBlock(const DenseMatrix& elmat, int e, Vector& ea) {
    // Always adds; overwriting comes from PrepareEA having zeroed ea beforehand. With n = 6,
    // element 2 starts at 6·6·2 = 72 and its entry (1, 3) is at 72 + 6 + 3 = 81. The offset is
    // computed in std::size_t so that it does not wrap for large meshes.
    const int n = elmat.Height();
    double* out = ea.GetData() + std::size_t(n) * n * e;
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            out[i * n + j] += elmat(i, j);
}

/// Sizes ea for the element matrices of fes (zeroed unless adding to a vector of the right size);
/// returns the element size, or 0 when there are no elements.
int PrepareEA(const FiniteElementSpace& fes, Vector& ea, bool add) {
    // The returned 0 tells the AssembleEA methods to stop before they touch the mesh.
    const int ne = fes.GetNE();
    if (ne == 0) {
        ea.SetSize(0);
        return 0;
    }
    // The first element sets the block size for the whole space; the assembly loops check every
    // element against it.
    const int n = fes.GetFE(0)->GetDof();
    const int size = n * n * ne;
    // A vector of the wrong size is resized and zeroed even when add is true, so its former
    // contents do not enter the sum.
    if (!add || ea.Size() != size) {
        ea.SetSize(size);
        ea = 0.0;
    }
    return n;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Coefficient application
// ---------------------------------------------------------------------------------------------

void VectorFEIntegratorCoefficient::ApplyCoefficient(ElementTransformation& T, const IntegrationPoint& ip,
                                                     const DenseMatrix& A, DenseMatrix& B, const char* who) {
    // Row i of B becomes K·a_i, where a_i is row i of A and K is the coefficient. A matrix takes
    // precedence over a diagonal, and a diagonal over a scalar; with none set, B is a plain copy
    // of A. K must match the width of A, so for one-component curls a matrix coefficient has to be
    // 1 x 1.
    const int n = A.Width();
    if (MQ) {
        MQ->Eval(mq_, T, ip);
        FEM_VERIFY(mq_.Height() == n && mq_.Width() == n, who << ": the matrix coefficient is "
                                                              << mq_.Height() << " x " << mq_.Width()
                                                              << ", expected " << n << " x " << n);
        // The shapes are rows, so K·a is written a·Kᵀ. With K = [[0, 1], [0, 0]] the row (3, 5)
        // becomes (5, 0); leaving out the transpose would give (0, 3) and so transpose the
        // coefficient in the element matrix.
        MultABt(A, mq_, B);
        return;
    }
    B = A;
    if (DQ) {
        DQ->Eval(dq_, T, ip);
        FEM_VERIFY(dq_.Size() == n,
                   who << ": the diagonal coefficient has " << dq_.Size() << " entries, expected " << n);
        // Component c of every dof sits in column c, so each diagonal entry scales one whole
        // column.
        for (int c = 0; c < n; c++)
            for (int i = 0; i < B.Height(); i++)
                B(i, c) *= dq_(c);
        return;
    }
    if (Q) B *= Q->Eval(T, ip);
}

// Adds one point's w·A·(K applied to A)ᵀ to M. When SymmetricProduct() holds, only the lower
// triangle is filled, and the caller must run MirrorLower once after its point loop. The scratch
// matrix qa_ is overwritten on each call, so one integrator object must not assemble in two
// threads at once.
void VectorFEIntegratorCoefficient::AddSymmetric(ElementTransformation& T, const IntegrationPoint& ip,
                                                 double w, const DenseMatrix& A, DenseMatrix& M,
                                                 const char* who) {
    ApplyCoefficient(T, ip, A, qa_, who);
    AddColumnsABt(w, A, qa_, M, SymmetricProduct());
}

// Shared point loop of the curl-curl and mass integrators. The callable shape fills a matrix with
// an element's physical shapes at the current point of T, one row per dof. Rows of elmat belong to
// test dofs and columns to trial dofs.
template <class PhysShape>
void VectorFEIntegratorCoefficient::AssembleProduct(const FiniteElement& trial_fe,
                                                    const FiniteElement& test_fe, ElementTransformation& T,
                                                    const IntegrationRule& ir, PhysShape shape,
                                                    DenseMatrix& trial, DenseMatrix& test,
                                                    DenseMatrix& qtrial, DenseMatrix& elmat,
                                                    const char* who) {
    // Identity is judged by address. Two separate but equal element objects take the general path,
    // which computes the full matrix instead of half of it.
    const bool square = &trial_fe == &test_fe;
    elmat.SetSize(test_fe.GetDof(), trial_fe.GetDof());
    elmat = 0.0;
    for (int q = 0; q < ir.GetNPoints(); q++) {
        const IntegrationPoint& ip = ir.IntPoint(q);
        // Must come first in the loop body: the weight, the shapes and the coefficient are all
        // evaluated at the point set here.
        T.SetIntPoint(&ip);
        // The absolute value keeps the volume factor positive when the element's orientation makes
        // the determinant negative.
        const double w = ip.weight * std::fabs(T.Weight());
        shape(trial_fe, trial);
        if (square) {
            AddSymmetric(T, ip, w, trial, elmat, who);
        } else {
            shape(test_fe, test);
            ApplyCoefficient(T, ip, trial, qtrial, who);
            // Passes false because this matrix may be rectangular and has no symmetry to exploit.
            AddColumnsABt(w, test, qtrial, elmat, false);
        }
    }
    // Tests the same condition that AddSymmetric used to skip the upper triangle; the two must
    // stay in step, or half the matrix would remain zero or be overwritten.
    if (square && SymmetricProduct()) MirrorLower(elmat);
}

// ---------------------------------------------------------------------------------------------
// CurlCurlIntegrator
// ---------------------------------------------------------------------------------------------

void CurlCurlIntegrator::AssembleElementMatrix(const FiniteElement& el, ElementTransformation& Trans,
                                               DenseMatrix& elmat) {
    // Passing the same object twice is what selects the symmetric path in AssembleProduct.
    AssembleElementMatrix2(el, el, Trans, elmat);
}

// Checks both elements, picks the rule on the trial element's geometry and leaves the sum to
// AssembleProduct, with physical curls as the shapes.
void CurlCurlIntegrator::AssembleElementMatrix2(const FiniteElement& trial_fe, const FiniteElement& test_fe,
                                                ElementTransformation& Trans, DenseMatrix& elmat) {
    VerifyCurlElement(trial_fe, "CurlCurlIntegrator");
    VerifyCurlElement(test_fe, "CurlCurlIntegrator");
    const IntegrationRule& ir = RuleOrDefault(GetIntegrationRule(trial_fe, test_fe, Trans),
                                              trial_fe.GetGeomType(), CurlCurlOrder(trial_fe, test_fe));
    AssembleProduct(
        trial_fe, test_fe, Trans, ir,
        [&](const FiniteElement& fe, DenseMatrix& S) { fe.CalcPhysCurlShape(Trans, S); }, curl_trial_,
        curl_test_, qcurl_, elmat, "CurlCurlIntegrator");
}

// Computes the same sum as AssembleElementMatrix for every element, but maps tabulated reference
// curls to physical ones instead of evaluating the shapes anew at each point. The blocks are
// stored row-major, one after another in element order.
void CurlCurlIntegrator::AssembleEA(const FiniteElementSpace& fes, Vector& ea, const bool add) {
    const int n = PrepareEA(fes, ea, add);
    if (n == 0) return;
    Mesh* mesh = fes.GetMesh();
    // A local transformation, refilled for each element.
    IsoparametricTransformation T;
    DofToQuadCache cache;
    DenseMatrix elmat;
    for (int e = 0; e < fes.GetNE(); e++) {
        const FiniteElement& fe = *fes.GetFE(e);
        VerifyCurlElement(fe, "CurlCurlIntegrator");
        // Blocks lie at a fixed stride of n·n, so an element with another dof count would not fit
        // its slot.
        FEM_VERIFY(fe.GetDof() == n, "element assembly needs one element size; element "
                                         << e << " has " << fe.GetDof() << " dofs, expected " << n);
        // Has to precede the choice of rule, because GetIntegrationRule receives T.
        mesh->GetElementTransformation(e, &T);
        const IntegrationRule& ir =
            RuleOrDefault(GetIntegrationRule(fe, fe, T), fe.GetGeomType(), CurlCurlOrder(fe, fe));
        const DofToQuad& d2q = cache.Get(fe, ir);
        const int cdim = fe.GetCurlDim();
        elmat.SetSize(n, n);
        elmat = 0.0;
        for (int q = 0; q < ir.GetNPoints(); q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            T.SetIntPoint(&ip);
            const double w = ip.weight * std::fabs(T.Weight());
            // Only the mapping and the coefficient depend on the element; the reference curls come
            // straight from the table.
            TableAtPoint(d2q.G, d2q.nqpt, n, cdim, q, curl_ref_);
            PhysicalCurl(T, curl_ref_, curl_trial_);
            AddSymmetric(T, ip, w, curl_trial_, elmat, "CurlCurlIntegrator");
        }
        // Completes the matrix before it is stored, since StoreBlock copies both triangles.
        if (SymmetricProduct()) MirrorLower(elmat);
        StoreBlock(elmat, e, ea);
    }
}

// ---------------------------------------------------------------------------------------------
// DivDivIntegrator
// ---------------------------------------------------------------------------------------------

void DivDivIntegrator::AssembleElementMatrix(const FiniteElement& el, ElementTransformation& Trans,
                                             DenseMatrix& elmat) {
    // Divergences are scalars, so each point adds a rank-one term w·d·dᵀ, with d holding one
    // divergence per dof, and only a scalar coefficient is applied.
    FEM_VERIFY(el.GetDerivType() == FiniteElement::DIV,
               "DivDivIntegrator needs an H(div) element; got an element of map type "
                   << el.GetMapType() << " on geometry " << el.GetGeomType());
    elmat.SetSize(el.GetDof());
    elmat = 0.0;
    const int p2 = 2 * el.GetOrder();
    // Follows the reasoning of CurlCurlOrder: an order 2 element gets degree 2 on a Pk space and 4
    // otherwise.
    const IntegrationRule& ir = RuleOrDefault(GetIntegrationRule(el, Trans), el.GetGeomType(),
                                              el.Space() == FunctionSpace::Pk ? p2 - 2 : p2);
    for (int q = 0; q < ir.GetNPoints(); q++) {
        const IntegrationPoint& ip = ir.IntPoint(q);
        Trans.SetIntPoint(&ip);
        double w = ip.weight * std::fabs(Trans.Weight());
        // The coefficient is folded into the weight, which is equivalent to scaling one of the two
        // factors.
        if (Q) w *= Q->Eval(Trans, ip);
        el.CalcPhysDivShape(Trans, divshape_);
        AddMult_a_VVt(w, divshape_, elmat);
    }
}

// ---------------------------------------------------------------------------------------------
// VectorFEMassIntegrator
// ---------------------------------------------------------------------------------------------

void VectorFEMassIntegrator::AssembleElementMatrix(const FiniteElement& el, ElementTransformation& Trans,
                                                   DenseMatrix& elmat) {
    // Uses one element for both roles, so only half the matrix is summed when the coefficient
    // allows it.
    AssembleElementMatrix2(el, el, Trans, elmat);
}

// Trial and test may come from different vector families, because both are compared as physical
// vectors at the same point.
void VectorFEMassIntegrator::AssembleElementMatrix2(const FiniteElement& trial_fe,
                                                    const FiniteElement& test_fe,
                                                    ElementTransformation& Trans, DenseMatrix& elmat) {
    VerifyVectorElement(trial_fe, "VectorFEMassIntegrator");
    VerifyVectorElement(test_fe, "VectorFEMassIntegrator");
    const IntegrationRule& ir = RuleOrDefault(GetIntegrationRule(trial_fe, test_fe, Trans),
                                              trial_fe.GetGeomType(), MixedOrder(trial_fe, test_fe, Trans));
    AssembleProduct(
        trial_fe, test_fe, Trans, ir,
        [&](const FiniteElement& fe, DenseMatrix& S) { fe.CalcVShape(Trans, S); }, trial_shape_, test_shape_,
        qshape_, elmat, "VectorFEMassIntegrator");
}

// Tabulated counterpart of AssembleElementMatrix: reference shapes come from the B table and
// PhysicalVShape maps them according to the element's family.
void VectorFEMassIntegrator::AssembleEA(const FiniteElementSpace& fes, Vector& ea, const bool add) {
    const int n = PrepareEA(fes, ea, add);
    if (n == 0) return;
    Mesh* mesh = fes.GetMesh();
    IsoparametricTransformation T;
    DofToQuadCache cache;
    DenseMatrix elmat, ref;
    for (int e = 0; e < fes.GetNE(); e++) {
        const FiniteElement& fe = *fes.GetFE(e);
        VerifyVectorElement(fe, "VectorFEMassIntegrator");
        FEM_VERIFY(fe.GetDof() == n, "element assembly needs one element size; element "
                                         << e << " has " << fe.GetDof() << " dofs, expected " << n);
        mesh->GetElementTransformation(e, &T);
        // The default order includes OrderW(), so the rule may change from one element to the
        // next; the cache then fetches the tables again.
        const IntegrationRule& ir =
            RuleOrDefault(GetIntegrationRule(fe, fe, T), fe.GetGeomType(), MixedOrder(fe, fe, T));
        const DofToQuad& d2q = cache.Get(fe, ir);
        elmat.SetSize(n, n);
        elmat = 0.0;
        for (int q = 0; q < ir.GetNPoints(); q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            T.SetIntPoint(&ip);
            const double w = ip.weight * std::fabs(T.Weight());
            // The table holds reference components, hence GetDim() columns; the physical shapes
            // may have more on a surface mesh, and the coefficient is checked against that
            // physical width.
            TableAtPoint(d2q.B, d2q.nqpt, n, fe.GetDim(), q, ref);
            PhysicalVShape(fe.GetMapType(), T, ref, trial_shape_);
            AddSymmetric(T, ip, w, trial_shape_, elmat, "VectorFEMassIntegrator");
        }
        if (SymmetricProduct()) MirrorLower(elmat);
        StoreBlock(elmat, e, ea);
    }
}

// ---------------------------------------------------------------------------------------------
// Mixed integrators
// ---------------------------------------------------------------------------------------------

void MixedVectorGradientIntegrator::AssembleElementMatrix2(const FiniteElement& trial_fe,
                                                           const FiniteElement& test_fe,
                                                           ElementTransformation& Trans, DenseMatrix& elmat) {
    // The trial side supplies gradients and the test side vector values, so entry (i, j) sums
    // w·v_i·(K·∇u_j), with K the coefficient.
    FEM_VERIFY(trial_fe.GetDerivType() == FiniteElement::GRAD,
               "MixedVectorGradientIntegrator needs an H1 trial element; got map type "
                   << trial_fe.GetMapType() << " with derivative type " << trial_fe.GetDerivType());
    VerifyCurlElement(test_fe, "MixedVectorGradientIntegrator (test)");
    elmat.SetSize(test_fe.GetDof(), trial_fe.GetDof());
    elmat = 0.0;
    const IntegrationRule& ir = RuleOrDefault(GetIntegrationRule(trial_fe, test_fe, Trans),
                                              trial_fe.GetGeomType(), MixedOrder(trial_fe, test_fe, Trans));
    for (int q = 0; q < ir.GetNPoints(); q++) {
        const IntegrationPoint& ip = ir.IntPoint(q);
        Trans.SetIntPoint(&ip);
        const double w = ip.weight * std::fabs(Trans.Weight());
        trial_fe.CalcPhysDShape(Trans, grad_);
        test_fe.CalcVShape(Trans, test_shape_);
        // The coefficient acts on the trial gradients, not on the test shapes; for a nonsymmetric
        // matrix the two choices differ.
        ApplyCoefficient(Trans, ip, grad_, qgrad_, "MixedVectorGradientIntegrator");
        AddColumnsABt(w, test_shape_, qgrad_, elmat, false);
    }
}

void MixedVectorCurlIntegrator::AssembleElementMatrix2(const FiniteElement& trial_fe,
                                                       const FiniteElement& test_fe,
                                                       ElementTransformation& Trans, DenseMatrix& elmat) {
    VerifyCurlElement(trial_fe, "MixedVectorCurlIntegrator (trial)");
    // One-component curls are refused because they could not be dotted with a three-component test
    // vector.
    FEM_VERIFY(trial_fe.GetCurlDim() == 3, "MixedVectorCurlIntegrator needs a 3-D H(curl) trial element; got "
                                               << "curl dimension " << trial_fe.GetCurlDim());
    VerifyVectorElement(test_fe, "MixedVectorCurlIntegrator (test)");
    elmat.SetSize(test_fe.GetDof(), trial_fe.GetDof());
    elmat = 0.0;
    const IntegrationRule& ir = RuleOrDefault(GetIntegrationRule(trial_fe, test_fe, Trans),
                                              trial_fe.GetGeomType(), MixedOrder(trial_fe, test_fe, Trans));
    for (int q = 0; q < ir.GetNPoints(); q++) {
        const IntegrationPoint& ip = ir.IntPoint(q);
        Trans.SetIntPoint(&ip);
        const double w = ip.weight * std::fabs(Trans.Weight());
        trial_fe.CalcPhysCurlShape(Trans, curl_);
        test_fe.CalcVShape(Trans, test_shape_);
        // Checked inside the loop because the width is read from the shapes CalcVShape has just
        // filled. AddColumnsABt takes its component count from this matrix, so it has to match the
        // three columns of the curl.
        FEM_VERIFY(test_shape_.Width() == 3,
                   "MixedVectorCurlIntegrator needs a test element in 3-D space; got " << test_shape_.Width()
                                                                                       << " components");
        ApplyCoefficient(Trans, ip, curl_, qcurl_, "MixedVectorCurlIntegrator");
        AddColumnsABt(w, test_shape_, qcurl_, elmat, false);
    }
}

void VectorFEDivergenceIntegrator::AssembleElementMatrix2(const FiniteElement& trial_fe,
                                                          const FiniteElement& test_fe,
                                                          ElementTransformation& Trans, DenseMatrix& elmat) {
    FEM_VERIFY(trial_fe.GetDerivType() == FiniteElement::DIV,
               "VectorFEDivergenceIntegrator needs an H(div) trial element; got map type "
                   << trial_fe.GetMapType() << " with derivative type " << trial_fe.GetDerivType());
    // A scalar test function multiplies the scalar divergence, so the integrand needs no vector
    // product and a scalar coefficient is enough.
    FEM_VERIFY(test_fe.GetRangeType() == FiniteElement::SCALAR,
               "VectorFEDivergenceIntegrator needs a scalar (L2 or H1) test element; got map type "
                   << test_fe.GetMapType());
    elmat.SetSize(test_fe.GetDof(), trial_fe.GetDof());
    elmat = 0.0;
    const IntegrationRule& ir = RuleOrDefault(GetIntegrationRule(trial_fe, test_fe, Trans),
                                              trial_fe.GetGeomType(), MixedOrder(trial_fe, test_fe, Trans));
    for (int q = 0; q < ir.GetNPoints(); q++) {
        const IntegrationPoint& ip = ir.IntPoint(q);
        Trans.SetIntPoint(&ip);
        double w = ip.weight * std::fabs(Trans.Weight());
        if (Q) w *= Q->Eval(Trans, ip);
        trial_fe.CalcPhysDivShape(Trans, divshape_);
        test_fe.CalcPhysShape(Trans, shape_);
        // Rows follow the first vector, the test shapes, and columns the divergences. With w = 0.5
        // after the coefficient, a shape value of 0.25 and a divergence of 4 add 0.5 to their
        // entry.
        AddMult_a_VWt(w, shape_, divshape_, elmat);
    }
}

} // namespace fem
