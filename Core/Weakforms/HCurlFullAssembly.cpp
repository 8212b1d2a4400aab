// Fast H(curl) integrators. Every element path sums over the rule's points
//   w_q |det J| · S · Q · Sᵀ   (or S · F for the loads)
// with S the physical shapes or curls built from the reference table and the Jacobian; the
// element-assembly kernels fold the Jacobian into a 3×3 metric per point:
//   curl-curl  Ĉ_j · (JᵀJ) · Ĉ_l · c ω_q / |det J|
//   mass       R̂_j · (JᵀJ)⁻¹ · R̂_l · c ω_q |det J|
#include "Core/Weakforms/HCurlFullAssembly.hpp"

#include "Core/Machine/Threads.hpp"

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <cmath>
#include <cstddef>
#include <mutex>
#include <vector>

#include <omp.h>

namespace ostrel::Core::WeakForms::detail {

namespace {

using fem::DenseMatrix;
using fem::DofToQuad;
using fem::ElementTransformation;
using fem::FiniteElement;
using fem::IntegrationPoint;
using fem::IntegrationRule;
using fem::Vector;

// ---------------------------------------------------------------------------------------------
// Shared reference tables and the per-thread affine geometry
// ---------------------------------------------------------------------------------------------

/// The element's FULL table for the rule. Elements are shared between threads and build their
/// tables on first request, so the request is serialised; the table is only read afterwards.
const DofToQuad& sharedDofToQuad(const FiniteElement& fe, const IntegrationRule& ir) {
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    return fe.GetDofToQuad(ir, DofToQuad::FULL);
}

/// Jacobian data of the last affine element met on this thread. The key names the element by its
/// mesh (address and sequence), its number and its node positions, so that a refined, moved or
/// different mesh whose element carries the same number never finds another element's data.
struct AffineGeometryCache {
    const fem::Mesh* mesh = nullptr;
    long sequence = -1;
    int element = -1;
    const IntegrationRule* rule = nullptr;
    DenseMatrix nodes; // the element's point matrix when the data was computed
    bool hasJacobian = false;
    bool hasInverse = false;
    DenseMatrix jacobian;
    DenseMatrix inverseJacobian;
    double weight = 0.0;
    unsigned long refills = 0;
};

AffineGeometryCache& affineCache() {
    thread_local AffineGeometryCache cache;
    return cache;
}

bool samePoints(const DenseMatrix& a, const DenseMatrix& b) {
    if (a.Height() != b.Height() || a.Width() != b.Width()) return false;
    const int n = a.Height() * a.Width();
    const double* pa = a.GetData();
    const double* pb = b.GetData();
    for (int i = 0; i < n; i++)
        if (pa[i] != pb[i]) return false;
    return true;
}

/// The geometry of T at the points of ir for the element loops: evaluated once for an affine
/// element (through the cache), at every point otherwise.
class ElementGeometry {
public:
    ElementGeometry(ElementTransformation& T, const IntegrationRule& ir, bool needJacobian, bool needInverse)
        : T_(T), affine_(T.OrderJ() == 0 && ir.GetNPoints() > 0), needJ_(needJacobian),
          needInv_(needInverse) {
        if (!affine_) return;
        AffineGeometryCache& c = affineCache();
        const auto* iso = dynamic_cast<const fem::IsoparametricTransformation*>(&T);
        const long seq = T.mesh ? T.mesh->GetSequence() : -1;
        // Without the node positions the key cannot tell two elements apart: no reuse then.
        const bool keyed = iso != nullptr && T.mesh != nullptr;
        if (!keyed || c.mesh != T.mesh || c.sequence != seq || c.element != T.ElementNo || c.rule != &ir ||
            !samePoints(c.nodes, iso->GetPointMat())) {
            c.mesh = keyed ? T.mesh : nullptr;
            c.sequence = seq;
            c.element = keyed ? T.ElementNo : -1;
            c.rule = keyed ? &ir : nullptr;
            if (keyed)
                c.nodes = iso->GetPointMat();
            else
                c.nodes.SetSize(0, 0);
            c.hasJacobian = c.hasInverse = false;
            c.refills++;
        }
        const IntegrationPoint& ip0 = ir.IntPoint(0);
        if (!c.hasJacobian) {
            T.SetIntPoint(&ip0);
            c.jacobian = T.Jacobian();
            c.weight = T.Weight();
            c.hasJacobian = true;
        }
        if (needInv_ && !c.hasInverse) {
            T.SetIntPoint(&ip0);
            c.inverseJacobian = T.InverseJacobian();
            c.hasInverse = true;
        }
        if (needJ_) J_ = c.jacobian;
        if (needInv_) invJ_ = c.inverseJacobian;
        weight_ = c.weight;
    }

