#include "Models/Electromagnetics/Common/Ports/WaveguidePort.hpp"

#include "Core/Common/ApplicationException.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/fem/bilininteg_vecfe.hpp"
#include "Fem/fem/geom.hpp"
#include "Models/Electromagnetics/Common/FullWaveResolution.hpp"
#include "Numerics/Hypre/HypreParMatrix.hpp"
#include "Numerics/Solvers/ShiftInvertEigensolver.hpp"
#include "Fem/fem/intrules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <list>
#include <mutex>
#include <numeric>
#include <sstream>
#include <vector>

namespace ostrel::Electromagnetics::Common {

namespace {
using cplx = std::complex<double>;
constexpr double twoPi = 6.283185307179586;

/// factor · M.
class ScaledMatrixCoefficient : public fem::MatrixCoefficient {
public:
    ScaledMatrixCoefficient(fem::MatrixCoefficient& m, double factor)
        : fem::MatrixCoefficient(3), m(m), factor(factor) {}
    void Eval(fem::DenseMatrix& K, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) override {
        m.Eval(K, T, ip);
        K *= factor;
    }

private:
    fem::MatrixCoefficient& m;
    double factor;
};

/// n·M·n with n the unit normal of the port element.
class NormalNormalCoefficient : public fem::Coefficient {
public:
    explicit NormalNormalCoefficient(fem::MatrixCoefficient& m) : m(m) {}
    double Eval(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) override {
        double n[3];
        surface_unit_normal(T, n);
        m.Eval(K, T, ip);
        double value = 0.0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                value += n[i] * K(i, j) * n[j];
        return value;
    }

private:
    fem::MatrixCoefficient& m;
    fem::DenseMatrix K;
};

/// The finalised matrix of one domain integrator on a space.
std::unique_ptr<fem::HypreParMatrix> assemble(fem::FiniteElementSpace& space,
                                              fem::BilinearFormIntegrator* integrator) {
    fem::BilinearForm form(&space);
    form.AddDomainIntegrator(integrator);
    form.Assemble(1);
    form.Finalize(1);
    return std::make_unique<fem::HypreParMatrix>(form.SpMat());
}

std::unique_ptr<fem::HypreParMatrix> assembleMixed(fem::FiniteElementSpace& trial,
                                                   fem::FiniteElementSpace& test,
                                                   fem::BilinearFormIntegrator* integrator) {
    fem::MixedBilinearForm form(&trial, &test);
    form.AddDomainIntegrator(integrator);
    form.Assemble(1);
    form.Finalize(1);
    return std::make_unique<fem::HypreParMatrix>(form.SpMat());
}

std::unique_ptr<fem::HypreParMatrix> zeroDiagonal(int size) {
    fem::SparseMatrix zero(size, size);
    for (int i = 0; i < size; ++i)
        zero.Set(i, i, 0.0);
    zero.Finalize(0);
    return std::make_unique<fem::HypreParMatrix>(zero);
}

std::unique_ptr<fem::HypreParMatrix> blocks(fem::HypreParMatrix const* a, fem::HypreParMatrix const* b,
                                            fem::HypreParMatrix const* c, fem::HypreParMatrix const* d) {
    fem::Array2D<const fem::HypreParMatrix*> list(2, 2);
    list(0, 0) = a;
    list(0, 1) = b;
    list(1, 0) = c;
    list(1, 1) = d;
    return std::unique_ptr<fem::HypreParMatrix>(fem::HypreParMatrixFromBlocks(list));
}

/// The port dofs of `portSpace` that the essential true dofs of `volumeSpace` on the wall attributes
/// reach, through a transfer of an indicator field.
fem::Array<int> portEssentialDofs(fem::FiniteElementSpace& volumeSpace, fem::FiniteElementSpace& portSpace,
                                  fem::Array<int> const& wallMarker) {
    fem::Array<int> volumeDofs;
    volumeSpace.GetEssentialTrueDofs(wallMarker, volumeDofs);
    fem::Vector indicator(volumeSpace.GetTrueVSize());
    indicator = 0.0;
    for (int d : volumeDofs)
        indicator(d) = 1.0;
    fem::GridFunction volumeField(&volumeSpace);
    volumeField.SetFromTrueDofs(indicator);
    fem::GridFunction portField(&portSpace);
    portField = 0.0;
    fem::SubMesh::Transfer(volumeField, portField);
    fem::Vector portTrue;
    portField.GetTrueDofs(portTrue);
    fem::Array<int> list;
    for (int i = 0; i < portTrue.Size(); ++i)
        if (portTrue(i) != 0.0) list.Append(i);
    return list;
}

/// y = (A_r + jA_i) x for a complex x.
void complexMult(fem::HypreParMatrix const& Ar, fem::HypreParMatrix const& Ai, fem::ComplexVector const& x,
                 std::vector<cplx>& y) {
    int const n = x.Size();
    fem::Vector xr(n), xi(n), t(n), u(n);
    for (int i = 0; i < n; ++i) {
        xr(i) = x[i].real();
        xi(i) = x[i].imag();
    }
    y.assign(static_cast<std::size_t>(n), 0.0);
    Ar.Mult(xr, t);
    Ai.Mult(xi, u);
    for (int i = 0; i < n; ++i)
        y[i] += cplx(t(i) - u(i), 0.0);
    Ar.Mult(xi, t);
    Ai.Mult(xr, u);
    for (int i = 0; i < n; ++i)
        y[i] += cplx(0.0, t(i) + u(i));
}

/// An upper bound of the Frobenius norm from the column sums of |A|: ‖A‖_F ≤ √(Σ_j (Σ_i |a_ij|)²).
double normBound(fem::HypreParMatrix const& a) {
    fem::Vector ones(a.Height()), sums(a.Width());
    ones = 1.0;
    sums = 0.0;
    a.AbsMultTranspose(1.0, ones, 0.0, sums);
    double total = 0.0;
    for (int i = 0; i < sums.Size(); ++i)
        total += sums(i) * sums(i);
    return std::sqrt(total);
}

/// A 128-bit digest of the pencil (its four matrices entry by entry, the shift and the count): two
/// independent 64-bit hashes of the same words.
struct PencilDigest {
    std::uint64_t a = 0xcbf29ce484222325ULL, b = 0x84222325cbf29ce4ULL;
    std::size_t rows = 0, entries = 0;
    void add(std::uint64_t word) {
        a = (a ^ word) * 0x100000001b3ULL;
        b = (b + word + 0x9e3779b97f4a7c15ULL) * 0xbf58476d1ce4e5b9ULL;
        b ^= b >> 31;
    }
    void add(double value) {
        std::uint64_t word = 0;
        std::memcpy(&word, &value, sizeof word);
        add(word);
    }
    void add(fem::HypreParMatrix const& m) {
        auto const sparse = ostrel::toSparseMatrix(m);
        int const n = sparse->Height();
        rows += static_cast<std::size_t>(n);
        entries += static_cast<std::size_t>(sparse->NumNonZeroElems());
        add(static_cast<std::uint64_t>(n));
        int const* I = sparse->GetI();
        int const* J = sparse->GetJ();
        double const* data = sparse->GetData();
        for (int r = 0; r < n; ++r)
            for (int k = I[r]; k < I[r + 1]; ++k) {
                add(static_cast<std::uint64_t>(r) << 32 | static_cast<std::uint32_t>(J[k]));
                add(data[k]);
            }
    }
    bool operator==(PencilDigest const&) const = default;
};

/// The eigenpairs of the last few port pencils, so that the ports of one model and the reports on them
/// solve a cross-section once per frequency, mesh and material state: a pencil that differs in any entry
/// is solved again.
struct SolvedPencil {
    PencilDigest digest;
    std::vector<cplx> values;
    std::vector<fem::ComplexVector> vectors;
};

class PencilCache {
public:
    static PencilCache& instance() {
        static PencilCache cache;
        return cache;
    }
    bool find(PencilDigest const& digest, std::vector<cplx>& values,
              std::vector<fem::ComplexVector>& vectors) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = entries.begin(); it != entries.end(); ++it)
            if (it->digest == digest) {
                values = it->values;
                vectors = it->vectors;
                entries.splice(entries.begin(), entries, it);
                return true;
            }
        return false;
    }
    void store(PencilDigest const& digest, std::vector<cplx> const& values,
               std::vector<fem::ComplexVector> const& vectors) {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_front(SolvedPencil{digest, values, vectors});
        ++solves;
        while (entries.size() > capacity)
            entries.pop_back();
    }
    std::size_t solveCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return solves;
    }

