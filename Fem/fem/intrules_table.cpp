// The integration-rule tables: rule construction per geometry and the lock-free lookup.
#include "Fem/fem/intrules.hpp"

#include "Fem/fem/geom.hpp"
#include "Fem/fem/quadrature1d.hpp"
#include "Fem/general/error.hpp"

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

namespace fem {

// Orders are grouped in chunks of growing size: chunk c holds orders [2^c − 1, 2^(c+1) − 1), so that a
// table covers every int order without ever moving a published slot.
struct IntegrationRules::Slots {
    // Two atomic levels: the outer pointer publishes a chunk of slots, the inner one publishes a
    // finished rule. A null at either level means not built yet. The mutex is taken by writers
    // alone, so a lookup that finds its rule takes no lock.
    std::atomic<std::atomic<IntegrationRule*>*> chunk[Geometry::NumGeom][NumChunks];
    std::mutex lock;
};

namespace {

// Adding 1 makes the chunk number the position of the highest set bit and k the remainder below
// it. Order 5 gives v = 6, so c = 2 and k = 6 − 4 = 2, the third slot of the chunk for orders 3 to
// 6. The order must not be negative: −1 would give v = 0, for which __builtin_clz is undefined.
void ChunkOf(int order, int& c, int& k) {
    const unsigned v = static_cast<unsigned>(order) + 1u;
    c = 31 - __builtin_clz(v);
    k = static_cast<int>(v - (1u << c));
}

// Both choices integrate degree 2·(order / 2) + 1 exactly, which is at least the order.
// Gauss–Lobatto needs one point more because n of its points reach degree 2n − 3 against 2n − 1
// for Gauss–Legendre: order 4 takes 4 Lobatto or 3 Legendre points, and both reach degree 5.
void Line(int type, int order, std::vector<double>& x, std::vector<double>& w) {
    if (type == Quadrature1D::GaussLobatto)
        quadrature::GaussLobatto(order / 2 + 2, x, w);
    else
        quadrature::GaussLegendre(order / 2 + 1, x, w);
}

// Unused directions run a single pass with coordinate 0 and weight factor 1, so the same loops
// serve dimensions 1 to 3. x runs fastest: point (i, j, k) has number i + n·(j + n·k). The caller
// owns the result.
IntegrationRule* TensorRule(int dim, const std::vector<double>& x, const std::vector<double>& w) {
    const int n = static_cast<int>(x.size());
    const int np = dim == 1 ? n : dim == 2 ? n * n : n * n * n;
    auto* ir = new IntegrationRule(np);
    int p = 0;
    for (int k = 0; k < (dim > 2 ? n : 1); ++k)
        for (int j = 0; j < (dim > 1 ? n : 1); ++j)
            for (int i = 0; i < n; ++i, ++p) {
                IntegrationPoint& ip = ir->IntPoint(p);
                ip.x = x[i];
                ip.y = dim > 1 ? x[j] : 0.0;
                ip.z = dim > 2 ? x[k] : 0.0;
                ip.weight = w[i] * (dim > 1 ? w[j] : 1.0) * (dim > 2 ? w[k] : 1.0);
            }
    return ir;
}

// Collapsed rule on the triangle: x = ξ (weight (1 − ξ)), y = (1 − ξ)·η.
IntegrationRule* CollapsedTriangle(int order) {
    const int n = order / 2 + 1;
    std::vector<double> xj, wj, xg, wg;
    quadrature::GaussJacobi(n, 1, xj, wj);
    quadrature::GaussLegendre(n, xg, wg);
    auto* ir = new IntegrationRule(n * n);
    int p = 0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j, ++p) {
            IntegrationPoint& ip = ir->IntPoint(p);
            ip.x = xj[i];
            ip.y = (1.0 - xj[i]) * xg[j];
            ip.z = 0.0;
            // The Jacobian factor 1 − ξ is already contained in the Gauss–Jacobi weights, so
            // multiplying it in here would count it twice. A polynomial of total degree p in x and
            // y has at most degree p in ξ and in η, hence n points per direction are enough.
            ip.weight = wj[i] * wg[j];
        }
    return ir;
}

// Collapsed rule on the tetrahedron: x = ξ, y = (1 − ξ)η, z = (1 − ξ)(1 − η)ζ, Jacobian (1 − ξ)²(1 − η).
IntegrationRule* CollapsedTetrahedron(int order) {
    const int n = order / 2 + 1;
    std::vector<double> x2, w2, x1, w1, x0, w0;
    quadrature::GaussJacobi(n, 2, x2, w2);
    quadrature::GaussJacobi(n, 1, x1, w1);
    quadrature::GaussLegendre(n, x0, w0);
    auto* ir = new IntegrationRule(n * n * n);
    int p = 0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            for (int k = 0; k < n; ++k, ++p) {
                IntegrationPoint& ip = ir->IntPoint(p);
                ip.x = x2[i];
                ip.y = (1.0 - x2[i]) * x1[j];
                // The factors shrink the unit cube onto the tetrahedron: ξ = η = ζ = 0.5 lands at
                // (0.5, 0.25, 0.125). The two Gauss–Jacobi rules carry (1 − ξ)² and 1 − η, which
                // leaves the weight a plain product.
                ip.z = (1.0 - x2[i]) * (1.0 - x1[j]) * x0[k];
                ip.weight = w2[i] * w1[j] * w0[k];
            }
    return ir;
}

// Serves orders up to 2: the centroid is exact for degree 1, the three points for degree 2. The
// weights add up to the reference area 1/2. A higher order would silently get the three-point
// rule, so callers switch to the collapsed rule above 2.
IntegrationRule* SymmetricTriangle(int order) {
    if (order <= 1) {
        auto* ir = new IntegrationRule(1);
        ir->IntPoint(0).Set(1.0 / 3.0, 1.0 / 3.0, 0.0, 0.5);
        return ir;
    }
    auto* ir = new IntegrationRule(3);
    const double a = 1.0 / 6.0, b = 2.0 / 3.0;
    ir->IntPoint(0).Set(a, a, 0.0, 1.0 / 6.0);
    ir->IntPoint(1).Set(b, a, 0.0, 1.0 / 6.0);
    ir->IntPoint(2).Set(a, b, 0.0, 1.0 / 6.0);
    return ir;
}

IntegrationRule* SymmetricTetrahedron(int order) {
    if (order <= 1) {
        auto* ir = new IntegrationRule(1);
        ir->IntPoint(0).Set(0.25, 0.25, 0.25, 1.0 / 6.0);
        return ir;
    }
    auto* ir = new IntegrationRule(4);
    // The barycentric coordinates of each point are three times a ≈ 0.1382 and once b ≈ 0.5854,
    // with 3a + b = 1. The four equal weights add up to the reference volume 1/6, and the rule is
    // exact for degree 2.
    const double a = (5.0 - std::sqrt(5.0)) / 20.0, b = (5.0 + 3.0 * std::sqrt(5.0)) / 20.0;
    ir->IntPoint(0).Set(a, a, a, 1.0 / 24.0);
    ir->IntPoint(1).Set(b, a, a, 1.0 / 24.0);
    ir->IntPoint(2).Set(a, b, a, 1.0 / 24.0);
    ir->IntPoint(3).Set(a, a, b, 1.0 / 24.0);
    return ir;
}

} // namespace

