// Partial assembly of the mass, diffusion, convection, DG trace and DG diffusion integrators, and of
// the transpose wrapper. Quadrature-point data are computed with the same transformations,
// coefficients, rules and formulas as the element matrices, so both paths give one operator.
#include "Fem/fem/bilininteg_dg.hpp"
#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/fem/restriction.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Fem/mesh/mesh_threads.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace fem {

namespace {

// The element rule of an integrator: the set one, else the default computed on element 0.
template <class F>
const IntegrationRule& ElementRule(const IntegrationRule* set, const FiniteElementSpace& fes, F deflt) {
    if (set) return *set;
    IsoparametricTransformation T;
    fes.GetMesh()->GetElementTransformation(0, &T);
    return deflt(*fes.GetFE(0), T);
}

// Diffusion with a matrix coefficient keeps the full tensor, else its upper triangle.
pa::Kind DiffusionKind(bool matrix) {
    return matrix ? pa::Kind::Diffusion : pa::Kind::DiffusionSymmetric;
}

void VerifyPA(const std::shared_ptr<pa::ElementData>& pa, const char* who) {
    FEM_VERIFY(pa != nullptr, who << ": no partial-assembly data; call AssemblePA first");
}

// An element transformation positioned at a point whose image (and Jacobian) the caller knows
// already: the map's own values there, taken earlier from a cache. A coefficient's Transform of that
// very point object, and the Jacobian, weight and inverse, read them instead of evaluating the map;
// any other point, and any change of the point or the element, evaluates as before.
class KnownPointTransformation : public IsoparametricTransformation {
public:
    void SetKnownPoint(const IntegrationPoint* ip, const double* x, const double* J, int stride) {
        SetIntPoint(ip);
        const int sd = PointMat.Height();
        FEM_VERIFY(sd <= 3, "KnownPointTransformation: space dimension " << sd);
        for (int c = 0; c < sd; c++)
            image_[c] = x[c];
        EvalState |= kKnownImage;
        if (!J) return;
        const int dim = Geometry::Dimension[geom];
        dFdx.SetSize(sd, dim);
        for (int c = 0; c < dim; c++)
            for (int r = 0; r < sd; r++)
                dFdx(r, c) = J[static_cast<size_t>(stride) * (r + sd * c)];
        EvalState |= JACOBIAN_MASK;
    }
    using IsoparametricTransformation::Transform;
    void Transform(const IntegrationPoint& ip, Vector& trans) override {
        if (!(EvalState & kKnownImage) || &ip != IntPoint) {
            IsoparametricTransformation::Transform(ip, trans);
            return;
        }
        const int sd = PointMat.Height();
        trans.SetSize(sd);
        for (int c = 0; c < sd; c++)
            trans(c) = image_[c];
    }

private:
    // A state bit of its own: SetIntPoint, Reset and a new point matrix clear it with the others.
    static constexpr int kKnownImage = 1 << 12;
    double image_[3] = {0.0, 0.0, 0.0};
};

// What the DG trace set-up reads of the face points of one face type on one rule: element 1 of each
// face, and at each point the rule point it is (lexicographic q of face fi at q + nq·fi), element 1's
// reference point, its image under element 1's map, and the normal out of element 1 whose length is
// the area element. Kept from one set-up to the next while the mesh stays as it was.
struct TraceFaceGeometry {
    const Mesh* mesh = nullptr;
    long sequence = -1;
    std::uint64_t topology = 0;
    const IntegrationRule* ir = nullptr;
    FaceType type = FaceType::Interior;
    int nf = 0, nq = 0, sdim = 0;
    std::vector<int> elem1, rule_point;
    std::vector<char> two_sided;              // per face: element 2 exists
    std::vector<double> point, image, normal; // [3·(q + nq·fi) + c]

    bool Matches(const Mesh& m, const IntegrationRule& rule, FaceType t, int faces) const {
        return mesh == &m && sequence == m.GetSequence() && topology == m.GetTopologyStamp() && ir == &rule &&
               type == t && nf == faces;
    }

