// Tables and point loops of partial assembly (see pa_data.hpp).
#include "Fem/fem/pa_data.hpp"

#include "Fem/fem/doftrans.hpp"
#include "Fem/fem/restriction.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

namespace fem::pa {

namespace {
// The range of elements or faces the current thread works on. It has meaning only while t_in_batch
// is true; both are thread-local, so threads can run different batches of one operator at the same
// time.
thread_local Batch t_batch;
thread_local bool t_in_batch = false;
} // namespace

// The previous range and flag are saved before being overwritten, so scopes nest: an inner scope
// hides the outer one until it ends. A scope must end on the thread that opened it, since it
// writes that thread's variables.
BatchScope::BatchScope(int first, int count) : saved_(t_batch), had_(t_in_batch) {
    t_batch = Batch{first, count};
    t_in_batch = true;
}

BatchScope::~BatchScope() {
    t_batch = saved_;
    t_in_batch = had_;
}

// Outside any scope the batch is the whole range [0, total). Inside one, total is ignored and the
// range is returned unchecked, so the callers compare it with their own element or face count.
Batch BatchScope::Current(int total) {
    return t_in_batch ? t_batch : Batch{0, total};
}

// Decides whether one set of tables can serve the whole space: scalar, value-mapped, one
// component, a mesh that fills its space, and the same element everywhere. InitElementData relies
// on this, since it reads element 0 and nothing else.
bool ElementKernelsApply(const FiniteElementSpace& fes) {
    const Mesh* mesh = fes.GetMesh();
    // The test for no elements has to come before GetFE(0) below.
    if (fes.GetVDim() != 1 || fes.GetNE() == 0) return false;
    if (mesh->Dimension() != mesh->SpaceDimension()) return false;
    const int ct = fes.FEColl()->GetContType();
    if (ct != FiniteElementCollection::CONTINUOUS && ct != FiniteElementCollection::DISCONTINUOUS)
        return false;
    const FiniteElement* fe0 = fes.GetFE(0);
    if (fe0->GetRangeType() != FiniteElement::SCALAR || fe0->GetMapType() != FiniteElement::VALUE)
        return false;
    // Elements are compared by address, so a mesh mixing geometries or orders is refused at the
    // first element that differs from element 0.
    for (int e = 1; e < fes.GetNE(); e++)
        if (fes.GetFE(e) != fe0) return false;
    return true;
}

// Fills sizes and basis tables, but no point data. The rule is kept by address and so must outlive
// pa. Tensor elements borrow the 1-D tables through maps; the others get full tables of their own
// in B and G, with maps left null.
void InitElementData(const FiniteElementSpace& fes, const IntegrationRule& ir, ElementData& pa) {
    const FiniteElement& fe = *fes.GetFE(0);
    pa.ne = fes.GetNE();
    pa.dim = fe.GetDim();
    pa.nd = fe.GetDof();
    pa.nq = ir.GetNPoints();
    pa.ir = &ir;
    const auto* tb = dynamic_cast<const TensorBasisElement*>(&fe);
    const Geometry::Type g = fe.GetGeomType();
    // A tensor basis alone is not enough: on a segment, for instance, the full tables are used,
    // although the dof map below still applies.
    pa.tensor = tb && (g == Geometry::SQUARE || g == Geometry::CUBE);
    pa.B.clear();
    pa.G.clear();
    pa.maps = nullptr;
    if (pa.tensor) {
        pa.maps = &fe.GetDofToQuad(ir, DofToQuad::TENSOR);
        pa.d1d = pa.maps->ndof;
        pa.q1d = pa.maps->nqpt;
        return;
    }
    // Full tables with the dofs in lexicographic order (the element restriction's order).
    const DofToQuad& m = fe.GetDofToQuad(ir, DofToQuad::FULL);
    // The map leads from lexicographic position l to the element's native dof. Without one, the
    // native order is taken as lexicographic already.
    const Array<int>* map = tb && tb->GetDofMap().Size() ? &tb->GetDofMap() : nullptr;
    const int nd = pa.nd, nq = pa.nq, dim = pa.dim;
    pa.B.resize(static_cast<size_t>(nq) * nd);
    pa.G.resize(static_cast<size_t>(nq) * nd * dim);
    for (int l = 0; l < nd; l++) {
        int nat = map ? (*map)[l] : l;
        double s = 1.0;
        // A negative entry holds a dof with reversed sign as -1 - nat: an entry of -4 means native
        // dof 3 with factor -1, applied to both values and gradients.
        if (nat < 0) {
            nat = -1 - nat;
            s = -1.0;
        }
        for (int q = 0; q < nq; q++) {
            // The point index runs fastest, then the derivative direction, then the dof. With nq =
            // 4 and dim = 2, the derivative c = 1 of dof l = 1 at point q = 3 is G[3 + 4·(1 +
            // 2·1)] = G[15].
            pa.B[q + static_cast<size_t>(nq) * l] = s * m.B[q + nq * nat];
            for (int c = 0; c < dim; c++)
                pa.G[q + static_cast<size_t>(nq) * (c + dim * l)] = s * m.G[q + nq * (c + dim * nat)];
        }
    }
}

// Here x and y hold the batch alone, starting at its first element, while the point data cover all
// ne elements and are offset by b.first. With b.first = 10, x[0] belongs to element 10.
void ElementData::Apply(Kind kind, const Vector& x, Vector& y, bool transpose_data, TensorKernel use) const {
    const Vector& Dq = transpose_data ? Dt : D;
    const Batch b = BatchScope::Current(ne);
    FEM_VERIFY(b.first >= 0 && b.count >= 0 && b.first + b.count <= ne &&
                   x.Size() >= static_cast<long>(b.count) * nd && y.Size() >= static_cast<long>(b.count) * nd,
               "partial assembly: E-vectors of sizes " << x.Size() << " and " << y.Size() << " for elements "
                                                       << b.first << " to " << b.first + b.count << " of "
                                                       << ne << " with " << nd << " dofs each");
    // This return also protects the division by ne below: with ne = 0 the check above admits
    // nothing but an empty batch.
    if (b.count == 0) return;
    // Point data of the batch: one block of Dq.Size()/ne values per element.
    const double* Db = Dq.GetData() + static_cast<size_t>(Dq.Size() / ne) * b.first;
    if (tensor) {
        // The caller's kernel wins over the stored one; the lookup by sizes runs when neither is
        // set.
        TensorKernel k = use ? use : kernel;
        if (!k) k = FindTensorKernel(kind, dim, d1d, q1d);
        k(b.count, maps->B.GetData(), maps->G.GetData(), maps->Bt.GetData(), maps->Gt.GetData(), Db,
          x.GetData(), y.GetData(), d1d, q1d);
    } else {
        FullApply(kind, b.count, nd, nq, dim, B.data(), G.data(), Db, x.GetData(), y.GetData());
    }
}

// Works on all ne elements, whatever batch scope is open, and adds its result to diag.
void ElementData::Diagonal(Kind kind, Vector& diag) const {
    Vector d(ne * nd);
    if (tensor) {
        TensorDiagonal(kind, ne, dim, d1d, q1d, maps->B.GetData(), maps->G.GetData(), D.GetData(),
                       d.GetData());
    } else {
        FullDiagonal(kind, ne, nd, nq, dim, B.data(), G.data(), D.GetData(), d.GetData());
    }
    // A diag of matching size keeps its contents and is added to, so several integrators can
    // accumulate in it. One of another size is resized and zeroed, losing what it held.
    if (diag.Size() != d.Size()) {
        diag.SetSize(d.Size());
        diag = 0.0;
    }
    diag += d;
}

// ---- faces -----------------------------------------------------------------------------------------

bool FaceKernelsApply(const FiniteElementSpace& fes) {
    const Mesh* mesh = fes.GetMesh();
    const int dim = mesh->Dimension();
    // Dimension 1 is refused because the faces there are points, with no 1-D tables to contract.
    if (fes.GetVDim() != 1 || fes.GetNE() == 0 || (dim != 2 && dim != 3)) return false;
    if (dim != mesh->SpaceDimension()) return false;
    if (fes.FEColl()->GetContType() != FiniteElementCollection::DISCONTINUOUS) return false;
    const FiniteElement* fe0 = fes.GetFE(0);
    if (!dynamic_cast<const TensorBasisElement*>(fe0) || fe0->GetMapType() != FiniteElement::VALUE)
        return false;
    const Geometry::Type g = fe0->GetGeomType();
    if (g != Geometry::SQUARE && g != Geometry::CUBE) return false;
    // One shared element lets InitFaceData take the trace tables from a single face.
    for (int e = 1; e < fes.GetNE(); e++)
        if (fes.GetFE(e) != fe0) return false;
    return true;
}

// Returns the first face of the given type, or -1 if there is none. Coarse sides of non-conforming
// interior faces are passed over.
int FirstFace(const Mesh& mesh, FaceType type) {
    for (int f = 0; f < mesh.GetNumFaces(); f++) {
        const Mesh::FaceInformation info = mesh.GetFaceInformation(f);
        if (type == FaceType::Interior ? info.IsInterior() && !info.IsNonconformingCoarse()
                                       : info.IsBoundary())
            return f;
    }
    return -1;
}

void ForEachFacePoint(
    Mesh& mesh, FaceType type, const IntegrationRule& ir,
    const std::function<void(int, int, const IntegrationPoint&, FaceElementTransformations&)>& fn) {
    // The callback gets fi, the position in this list, not the mesh face number f; data stored by
    // fi follow the order of FacesOfType.
    const std::vector<int> faces = pa_detail::FacesOfType(mesh, type);
    const int fdim = mesh.Dimension() - 1;
    const std::vector<double> r = pa_detail::RulePoints1D(ir, fdim);
    const int n = static_cast<int>(r.size());
    for (int fi = 0; fi < static_cast<int>(faces.size()); fi++) {
        const int f = faces[fi];
        FaceElementTransformations& ftr = *mesh.GetFaceElementTransformations(f);
        const Mesh::FaceInformation info = mesh.GetFaceInformation(f);
        const Geometry::Type g1 = mesh.GetElementGeometry(ftr.Elem1No);
        for (int j = 0; j < ir.GetNPoints(); j++) {
            const IntegrationPoint& ip = ir.IntPoint(j);
            ftr.SetAllIntPoints(&ip);
            // Points are visited in the rule's order, but q is the lexicographic index seen from
            // element 1, so data stored at q line up with the tensor tables. A face of dimension 0
            // has the single index 0.
            const int q = fdim == 0 ? 0
                                    : pa_detail::LexFaceIndex(g1, info.element[0].local_face_id,
                                                              ftr.GetElement1IntPoint(), r.data(), n);
            fn(fi, q, ip, ftr);
        }
    }
}

void InitFaceData(const FiniteElementSpace& fes, FaceType type, const IntegrationRule& ir, FaceData& pa) {
    const Mesh& mesh = *fes.GetMesh();
    pa.dim = mesh.Dimension();
    pa.nf = static_cast<int>(pa_detail::FacesOfType(mesh, type).size());
    pa.ir = &ir;
    // The tables come from face 0, whatever its type, which is enough when all faces share one
    // trace element.
    const FiniteElement* tr = fes.GetTraceElement(0, mesh.GetFaceGeometry(0));
    pa.maps = &tr->GetDofToQuad(ir, DofToQuad::TENSOR);
    pa.d1d = pa.maps->ndof;
    pa.q1d = pa.maps->nqpt;
    // For dim = 3 with 3 dofs and 4 points per direction, a face has 9 dofs and 16 points; for dim
    // = 2 it has 3 and 4.
    pa.nfd = pa.dim == 3 ? pa.d1d * pa.d1d : pa.d1d;
    pa.nq = pa.dim == 3 ? pa.q1d * pa.q1d : pa.q1d;
    FEM_VERIFY(pa.nq == ir.GetNPoints(),
               "partial assembly: the face rule of " << ir.GetNPoints() << " points is not a tensor rule");
}

namespace {

// Values at the face points of the face dofs X (face dimension fdim = 1 or 2).
void FaceInterp(int fdim, const double* B, const double* X, double* U, double* t1, double* t2, int D, int Q) {
    // The zero template sizes leave D and Q to the run-time arguments. On an edge one contraction
    // is enough and t1 and t2 stay unused.
    if (fdim == 1) {
        detail::Contract0<0, 0, false>(B, X, U, Q, D, 1);
    } else {
        detail::Interp<2, 0, 0>(B, X, U, t1, t2, D, Q);
    }
}

void FaceInterpT(int fdim, const double* Bt, const double* U, double* Y, double* t1, double* t2, int D,
                 int Q) {
    // The transpose of FaceInterp: it takes Bt, and D and Q change places in the call.
    if (fdim == 1) {
        detail::Contract0<0, 0, true>(Bt, U, Y, D, Q, 1);
    } else {
        detail::InterpT<2, 0, 0>(Bt, U, Y, t1, t2, D, Q);
    }
}

// The 2 × 2 side coupling on square faces with compile-time sizes: both sides' values at the
// points in local arrays, x fastest ([…][qx]), the contractions one axis at a time.
template <int D, int Q>
void JumpSquares(int count, const double* B, const double* Dd, const double* x, double* y, bool transpose) {
    constexpr int nfd = D * D, nq = Q * Q;
    // The table arrives with the point index fastest; this local copy has the dofs of one point
    // side by side, as the inner sums over d read them.
    double b[Q][D];
    for (int q = 0; q < Q; q++)
        for (int d = 0; d < D; d++)
            b[q][d] = B[q + Q * d];
    // D(q, s, t) at Df[q + nq·(s + 2t)]; the transpose swaps s and t.
    const int ss = transpose ? 2 : 1, st = transpose ? 1 : 2;
    for (int f = 0; f < count; f++) {
        const double* Df = Dd + static_cast<size_t>(4) * nq * f;
        double u[2][Q][Q];
        for (int s = 0; s < 2; s++) {
            // Each face stores side 0 and then side 1. With D = 2, nfd is 4 and side 1 of face 1
            // starts at 4·(1 + 2·1) = 12.
            const double* X = x + static_cast<size_t>(nfd) * (s + 2 * f);
            double t[D][Q];
            // Summing x first and then y costs D·D·Q + D·Q·Q products per side: for D = 4, Q = 5
            // that is 180, against 400 for a full 25 × 16 table.
            for (int dy = 0; dy < D; dy++)
                for (int qx = 0; qx < Q; qx++) {
                    double v = 0.0;
                    for (int dx = 0; dx < D; dx++)
                        v += b[qx][dx] * X[dx + D * dy];
                    t[dy][qx] = v;
                }
            for (int qy = 0; qy < Q; qy++)
                for (int qx = 0; qx < Q; qx++) {
                    double v = 0.0;
                    for (int dy = 0; dy < D; dy++)
                        v += b[qy][dy] * t[dy][qx];
                    u[s][qy][qx] = v;
                }
        }
        double w[2][Q][Q];
        for (int qy = 0; qy < Q; qy++)
            for (int qx = 0; qx < Q; qx++) {
                const int q = qx + Q * qy;
                const double u0 = u[0][qy][qx], u1 = u[1][qy][qx];
                // Without transpose, side 0 takes u1 through block 2, which is D(q, 0, 1), and
                // side 1 takes u0 through block 1, D(q, 1, 0). Blocks 0 and 3 are the diagonal and
                // do not move under the transpose.
                w[0][qy][qx] = Df[q] * u0 + Df[q + nq * st] * u1;
                w[1][qy][qx] = Df[q + nq * ss] * u0 + Df[q + nq * 3] * u1;
            }
        // Back from points to dofs with the same table transposed. No quadrature weight is applied
        // in this kernel, so the weights must already be in Dd.
        for (int s = 0; s < 2; s++) {
            double* Y = y + static_cast<size_t>(nfd) * (s + 2 * f);
            double t[Q][D];
            for (int qy = 0; qy < Q; qy++)
                for (int dx = 0; dx < D; dx++) {
                    double v = 0.0;
                    for (int qx = 0; qx < Q; qx++)
                        v += b[qx][dx] * w[s][qy][qx];
                    t[qy][dx] = v;
                }
            for (int dy = 0; dy < D; dy++)
                for (int dx = 0; dx < D; dx++) {
                    double v = 0.0;
                    for (int qy = 0; qy < Q; qy++)
                        v += b[qy][dy] * t[qy][dx];
                    // The result is added to y, so a caller wanting the product alone must zero y
                    // first.
                    Y[dx + D * dy] += v;
                }
        }
    }
}

using JumpKernel = void (*)(int, const double*, const double*, const double*, double*, bool);

// Covers rules with 0 to 3 points more than dofs per direction: D = 3 with q = 5 gives
// JumpSquares<3, 5>. Fewer points than dofs make q - D negative and end in nullptr.
template <int D>
JumpKernel JumpSquaresFor(int q) {
    switch (q - D) {
    case 0:
        return &JumpSquares<D, D>;
    case 1:
        return &JumpSquares<D, D + 1>;
    case 2:
        return &JumpSquares<D, D + 2>;
    case 3:
        return &JumpSquares<D, D + 3>;
    default:
        return nullptr;
    }
}

// The fixed-size square-face kernel of (d, q), or nullptr (then the run-time-size loop runs).
JumpKernel FindJumpSquares(int d, int q) {
    switch (d) {
    case 1:
        return JumpSquaresFor<1>(q);
    case 2:
        return JumpSquaresFor<2>(q);
    case 3:
        return JumpSquaresFor<3>(q);
    case 4:
        return JumpSquaresFor<4>(q);
    case 5:
        return JumpSquaresFor<5>(q);
    case 6:
        return JumpSquaresFor<6>(q);
    case 7:
        return JumpSquaresFor<7>(q);
    default:
        return nullptr;
    }
}

} // namespace

// As in ElementData::Apply, x and y are local to the batch while D is indexed from the first face
// of the whole set. Each face takes 2·nfd entries of x and y and 4·nq of D.
void FaceData::ApplyJump(const Vector& x, Vector& y, bool transpose) const {
    const Batch b = BatchScope::Current(nf);
    FEM_VERIFY(b.first >= 0 && b.count >= 0 && b.first + b.count <= nf && x.Size() >= 2L * nfd * b.count &&
                   y.Size() >= 2L * nfd * b.count,
               "partial assembly: face vectors of sizes " << x.Size() << " and " << y.Size() << " for faces "
                                                          << b.first << " to " << b.first + b.count << " of "
                                                          << nf);
    if (b.count == 0) return;
    const int fdim = dim - 1;
    const int D1 = d1d, Q1 = q1d;
    if (fdim == 2) {
        // Square faces try the fixed-size kernel first. Edges, and sizes without such a kernel, go
        // on to the loop below, which applies the same 2 × 2 coupling.
        if (JumpKernel k = FindJumpSquares(D1, Q1)) {
            k(b.count, maps->B.GetData(), D.GetData() + static_cast<size_t>(4) * nq * b.first, x.GetData(),
              y.GetData(), transpose);
            return;
        }
    }
    const int M = D1 > Q1 ? D1 : Q1;
    // Scratch kept per thread: no allocation once it has grown to the largest size seen.
    thread_local std::vector<double> scratch;
    // Two M × M work arrays for the contractions, then U and V with both sides' point values. For
    // D1 = 3 and Q1 = 4, M is 4 and nq is 16, giving 32 + 64 = 96 entries on a square face.
    const size_t need = static_cast<size_t>(M) * M * 2 + static_cast<size_t>(nq) * 4;
    if (scratch.size() < need) scratch.resize(need);
    // These pointers are taken after the resize, which may move the storage.
    double *t1 = scratch.data(), *t2 = t1 + M * M, *U = t2 + M * M, *V = U + 2 * nq;
    const double* B = maps->B.GetData();
    const double* Bt = maps->Bt.GetData();
    const double* Dd = D.GetData() + static_cast<size_t>(4) * nq * b.first;
    for (int f = 0; f < b.count; f++) {
        const double* Df = Dd + static_cast<size_t>(4) * nq * f;
        for (int s = 0; s < 2; s++)
            FaceInterp(fdim, B, x.GetData() + static_cast<size_t>(nfd) * (s + 2 * f), U + nq * s, t1, t2, D1,
                       Q1);
        // D(q, s, t) at Df[q + nq·(s + 2t)]; the transpose swaps s and t.
        const int ss = transpose ? 2 : 1, st = transpose ? 1 : 2;
        for (int q = 0; q < nq; q++) {
            // V is kept apart from U because each side's result needs the values of both sides.
            const double u0 = U[q], u1 = U[q + nq];
            V[q] = Df[q] * u0 + Df[q + nq * st] * u1;
            V[q + nq] = Df[q + nq * ss] * u0 + Df[q + nq * 3] * u1;
        }
        for (int s = 0; s < 2; s++)
            FaceInterpT(fdim, Bt, V + nq * s, y.GetData() + static_cast<size_t>(nfd) * (s + 2 * f), t1, t2,
                        D1, Q1);
    }
}

} // namespace fem::pa