private:
    static constexpr std::size_t capacity = 8;
    std::mutex mutex;
    std::list<SolvedPencil> entries;
    std::size_t solves = 0;
};

/// Whether (lambda, x) solves the pencil to 1e-6 of ||A|| ||x|| (an unconverged Ritz pair is dropped);
/// `ax` and `bx` are scratch.
bool solvesPencil(fem::HypreParMatrix const& Ar, fem::HypreParMatrix const& Ai, fem::HypreParMatrix const& Br,
                  fem::HypreParMatrix const& Bi, cplx lambda, fem::ComplexVector const& x, double normA,
                  std::vector<cplx>& ax, std::vector<cplx>& bx) {
    complexMult(Ar, Ai, x, ax);
    complexMult(Br, Bi, x, bx);
    double residual = 0.0, norm = 0.0;
    for (int i = 0; i < x.Size(); ++i) {
        residual += std::norm(ax[i] - lambda * bx[i]);
        norm += std::norm(x[i]);
    }
    return std::sqrt(residual) <= 1e-6 * normA * std::sqrt(norm);
}

/// The `asked` eigenpairs of the pencil (Ar + i Ai) x = lambda (Br + i Bi) x nearest the shift, solved once
/// for each pencil, shift and count (a later port of the same cross-section takes them from the cache).
void solvePencil(fem::HypreParMatrix const& Ar, fem::HypreParMatrix const& Ai, fem::HypreParMatrix& Br,
                 fem::HypreParMatrix& Bi, double shift, int asked, std::vector<cplx>& values,
                 std::vector<fem::ComplexVector>& vectors) {
    PencilDigest digest;
    for (fem::HypreParMatrix const* m : std::initializer_list<fem::HypreParMatrix const*>{&Ar, &Ai, &Br, &Bi})
        digest.add(*m);
    digest.add(shift);
    digest.add(static_cast<std::uint64_t>(asked - 1));
    if (PencilCache::instance().find(digest, values, vectors)) return;
    Numerics::ShiftInvertOptions options;
    options.tolerance = 1e-10;
    options.maxRestarts = 300;
    Numerics::solveGeneralizedShiftInvert(Ar, Ai, Br, Bi, shift, asked, values, vectors, options);
    PencilCache::instance().store(digest, values, vectors);
}

/// "WaveguidePort 'name'", or the name itself when a caller already names its object ("Report 'x'").
std::string describe(std::string const& name, Marker const& port) {
    if (name.find('\'') != std::string::npos) return name;
    if (!name.empty()) return fmt::format("WaveguidePort '{}'", name);
    std::ostringstream out;
    out << port;
    return fmt::format("WaveguidePort on {}", out.str());
}

/// The number of edge-connected pieces the port's faces form (faces sharing a vertex only stay apart).
int countSurfacePieces(fem::Mesh& volumeMesh, fem::SubMesh const& port) {
    int const n = port.GetNE();
    std::vector<int> parent(n);
    std::iota(parent.begin(), parent.end(), 0);
    auto root = [&parent](int i) {
        while (parent[i] != i)
            i = parent[i] = parent[parent[i]];
        return i;
    };
    std::vector<int> owner(volumeMesh.GetNEdges(), -1);
    fem::Array<int> edges, orientation;
    for (int i = 0; i < n; ++i) {
        volumeMesh.GetBdrElementEdges(port.GetParentElementIDMap()[i], edges, orientation);
        for (int e : edges) {
            if (owner[e] < 0)
                owner[e] = i;
            else
                parent[root(i)] = root(owner[e]);
        }
    }
    int pieces = 0;
    for (int i = 0; i < n; ++i)
        pieces += root(i) == i ? 1 : 0;
    return pieces;
}

/// The transverse block of an eigenvector as a complex field of the port's H(curl) space.
void transverseOf(fem::ComplexVector const& x, FeSpaceHCurl& nd, fem::ComplexGridFunction& e) {
    int const n = nd.GetTrueVSize();
    fem::Vector re(n), im(n);
    for (int i = 0; i < n; ++i) {
        re(i) = x[i].real();
        im(i) = x[i].imag();
    }
    e.real().SetFromTrueDofs(re);
    e.imag().SetFromTrueDofs(im);
}

/// The polarisation moments ∫ (e·a) w of a transverse field, with ŝ1 = u, ŝ2 = v the coordinates along d
/// and d2 centred on the port and scaled to [−1, 1]: first a = d then d2 for w = 1, u, v, uv, then a = d then
/// d2 for the other monomials of degree up to 4 (u², v², u²v, uv², u³, v³, u³v, u²v², uv³, u⁴, v⁴); `scale`
/// gets ∫ |e|. A port whose normal is reversed (d2 → −d2, v → −v) gets every moment with at most its sign
/// changed, in the same order.
constexpr int polarisationWeightCount = 15;
constexpr std::size_t polarisationMomentCount = 2 * polarisationWeightCount;
std::array<cplx, polarisationMomentCount>
polarisationMoments(fem::ComplexGridFunction const& e, double const d[3], double const d2[3], double& scale) {
    fem::FiniteElementSpace const& space = *e.real().FESpace();
    fem::Mesh& mesh = *space.GetMesh();
    double lo[2] = {1e300, 1e300}, hi[2] = {-1e300, -1e300};
    for (int v = 0; v < mesh.GetNV(); ++v) {
        double const* x = mesh.GetVertex(v);
        double const s[2] = {d[0] * x[0] + d[1] * x[1] + d[2] * x[2],
                             d2[0] * x[0] + d2[1] * x[1] + d2[2] * x[2]};
        for (int k = 0; k < 2; ++k) {
            lo[k] = std::min(lo[k], s[k]);
            hi[k] = std::max(hi[k], s[k]);
        }
    }
    double const c[2] = {0.5 * (lo[0] + hi[0]), 0.5 * (lo[1] + hi[1])};
    double const half[2] = {std::max(0.5 * (hi[0] - lo[0]), 1e-300), std::max(0.5 * (hi[1] - lo[1]), 1e-300)};
    std::array<cplx, polarisationMomentCount> moments{};
    scale = 0.0;
    fem::IsoparametricTransformation T;
    fem::Vector x, re, im;
    for (int el = 0; el < mesh.GetNE(); ++el) {
        fem::FiniteElement const& fe = *space.GetFE(el);
        mesh.GetElementTransformation(el, &T);
        fem::IntegrationRule const& ir = fem::IntRules.Get(fe.GetGeomType(), 2 * fe.GetOrder() + 2);
        for (int q = 0; q < ir.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = ir.IntPoint(q);
            T.SetIntPoint(&ip);
            T.Transform(ip, x);
            e.real().GetVectorValue(T, ip, re);
            e.imag().GetVectorValue(T, ip, im);
            double const w = ip.weight * std::fabs(T.Weight());
            cplx along[2] = {0.0, 0.0};
            double s[2] = {0.0, 0.0}, size = 0.0;
            for (int i = 0; i < 3 && i < re.Size(); ++i) {
                cplx const value(re(i), im(i));
                along[0] += d[i] * value;
                along[1] += d2[i] * value;
                s[0] += d[i] * x(i);
                s[1] += d2[i] * x(i);
                size += std::norm(value);
            }
            scale += std::sqrt(size) * w;
            double const u = (s[0] - c[0]) / half[0], v = (s[1] - c[1]) / half[1];
            double const weights[polarisationWeightCount] = {1.0,
                                                             u,
                                                             v,
                                                             u * v,
                                                             u * u,
                                                             v * v,
                                                             u * u * v,
                                                             u * v * v,
                                                             u * u * u,
                                                             v * v * v,
                                                             u * u * u * v,
                                                             u * u * v * v,
                                                             u * v * v * v,
                                                             u * u * u * u,
                                                             v * v * v * v};
            for (int a = 0; a < 2; ++a) {
                for (int k = 0; k < 4; ++k)
                    moments[static_cast<std::size_t>(4 * a + k)] += along[a] * weights[k] * w;
                for (int k = 4; k < polarisationWeightCount; ++k)
                    moments[static_cast<std::size_t>(8 + (polarisationWeightCount - 4) * a + k - 4)] +=
                        along[a] * weights[k] * w;
            }
        }
    }
    return moments;
}