    void Build(Mesh& m, const IntegrationRule& rule, FaceType t, int faces, int points) {
        mesh = &m;
        sequence = m.GetSequence();
        topology = m.GetTopologyStamp();
        ir = &rule;
        type = t;
        nf = faces;
        nq = points;
        sdim = m.SpaceDimension();
        const size_t n = static_cast<size_t>(nf) * nq;
        elem1.assign(static_cast<size_t>(nf), -1);
        two_sided.assign(static_cast<size_t>(nf), 0);
        rule_point.assign(n, -1);
        point.assign(3 * n, 0.0);
        image.assign(3 * n, 0.0);
        normal.assign(3 * n, 0.0);
        Vector nor, x;
        pa::ForEachFacePoint(m, t, rule,
                             [&](int fi, int q, const IntegrationPoint& ip, FaceElementTransformations& ftr) {
                                 const size_t at = static_cast<size_t>(q) + static_cast<size_t>(nq) * fi;
                                 elem1[static_cast<size_t>(fi)] = ftr.Elem1No;
                                 two_sided[static_cast<size_t>(fi)] = ftr.Elem2No >= 0;
                                 rule_point[at] = static_cast<int>(&ip - &rule.IntPoint(0));
                                 dg_detail::CalcFaceNormal(ftr, nor);
                                 const IntegrationPoint& eip1 = ftr.GetElement1IntPoint();
                                 ftr.Elem1->Transform(eip1, x);
                                 point[3 * at] = eip1.x;
                                 point[3 * at + 1] = eip1.y;
                                 point[3 * at + 2] = eip1.z;
                                 for (int c = 0; c < sdim; c++) {
                                     image[3 * at + c] = x(c);
                                     normal[3 * at + c] = nor(c);
                                 }
                             });
    }
};

// What the convection set-up reads of the element points of one rule: the map's image, weight and
// inverse Jacobian at each point (the values the element transformation gives there). Kept from one
// set-up to the next while the mesh stays as it was.
struct ConvectionGeometry {
    const Mesh* mesh = nullptr;
    long sequence = -1;
    std::uint64_t topology = 0;
    const IntegrationRule* ir = nullptr;
    int ne = 0, nq = 0, sdim = 0, dim = 0;
    std::vector<double> image;   // [c + sdim·(q + nq·e)]
    std::vector<double> weight;  // [q + nq·e]
    std::vector<double> inverse; // J⁻¹ (dim × sdim) by columns, [dim·sdim·(q + nq·e) + i + dim·k]

    bool Matches(const Mesh& m, const IntegrationRule& rule, int elements) const {
        return mesh == &m && sequence == m.GetSequence() && topology == m.GetTopologyStamp() && ir == &rule &&
               ne == elements;
    }

    void Build(Mesh& m, const IntegrationRule& rule, int elements, int d) {
        mesh = &m;
        sequence = m.GetSequence();
        topology = m.GetTopologyStamp();
        ir = &rule;
        ne = elements;
        nq = rule.GetNPoints();
        sdim = m.SpaceDimension();
        dim = d;
        const size_t n = static_cast<size_t>(ne) * nq;
        image.resize(n * sdim);
        weight.resize(n);
        inverse.resize(n * dim * sdim);
        // Elements on the threads, each with its own transformation: the values do not depend on
        // the count.
        const long most = std::max(1L, static_cast<long>(n) / 2048);
        const int parts =
            omp_in_parallel() ? 1 : static_cast<int>(std::min<long>(most, omp_get_max_threads()));
        mesh_threads::ForEachPart(parts, ne, [&](int, long first, long last) {
            IsoparametricTransformation T;
            Vector x;
            for (int e = static_cast<int>(first); e < static_cast<int>(last); e++) {
                m.GetElementTransformation(e, &T);
                for (int q = 0; q < nq; q++) {
                    const IntegrationPoint& ip = rule.IntPoint(q);
                    const size_t at = static_cast<size_t>(q) + static_cast<size_t>(nq) * e;
                    T.SetIntPoint(&ip);
                    T.Transform(ip, x);
                    for (int c = 0; c < sdim; c++)
                        image[sdim * at + c] = x(c);
                    weight[at] = T.Weight();
                    const DenseMatrix& Ji = T.InverseJacobian();
                    for (int k = 0; k < sdim; k++)
                        for (int i = 0; i < dim; i++)
                            inverse[dim * sdim * at + i + dim * k] = Ji(i, k);
                }
            }
        });
    }
};

// The set-up data of a convection term together with the element geometry it was made from.
struct ConvectionElementData : pa::ElementData {
    std::shared_ptr<const ConvectionGeometry> geometry;
};

// The set-up data of a DG trace term together with the face geometry it was made from.
struct TraceFaceData : pa::FaceData {
    std::shared_ptr<const TraceFaceGeometry> geometry;
};

} // namespace

// ---- mass ------------------------------------------------------------------------------------------

void MassIntegrator::AssemblePA(const FiniteElementSpace& fes) {
    pa_.reset();
    pa_fallback_ = !pa::ElementKernelsApply(fes);
    if (pa_fallback_) return;
    const IntegrationRule& ir = ElementRule(
        IntRule, fes, [](const FiniteElement& fe, ElementTransformation& T) -> const IntegrationRule& {
            return GetRule(fe, fe, T);
        });
    auto pa = std::make_shared<pa::ElementData>();
    pa::InitElementData(fes, ir, *pa);
    const int ne = pa->ne, nq = pa->nq;
    pa->D.SetSize(ne * nq);
    Mesh* mesh = fes.GetMesh();
    IsoparametricTransformation T;
    for (int e = 0; e < ne; e++) {
        mesh->GetElementTransformation(e, &T);
        for (int q = 0; q < nq; q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            T.SetIntPoint(&ip);
            double w = T.Weight() * ip.weight;
            if (Q) w *= Q->Eval(T, ip);
            pa->D(q + nq * e) = w;
        }
    }
    if (pa->tensor) pa->kernel = pa::FindTensorKernel(pa::Kind::Mass, pa->dim, pa->d1d, pa->q1d);
    pa_ = pa;
}

