// Scalar and vector H1 bilinear-form integrators. The element loops evaluate the reference shapes
// at each rule point and map them with the transformation; the element-assembly paths of mass and
// diffusion evaluate the reference tables once per rule (every element of a space shares one finite
// element per geometry) and only map them per element. Symmetric mass and diffusion matrices are
// summed over all rule points in one triangular product (SymmetricProduct).
#include "Fem/fem/bilininteg_h1.hpp"

#include "Fem/fem/fespace.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <functional>
#include <vector>

namespace fem {

namespace {

/// A vector coefficient backed by a callable of (T, ip): lets an element's flux be handed to the
/// flux element's own dof functionals (Project).
class PointwiseVectorCoefficient : public VectorCoefficient {
public:
    using Fn = std::function<void(ElementTransformation&, const IntegrationPoint&, Vector&)>;
    PointwiseVectorCoefficient(int vd, Fn fn) : VectorCoefficient(vd), fn_(std::move(fn)) {}
    using VectorCoefficient::Eval;
    // V is sized before the callable runs, so the callable may write GetVDim() entries straight
    // away. It receives T and ip unchanged and has to move T to ip itself if it reads the
    // Jacobian.
    void Eval(Vector& V, ElementTransformation& T, const IntegrationPoint& ip) override {
        V.SetSize(GetVDim());
        fn_(T, ip, V);
    }

private:
    Fn fn_;
};

/// Reference tables of one scalar element on one rule: shapes (dof × points) and reference
/// gradients (dof × dim per point).
struct ReferenceTables {
    const FiniteElement* fe = nullptr;
    const IntegrationRule* ir = nullptr;
    std::vector<Vector> shape;
    std::vector<DenseMatrix> dshape;