    /// Sets T at ip (for the coefficient) and, for a non-affine element, evaluates the geometry.
    void at(const IntegrationPoint& ip) {
        T_.SetIntPoint(&ip);
        if (affine_) return;
        if (needJ_) J_ = T_.Jacobian();
        if (needInv_) invJ_ = T_.InverseJacobian();
        weight_ = T_.Weight();
    }

    const DenseMatrix& jacobian() const { return J_; }
    const DenseMatrix& inverseJacobian() const { return invJ_; }
    double weight() const { return weight_; }

private:
    ElementTransformation& T_;
    bool affine_;
    bool needJ_, needInv_;
    DenseMatrix J_, invJ_;
    double weight_ = 0.0;
};

// ---------------------------------------------------------------------------------------------
// Element-level algebra
// ---------------------------------------------------------------------------------------------

/// out (n × m) = the reference values of point q of a FULL vector table: out(j, c) = t[q + nq (c + m j)].
void tableAtPoint(const fem::Array<double>& t, int nq, int n, int m, int q, DenseMatrix& out) {
    out.SetSize(n, m);
    for (int c = 0; c < m; c++) {
        double* col = out.GetColumn(c);
        for (int j = 0; j < n; j++)
            col[j] = t[q + nq * (c + m * j)];
    }
}

/// Physical H(curl) shapes V = R̂ J⁻¹ (n × space dimension).
void physicalShapes(const DenseMatrix& ref, const DenseMatrix& invJ, DenseMatrix& V) {
    fem::Mult(ref, invJ, V);
}

/// Physical curls C = Ĉ Jᵀ / det J (n × 3).
void physicalCurls(const DenseMatrix& ref, const DenseMatrix& J, double detJ, DenseMatrix& C) {
    fem::MultABt(ref, J, C);
    C *= 1.0 / detJ;
}

/// The coefficient of a vector-family integrator at the current point of T.
struct PointCoefficient {
    fem::Coefficient* Q;
    fem::VectorCoefficient* DQ;
    fem::MatrixCoefficient* MQ;