void MassIntegrator::AddMultPA(const Vector& x, Vector& y) const {
    VerifyPA(pa_, "MassIntegrator::AddMultPA");
    pa_->Apply(pa::Kind::Mass, x, y);
}

void MassIntegrator::AddMultTransposePA(const Vector& x, Vector& y) const {
    AddMultPA(x, y);
}

void MassIntegrator::AssembleDiagonalPA(Vector& diag) {
    VerifyPA(pa_, "MassIntegrator::AssembleDiagonalPA");
    pa_->Diagonal(pa::Kind::Mass, diag);
}

// ---- diffusion -------------------------------------------------------------------------------------

void DiffusionIntegrator::AssemblePA(const FiniteElementSpace& fes) {
    pa_.reset();
    pa_fallback_ = !pa::ElementKernelsApply(fes);
    if (pa_fallback_) return;
    const IntegrationRule& ir = ElementRule(
        IntRule, fes, [](const FiniteElement& fe, ElementTransformation&) -> const IntegrationRule& {
            return GetRule(fe, fe);
        });
    auto pa = std::make_shared<pa::ElementData>();
    pa::InitElementData(fes, ir, *pa);
    const int ne = pa->ne, nq = pa->nq, dim = pa->dim;
    // A scalar coefficient gives a symmetric tensor: its upper triangle is stored, the kernels read
    // less. A matrix coefficient keeps the full tensor and its transpose.
    const pa::Kind kind = DiffusionKind(MQ != nullptr);
    const int ns = pa::PointDataSize(kind, dim);
    pa->D.SetSize(ne * nq * ns);
    if (MQ) pa->Dt.SetSize(pa->D.Size());
    Mesh* mesh = fes.GetMesh();
    IsoparametricTransformation T;
    DenseMatrix K(dim);
    for (int e = 0; e < ne; e++) {
        mesh->GetElementTransformation(e, &T);
        for (int q = 0; q < nq; q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            T.SetIntPoint(&ip);
            const DenseMatrix& Ji = T.InverseJacobian();
            const double w = T.Weight() * ip.weight;
            if (MQ) {
                EvalCoefficient(T, ip, dim);
                K = K_;
            } else {
                K = 0.0;
                const double c = Q ? Q->Eval(T, ip) : 1.0;
                for (int i = 0; i < dim; i++)
                    K(i, i) = c;
            }
            // w det J · J⁻¹ K J⁻ᵀ
            for (int i = 0; i < dim; i++)
                for (int j = 0; j < dim; j++) {
                    double v = 0.0;
                    for (int k = 0; k < dim; k++)
                        for (int l = 0; l < dim; l++)
                            v += Ji(i, k) * K(k, l) * Ji(j, l);
                    if (MQ) {
                        pa->D(q + nq * (i + dim * j + dim * dim * e)) = w * v;
                        pa->Dt(q + nq * (j + dim * i + dim * dim * e)) = w * v;
                    } else if (i <= j) {
                        pa->D(q + nq * (pa::SymmetricIndex(dim, i, j) + ns * e)) = w * v;
                    }
                }
        }
    }
    if (pa->tensor) pa->kernel = pa::FindTensorKernel(kind, dim, pa->d1d, pa->q1d);
    pa_ = pa;
}

void DiffusionIntegrator::AddMultPA(const Vector& x, Vector& y) const {
    VerifyPA(pa_, "DiffusionIntegrator::AddMultPA");
    pa_->Apply(DiffusionKind(MQ != nullptr), x, y);
}

void DiffusionIntegrator::AddMultTransposePA(const Vector& x, Vector& y) const {
    VerifyPA(pa_, "DiffusionIntegrator::AddMultTransposePA");
    pa_->Apply(DiffusionKind(MQ != nullptr), x, y, MQ != nullptr);
}

void DiffusionIntegrator::AssembleDiagonalPA(Vector& diag) {
    VerifyPA(pa_, "DiffusionIntegrator::AssembleDiagonalPA");
    pa_->Diagonal(DiffusionKind(MQ != nullptr), diag);
}

// ---- convection ------------------------------------------------------------------------------------

