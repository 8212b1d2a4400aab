/*
 * Integrates the energy of a curl field over the mesh and, in the second function, its distance
 * from a smoothed copy of itself. Elements are worked on in parallel; each thread's scratch state
 * carries its own weight table, the mapped points and the buffers that the helpers fill for one
 * another. For an element the points are set and mapped first, then the curls are evaluated, then
 * the weights are read point by point. The recovery runs in three passes that must keep their
 * order: parallel interpolation, serial averaging per region, parallel integration. Parallel loop
 * bodies write only their own element's slots.
 */
#include "Models/Refinement/RegionCurlRecovery.hpp"

#include "Core/Coefficients/ElementBatch.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Machine/Threads.hpp"

#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

namespace ostrel::Refinement {

namespace {

// Attributes count from 1 and table entries from 0, so attribute 3 reads entry 2. An attribute
// outside the table, or an empty entry, gives null, which callers take as no weight. The const is
// cast away because evaluating a coefficient is a non-const call.
fem::MatrixCoefficient* regionWeightOf(WeightTable const& table, int attribute) {
    if (attribute < 1 || attribute > static_cast<int>(table.size())) return nullptr;
    return const_cast<fem::MatrixCoefficient*>(table[static_cast<std::size_t>(attribute - 1)].get());
}

/// x·(N x) for 3-vectors, or x·x without N.
double regionEnergyDensity(fem::DenseMatrix const* N, double const* x) {
    double sum = 0.0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            sum += x[i] * (N ? (*N)(i, j) : (i == j ? 1.0 : 0.0)) * x[j];
    return sum;
}

/// The scratch state of one thread of the element loops.
struct RegionScratch {
    explicit RegionScratch(WeightTable weights) : table(std::move(weights)) {}
    // Owned per scratch, because evaluation is non-const and two threads must not run it on one
    // coefficient object.
    WeightTable table;
    fem::IsoparametricTransformation transformation;
    fem::DenseMatrix nu = fem::DenseMatrix(3, 3);
    fem::Vector curl = fem::Vector(3);
    fem::Vector shape;
    fem::Vector local;
    fem::Array<int> dofs;
    fem::DofTransformation dofTransformation;
    ElementPoints points;
    std::vector<double> curls;
    // The recovery element's shapes at the points of the last rule (nodes of a point together).
    fem::FiniteElement const* shapeElement = nullptr;
    // Together with shapeElement the key of the cached shapes. Both are compared by address, so
    // the cache is valid only while those objects live.
    fem::IntegrationRule const* shapeRule = nullptr;
    std::vector<double> shapes;
};

/// B_h = curl a at every point of the scratch's mapped element (3 per point).
void regionCurls(fem::GridFunction const& a, RegionScratch& s) {
    int const points = s.points.size();
    s.curls.resize(static_cast<std::size_t>(3 * points));
    if (FastFieldEvaluation::curls(a, s.points, s.curls.data())) return;
    fem::IsoparametricTransformation& T = s.points.transformation();
    for (int q = 0; q < points; ++q) {
        // The transformation's Jacobian depends on the current point, so the point is set before
        // the curl is evaluated.
        T.SetIntPoint(&s.points.rule().IntPoint(q));
        FastFieldEvaluation::curl_or_mfem(a, T, s.curl);
        for (int r = 0; r < 3; ++r)
            s.curls[static_cast<std::size_t>(3 * q + r)] = s.curl(r);
    }
}

/// The shapes of fe at the points of rule, kept while the element and the rule stay the same.
double const* regionShapes(RegionScratch& s, fem::FiniteElement const& fe, fem::IntegrationRule const& rule) {
    int const nd = fe.GetDof();
    if (s.shapeElement != &fe || s.shapeRule != &rule) {
        s.shapes.resize(static_cast<std::size_t>(nd * rule.GetNPoints()));
        s.shape.SetSize(nd);
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fe.CalcShape(rule.IntPoint(q), s.shape);
            // Point q starts at q · nd: with 10 nodes, point 2 fills entries 20 to 29. The
            // integration loop relies on this layout.
            std::copy(s.shape.GetData(), s.shape.GetData() + nd, s.shapes.begin() + q * nd);
        }
        s.shapeElement = &fe;
        s.shapeRule = &rule;
    }
    return s.shapes.data();
}

/// The weight at point q of the scratch's mapped element (evaluated at the first point only for an
/// engine constant on the element), or null without a weight.
fem::DenseMatrix const* regionWeightAt(RegionScratch& s, fem::MatrixCoefficient* nu, bool constant, int q) {
    if (!nu) return nullptr;
    // Relies on the caller running q upwards from 0 for each element. Starting elsewhere with a
    // constant weight would return the matrix left by the previous element.
    if (!constant || q == 0) {
        fem::IntegrationPoint const& ip = s.points.rule().IntPoint(q);
        s.points.transformation().SetIntPoint(&ip);
        nu->Eval(s.nu, s.points.transformation(), ip);
    }
    return &s.nu;
}

} // namespace

