// Isoparametric, face and inverse element transformations.
#include "Fem/fem/eltrans.hpp"

#include "Fem/fem/fe_base.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/fem/geom_basis.hpp"
#include "Fem/general/error.hpp"
#include "Fem/linalg/vector.hpp"

#include <cmath>
#include <iostream>
#include <limits>

namespace fem {

// ---- IsoparametricTransformation ---------------------------------------------------------------------

void IsoparametricTransformation::SetGeometry(int g, int order) {
    // The point matrix is left as it is, so it must be set to match the new geometry and order
    // before the next evaluation; EvalShape checks the column count.
    FEM_VERIFY(g >= Geometry::POINT && g <= Geometry::PRISM,
               "geometry " << g << " cannot be mapped (expected 0 … 6)");
    GeometryBasis::NumNodes(static_cast<Geometry::Type>(g), order); // validates the pair
    geom = g;
    order_ = order;
    // A cached Jacobian belongs to the old basis and must not survive the change.
    EvalState = 0;
}

void IsoparametricTransformation::SetIdentityTransformation(int g) {
    SetGeometry(g, 1);
    const IntegrationRule* v = Geometries.GetVertices(g);
    const int dim = Geometry::Dimension[g];
    PointMat.SetSize(dim, v->GetNPoints());
    // With the order 1 basis and node k placed at reference vertex k, x(ξ) = ξ. Writing PointMat
    // directly is fine here because SetGeometry has just cleared the cache.
    for (int k = 0; k < v->GetNPoints(); ++k) {
        const IntegrationPoint& ip = v->IntPoint(k);
        const double c[3] = {ip.x, ip.y, ip.z};
        for (int d = 0; d < dim; ++d)
            PointMat(d, k) = c[d];
    }
}

// Leaves its results in shape_ and dshape_, where they last until the next call. Although const,
// it writes these members, so threads need separate transformation objects.
void IsoparametricTransformation::EvalShape(const IntegrationPoint& ip, bool with_derivatives) const {
    FEM_VERIFY(geom >= 0, "IsoparametricTransformation: the geometry is not set");
    const auto g = static_cast<Geometry::Type>(geom);
    const int n = GeometryBasis::NumNodes(g, order_);
    FEM_VERIFY(PointMat.Width() == n, "IsoparametricTransformation: the point matrix has "
                                          << PointMat.Width() << " columns, the " << Geometry::Name[geom]
                                          << " map of order " << order_ << " has " << n << " nodes");
    shape_.resize(n);
    // Room for three derivative directions is reserved whatever the dimension; direction d
    // occupies the n entries from n · d.
    dshape_.resize(static_cast<size_t>(n) * 3);
    const double xi[3] = {ip.x, ip.y, ip.z};
    // Without derivatives dshape_ is not refilled, so only callers that asked for them may read
    // it.
    GeometryBasis::Eval(g, order_, xi, shape_.data(), with_derivatives ? dshape_.data() : nullptr);
}

// Works from the ip it is given and touches neither IntPoint nor the cached quantities, so a
// Jacobian already evaluated elsewhere stays valid. With node coordinates 2 and 6 and shape values
// 0.75 and 0.25 the image is 3.
void IsoparametricTransformation::Transform(const IntegrationPoint& ip, Vector& trans) {
    EvalShape(ip, false);
    const int sd = PointMat.Height(), n = PointMat.Width();
    trans.SetSize(sd);
    for (int c = 0; c < sd; ++c) {
        double s = 0.0;
        for (int k = 0; k < n; ++k)
            s += PointMat(c, k) * shape_[k];
        trans(c) = s;
    }
}

void IsoparametricTransformation::Transform(const IntegrationRule& ir, DenseMatrix& tr) {
    const int sd = PointMat.Height();
    tr.SetSize(sd, ir.GetNPoints());
    Vector col;
    for (int j = 0; j < ir.GetNPoints(); ++j) {
        Transform(ir.IntPoint(j), col);
        for (int c = 0; c < sd; ++c)
            tr(c, j) = col(c);
    }
}

void IsoparametricTransformation::Transform(const DenseMatrix& matrix, DenseMatrix& result) {
    const int sd = PointMat.Height();
    result.SetSize(sd, matrix.Width());
    IntegrationPoint ip;
    Vector col;
    for (int j = 0; j < matrix.Width(); ++j) {
        // Coordinates the matrix does not supply stay 0, and rows beyond the third are ignored.
        double p[3] = {0.0, 0.0, 0.0};
        for (int d = 0; d < matrix.Height() && d < 3; ++d)
            p[d] = matrix(d, j);
        ip.Set3(p);
        Transform(ip, col);
        for (int c = 0; c < sd; ++c)
            result(c, j) = col(c);
    }
}

const DenseMatrix& IsoparametricTransformation::EvalJacobian() {
    FEM_VERIFY(IntPoint != nullptr, "IsoparametricTransformation: no integration point is set");
    EvalShape(*IntPoint, true);
    const int sd = PointMat.Height(), n = PointMat.Width();
    const int dim = Geometry::Dimension[geom];
    // A point geometry has dim = 0 and gives a matrix without columns, which EvalWeight turns into
    // weight 1.
    dFdx.SetSize(sd, dim);
    for (int c = 0; c < sd; ++c)
        for (int d = 0; d < dim; ++d) {
            double s = 0.0;
            for (int k = 0; k < n; ++k)
                s += PointMat(c, k) * dshape_[k + static_cast<size_t>(n) * d];
            dFdx(c, d) = s;
        }
    EvalState |= JACOBIAN_MASK;
    return dFdx;
}

namespace {
bool IsPk(int g) {
    return g == Geometry::SEGMENT || g == Geometry::TRIANGLE || g == Geometry::TETRAHEDRON;
}
} // namespace

// On simplices a derivative lowers the total degree by one. On the other shapes it lowers the
// degree in one variable only: ∂(ξη)/∂ξ = η is still of degree 1, so the order stays.
int IsoparametricTransformation::OrderJ() const {
    return IsPk(geom) ? order_ - 1 : order_;
}

// The determinant multiplies d Jacobian entries. On tensor shapes each variable loses one degree
// in just one of the factors, hence order · d − 1: 1 for a bilinear square, 2 for a trilinear
// cube.
int IsoparametricTransformation::OrderW() const {
    const int d = Geometry::Dimension[geom];
    return IsPk(geom) ? (order_ - 1) * d : order_ * d - 1;
}

// Counts d − 1 Jacobian factors from the adjugate plus the reference gradient of degree p − 1; the
// division by the determinant is not counted. A second-order triangle with p = 3 gives 1 · 1 + 2 =
// 3.
int IsoparametricTransformation::OrderGrad(const FiniteElement* fe) const {
    const int d = Geometry::Dimension[geom];
    FEM_VERIFY(fe != nullptr, "IsoparametricTransformation::OrderGrad: no finite element given");
    const int p = fe->GetOrder();
    return IsPk(geom) ? (order_ - 1) * (d - 1) + p - 1 : order_ * (d - 1) + p - 1;
}

int IsoparametricTransformation::TransformBack(const Vector& x, IntegrationPoint& ip,
                                               const IntegrationPoint* ip0) {
    // The search moves this map: afterwards its current point is the caller's ip, so set the
    // integration point again before using the Jacobian for anything else.
    InverseElementTransformation inv(this);
    if (ip0) {
        inv.SetInitialGuessType(InverseElementTransformation::GivenPoint);
        inv.SetInitialGuess(*ip0);
    }
    return inv.Transform(x, ip);
}

// ---- IntegrationPointTransformation ------------------------------------------------------------------

void IntegrationPointTransformation::Transform(const IntegrationPoint& ip1, IntegrationPoint& ip2) {
    Vector v;
    Transf.Transform(ip1, v);
    double p[3] = {0.0, 0.0, 0.0};
    for (int c = 0; c < v.Size() && c < 3; ++c)
        p[c] = v(c);
    ip2.Set3(p);
    // The weight is carried over unscaled, so the mapped point still integrates over the face it
    // came from.
    ip2.weight = ip1.weight;
    ip2.index = ip1.index;
}

void IntegrationPointTransformation::Transform(const IntegrationRule& ir1, IntegrationRule& ir2) {
    ir2.SetSize(ir1.GetNPoints());
    for (int i = 0; i < ir1.GetNPoints(); ++i)
        Transform(ir1.IntPoint(i), ir2.IntPoint(i));
}

// ---- FaceElementTransformations ----------------------------------------------------------------------

FaceElementTransformations::FaceElementTransformations(const FaceElementTransformations& other)
    : IsoparametricTransformation(other) {
    *this = other;
}

// Copies the element maps by value and then re-aims the pointers; a memberwise copy would leave
// Elem1 and Elem2 pointing into the other object.
FaceElementTransformations& FaceElementTransformations::operator=(const FaceElementTransformations& other) {
    if (this == &other) return *this;
    IsoparametricTransformation::operator=(other);
    Elem1No = other.Elem1No;
    Elem2No = other.Elem2No;
    Loc1 = other.Loc1;
    Loc2 = other.Loc2;
    mask_ = other.mask_;
    elem1_ = other.elem1_;
    elem2_ = other.elem2_;
    eip1_ = other.eip1_;
    eip2_ = other.eip2_;
    // Element pointers refer to this object's own members.
    Elem1 = other.Elem1 ? &elem1_ : nullptr;
    Elem2 = other.Elem2 ? &elem2_ : nullptr;
    return *this;
}

void FaceElementTransformations::SetAllIntPoints(const IntegrationPoint* face_ip) {
    // The qualified call is required: SetIntPoint is overridden here to call this method, so an
    // unqualified one would recurse without end.
    if (mask_ & HAVE_FACE)
        IsoparametricTransformation::SetIntPoint(face_ip);
    else
        IntPoint = face_ip;
    if (mask_ & HAVE_LOC1) {
        // The mapped point is stored in a member because the element map keeps only its address.
        // With this bit set face_ip must not be null.
        Loc1.Transform(*face_ip, eip1_);
        if (Elem1) Elem1->SetIntPoint(&eip1_);
    }
    // Boundary faces have Elem2No = −1 and skip the second side even when the mask asks for it.
    if ((mask_ & HAVE_LOC2) && Elem2No >= 0) {
        Loc2.Transform(*face_ip, eip2_);
        if (Elem2) Elem2->SetIntPoint(&eip2_);
    }
}

ElementTransformation& FaceElementTransformations::GetElement1Transformation() {
    FEM_VERIFY(Elem1 != nullptr,
               "FaceElementTransformations: element 1 was not requested (mask " << mask_ << ")");
    return *Elem1;
}

ElementTransformation& FaceElementTransformations::GetElement2Transformation() {
    FEM_VERIFY(Elem2 != nullptr, "FaceElementTransformations: no element 2 (face with Elem2No = "
                                     << Elem2No << ", mask " << mask_ << ")");
    return *Elem2;
}

// ---- InverseElementTransformation --------------------------------------------------------------------

void InverseElementTransformation::FindClosestNode(const Vector& pt, bool physical, IntegrationPoint& ip) {
    // Searches a regular lattice of reference points for the starting guess. Its spacing is 1/n,
    // with n the map's order when rel_qpts_order is negative and rel_qpts_order itself otherwise,
    // raised to at least 1 because n is a divisor.
    const int g = T->GetGeometryType();
    const int dim = Geometry::Dimension[g];
    int n = T->Order() + (rel_qpts_order < 0 ? 0 : rel_qpts_order);
    if (rel_qpts_order >= 0) n = rel_qpts_order;
    n = std::max(n, 1);
    // Reference target for the reference-distance guess: one affine step from the centre.
    IntegrationPoint ref_target;
    // For an affine map this single step already lands on the exact preimage; for a curved one it
    // is an estimate that the lattice points are compared with.
    if (!physical) {
        IntegrationPoint c = Geometries.GetCenter(g);
        T->SetIntPoint(&c);
        Vector xc;
        T->Transform(c, xc);
        Vector r(pt.Size());
        for (int i = 0; i < pt.Size(); ++i)
            r(i) = pt(i) - xc(i);
        const DenseMatrix& Ji = T->InverseJacobian();
        double d[3] = {0, 0, 0};
        for (int a = 0; a < dim; ++a)
            for (int i = 0; i < pt.Size(); ++i)
                d[a] += Ji(a, i) * r(i);
        ref_target.Set3(c.x + d[0], c.y + d[1], c.z + d[2]);
    }
    double best = std::numeric_limits<double>::infinity();
    IntegrationPoint cand;
    Vector x;
    // Unused directions run once with coordinate 0.
    const int nz = dim > 2 ? n : 0, ny = dim > 1 ? n : 0;
    for (int k = 0; k <= nz; ++k)
        for (int j = 0; j <= ny; ++j)
            for (int i = 0; i <= n; ++i) {
                cand.Set3(static_cast<double>(i) / n, static_cast<double>(j) / n, static_cast<double>(k) / n);
                // The lattice fills the unit cube, so points outside the shape are dropped: on the
                // unit triangle with n = 2, 6 of 9 remain. The tolerance keeps points on the
                // slanted edge whose coordinates sum to 1 only up to rounding.
                if (!Geometry::CheckPoint(g, cand, 1e-12)) continue;
                double dist = 0.0;
                if (physical) {
                    T->Transform(cand, x);
                    for (int c = 0; c < x.Size(); ++c)
                        dist += (x(c) - pt(c)) * (x(c) - pt(c));
                } else {
                    const double d[3] = {cand.x - ref_target.x, cand.y - ref_target.y, cand.z - ref_target.z};
                    dist = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
                }
                // The strict comparison keeps the first of equally close candidates, so the guess
                // is reproducible.
                if (dist < best) {
                    best = dist;
                    ip = cand;
                }
            }
}

// Iterates ip ← ip + J⁻¹(pt − x(ip)) from the chosen guess until the residual or the step is
// negligible, or the iterate is pinned to the boundary. T is repositioned on the way and ends at
// ip.
int InverseElementTransformation::Transform(const Vector& pt, IntegrationPoint& ip) {
    FEM_VERIFY(T != nullptr, "InverseElementTransformation: no transformation is set");
    const int g = T->GetGeometryType();
    const int dim = Geometry::Dimension[g];
    switch (init_guess_type) {
    case Center:
        ip = Geometries.GetCenter(g);
        break;
    case ClosestPhysNode:
        FindClosestNode(pt, true, ip);
        break;
    case ClosestRefNode:
        FindClosestNode(pt, false, ip);
        break;
    case GivenPoint:
        // The given guess is used as it stands, even outside the element.
        ip = ip0;
        break;
    default:
        FEM_ABORT("InverseElementTransformation: unknown initial guess type " << init_guess_type);
    }
    ip.weight = 0.0;

    // The physical size of the element scales the residual tolerance.
    double size = 0.0;
    {
        // The size is the largest distance from vertex 0 to another vertex: 5 for a 3 × 4
        // rectangle.
        const IntegrationRule* verts = Geometries.GetVertices(g);
        Vector x0, xv;
        T->Transform(verts->IntPoint(0), x0);
        for (int k = 1; k < verts->GetNPoints(); ++k) {
            T->Transform(verts->IntPoint(k), xv);
            double d = 0.0;
            for (int c = 0; c < xv.Size(); ++c)
                d += (xv(c) - x0(c)) * (xv(c) - x0(c));
            size = std::max(size, std::sqrt(d));
        }
    }

    // The mapped point carries rounding errors of the size of its coordinates, not of the element: a
    // small element away from the origin could never meet a tolerance scaled by its size alone.
    double magnitude = 0.0;
    for (int c = 0; c < pt.Size(); ++c)
        magnitude = std::max(magnitude, std::abs(pt(c)));
    // For size 1e-3 and a coordinate of 1000 the first term is 4e-18, far below the spacing of
    // doubles there (about 1e-13), while the second is about 3.6e-12 and can be met.
    const double phys_tol = phys_rtol * size + 16.0 * std::numeric_limits<double>::epsilon() * magnitude;

    Vector x, r(pt.Size());
    bool last_clipped = false;
    // The bound is inclusive so that the last step is still judged by its residual: max_iter = 16
    // allows 16 steps and 17 residuals.
    for (int it = 0; it <= max_iter; ++it) {
        // Must precede InverseJacobian in every pass: ip was changed in place, and only this call
        // discards the quantities cached for its former position.
        T->SetIntPoint(&ip);
        T->Transform(ip, x);
        double rn = 0.0;
        for (int c = 0; c < pt.Size(); ++c) {
            r(c) = pt(c) - x(c);
            rn += r(c) * r(c);
        }
        rn = std::sqrt(rn);
        if (print_level >= 1)
            std::cout << "InverseElementTransformation: iteration " << it << ", residual " << rn << '\n';
        if (rn <= phys_tol) break;
        // Held on the boundary to the end with the steps pointing out: the point lies outside.
        if (it == max_iter) return last_clipped ? Outside : Unknown;
        // When the space dimension exceeds the reference one this is the pseudo-inverse, and d
        // becomes the least-squares step.
        const DenseMatrix& Ji = T->InverseJacobian();
        double d[3] = {0.0, 0.0, 0.0};
        for (int a = 0; a < dim; ++a)
            for (int c = 0; c < pt.Size(); ++c)
                d[a] += Ji(a, c) * r(c);
        IntegrationPoint next;
        next.Set3(ip.x + d[0], ip.y + d[1], ip.z + d[2]);
        bool clipped = false;
        // Steps that leave the element by no more than rounding are not clipped: points on the
        // boundary must still converge.
        // Segment projection cuts the step where it leaves the element; element projection moves the
        // iterate to the closest point of the element, so that it can slide along the boundary.
        if (solver_type != Newton && !Geometry::CheckPoint(g, next, 1e-12)) {
            if (solver_type == NewtonSegmentProject) {
                IntegrationPoint beg = ip;
                // The cut needs a start inside the element, which a given guess may not be; the
                // copy is projected so that ip keeps its value for the step length below.
                if (!Geometry::CheckPoint(g, beg)) Geometry::ProjectPoint(g, beg);
                clipped = !Geometry::ProjectPoint(g, beg, next);
            } else {
                clipped = !Geometry::ProjectPoint(g, next);
            }
        }
        // Measures the move after clipping, whereas d still holds the full Newton step; the two
        // exit tests below depend on that difference.
        const double step = std::sqrt((next.x - ip.x) * (next.x - ip.x) + (next.y - ip.y) * (next.y - ip.y) +
                                      (next.z - ip.z) * (next.z - ip.z));
        ip.Set3(next.x, next.y, next.z);
        last_clipped = clipped;
        // On the unit segment at ξ = 1, a step to 1.3 is projected back to 1, the move is 0 and
        // the search ends.
        if (clipped && step <= std::max(ref_tol, 1e-14)) {
            // Held on the boundary with the step still pointing out: the point lies outside.
            return Outside;
        }
        // Also ends the search where the residual cannot vanish: for a segment from (0, 0) to (1,
        // 0) and the point (0.25, 0.1) the residual stays 0.1 but the step is 0 at ξ = 0.25, and
        // the result is Inside.
        if (!clipped && std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) <= ref_tol) break;
    }
    // Decides for both kinds of convergence; with ip_tol = 1e-8 an iterate that overshoots the
    // boundary by 1e-9 still counts as Inside.
    return Geometry::CheckPoint(g, ip, ip_tol) ? Inside : Outside;
}

} // namespace fem