void ConvectionIntegrator::AssemblePA(const FiniteElementSpace& fes) {
    // The element geometry of the last set-up, kept when the mesh and the rule are the same.
    std::shared_ptr<const ConvectionGeometry> kept;
    if (pa_) kept = static_cast<const ConvectionElementData&>(*pa_).geometry;
    pa_.reset();
    pa_fallback_ = !pa::ElementKernelsApply(fes);
    if (pa_fallback_) return;
    const IntegrationRule& ir = ElementRule(
        IntRule, fes, [](const FiniteElement& fe, ElementTransformation& T) -> const IntegrationRule& {
            return IntRules.Get(T.GetGeometryType(), GetDefaultOrder(fe, fe, T));
        });
    auto pa = std::make_shared<ConvectionElementData>();
    pa::InitElementData(fes, ir, *pa);
    const int ne = pa->ne, nq = pa->nq, dim = pa->dim;
    FEM_VERIFY(Q->GetVDim() == dim, "ConvectionIntegrator: the velocity has "
                                        << Q->GetVDim() << " components, expected the space dimension "
                                        << dim);
    pa->D.SetSize(ne * nq * dim);
    Mesh* mesh = fes.GetMesh();
    if (kept && kept->Matches(*mesh, ir, ne) && kept->dim == dim) {
        pa->geometry = kept;
    } else {
        auto geometry = std::make_shared<ConvectionGeometry>();
        geometry->Build(*mesh, ir, ne, dim);
        pa->geometry = geometry;
    }
    const ConvectionGeometry& geom = *pa->geometry;
    // Set up again, only the velocity is evaluated anew: at each point through the element's
    // transformation positioned there, with the map's image known.
    const int sd = geom.sdim;
    KnownPointTransformation T;
    double bs[3];
    Vector beta(bs, dim);
    for (int e = 0; e < ne; e++) {
        mesh->GetElementTransformation(e, &T);
        for (int q = 0; q < nq; q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            const size_t at = static_cast<size_t>(q) + static_cast<size_t>(nq) * e;
            T.SetKnownPoint(&ip, geom.image.data() + sd * at, nullptr, 1);
            Q->Eval(beta, T, ip);
            const double* Ji = geom.inverse.data() + dim * sd * at;
            const double w = alpha * ip.weight * geom.weight[at];
            // β·∇u = (J⁻¹β)·∇̂u
            for (int c = 0; c < dim; c++) {
                double v = 0.0;
                for (int k = 0; k < dim; k++)
                    v += Ji[c + dim * k] * beta(k);
                pa->D(q + nq * (c + dim * e)) = w * v;
            }
        }
    }
    if (pa->tensor) {
        pa->kernel = pa::FindTensorKernel(pa::Kind::Convection, dim, pa->d1d, pa->q1d);
        pa->kernel_t = pa::FindTensorKernel(pa::Kind::ConvectionTranspose, dim, pa->d1d, pa->q1d);
    }
    pa_ = pa;
}

void ConvectionIntegrator::AddMultPA(const Vector& x, Vector& y) const {
    VerifyPA(pa_, "ConvectionIntegrator::AddMultPA");
    pa_->Apply(pa::Kind::Convection, x, y);
}

void ConvectionIntegrator::AddMultTransposePA(const Vector& x, Vector& y) const {
    VerifyPA(pa_, "ConvectionIntegrator::AddMultTransposePA");
    pa_->Apply(pa::Kind::ConvectionTranspose, x, y, false, pa_->kernel_t);
}

void ConvectionIntegrator::AssembleDiagonalPA(Vector& diag) {
    VerifyPA(pa_, "ConvectionIntegrator::AssembleDiagonalPA");
    pa_->Diagonal(pa::Kind::Convection, diag);
}

// ---- transpose wrapper -----------------------------------------------------------------------------

void TransposeIntegrator::AssemblePA(const FiniteElementSpace& fes) {
    SyncRule();
    bfi_->AssemblePA(fes);
    pa_fallback_ = bfi_->UsesPAFallback();
}

void TransposeIntegrator::AssemblePAInteriorFaces(const FiniteElementSpace& fes) {
    SyncRule();
    bfi_->AssemblePAInteriorFaces(fes);
    pa_fallback_ = bfi_->UsesPAFallback();
}

void TransposeIntegrator::AssemblePABoundaryFaces(const FiniteElementSpace& fes) {
    SyncRule();
    bfi_->AssemblePABoundaryFaces(fes);
    pa_fallback_ = bfi_->UsesPAFallback();
}

void TransposeIntegrator::AddMultPA(const Vector& x, Vector& y) const {
    bfi_->AddMultTransposePA(x, y);
}

void TransposeIntegrator::AddMultTransposePA(const Vector& x, Vector& y) const {
    bfi_->AddMultPA(x, y);
}

void TransposeIntegrator::AssembleDiagonalPA(Vector& diag) {
    bfi_->AssembleDiagonalPA(diag);
}