/// The largest degenerate set whose basis the port fixes.
constexpr std::size_t maxDegenerateSet = 12;

/// ∫ ē_i·e_j over the port for every pair of transverse fields (the L2 Gram matrix, row-major).
std::vector<cplx> transverseGram(std::vector<std::unique_ptr<fem::ComplexGridFunction>> const& fields) {
    std::size_t const m = fields.size();
    std::vector<cplx> gram(m * m, 0.0);
    if (m == 0) return gram;
    fem::FiniteElementSpace const& space = *fields[0]->real().FESpace();
    fem::Mesh& mesh = *space.GetMesh();
    fem::IsoparametricTransformation T;
    fem::Vector re, im;
    std::vector<std::array<cplx, 3>> values(m);
    for (int el = 0; el < mesh.GetNE(); ++el) {
        fem::FiniteElement const& fe = *space.GetFE(el);
        mesh.GetElementTransformation(el, &T);
        fem::IntegrationRule const& ir = fem::IntRules.Get(fe.GetGeomType(), 2 * fe.GetOrder() + 2);
        for (int q = 0; q < ir.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = ir.IntPoint(q);
            T.SetIntPoint(&ip);
            double const w = ip.weight * std::fabs(T.Weight());
            for (std::size_t k = 0; k < m; ++k) {
                fields[k]->real().GetVectorValue(T, ip, re);
                fields[k]->imag().GetVectorValue(T, ip, im);
                for (int i = 0; i < 3; ++i)
                    values[k][static_cast<std::size_t>(i)] =
                        cplx(i < re.Size() ? re(i) : 0.0, i < im.Size() ? im(i) : 0.0);
            }
            for (std::size_t a = 0; a < m; ++a)
                for (std::size_t b = 0; b < m; ++b) {
                    cplx sum = 0.0;
                    for (std::size_t i = 0; i < 3; ++i)
                        sum += std::conj(values[a][i]) * values[b][i];
                    gram[a * m + b] += sum * w;
                }
        }
    }
    return gram;
}

/// Replaces a degenerate set of m modes (m ≥ 2) by the basis fixed by the direction d (see WaveguidePort),
/// which depends only on the space the set spans and on the port's geometry, so that every port of one
/// guide finds the same members whatever basis its eigen solve returned:
/// 1. each member's phase makes ∫ e_t·e_t real (a lossless set becomes real);
/// 2. the set is made orthonormal in ∫ ē_t·e_t (Gram–Schmidt);
/// 3. the polarisation moments p_q (polarisationMoments, in their order) are taken in turn: the first that
/// does
///    not vanish on the set gives the first member, the combination along which it is largest; each next
///    moment that does not vanish on what is orthogonal to the members found so far gives the next member,
///    the combination orthogonal to them along which it is largest. Member k has a positive moment q_k
///    and a zero moment q_j for every j < k.
/// A moment vanishes when it is below 1e-3 of ∫|e_t| (a moment that the symmetry of the cross-section
/// makes zero is discretisation error, which differs between ports). All members take the mean λ. False
/// when fewer than m moments are independent on the set (the set is
/// then left as solved).
bool fixDegenerateBasis(std::vector<PortEigenmode*> const& group, FeSpaceHCurl& nd, double const d[3],
                        double const d2[3]) {
    std::size_t const m = group.size();
    if (m < 2 || m > maxDegenerateSet) return false;
    double const momentThreshold = 1e-3;
    std::vector<std::unique_ptr<fem::ComplexGridFunction>> fields;
    for (PortEigenmode* member : group) {
        fem::ComplexVector& x = member->eigenvector;
        fields.push_back(std::make_unique<fem::ComplexGridFunction>(&nd));
        transverseOf(x, nd, *fields.back());
        cplx const self = port_self_product(*fields.back());
        if (std::abs(self) > 0.0) {
            cplx const rotation = std::exp(cplx(0.0, -0.5 * std::arg(self)));
            for (int i = 0; i < x.Size(); ++i)
                x[i] *= rotation;
            transverseOf(x, nd, *fields.back());
        }
    }
    // 2. Orthonormal combinations: column k of C (row-major, m × m) holds the weights of member k.
    std::vector<cplx> const gram = transverseGram(fields);
    double largest = 0.0;
    for (std::size_t k = 0; k < m; ++k)
        largest = std::max(largest, gram[k * m + k].real());
    if (!(largest > 0.0)) return false;
    auto inner = [&](std::vector<cplx> const& a, std::vector<cplx> const& b) { // ⟨Xa, Xb⟩
        cplx sum = 0.0;
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = 0; j < m; ++j)
                sum += std::conj(a[i]) * gram[i * m + j] * b[j];
        return sum;
    };
    std::vector<std::vector<cplx>> basis;
    for (std::size_t k = 0; k < m; ++k) {
        std::vector<cplx> v(m, 0.0);
        v[k] = 1.0;
        for (int pass = 0; pass < 2; ++pass)
            for (auto const& u : basis) {
                cplx const c = inner(u, v);
                for (std::size_t i = 0; i < m; ++i)
                    v[i] -= c * u[i];
            }
        double const norm = std::sqrt(std::max(inner(v, v).real(), 0.0));
        if (!(norm > 1e-8 * std::sqrt(largest))) return false; // the members are not independent
        for (cplx& c : v)
            c /= norm;
        basis.push_back(std::move(v));
    }
    // 3. The moments of the orthonormal fields.
    std::vector<std::array<cplx, polarisationMomentCount>> moments(m);
    double scale = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
        fem::ComplexGridFunction e(&nd);
        e.real() = 0.0;
        e.imag() = 0.0;
        for (std::size_t i = 0; i < m; ++i)
            for (int dof = 0; dof < e.real().Size(); ++dof) {
                cplx const v = basis[k][i] * cplx(fields[i]->real()(dof), fields[i]->imag()(dof));
                e.real()(dof) += v.real();
                e.imag()(dof) += v.imag();
            }
        double size = 0.0;
        moments[k] = polarisationMoments(e, d, d2, size);
        scale = std::max(scale, size);
    }
    // Unitary combinations u of the orthonormal fields, one per independent moment.
    std::vector<std::vector<cplx>> chosen;
    for (std::size_t q = 0; q < polarisationMomentCount && chosen.size() < m; ++q) {
        std::vector<cplx> v(m);
        for (std::size_t k = 0; k < m; ++k)
            v[k] = std::conj(moments[k][q]);
        double reference = 0.0;
        for (cplx const& c : v)
            reference += std::norm(c);
        reference = std::sqrt(reference);
        for (int pass = 0; pass < 2; ++pass)
            for (auto const& u : chosen) {
                cplx c = 0.0;
                for (std::size_t k = 0; k < m; ++k)
                    c += std::conj(u[k]) * v[k];
                for (std::size_t k = 0; k < m; ++k)
                    v[k] -= c * u[k];
            }
        double norm = 0.0;
        for (cplx const& c : v)
            norm += std::norm(c);
        norm = std::sqrt(norm);
        // A moment that vanishes on the set up to discretisation error (one that the cross-section's
        // symmetry makes zero) must not choose a member: the ports of one guide would choose differently.
        if (!(norm > momentThreshold * scale) || !(norm > momentThreshold * reference)) continue;
        for (cplx& c : v)
            c /= norm;
        chosen.push_back(std::move(v));
    }
    if (chosen.size() < m) return false;
    // The members: X·(C·u_k), at the mean λ.
    std::vector<fem::ComplexVector> solved;
    cplx mean = 0.0;
    for (PortEigenmode* member : group) {
        solved.push_back(member->eigenvector);
        mean += member->eigenvalue;
    }
    mean /= static_cast<double>(m);
    for (std::size_t k = 0; k < m; ++k) {
        std::vector<cplx> weights(m, 0.0); // of the phase-turned solved members
        for (std::size_t j = 0; j < m; ++j)
            for (std::size_t i = 0; i < m; ++i)
                weights[i] += basis[j][i] * chosen[k][j];
        fem::ComplexVector& x = group[k]->eigenvector;
        for (int r = 0; r < x.Size(); ++r) {
            cplx sum = 0.0;
            for (std::size_t i = 0; i < m; ++i)
                sum += weights[i] * solved[i][r];
            x[r] = sum;
        }
        group[k]->eigenvalue = mean;
    }
    return true;
}