IntegrationRules::IntegrationRules(int refined, int type) : quad_type_(Quadrature1D::CheckOpen(type)) {
    FEM_VERIFY(refined == 0, "refined integration rules are not supported (refined = " << refined << ")");
    slots_ = new Slots;
    // The slots must be null before the first lookup, since null is what marks a chunk as absent.
    // Relaxed stores do here because no other thread can reach the object during construction.
    for (auto& g : slots_->chunk)
        for (auto& c : g)
            c.store(nullptr, std::memory_order_relaxed);
}

// References handed out by Get end here, and no thread may still be in Get. Chunk c has 2^c slots,
// the same count Get allocates; deleting a slot that was never filled is a harmless delete of
// null.
IntegrationRules::~IntegrationRules() {
    for (int g = 0; g < Geometry::NumGeom; ++g)
        for (int c = 0; c < NumChunks; ++c) {
            std::atomic<IntegrationRule*>* chunk = slots_->chunk[g][c].load(std::memory_order_acquire);
            if (!chunk) continue;
            for (int k = 0; k < (1 << c); ++k)
                delete chunk[k].load(std::memory_order_acquire);
            delete[] chunk;
        }
    delete slots_;
}

IntegrationRule* IntegrationRules::Build(int g, int order) const {
    // An upper estimate that uses the larger Lobatto count for every geometry, computed in double
    // so that the cube cannot overflow an int before the check. In three dimensions order 733
    // gives 368³ ≈ 4.98e7 points and passes, while order 734 is refused.
    const double n1 = order / 2 + 2;
    const double npts = std::pow(n1, Geometry::Dimension[g]);
    FEM_VERIFY(npts <= 5e7, "an integration rule of order " << order << " on a " << Geometry::Name[g]
                                                            << " would need about " << npts << " points");
    std::vector<double> x, w;
    IntegrationRule* ir = nullptr;
    switch (g) {
    case Geometry::POINT:
        ir = new IntegrationRule(1);
        ir->IntPoint(0).weight = 1.0;
        break;
    case Geometry::SEGMENT:
    case Geometry::SQUARE:
    case Geometry::CUBE:
        Line(quad_type_, order, x, w);
        ir = TensorRule(Geometry::Dimension[g], x, w);
        break;
    case Geometry::TRIANGLE:
        ir = order <= 2 ? SymmetricTriangle(order) : CollapsedTriangle(order);
        break;
    case Geometry::TETRAHEDRON:
        ir = order <= 2 ? SymmetricTetrahedron(order) : CollapsedTetrahedron(order);
        break;
    case Geometry::PRISM: {
        std::unique_ptr<IntegrationRule> tri(order <= 2 ? SymmetricTriangle(order)
                                                        : CollapsedTriangle(order));
        // The prism is the triangle rule times a Gauss–Legendre line, whatever quad_type_ says;
        // that setting affects segments, squares and cubes. Triangle points run fastest, so order
        // 2 gives 3 · 2 = 6 points with 0 to 2 on the first layer. The unique_ptr frees the
        // triangle rule after its points are copied.
        quadrature::GaussLegendre(order / 2 + 1, x, w);
        const int nt = tri->GetNPoints(), ns = static_cast<int>(x.size());
        ir = new IntegrationRule(nt * ns);
        for (int k = 0; k < ns; ++k)
            for (int i = 0; i < nt; ++i) {
                const IntegrationPoint& t = tri->IntPoint(i);
                ir->IntPoint(i + nt * k).Set(t.x, t.y, x[k], t.weight * w[k]);
            }
        break;
    }
    default:
        FEM_ABORT("no integration rules for geometry " << g << " (pyramids are not supported)");
    }
    for (int i = 0; i < ir->GetNPoints(); ++i)
        ir->IntPoint(i).index = i;
    // Records the requested order, not the degree reached. Orders 4 and 5 therefore become two
    // separate rules on a segment although their points agree.
    ir->SetOrder(order);
    return ir;
}