    bool symmetric() const { return !MQ || MQ->IsSymmetric(); }
};

/// elmat += w · S · Q · Sᵀ; symmetric products fill the lower triangle only (mirrorLower after the
/// point loop).
void addWeightedProduct(const PointCoefficient& q, ElementTransformation& T, const IntegrationPoint& ip,
                        double w, const DenseMatrix& S, DenseMatrix& QS, DenseMatrix& qm, Vector& qv,
                        DenseMatrix& elmat, const char* who) {
    const int n = S.Height(), m = S.Width();
    if (q.MQ) {
        q.MQ->Eval(qm, T, ip);
        FEM_VERIFY(qm.Height() == m && qm.Width() == m, who << ": the matrix coefficient is " << qm.Height()
                                                            << " x " << qm.Width() << ", expected " << m
                                                            << " x " << m);
        fem::MultABt(S, qm, QS); // QS(l, c) = Σ_k S(l, k) Q(c, k)
    } else {
        QS = S;
        if (q.DQ) {
            q.DQ->Eval(qv, T, ip);
            FEM_VERIFY(qv.Size() == m,
                       who << ": the diagonal coefficient has " << qv.Size() << " entries, expected " << m);
            for (int c = 0; c < m; c++) {
                double* col = QS.GetColumn(c);
                for (int l = 0; l < n; l++)
                    col[l] *= qv(c);
            }
        } else if (q.Q) {
            w *= q.Q->Eval(T, ip);
        }
    }
    const bool lower = q.symmetric();
    for (int c = 0; c < m; c++) {
        const double* a = S.GetColumn(c);
        const double* b = QS.GetColumn(c);
        for (int l = 0; l < n; l++) {
            const double s = w * b[l];
            double* col = elmat.GetColumn(l);
            for (int j = lower ? l : 0; j < n; j++)
                col[j] += a[j] * s;
        }
    }
}

void mirrorLower(DenseMatrix& M) {
    for (int l = 0; l < M.Width(); l++)
        for (int j = l + 1; j < M.Height(); j++)
            M(l, j) = M(j, l);
}

// ---------------------------------------------------------------------------------------------
// Element assembly
// ---------------------------------------------------------------------------------------------

/// The scalar coefficient at the points of ir on every element: one entry (1, or the constant)
/// when it does not vary, else entry e·nq + q.
void evalScalarCoefficient(fem::Coefficient* Q, fem::Mesh& mesh, const IntegrationRule& ir, Vector& out) {
    if (!Q) {
        out.SetSize(1);
        out(0) = 1.0;
        return;
    }
    if (const auto* c = dynamic_cast<const fem::ConstantCoefficient*>(Q)) {
        out.SetSize(1);
        out(0) = c->constant;
        return;
    }
    const int ne = mesh.GetNE(), nq = ir.GetNPoints();
    out.SetSize(ne * nq);
    fem::IsoparametricTransformation T;
    for (int e = 0; e < ne; e++) {
        mesh.GetElementTransformation(e, &T);
        for (int q = 0; q < nq; q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            T.SetIntPoint(&ip);
            out(e * nq + q) = Q->Eval(T, ip);
        }
    }
}

/// Makes ea hold n²·ne entries: kept when adding to a vector of that size, zeroed when it had to
/// be resized for adding (as the library's own element assembly does).
double* prepareOutput(Vector& ea, int n, int ne, bool add) {
    const int size = n * n * ne;
    if (ea.Size() != size) {
        ea.SetSize(size);
        if (add) ea = 0.0;
    }
    return add ? ea.HostReadWrite() : ea.HostWrite();
}

enum class Metric { CurlCurl, Mass };

/// The OpenMP kernel: for every element e and point q, L[j][l] += factor · t_j · G · t_l with G the
/// 3×3 metric (JᵀJ for curl-curl, its inverse for mass) and t_j dof j's reference column (curl or
/// shape) at q: table[q + nq (c + 3 j)]. J[q + nq (r + 3 (c + 3 e))] as the mesh's geometric
/// factors lay it out; coef has one entry or ne·nq.
void assembleEAKernel(Metric metric, int ne, int n, int nq, const double* table, const double* J,
                      const double* weights, const Vector& coef, double* out, bool add) {
    const bool constant = coef.Size() == 1;
    const double* cv = coef.GetData();
#pragma omp parallel num_threads(ostrel::Threads::threads_for(ne, ne))
    {
        std::vector<double> L(std::size_t(n) * n);
        std::vector<double> g(std::size_t(3) * n);
#pragma omp for schedule(static)
        for (int e = 0; e < ne; e++) {
            std::fill(L.begin(), L.end(), 0.0);
            for (int q = 0; q < nq; q++) {
                auto Jat = [&](int r, int c) { return J[q + nq * (r + 3 * (c + 3 * e))]; };
                const double j00 = Jat(0, 0), j01 = Jat(0, 1), j02 = Jat(0, 2);
                const double j10 = Jat(1, 0), j11 = Jat(1, 1), j12 = Jat(1, 2);
                const double j20 = Jat(2, 0), j21 = Jat(2, 1), j22 = Jat(2, 2);
                const double det = j00 * (j11 * j22 - j12 * j21) - j01 * (j10 * j22 - j12 * j20) +
                                   j02 * (j10 * j21 - j11 * j20);
                // JᵀJ (symmetric)
                double m00 = j00 * j00 + j10 * j10 + j20 * j20;
                double m01 = j00 * j01 + j10 * j11 + j20 * j21;
                double m02 = j00 * j02 + j10 * j12 + j20 * j22;
                double m11 = j01 * j01 + j11 * j11 + j21 * j21;
                double m12 = j01 * j02 + j11 * j12 + j21 * j22;
                double m22 = j02 * j02 + j12 * j12 + j22 * j22;
                const double c = constant ? cv[0] : cv[std::size_t(e) * nq + q];
                double factor;
                if (metric == Metric::CurlCurl) {
                    factor = c * weights[q] / std::fabs(det);
                } else {
                    // (JᵀJ)⁻¹ by cofactors; det(JᵀJ) = det(J)².
                    const double i00 = m11 * m22 - m12 * m12, i01 = m02 * m12 - m01 * m22,
                                 i02 = m01 * m12 - m02 * m11, i11 = m00 * m22 - m02 * m02,
                                 i12 = m01 * m02 - m00 * m12, i22 = m00 * m11 - m01 * m01;
                    const double inv = 1.0 / (m00 * i00 + m01 * i01 + m02 * i02);
                    m00 = i00 * inv, m01 = i01 * inv, m02 = i02 * inv;
                    m11 = i11 * inv, m12 = i12 * inv, m22 = i22 * inv;
                    factor = c * weights[q] * std::fabs(det);
                }
                for (int j = 0; j < n; j++) {
                    const double t0 = table[q + nq * (0 + 3 * j)];
                    const double t1 = table[q + nq * (1 + 3 * j)];
                    const double t2 = table[q + nq * (2 + 3 * j)];
                    g[3 * j + 0] = factor * (m00 * t0 + m01 * t1 + m02 * t2);
                    g[3 * j + 1] = factor * (m01 * t0 + m11 * t1 + m12 * t2);
                    g[3 * j + 2] = factor * (m02 * t0 + m12 * t1 + m22 * t2);
                }
                for (int j = 0; j < n; j++) {
                    const double g0 = g[3 * j], g1 = g[3 * j + 1], g2 = g[3 * j + 2];
                    double* row = L.data() + std::size_t(j) * n;
                    for (int l = 0; l <= j; l++)
                        row[l] += g0 * table[q + nq * (0 + 3 * l)] + g1 * table[q + nq * (1 + 3 * l)] +
                                  g2 * table[q + nq * (2 + 3 * l)];
                }
            }
            for (int j = 0; j < n; j++)
                for (int l = j + 1; l < n; l++)
                    L[std::size_t(j) * n + l] = L[std::size_t(l) * n + j];
            double* block = out + std::size_t(n) * n * e;
            if (add)
                for (std::size_t k = 0; k < L.size(); k++)
                    block[k] += L[k];
            else
                std::copy(L.begin(), L.end(), block);
        }
    }
}

/// The fast element assembly, when it applies: a 3-D element of one geometry throughout the mesh
/// and a scalar coefficient or none. Returns false to ask for the per-element path.
/// ruleOf(fe, T) gives the rule of the integrator for the typical element and element 0.
template <class RuleOf>
bool assembleEAFast(Metric metric, const fem::FiniteElementSpace& fes, fem::Coefficient* Q, RuleOf ruleOf,
                    Vector& ea, bool add) {
    const FiniteElement* fe = fes.GetTypicalFE();
    fem::Mesh* mesh = fes.GetMesh();
    if (!fe || fe->GetDim() != 3 || fe->GetDerivType() != FiniteElement::CURL) return false;
    if (mesh->SpaceDimension() != 3 || fes.GetVDim() != 1) return false;
    const int ne = mesh->GetNE();
    if (ne == 0) return true; // nothing to write
    // The kernel reads one element type for all elements.
    if (mesh->GetNumGeometries(3) != 1 || mesh->GetElementGeometry(0) != fe->GetGeomType()) return false;

    fem::IsoparametricTransformation T0;
    mesh->GetElementTransformation(0, &T0);
    const IntegrationRule* ir = ruleOf(*fe, T0);
    const int n = fe->GetDof();
    const int nq = ir->GetNPoints();
    const DofToQuad& d2q = sharedDofToQuad(*fe, *ir);
    const fem::Array<double>& table = metric == Metric::CurlCurl ? d2q.G : d2q.B;
    const fem::GeometricFactors* gf = mesh->GetGeometricFactors(*ir, fem::GeometricFactors::JACOBIANS);
    std::vector<double> weights(nq);
    for (int q = 0; q < nq; q++)
        weights[q] = ir->IntPoint(q).weight;
    Vector coef;
    evalScalarCoefficient(Q, *mesh, *ir, coef);
    double* out = prepareOutput(ea, n, ne, add);
    assembleEAKernel(metric, ne, n, nq, table.GetData(), gf->J.GetData(), weights.data(), coef, out, add);
    return true;
}

/// The per-element path: the integrator's own element matrix, element by element.
void assembleEAPerElement(fem::BilinearFormIntegrator& integ, const fem::FiniteElementSpace& fes, Vector& ea,
                          bool add) {
    fem::Mesh* mesh = fes.GetMesh();
    const int ne = mesh->GetNE();
    if (ne == 0) return;
    const FiniteElement* typical = fes.GetTypicalFE();
    const int n = typical->GetDof();
    double* out = prepareOutput(ea, n, ne, add);
    fem::IsoparametricTransformation T;
    DenseMatrix elmat;
    for (int e = 0; e < ne; e++) {
        const FiniteElement& fe = *fes.GetFE(e);
        mesh->GetElementTransformation(e, &T);
        integ.AssembleElementMatrix(fe, T, elmat);
        FEM_VERIFY(elmat.Height() == n && elmat.Width() == n,
                   "element assembly needs one element size; element "
                       << e << " has a " << elmat.Height() << " x " << elmat.Width() << " matrix, expected "
                       << n);
        double* block = out + std::size_t(n) * n * e;
        for (int r = 0; r < n; r++)
            for (int c = 0; c < n; c++)
                block[r * n + c] = (add ? block[r * n + c] : 0.0) + elmat(r, c);
    }
}

int curlCurlOrder(const FiniteElement& fe) {
    const int p2 = 2 * fe.GetOrder();
    return fe.Space() == fem::FunctionSpace::Pk ? p2 - 2 : p2;
}

struct Scratch {
    DenseMatrix ref, phys, qphys, qm;
    Vector qv, f;
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Loads
// ---------------------------------------------------------------------------------------------

void VectorFEDomainLFIntegratorFA::AssembleRHSElementVect(const FiniteElement& el, ElementTransformation& Tr,
                                                          Vector& elvect) {
    if (el.GetDerivType() != FiniteElement::CURL) {
        fem::VectorFEDomainLFIntegrator::AssembleRHSElementVect(el, Tr, elvect);
        return;
    }
    const IntegrationRule* set = GetIntegrationRule(el, Tr);
    const IntegrationRule& ir = set ? *set : fem::IntRules.Get(el.GetGeomType(), 2 * el.GetOrder());
    const int n = el.GetDof(), nq = ir.GetNPoints();
    elvect.SetSize(n);
    elvect = 0.0;
    if (nq == 0) return;
    const DofToQuad& d2q = sharedDofToQuad(el, ir);
    Scratch& s = scratch();
    ElementGeometry geo(Tr, ir, false, true);
    for (int q = 0; q < nq; q++) {
        const IntegrationPoint& ip = ir.IntPoint(q);
        geo.at(ip);
        tableAtPoint(d2q.B, nq, n, el.GetDim(), q, s.ref);
        physicalShapes(s.ref, geo.inverseJacobian(), s.phys);
        load_->Eval(s.f, Tr, ip);
        FEM_VERIFY(s.f.Size() == s.phys.Width(), "VectorFEDomainLFIntegrator: the load has "
                                                     << s.f.Size() << " components, expected "
                                                     << s.phys.Width());
        s.f *= ip.weight * std::fabs(geo.weight());
        s.phys.AddMult(s.f, elvect);
    }
}

void VectorFEDomainLFCurlIntegratorFA::AssembleRHSElementVect(const FiniteElement& el,
                                                              ElementTransformation& Tr, Vector& elvect) {
    if (Tr.GetSpaceDim() != 3 || el.GetCurlDim() != 3 || el.GetDerivType() != FiniteElement::CURL) {
        fem::VectorFEDomainLFCurlIntegrator::AssembleRHSElementVect(el, Tr, elvect);
        return;
    }
    const IntegrationRule* set = GetIntegrationRule(el, Tr);
    const IntegrationRule& ir = set ? *set : fem::IntRules.Get(el.GetGeomType(), 2 * el.GetOrder());
    const int n = el.GetDof(), nq = ir.GetNPoints();
    elvect.SetSize(n);
    elvect = 0.0;
    if (nq == 0) return;
    const DofToQuad& d2q = sharedDofToQuad(el, ir);
    Scratch& s = scratch();
    ElementGeometry geo(Tr, ir, true, false);
    for (int q = 0; q < nq; q++) {
        const IntegrationPoint& ip = ir.IntPoint(q);
        geo.at(ip);
        tableAtPoint(d2q.G, nq, n, 3, q, s.ref);
        physicalCurls(s.ref, geo.jacobian(), geo.weight(), s.phys);
        load_->Eval(s.f, Tr, ip);
        FEM_VERIFY(s.f.Size() == 3, "VectorFEDomainLFCurlIntegrator: the load has "
                                        << s.f.Size() << " components, expected 3");
        s.f *= ip.weight * std::fabs(geo.weight());
        s.phys.AddMult(s.f, elvect);
    }
}

// ---------------------------------------------------------------------------------------------
// Curl-curl
// ---------------------------------------------------------------------------------------------

void CurlCurlIntegratorFA::AssembleElementMatrix(const FiniteElement& el, ElementTransformation& Trans,
                                                 DenseMatrix& elmat) {
    if (el.GetDim() != 3 || el.GetCurlDim() != 3 || el.GetDerivType() != FiniteElement::CURL ||
        Trans.GetSpaceDim() != 3) {
        fem::CurlCurlIntegrator::AssembleElementMatrix(el, Trans, elmat);
        return;
    }
    const IntegrationRule* set = GetIntegrationRule(el, Trans);
    const IntegrationRule& ir = set ? *set : fem::IntRules.Get(el.GetGeomType(), curlCurlOrder(el));
    const int n = el.GetDof(), nq = ir.GetNPoints();
    elmat.SetSize(n, n);
    elmat = 0.0;
    if (nq == 0) return;
    const DofToQuad& d2q = sharedDofToQuad(el, ir);
    Scratch& s = scratch();
    const PointCoefficient coef{Q, DQ, MQ};
    ElementGeometry geo(Trans, ir, true, false);
    for (int q = 0; q < nq; q++) {
        const IntegrationPoint& ip = ir.IntPoint(q);
        geo.at(ip);
        tableAtPoint(d2q.G, nq, n, 3, q, s.ref);
        physicalCurls(s.ref, geo.jacobian(), geo.weight(), s.phys);
        addWeightedProduct(coef, Trans, ip, ip.weight * std::fabs(geo.weight()), s.phys, s.qphys, s.qm, s.qv,
                           elmat, "CurlCurlIntegrator");
    }
    if (coef.symmetric()) mirrorLower(elmat);
}

void CurlCurlIntegratorFA::AssembleEA(const fem::FiniteElementSpace& fes, Vector& ea, const bool add) {
    auto rule = [this](const FiniteElement& fe, ElementTransformation& T) {
        const IntegrationRule* ir = GetIntegrationRule(fe, T);
        return ir ? ir : &fem::IntRules.Get(fe.GetGeomType(), curlCurlOrder(fe));
    };
    if (!DQ && !MQ && assembleEAFast(Metric::CurlCurl, fes, Q, rule, ea, add)) return;
    assembleEAPerElement(*this, fes, ea, add);
}

// ---------------------------------------------------------------------------------------------
// H(curl) mass
// ---------------------------------------------------------------------------------------------

void VectorFEMassIntegratorFA::AssembleElementMatrix(const FiniteElement& el, ElementTransformation& Trans,
                                                     DenseMatrix& elmat) {
    if (el.GetDerivType() != FiniteElement::CURL) {
        fem::VectorFEMassIntegrator::AssembleElementMatrix(el, Trans, elmat);
        return;
    }
    const IntegrationRule* set = GetIntegrationRule(el, Trans);
    const IntegrationRule& ir =
        set ? *set : fem::IntRules.Get(el.GetGeomType(), Trans.OrderW() + 2 * el.GetOrder());
    const int n = el.GetDof(), nq = ir.GetNPoints();
    elmat.SetSize(n, n);
    elmat = 0.0;
    if (nq == 0) return;
    const DofToQuad& d2q = sharedDofToQuad(el, ir);
    Scratch& s = scratch();
    const PointCoefficient coef{Q, DQ, MQ};
    ElementGeometry geo(Trans, ir, false, true);
    for (int q = 0; q < nq; q++) {
        const IntegrationPoint& ip = ir.IntPoint(q);
        geo.at(ip);
        tableAtPoint(d2q.B, nq, n, el.GetDim(), q, s.ref);
        physicalShapes(s.ref, geo.inverseJacobian(), s.phys);
        addWeightedProduct(coef, Trans, ip, ip.weight * std::fabs(geo.weight()), s.phys, s.qphys, s.qm, s.qv,
                           elmat, "VectorFEMassIntegrator");
    }
    if (coef.symmetric()) mirrorLower(elmat);
}

void VectorFEMassIntegratorFA::AssembleEA(const fem::FiniteElementSpace& fes, Vector& ea, const bool add) {
    auto rule = [this](const FiniteElement& fe, ElementTransformation& T) {
        const IntegrationRule* ir = GetIntegrationRule(fe, T);
        return ir ? ir : &fem::IntRules.Get(fe.GetGeomType(), T.OrderW() + 2 * fe.GetOrder());
    };
    if (!DQ && !MQ && assembleEAFast(Metric::Mass, fes, Q, rule, ea, add)) return;
    assembleEAPerElement(*this, fes, ea, add);
}

unsigned long affineGeometryCacheRefills() {
    return affineCache().refills;
}

} // namespace ostrel::Core::WeakForms::detail
