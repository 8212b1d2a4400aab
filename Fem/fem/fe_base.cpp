/*
 * Evaluates finite element bases and turns functions, or other elements' bases, into degrees of
 * freedom. A derived element supplies raw functions, which DualBasis recombines so that each shape
 * function answers to one dof functional; values and derivatives pass through the same
 * recombination, then through the element transformation for physical quantities. Nodes, and for
 * vector elements the dof directions, must therefore be set before the dual is built. Projections
 * apply the dof functionals node by node. Tables of basis values at quadrature points are built on
 * demand and cached per element under a mutex, keyed by the rule's address and the mode.
 */
#include "Fem/fem/fe_base.hpp"

#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/general/error.hpp"

#include <cmath>

namespace fem {

namespace {

// Per-thread scratch for the raw basis; elements keep no mutable state.
std::vector<double>& Scratch(int which, std::size_t n) {
    // Buffers grow but are not cleared, so a caller gets old contents. A caller needing two
    // buffers at once must take different slots, since a later request for the same slot returns
    // the same storage and may reallocate it.
    thread_local std::vector<double> bufs[4];
    if (bufs[which].size() < n) bufs[which].resize(n);
    return bufs[which];
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Dense solve and the dual map
// ---------------------------------------------------------------------------------------------

void SolveDense(int n, std::vector<double>& A, int nrhs, double* b) {
    std::vector<int> piv(n);
    // Gaussian elimination with partial pivoting on a column-major matrix, entry (i, j) at i +
    // n·j. Both A and b are overwritten, and b ends up holding the solutions, one column per
    // right-hand side.
    for (int k = 0; k < n; k++) {
        int p = k;
        double m = std::abs(A[k + n * k]);
        for (int i = k + 1; i < n; i++)
            if (std::abs(A[i + n * k]) > m) m = std::abs(A[i + n * k]), p = i;
        // The threshold is absolute, not relative to the size of the entries, so it suits matrices
        // scaled to about one, as dof functionals of basis functions are.
        FEM_VERIFY(m > 1e-13, "singular dof functional matrix of size " << n << " (pivot " << m
                                                                        << " at column " << k << ")");
        if (p != k) {
            for (int j = 0; j < n; j++)
                std::swap(A[k + n * j], A[p + n * j]);
            for (int j = 0; j < nrhs; j++)
                std::swap(b[k + n * j], b[p + n * j]);
        }
        const double inv = 1.0 / A[k + n * k];
        for (int i = k + 1; i < n; i++) {
            const double f = A[i + n * k] * inv;
            if (f == 0.0) continue;
            // Starts at k + 1 because the entries below the pivot are not read again; they keep
            // stale values instead of zeros.
            for (int j = k + 1; j < n; j++)
                A[i + n * j] -= f * A[k + n * j];
            for (int j = 0; j < nrhs; j++)
                b[i + n * j] -= f * b[k + n * j];
        }
    }
    // Back substitution from the last row up. x aliases the column of b, so x[l] for l > i already
    // holds solved values when row i is handled.
    for (int j = 0; j < nrhs; j++) {
        double* x = b + n * j;
        for (int i = n - 1; i >= 0; i--) {
            double s = x[i];
            for (int l = i + 1; l < n; l++)
                s -= A[i + n * l] * x[l];
            x[i] = s / A[i + n * i];
        }
    }
}

// Makes Apply pass the raw functions through unchanged, for bases whose raw functions are already
// the shape functions.
void DualBasis::SetIdentity(int n) {
    n_ = n;
    is_perm_ = true;
    map_.resize(n);
    for (int i = 0; i < n; i++)
        map_[i] = i;
    C_.clear();
}

// Prepares the change from raw to shape functions. F is column-major, with F[k + n·l] the value of
// dof functional k on raw function l. If F is a signed permutation, Apply can copy entries in O(n)
// per component instead of doing a dense O(n²) product.
void DualBasis::Build(int n, const std::vector<double>& F) {
    n_ = n;
    // A signed permutation (tensor elements whose raw basis is nodal) is kept as a map.
    const double tol = 1e-10;
    // The value n marks a raw function with no dof yet; it cannot clash with real entries, which
    // lie in 0..n-1 or are negative.
    std::vector<int> map(n, n), row_used(n, 0);
    bool perm = true;
    for (int l = 0; l < n && perm; l++) {
        for (int k = 0; k < n; k++) {
            const double v = F[k + n * l];
            if (std::abs(v) < tol) continue;
            // The permutation is given up when an entry is not ±1, when the column already has an
            // entry, or when another raw function has taken the row.
            if (std::abs(std::abs(v) - 1.0) > tol || map[l] != n || row_used[k]) {
                perm = false;
                break;
            }
            // The sign is folded into the index as -1 - k, so that dof 0 can carry a minus too. If
            // raw function 2 has value -1 on dof 3, map[2] = -4, and Apply writes -raw[2] to
            // out[3].
            map[l] = v > 0 ? k : -1 - k;
            row_used[k] = 1;
        }
        // A column without a nonzero entry matches no dof, so it rules out a permutation as well.
        if (map[l] == n) perm = false;
    }
    if (perm) {
        is_perm_ = true;
        map_ = map;
        C_.clear();
        return;
    }
    is_perm_ = false;
    map_.clear();
    // Shape_i = sum_l C(l, i) raw_l with F C = I.
    std::vector<double> A = F;
    C_.assign(std::size_t(n) * n, 0.0);
    for (int i = 0; i < n; i++)
        C_[i + n * i] = 1.0;
    // SolveDense destroys its matrix, hence the copy of F. The identity placed in C_ becomes the
    // inverse of F, whose column i holds the raw coefficients of shape function i.
    SolveDense(n, A, n, C_.data());
}

// raw and out are n by ncomp, stored by component. They must not overlap, because entries are
// written while others are still to be read. The map is constant over the element, so it serves
// values, gradients, curls and divergences alike.
void DualBasis::Apply(const double* raw, int ncomp, double* out) const {
    const int n = n_;
    if (is_perm_) {
        for (int l = 0; l < n; l++) {
            const int m = map_[l];
            if (m >= 0)
                for (int c = 0; c < ncomp; c++)
                    out[m + n * c] = raw[l + n * c];
            else
                for (int c = 0; c < ncomp; c++)
                    out[-1 - m + n * c] = -raw[l + n * c];
        }
        return;
    }
    for (int c = 0; c < ncomp; c++) {
        const double* r = raw + n * c;
        double* o = out + n * c;
        for (int i = 0; i < n; i++) {
            // Column i of C_ is contiguous, so each shape function is a plain dot product with the
            // raw values of one component.
            const double* Ci = C_.data() + std::size_t(n) * i;
            double s = 0.0;
            for (int l = 0; l < n; l++)
                s += Ci[l] * r[l];
            o[i] = s;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// FiniteElement
// ---------------------------------------------------------------------------------------------

FiniteElement::FiniteElement(int D, Geometry::Type G, int Do, int O, int F)
    : dim(D), vdim(0), cdim(D == 3 ? 3 : 1), geom_type(G), func_space(F), range_type(SCALAR), map_type(VALUE),
      deriv_type(NONE), deriv_range_type(SCALAR), deriv_map_type(VALUE), dof(Do), order(O), Nodes(Do) {}

FiniteElement::~FiniteElement() = default;

// The argument must be a string literal, since it is joined to its neighbours by literal
// concatenation. The defaults below abort with the method's name, so an element has to override
// just the operations it supports.
#define FEM_NOT_OVERLOADED(name) FEM_ABORT("FiniteElement::" name " is not overloaded")

void FiniteElement::CalcShape(const IntegrationPoint&, Vector&) const {
    FEM_NOT_OVERLOADED("CalcShape");
}
void FiniteElement::CalcDShape(const IntegrationPoint&, DenseMatrix&) const {
    FEM_NOT_OVERLOADED("CalcDShape");
}
void FiniteElement::CalcVShape(const IntegrationPoint&, DenseMatrix&) const {
    FEM_NOT_OVERLOADED("CalcVShape");
}
void FiniteElement::CalcVShape(ElementTransformation&, DenseMatrix&) const {
    FEM_NOT_OVERLOADED("CalcVShape");
}
void FiniteElement::CalcCurlShape(const IntegrationPoint&, DenseMatrix&) const {
    FEM_NOT_OVERLOADED("CalcCurlShape");
}
void FiniteElement::CalcDivShape(const IntegrationPoint&, Vector&) const {
    FEM_NOT_OVERLOADED("CalcDivShape");
}
void FiniteElement::CalcPhysShape(ElementTransformation&, Vector&) const {
    FEM_NOT_OVERLOADED("CalcPhysShape");
}
void FiniteElement::CalcPhysDShape(ElementTransformation&, DenseMatrix&) const {
    FEM_NOT_OVERLOADED("CalcPhysDShape");
}
void FiniteElement::CalcPhysCurlShape(ElementTransformation&, DenseMatrix&) const {
    FEM_NOT_OVERLOADED("CalcPhysCurlShape");
}
void FiniteElement::CalcPhysDivShape(ElementTransformation&, Vector&) const {
    FEM_NOT_OVERLOADED("CalcPhysDivShape");
}
void FiniteElement::Project(Coefficient&, ElementTransformation&, Vector&) const {
    FEM_NOT_OVERLOADED("Project (Coefficient)");
}
void FiniteElement::Project(VectorCoefficient&, ElementTransformation&, Vector&) const {
    FEM_NOT_OVERLOADED("Project (VectorCoefficient)");
}
void FiniteElement::Project(const FiniteElement&, ElementTransformation&, DenseMatrix&) const {
    FEM_NOT_OVERLOADED("Project (FiniteElement)");
}
void FiniteElement::GetLocalInterpolation(ElementTransformation&, DenseMatrix&) const {
    FEM_NOT_OVERLOADED("GetLocalInterpolation");
}
void FiniteElement::ProjectGrad(const FiniteElement&, ElementTransformation&, DenseMatrix&) const {
    FEM_NOT_OVERLOADED("ProjectGrad");
}
void FiniteElement::ProjectCurl(const FiniteElement&, ElementTransformation&, DenseMatrix&) const {
    FEM_NOT_OVERLOADED("ProjectCurl");
}
void FiniteElement::ProjectDiv(const FiniteElement&, ElementTransformation&, DenseMatrix&) const {
    FEM_NOT_OVERLOADED("ProjectDiv");
}
void FiniteElement::GetTransferMatrix(const FiniteElement& fe, ElementTransformation& T,
                                      DenseMatrix& I) const {
    // The coarse element's space is contained in this one, so applying this element's dof
    // functionals to its basis is an exact change of basis.
    FEM_VERIFY(fe.GetGeomType() == geom_type && fe.GetMapType() == map_type &&
                   fe.GetRangeType() == range_type && fe.GetDerivType() == deriv_type,
               "GetTransferMatrix needs an element of the same family and geometry; got map type "
                   << fe.GetMapType() << " on geometry " << fe.GetGeomType() << ", expected map type "
                   << map_type << " on geometry " << geom_type);
    // Equal orders are accepted. A higher-order source would not lie in this space, and the result
    // would then be a lossy projection rather than an exact embedding.
    FEM_VERIFY(fe.GetOrder() <= order,
               "GetTransferMatrix maps a lower-order element into a higher-order one; "
               "got order "
                   << fe.GetOrder() << " into order " << order);
    Project(fe, T, I);
}
const DofToQuad& FiniteElement::GetDofToQuad(const IntegrationRule&, DofToQuad::Mode) const {
    FEM_NOT_OVERLOADED("GetDofToQuad");
}

// Rules are compared by address, so two equal rules at different addresses get separate tables,
// and a rule must outlive the tables made from it. The returned pointer stays usable after the
// lock is released, because the table is a separate heap object.
const DofToQuad* FiniteElement::FindDofToQuad(const IntegrationRule& ir, DofToQuad::Mode mode) const {
    std::lock_guard<std::mutex> lock(dof2quad_mutex);
    for (const auto& d : dof2quad_array)
        if (d->IntRule == &ir && d->mode == mode) return d.get();
    return nullptr;
}

// Searching and storing take the lock separately, so that a slow table build does not block other
// threads. If another table won, the one passed in is destroyed, and the caller must go on with
// the returned reference.
const DofToQuad& FiniteElement::StoreDofToQuad(std::unique_ptr<DofToQuad> d2q) const {
    std::lock_guard<std::mutex> lock(dof2quad_mutex);
    // Another thread may have built the same table meanwhile: keep the first one.
    for (const auto& d : dof2quad_array)
        if (d->IntRule == d2q->IntRule && d->mode == d2q->mode) return *d;
    dof2quad_array.push_back(std::move(d2q));
    return *dof2quad_array.back();
}

namespace {

// 1-D abscissae of a tensor rule listed lexicographically (x fastest).
std::vector<double> TensorRulePoints1D(const IntegrationRule& ir, int dim) {
    const int nq = ir.GetNPoints();
    // The root is rounded because pow may return slightly less than an integer, and the product
    // below then checks it exactly. 27 points in 3-D give 3; 6 points in 2-D give 2, and 4 ≠ 6
    // aborts.
    const int q1d = int(std::lround(std::pow(double(nq), 1.0 / dim)));
    int check = 1;
    for (int d = 0; d < dim; d++)
        check *= q1d;
    FEM_VERIFY(check == nq,
               "integration rule with " << nq << " points is not a tensor rule in " << dim << "-D");
    std::vector<double> x(q1d);
    // With x running fastest, the first q1d points differ in x alone and carry the 1-D abscissae.
    // Just the number of points is verified above, so this order is a precondition on the rule.
    for (int q = 0; q < q1d; q++)
        x[q] = ir.IntPoint(q).x;
    return x;
}

// ndof and nqpt become 1-D counts here, not those of the whole element. The transposes hold the
// same numbers with the dof index running fastest, so a kernel can read either direction
// contiguously.
void FillTensorTables(DofToQuad& d2q, const Poly_1D::Basis& b, const std::vector<double>& x) {
    const int D = b.GetOrder() + 1, Q = int(x.size());
    d2q.ndof = D;
    d2q.nqpt = Q;
    d2q.B.SetSize(Q * D);
    d2q.Bt.SetSize(Q * D);
    d2q.G.SetSize(Q * D);
    d2q.Gt.SetSize(Q * D);
    std::vector<double> u(D), du(D);
    for (int q = 0; q < Q; q++) {
        b.Eval(x[q], u.data(), du.data());
        for (int d = 0; d < D; d++) {
            d2q.B[q + Q * d] = u[d];
            d2q.Bt[d + D * q] = u[d];
            d2q.G[q + Q * d] = du[d];
            d2q.Gt[d + D * q] = du[d];
        }
    }
}

// Reorders FULL tables from native to lexicographic dof order (tensor elements; signs of ND and RT
// dof maps applied). Other elements keep their native order.
void ToLexicographic(DofToQuad& d2q, const TensorBasisElement* tb) {
    // An empty dof map means that native and lexicographic order agree, as set in SetDofMapFrom,
    // so there is nothing to move.
    if (!tb || tb->GetDofMap().Size() == 0) return;
    const Array<int>& map = tb->GetDofMap();
    const int nd = d2q.ndof, nq = d2q.nqpt;
    auto permute = [&](Array<double>& A, bool dof_fastest) {
        if (A.Size() == 0) return;
        // The number of components follows from the array size, so one routine handles scalar
        // values, vector values and derivatives.
        const int ncomp = A.Size() / (nd * nq);
        Array<double> B(A.Size());
        for (int l = 0; l < nd; l++) {
            // Decodes the -1 - k form of DualBasis: an entry of -4 at position l takes native dof
            // 3 with its sign reversed.
            const int m = map[l] >= 0 ? map[l] : -1 - map[l];
            const double s = map[l] >= 0 ? 1.0 : -1.0;
            for (int q = 0; q < nq; q++)
                for (int c = 0; c < ncomp; c++) {
                    if (dof_fastest) // [d + nd*(q + nq*c)]
                        B[l + nd * (q + nq * c)] = s * A[m + nd * (q + nq * c)];
                    else // [q + nq*(c + ncomp*d)]
                        B[q + nq * (c + ncomp * l)] = s * A[q + nq * (c + ncomp * m)];
                }
        }
        // The result is gathered in a separate array because writing in place would overwrite
        // native entries still needed for later positions.
        A = B;
    };
    permute(d2q.B, false);
    permute(d2q.G, false);
    permute(d2q.Bt, true);
    permute(d2q.Gt, true);
}

} // namespace

// Fills in the cache key and the owner but no sizes or tables. The result is not visible to other
// callers until it goes through StoreDofToQuad.
std::unique_ptr<DofToQuad> FiniteElement::NewDofToQuad(const IntegrationRule& ir,
                                                       DofToQuad::Mode mode) const {
    auto d2q = std::make_unique<DofToQuad>();
    d2q->FE = this;
    d2q->IntRule = &ir;
    d2q->mode = mode;
    return d2q;
}

// Null tells the caller to build full tables itself. This happens for the non-tensor modes when
// nothing is cached; a TENSOR request is either answered here or aborts.
const DofToQuad* FiniteElement::CachedOrTensorDofToQuad(const IntegrationRule& ir,
                                                        DofToQuad::Mode mode) const {
    if (const DofToQuad* d = FindDofToQuad(ir, mode)) return d;
    if (mode != DofToQuad::TENSOR) return nullptr;
    // TensorBasisElement is a separate base class, so the cast succeeds just for concrete elements
    // that also derive from it.
    auto tb = dynamic_cast<const TensorBasisElement*>(this);
    FEM_VERIFY(tb, "DofToQuad::TENSOR needs a tensor-product element");
    auto d2q = NewDofToQuad(ir, mode);
    FillTensorTables(*d2q, tb->GetBasis1D(), TensorRulePoints1D(ir, dim));
    return &StoreDofToQuad(std::move(d2q));
}

// ---------------------------------------------------------------------------------------------
// ScalarFiniteElement
// ---------------------------------------------------------------------------------------------

ScalarFiniteElement::ScalarFiniteElement(int D, Geometry::Type G, int Do, int O, int F)
    : FiniteElement(D, G, Do, O, F) {
    // map_type keeps the base value VALUE; elements whose dofs scale with volume have to switch it
    // to INTEGRAL. Gradients of value-mapped functions transform covariantly, hence H_CURL for the
    // derivative.
    range_type = SCALAR;
    deriv_type = GRAD;
    deriv_range_type = VECTOR;
    deriv_map_type = H_CURL;
    vdim = 1;
}

// Dof functional k is evaluation at node k, so the resulting shape function k is 1 at its own node
// and 0 at the others. Nodes must be filled in before this call, and the raw functions must be
// independent on them, or SolveDense aborts.
void ScalarFiniteElement::InitDualFromNodes() {
    std::vector<double> F(std::size_t(dof) * dof);
    std::vector<double> raw(dof);
    for (int k = 0; k < dof; k++) {
        CalcRawShape(Nodes.IntPoint(k), raw.data(), nullptr);
        for (int l = 0; l < dof; l++)
            F[k + dof * l] = raw[l];
    }
    dual.Build(dof, F);
}

void ScalarFiniteElement::CalcShape(const IntegrationPoint& ip, Vector& shape) const {
    shape.SetSize(dof);
    auto& raw = Scratch(0, dof);
    CalcRawShape(ip, raw.data(), nullptr);
    dual.Apply(raw.data(), 1, shape.GetData());
}

void ScalarFiniteElement::CalcDShape(const IntegrationPoint& ip, DenseMatrix& dshape) const {
    dshape.SetSize(dof, dim);
    auto& raw = Scratch(0, dof);
    // Raw values and gradients are alive together, so they need two different scratch slots.
    auto& grad = Scratch(1, std::size_t(dof) * dim);
    CalcRawShape(ip, raw.data(), grad.data());
    dual.Apply(grad.data(), dim, dshape.Data());
}

// The point is the one currently set in T, which the caller must set first. Dividing by the weight
// keeps the element integral of an INTEGRAL-mapped function the same in physical and reference
// space.
void ScalarFiniteElement::CalcPhysShape(ElementTransformation& T, Vector& shape) const {
    CalcShape(T.GetIntPoint(), shape);
    if (map_type == INTEGRAL) shape *= 1.0 / T.Weight();
}

void ScalarFiniteElement::CalcPhysDShape(ElementTransformation& T, DenseMatrix& dshape) const {
    DenseMatrix ref;
    CalcDShape(T.GetIntPoint(), ref);
    // Gradients are stored as rows, so the chain rule multiplies by the inverse Jacobian from the
    // right.
    Mult(ref, T.InverseJacobian(), dshape);
}

// For nodal elements the values at the nodes already are the dofs. Bases with other coefficients
// replace this step, and the projections below end with it.
void ScalarFiniteElement::NodalValuesToDofs(Vector&) const {}

// col is a view into the matrix, so each column is converted in place. The matrix must have
// exactly dof rows, since the columns are found by that stride.
void ScalarFiniteElement::NodalValuesToDofs(DenseMatrix& values) const {
    Vector col;
    for (int j = 0; j < values.Width(); j++) {
        col.SetDataAndSize(values.Data() + std::size_t(dof) * j, dof);
        NodalValuesToDofs(col);
    }
}

void ScalarFiniteElement::Project(Coefficient& coeff, ElementTransformation& T, Vector& dofs) const {
    dofs.SetSize(dof);
    for (int k = 0; k < dof; k++) {
        const IntegrationPoint& ip = Nodes.IntPoint(k);
        // The point must be set before both the coefficient and the weight are evaluated, because
        // both may depend on T's current position.
        T.SetIntPoint(&ip);
        double v = coeff.Eval(T, ip);
        // Cancels the division in CalcPhysShape: a value of 3 with weight 4 is stored as 12, and
        // evaluation returns 12 / 4 = 3.
        if (map_type == INTEGRAL) v *= T.Weight();
        dofs(k) = v;
    }
    NodalValuesToDofs(dofs);
}

void ScalarFiniteElement::Project(VectorCoefficient& vc, ElementTransformation& T, Vector& dofs) const {
    const int vd = vc.GetVDim();
    dofs.SetSize(dof * vd);
    Vector x(vd);
    for (int k = 0; k < dof; k++) {
        const IntegrationPoint& ip = Nodes.IntPoint(k);
        T.SetIntPoint(&ip);
        vc.Eval(x, T, ip);
        const double w = map_type == INTEGRAL ? T.Weight() : 1.0;
        for (int c = 0; c < vd; c++)
            dofs(k + dof * c) = w * x(c);
    }
    for (int c = 0; c < vd; c++) {
        // Dofs are grouped by component, so each block is contiguous and can be converted in place
        // as if it were a scalar field.
        Vector block(dofs.GetData() + std::size_t(dof) * c, dof);
        NodalValuesToDofs(block);
    }
}

void ScalarFiniteElement::Project(const FiniteElement& fe, ElementTransformation& T, DenseMatrix& I) const {
    const int fdof = fe.GetDof();
    if (fe.GetRangeType() == SCALAR) {
        I.SetSize(dof, fdof);
        Vector shape(fdof);
        for (int k = 0; k < dof; k++) {
            const IntegrationPoint& ip = Nodes.IntPoint(k);
            fe.CalcShape(ip, shape);
            double scale = 1.0;
            // With equal map types both sides carry the same weight factor and it cancels, so T is
            // left alone. Otherwise a VALUE source into an INTEGRAL target is multiplied by the
            // weight, and the reverse case is divided by it.
            if (map_type != fe.GetMapType()) {
                T.SetIntPoint(&ip);
                const double w = T.Weight();
                scale = map_type == INTEGRAL ? w : 1.0 / w;
            }
            for (int j = 0; j < fdof; j++)
                I(k, j) = scale * shape(j);
        }
        NodalValuesToDofs(I);
        return;
    }
    // A vector element into a vector of this element (one block per physical component).
    const int sdim = T.GetSpaceDim();
    I.SetSize(dof * sdim, fdof);
    DenseMatrix vshape(fdof, sdim);
    for (int k = 0; k < dof; k++) {
        const IntegrationPoint& ip = Nodes.IntPoint(k);
        T.SetIntPoint(&ip);
        // Vector functions change direction under the map, so this case needs physical shapes
        // rather than reference ones.
        fe.CalcVShape(T, vshape);
        const double w = map_type == INTEGRAL ? T.Weight() : 1.0;
        for (int d = 0; d < sdim; d++)
            for (int j = 0; j < fdof; j++)
                I(k + dof * d, j) = w * vshape(j, d);
    }
    for (int d = 0; d < sdim; d++) {
        // A component's rows are not contiguous in I, whose columns have dof·sdim entries. They
        // are copied to a matrix of height dof, as NodalValuesToDofs requires, and copied back.
        DenseMatrix block(dof, fdof);
        for (int k = 0; k < dof; k++)
            for (int j = 0; j < fdof; j++)
                block(k, j) = I(k + dof * d, j);
        NodalValuesToDofs(block);
        for (int k = 0; k < dof; k++)
            for (int j = 0; j < fdof; j++)
                I(k + dof * d, j) = block(k, j);
    }
}

void ScalarFiniteElement::GetLocalInterpolation(ElementTransformation& T, DenseMatrix& I) const {
    I.SetSize(dof, dof);
    Vector shape(dof), x(dim);
    IntegrationPoint pip;
    for (int k = 0; k < dof; k++) {
        const IntegrationPoint& ip = Nodes.IntPoint(k);
        T.SetIntPoint(&ip);
        T.Transform(ip, x);
        pip.Set(x.GetData(), dim);
        CalcShape(pip, shape);
        // An INTEGRAL dof shrinks with the sub-element: halving a square in both directions gives
        // weight 1/4.
        const double w = map_type == INTEGRAL ? T.Weight() : 1.0;
        for (int j = 0; j < dof; j++)
            I(k, j) = w * shape(j);
    }
    NodalValuesToDofs(I);
}

void ScalarFiniteElement::ProjectCurl(const FiniteElement& fe, ElementTransformation& T,
                                      DenseMatrix& curl) const {
    FEM_VERIFY(fe.GetDim() == 2 && fe.GetDerivType() == CURL,
               "ProjectCurl into a scalar element needs a 2-D H(curl) element");
    const int fdof = fe.GetDof();
    curl.SetSize(dof, fdof);
    DenseMatrix cshape(fdof, 1);
    for (int k = 0; k < dof; k++) {
        const IntegrationPoint& ip = Nodes.IntPoint(k);
        fe.CalcCurlShape(ip, cshape);
        double scale = 1.0;
        // The physical curl in 2-D is the reference curl divided by the weight. An INTEGRAL target
        // would multiply by the same weight, so the factors cancel there and just a VALUE target
        // needs scaling.
        if (map_type == VALUE) {
            T.SetIntPoint(&ip);
            scale = 1.0 / T.Weight();
        }
        for (int j = 0; j < fdof; j++)
            curl(k, j) = scale * cshape(j, 0);
    }
    NodalValuesToDofs(curl);
}

void ScalarFiniteElement::ProjectDiv(const FiniteElement& fe, ElementTransformation& T,
                                     DenseMatrix& div) const {
    FEM_VERIFY(fe.GetDerivType() == DIV, "ProjectDiv needs an H(div) element");
    const int fdof = fe.GetDof();
    div.SetSize(dof, fdof);
    Vector dshape(fdof);
    for (int k = 0; k < dof; k++) {
        const IntegrationPoint& ip = Nodes.IntPoint(k);
        fe.CalcDivShape(ip, dshape);
        double scale = 1.0;
        // As in ProjectCurl, the divergence carries a factor 1/weight that cancels for INTEGRAL
        // targets and must be applied for VALUE ones.
        if (map_type == VALUE) {
            T.SetIntPoint(&ip);
            scale = 1.0 / T.Weight();
        }
        for (int j = 0; j < fdof; j++)
            div(k, j) = scale * dshape(j);
    }
    NodalValuesToDofs(div);
}

const DofToQuad& ScalarFiniteElement::GetDofToQuad(const IntegrationRule& ir, DofToQuad::Mode mode) const {
    // TENSOR requests end in this call, so the code below builds tables over all dofs and all
    // points of the rule.
    if (const DofToQuad* d = CachedOrTensorDofToQuad(ir, mode)) return *d;
    auto d2q = NewDofToQuad(ir, mode);
    const int nq = ir.GetNPoints();
    d2q->ndof = dof;
    d2q->nqpt = nq;
    d2q->B.SetSize(nq * dof);
    d2q->Bt.SetSize(nq * dof);
    d2q->G.SetSize(nq * dof * dim);
    d2q->Gt.SetSize(nq * dof * dim);
    Vector shape(dof);
    DenseMatrix dshape(dof, dim);
    for (int q = 0; q < nq; q++) {
        CalcShape(ir.IntPoint(q), shape);
        CalcDShape(ir.IntPoint(q), dshape);
        for (int d = 0; d < dof; d++) {
            d2q->B[q + nq * d] = shape(d);
            d2q->Bt[d + dof * q] = shape(d);
            for (int c = 0; c < dim; c++) {
                // The two gradient layouts differ in more than a transpose: the component sits
                // between point and dof in G but runs slowest in Gt. For nq = 9, dof = 4, dim = 2,
                // the entry q = 2, c = 1, d = 3 is G[65] and Gt[47].
                d2q->G[q + nq * (c + dim * d)] = dshape(d, c);
                d2q->Gt[d + dof * (q + nq * c)] = dshape(d, c);
            }
        }
    }
    // Reordering must happen before storing, since a stored table can be read by other threads at
    // once.
    if (mode == DofToQuad::LEXICOGRAPHIC_FULL)
        ToLexicographic(*d2q, dynamic_cast<const TensorBasisElement*>(this));
    return StoreDofToQuad(std::move(d2q));
}

NodalFiniteElement::NodalFiniteElement(int D, Geometry::Type G, int Do, int O, int btype, int F)
    : ScalarFiniteElement(D, G, Do, O, F), basis_type(btype) {}

PositiveFiniteElement::PositiveFiniteElement(int D, Geometry::Type G, int Do, int O, int F)
    : ScalarFiniteElement(D, G, Do, O, F) {}

// The raw functions themselves serve as shape functions, so dofs are coefficients and not nodal
// values. The inverse prepared here is what NodalValuesToDofs uses to convert. Nodes must be set
// beforehand.
void PositiveFiniteElement::InitPositive() {
    dual.SetIdentity(dof);
    // V(k, l) = Bernstein function l at node k; coefficients = V^{-1} nodal values.
    std::vector<double> V(std::size_t(dof) * dof);
    std::vector<double> raw(dof);
    for (int k = 0; k < dof; k++) {
        CalcRawShape(Nodes.IntPoint(k), raw.data(), nullptr);
        for (int l = 0; l < dof; l++)
            V[k + dof * l] = raw[l];
    }
    nodal_to_coef.assign(std::size_t(dof) * dof, 0.0);
    for (int i = 0; i < dof; i++)
        nodal_to_coef[i + dof * i] = 1.0;
    SolveDense(dof, V, dof, nodal_to_coef.data());
}

void PositiveFiniteElement::NodalValuesToDofs(Vector& values) const {
    // The input is copied because each coefficient depends on all nodal values, while the result
    // is written over them.
    std::vector<double> v(values.GetData(), values.GetData() + dof);
    for (int i = 0; i < dof; i++) {
        double s = 0.0;
        for (int k = 0; k < dof; k++)
            s += nodal_to_coef[i + std::size_t(dof) * k] * v[k];
        values(i) = s;
    }
}

// ---------------------------------------------------------------------------------------------
// VectorFiniteElement
// ---------------------------------------------------------------------------------------------

VectorFiniteElement::VectorFiniteElement(int D, Geometry::Type G, int Do, int O, int M, int F)
    : FiniteElement(D, G, Do, O, F) {
    range_type = VECTOR;
    map_type = M;
    vdim = D;
    // A 3-D curl is a vector that transforms like an H(div) field, while in 2-D it is a scalar
    // density, scaled by 1/weight.
    if (M == H_CURL) {
        deriv_type = CURL;
        deriv_range_type = D == 3 ? VECTOR : SCALAR;
        deriv_map_type = D == 3 ? H_DIV : INTEGRAL;
    } else {
        deriv_type = DIV;
        deriv_range_type = SCALAR;
        deriv_map_type = INTEGRAL;
    }
    // In 1-D neither curl nor divergence is offered, so CalcCurlShape and CalcDivShape abort on
    // such elements.
    if (D == 1) deriv_type = NONE;
    // One direction of D components per dof, with component c of dof k at c + D·k. The zeros are
    // placeholders: InitDual called before real directions are written would meet a singular
    // matrix and abort.
    dof_dir.assign(std::size_t(Do) * D, 0.0);
}

// Dof functional k is the field at node k dotted with direction k. After Build, shape function k
// has product 1 with its own direction at its own node and 0 for the other dofs.
void VectorFiniteElement::InitDual() {
    std::vector<double> F(std::size_t(dof) * dof);
    std::vector<double> raw(std::size_t(dof) * dim);
    for (int k = 0; k < dof; k++) {
        CalcRawVShape(Nodes.IntPoint(k), raw.data(), nullptr);
        for (int l = 0; l < dof; l++) {
            double s = 0.0;
            for (int c = 0; c < dim; c++)
                s += dof_dir[c + dim * k] * raw[l + dof * c];
            F[k + dof * l] = s;
        }
    }
    dual.Build(dof, F);
}

void VectorFiniteElement::CalcVShape(const IntegrationPoint& ip, DenseMatrix& shape) const {
    shape.SetSize(dof, dim);
    auto& raw = Scratch(0, std::size_t(dof) * dim);
    CalcRawVShape(ip, raw.data(), nullptr);
    dual.Apply(raw.data(), dim, shape.Data());
}

void VectorFiniteElement::CalcCurlShape(const IntegrationPoint& ip, DenseMatrix& curl_shape) const {
    FEM_VERIFY(deriv_type == CURL, "CalcCurlShape needs an H(curl) element of dimension 2 or 3");
    curl_shape.SetSize(dof, cdim);
    auto& raw = Scratch(0, std::size_t(dof) * dim);
    // The derivative buffer has cdim components per dof, 3 in 3-D and 1 otherwise, matching what
    // the dual is applied to below.
    auto& der = Scratch(1, std::size_t(dof) * cdim);
    CalcRawVShape(ip, raw.data(), der.data());
    dual.Apply(der.data(), cdim, curl_shape.Data());
}

void VectorFiniteElement::CalcDivShape(const IntegrationPoint& ip, Vector& divshape) const {
    FEM_VERIFY(deriv_type == DIV, "CalcDivShape needs an H(div) element");
    divshape.SetSize(dof);
    auto& raw = Scratch(0, std::size_t(dof) * dim);
    auto& der = Scratch(1, dof);
    // The derivative output of the raw basis is one number per dof here, the divergence, whereas
    // H(curl) elements return curl components through the same argument.
    CalcRawVShape(ip, raw.data(), der.data());
    dual.Apply(der.data(), 1, divshape.GetData());
}

void VectorFiniteElement::CalcVShape(ElementTransformation& T, DenseMatrix& shape) const {
    DenseMatrix ref;
    CalcVShape(T.GetIntPoint(), ref);
    // H(curl) shapes use the covariant map, which preserves tangential line integrals. Others use
    // the contravariant Piola map, J·u / weight, which preserves fluxes. With functions stored as
    // rows, J is applied as a transpose from the right.
    if (map_type == H_CURL) {
        Mult(ref, T.InverseJacobian(), shape);
    } else {
        MultABt(ref, T.Jacobian(), shape);
        const double w = T.Weight();
        for (int i = 0; i < shape.Height(); i++)
            for (int j = 0; j < shape.Width(); j++)
                shape(i, j) /= w;
    }
}

void VectorFiniteElement::CalcPhysCurlShape(ElementTransformation& T, DenseMatrix& curl_shape) const {
    DenseMatrix ref;
    CalcCurlShape(T.GetIntPoint(), ref);
    const double w = T.Weight();
    // In 3-D the curl is mapped like an H(div) field, by J and 1/weight. In 2-D it has one
    // component, so the division alone is left.
    if (dim == 3) {
        MultABt(ref, T.Jacobian(), curl_shape);
    } else {
        curl_shape = ref;
    }
    for (int i = 0; i < curl_shape.Height(); i++)
        for (int j = 0; j < curl_shape.Width(); j++)
            curl_shape(i, j) /= w;
}

void VectorFiniteElement::CalcPhysDivShape(ElementTransformation& T, Vector& divshape) const {
    CalcDivShape(T.GetIntPoint(), divshape);
    divshape *= 1.0 / T.Weight();
}

// Carries a reference dof direction to physical space so that the dof value does not change.
// Tangents go with J, since (J⁻ᵀu)·(Jt) = u·t. Normals go with the transposed adjugate, whose
// built-in determinant offsets the 1/weight of the Piola map. out needs room for one entry per
// space dimension.
void VectorFiniteElement::PhysicalDirection(ElementTransformation& T, int k, double* out) const {
    const double* t = dof_dir.data() + std::size_t(dim) * k;
    if (map_type == H_CURL) {
        const DenseMatrix& J = T.Jacobian(); // sdim × dim
        for (int i = 0; i < J.Height(); i++) {
            double s = 0.0;
            for (int j = 0; j < dim; j++)
                s += J(i, j) * t[j];
            out[i] = s;
        }
    } else {
        const DenseMatrix& A = T.AdjugateJacobian(); // dim × sdim
        for (int i = 0; i < A.Width(); i++) {
            double s = 0.0;
            for (int j = 0; j < dim; j++)
                s += A(j, i) * t[j];
            out[i] = s;
        }
    }
}

void VectorFiniteElement::Project(VectorCoefficient& vc, ElementTransformation& T, Vector& dofs) const {
    dofs.SetSize(dof);
    Vector x(vc.GetVDim());
    // Three entries cover the largest space dimension. The loop below runs over the coefficient's
    // size, so that size must match the space dimension.
    std::vector<double> dir(3);
    for (int k = 0; k < dof; k++) {
        const IntegrationPoint& ip = Nodes.IntPoint(k);
        T.SetIntPoint(&ip);
        vc.Eval(x, T, ip);
        PhysicalDirection(T, k, dir.data());
        double s = 0.0;
        for (int c = 0; c < x.Size(); c++)
            s += dir[c] * x(c);
        // No extra weight is applied, because PhysicalDirection already includes the scaling that
        // the map type requires.
        dofs(k) = s;
    }
}

void VectorFiniteElement::Project(const FiniteElement& fe, ElementTransformation& T, DenseMatrix& I) const {
    const int fdof = fe.GetDof();
    if (fe.GetRangeType() == VECTOR) {
        // With equal map types, fields and directions transform in opposite ways and their product
        // is unchanged. Reference shapes and reference directions are then enough, and T is not
        // used.
        FEM_VERIFY(fe.GetMapType() == map_type, "projection between vector elements of map types "
                                                    << fe.GetMapType() << " and " << map_type
                                                    << " is not supported");
        I.SetSize(dof, fdof);
        DenseMatrix vshape(fdof, dim);
        for (int k = 0; k < dof; k++) {
            fe.CalcVShape(Nodes.IntPoint(k), vshape);
            const double* t = dof_dir.data() + std::size_t(dim) * k;
            for (int j = 0; j < fdof; j++) {
                double s = 0.0;
                for (int c = 0; c < dim; c++)
                    s += t[c] * vshape(j, c);
                I(k, j) = s;
            }
        }
        return;
    }
    // A vector of a scalar element (one block per physical component).
    const int sdim = T.GetSpaceDim();
    I.SetSize(dof, fdof * sdim);
    Vector shape(fdof);
    std::vector<double> dir(3);
    for (int k = 0; k < dof; k++) {
        const IntegrationPoint& ip = Nodes.IntPoint(k);
        T.SetIntPoint(&ip);
        fe.CalcPhysShape(T, shape);
        PhysicalDirection(T, k, dir.data());
        // A basis function of block d has just component d, so its dot product with the direction
        // reduces to one term. Columns are grouped by component, fdof per block.
        for (int d = 0; d < sdim; d++)
            for (int j = 0; j < fdof; j++)
                I(k, j + fdof * d) = shape(j) * dir[d];
    }
}

// As in the scalar version, T maps into a parent's reference domain. The parent's shapes are taken
// at the image of each node and dotted with the direction carried by T, which accounts for the
// stretching or shrinking of the edge or face.
void VectorFiniteElement::GetLocalInterpolation(ElementTransformation& T, DenseMatrix& I) const {
    I.SetSize(dof, dof);
    DenseMatrix vshape(dof, dim);
    Vector x(dim);
    IntegrationPoint pip;
    std::vector<double> dir(3);
    for (int k = 0; k < dof; k++) {
        const IntegrationPoint& ip = Nodes.IntPoint(k);
        T.SetIntPoint(&ip);
        T.Transform(ip, x);
        pip.Set(x.GetData(), dim);
        CalcVShape(pip, vshape);
        PhysicalDirection(T, k, dir.data());
        for (int j = 0; j < dof; j++) {
            double s = 0.0;
            for (int c = 0; c < dim; c++)
                s += dir[c] * vshape(j, c);
            I(k, j) = s;
        }
    }
}

// The gradient of a value-mapped function transforms covariantly, just like this element's own
// shapes. The geometry cancels, so the matrix is the same on all elements and the transformation
// is not needed.
void VectorFiniteElement::ProjectGrad(const FiniteElement& fe, ElementTransformation&,
                                      DenseMatrix& grad) const {
    FEM_VERIFY(map_type == H_CURL && fe.GetDerivType() == GRAD,
               "ProjectGrad maps an H1 element into H(curl)");
    const int fdof = fe.GetDof();
    grad.SetSize(dof, fdof);
    DenseMatrix dshape(fdof, dim);
    for (int k = 0; k < dof; k++) {
        fe.CalcDShape(Nodes.IntPoint(k), dshape);
        const double* t = dof_dir.data() + std::size_t(dim) * k;
        for (int j = 0; j < fdof; j++) {
            double s = 0.0;
            for (int c = 0; c < dim; c++)
                s += t[c] * dshape(j, c);
            grad(k, j) = s;
        }
    }
}

// The curl of an H(curl) field transforms as an H(div) field, so reference curls dotted with
// reference normals give the dofs without the transformation.
void VectorFiniteElement::ProjectCurl(const FiniteElement& fe, ElementTransformation&,
                                      DenseMatrix& curl) const {
    FEM_VERIFY(map_type == H_DIV && dim == 3 && fe.GetDerivType() == CURL,
               "ProjectCurl into H(div) needs a 3-D H(curl) element");
    const int fdof = fe.GetDof();
    curl.SetSize(dof, fdof);
    DenseMatrix cshape(fdof, 3);
    for (int k = 0; k < dof; k++) {
        fe.CalcCurlShape(Nodes.IntPoint(k), cshape);
        const double* n = dof_dir.data() + std::size_t(dim) * k;
        for (int j = 0; j < fdof; j++)
            curl(k, j) = n[0] * cshape(j, 0) + n[1] * cshape(j, 1) + n[2] * cshape(j, 2);
    }
}

const DofToQuad& VectorFiniteElement::GetDofToQuad(const IntegrationRule& ir, DofToQuad::Mode mode) const {
    if (const DofToQuad* d = CachedOrTensorDofToQuad(ir, mode)) return *d;
    auto d2q = NewDofToQuad(ir, mode);
    const int nq = ir.GetNPoints(), nd = DerivSize();
    d2q->ndof = dof;
    d2q->nqpt = nq;
    d2q->B.SetSize(nq * dof * dim);
    d2q->Bt.SetSize(nq * dof * dim);
    d2q->G.SetSize(nq * dof * nd);
    d2q->Gt.SetSize(nq * dof * nd);
    DenseMatrix vshape(dof, dim), dshape(dof, nd);
    Vector div(dof);
    for (int q = 0; q < nq; q++) {
        const IntegrationPoint& ip = ir.IntPoint(q);
        CalcVShape(ip, vshape);
        if (deriv_type == CURL) CalcCurlShape(ip, dshape);
        // The divergence is copied into column 0 so that the filling loop below can treat curl and
        // divergence the same way.
        if (deriv_type == DIV) {
            CalcDivShape(ip, div);
            for (int d = 0; d < dof; d++)
                dshape(d, 0) = div(d);
        }
        for (int d = 0; d < dof; d++) {
            for (int c = 0; c < dim; c++) {
                d2q->B[q + nq * (c + dim * d)] = vshape(d, c);
                d2q->Bt[d + dof * (q + nq * c)] = vshape(d, c);
            }
            for (int c = 0; c < nd; c++) {
                d2q->G[q + nq * (c + nd * d)] = dshape(d, c);
                d2q->Gt[d + dof * (q + nq * c)] = dshape(d, c);
            }
        }
    }
    // For vector elements the map may also flip signs, so that in the lexicographic tables a dof
    // with reversed direction follows the raw tensor function.
    if (mode == DofToQuad::LEXICOGRAPHIC_FULL)
        ToLexicographic(*d2q, dynamic_cast<const TensorBasisElement*>(this));
    return StoreDofToQuad(std::move(d2q));
}

// ---------------------------------------------------------------------------------------------
// TensorBasisElement
// ---------------------------------------------------------------------------------------------

TensorBasisElement::TensorBasisElement(int, int p, int btype)
    : basis_type(btype), basis1d(&poly1d.GetBasis(p, btype)) {}

// Records where each lexicographic raw function sits among the native dofs, sign included, in the
// encoding of DualBasis. It must run after the dual is set up as a signed permutation. The
// identity is stored as an empty map, which lets ToLexicographic return early.
void TensorBasisElement::SetDofMapFrom(const DualBasis& dual) {
    const auto& m = dual.Map();
    bool identity = true;
    for (std::size_t l = 0; l < m.size(); l++)
        if (m[l] != int(l)) identity = false;
    if (identity) {
        dof_map.DeleteAll();
        return;
    }
    dof_map.SetSize(int(m.size()));
    for (std::size_t l = 0; l < m.size(); l++)
        dof_map[int(l)] = m[l];
}

// Builds 1-D tables for a basis other than the one GetBasis1D returns, so they live in a cache and
// under a mutex supplied by the caller. D must match the number of functions in the basis, because
// it sizes the buffers that Eval fills. The returned reference points into that cache.
const DofToQuad& OpenDofToQuad(const FiniteElement* fe, const Poly_1D::Basis& basis, int D, int dim,
                               const IntegrationRule& ir, DofToQuad::Mode mode, std::mutex& lock,
                               std::vector<std::unique_ptr<DofToQuad>>& cache) {
    FEM_VERIFY(mode == DofToQuad::TENSOR, "the open 1-D tables exist only in DofToQuad::TENSOR mode");
    {
        std::lock_guard<std::mutex> guard(lock);
        // The rule alone identifies an entry, as the mode is fixed by the check above.
        for (const auto& d : cache)
            if (d->IntRule == &ir) return *d;
    }
    auto d2q = std::make_unique<DofToQuad>();
    d2q->FE = fe;
    d2q->IntRule = &ir;
    d2q->mode = mode;
    // The rule's points per direction: the smallest q1d with q1d^dim >= the number of points.
    const int nq = ir.GetNPoints();
    // Counting up in integers avoids a rounded root: 9 points in 2-D try 1, 4, 9 and stop at 3,
    // whereas 10 points would give 4.
    int q1d = 1;
    while (true) {
        int c = 1;
        for (int d = 0; d < dim; d++)
            c *= q1d;
        if (c >= nq) break;
        q1d++;
    }
    d2q->ndof = D;
    d2q->nqpt = q1d;
    d2q->B.SetSize(q1d * D);
    d2q->Bt.SetSize(q1d * D);
    d2q->G.SetSize(q1d * D);
    d2q->Gt.SetSize(q1d * D);
    std::vector<double> u(D), du(D);
    for (int q = 0; q < q1d; q++) {
        // Uses the x coordinates of the first q1d points, which are the 1-D abscissae when the
        // rule lists x fastest.
        basis.Eval(ir.IntPoint(q).x, u.data(), du.data());
        for (int d = 0; d < D; d++) {
            d2q->B[q + q1d * d] = u[d];
            d2q->Bt[d + D * q] = u[d];
            d2q->G[q + q1d * d] = du[d];
            d2q->Gt[d + D * q] = du[d];
        }
    }
    std::lock_guard<std::mutex> guard(lock);
    // The lock was not held while the tables were filled, so another thread may have stored the
    // same rule. Its entry is then returned and this copy is dropped, which keeps one table per
    // rule.
    for (const auto& d : cache)
        if (d->IntRule == &ir) return *d;
    cache.push_back(std::move(d2q));
    return *cache.back();
}

} // namespace fem