/// How much a material tensor couples the port normal n with the port's plane (a tilted crystal axis):
/// max |M n − (n·M n) n| and the same for Mᵀ, relative to the tensor's largest entry.
double tensorTilt(fem::DenseMatrix const& M, double const n[3]) {
    double size = 0.0, worst = 0.0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            size = std::max(size, std::fabs(M(i, j)));
    if (!(size > 0.0)) return 0.0;
    for (bool transposed : {false, true}) {
        double v[3] = {0.0, 0.0, 0.0}, nn = 0.0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                v[i] += (transposed ? M(j, i) : M(i, j)) * n[j];
        for (int i = 0; i < 3; ++i)
            nn += n[i] * v[i];
        for (int i = 0; i < 3; ++i)
            worst = std::max(worst, std::fabs(v[i] - nn * n[i]));
    }
    return worst / size;
}

/// Gershgorin bounds of the eigenvalues of a 3 × 3 tensor: the largest upper and the smallest lower.
void gershgorin(fem::DenseMatrix const& M, double& upper, double& lower) {
    upper = -std::numeric_limits<double>::infinity();
    lower = std::numeric_limits<double>::infinity();
    for (int i = 0; i < 3; ++i) {
        double off = 0.0;
        for (int j = 0; j < 3; ++j)
            if (j != i) off += std::fabs(M(i, j));
        upper = std::max(upper, M(i, i) + off);
        lower = std::min(lower, M(i, i) - off);
    }
}

/// The cross-section problem of a port whose materials couple its normal with its plane, as a quadratic
/// eigenproblem in γ (fields ∝ e^{−γs} along the normal, γ = jβ): with x = (e_t, e_z) on the port's
/// H(curl) × H1 spaces and a test field F e^{+γs},
///   a(E, F) = ∫ curl E·ν curl F − ω² E·ε̃ F = x_Fᵀ (A0 + γ A1 + γ² A2) x_E,
/// curl E = P0 + γ P1 with P0 = c n + ∇e_z × n (c the surface curl of e_t), P1 = e_t × n, and curl F =
/// Q0 − γ Q1 alike, so A0 = ∫ P0·νQ0 − ω² E·ε̃F, A1 = ∫ P1·νQ0 − P0·νQ1, A2 = −∫ P1·νQ1 (ε̃ = ε − jσ/ω).
/// For tensors with the normal as a principal axis this is the linear pencil in γ² of the untilted
/// problem (u = γ e_z); a tilted tensor adds terms odd in γ. Returns A0 (real and imaginary), A1, A2.
struct QuadraticPencil {
    std::unique_ptr<fem::SparseMatrix> A0r, A0i, A1, A2;
};