    void Build(const FiniteElement& el, const IntegrationRule& rule, bool with_shape, bool with_dshape) {
        // The cache key is the addresses of the element and the rule. The two flags are not part
        // of it, so one table object has to be built with the same flags throughout; a second call
        // with other flags would return early and leave the newly requested table empty. A change
        // of element or rule rebuilds everything, so meshes that alternate geometries gain little.
        if (fe == &el && ir == &rule) return;
        fe = &el;
        ir = &rule;
        const int nq = rule.GetNPoints();
        // The table that was not requested gets zero entries and must not be indexed.
        shape.assign(with_shape ? nq : 0, Vector());
        dshape.assign(with_dshape ? nq : 0, DenseMatrix());
        for (int q = 0; q < nq; q++) {
            if (with_shape) {
                shape[q].SetSize(el.GetDof());
                el.CalcShape(rule.IntPoint(q), shape[q]);
            }
            if (with_dshape) {
                dshape[q].SetSize(el.GetDof(), el.GetDim());
                el.CalcDShape(rule.IntPoint(q), dshape[q]);
            }
        }
    }
};

/// Accumulates all rule points at once. values holds K rows of nd entries (row k: the shape values,
/// or one gradient component, of every dof at one point); weighted the same rows times the point
/// weights. elmat(i, j) = Σ_k weighted(k, i)·values(k, j), computed on one triangle as contiguous
/// axpy updates and mirrored: half the work of per-point rank-one updates, and exactly symmetric.
void SymmetricProduct(int nd, int K, const std::vector<double>& values, const std::vector<double>& weighted,
                      DenseMatrix& elmat) {
    // The result is right only when row k of weighted is row k of values times a single number,
    // since then the product is symmetric and one triangle determines it. With nd = 2, K = 1,
    // values (1, 2) and weight 3, weighted is (3, 6): column 0 receives 3·1 = 3 and 3·2 = 6,
    // column 1 receives 6·2 = 12 on the diagonal, and the 6 is mirrored.
    elmat.SetSize(nd);
    double* A = elmat.Data();
    for (int i = 0; i < nd; i++) {
        double* col = A + static_cast<std::size_t>(nd) * i; // entries (j, i), j >= i, are filled
        // The updates below accumulate, so this part of the column starts from zero. It begins at
        // row i because the rows above already hold values mirrored from earlier columns.
        for (int j = i; j < nd; j++)
            col[j] = 0.0;
        for (int k = 0; k < K; k++) {
            const double a = weighted[static_cast<std::size_t>(nd) * k + i];
            const double* v = values.data() + static_cast<std::size_t>(nd) * k;
            for (int j = i; j < nd; j++)
                col[j] += a * v[j];
        }
        // Column i is final here. Its entries go to row i of the later columns, which touch only
        // their own rows from the diagonal down and so leave the mirrored values intact.
        for (int j = i + 1; j < nd; j++)
            A[i + static_cast<std::size_t>(nd) * j] = col[j];
    }
}

/// Size of the element blocks of ea, checked against the space.
int PrepareEA(const FiniteElementSpace& fes, Vector& ea, bool add) {
    // The block size is read from element 0 alone, so callers compare every further element with
    // it. A space without elements gives n = 0, at which the callers return early.
    const int ne = fes.GetNE();
    const int n = ne > 0 ? fes.GetFE(0)->GetDof() : 0;
    const int size = n * n * ne;
    // Existing contents survive only when add is set and the size already matches. In every other
    // case the vector is reset to zero, so AddBlock can accumulate unconditionally.
    if (!add || ea.Size() != size) {
        ea.SetSize(size);
        ea = 0.0;
    }
    return n;
}

/// Adds the square local matrix into the row-major block of element e.
void AddBlock(const DenseMatrix& elmat, int e, Vector& ea) {
    // Blocks lie one after another, n·n entries each. For n = 3, entry (1, 2) of element 2 is at
    // 3·3·2 + 1·3 + 2 = 23.
    const int n = elmat.Height();
    double* out = ea.GetData() + static_cast<std::size_t>(n) * n * e;
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            out[i * n + j] += elmat(i, j);
}

} // namespace

// ---- MassIntegrator ------------------------------------------------------------------------------------

const IntegrationRule& MassIntegrator::GetRule(const FiniteElement& trial_fe, const FiniteElement& test_fe,
                                               const ElementTransformation& Trans) {
    // The order covers the product of the two shape functions and the Jacobian weight: two
    // quadratic elements on a map with OrderW = 0 give 2 + 2 + 0 = 4. A coefficient is not
    // counted, so one that varies strongly within an element needs a rule set by the caller.
    const int order = trial_fe.GetOrder() + test_fe.GetOrder() + Trans.OrderW();
    return IntRules.Get(test_fe.GetGeomType(), order);
}

// Shapes are gathered for all rule points first, one row of nd entries per point, and a single
// SymmetricProduct then forms the matrix. A rule set on the integrator takes precedence over the
// default from GetRule.
void MassIntegrator::AssembleElementMatrix(const FiniteElement& el, ElementTransformation& Trans,
                                           DenseMatrix& elmat) {
    const int nd = el.GetDof();
    const IntegrationRule* ir = GetIntegrationRule(el, Trans);
    if (!ir) ir = &GetRule(el, el, Trans);

    const int nq = ir->GetNPoints();
    shape_.SetSize(nd);
    values_.resize(static_cast<std::size_t>(nq) * nd);
    weighted_.resize(values_.size());
    for (int q = 0; q < nq; q++) {
        const IntegrationPoint& ip = ir->IntPoint(q);
        // The point has to be set first: CalcPhysShape and Weight take no point argument and read
        // the current one from Trans.
        Trans.SetIntPoint(&ip);
        el.CalcPhysShape(Trans, shape_);
        double w = Trans.Weight() * ip.weight;
        if (Q) w *= Q->Eval(Trans, ip);
        for (int i = 0; i < nd; i++) {
            values_[static_cast<std::size_t>(nd) * q + i] = shape_(i);
            weighted_[static_cast<std::size_t>(nd) * q + i] = w * shape_(i);
        }
    }
    SymmetricProduct(nd, nq, values_, weighted_, elmat);
}

// Rows belong to the test element and columns to the trial element. The matrix may be rectangular,
// so the triangular shortcut does not apply and each point adds a rank-one update.
void MassIntegrator::AssembleElementMatrix2(const FiniteElement& trial_fe, const FiniteElement& test_fe,
                                            ElementTransformation& Trans, DenseMatrix& elmat) {
    const int tr_nd = trial_fe.GetDof(), te_nd = test_fe.GetDof();
    const IntegrationRule* ir = GetIntegrationRule(trial_fe, test_fe, Trans);
    if (!ir) ir = &GetRule(trial_fe, test_fe, Trans);

    shape_.SetSize(tr_nd);
    te_shape_.SetSize(te_nd);
    elmat.SetSize(te_nd, tr_nd);
    elmat = 0.0;
    for (int q = 0; q < ir->GetNPoints(); q++) {
        const IntegrationPoint& ip = ir->IntPoint(q);
        Trans.SetIntPoint(&ip);
        trial_fe.CalcPhysShape(Trans, shape_);
        test_fe.CalcPhysShape(Trans, te_shape_);
        double w = Trans.Weight() * ip.weight;
        if (Q) w *= Q->Eval(Trans, ip);
        AddMult_a_VWt(w, te_shape_, shape_, elmat);
    }
}

// Computes the same matrices as AssembleElementMatrix, but evaluates the shapes once per element
// type and rule. Only the Jacobian weight and the coefficient are recomputed on each element.
void MassIntegrator::AssembleEA(const FiniteElementSpace& fes, Vector& ea, const bool add) {
    const int n = PrepareEA(fes, ea, add);
    if (n == 0) return;
    const Mesh* mesh = fes.GetMesh();
    IsoparametricTransformation T;
    ReferenceTables tables;
    DenseMatrix elmat(n);
    for (int e = 0; e < fes.GetNE(); e++) {
        const FiniteElement& el = *fes.GetFE(e);
        FEM_VERIFY(el.GetDof() == n, "element assembly needs one element size; element "
                                         << e << " has " << el.GetDof() << " dofs, expected " << n);
        mesh->GetElementTransformation(e, &T);
        // Only scalar shapes of VALUE type have the same values on the reference and the physical
        // element, which is what lets the tables serve every element.
        if (el.GetMapType() != FiniteElement::VALUE || el.GetRangeType() != FiniteElement::SCALAR) {
            // Mapped shapes depend on the element: the generic loop.
            AssembleElementMatrix(el, T, elmat);
            AddBlock(elmat, e, ea);
            continue;
        }
        const IntegrationRule* ir = GetIntegrationRule(el, T);
        if (!ir) ir = &GetRule(el, el, T);
        // Costs nothing while consecutive elements share the finite element and the rule. The
        // default rule depends on OrderW, so a mesh mixing straight and curved elements can
        // trigger rebuilds.
        tables.Build(el, *ir, true, false);
        const int nq = ir->GetNPoints();
        values_.resize(static_cast<std::size_t>(nq) * n);
        weighted_.resize(values_.size());
        for (int q = 0; q < nq; q++) {
            const IntegrationPoint& ip = ir->IntPoint(q);
            T.SetIntPoint(&ip);
            double w = T.Weight() * ip.weight;
            if (Q) w *= Q->Eval(T, ip);
            const Vector& sh = tables.shape[q];
            for (int i = 0; i < n; i++) {
                values_[static_cast<std::size_t>(n) * q + i] = sh(i);
                weighted_[static_cast<std::size_t>(n) * q + i] = w * sh(i);
            }
        }
        SymmetricProduct(n, nq, values_, weighted_, elmat);
        AddBlock(elmat, e, ea);
    }
}

// ---- BoundaryMassIntegrator ----------------------------------------------------------------------------

void BoundaryMassIntegrator::AssembleFaceMatrix(const FiniteElement& el1, const FiniteElement&,
                                                FaceElementTransformations& Trans, DenseMatrix& elmat) {
    FEM_VERIFY(Trans.Elem2No < 0, "BoundaryMassIntegrator works on boundary faces; face "
                                      << Trans.ElementNo << " has a second element " << Trans.Elem2No);
    // The matrix spans all dofs of element 1, not just those on the face, so it can be added with
    // the element's full dof list.
    const int nd = el1.GetDof();
    const IntegrationRule* ir = GetIntegrationRule(el1, Trans);
    if (!ir) {
        // The rule lives on the face geometry, while the order comes from the shapes of the
        // adjacent element: twice its order plus the order of the face weight.
        const int order = 2 * el1.GetOrder() + Trans.OrderW();
        ir = &IntRules.Get(Trans.GetGeometryType(), order);
    }
    shape_.SetSize(nd);
    elmat.SetSize(nd);
    elmat = 0.0;
    for (int q = 0; q < ir->GetNPoints(); q++) {
        const IntegrationPoint& ip = ir->IntPoint(q);
        // Moves the face point and its image in element 1 together. The shapes are then traces of
        // element 1 at that image, while Weight is the face area element.
        Trans.SetAllIntPoints(&ip);
        el1.CalcPhysShape(*Trans.Elem1, shape_);
        double w = Trans.Weight() * ip.weight;
        if (Q) w *= Q->Eval(Trans, ip);
        AddMult_a_VVt(w, shape_, elmat);
    }
}

// ---- DiffusionIntegrator -------------------------------------------------------------------------------

const IntegrationRule& DiffusionIntegrator::GetRule(const FiniteElement& trial_fe,
                                                    const FiniteElement& test_fe) {
    // On Pk elements a gradient loses one degree, so two linear elements need order 1 + 1 − 2 = 0.
    // Other spaces contain mixed products whose derivatives keep full degree in some directions;
    // for two trilinear elements in 3-D the order is 1 + 1 + 3 − 1 = 4.
    int order;
    if (trial_fe.Space() == FunctionSpace::Pk) {
        order = trial_fe.GetOrder() + test_fe.GetOrder() - 2;
    } else {
        order = trial_fe.GetOrder() + test_fe.GetOrder() + trial_fe.GetDim() - 1;
    }
    return IntRules.Get(test_fe.GetGeomType(), order);
}

// Fills dshape with reference gradients (dof × dim) and grad with physical ones (dof × space dim),
// one dof per row. The point is taken from Trans, so SetIntPoint must have been called before.
void DiffusionIntegrator::PhysGradients(const FiniteElement& el, ElementTransformation& Trans,
                                        DenseMatrix& dshape, DenseMatrix& grad) {
    dshape.SetSize(el.GetDof(), el.GetDim());
    el.CalcDShape(Trans.GetIntPoint(), dshape);
    grad.SetSize(el.GetDof(), Trans.GetSpaceDim());
    // J⁻¹, or the pseudo-inverse (JᵀJ)⁻¹Jᵀ of a surface or curve Jacobian.
    Mult(dshape, Trans.InverseJacobian(), grad);
}

// Leaves the tensor in the scratch matrix K_, which callers read right after the call and which
// the next call overwrites. The tensor acts on physical gradients, so a surface in 3-D needs a 3 x
// 3 matrix although its elements have dimension 2.
void DiffusionIntegrator::EvalCoefficient(ElementTransformation& Trans, const IntegrationPoint& ip,
                                          int sdim) {
    MQ->Eval(K_, Trans, ip);
    FEM_VERIFY(K_.Height() == sdim && K_.Width() == sdim, "DiffusionIntegrator: the matrix coefficient is "
                                                              << K_.Height() << " x " << K_.Width()
                                                              << ", expected " << sdim << " x " << sdim
                                                              << " (the space dimension)");
}

// Three routes lead to the matrix: the general one for tensor coefficients, precomputed tables for
// affine triangles and tetrahedra, and otherwise gradients gathered at all points and summed by
// SymmetricProduct.
void DiffusionIntegrator::AssembleElementMatrix(const FiniteElement& el, ElementTransformation& Trans,
                                                DenseMatrix& elmat) {
    if (MQ) {
        // A tensor need not be symmetric: the general path.
        AssembleElementMatrix2(el, el, Trans, elmat);
        return;
    }
    const IntegrationRule* ir = GetIntegrationRule(el, Trans);
    if (!ir) ir = &GetRule(el, el);
    // Set to true when the affine attempt has evaluated Q at every point, even if that attempt
    // then declines. The loop below reuses those values instead of evaluating the coefficient
    // twice.
    bool evaluated = false;
    if (AssembleAffineSimplex(el, Trans, *ir, elmat, evaluated)) return;
    const int nd = el.GetDof();
    const int sdim = Trans.GetSpaceDim();
    const int nq = ir->GetNPoints();
    // Each point contributes one row per space direction: 4 points in 3-D give 12 rows.
    const int K = nq * sdim;
    values_.resize(static_cast<std::size_t>(K) * nd);
    weighted_.resize(values_.size());
    for (int q = 0; q < nq; q++) {
        const IntegrationPoint& ip = ir->IntPoint(q);
        Trans.SetIntPoint(&ip);
        PhysGradients(el, Trans, dshape_, grad_);
        double w = Trans.Weight() * ip.weight;
        if (Q) w *= evaluated ? point_coef_[q] : Q->Eval(Trans, ip);
        StoreGradients(grad_, w, q);
    }
    SymmetricProduct(nd, K, values_, weighted_, elmat);
}

// On a triangle or tetrahedron whose Jacobian J is constant, the element matrix on the rule is
//   K = Σ_q c_q w_q |J| Ĝ(q) J⁻¹J⁻ᵀ Ĝ(q)ᵀ = c Σ_{a≤b} D_ab T_ab,  D = |J| J⁻¹J⁻ᵀ,
// with Ĝ(q) the reference gradients, when the coefficient c is the same at every point, and with its
// weighted mean when the gradients are (first order): the tables T_ab are the element type's, so each
// element costs its Jacobian, the coefficient and a few products per entry instead of the gradients at
// every point.
void DiffusionTables::Build(const FiniteElement& el, const IntegrationRule& ir) {
    ndofs = el.GetDof();
    dim = el.GetDim();
    const int nd = ndofs, nq = ir.GetNPoints();
    // The pairs a ≤ b are numbered row by row: (0,0), (0,1), (1,1) in 2-D, and (0,0), (0,1),
    // (0,2), (1,1), (1,2), (2,2) in 3-D. AssembleAffineSimplex fills D in this same order, so the
    // two loops have to change together.
    const int pairs = dim * (dim + 1) / 2;
    std::vector<DenseMatrix> grads(static_cast<std::size_t>(nq));
    for (int q = 0; q < nq; q++) {
        grads[q].SetSize(nd, dim);
        el.CalcDShape(ir.IntPoint(q), grads[q]);
    }
    tables.assign(static_cast<std::size_t>(pairs) * nd * nd, 0.0);
    constant_gradients = true;
    weight_sum = 0.0;
    for (int q = 0; q < nq; q++) {
        const double w = ir.IntPoint(q).weight;
        weight_sum += w;
        // The comparison with the first point is exact. A rounding difference merely clears the
        // flag, which sends varying coefficients to the general loop and costs time, not accuracy.
        for (int i = 0; i < nd; i++)
            for (int a = 0; a < dim; a++)
                if (grads[q](i, a) != grads[0](i, a)) constant_gradients = false;
        int s = 0;
        for (int a = 0; a < dim; a++)
            for (int b = a; b < dim; b++, s++) {
                double* T = tables.data() + static_cast<std::size_t>(s) * nd * nd;
                for (int r = 0; r < nd; r++)
                    for (int c = 0; c < nd; c++) {
                        double v = grads[q](r, a) * grads[q](c, b);
                        // D is symmetric and stored once per pair, so the table of an off-diagonal
                        // pair carries both the (a, b) and the (b, a) products. This also makes
                        // every table symmetric in r and c, which Apply relies on.
                        if (a != b) v += grads[q](r, b) * grads[q](c, a);
                        T[static_cast<std::size_t>(r) * nd + c] += w * v;
                    }
            }
    }
}

// Combines the tables with the packed D and writes both triangles of K, which must hold ndofs²
// entries. With reference gradients (−1, −1), (1, 0), (0, 1), total weight 1/2 and D = (1, 0, 1),
// entry (0, 0) is 1/2 + 1/2 = 1 and entry (0, 1) is −1/2 + 0 = −1/2.
void DiffusionTables::Apply(const double* D, double* K) const {
    const int nd = ndofs, pairs = dim * (dim + 1) / 2;
    const std::size_t nn = static_cast<std::size_t>(nd) * nd;
    for (int r = 0; r < nd; r++)
        for (int col = r; col < nd; col++) {
            const std::size_t rc = static_cast<std::size_t>(r) * nd + col;
            double v = 0.0;
            for (int p = 0; p < pairs; p++)
                v += D[p] * tables[p * nn + rc];
            K[rc] = v;
            K[static_cast<std::size_t>(col) * nd + r] = v;
        }
}

// Keeps the tables of the last element and rule only. An address can be reused by a later object,
// so the point count, dof count, order and first point are compared as well. The returned
// reference shows new contents once another pair is requested, and the rule needs at least one
// point.
const DiffusionTables& DiffusionIntegrator::TablesFor(const FiniteElement& el, const IntegrationRule& ir) {
    const IntegrationPoint& ip0 = ir.IntPoint(0);
    if (affine_.fe == &el && affine_.ir == &ir && affine_.npoints == ir.GetNPoints() &&
        affine_.tables.ndofs == el.GetDof() && affine_.order == el.GetOrder() && affine_.first.x == ip0.x &&
        affine_.first.y == ip0.y && affine_.first.z == ip0.z && affine_.first.weight == ip0.weight)
        return affine_.tables;
    affine_.tables.Build(el, ir);
    affine_.fe = &el;
    affine_.ir = &ir;
    affine_.npoints = ir.GetNPoints();
    affine_.order = el.GetOrder();
    affine_.first = ip0;
    return affine_.tables;
}

// Returns false, with elmat untouched, when the shortcut does not apply and the caller must run
// the general loop. On success elmat is complete.
bool DiffusionIntegrator::AssembleAffineSimplex(const FiniteElement& el, ElementTransformation& Trans,
                                                const IntegrationRule& ir, DenseMatrix& elmat,
                                                bool& evaluated) {
    evaluated = false;
    const Geometry::Type g = el.GetGeomType();
    const int dim = el.GetDim();
    // The tables need a square, constant Jacobian and plain scalar shapes, so surface elements and
    // curved maps are turned away. An empty rule is rejected because its point 0 is read further
    // on.
    if ((g != Geometry::TRIANGLE && g != Geometry::TETRAHEDRON) || Trans.GetSpaceDim() != dim ||
        el.GetMapType() != FiniteElement::VALUE || el.GetRangeType() != FiniteElement::SCALAR ||
        Trans.OrderJ() != 0 || ir.GetNPoints() == 0)
        return false;
    const int nq = ir.GetNPoints();
    // The coefficient at every point, as the general path evaluates it.
    double c = 1.0;
    if (Q) {
        point_coef_.resize(static_cast<std::size_t>(nq));
        bool constant = true;
        for (int q = 0; q < nq; q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            Trans.SetIntPoint(&ip);
            point_coef_[q] = Q->Eval(Trans, ip);
            // The test is exact equality, so a coefficient that varies only by rounding counts as
            // varying.
            constant = constant && point_coef_[q] == point_coef_[0];
        }
        evaluated = true;
        c = point_coef_[0];
        if (!constant) {
            const DiffusionTables& t = TablesFor(el, ir);
            if (!t.constant_gradients) return false;
            // With constant gradients the sum over points depends on the coefficient only through
            // Σ c_q w_q. The tables already contain Σ w_q, hence the division: weights of 1/6 at
            // three points with values 1, 2, 3 give cw = 1, a weight sum of 1/2 and c = 2.
            double cw = 0.0;
            for (int q = 0; q < nq; q++)
                cw += point_coef_[q] * ir.IntPoint(q).weight;
            c = cw / t.weight_sum;
        }
    }
    const DiffusionTables& t = TablesFor(el, ir);
    // Without Q no point has been set yet, and with Q the last one is current. The Jacobian is
    // constant, so point 0 serves for both the inverse and the weight.
    Trans.SetIntPoint(&ir.IntPoint(0));
    const DenseMatrix& A = Trans.InverseJacobian();
    const double scale = c * Trans.Weight();
    // Six entries hold the upper triangle in 3-D; triangles use the first three. For J = 2I in 2-D
    // the inverse is I/2 and |J| = 4, so with c = 1, D = (4·1/4, 0, 4·1/4) = (1, 0, 1): uniform
    // scaling leaves the 2-D matrix unchanged.
    double D[6];
    int s = 0;
    for (int a = 0; a < dim; a++)
        for (int b = a; b < dim; b++, s++) {
            double v = 0.0;
            for (int k = 0; k < dim; k++)
                v += A(a, k) * A(b, k);
            D[s] = scale * v;
        }
    elmat.SetSize(el.GetDof());
    t.Apply(D, elmat.Data());
    return true;
}

// Writes the sdim rows of point q in the layout SymmetricProduct expects; callers size both arrays
// for all points beforehand. With 3 dofs in 2-D, component 1 of point 1 starts at 3·(1·2 + 1) = 9.
void DiffusionIntegrator::StoreGradients(const DenseMatrix& grad, double w, int q) {
    const int nd = grad.Height(), sdim = grad.Width();
    for (int c = 0; c < sdim; c++) {
        const std::size_t row = static_cast<std::size_t>(nd) * (static_cast<std::size_t>(q) * sdim + c);
        for (int i = 0; i < nd; i++) {
            values_[row + i] = grad(i, c);
            weighted_[row + i] = w * grad(i, c);
        }
    }
}

void DiffusionIntegrator::AssembleElementMatrix2(const FiniteElement& trial_fe, const FiniteElement& test_fe,
                                                 ElementTransformation& Trans, DenseMatrix& elmat) {
    // Sameness is judged by address. Two distinct objects of the same kind take the general
    // branch, which computes the test gradients separately and gives the same matrix up to
    // rounding.
    const bool same = &trial_fe == &test_fe;
    const int tr_nd = trial_fe.GetDof(), te_nd = test_fe.GetDof();
    const int sdim = Trans.GetSpaceDim();
    const IntegrationRule* ir = GetIntegrationRule(trial_fe, test_fe, Trans);
    if (!ir) ir = &GetRule(trial_fe, test_fe);

    elmat.SetSize(te_nd, tr_nd);
    elmat = 0.0;
    for (int q = 0; q < ir->GetNPoints(); q++) {
        const IntegrationPoint& ip = ir->IntPoint(q);
        Trans.SetIntPoint(&ip);
        PhysGradients(trial_fe, Trans, dshape_, grad_);
        if (!same) PhysGradients(test_fe, Trans, te_dshape_, te_grad_);
        const DenseMatrix& tgrad = same ? grad_ : te_grad_;
        double w = Trans.Weight() * ip.weight;
        if (MQ) {
            EvalCoefficient(Trans, ip, sdim);
            // elmat(i, j) = ∇ψ_i · K ∇φ_j
            MultABt(grad_, K_, kgrad_);
            // Row j of kgrad_ is K∇φ_j, because grad_ was multiplied by the transpose of K_. The
            // order matters for a tensor that is not symmetric: swapping the factors would
            // assemble the transposed operator.
            AddMult_a_ABt(w, tgrad, kgrad_, elmat);
        } else {
            // The scalar coefficient is read only when no matrix coefficient is set; the two are
            // not multiplied.
            if (Q) w *= Q->Eval(Trans, ip);
            if (same) {
                AddMult_a_AAt(w, grad_, elmat);
            } else {
                AddMult_a_ABt(w, tgrad, grad_, elmat);
            }
        }
    }
}

// Uses the same default rule as the matrix, so the result equals the element matrix times elfun up
// to rounding. At each point it forms ∇u_h, applies the coefficient and tests with the gradients,
// which takes work linear in the number of dofs.
void DiffusionIntegrator::AssembleElementVector(const FiniteElement& el, ElementTransformation& Tr,
                                                const Vector& elfun, Vector& elvect) {
    // The action without forming the matrix: Σ_q w ∇φ_i · (K ∇u_h).
    const int nd = el.GetDof();
    const int sdim = Tr.GetSpaceDim();
    const IntegrationRule* ir = GetIntegrationRule(el, Tr);
    if (!ir) ir = &GetRule(el, el);

    elvect.SetSize(nd);
    elvect = 0.0;
    vec_.SetSize(sdim);
    pointflux_.SetSize(sdim);
    for (int q = 0; q < ir->GetNPoints(); q++) {
        const IntegrationPoint& ip = ir->IntPoint(q);
        Tr.SetIntPoint(&ip);
        PhysGradients(el, Tr, dshape_, grad_);
        grad_.MultTranspose(elfun, vec_);
        double w = Tr.Weight() * ip.weight;
        if (MQ) {
            EvalCoefficient(Tr, ip, sdim);
            K_.Mult(vec_, pointflux_);
        } else {
            if (Q) w *= Q->Eval(Tr, ip);
            pointflux_ = vec_;
        }
        // The weight enters here and not in the flux. In the scalar case w already includes Q,
        // which is why pointflux_ is then the bare gradient.
        grad_.AddMult(pointflux_, elvect, w);
    }
}

void DiffusionIntegrator::AssembleEA(const FiniteElementSpace& fes, Vector& ea, const bool add) {
    const int n = PrepareEA(fes, ea, add);
    if (n == 0) return;
    const Mesh* mesh = fes.GetMesh();
    IsoparametricTransformation T;
    ReferenceTables tables;
    DenseMatrix elmat(n);
    for (int e = 0; e < fes.GetNE(); e++) {
        const FiniteElement& el = *fes.GetFE(e);
        FEM_VERIFY(el.GetDof() == n, "element assembly needs one element size; element "
                                         << e << " has " << el.GetDof() << " dofs, expected " << n);
        mesh->GetElementTransformation(e, &T);
        if (el.GetRangeType() != FiniteElement::SCALAR) {
            AssembleElementMatrix(el, T, elmat);
            AddBlock(elmat, e, ea);
            continue;
        }
        const int sdim = T.GetSpaceDim();
        const IntegrationRule* ir = GetIntegrationRule(el, T);
        if (!ir) ir = &GetRule(el, el);
        tables.Build(el, *ir, false, true);
        const int nq = ir->GetNPoints();
        const int K = nq * sdim;
        // The tensor branch adds to elmat point by point and needs it cleared for each element.
        // SymmetricProduct clears its target itself, so the other branch only sizes its arrays.
        if (MQ) {
            elmat = 0.0;
        } else {
            values_.resize(static_cast<std::size_t>(K) * n);
            weighted_.resize(values_.size());
        }
        for (int q = 0; q < nq; q++) {
            const IntegrationPoint& ip = ir->IntPoint(q);
            T.SetIntPoint(&ip);
            // The tabulated reference gradients replace CalcDShape; the inverse Jacobian is the
            // per-element part of the gradient.
            Mult(tables.dshape[q], T.InverseJacobian(), grad_);
            double w = T.Weight() * ip.weight;
            if (MQ) {
                EvalCoefficient(T, ip, sdim);
                MultABt(grad_, K_, kgrad_);
                AddMult_a_ABt(w, grad_, kgrad_, elmat);
            } else {
                if (Q) w *= Q->Eval(T, ip);
                StoreGradients(grad_, w, q);
            }
        }
        if (!MQ) SymmetricProduct(n, K, values_, weighted_, elmat);
        AddBlock(elmat, e, ea);
    }
}

// Evaluates K∇u, or the plain gradient when with_coef is false; no minus sign is applied. With a
// rule given, flux receives point values whatever the flux element is. Otherwise it receives the
// dofs of fluxelem.
void DiffusionIntegrator::ComputeElementFlux(const FiniteElement& el, ElementTransformation& Trans, Vector& u,
                                             const FiniteElement& fluxelem, Vector& flux, bool with_coef,
                                             const IntegrationRule* ir) {
    const int sdim = Trans.GetSpaceDim();
    FEM_VERIFY(u.Size() == el.GetDof(), "DiffusionIntegrator::ComputeElementFlux: "
                                            << u.Size() << " element values given, the element has "
                                            << el.GetDof() << " dofs");
    auto point_flux = [&](ElementTransformation& T, const IntegrationPoint& ip, Vector& out) {
        T.SetIntPoint(&ip);
        PhysGradients(el, T, dshape_, grad_);
        out.SetSize(sdim);
        grad_.MultTranspose(u, out);
        if (!with_coef) return;
        if (MQ) {
            EvalCoefficient(T, ip, sdim);
            // The product needs its input and output in different vectors, so the gradient is
            // copied to vec_ first. For the same reason callers must not pass vec_ itself as out.
            vec_ = out;
            K_.Mult(vec_, out);
        } else if (Q) {
            out *= Q->Eval(T, ip);
        }
    };

    if (ir || fluxelem.GetRangeType() == FiniteElement::SCALAR) {
        if (!ir) {
            // Values at the flux element's nodes, turned into its dofs by its own functionals (the
            // identity for nodal elements of VALUE type).
            PointwiseVectorCoefficient coef(sdim, point_flux);
            fluxelem.Project(coef, Trans, flux);
            return;
        }
        const int nq = ir->GetNPoints();
        // Values are stored component after component: with 4 points, component 1 at point 2 is
        // entry 1·4 + 2 = 6.
        flux.SetSize(nq * sdim);
        for (int i = 0; i < nq; i++) {
            point_flux(Trans, ir->IntPoint(i), pointflux_);
            for (int c = 0; c < sdim; c++)
                flux(c * nq + i) = pointflux_(c);
        }
        return;
    }
    // ND / RT flux elements: their dof functionals applied to the flux.
    PointwiseVectorCoefficient coef(sdim, point_flux);
    fluxelem.Project(coef, Trans, flux);
}

// Returns ∫|flux|² over the element. No coefficient enters, so the caller decides through
// with_coef in ComputeElementFlux which flux is measured.
double DiffusionIntegrator::ComputeFluxEnergy(const FiniteElement& fluxelem, ElementTransformation& Trans,
                                              Vector& flux, Vector* d_energy) {
    const int nd = fluxelem.GetDof();
    const int dim = fluxelem.GetDim();
    const int sdim = Trans.GetSpaceDim();
    const bool scalar = fluxelem.GetRangeType() == FiniteElement::SCALAR;
    // A scalar flux element needs one set of nd values per space component, stored one set after
    // another; a vector-valued element carries the direction in its shapes and needs nd values in
    // total.
    FEM_VERIFY(flux.Size() == (scalar ? nd * sdim : nd),
               "DiffusionIntegrator::ComputeFluxEnergy: the flux has " << flux.Size() << " values, expected "
                                                                       << (scalar ? nd * sdim : nd));
    const IntegrationRule& ir =
        IntRules.Get(fluxelem.GetGeomType(), 2 * fluxelem.GetOrder() + Trans.OrderW());
    pointflux_.SetSize(sdim);
    vec_.SetSize(dim);
    if (d_energy) {
        d_energy->SetSize(dim);
        *d_energy = 0.0;
    }
    double energy = 0.0;
    for (int q = 0; q < ir.GetNPoints(); q++) {
        const IntegrationPoint& ip = ir.IntPoint(q);
        Trans.SetIntPoint(&ip);
        if (scalar) {
            shape_.SetSize(nd);
            fluxelem.CalcPhysShape(Trans, shape_);
            for (int c = 0; c < sdim; c++) {
                double s = 0.0;
                for (int j = 0; j < nd; j++)
                    s += flux(c * nd + j) * shape_(j);
                pointflux_(c) = s;
            }
        } else {
            // Here dshape_ holds vector shape values, not derivatives, so the product below is the
            // flux itself at the point.
            fluxelem.CalcVShape(Trans, dshape_);
            dshape_.MultTranspose(flux, pointflux_);
        }
        const double w = Trans.Weight() * ip.weight;
        energy += w * (pointflux_ * pointflux_);
        if (d_energy) {
            // Jᵀ·flux gives the flux along the reference axes, so each entry of d_energy measures
            // one element direction. For J = diag(2, 1) and flux (1, 1) the vector is (2, 1): the
            // directions receive 4w and w, while the energy grows by 2w. The entries therefore
            // need not add up to the energy.
            Trans.Jacobian().MultTranspose(pointflux_, vec_);
            for (int k = 0; k < dim; k++)
                (*d_energy)(k) += w * vec_(k) * vec_(k);
        }
    }
    return energy;
}

// ---- VectorMassIntegrator ------------------------------------------------------------------------------

void VectorMassIntegrator::AssembleElementMatrix(const FiniteElement& el, ElementTransformation& Trans,
                                                 DenseMatrix& elmat) {
    AssembleElementMatrix2(el, el, Trans, elmat);
}

// Builds one scalar shape product per point and places scaled copies of it in the component
// blocks. A matrix coefficient takes precedence over a vector one, and that over a scalar one.
void VectorMassIntegrator::AssembleElementMatrix2(const FiniteElement& trial_fe, const FiniteElement& test_fe,
                                                  ElementTransformation& Trans, DenseMatrix& elmat) {
    const int tr_nd = trial_fe.GetDof(), te_nd = test_fe.GetDof();
    // An explicit vdim_ wins; zero or a negative value means one component per space dimension.
    const int vdim = vdim_ > 0 ? vdim_ : Trans.GetSpaceDim();
    const IntegrationRule* ir = GetIntegrationRule(trial_fe, test_fe, Trans);
    if (!ir) {
        const int order = trial_fe.GetOrder() + test_fe.GetOrder() + Trans.OrderW();
        ir = &IntRules.Get(test_fe.GetGeomType(), order);
    }

    shape_.SetSize(tr_nd);
    te_shape_.SetSize(te_nd);
    partelmat_.SetSize(te_nd, tr_nd);
    elmat.SetSize(vdim * te_nd, vdim * tr_nd);
    elmat = 0.0;
    for (int q = 0; q < ir->GetNPoints(); q++) {
        const IntegrationPoint& ip = ir->IntPoint(q);
        Trans.SetIntPoint(&ip);
        trial_fe.CalcPhysShape(Trans, shape_);
        test_fe.CalcPhysShape(Trans, te_shape_);
        const double w = Trans.Weight() * ip.weight;
        MultVWt(te_shape_, shape_, partelmat_);
        if (MQ) {
            MQ->Eval(mcoeff_, Trans, ip);
            FEM_VERIFY(mcoeff_.Height() == vdim && mcoeff_.Width() == vdim,
                       "VectorMassIntegrator: the matrix coefficient is "
                           << mcoeff_.Height() << " x " << mcoeff_.Width() << ", expected " << vdim << " x "
                           << vdim);
            // Block (i, j) couples test component i with trial component j. Dofs are grouped by
            // component, so with 3 dofs per element block (1, 0) starts at row 3, column 0.
            for (int i = 0; i < vdim; i++)
                for (int j = 0; j < vdim; j++)
                    elmat.AddMatrix(w * mcoeff_(i, j), partelmat_, te_nd * i, tr_nd * j);
        } else if (VQ) {
            VQ->Eval(vec_, Trans, ip);
            FEM_VERIFY(vec_.Size() == vdim, "VectorMassIntegrator: the vector coefficient has "
                                                << vec_.Size() << " components, expected " << vdim);
            // A vector coefficient scales each component separately and couples none, so only the
            // diagonal blocks are filled.
            for (int k = 0; k < vdim; k++)
                elmat.AddMatrix(w * vec_(k), partelmat_, te_nd * k, tr_nd * k);
        } else {
            const double a = Q ? w * Q->Eval(Trans, ip) : w;
            for (int k = 0; k < vdim; k++)
                elmat.AddMatrix(a, partelmat_, te_nd * k, tr_nd * k);
        }
    }
}

// ---- ElasticityIntegrator ------------------------------------------------------------------------------

void ElasticityIntegrator::AssembleElementMatrix(const FiniteElement& el, ElementTransformation& Trans,
                                                 DenseMatrix& elmat) {
    // Dofs are grouped by component, so displacement component c of node i has index c·nd + i
    // throughout. Each point adds a divergence term and the two parts of the strain product.
    const int nd = el.GetDof();
    const int dim = el.GetDim();
    const int sdim = Trans.GetSpaceDim();
    // Each displacement component pairs with one derivative direction in the strain, and the
    // matrix has dim blocks per side, so surface and curve elements are refused.
    FEM_VERIFY(dim == sdim, "ElasticityIntegrator needs elements of the space dimension; the element has "
                                << "dimension " << dim << " in a space of dimension " << sdim);
    const IntegrationRule* ir = GetIntegrationRule(el, Trans);
    if (!ir) ir = &IntRules.Get(el.GetGeomType(), 2 * Trans.OrderGrad(&el));

    dshape_.SetSize(nd, dim);
    gshape_.SetSize(nd, dim);
    pelmat_.SetSize(nd);
    divshape_.SetSize(dim * nd);
    elmat.SetSize(dim * nd);
    elmat = 0.0;
    for (int q = 0; q < ir->GetNPoints(); q++) {
        const IntegrationPoint& ip = ir->IntPoint(q);
        Trans.SetIntPoint(&ip);
        el.CalcDShape(ip, dshape_);
        Mult(dshape_, Trans.InverseJacobian(), gshape_);
        const double w = ip.weight * Trans.Weight();
        const double L = lambda->Eval(Trans, ip);
        const double M = mu->Eval(Trans, ip);

        // λ div u div v: divshape(c·nd + i) = ∂φ_i/∂x_c.
        gshape_.GradToDiv(divshape_);
        // The outer product fills all blocks at once, because the divergence couples every
        // displacement component with every other.
        AddMult_a_VVt(L * w, divshape_, elmat);

        // 2μ ε(u):ε(v) = μ (∇u:∇v + ∇u:∇vᵀ): the first part is μ (∇φ_i·∇φ_j) on each diagonal
        // block, the second μ ∂φ_i/∂x_d ∂φ_j/∂x_c in block (c, d).
        MultAAt(gshape_, pelmat_);
        for (int c = 0; c < dim; c++)
            elmat.AddMatrix(M * w, pelmat_, c * nd, c * nd);
        // The diagonal blocks receive this part on top of the first one. For a dof with gradient
        // (1, 0), entry c = d = 0 gets μ twice and λ from the divergence, λ + 2μ in all; with
        // gradient (0, 1) the same entry gets μ only, the shear stiffness.
        for (int c = 0; c < dim; c++)
            for (int d = 0; d < dim; d++)
                for (int i = 0; i < nd; i++)
                    for (int j = 0; j < nd; j++)
                        elmat(c * nd + i, d * nd + j) += M * w * gshape_(i, d) * gshape_(j, c);
    }
}

} // namespace fem