// ---- DG trace --------------------------------------------------------------------------------------

void DGTraceIntegrator::SetupPA(const FiniteElementSpace& fes, FaceType type) {
    // The face geometry of the last set-up, kept when the mesh and the rule are the same.
    std::shared_ptr<const TraceFaceGeometry> kept;
    if (pa_) kept = static_cast<const TraceFaceData&>(*pa_).geometry;
    pa_.reset();
    pa_fallback_ = !pa::FaceKernelsApply(fes);
    if (pa_fallback_) return;
    Mesh& mesh = *fes.GetMesh();
    auto pa = std::make_shared<TraceFaceData>();
    const int f0 = pa::FirstFace(mesh, type);
    if (f0 < 0) {
        pa_ = pa;
        return;
    }
    const FiniteElement& fe = *fes.GetFE(0);
    const IntegrationRule* ir = IntRule;
    if (!ir) {
        FaceElementTransformations& t0 = *mesh.GetFaceElementTransformations(f0);
        ir = &IntRules.Get(mesh.GetFaceGeometry(f0), GetDefaultOrder(fe, fe, t0));
    }
    pa::InitFaceData(fes, type, *ir, *pa);
    const int nq = pa->nq, nf = pa->nf;
    if (kept && kept->Matches(mesh, *ir, type, nf) && kept->nq == nq) {
        pa->geometry = kept;
    } else {
        auto geometry = std::make_shared<TraceFaceGeometry>();
        geometry->Build(mesh, *ir, type, nf, nq);
        pa->geometry = geometry;
    }
    const TraceFaceGeometry& geom = *pa->geometry;
    pa->D.SetSize(4 * nq * nf);
    pa->D = 0.0;
    // The velocity (and the density) at element 1's points, through element 1's transformation
    // positioned there as the face transformation's element 1 would be.
    const int sd = geom.sdim;
    KnownPointTransformation T1;
    IntegrationPoint eip1;
    Vector vu, nor(sd);
    for (int fi = 0; fi < nf; fi++) {
        mesh.GetElementTransformation(geom.elem1[static_cast<size_t>(fi)], &T1);
        for (int q = 0; q < nq; q++) {
            const size_t at = static_cast<size_t>(q) + static_cast<size_t>(nq) * fi;
            const double* p = geom.point.data() + 3 * at;
            eip1.Set3(p[0], p[1], p[2]);
            T1.SetKnownPoint(&eip1, geom.image.data() + 3 * at, nullptr, 1);
            for (int c = 0; c < sd; c++)
                nor(c) = geom.normal[3 * at + c];
            u_->Eval(vu, T1, eip1);
            FEM_VERIFY(vu.Size() == nor.Size(), "DGTraceIntegrator: the velocity has "
                                                    << vu.Size() << " components, expected " << nor.Size());
            const double bn = vu * nor;
            const double r = rho_ ? rho_->Eval(T1, eip1) : 1.0;
            const double w = ir->IntPoint(geom.rule_point[at]).weight * r;
            const double a = 0.5 * alpha * bn * w, b = beta * std::abs(bn) * w;
            double* D = pa->D.GetData() + q + static_cast<size_t>(4) * nq * fi;
            D[0] = a + b;
            if (geom.two_sided[static_cast<size_t>(fi)]) {
                D[nq * 2] = a - b;  // (0, 1)
                D[nq * 1] = -a - b; // (1, 0)
                D[nq * 3] = -a + b; // (1, 1)
            }
        }
    }
    pa_ = pa;
}

void DGTraceIntegrator::AssemblePAInteriorFaces(const FiniteElementSpace& fes) {
    SetupPA(fes, FaceType::Interior);
}

void DGTraceIntegrator::AssemblePABoundaryFaces(const FiniteElementSpace& fes) {
    SetupPA(fes, FaceType::Boundary);
}

void DGTraceIntegrator::AddMultPA(const Vector& x, Vector& y) const {
    if (pa_) pa_->ApplyJump(x, y, false);
}

void DGTraceIntegrator::AddMultTransposePA(const Vector& x, Vector& y) const {
    if (pa_) pa_->ApplyJump(x, y, true);
}

// ---- DG diffusion ----------------------------------------------------------------------------------

namespace {

// Per face point: the weighted normal-derivative coefficients of side 0 and side 1 (fdim tangential
// ones along side 0's face axes, then the outward reference normal one) and the penalty.
int DGDiffusionPointSize(int dim) {
    return 2 * dim + 1;
}

} // namespace