QuadraticPencil assembleQuadraticPencil(FeSpaceHCurl& nd, FeSpaceHOne& h1, fem::MatrixCoefficient& eps,
                                        fem::MatrixCoefficient& lossy, fem::MatrixCoefficient& nu,
                                        double omega) {
    int const ndSize = nd.GetVSize(), size = ndSize + h1.GetVSize();
    QuadraticPencil pencil;
    pencil.A0r = std::make_unique<fem::SparseMatrix>(size, size);
    pencil.A0i = std::make_unique<fem::SparseMatrix>(size, size);
    pencil.A1 = std::make_unique<fem::SparseMatrix>(size, size);
    pencil.A2 = std::make_unique<fem::SparseMatrix>(size, size);
    fem::Mesh& mesh = *nd.GetMesh();
    fem::IsoparametricTransformation T;
    fem::DenseMatrix vshape, curl, dshape, N, E, X;
    fem::Vector shape;
    fem::Array<int> ndDofs, h1Dofs, dofs;
    fem::DofTransformation ndTransform, h1Transform;
    double const w2 = omega * omega;
    for (int el = 0; el < mesh.GetNE(); ++el) {
        fem::FiniteElement const& fn = *nd.GetFE(el);
        fem::FiniteElement const& fh = *h1.GetFE(el);
        nd.GetElementVDofs(el, ndDofs, ndTransform);
        h1.GetElementVDofs(el, h1Dofs, h1Transform);
        if (!ndTransform.IsIdentity() || !h1Transform.IsIdentity())
            throw ApplicationException("WaveguidePort: the port's elements need a transformation of their "
                                       "dofs, which the tilted-material mode problem does not apply.");
        int const nn = ndDofs.Size(), nh = h1Dofs.Size(), nl = nn + nh;
        dofs.SetSize(nl);
        for (int i = 0; i < nn; ++i)
            dofs[i] = ndDofs[i];
        for (int i = 0; i < nh; ++i)
            dofs[nn + i] = h1Dofs[i] >= 0 ? h1Dofs[i] + ndSize : h1Dofs[i] - ndSize;
        fem::DenseMatrix a0r(nl), a0i(nl), a1(nl), a2(nl);
        a0r = 0.0;
        a0i = 0.0;
        a1 = 0.0;
        a2 = 0.0;
        mesh.GetElementTransformation(el, &T);
        int const rule = 2 * std::max(fn.GetOrder(), fh.GetOrder()) + 2;
        fem::IntegrationRule const& ir = fem::IntRules.Get(fn.GetGeomType(), rule);
        // Per local dof: P0, P1 and the field m (e_t, or e_z n).
        std::vector<std::array<double, 3>> P0(static_cast<std::size_t>(nl)), P1(P0.size()), m(P0.size());
        for (int q = 0; q < ir.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = ir.IntPoint(q);
            T.SetIntPoint(&ip);
            double const w = ip.weight * std::fabs(T.Weight());
            double n[3];
            surface_unit_normal(T, n);
            fn.CalcVShape(T, vshape);
            fn.CalcPhysCurlShape(T, curl);
            fh.CalcPhysShape(T, shape);
            fh.CalcPhysDShape(T, dshape);
            nu.Eval(N, T, ip);
            eps.Eval(E, T, ip);
            lossy.Eval(X, T, ip);
            auto cross = [&](double const a[3], std::array<double, 3>& out) { // a × n
                out = {a[1] * n[2] - a[2] * n[1], a[2] * n[0] - a[0] * n[2], a[0] * n[1] - a[1] * n[0]};
            };
            for (int i = 0; i < nn; ++i) {
                double v[3] = {0.0, 0.0, 0.0};
                for (int d = 0; d < 3 && d < vshape.Width(); ++d)
                    v[d] = vshape(i, d);
                double const c = curl(i, 0);
                auto const k = static_cast<std::size_t>(i);
                P0[k] = {c * n[0], c * n[1], c * n[2]};
                cross(v, P1[k]);
                m[k] = {v[0], v[1], v[2]};
            }
            for (int i = 0; i < nh; ++i) {
                double g[3] = {0.0, 0.0, 0.0};
                for (int d = 0; d < 3 && d < dshape.Width(); ++d)
                    g[d] = dshape(i, d);
                auto const k = static_cast<std::size_t>(nn + i);
                cross(g, P0[k]);
                P1[k] = {0.0, 0.0, 0.0};
                m[k] = {shape(i) * n[0], shape(i) * n[1], shape(i) * n[2]};
            }
            auto form = [](fem::DenseMatrix const& M, std::array<double, 3> const& a,
                           std::array<double, 3> const& b) {
                double sum = 0.0;
                for (int r = 0; r < 3; ++r)
                    for (int s = 0; s < 3; ++s)
                        sum += a[static_cast<std::size_t>(r)] * M(r, s) * b[static_cast<std::size_t>(s)];
                return sum;
            };
            for (int i = 0; i < nl; ++i) { // test
                auto const ti = static_cast<std::size_t>(i);
                for (int j = 0; j < nl; ++j) { // trial
                    auto const tj = static_cast<std::size_t>(j);
                    a0r(i, j) += w * (form(N, P0[tj], P0[ti]) - w2 * form(E, m[tj], m[ti]));
                    a0i(i, j) += w * (-w2 * form(X, m[tj], m[ti]));
                    a1(i, j) += w * (form(N, P1[tj], P0[ti]) - form(N, P0[tj], P1[ti]));
                    a2(i, j) -= w * form(N, P1[tj], P1[ti]);
                }
            }
        }
        pencil.A0r->AddSubMatrix(dofs, dofs, a0r, 0);
        pencil.A0i->AddSubMatrix(dofs, dofs, a0i, 0);
        pencil.A1->AddSubMatrix(dofs, dofs, a1, 0);
        pencil.A2->AddSubMatrix(dofs, dofs, a2, 0);
    }
    for (auto* A : {pencil.A0r.get(), pencil.A0i.get(), pencil.A1.get(), pencil.A2.get()})
        A->Finalize(0);
    return pencil;
}

/// A sparse n × n identity (factor 1) or zero diagonal (factor 0).
std::unique_ptr<fem::SparseMatrix> scaledIdentity(int n, double factor) {
    auto I = std::make_unique<fem::SparseMatrix>(n, n);
    for (int i = 0; i < n; ++i)
        I->Set(i, i, factor);
    I->Finalize(0);
    return I;
}

/// Whether β belongs to a wave travelling along the port normal: it decays along it (Im β < 0) or, real
/// up to round-off, has Re β > 0.
bool travelsAlongNormal(cplx beta) {
    double const tie = 1e-9 * std::abs(beta);
    if (beta.imag() < -tie) return true;
    if (beta.imag() > tie) return false;
    return beta.real() > 0.0;
}
} // namespace

