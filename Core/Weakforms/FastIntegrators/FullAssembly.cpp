// Full assembly of bilinear form specifications: forms that agree in kind, coefficient rank, side
// products and quadrature degrees are summed into one operator per slice, each chunk assembles its
// operators' COO values on its own context, and one COO-to-CSR map per space turns the gathered
// values into the matrix. The Newton-residual and auxiliary side products reuse the COO values.
#include "Core/Machine/Threads.hpp"
#include "Core/Weakforms/FastIntegrators/Assemble.hpp"
#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/Coefficient.hpp"
#include "Core/Weakforms/FastIntegrators/Facade.hpp"
#include "Core/Weakforms/FastIntegrators/Kernels.hpp"
#include "Core/Weakforms/FastIntegrators/Operator.hpp"

#include "Fem/fem/fe_base.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <omp.h>

#include <algorithm>
#include <cstring>

namespace ostrel::Core::WeakForms::FastIntegrators {

namespace {

struct GroupKey {
    CeedOperatorKind kind;
    int rank;
    bool newtonResidual;
    bool auxSource;
    std::vector<int> degrees;
    bool operator==(const GroupKey&) const = default;
};

int exactlyOne(const CeedFormSpec& s) {
    return int(s.scalar != nullptr) + int(s.vector != nullptr) + int(s.matrix != nullptr);
}

// y += A x for the COO entries (rows, cols, vals).
void addCooProduct(const std::vector<int>& rows, const std::vector<int>& cols,
                   const std::vector<double>& vals, const fem::Vector& x, fem::Vector& y) {
    for (std::size_t k = 0; k < vals.size(); ++k)
        y(rows[k]) += vals[k] * x(cols[k]);
}

} // namespace

std::unique_ptr<fem::SparseMatrix> assembleCeedForms(fem::FiniteElementSpace& space, const TimeStamp& stamp,
                                                     const std::vector<CeedFormSpec>& specs,
                                                     const fem::Vector& x1, fem::Vector& y1,
                                                     const fem::Vector& x2, fem::Vector& y2) {
    requireInitialized("assembleCeedForms");
    // Every slice is reached through quadViewForDegree: the base rule's data only where a form uses it.
    HcurlAssemblyCache& cache = getOrBuildCache(space, stamp, BaseGeometry::OnRequest);
    const int vsize = cache.vsize;
    y1.SetSize(vsize);
    y1 = 0.0;
    y2.SetSize(vsize);
    y2 = 0.0;
    if (specs.empty()) {
        auto empty = std::make_unique<fem::SparseMatrix>(vsize, vsize);
        empty->Finalize(1);
        return empty;
    }
    for (const auto& s : specs)
        FEM_VERIFY(
            exactlyOne(s) == 1,
            "assembleCeedForms: each form must carry exactly one of scalar / vector / matrix coefficient.");
    for (const auto& s : specs) {
        FEM_VERIFY(!s.newtonResidual || x1.Size() >= vsize, "assembleCeedForms: form '"
                                                                << s.name << "' needs x1 of at least "
                                                                << vsize << " values, got " << x1.Size());
        FEM_VERIFY(!s.auxSource || x2.Size() >= vsize, "assembleCeedForms: form '"
                                                           << s.name << "' needs x2 of at least " << vsize
                                                           << " values, got " << x2.Size());
    }

    fem::Mesh& mesh = *space.GetMesh();
    const std::vector<int> w = geometryWeightOrders(cache, mesh);
    const std::size_t G = cache.groupElements.size();

    // One degree per group, the largest that any form of the same kind, rank and flags asks for, so
    // that every form that may share a summed group integrates on the same rule.
    std::vector<QpCoefficient> qps(specs.size());
    for (std::size_t j = 0; j < specs.size(); ++j) {
        const CeedFormSpec& sj = specs[j];
        QpCoefficient& q = qps[j];
        q.scalar = sj.scalar;
        q.vector = sj.vector;
        q.matrix = sj.matrix;
        q.marker = sj.marker;
        q.constant = sj.coefficientOrder == 0;
        q.degrees.assign(G, 0);
        for (std::size_t g = 0; g < G; ++g) {
            const int p = cache.orders[g];
            for (const CeedFormSpec& sx : specs) {
                if (sx.op != sj.op || componentsOf(sx) != componentsOf(sj) ||
                    sx.newtonResidual != sj.newtonResidual || sx.auxSource != sj.auxSource)
                    continue;
                // The form's own rule (trial + test + coefficient + transformation order, less
                // the deficit), so that the element-by-element route and this one integrate the
                // same quadrature and agree to round-off, also on non-affine and curved cells.
                const int S = std::max(0, 2 * p + sx.coefficientOrder + w[g] - sx.orderDeficit);
                q.degrees[g] = std::max(q.degrees[g], S);
            }
        }
    }
    auto values = evalAtQps(cache, mesh, qps);
    std::vector<GroupKey> keys;
    keys.reserve(specs.size());
    for (std::size_t j = 0; j < specs.size(); ++j)
        keys.push_back({specs[j].op, componentsOf(specs[j]), specs[j].newtonResidual, specs[j].auxSource,
                        qps[j].degrees});
    const auto groups = sumByKey(keys, std::move(values));

    const fem::FiniteElementSpace& nodesSpace = *mesh.GetNodes()->FESpace();
    const fem::FiniteElementSpace& attrSpace = *cache.attr->space;
    const int geomComponents = cache.dim * cache.spaceDim + 2;
    const int T = static_cast<int>(cache.chunks.size());
    std::vector<std::vector<double>> chunkValues(static_cast<std::size_t>(T));
    std::vector<fem::Vector> partial1(static_cast<std::size_t>(T)), partial2(static_cast<std::size_t>(T));

    ostrel::Threads::for_each_chunk(T, [&](int t) {
        ThreadChunk& chunk = cache.chunks[std::size_t(t)];
        if (chunk.numElements == 0) return;
        Ceed c = chunk.ceed;
        partial1[std::size_t(t)].SetSize(vsize);
        partial1[std::size_t(t)] = 0.0;
        partial2[std::size_t(t)].SetSize(vsize);
        partial2[std::size_t(t)] = 0.0;
        std::vector<double>& summed = chunkValues[std::size_t(t)];
        std::vector<double> vals;
        for (std::size_t k = 0; k < groups.size(); ++k) {
            const auto& group = groups[k];
            ceed::CeedQFunctionInfo info = qfunctionFor(group.key.kind, group.key.rank);
            FEM_VERIFY(info.apply_qf != nullptr, "assembleCeedForms: no kernel for operator kind "
                                                     << int(group.key.kind) << " of form group " << k);
            ceed::CeedOp op(vsize, vsize, c);
            for (GeomPart& part : chunk.parts) {
                const int g = part.group;
                const int base = 2 * cache.orders[std::size_t(g)];
                const QuadView view = quadViewForDegree(part, group.key.degrees[std::size_t(g)], base, c,
                                                        space, nodesSpace, attrSpace, geomComponents);
                QpVector qp = makeQpVector(c, part, view.points, group.key.rank, group.coeff[std::size_t(g)]);
                info.coeff_vec = qp.vector;
                info.coeff_restr = qp.restriction;
                CeedOperator sub = nullptr;
                ceed::assembleCeedOperator(info, nullptr, 0, c, part.spaceRestriction, part.spaceRestriction,
                                           view.spaceBasis, view.spaceBasis, view.data, view.restriction,
                                           &sub);
                op.addSubOperator(sub);
            }
            op.finalize();
            if (chunk.cooRows.empty() && chunk.cooCols.empty()) {
                ceed::CooTriplets coo = ceed::ceedOperatorAssembleCooPortable(op, false);
                chunk.cooRows = std::move(coo.rows);
                chunk.cooCols = std::move(coo.cols);
                vals = std::move(coo.vals);
            } else {
                vals.resize(chunk.cooRows.size());
                ceed::ceedOperatorAssembleCooValues(op, vals);
            }
            if (group.key.newtonResidual)
                addCooProduct(chunk.cooRows, chunk.cooCols, vals, x1, partial1[std::size_t(t)]);
            if (group.key.auxSource)
                addCooProduct(chunk.cooRows, chunk.cooCols, vals, x2, partial2[std::size_t(t)]);
            if (k == 0) {
                summed.swap(vals); // vals is refilled whole for the next group
            } else {
                for (std::size_t i = 0; i < vals.size(); ++i)
                    summed[i] += vals[i];
            }
        }
    });

    for (int t = 0; t < T; ++t) {
        if (partial1[std::size_t(t)].Size() == vsize) y1 += partial1[std::size_t(t)];
        if (partial2[std::size_t(t)].Size() == vsize) y2 += partial2[std::size_t(t)];
    }

    std::vector<std::size_t> offsets(std::size_t(T) + 1, 0);
    for (int t = 0; t < T; ++t)
        offsets[std::size_t(t) + 1] = offsets[std::size_t(t)] + chunkValues[std::size_t(t)].size();
    const std::size_t N = offsets.back();
    if (!cache.csrMap || cache.csrMap->cooLength() != N) {
        std::vector<int> rows, cols;
        rows.reserve(N);
        cols.reserve(N);
        for (const auto& chunk : cache.chunks) {
            if (chunk.numElements == 0) continue;
            rows.insert(rows.end(), chunk.cooRows.begin(), chunk.cooRows.end());
            cols.insert(cols.end(), chunk.cooCols.begin(), chunk.cooCols.end());
        }
        // Built before it replaces the kept map: a refused pattern leaves the cache as it was.
        cache.csrMap = ceed::CooToCsrMap::build(vsize, vsize, rows, cols);
    }
    cache.cooValues.resize(N);
    ostrel::Threads::for_each_chunk(T, [&](int t) {
        const auto& v = chunkValues[std::size_t(t)];
        std::copy(v.begin(), v.end(), cache.cooValues.begin() + std::ptrdiff_t(offsets[std::size_t(t)]));
    });
    return cache.csrMap->apply(cache.cooValues);
}

} // namespace ostrel::Core::WeakForms::FastIntegrators
