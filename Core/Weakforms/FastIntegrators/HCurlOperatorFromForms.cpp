/*
 * Turns a list of form specifications into one chunked operator, reusing pooled ceed operators
 * where possible. The forms are checked, their coefficients evaluated and summed by operator kind
 * and component count, and the resulting key list selects a pool in the space's cache. A new pool
 * gets its operators and coefficient vectors built; a reused one just has its vectors refilled.
 * The result holds references to the pooled operators and a token that keeps the pool from being
 * reused while the result is alive.
 */
#include "Core/Weakforms/FastIntegrators/HCurlOperatorFromForms.hpp"

#include "Core/Machine/Threads.hpp"
#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/Integrator.hpp"
#include "Core/Weakforms/FastIntegrators/Kernels.hpp"
#include "Core/Weakforms/FastIntegrators/Operator.hpp"

#include "Fem/general/error.hpp"

#include <algorithm>

namespace ostrel::Core::WeakForms::FastIntegrators {

namespace {

/// Copies the part's slice of a group's values into the pooled coefficient vector.
void setQpValues(Ceed ceed, CeedVector vector, const GeomPart& part, int points, int components,
                 const std::vector<double>& groupValues) {
    // Values lie element after element, points × components each. With 4 points, 9 components,
    // offset 10 and count 5, the part takes 180 values starting at 360.
    const std::size_t start = static_cast<std::size_t>(points) * static_cast<std::size_t>(components) *
                              static_cast<std::size_t>(part.offset);
    const std::size_t length = static_cast<std::size_t>(points) * static_cast<std::size_t>(components) *
                               static_cast<std::size_t>(part.count);
    FEM_VERIFY(start + length <= groupValues.size(), "setQpValues: the group holds "
                                                         << groupValues.size() << " values, the part needs ["
                                                         << start << ", " << start + length << ")");
    // Copy mode: the vector keeps its own storage, the source is only read.
    OSTREL_CEED_CALL(ceed, CeedVectorSetArray(vector, CEED_MEM_HOST, CEED_COPY_VALUES,
                                              const_cast<double*>(groupValues.data() + start)));
}

} // namespace

std::unique_ptr<fem::Operator> buildHcurlOperatorFromForms(fem::FiniteElementSpace& space,
                                                           const TimeStamp& stamp,
                                                           const std::vector<CeedFormSpec>& forms) {
    requireInitialized("buildHcurlOperatorFromForms");
    HcurlAssemblyCache& cache = getOrBuildCache(space, stamp);
    const int vsize = space.GetVSize();
    if (forms.empty()) return std::make_unique<ceed::ParallelCeedOp>(vsize);

    // Checks the whole list before any coefficient is evaluated or any pool touched.
    for (std::size_t f = 0; f < forms.size(); ++f) {
        const int n_set = (forms[f].scalar ? 1 : 0) + (forms[f].vector ? 1 : 0) + (forms[f].matrix ? 1 : 0);
        FEM_VERIFY(n_set == 1,
                   "buildHcurlOperatorFromForms: each form must carry exactly one of scalar / vector "
                   "/ matrix.");
        FEM_VERIFY(
            forms[f].op == CeedOperatorKind::CurlCurl || forms[f].op == CeedOperatorKind::Mass ||
                forms[f].op == CeedOperatorKind::Diffusion,
            "buildHcurlOperatorFromForms: unsupported operator kind (only CurlCurl / Mass / Diffusion).");
    }

    std::vector<QpCoefficient> coefficients;
    std::vector<HcurlGroupKey> keys;
    for (const CeedFormSpec& form : forms) {
        QpCoefficient c;
        c.scalar = form.scalar;
        c.vector = form.vector;
        c.matrix = form.matrix;
        c.marker = form.marker;
        c.constant = form.coefficientOrder == 0;
        // One degree per order in the cache, twice that order, as trial and test function each
        // contribute it once.
        for (int order : cache.orders)
            c.degrees.push_back(2 * order);
        // The key has to be taken before c is moved away.
        keys.emplace_back(form.op, c.components());
        coefficients.push_back(std::move(c));
    }
    auto groups = evalSummedByKey(cache, *space.GetMesh(), coefficients, keys);
    // The key order is the group order and therefore part of the comparison: pooled operators are
    // found by position, not by key.
    std::vector<HcurlGroupKey> keyList;
    for (const auto& g : groups)
        keyList.push_back(g.key);

    const int T = static_cast<int>(cache.chunks.size());
    std::shared_ptr<PooledHcurlOperator> pool;
    // A pool whose token is still held must be passed over, since refilling its vectors would
    // change the values under a living operator.
    for (const auto& candidate : cache.pooled)
        if (candidate->keys == keyList && candidate->inUse.expired()) {
            pool = candidate;
            break;
        }
    const bool created = !pool;
    if (created) {
        pool = std::make_shared<PooledHcurlOperator>();
        pool->keys = keyList;
        pool->operators.resize(static_cast<std::size_t>(T));
        pool->coefficientVectors.resize(static_cast<std::size_t>(T));
        int withElements = 0;
        for (const ThreadChunk& chunk : cache.chunks)
            withElements += chunk.numElements > 0 ? 1 : 0;
        // Sized by the chunks with elements, because the result has one operator for each of them
        // and assembleLocal shares maps just when both counts agree.
        pool->maps = std::make_shared<std::vector<std::optional<ceed::CooToCsrMap>>>(
            static_cast<std::size_t>(withElements));
        cache.pooled.push_back(pool);
    }
    // The value is irrelevant; the token's lifetime marks the pool as taken, from here until the
    // returned operator is gone.
    auto token = std::make_shared<const int>(0);
    pool->inUse = token;

    std::vector<std::unique_ptr<ceed::CeedOp>> slots(static_cast<std::size_t>(T));
    try {
        Threads::for_each_chunk_of_work(T, cache.numElements, [&](int t) {
            const auto ti = static_cast<std::size_t>(t);
            ThreadChunk& chunk = cache.chunks[ti];
            if (chunk.numElements < 1) return;
            auto op = std::make_unique<ceed::SymmetricCeedOp>(vsize, vsize, chunk.ceed);
            // i counts (group, part) pairs in the same nesting as when the pool was filled. With 2
            // groups and 3 parts, group 1, part 2 is index 5. Changing the loop order would pair
            // values with the wrong operator.
            std::size_t i = 0;
            for (const auto& group : groups) {
                const int m = group.key.second;
                ceed::CeedQFunctionInfo info = qfunctionFor(group.key.first, m);
                for (GeomPart& part : chunk.parts) {
                    const std::vector<double>& values = group.coeff[static_cast<std::size_t>(part.group)];
                    if (created) {
                        QpVector qp = makeQpVector(chunk.ceed, part, part.points, m, values);
                        info.coeff_vec = qp.vector;
                        info.coeff_restr = qp.restriction;
                        CeedOperator sub = nullptr;
                        // No context is passed: these kernels get their coefficient from the
                        // quadrature-point vector.
                        ceed::assembleCeedOperator(info, nullptr, 0, chunk.ceed, part.spaceRestriction,
                                                   part.spaceRestriction, part.spaceBasis, part.spaceBasis,
                                                   part.qdata, part.qdataRestriction, &sub);
                        pool->operators[ti].emplace_back(sub);
                        pool->coefficientVectors[ti].push_back(std::move(qp.vector));
                    } else {
                        setQpValues(chunk.ceed, pool->coefficientVectors[ti][i], part, part.points, m,
                                    values);
                    }
                    CeedOperator copy = nullptr;
                    // The composite gets a reference of its own, so the pool keeps its handle for
                    // later builds.
                    OSTREL_CEED_CALL(chunk.ceed, CeedOperatorReferenceCopy(pool->operators[ti][i], &copy));
                    op->addSubOperator(copy);
                    ++i;
                }
            }
            op->finalize();
            slots[ti] = std::move(op);
        });
    } catch (...) {
        // A new pool may be half filled and must leave the cache, or a later build would index
        // missing operators. A reused pool can stay: its token expires on unwinding, and the next
        // build refills its vectors.
        if (created) {
            slots.clear();
            auto& pooled = cache.pooled;
            pooled.erase(std::remove(pooled.begin(), pooled.end(), pool), pooled.end());
        }
        throw;
    }

    auto result = std::make_unique<ceed::ParallelCeedOp>(vsize);
    for (auto& s : slots)
        if (s) result->ops.push_back(std::move(s));
    // Handing the token to the result keeps inUse from expiring when this function returns.
    result->usage_token = token;
    result->coo_maps = pool->maps;
    return result;
}

} // namespace ostrel::Core::WeakForms::FastIntegrators