WaveguidePort::WaveguidePort(int count, Marker const& port, fem::Array<int> const& walls, double frequency,
                             std::shared_ptr<fem::MatrixCoefficient> const& permittivity,
                             std::shared_ptr<fem::MatrixCoefficient> const& conductivity,
                             std::shared_ptr<fem::MatrixCoefficient> const& reluctivity,
                             fem::FiniteElementSpace& volumeSpace, int order, std::string const& name,
                             PencilObserver const& observer,
                             std::optional<std::array<double, 3>> const& polarisation) {
    std::string const who = describe(name, port);
    if (count < 1)
        throw ApplicationException("{}: the number of modes must be at least 1, got {}.", who, count);
    if (!permittivity || !conductivity || !reluctivity)
        throw ApplicationException(
            "{}: a material coefficient (permittivity, conductivity or reluctivity) is null.", who);
    if (!(frequency > 0.0) || !std::isfinite(frequency))
        throw ApplicationException("{}: the frequency must be positive and finite, got {} Hz.", who,
                                   frequency);
    fem::Mesh& volumeMesh = *volumeSpace.GetMesh();
    if (volumeMesh.Dimension() != 3)
        throw ApplicationException("{}: ports need a 3-D mesh, got dimension {}.", who,
                                   volumeMesh.Dimension());

    // 1. The port mesh, its elements carrying the attributes of the volume elements behind them.
    auto mesh = std::make_shared<fem::SubMesh>(
        fem::SubMesh::CreateFromBoundary(volumeMesh, port.getAssociatedAttributes()));
    for (int i = 0; i < mesh->GetNE(); ++i) {
        int element = -1, info = 0;
        volumeMesh.GetBdrElementAdjacentElement(mesh->GetParentElementIDMap()[i], element, info);
        mesh->SetAttribute(i, volumeMesh.GetAttribute(element));
    }
    mesh->SetAttributes();

    // A port closes the domain: a face with elements on both sides is no port (the mode would be launched
    // into both and terminated on neither).
    for (int i = 0; i < mesh->GetNE(); ++i) {
        int const be = mesh->GetParentElementIDMap()[i];
        if (volumeMesh.FaceIsInterior(volumeMesh.GetBdrElementFaceIndex(be)))
            throw ApplicationException("{}: the port must lie on the outer boundary of the mesh; its "
                                       "boundary face {} (attribute {}) "
                                       "is interior, with elements on both sides.",
                                       who, be, volumeMesh.GetBdrAttribute(be));
    }

    // One mode lives on one cross-section: the faces must form a single connected surface.
    if (int const pieces = countSurfacePieces(volumeMesh, *mesh); pieces > 1)
        throw ApplicationException(
            "{}: the port faces form {} separate surfaces; a port needs one connected cross-section.", who,
            pieces);

    // The port must be flat: every element normal parallel to the first one.
    {
        double reference[3] = {0, 0, 0}, largest = 0.0;
        for (int i = 0; i < mesh->GetNE(); ++i) {
            fem::IsoparametricTransformation T;
            mesh->GetElementTransformation(i, &T);
            fem::IntegrationPoint const& centre = fem::Geometries.GetCenter(mesh->GetElementGeometry(i));
            T.SetIntPoint(&centre);
            double n[3];
            surface_unit_normal(T, n);
            if (i == 0) {
                std::copy(n, n + 3, reference);
                continue;
            }
            double const c[3] = {n[1] * reference[2] - n[2] * reference[1],
                                 n[2] * reference[0] - n[0] * reference[2],
                                 n[0] * reference[1] - n[1] * reference[0]};
            largest = std::max(largest, std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]));
        }
        if (largest > 1e-6)
            throw ApplicationException(
                "{}: the port surface is not planar (its normals deviate by up to {:.3e}).", who, largest);
    }

    // 2. The port spaces.
    int const dim = mesh->Dimension();
    auto nd = std::make_shared<FeSpaceHCurl>(mesh.get(), order, dim, 1, fem::Ordering::byNODES);
    auto h1 = std::make_shared<FeSpaceHOne>(mesh.get(), order, dim, 1, fem::BasisType::GaussLobatto,
                                            fem::Ordering::byNODES);
    int const ndSize = nd->GetTrueVSize(), h1Size = h1->GetTrueVSize(), size = ndSize + h1Size;
    if (count + 1 > size - 1)
        throw ApplicationException("{}: the cross-section has {} unknowns, too few for {} modes.", who, size,
                                   count);

    // 3. Coefficients: X = −σ/ω (imaginary part of ε − jσ/ω), the normal-normal components.
    double const omega = frequency * twoPi;
    fem::MatrixCoefficient& eps = *permittivity;
    fem::MatrixCoefficient& nu = *reluctivity;
    ScaledMatrixCoefficient lossy(*conductivity, -1.0 / omega);
    // The transverse field meets ν in the port's frame (see port_frame_reluctivity); the longitudinal
    // curl meets n·ν·n.
    PortFrameReluctivity nuT(reluctivity);
    ScaledMatrixCoefficient minusNu(nuT, -1.0);
    NormalNormalCoefficient epsNN(eps), lossyNN(lossy), nuNN(nu);

    // 4. The shift: 1.1 times the largest squared wavenumber, negated. A material tensor that couples the
    // normal with the port's plane makes the problem quadratic in β (see assembleQuadraticPencil).
    double S = 0.0, bound = 0.0;
    {
        fem::DenseMatrix K;
        for (int i = 0; i < mesh->GetNE(); ++i) {
            fem::IsoparametricTransformation T;
            mesh->GetElementTransformation(i, &T);
            fem::IntegrationPoint const& centre = fem::Geometries.GetCenter(mesh->GetElementGeometry(i));
            T.SetIntPoint(&centre);
            double n[3];
            surface_unit_normal(T, n);
            auto measure = [&](char const* what, fem::DenseMatrix const& M) {
                double const t = tensorTilt(M, n);
                if (t > 1e-9 && t > tilt.measure)
                    tilt = TiltedMaterial{what, T.Attribute, {n[0], n[1], n[2]}, t};
            };
            eps.Eval(K, T, centre);
            measure("permittivity", K);
            double const a = std::max({K(0, 0), K(1, 1), K(2, 2)});
            double upper = 0.0, lower = 0.0;
            gershgorin(K, upper, lower);
            conductivity->Eval(K, T, centre);
            measure("conductivity", K);
            nu.Eval(K, T, centre);
            measure("permeability", K);
            double const b = std::min({K(0, 0), K(1, 1), K(2, 2)});
            if (b > 0.0) S = std::max(S, a / b);
            double nuUpper = 0.0, nuLower = 0.0;
            gershgorin(K, nuUpper, nuLower);
            if (nuLower > 0.0)
                bound = std::max(bound, upper / nuLower);
            else if (b > 0.0)
                bound = std::max(bound, upper / b);
        }
        Parallel::AllReduceMax(&S, 1);
        Parallel::AllReduceMax(&bound, 1);
    }
    bool const tilted = tilt.measure > 0.0;
    // A tilted tensor's wavenumbers reach beyond its diagonal: the bound of its eigenvalues sets the scale.
    if (tilted) S = std::max(S, bound);
    double const shift = -1.1 * omega * omega * S;
    // The cross-section's own low-frequency limit: below it the mode solve returns round-off.
    require_full_wave_resolution(who, frequency, *mesh, order, eps, *conductivity, nu);

    // 5. The pencil: A x = λ B x with λ = γ² for tensors with the normal as a principal axis; for a tilted
    // one the quadratic problem in β (γ = jβ) Q(β) x = (A0 + jβ A1 − β² A2) x = 0 as the pencil
    // [A0 jA1; 0 I] (x, βx) = β [0 A2; I 0] (x, βx), solved near the shift +√(1.1 ω² S) beyond the largest
    // β, whose waves travelling along the normal are kept.
    std::unique_ptr<fem::HypreParMatrix> Ar, Ai, Br, Bi;
    if (!tilted) {
        auto K = assemble(*nd, new fem::CurlCurlIntegrator(nuNN));
        auto Meps = assemble(*nd, new fem::VectorFEMassIntegrator(eps));
        auto MX = assemble(*nd, new fem::VectorFEMassIntegrator(lossy));
        auto Mnu = assemble(*nd, new fem::VectorFEMassIntegrator(nuT));
        auto D = assemble(*h1, new fem::DiffusionIntegrator(nuT));
        auto Teps = assemble(*h1, new fem::MassIntegrator(epsNN));
        auto TX = assemble(*h1, new fem::MassIntegrator(lossyNN));
        auto G = assembleMixed(*h1, *nd, new fem::MixedVectorGradientIntegrator(minusNu));
        std::unique_ptr<fem::HypreParMatrix> Gt(G->Transpose());
        *Gt *= -1.0;
        auto zeroND = zeroDiagonal(ndSize);
        auto zeroH1 = zeroDiagonal(h1Size);
        double const w2 = omega * omega;
        std::unique_ptr<fem::HypreParMatrix> Arnd(fem::Add(1.0, *K, -w2, *Meps));
        std::unique_ptr<fem::HypreParMatrix> Arh1(fem::Add(-1.0, *D, w2, *Teps));
        std::unique_ptr<fem::HypreParMatrix> Aind(fem::Add(-w2, *MX, 0.0, *zeroND));
        std::unique_ptr<fem::HypreParMatrix> Aih1(fem::Add(w2, *TX, 0.0, *zeroH1));
        Ar = blocks(Arnd.get(), G.get(), nullptr, Arh1.get());
        Ai = blocks(Aind.get(), nullptr, nullptr, Aih1.get());
        Br = blocks(Mnu.get(), nullptr, Gt.get(), zeroH1.get());
        Bi = blocks(zeroND.get(), nullptr, nullptr, zeroH1.get());
    } else {
        if (nd->GetVSize() != ndSize || h1->GetVSize() != h1Size)
            throw ApplicationException("{}: the port spaces have constrained dofs, which the mode problem of "
                                       "a tilted material does not take.",
                                       who);
        QuadraticPencil const q = assembleQuadraticPencil(*nd, *h1, eps, lossy, nu, omega);
        std::unique_ptr<fem::SparseMatrix> const zero = scaledIdentity(size, 0.0),
                                                 one = scaledIdentity(size, 1.0);
        fem::HypreParMatrix const a0r(*q.A0r), a0i(*q.A0i), a1(*q.A1), a2(*q.A2), z(*zero), I(*one);
        Ar = blocks(&a0r, nullptr, nullptr, &I);
        Ai = blocks(&a0i, &a1, nullptr, &z);
        Br = blocks(&z, &a2, &I, &z);
        Bi = blocks(&z, nullptr, nullptr, &z);
    }

    // 6. Walls: the tangential field and the longitudinal part vanish where the port touches them.
    fem::Array<int> essential;
    if (walls.Size() > 0 && volumeMesh.bdr_attributes.Size() > 0) {
        fem::Array<int> wallMarker(volumeMesh.bdr_attributes.Max());
        wallMarker = 0;
        for (int a : walls)
            if (a >= 1 && a <= wallMarker.Size()) wallMarker[a - 1] = 1;
        fem::Array<int> ndList = portEssentialDofs(volumeSpace, *nd, wallMarker);
        FeSpaceHOne volumeH1(&volumeMesh, order, volumeMesh.Dimension(), 1, fem::BasisType::GaussLobatto,
                             fem::Ordering::byNODES);
        fem::Array<int> h1List = portEssentialDofs(volumeH1, *h1, wallMarker);
        ndList.Sort();
        ndList.Unique();
        h1List.Sort();
        h1List.Unique();
        essential = ndList;
        for (int d : h1List)
            essential.Append(d + ndSize);
    }
    if (essential.Size() > 0) {
        fem::Array<int> eliminated = essential; // and, for a tilted material, the same dofs of βx
        if (tilted)
            for (int d : essential)
                eliminated.Append(d + size);
        Ar->EliminateBC(eliminated, fem::Operator::DIAG_ONE);
        Ai->EliminateBC(eliminated, fem::Operator::DIAG_ZERO);
        Br->EliminateBC(eliminated, fem::Operator::DIAG_ZERO);
        Bi->EliminateBC(eliminated, fem::Operator::DIAG_ZERO);
    }
    if (count + 1 > size - essential.Size() - 1)
        throw ApplicationException("{}: the cross-section has {} free unknowns, too few for {} modes.", who,
                                   size - essential.Size(), count);

    // 7. The eigen solve near the shift, for one pair more than the modes; when the last pairs found are
    // a degenerate set that reaches a wanted mode, the set may go on beyond them, and the solve is
    // repeated for more pairs until it ends (its basis is fixed only as a whole).
    double const normA = std::hypot(normBound(*Ar), normBound(*Ai));
    auto sameBeta = [](cplx a, cplx b) { // neighbours whose |Re β| differ by less than 1 %
        double const previous = std::abs(std::sqrt(-a).real()), current = std::abs(std::sqrt(-b).real());
        return previous > 0.0 && std::abs(previous - current) / previous < 0.01;
    };
    int const most = std::min(count + 1 + 8, size - essential.Size() - 1);
    for (int pairs = count + 1;; pairs = std::min(pairs + 2, most)) {
        std::vector<cplx> values;
        std::vector<fem::ComplexVector> vectors;
        // A tilted material's pencil holds the waves travelling both ways and in β: twice as many pairs
        // and some more are asked for, and the waves travelling along the normal kept.
        int const asked = tilted ? std::min(2 * pairs + 4, 2 * (size - essential.Size()) - 2) : pairs;
        double const solveShift = tilted ? std::sqrt(-shift) : shift;
        if (observer && pairs == count + 1) observer(PortPencil{*Ar, *Ai, *Br, *Bi, solveShift, asked});
        solvePencil(*Ar, *Ai, *Br, *Bi, solveShift, asked, values, vectors);
        if (values.size() < static_cast<std::size_t>(asked) && !values.empty())
            Logger::log(Verbosity::WARNING, "[WaveguidePort] subspace iteration did not fully converge.");

        // λ = γ² of each pair (−β² for a tilted material's β).
        std::vector<cplx> lambdas(values.size());
        for (std::size_t k = 0; k < values.size(); ++k)
            lambdas[k] = tilted ? -values[k] * values[k] : values[k];
        // Fundamental first: by decreasing real part of 1/(λ − σ).
        std::vector<std::size_t> orderOfPairs(values.size());
        std::iota(orderOfPairs.begin(), orderOfPairs.end(), 0);
        std::stable_sort(orderOfPairs.begin(), orderOfPairs.end(), [&](std::size_t a, std::size_t b) {
            return (1.0 / (lambdas[a] - shift)).real() > (1.0 / (lambdas[b] - shift)).real();
        });

        // 8. Accept the pairs that satisfy the pencil.
        eigenpairs.clear();
        std::vector<cplx> ax, bx;
        for (std::size_t k : orderOfPairs) {
            fem::ComplexVector const& x = vectors[k];
            if (tilted && !travelsAlongNormal(values[k])) continue;
            if (!solvesPencil(*Ar, *Ai, *Br, *Bi, values[k], x, normA, ax, bx)) continue;
            if (!tilted) {
                eigenpairs.push_back(
                    PortEigenmode{values[k], x, mesh, nd, h1, omega * omega * S, std::nullopt});
                continue;
            }
            // (e_t, e_z, βe_t, βe_z) → (e_t, u = γ e_z) at λ = −β², β kept as solved.
            fem::ComplexVector mode(size);
            cplx const gamma = cplx(0.0, 1.0) * values[k];
            for (int i = 0; i < size; ++i)
                mode[i] = i < ndSize ? x[i] : gamma * x[i];
            PortEigenmode pair{lambdas[k], mode, mesh, nd, h1, omega * omega * S, values[k]};
            eigenpairs.push_back(std::move(pair));
            if (eigenpairs.size() == static_cast<std::size_t>(pairs)) break;
        }
        if (eigenpairs.size() < static_cast<std::size_t>(count))
            throw ApplicationException("{}: the mode solve asked for {} modes and found {} at {} Hz.", who,
                                       count, eigenpairs.size(), frequency);
        // Where does the run of degenerate neighbours that holds the last pair start?
        std::size_t first = eigenpairs.size() - 1;
        while (first > 0 && sameBeta(eigenpairs[first - 1].eigenvalue, eigenpairs[first].eigenvalue))
            --first;
        bool const open = first + 1 < eigenpairs.size() && first < static_cast<std::size_t>(count) &&
                          eigenpairs.size() == static_cast<std::size_t>(pairs);
        if (!open || pairs >= most) break;
    }

    // 9. Degeneracy between neighbours.
    std::vector<bool> degenerate(eigenpairs.size(), false);
    for (std::size_t k = 1; k < eigenpairs.size(); ++k) {
        double const previous = std::abs(std::sqrt(-eigenpairs[k - 1].eigenvalue).real());
        double const current = std::abs(std::sqrt(-eigenpairs[k].eigenvalue).real());
        if (previous > 0.0 && std::abs(previous - current) / previous < 0.01)
            degenerate[k - 1] = degenerate[k] = true;
    }

    // The polarisation of degenerate pairs: d in the port's plane.
    double d[3], d2[3];
    {
        double n[3], t2[3];
        port_frame_axes(*mesh, n, d, t2);
        if (polarisation) {
            auto const& g = *polarisation;
            double const dn = g[0] * n[0] + g[1] * n[1] + g[2] * n[2];
            double const given = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
            double p[3] = {g[0] - dn * n[0], g[1] - dn * n[1], g[2] - dn * n[2]};
            double const length = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
            if (!std::isfinite(given) || !(length > 1e-6 * given))
                throw ApplicationException(
                    "{}: the polarisation direction ({}, {}, {}) must be finite and not normal to the port "
                    "(normal ({:.6g}, {:.6g}, {:.6g})); give a direction in the port's plane.",
                    who, g[0], g[1], g[2], n[0], n[1], n[2]);
            for (int i = 0; i < 3; ++i)
                d[i] = p[i] / length;
        }
        d2[0] = n[1] * d[2] - n[2] * d[1];
        d2[1] = n[2] * d[0] - n[0] * d[2];
        d2[2] = n[0] * d[1] - n[1] * d[0];
    }
    // Degenerate sets: every run of linked neighbours gets the basis fixed by d.
    fixedPolarisation.assign(eigenpairs.size(), false);
    {
        auto linked = [&](std::size_t k) { // k ≥ 1: pairs k − 1 and k within 1 %
            double const previous = std::abs(std::sqrt(-eigenpairs[k - 1].eigenvalue).real());
            double const current = std::abs(std::sqrt(-eigenpairs[k].eigenvalue).real());
            return previous > 0.0 && std::abs(previous - current) / previous < 0.01;
        };
        std::size_t k = 1;
        while (k < eigenpairs.size()) {
            if (!linked(k)) {
                ++k;
                continue;
            }
            std::size_t end = k; // the run is k − 1 ... end
            while (end + 1 < eigenpairs.size() && linked(end + 1))
                ++end;
            std::vector<PortEigenmode*> group;
            for (std::size_t j = k - 1; j <= end; ++j)
                group.push_back(&eigenpairs[j]);
            // A run that reaches the last pair solved may go on beyond it: its basis is fixed only when
            // the solve saw it end (see the solve above, which asks for more pairs in that case).
            bool const whole = end + 1 < eigenpairs.size();
            if (whole && fixDegenerateBasis(group, *nd, d, d2))
                for (std::size_t j = k - 1; j <= end; ++j)
                    fixedPolarisation[j] = true;
            k = end + 1;
        }
    }

    // 10. The modes. A mode whose λ is round-off of the pencil sits at its cut-off as far as the solve can
    // tell: its β (and with it its wave impedance, its unit-power field and the sign of the power it
    // carries) is undetermined, on both sides of the cut-off alike.
    for (int k = 0; k < count; ++k) {
        cplx const lambda = eigenpairs[static_cast<std::size_t>(k)].eigenvalue;
        double const scale = omega * omega * S;
        if (scale > 0.0 && std::abs(lambda) <= portEigenvalueRoundOff * scale) {
            // For a uniform fill λ = k_c² − k², so the cut-off lies near f·√(1 + λ/k²).
            double const cutOff = frequency * std::sqrt(std::max(0.0, 1.0 + lambda.real() / scale));
            throw ApplicationException(
                "{}: mode {} is at its cut-off at {:.9g} Hz (beta^2 = {:.3g}{:+.3g}i rad^2/m^2, within "
                "{:g} of the largest wavenumber squared {:.6g} rad^2/m^2 of the cross-section, the accuracy "
                "of the mode solve): whether it propagates cannot be told. Move the frequency by more than "
                "{:.3g} Hz from the cut-off near {:.9g} Hz.",
                who, k, frequency, -lambda.real(), -lambda.imag(), portEigenvalueRoundOff, scale,
                portEigenvalueRoundOff * frequency, cutOff);
        }
        auto mode =
            std::make_shared<HybridPortMode>(eigenpairs[static_cast<std::size_t>(k)],
                                             degenerate[static_cast<std::size_t>(k)], omega, reluctivity);
        cplx const beta = mode->getPropagationConstant();
        // Round-off next to a real β prints as +0.
        double const imaginary = std::abs(beta.imag()) < 5e-7 ? 0.0 : beta.imag();
        Logger::log(Verbosity::INFO, "[WaveguidePort] mode {}: beta={:.6f}{:+.6f}i{}", k, beta.real(),
                    imaginary, mode->isDegenerate() ? " (degenerate)" : "");
        modes.push_back(std::move(mode));
    }

    // 11. A tilted material: the waves travelling against the normal (into the domain at an input port) are
    // no mirror images of those along it; they are solved near the opposite shift, in the same order.
    if (tilted) {
        std::vector<cplx> values;
        std::vector<fem::ComplexVector> vectors;
        double const solveShift = -std::sqrt(-shift);
        int const asked = std::min(2 * count + 4, 2 * (size - essential.Size()) - 2);
        solvePencil(*Ar, *Ai, *Br, *Bi, solveShift, asked, values, vectors);
        std::vector<std::size_t> orderOfPairs(values.size());
        std::iota(orderOfPairs.begin(), orderOfPairs.end(), 0);
        auto key = [&](std::size_t k) { return (1.0 / (-values[k] * values[k] - shift)).real(); };
        std::stable_sort(orderOfPairs.begin(), orderOfPairs.end(),
                         [&](std::size_t a, std::size_t b) { return key(a) > key(b); });
        std::vector<cplx> ax, bx;
        for (std::size_t k : orderOfPairs) {
            if (backwardModes.size() == static_cast<std::size_t>(count)) break;
            fem::ComplexVector const& x = vectors[k];
            if (travelsAlongNormal(values[k])) continue;
            if (!solvesPencil(*Ar, *Ai, *Br, *Bi, values[k], x, normA, ax, bx)) continue;
            fem::ComplexVector mode(size);
            cplx const gamma = cplx(0.0, 1.0) * values[k];
            for (int i = 0; i < size; ++i)
                mode[i] = i < ndSize ? x[i] : gamma * x[i];
            std::size_t const index = backwardModes.size();
            PortEigenmode pair{-values[k] * values[k], mode, mesh, nd, h1, omega * omega * S, values[k]};
            backwardPairs.push_back(pair);
            backwardModes.push_back(std::make_shared<HybridPortMode>(backwardPairs.back(), degenerate[index],
                                                                     omega, reluctivity));
        }
        if (backwardModes.size() < static_cast<std::size_t>(count))
            throw ApplicationException(
                "{}: the mode solve found {} of the {} modes travelling against the port "
                "normal at {} Hz.",
                who, backwardModes.size(), count, frequency);
        for (std::size_t k = 0; k < backwardModes.size(); ++k) {
            cplx const b = backwardModes[k]->getPropagationConstant(), f = modes[k]->getPropagationConstant();
            // A reciprocal medium's waves travel both ways with opposite β.
            if (!(std::abs(b + f) <= 1e-3 * std::abs(f)))
                throw ApplicationException(
                    "{}: mode {} travels along the port normal with beta = {:.6g}{:+.6g}i rad/m and against "
                    "it "
                    "with {:.6g}{:+.6g}i rad/m at {} Hz, not its opposite: the material tensors must be "
                    "symmetric (reciprocal).",
                    who, k, f.real(), f.imag(), b.real(), b.imag(), frequency);
        }
    }
}

std::shared_ptr<HybridPortMode> WaveguidePort::getIncomingMode(int k) const {
    if (backwardModes.empty()) return getMode(k);
    return backwardModes[static_cast<std::size_t>(k)];
}

void WaveguidePort::refuseTiltedMaterial(std::string const& who, std::string const& what) const {
    if (!(tilt.measure > 0.0)) return;
    throw ApplicationException(
        "{}: the {} of the material behind the port (element attribute {}) couples the port's normal "
        "({:.6g}, {:.6g}, {:.6g}) with its plane (|M n - (n.M n) n| = {:.3g} of the tensor's largest entry): "
        "{}. "
        "Give the port a lead of a material with the normal as a principal axis (isotropic, or anisotropic "
        "in "
        "the port's plane), or turn the port normal to a principal axis.",
        who, tilt.property, tilt.attribute, tilt.normal[0], tilt.normal[1], tilt.normal[2], tilt.measure,
        what);
}

std::size_t WaveguidePort::eigenSolveCount() {
    return PencilCache::instance().solveCount();
}

} // namespace ostrel::Electromagnetics::Common