double curlEnergyNormSquared(fem::GridFunction const& a, WeightTableFactory const& makeTable,
                             Unweighted unweighted) {
    fem::Mesh const& mesh = *a.FESpace()->GetMesh();
    int const order = a.FESpace()->GetMaxElementOrder();
    std::vector<double> energy(static_cast<std::size_t>(mesh.GetNE()), 0.0);
    Threads::blocked_for(
        mesh.GetNE(), [&] { return RegionScratch(makeTable()); },
        [&](RegionScratch& s, std::int64_t i) {
            int const e = static_cast<int>(i);
            fem::MatrixCoefficient* nu = regionWeightOf(s.table, mesh.GetAttribute(e));
            if (!nu && unweighted == Unweighted::Skip) return;
            fem::IntegrationRule const& rule = fem::IntRules.Get(mesh.GetElementGeometry(e), 2 * order + 2);
            s.points.set(mesh, e);
            s.points.map(rule);
            regionCurls(a, s);
            // Order 0 marks a weight that does not vary within the element, so it is evaluated
            // once per element instead of once per point.
            bool const constant = nu && coefficientOrderOf(*nu) == 0;
            double sum = 0.0;
            for (int q = 0; q < rule.GetNPoints(); ++q) {
                fem::IntegrationPoint const& ip = rule.IntPoint(q);
                fem::DenseMatrix const* N = regionWeightAt(s, nu, constant, q);
                sum += ip.weight * s.points.weight(q) * regionEnergyDensity(N, s.curls.data() + 3 * q);
            }
            energy[static_cast<std::size_t>(e)] = sum;
        });
    double total = 0.0;
    for (double value : energy)
        total += value;
    return total;
}