void DGDiffusionIntegrator::SetupPA(const FiniteElementSpace& fes, FaceType type) {
    pa_.reset();
    pa_fallback_ = !pa::FaceKernelsApply(fes);
    if (pa_fallback_) return;
    Mesh& mesh = *fes.GetMesh();
    auto pa = std::make_shared<pa::FaceData>();
    const int f0 = pa::FirstFace(mesh, type);
    if (f0 < 0) {
        pa_ = pa;
        return;
    }
    const FiniteElement& fe = *fes.GetFE(0);
    const IntegrationRule* ir =
        IntRule ? IntRule : &IntRules.Get(mesh.GetFaceGeometry(f0), 2 * fe.GetOrder());
    pa::InitFaceData(fes, type, *ir, *pa);
    const int dim = pa->dim, fdim = dim - 1, nq = pa->nq, P = DGDiffusionPointSize(dim);
    pa->D.SetSize(P * nq * pa->nf);
    pa->D = 0.0;
    const std::vector<int> faces = pa_detail::FacesOfType(mesh, type);

    // Reference directions of one side along side 0's face axes and its outward normal.
    struct Frame {
        double tau[2][3];
        double nu[3];
    };
    Frame frame[2];
    int frame_face = -1;
    auto build_frames = [&](int fi, FaceElementTransformations& ftr) {
        // The face → element maps are affine: their values at the face corners give the element
        // directions of the face axes, and side 0's tangential coordinates are the lexicographic ones.
        const Mesh::FaceInformation info = mesh.GetFaceInformation(faces[fi]);
        const bool two = ftr.Elem2No >= 0;
        IntegrationPoint p[3];
        for (auto& pt : p)
            pt.x = pt.y = pt.z = 0.0;
        p[1].x = 1.0;
        p[2].y = 1.0;
        double x1[3][3] = {}, x2[3][3] = {};
        for (int k = 0; k <= fdim; k++) {
            IntegrationPoint e;
            ftr.Loc1.Transform(p[k], e);
            x1[k][0] = e.x, x1[k][1] = e.y, x1[k][2] = e.z;
            if (two) {
                ftr.Loc2.Transform(p[k], e);
                x2[k][0] = e.x, x2[k][1] = e.y, x2[k][2] = e.z;
            }
        }
        int axis1;
        bool one1;
        pa_detail::FaceAxis(mesh.GetElementGeometry(ftr.Elem1No), info.element[0].local_face_id, axis1, one1);
        int tang[2], nt = 0;
        for (int a = 0; a < dim; a++)
            if (a != axis1) tang[nt++] = a;
        // L = d(lex coords)/d(face coords) (fdim × fdim), A_s = d(element s coords)/d(face coords).
        double L[2][2] = {}, Li[2][2] = {};
        for (int r = 0; r < fdim; r++)
            for (int c = 0; c < fdim; c++)
                L[r][c] = x1[c + 1][tang[r]] - x1[0][tang[r]];
        if (fdim == 1) {
            Li[0][0] = 1.0 / L[0][0];
        } else {
            const double det = L[0][0] * L[1][1] - L[0][1] * L[1][0];
            Li[0][0] = L[1][1] / det, Li[0][1] = -L[0][1] / det;
            Li[1][0] = -L[1][0] / det, Li[1][1] = L[0][0] / det;
        }
        for (int s = 0; s < (two ? 2 : 1); s++) {
            const double(*x)[3] = s == 0 ? x1 : x2;
            for (int a = 0; a < fdim; a++)
                for (int c = 0; c < 3; c++) {
                    double v = 0.0;
                    for (int k = 0; k < fdim; k++)
                        v += (x[k + 1][c] - x[0][c]) * Li[k][a];
                    frame[s].tau[a][c] = v;
                }
            int axis;
            bool one;
            pa_detail::FaceAxis(mesh.GetElementGeometry(s == 0 ? ftr.Elem1No : ftr.Elem2No),
                                info.element[s].local_face_id, axis, one);
            for (int c = 0; c < 3; c++)
                frame[s].nu[c] = c == axis ? (one ? 1.0 : -1.0) : 0.0;
            if (s == 1 && info.topology == Mesh::FaceTopology::Nonconforming) {
                // The coarse side of a hanging face: its tangential axes are scaled (not just permuted)
                // against side 0's, so the lexicographic derivatives pair with the dual frame
                // T⁻ᵀ, T(a, b) = ∂ξ_tb/∂lex_a (for signed permutations T⁻ᵀ = T).
                int tg[2], n = 0;
                for (int a = 0; a < dim; a++)
                    if (a != axis) tg[n++] = a;
                double T[2][2] = {}, Ti[2][2] = {};
                for (int a = 0; a < fdim; a++)
                    for (int b = 0; b < fdim; b++)
                        T[a][b] = frame[s].tau[a][tg[b]];
                if (fdim == 1) {
                    Ti[0][0] = 1.0 / T[0][0];
                } else {
                    const double det = T[0][0] * T[1][1] - T[0][1] * T[1][0];
                    Ti[0][0] = T[1][1] / det, Ti[0][1] = -T[0][1] / det;
                    Ti[1][0] = -T[1][0] / det, Ti[1][1] = T[0][0] / det;
                }
                for (int a = 0; a < fdim; a++)
                    for (int b = 0; b < fdim; b++)
                        frame[s].tau[a][tg[b]] = Ti[b][a];
            }
        }
        frame_face = fi;
    };

    Vector nor, m(dim);
    pa::ForEachFacePoint(
        mesh, type, *ir, [&](int fi, int q, const IntegrationPoint& ip, FaceElementTransformations& ftr) {
            const bool interior = ftr.Elem2No >= 0;
            const double a = interior ? 0.5 : 1.0;
            dg_detail::CalcFaceNormal(ftr, nor);
            const double area = nor.Norml2();
            double* D = pa->D.GetData() + static_cast<size_t>(P) * (q + static_cast<size_t>(nq) * fi);
            double penalty = 0.0;
            for (int s = 0; s < (interior ? 2 : 1); s++) {
                ElementTransformation& Ts = s == 0 ? *ftr.Elem1 : *ftr.Elem2;
                const IntegrationPoint& eip = s == 0 ? ftr.GetElement1IntPoint() : ftr.GetElement2IntPoint();
                const double qs = Q ? Q->Eval(Ts, eip) : 1.0;
                penalty += a * qs * area / std::abs(Ts.Weight());
                ftr.SetAllIntPoints(&ip);
                Ts.InverseJacobian().Mult(nor, m); // J⁻¹ n: ∇u·n = ∇̂u·(J⁻¹ n)
                const double g = ip.weight * a * qs;
                if (s == 0 && frame_face != fi) {
                    Vector keep(m);
                    build_frames(fi, ftr);
                    ftr.SetAllIntPoints(&ip);
                    m = keep;
                }
                for (int k = 0; k < fdim; k++) {
                    double v = 0.0;
                    for (int c = 0; c < dim; c++)
                        v += m(c) * frame[s].tau[k][c];
                    D[s * dim + k] = g * v;
                }
                double v = 0.0;
                for (int c = 0; c < dim; c++)
                    v += m(c) * frame[s].nu[c];
                D[s * dim + fdim] = g * v;
            }
            D[2 * dim] = kappa * penalty * ip.weight * area;
        });
    pa_ = pa;
}

