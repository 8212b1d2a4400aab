// Element and L2 face restrictions (see restriction.hpp).
#include "Fem/fem/restriction.hpp"

#include "Fem/fem/doftrans.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_base.hpp"
#include "Fem/fem/fe_poly1d.hpp"
#include "Fem/general/device.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <cmath>

namespace fem {

namespace pa_detail {

// Collects face numbers in ascending order; a face's position in the result is its slot in every
// per-face array built later. For Interior, the coarse side of a nonconforming interface is left
// out, so such an interface enters through its fine faces alone. Any type other than Interior is
// treated as boundary.
std::vector<int> FacesOfType(const Mesh& mesh, FaceType type) {
    std::vector<int> out;
    for (int f = 0; f < mesh.GetNumFaces(); f++) {
        const Mesh::FaceInformation info = mesh.GetFaceInformation(f);
        const bool keep = type == FaceType::Interior ? info.IsInterior() && !info.IsNonconformingCoarse()
                                                     : info.IsBoundary();
        if (keep) out.push_back(f);
    }
    return out;
}

// Translates a local face number into the reference axis normal to it and the end of [0, 1] it
// lies on. On a square, face 1 gives axis 0 with at_one true, so x = 1; on a cube, face 5 gives z
// = 1. The tables follow the element's local face numbering and lf is not range-checked, so it
// must be a valid face of geom.
void FaceAxis(Geometry::Type geom, int lf, int& axis, bool& at_one) {
    switch (geom) {
    case Geometry::SEGMENT:
        axis = 0;
        at_one = lf == 1;
        return;
    case Geometry::SQUARE: {
        static const int ax[4] = {1, 0, 1, 0};
        static const bool one[4] = {false, true, true, false};
        axis = ax[lf];
        at_one = one[lf];
        return;
    }
    case Geometry::CUBE: {
        static const int ax[6] = {2, 1, 0, 1, 0, 2};
        static const bool one[6] = {false, false, true, true, false, true};
        axis = ax[lf];
        at_one = one[lf];
        return;
    }
    default:
        FEM_ABORT("tensor face data: geometry " << int(geom) << " is not a segment, square or cube");
    }
}

// Linear search with an absolute tolerance of 1e-10, since x usually arrives through a
// face-to-element map and carries rounding error. Returns the first match, or -1, which the
// callers in this file turn into an error.
int MatchPoint(const double* r, int n, double x) {
    for (int i = 0; i < n; i++)
        if (std::abs(r[i] - x) < 1e-10) return i;
    return -1;
}

namespace {
double Coord(const IntegrationPoint& ip, int a) {
    return a == 0 ? ip.x : (a == 1 ? ip.y : ip.z);
}
} // namespace

// Numbers a face point by its tangential coordinates in the element's own axes, ascending, with
// the lowest axis running fastest. With n = 3 on cube face 2 (normal axis 0), a point at y = r[1],
// z = r[2] gets 1 + 2·3 = 7. A segment has no tangential axis, so the loop adds nothing and the
// index is 0.
int LexFaceIndex(Geometry::Type geom, int lf, const IntegrationPoint& eip, const double* r, int n) {
    int axis;
    bool at_one;
    FaceAxis(geom, lf, axis, at_one);
    const int dim = Geometry::Dimension[geom];
    int index = 0, stride = 1;
    for (int a = 0; a < dim; a++) {
        if (a == axis) continue;
        const int i = MatchPoint(r, n, Coord(eip, a));
        FEM_VERIFY(i >= 0, "tensor face data: the face point " << Coord(eip, a) << " on axis " << a
                                                               << " is not a point of the 1-D set");
        index += i * stride;
        stride *= n;
    }
    return index;
}

// Recovers the 1-D points of a tensor face rule from the x coordinates of its first n points,
// which relies on x running fastest. Nine points on a 2-D face give n = 3; eight also round to 3,
// but 3·3 ≠ 8 and the check stops. A 0-dimensional face yields the single point 0.
std::vector<double> RulePoints1D(const IntegrationRule& ir, int fdim) {
    const int np = ir.GetNPoints();
    int n = np;
    if (fdim == 2) n = static_cast<int>(std::lround(std::sqrt(double(np))));
    if (fdim == 0) n = 1;
    FEM_VERIFY(fdim == 0 || (fdim == 1 && n == np) || (fdim == 2 && n * n == np),
               "tensor face data: a face rule of " << np << " points is not a tensor rule");
    std::vector<double> r(n);
    for (int i = 0; i < n; i++)
        r[i] = fdim == 0 ? 0.0 : ir.IntPoint(i).x;
    return r;
}

} // namespace pa_detail

// ---- element restriction ---------------------------------------------------------------------------

ElementRestriction::ElementRestriction(const FiniteElementSpace& fes, ElementDofOrdering ordering)
    : ordering_(ordering) {
    // The constructor builds the signed index table index_ of R, one entry per element value, then
    // inverts it into rows per vector dof for the transposes. A negative entry v means "dof -1 - v
    // with its sign flipped", an encoding that keeps dof 0 distinguishable from its flipped form,
    // -1.
    ne_ = fes.GetNE();
    vdim_ = fes.GetVDim();
    width = fes.GetVSize();
    // Leaves t_offsets_ empty, which is what the transposes test for before they touch the tables.
    if (ne_ == 0) return;
    nd_ = fes.GetFE(0)->GetDof();
    index_.resize(static_cast<size_t>(ne_) * nd_ * vdim_);
    Array<int> vdofs;
    DofTransformation dt;
    for (int e = 0; e < ne_; e++) {
        const FiniteElement* fe = fes.GetFE(e);
        FEM_VERIFY(fe->GetDof() == nd_, "ElementRestriction: element " << e << " has " << fe->GetDof()
                                                                       << " dofs, expected " << nd_
                                                                       << " (one element type per space)");
        fes.GetElementVDofs(e, vdofs, dt);
        FEM_VERIFY(dt.IsIdentity(), "ElementRestriction: element "
                                        << e << " of a space of " << fes.FEColl()->Name()
                                        << " carries a dof transformation, which restrictions do not apply");
        // A null tb, or an empty dof map, means that the element's native dof order is used
        // unchanged.
        const TensorBasisElement* tb = ordering == ElementDofOrdering::LEXICOGRAPHIC
                                           ? dynamic_cast<const TensorBasisElement*>(fe)
                                           : nullptr;
        const Array<int>* map = tb && tb->GetDofMap().Size() ? &tb->GetDofMap() : nullptr;
        for (int c = 0; c < vdim_; c++) {
            for (int d = 0; d < nd_; d++) {
                int nat = d;
                bool flip = false;
                if (map) {
                    // The map entry can carry a sign of its own: m = -3 stands for native dof 2,
                    // flipped.
                    const int m = (*map)[d];
                    flip = m < 0;
                    nat = flip ? -1 - m : m;
                }
                int v = vdofs[nat + nd_ * c];
                // Combines the map's flip with the sign already in vdofs, so two flips cancel: v =
                // 7 becomes -8, and v = -8 becomes 7 again.
                if (flip) v = -1 - v;
                // Layout is node fastest, then component, then element. GatherElements and
                // AddElementsDisjoint depend on each element being one contiguous block of
                // nd_·vdim_ entries.
                index_[d + static_cast<size_t>(nd_) * (c + static_cast<size_t>(vdim_) * e)] = v;
            }
        }
    }
    height = static_cast<int>(index_.size());
    // Rᵀ by rows, positions ascending.
    t_offsets_.assign(static_cast<size_t>(width) + 1, 0);
    // Counts are stored one place to the right, so that the running sum below turns t_offsets_[v]
    // into the start of row v and t_offsets_[v + 1] into its end.
    for (int v : index_)
        t_offsets_[(v >= 0 ? v : -1 - v) + 1]++;
    for (int i = 0; i < width; i++) {
        // Must come before the addition: at this point t_offsets_[i + 1] is still the plain count
        // for dof i. A count above 1 means that several element values share the dof.
        if (t_offsets_[i + 1] > 1) disjoint_ = false;
        t_offsets_[i + 1] += t_offsets_[i];
    }
    t_index_.resize(index_.size());
    // Write cursors, one per row, start at the row beginnings; t_offsets_ itself has to stay
    // intact for the transposes.
    std::vector<int> fill(t_offsets_.begin(), t_offsets_.end() - 1);
    for (int k = 0; k < height; k++) {
        const int v = index_[k];
        // The sign moves from the dof to the position: index_[5] = -3 puts -6 into row 2, to be
        // read as minus the value at position 5.
        t_index_[fill[v >= 0 ? v : -1 - v]++] = v >= 0 ? k : -1 - k;
    }
}

// Applies R to the elements first to first + count - 1. The output is relative to the range, so
// xe[0] is the first value of element first, and xe needs room for count·nd_·vdim_ values.
void ElementRestriction::GatherElements(const double* x, int first, int count, double* xe) const {
    const size_t blk = static_cast<size_t>(nd_) * vdim_;
    const int* idx = index_.data() + blk * first;
    const size_t n = blk * count;
    for (size_t k = 0; k < n; k++) {
        const int v = idx[k];
        xe[k] = v >= 0 ? x[v] : -x[-1 - v];
    }
}

// Transpose of GatherElements for a range of elements, with ye again relative to first. The
// updates of y are plain additions, so ranges may be processed concurrently only if no two of them
// share a dof; disjoint_ false signals that some dof is shared.
void ElementRestriction::AddElementsDisjoint(const double* ye, int first, int count, double a,
                                             double* y) const {
    const size_t blk = static_cast<size_t>(nd_) * vdim_;
    const int* idx = index_.data() + blk * first;
    const size_t n = blk * count;
    for (size_t k = 0; k < n; k++) {
        const int v = idx[k];
        if (v >= 0) {
            y[v] += a * ye[k];
        } else {
            y[-1 - v] -= a * ye[k];
        }
    }
}

void ElementRestriction::Mult(const Vector& x, Vector& y) const {
    FEM_VERIFY(x.Size() == width,
               "ElementRestriction::Mult: x has size " << x.Size() << ", expected " << width);
    y.SetSize(height);
    const double* xd = x.GetData();
    double* yd = y.GetData();
    const size_t blk = static_cast<size_t>(nd_) * vdim_;
    // Each element writes only its own block of y, so the iterations are independent of one
    // another.
    pa_detail::ForEach(ne_, height, [=, this](int e) { GatherElements(xd, e, 1, yd + blk * e); });
}

void ElementRestriction::MultTranspose(const Vector& x, Vector& y) const {
    y.SetSize(width);
    // Needed because AddMultTranspose accumulates into y rather than overwriting it.
    y = 0.0;
    AddMultTranspose(x, y);
}

// Adds a·Rᵀx by walking the rows of Rᵀ instead of the elements. Each y[v] is written by exactly
// one iteration, so shared dofs need no locking, and the terms of a row are summed in a fixed
// order whatever the thread count.
void ElementRestriction::AddMultTranspose(const Vector& x, Vector& y, const double a) const {
    FEM_VERIFY(x.Size() == height && y.Size() == width, "ElementRestriction::MultTranspose: x has size "
                                                            << x.Size() << " and y " << y.Size()
                                                            << ", expected " << height << " and " << width);
    if (t_offsets_.empty()) return; // no elements
    const double* xd = x.GetData();
    double* yd = y.GetData();
    const int* off = t_offsets_.data();
    const int* idx = t_index_.data();
    pa_detail::ForEach(width, height, [=](int v) {
        double s = 0.0;
        for (int k = off[v]; k < off[v + 1]; k++) {
            const int t = idx[k];
            s += t >= 0 ? xd[t] : -xd[-1 - t];
        }
        yd[v] += a * s;
    });
}

// Rᵀ with every sign taken as plus. Applied to a vector of ones it counts the element values
// attached to each dof: two values of opposite sign give 2 here, where the signed transpose gives
// 0. It overwrites y, and a dof that no element uses gets 0.
void ElementRestriction::MultTransposeUnsigned(const Vector& x, Vector& y) const {
    FEM_VERIFY(x.Size() == height, "ElementRestriction::MultTransposeUnsigned: x has size "
                                       << x.Size() << ", expected " << height);
    y.SetSize(width);
    if (t_offsets_.empty()) {
        y = 0.0;
        return;
    }
    const double* xd = x.GetData();
    double* yd = y.GetData();
    const int* off = t_offsets_.data();
    const int* idx = t_index_.data();
    pa_detail::ForEach(width, height, [=](int v) {
        double s = 0.0;
        for (int k = off[v]; k < off[v + 1]; k++) {
            const int t = idx[k];
            s += xd[t >= 0 ? t : -1 - t];
        }
        yd[v] = s;
    });
}

// ---- L2 face restriction ---------------------------------------------------------------------------

L2FaceRestriction::L2FaceRestriction(const FiniteElementSpace& fes, ElementDofOrdering, FaceType type,
                                     L2FaceValues m)
    : fes_(&fes), type_(type), double_valued_(m == L2FaceValues::DoubleValued) {
    // The constructor stores, for every face, side and face node, the scalar dofs on the element's
    // node line normal to the face (line_) and the end of that line the face sits on (end_). A
    // face value is then the line's values weighted by wval_, and a normal derivative the same sum
    // with wder_. Hanging faces also get an interpolation matrix, and the value transpose is
    // finally tabulated by rows.
    FEM_VERIFY(fes.FEColl()->GetContType() == FiniteElementCollection::DISCONTINUOUS,
               "L2FaceRestriction: the space of "
                   << fes.FEColl()->Name() << " is not discontinuous; face restrictions take L2 spaces");
    Mesh& mesh = *fes.GetMesh();
    const int dim = mesh.Dimension();
    vdim_ = fes.GetVDim();
    ndofs_ = fes.GetNDofs();
    by_vdim_ = fes.GetOrdering() == Ordering::byVDIM;
    faces_ = pa_detail::FacesOfType(mesh, type);
    nf_ = static_cast<int>(faces_.size());
    width = fes.GetVSize();
    if (fes.GetNE() == 0) return;

    const FiniteElement* fe0 = fes.GetFE(0);
    const auto* tb0 = dynamic_cast<const TensorBasisElement*>(fe0);
    FEM_VERIFY(tb0 && Geometry::IsTensorProduct(fe0->GetGeomType()),
               "L2FaceRestriction: the elements of "
                   << fes.FEColl()->Name()
                   << " are not tensor-product elements (segments, squares, "
                      "cubes)");
    d1d_ = fe0->GetOrder() + 1;
    // nfd_ is d1d_ to the power dim - 1, the nodes on one face: order 2 gives 9 on a cube, 3 on a
    // square and 1 on a segment.
    nfd_ = 1;
    for (int a = 0; a < dim - 1; a++)
        nfd_ *= d1d_;
    nl_ = d1d_;
    // The 1-D node coordinates and the end values of the 1-D basis and of its derivative.
    std::vector<double> nodes(d1d_);
    {
        const Array<int>& map = tb0->GetDofMap();
        // In lexicographic order the first d1d_ nodes run along x with the other coordinates
        // fixed, so their x values are the 1-D nodes.
        for (int i = 0; i < d1d_; i++) {
            int nat = map.Size() ? map[i] : i;
            if (nat < 0) nat = -1 - nat;
            nodes[i] = fe0->GetNodes().IntPoint(nat).x;
        }
        Vector u(d1d_), d(d1d_);
        for (int end = 0; end < 2; end++) {
            tb0->GetBasis1D().Eval(double(end), u, d);
            wval_[end].assign(u.GetData(), u.GetData() + d1d_);
            // Closed bases vanish at the ends except for one function: keep those zeros exact so
            // that the gather skips them.
            for (double& v : wval_[end])
                if (std::abs(v) < 1e-15) v = 0.0;
            wder_[end].resize(d1d_);
            // The sign turns d/dx into the derivative pointing out of the element: minus at x = 0,
            // plus at x = 1. For the basis function 1 - x, with slope -1, the weight is 1 at end 0
            // and -1 at end 1. This is a reference derivative; no mesh scaling is applied.
            for (int k = 0; k < d1d_; k++)
                wder_[end][k] = (end ? 1.0 : -1.0) * d(k);
        }
    }

    // Lines that are never written keep -1. A negative first entry therefore marks a missing side,
    // such as side 1 of a boundary face, and the loops below test for it.
    line_.assign(static_cast<size_t>(nf_) * 2 * nfd_ * nl_, -1);
    end_.assign(static_cast<size_t>(nf_) * 2, 0);
    Array<int> dofs;
    DofTransformation dt;
    // Writes the normal line of element e through the element point eip into slot (i, s, fi); with
    // tang (the node indices along the element's tangential axes, ascending) the line through those
    // nodes instead of the one through eip.
    auto set_line = [&](int fi, int s, int i, int e, int lf, const IntegrationPoint& eip,
                        const int* tang = nullptr) {
        const FiniteElement* fe = fes.GetFE(e);
        const auto* tb = dynamic_cast<const TensorBasisElement*>(fe);
        FEM_VERIFY(tb && fe->GetOrder() + 1 == d1d_ && fe->GetGeomType() == fe0->GetGeomType(),
                   "L2FaceRestriction: element " << e << " differs in geometry or order from element 0");
        fes.GetElementDofs(e, dofs, dt);
        FEM_VERIFY(dt.IsIdentity(), "L2FaceRestriction: element " << e << " carries a dof transformation");
        int axis;
        bool at_one;
        pa_detail::FaceAxis(fe->GetGeomType(), lf, axis, at_one);
        // base is the lexicographic index of the line's first node, and normal_stride the step
        // from one node of the line to the next. On a square with d1d_ = 3, normal axis 1 and
        // tangential index 2, base is 2 and the step 3, so the line visits nodes 2, 5 and 8.
        int base = 0, stride = 1, normal_stride = 1, t = 0;
        const double coords[3] = {eip.x, eip.y, eip.z};
        for (int a = 0; a < dim; a++) {
            if (a == axis) {
                normal_stride = stride;
            } else {
                const int k = tang ? tang[t++] : pa_detail::MatchPoint(nodes.data(), d1d_, coords[a]);
                FEM_VERIFY(k >= 0, "L2FaceRestriction: face " << faces_[fi] << ": a face node of element "
                                                              << e << " is not a node of the 1-D basis");
                base += k * stride;
            }
            stride *= d1d_;
        }
        const Array<int>& map = tb->GetDofMap();
        // Index order is face, side, face node, then position along the line. The same (fi·2 + s)
        // prefix addresses end_ and nc_side_.
        int* L = &line_[((static_cast<size_t>(fi) * 2 + s) * nfd_ + i) * nl_];
        for (int k = 0; k < nl_; k++) {
            int lex = base + k * normal_stride;
            int nat = map.Size() ? map[lex] : lex;
            // Signs from the map and from the dof list are both dropped, so stored dofs are
            // nonnegative and -1 stays free as the missing-side mark.
            if (nat < 0) nat = -1 - nat;
            const int g = dofs[nat];
            L[k] = g >= 0 ? g : -1 - g;
        }
        end_[static_cast<size_t>(fi) * 2 + s] = at_one ? 1 : 0;
    };
    // Hanging faces interpolate the coarse trace at the fine face nodes, which gives the fine face
    // values only for nodal bases (φ_b(x_m) = δ_bm); L2 collections have no other kind.
    const int fdim = dim - 1;
    // Checked once, by evaluating every 1-D basis function at every node and comparing with the
    // identity matrix. A failure matters only if a hanging face turns up, so the error is raised
    // there and not here.
    bool nodal = true;
    {
        Vector u(d1d_);
        for (int m = 0; m < d1d_; m++) {
            tb0->GetBasis1D().Eval(nodes[m], u);
            for (int b = 0; b < d1d_; b++)
                nodal = nodal && std::abs(u(b) - (m == b ? 1.0 : 0.0)) < 1e-12;
        }
    }
    // -1 means the side's lines are used directly; a value of 0 or more is the number of its
    // matrix in nc_interp_.
    nc_side_.assign(static_cast<size_t>(nf_) * 2, -1);
    std::vector<double> E(static_cast<size_t>(nfd_) * nfd_);
    Vector ut[2];
    IntegrationPoint ip;
    for (int fi = 0; fi < nf_; fi++) {
        const int f = faces_[fi];
        FaceElementTransformations* ftr = mesh.GetFaceElementTransformations(f);
        const Mesh::FaceInformation info = mesh.GetFaceInformation(f);
        const bool two = ftr->Elem2No >= 0;
        // On such a face side 0 (Elem1) is treated as the fine element and side 1 (Elem2) as the
        // coarse one, and only side 1 is interpolated.
        const bool hanging = two && info.topology == Mesh::FaceTopology::Nonconforming;
        int axis2 = 0, tang2[2] = {0, 0};
        if (hanging) {
            FEM_VERIFY(nodal, "L2FaceRestriction: hanging face "
                                  << f << " needs a nodal basis; the 1-D basis of " << fes.FEColl()->Name()
                                  << " is not nodal at its nodes");
            // Side 1's lines: the coarse face nodes j = j0 + D1D·j1 along the coarse element's
            // tangential axes.
            bool one;
            pa_detail::FaceAxis(fes.GetFE(ftr->Elem2No)->GetGeomType(), info.element[1].local_face_id, axis2,
                                one);
            for (int a = 0, t = 0; a < dim; a++)
                if (a != axis2) tang2[t++] = a;
            for (int j = 0; j < nfd_; j++) {
                const int jt[2] = {j % d1d_, j / d1d_};
                // With jt given, the nodes are chosen by index, so the coordinates in ip play no
                // part in this call.
                set_line(fi, 1, j, ftr->Elem2No, info.element[1].local_face_id, ip, jt);
            }
        }
        // Visits the face nodes in the face's own reference coordinates and maps each into the
        // adjacent elements. SetAllIntPoints has to run before the element points are read,
        // because it computes them.
        for (int j = 0; j < nfd_; j++) {
            ip.x = ip.y = ip.z = 0.0;
            if (dim >= 2) ip.x = nodes[j % d1d_];
            if (dim == 3) ip.y = nodes[j / d1d_];
            ftr->SetAllIntPoints(&ip);
            const IntegrationPoint& e1 = ftr->GetElement1IntPoint();
            // Slots are numbered in element 1's tangential axes, not the face's. If the face runs
            // against that axis, j = 0 with d1d_ = 3 lands in slot 2. On a conforming face side 1
            // is stored under the same i0, so slot i refers to the same physical point on both
            // sides.
            const int i0 =
                dim == 1 ? 0
                         : pa_detail::LexFaceIndex(fes.GetFE(ftr->Elem1No)->GetGeomType(),
                                                   info.element[0].local_face_id, e1, nodes.data(), d1d_);
            set_line(fi, 0, i0, ftr->Elem1No, info.element[0].local_face_id, e1);
            if (hanging) {
                // Row i0 of E: the coarse face basis at the fine face node, in coarse coordinates.
                const IntegrationPoint& e2 = ftr->GetElement2IntPoint();
                const double c2[3] = {e2.x, e2.y, e2.z};
                // The fine node's position on the coarse face, taken along the coarse tangential
                // axes, gives the 1-D basis values whose products form the row. Column jj splits
                // into jj % d1d_ and jj / d1d_ exactly as jt does above, so column jj belongs to
                // coarse line jj.
                for (int t = 0; t < fdim; t++)
                    tb0->GetBasis1D().Eval(c2[tang2[t]], ut[t]);
                for (int jj = 0; jj < nfd_; jj++) {
                    double v = 1.0;
                    if (fdim >= 1) v *= ut[0](jj % d1d_);
                    if (fdim == 2) v *= ut[1](jj / d1d_);
                    E[static_cast<size_t>(i0) * nfd_ + jj] = v;
                }
            } else if (two) {
                set_line(fi, 1, i0, ftr->Elem2No, info.element[1].local_face_id, ftr->GetElement2IntPoint());
            }
        }
        if (hanging) {
            // Taken before the insert, so it is the number of matrices already stored: with nfd_ =
            // 3 and 18 values present, the new matrix is number 2.
            nc_side_[static_cast<size_t>(fi) * 2 + 1] = static_cast<int>(nc_interp_.size() / nfd_ / nfd_);
            nc_interp_.insert(nc_interp_.end(), E.begin(), E.end());
        }
    }
    height = nfd_ * vdim_ * (double_valued_ ? 2 : 1) * nf_;
    // Closed bases: each face value is one element value (weight 1), gathered directly.
    auto single = [&](const std::vector<double>& w, int& at) {
        // Tests whether the end weights pick out exactly one node with weight exactly 1, and
        // returns its position in at. The comparisons are exact, relying on the zeros cleaned up
        // above; weights that miss by rounding simply go through the general weighted sum.
        int count = 0;
        for (int k = 0; k < nl_; k++)
            if (w[k] != 0.0) {
                count++;
                at = k;
            }
        return count == 1 && w[at] == 1.0;
    };
    int at[2] = {0, 0};
    // Both ends have to qualify, since single_ covers all sides at once and each may sit at either
    // end.
    if (single(wval_[0], at[0]) && single(wval_[1], at[1])) {
        single_.resize(line_.size() / nl_);
        for (size_t j = 0; j < single_.size(); j++) {
            const int L0 = line_[j * nl_];
            single_[j] = L0 < 0 ? -1 : line_[j * nl_ + at[end_[j / nfd_]]];
        }
    }

    // The value transpose by rows: each face slot's (vdof, weight) terms, counted, then filled in
    // ascending slot order.
    const int ns = double_valued_ ? 2 : 1;
    // Passes every nonzero term of the value gather to fn as (vector dof, face slot, weight). It
    // runs twice, to count and then to fill, so both runs must yield the same terms in the same
    // order. Its cases mirror Gather<false>, and a change to one needs the matching change in the
    // other, or the transpose no longer fits Mult.
    auto for_each_term = [&](auto&& fn) {
        for (int f = 0; f < nf_; f++)
            for (int s = 0; s < ns; s++) {
                const size_t line0 = (static_cast<size_t>(f) * 2 + s) * nfd_;
                const double* w = wval_[end_[static_cast<size_t>(f) * 2 + s]].data();
                const int nc = nc_side_[static_cast<size_t>(f) * 2 + s];
                for (int c = 0; c < vdim_; c++) {
                    // Same slot layout as the output of Mult: face node fastest, then component,
                    // side and face.
                    const int slot0 = nfd_ * (c + vdim_ * (s + ns * f));
                    auto vdof = [&](int g) { return by_vdim_ ? c + vdim_ * g : g + ndofs_ * c; };
                    if (nc >= 0) {
                        // Slot i sums I(i, j) times coarse line j.
                        const double* I = &nc_interp_[static_cast<size_t>(nc) * nfd_ * nfd_];
                        for (int i = 0; i < nfd_; i++)
                            for (int j = 0; j < nfd_; j++) {
                                const double Iij = I[static_cast<size_t>(i) * nfd_ + j];
                                if (Iij == 0.0) continue;
                                const int* L = &line_[(line0 + j) * nl_];
                                if (!single_.empty()) {
                                    fn(vdof(single_[line0 + j]), slot0 + i, Iij);
                                    continue;
                                }
                                for (int k = 0; k < nl_; k++)
                                    if (w[k] != 0.0) fn(vdof(L[k]), slot0 + i, Iij * w[k]);
                            }
                        continue;
                    }
                    for (int i = 0; i < nfd_; i++) {
                        const int* L = &line_[(line0 + i) * nl_];
                        // A missing side yields no terms, which matches the zeros that Gather
                        // writes for it.
                        if (L[0] < 0) continue;
                        if (!single_.empty()) {
                            fn(vdof(single_[line0 + i]), slot0 + i, 1.0);
                            continue;
                        }
                        for (int k = 0; k < nl_; k++)
                            if (w[k] != 0.0) fn(vdof(L[k]), slot0 + i, w[k]);
                    }
                }
            }
    };
    t_offsets_.assign(static_cast<size_t>(width) + 1, 0);
    // First pass: row lengths, shifted by one place so that the running sum gives the row starts.
    for_each_term([&](int v, int, double) { t_offsets_[v + 1]++; });
    for (int v = 0; v < width; v++)
        t_offsets_[v + 1] += t_offsets_[v];
    t_slot_.resize(t_offsets_.back());
    t_weight_.resize(t_offsets_.back());
    std::vector<int> fill(t_offsets_.begin(), t_offsets_.end() - 1);
    for_each_term([&](int v, int slot, double w) {
        t_slot_[fill[v]] = slot;
        // The cursor advances only here, after the slot has been stored, so slot and weight share
        // one position.
        t_weight_[fill[v]++] = w;
    });
}

// Face values for count faces starting at first, written relative to first, with one or two sides
// per face according to double_valued_.
void L2FaceRestriction::GatherFaces(const double* x, int first, int count, double* out) const {
    Gather<false>(x, first, count, out);
}

// Evaluates the coarse side of a hanging face in two stages: first the coarse element's own face
// values or normal derivatives at its face nodes, then their interpolation to the fine nodes. The
// derivative stays in the coarse element's reference scale. No missing-side test is needed, since
// the constructor fills every coarse line of a hanging face.
template <bool DERIV>
void L2FaceRestriction::GatherHanging(const double* xd, int f, int s, int c, int nc, const double* w,
                                      double* out) const {
    // The coarse trace (or normal derivative) at the coarse face nodes, then I times it.
    thread_local std::vector<double> coarse;
    // One scratch buffer per thread, because Mult may run this for several faces at once.
    coarse.resize(static_cast<size_t>(nfd_));
    const size_t line0 = (static_cast<size_t>(f) * 2 + s) * nfd_;
    for (int j = 0; j < nfd_; j++) {
        double v = 0.0;
        if (!DERIV && !single_.empty()) {
            const int g = single_[line0 + j];
            v = xd[by_vdim_ ? c + vdim_ * g : g + ndofs_ * c];
        } else {
            const int* L = &line_[(line0 + j) * nl_];
            for (int k = 0; k < nl_; k++) {
                if (w[k] == 0.0) continue;
                v += w[k] * xd[by_vdim_ ? c + vdim_ * L[k] : L[k] + ndofs_ * c];
            }
        }
        coarse[j] = v;
    }
    const double* I = &nc_interp_[static_cast<size_t>(nc) * nfd_ * nfd_];
    for (int i = 0; i < nfd_; i++) {
        double v = 0.0;
        for (int j = 0; j < nfd_; j++)
            v += I[static_cast<size_t>(i) * nfd_ + j] * coarse[j];
        out[i] = v;
    }
}

// Shared kernel for face values (DERIV false) and reference normal derivatives (DERIV true).
// Derivatives cover both sides even when the restriction is single-valued. The output is offset by
// f - first, so the same code serves a block of faces or a single face.
template <bool DERIV>
void L2FaceRestriction::Gather(const double* xd, int first, int count, double* yd) const {
    const int ns = DERIV || double_valued_ ? 2 : 1;
    for (int f = first; f < first + count; f++) {
        for (int s = 0; s < ns; s++) {
            const int end = end_[static_cast<size_t>(f) * 2 + s];
            const double* w = DERIV ? wder_[end].data() : wval_[end].data();
            const int nc = nc_side_[static_cast<size_t>(f) * 2 + s];
            for (int c = 0; c < vdim_; c++) {
                double* out = yd + static_cast<size_t>(nfd_) *
                                       (c + vdim_ * (s + static_cast<size_t>(ns) * (f - first)));
                if (nc >= 0) {
                    GatherHanging<DERIV>(xd, f, s, c, nc, w, out);
                    continue;
                }
                // The shortcut holds for values only: a derivative at the face generally draws on
                // the whole normal line, even when the value is a single node.
                if (!DERIV && !single_.empty()) {
                    const int* S = &single_[(static_cast<size_t>(f) * 2 + s) * nfd_];
                    for (int i = 0; i < nfd_; i++) {
                        const int g = S[i];
                        // On a boundary face of a double-valued restriction, side 1 has no element
                        // and reads as 0.
                        out[i] = g < 0 ? 0.0 : xd[by_vdim_ ? c + vdim_ * g : g + ndofs_ * c];
                    }
                    continue;
                }
                for (int i = 0; i < nfd_; i++) {
                    const int* L = &line_[((static_cast<size_t>(f) * 2 + s) * nfd_ + i) * nl_];
                    if (L[0] < 0) {
                        out[i] = 0.0;
                        continue;
                    }
                    double v = 0.0;
                    for (int k = 0; k < nl_; k++) {
                        if (w[k] == 0.0) continue;
                        const int g = by_vdim_ ? c + vdim_ * L[k] : L[k] + ndofs_ * c;
                        v += w[k] * xd[g];
                    }
                    out[i] = v;
                }
            }
        }
    }
}

// Transpose of Gather with the same three cases, adding a times the result to y. It goes face by
// face in a plain serial loop, because different faces of one element can add to the same dofs.
template <bool DERIV>
void L2FaceRestriction::Scatter(const Vector& x, Vector& y, double a) const {
    const int ns = DERIV || double_valued_ ? 2 : 1;
    FEM_VERIFY(x.Size() == nfd_ * vdim_ * ns * nf_ && y.Size() == width,
               "L2FaceRestriction::MultTranspose: x has size "
                   << x.Size() << " and y " << y.Size() << ", expected " << nfd_ * vdim_ * ns * nf_ << " and "
                   << width);
    const double* xd = x.GetData();
    double* yd = y.GetData();
    for (int f = 0; f < nf_; f++) {
        for (int s = 0; s < ns; s++) {
            const int end = end_[static_cast<size_t>(f) * 2 + s];
            const double* w = DERIV ? wder_[end].data() : wval_[end].data();
            const int nc = nc_side_[static_cast<size_t>(f) * 2 + s];
            for (int c = 0; c < vdim_; c++) {
                const double* in =
                    xd + static_cast<size_t>(nfd_) * (c + vdim_ * (s + static_cast<size_t>(ns) * f));
                if (nc >= 0) {
                    // y += Σ_i I(i, j)·a·in[i] along coarse line j.
                    const double* I = &nc_interp_[static_cast<size_t>(nc) * nfd_ * nfd_];
                    // The matrix is applied transposed: v collects column j over all fine nodes i,
                    // then is spread along coarse line j with the end weights. This reverses the
                    // two stages of GatherHanging.
                    for (int j = 0; j < nfd_; j++) {
                        double v = 0.0;
                        for (int i = 0; i < nfd_; i++)
                            v += I[static_cast<size_t>(i) * nfd_ + j] * in[i];
                        v *= a;
                        const int* L = &line_[((static_cast<size_t>(f) * 2 + s) * nfd_ + j) * nl_];
                        for (int k = 0; k < nl_; k++) {
                            if (w[k] == 0.0) continue;
                            const int g = by_vdim_ ? c + vdim_ * L[k] : L[k] + ndofs_ * c;
                            yd[g] += w[k] * v;
                        }
                    }
                    continue;
                }
                if (!DERIV && !single_.empty()) {
                    const int* S = &single_[(static_cast<size_t>(f) * 2 + s) * nfd_];
                    for (int i = 0; i < nfd_; i++) {
                        const int g = S[i];
                        if (g >= 0) yd[by_vdim_ ? c + vdim_ * g : g + ndofs_ * c] += a * in[i];
                    }
                    continue;
                }
                for (int i = 0; i < nfd_; i++) {
                    const int* L = &line_[((static_cast<size_t>(f) * 2 + s) * nfd_ + i) * nl_];
                    // Whatever x holds in the slots of a missing side is ignored.
                    if (L[0] < 0) continue;
                    const double v = a * in[i];
                    for (int k = 0; k < nl_; k++) {
                        if (w[k] == 0.0) continue;
                        const int g = by_vdim_ ? c + vdim_ * L[k] : L[k] + ndofs_ * c;
                        yd[g] += w[k] * v;
                    }
                }
            }
        }
    }
}

void L2FaceRestriction::Mult(const Vector& x, Vector& y) const {
    FEM_VERIFY(x.Size() == width,
               "L2FaceRestriction::Mult: x has size " << x.Size() << ", expected " << width);
    const size_t per = static_cast<size_t>(nfd_) * vdim_ * (double_valued_ ? 2 : 1);
    y.SetSize(static_cast<int>(per * nf_));
    const double* xd = x.GetData();
    double* yd = y.GetData();
    // Every face owns a block of per values in y, so no two iterations write to the same place.
    pa_detail::ForEach(nf_, height, [=, this](int f) { Gather<false>(xd, f, 1, yd + per * f); });
}

void L2FaceRestriction::MultTranspose(const Vector& x, Vector& y) const {
    y.SetSize(width);
    y = 0.0;
    AddMultTranspose(x, y, 1.0);
}

// Uses the row tables from the constructor instead of looping over faces, so each dof is written
// by one iteration even where several faces of an element meet in it. The weights already contain
// the interpolation of hanging faces.
void L2FaceRestriction::AddMultTranspose(const Vector& x, Vector& y, const double a) const {
    const int ns = double_valued_ ? 2 : 1;
    FEM_VERIFY(x.Size() == nfd_ * vdim_ * ns * nf_ && y.Size() == width,
               "L2FaceRestriction::MultTranspose: x has size "
                   << x.Size() << " and y " << y.Size() << ", expected " << nfd_ * vdim_ * ns * nf_ << " and "
                   << width);
    const double* xd = x.GetData();
    double* yd = y.GetData();
    if (t_offsets_.empty()) return; // no elements
    const int* off = t_offsets_.data();
    const int* slot = t_slot_.data();
    const double* wt = t_weight_.data();
    pa_detail::ForEach(width, height, [=](int v) {
        // Dofs that contribute to no face value are left untouched. With a closed basis these
        // include the nodes interior to an element.
        if (off[v] == off[v + 1]) return;
        double s = 0.0;
        for (int k = off[v]; k < off[v + 1]; k++)
            s += wt[k] * xd[slot[k]];
        yd[v] += a * s;
    });
}

// Gives the outward reference derivative of each side at the face nodes. The output has two sides
// per face whatever double_valued_ says, so its size can be twice height.
void L2FaceRestriction::NormalDerivativeMult(const Vector& x, Vector& y) const {
    FEM_VERIFY(x.Size() == width,
               "L2FaceRestriction::NormalDerivativeMult: x has size " << x.Size() << ", expected " << width);
    const size_t per = static_cast<size_t>(nfd_) * vdim_ * 2;
    y.SetSize(static_cast<int>(per * nf_));
    const double* xd = x.GetData();
    double* yd = y.GetData();
    // The two-sided size is passed in place of height, and 2L makes the product evaluate in long.
    pa_detail::ForEach(nf_, 2L * nfd_ * vdim_ * nf_,
                       [=, this](int f) { Gather<true>(xd, f, 1, yd + per * f); });
}

// Adds to y, so the caller must size and initialise it first; x uses the two-sided layout that
// NormalDerivativeMult produces.
void L2FaceRestriction::NormalDerivativeAddMultTranspose(const Vector& x, Vector& y) const {
    Scatter<true>(x, y, 1.0);
}

} // namespace fem