// Looks without the lock first, then repeats both lookups under it, because another thread may
// have built the chunk or the rule in between. A published slot is never replaced, so the returned
// reference stays valid until the table is destroyed. Negative orders count as 0.
const IntegrationRule& IntegrationRules::Get(int g, int order) {
    FEM_VERIFY(g >= 0 && g < Geometry::NumGeom && g != Geometry::PYRAMID,
               "integration rule requested for geometry " << g << ", expected 0 … 6");
    if (order < 0) order = 0;
    int c, k;
    ChunkOf(order, c, k);
    std::atomic<IntegrationRule*>* chunk = slots_->chunk[g][c].load(std::memory_order_acquire);
    if (chunk) {
        IntegrationRule* ir = chunk[k].load(std::memory_order_acquire);
        if (ir) return *ir;
    }
    std::lock_guard<std::mutex> guard(slots_->lock);
    chunk = slots_->chunk[g][c].load(std::memory_order_acquire);
    if (!chunk) {
        chunk = new std::atomic<IntegrationRule*>[static_cast<size_t>(1) << c];
        for (int i = 0; i < (1 << c); ++i)
            chunk[i].store(nullptr, std::memory_order_relaxed);
        // The release store comes after the slots are nulled and pairs with the acquire load
        // above, so a thread that sees the chunk also sees its null entries.
        slots_->chunk[g][c].store(chunk, std::memory_order_release);
    }
    IntegrationRule* ir = chunk[k].load(std::memory_order_acquire);
    if (!ir) {
        // Build completes the rule, including point indices and order, before the release store
        // makes it visible to readers without the lock. Holding the lock meanwhile ensures that a
        // rule is built once; threads asking for rules that exist already are not held up.
        ir = Build(g, order);
        chunk[k].store(ir, std::memory_order_release);
    }
    return *ir;
}

IntegrationRules IntRules(0, Quadrature1D::GaussLegendre);

} // namespace fem