void DGDiffusionIntegrator::AssemblePAInteriorFaces(const FiniteElementSpace& fes) {
    SetupPA(fes, FaceType::Interior);
}

void DGDiffusionIntegrator::AssemblePABoundaryFaces(const FiniteElementSpace& fes) {
    SetupPA(fes, FaceType::Boundary);
}

void DGDiffusionIntegrator::AddMultPAFaceNormalDerivatives(const Vector& x, const Vector& dxdn, Vector& y,
                                                           Vector& dydn) const {
    ApplyPA(x, dxdn, y, dydn, false);
}

void DGDiffusionIntegrator::AddMultTransposePAFaceNormalDerivatives(const Vector& x, const Vector& dxdn,
                                                                    Vector& y, Vector& dydn) const {
    ApplyPA(x, dxdn, y, dydn, true);
}

void DGDiffusionIntegrator::ApplyPA(const Vector& x, const Vector& dxdn, Vector& y, Vector& dydn,
                                    bool transpose) const {
    // Forward: values receive −{Q∇u·n} and the penalty, normal fluxes σ[u]; the transpose exchanges
    // the factors −1 and σ of the two consistency terms.
    if (!pa_ || pa_->nf == 0) return;
    const pa::Batch b = pa::BatchScope::Current(pa_->nf);
    if (b.count == 0) return;
    const double cF = transpose ? sigma : -1.0, cT = transpose ? -1.0 : sigma;
    const pa::FaceData& pa = *pa_;
    const int dim = pa.dim, fdim = dim - 1, nq = pa.nq, nfd = pa.nfd, D1 = pa.d1d, Q1 = pa.q1d;
    const int P = DGDiffusionPointSize(dim);
    const int M = D1 > Q1 ? D1 : Q1;
    const int blk = M * M;
    const double* B = pa.maps->B.GetData();
    const double* G = pa.maps->G.GetData();
    const double* Bt = pa.maps->Bt.GetData();
    const double* Gt = pa.maps->Gt.GetData();
    // Per side: value, tangential derivatives, normal derivative at the points (dim + 1 blocks).
    // Per-thread scratch (no allocation once grown).
    thread_local std::vector<double> s, U, R, T;
    s.resize(std::max(s.size(), static_cast<size_t>(blk) * 5));
    U.resize(std::max(U.size(), static_cast<size_t>(nq) * 2 * (dim + 1)));
    R.resize(std::max(R.size(), static_cast<size_t>(nq) * 2));
    T.resize(std::max(T.size(), static_cast<size_t>(nq) * 2 * dim));
    FEM_VERIFY(b.first >= 0 && b.first + b.count <= pa.nf && x.Size() >= 2L * nfd * b.count &&
                   dxdn.Size() >= 2L * nfd * b.count && y.Size() >= 2L * nfd * b.count &&
                   dydn.Size() >= 2L * nfd * b.count,
               "DGDiffusionIntegrator: face vectors too short for faces " << b.first << " to "
                                                                          << b.first + b.count);
    // The face loop, with the point and dof counts of square faces fixed at compile time for the
    // usual pairs (the same operations in the same order as the run-time sizes).
    auto faces = [&]<int TD, int TQ>() {
        auto interp = [&](const double* X, double* out) {
            if (fdim == 1)
                pa::detail::Contract0<0, 0, false>(B, X, out, Q1, D1, 1);
            else
                pa::detail::Interp<2, TD, TQ>(B, X, out, s.data(), s.data() + blk, D1, Q1);
        };
        auto interp_t = [&](const double* in, double* Y) {
            if (fdim == 1)
                pa::detail::Contract0<0, 0, true>(Bt, in, Y, D1, Q1, 1);
            else
                pa::detail::InterpT<2, TD, TQ>(Bt, in, Y, s.data(), s.data() + blk, D1, Q1);
        };
        for (int f = 0; f < b.count; f++) {
            const double* Df = pa.D.GetData() + static_cast<size_t>(P) * nq * (b.first + f);
            for (int side = 0; side < 2; side++) {
                const double* X = x.GetData() + static_cast<size_t>(nfd) * (side + 2 * f);
                const double* Xn = dxdn.GetData() + static_cast<size_t>(nfd) * (side + 2 * f);
                double* Us = U.data() + static_cast<size_t>(nq) * (dim + 1) * side;
                interp(X, Us);
                if (fdim == 1)
                    pa::detail::Contract0<0, 0, false>(G, X, Us + nq, Q1, D1, 1);
                else
                    pa::detail::Grad<2, TD, TQ>(B, G, X, Us + nq, s.data(), D1, Q1, blk);
                interp(Xn, Us + nq * dim);
            }
            for (int q = 0; q < nq; q++) {
                const double* Dq = Df + static_cast<size_t>(P) * q;
                double F = 0.0;
                for (int side = 0; side < 2; side++)
                    for (int k = 0; k < dim; k++)
                        F += Dq[side * dim + k] * U[q + nq * (k + 1 + (dim + 1) * side)];
                const double J = U[q] - U[q + nq * (dim + 1)];
                const double pen = Dq[2 * dim];
                R[q] = cF * F + pen * J;
                R[q + nq] = -cF * F - pen * J;
                for (int side = 0; side < 2; side++)
                    for (int k = 0; k < dim; k++)
                        T[q + nq * (k + dim * side)] = cT * Dq[side * dim + k] * J;
            }
            for (int side = 0; side < 2; side++) {
                double* Y = y.GetData() + static_cast<size_t>(nfd) * (side + 2 * f);
                double* Yn = dydn.GetData() + static_cast<size_t>(nfd) * (side + 2 * f);
                interp_t(R.data() + nq * side, Y);
                const double* Ts = T.data() + static_cast<size_t>(nq) * dim * side;
                if (fdim == 1)
                    pa::detail::Contract0<0, 0, true>(Gt, Ts, Y, D1, Q1, 1);
                else
                    pa::detail::GradT<2, TD, TQ>(Bt, Gt, Ts, Y, s.data(), D1, Q1, blk);
                interp_t(Ts + nq * fdim, Yn);
            }
        }
    };
    if (fdim == 2 && D1 == 2 && Q1 == 2)
        faces.template operator()<2, 2>();
    else if (fdim == 2 && D1 == 3 && Q1 == 3)
        faces.template operator()<3, 3>();
    else if (fdim == 2 && D1 == 4 && Q1 == 4)
        faces.template operator()<4, 4>();
    else if (fdim == 2 && D1 == 2 && Q1 == 3)
        faces.template operator()<2, 3>();
    else if (fdim == 2 && D1 == 3 && Q1 == 4)
        faces.template operator()<3, 4>();
    else if (fdim == 2 && D1 == 3 && Q1 == 5)
        faces.template operator()<3, 5>();
    else if (fdim == 2 && D1 == 4 && Q1 == 5)
        faces.template operator()<4, 5>();
    else if (fdim == 2 && D1 == 4 && Q1 == 6)
        faces.template operator()<4, 6>();
    else if (fdim == 2 && D1 == 2 && Q1 == 4)
        faces.template operator()<2, 4>();
    else
        faces.template operator()<0, 0>();
}

} // namespace fem