RecoverySums recoverCurlByRegion(fem::GridFunction const& a, int attributes,
                                 WeightTableFactory const& makeTable, Unweighted unweighted) {
    fem::FiniteElementSpace const& space = *a.FESpace();
    fem::Mesh& mesh = *space.GetMesh();
    int const dim = mesh.Dimension();
    int const order = space.GetMaxElementOrder();
    int const n = attributes;

    // B_h interpolated element by element into the continuous vector space of the same order: the curl
    // at the element's nodes (all gathered at once), else the element's own projection.
    fem::H1_FECollection collection(order, dim, fem::BasisType::GaussLobatto);
    // Ordering by nodes keeps a component's values together, so in an element component c of node
    // k sits at k + c · nd; the loops below index that way.
    fem::FiniteElementSpace recovery(&mesh, &collection, dim, fem::Ordering::byNODES);
    int const ne = mesh.GetNE();
    // Dofs and values are kept per element because neighbours share nodes: adding into shared
    // vectors from the parallel loop would race.
    std::vector<fem::Array<int>> localDofs(static_cast<std::size_t>(ne));
    std::vector<fem::Vector> localValues(static_cast<std::size_t>(ne));
    Threads::blocked_for(
        ne, [&] { return RegionScratch(WeightTable{}); },
        [&](RegionScratch& s, std::int64_t i) {
            int const e = static_cast<int>(i);
            fem::Array<int>& dofs = localDofs[static_cast<std::size_t>(e)];
            fem::Vector& values = localValues[static_cast<std::size_t>(e)];
            recovery.GetElementVDofs(e, dofs, s.dofTransformation);
            values.SetSize(dofs.Size());
            fem::FiniteElement const& fe = *recovery.GetFE(e);
            int const nd = fe.GetDof();
            s.points.set(mesh, e);
            // Mapping the element's own nodes as the points makes the curl there the nodal
            // coefficients directly, without a linear solve.
            s.points.map(fe.GetNodes());
            s.curls.resize(3 * static_cast<std::size_t>(nd));
            if (dim == 3 && values.Size() == 3 * nd &&
                FastFieldEvaluation::curls(a, s.points, s.curls.data())) {
                // Reorders from points to components: with nd = 10, node 4 and component 2 move
                // from curls[14] to values(24).
                for (int k = 0; k < nd; ++k)
                    for (int c = 0; c < 3; ++c)
                        values(k + c * nd) = s.curls[static_cast<std::size_t>(3 * k + c)];
            } else {
                FastCurlGridFunctionCoefficient curl(&a);
                fe.Project(curl, s.points.transformation(), values);
            }
            // Brings the values from the element's local orientation to the shared one, so that
            // neighbours add like quantities in the averaging.
            if (!s.dofTransformation.IsIdentity()) s.dofTransformation.TransformPrimal(values);
        });
    // The average of the element values at every node, region by region.
    std::vector<fem::Vector> recovered(static_cast<std::size_t>(n));
    // One counter per region and dof, so a node on a region border is averaged in each region with
    // that region's elements alone.
    std::vector<std::vector<int>> counts(static_cast<std::size_t>(n));
    for (int e = 0; e < mesh.GetNE(); ++e) {
        int const attribute = mesh.GetAttribute(e);
        if (attribute < 1 || attribute > n) continue;
        auto const r = static_cast<std::size_t>(attribute - 1);
        // Allocated at the region's first element; a region without elements stays at size 0 and
        // is passed over by the division loop.
        if (recovered[r].Size() == 0) {
            recovered[r].SetSize(recovery.GetVSize());
            recovered[r] = 0.0;
            counts[r].assign(static_cast<std::size_t>(recovery.GetVSize()), 0);
        }
        fem::Array<int> const& dofs = localDofs[static_cast<std::size_t>(e)];
        fem::Vector const& values = localValues[static_cast<std::size_t>(e)];
        for (int k = 0; k < dofs.Size(); ++k) {
            // A negative index encodes a dof with reversed sign: −5 stands for dof 4, and the
            // value is added negated.
            int const d = dofs[k] >= 0 ? dofs[k] : -1 - dofs[k];
            recovered[r](d) += dofs[k] >= 0 ? values(k) : -values(k);
            ++counts[r][static_cast<std::size_t>(d)];
        }
    }
    // An allocated region vector spans the whole space, so dofs the region does not touch have
    // count 0 and must not be divided. Two elements giving 2 and 4 at a node yield 3.
    for (std::size_t r = 0; r < recovered.size(); ++r)
        for (int d = 0; d < recovered[r].Size(); ++d)
            if (counts[r][static_cast<std::size_t>(d)] > 0)
                recovered[r](d) /= counts[r][static_cast<std::size_t>(d)];

    // ∫ (B* − B_h)·ν(B* − B_h) and ∫ B_h·ν B_h per element, summed in element order.
    std::vector<double> errors(static_cast<std::size_t>(mesh.GetNE()), 0.0);
    std::vector<double> norms(errors.size(), 0.0);
    Threads::blocked_for(
        mesh.GetNE(), [&] { return RegionScratch(makeTable()); },
        [&](RegionScratch& s, std::int64_t i) {
            int const e = static_cast<int>(i);
            int const attribute = mesh.GetAttribute(e);
            fem::MatrixCoefficient* nu = regionWeightOf(s.table, attribute);
            if (!nu && unweighted == Unweighted::Skip) return;
            // An attribute within range has a filled vector, because the averaging pass allocated
            // it on meeting this very element at the latest.
            fem::Vector const* field = (attribute >= 1 && attribute <= n)
                                           ? &recovered[static_cast<std::size_t>(attribute - 1)]
                                           : nullptr;
            fem::FiniteElement const* fe = recovery.GetFE(e);
            int const nd = fe->GetDof();
            if (field) {
                recovery.GetElementVDofs(e, s.dofs, s.dofTransformation);
                s.local.SetSize(s.dofs.Size());
                // Reads the averages back with the same sign rule as the averaging; the inverse
                // transformation then returns them to the element's local orientation, which the
                // shapes expect.
                for (int k = 0; k < s.dofs.Size(); ++k) {
                    int const d = s.dofs[k] >= 0 ? s.dofs[k] : -1 - s.dofs[k];
                    s.local(k) = s.dofs[k] >= 0 ? (*field)(d) : -(*field)(d);
                }
                if (!s.dofTransformation.IsIdentity()) s.dofTransformation.InvTransformPrimal(s.local);
            }
            fem::IntegrationRule const& rule = fem::IntRules.Get(mesh.GetElementGeometry(e), 2 * order + 2);
            s.points.set(mesh, e);
            s.points.map(rule);
            regionCurls(a, s);
            double const* shapes = field ? regionShapes(s, *fe, rule) : nullptr;
            bool const constant = nu && coefficientOrderOf(*nu) == 0;
            double error = 0.0, norm = 0.0;
            for (int q = 0; q < rule.GetNPoints(); ++q) {
                fem::IntegrationPoint const& ip = rule.IntPoint(q);
                double const* curl = s.curls.data() + 3 * q;
                // Stays zero for an element that is not recovered, which then adds to the norm but
                // not to the error.
                double d[3] = {0.0, 0.0, 0.0};
                if (field) {
                    double const* shape = shapes + static_cast<std::size_t>(q) * static_cast<std::size_t>(nd);
                    for (int c = 0; c < 3; ++c) {
                        double value = 0.0;
                        if (c < dim)
                            for (int k = 0; k < nd; ++k)
                                value += shape[k] * s.local(k + c * nd);
                        d[c] = value - curl[c];
                    }
                }
                fem::DenseMatrix const* N = regionWeightAt(s, nu, constant, q);
                double const w = ip.weight * s.points.weight(q);
                error += w * regionEnergyDensity(N, d);
                norm += w * regionEnergyDensity(N, curl);
            }
            errors[static_cast<std::size_t>(e)] = error;
            norms[static_cast<std::size_t>(e)] = norm;
        });
    RecoverySums sums;
    for (std::size_t e = 0; e < errors.size(); ++e) {
        sums.error += errors[e];
        sums.norm += norms[e];
    }
    return sums;
}

} // namespace ostrel::Refinement
