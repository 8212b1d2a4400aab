#include "Core/Weakforms/FastIntegrators/Coefficient.hpp"

#include "Core/Coefficients/ElementBatch.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Machine/Threads.hpp"
#include "Core/Weakforms/FastIntegrators/Ceed.hpp"

#include "Fem/fem/eltrans.hpp"
#include "Fem/general/huge_pages.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/mesh/mesh.hpp"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace ostrel::Core::WeakForms::FastIntegrators {

MaterialCoefficient MaterialCoefficient::scalarPerAttribute(const std::vector<double>& values) {
    MaterialCoefficient m;
    const int n = static_cast<int>(values.size());
    m.attr_mat.SetSize(n);
    m.mat_coeff.SetSize(1, 1, n);
    for (int i = 0; i < n; ++i) {
        m.attr_mat[i] = i;
        m.mat_coeff(0, 0, i) = values[std::size_t(i)];
    }
    return m;
}

namespace ceed {

std::vector<CeedIntScalar> populateCoefficientContext(int dim, const MaterialCoefficient* coefficient,
                                                      bool transpose, double scale) {
    FEM_VERIFY(dim >= 1, "populateCoefficientContext: block dimension " << dim << " must be at least 1");
    const std::size_t n2 = std::size_t(dim) * std::size_t(dim);
    if (!coefficient) {
        std::vector<CeedIntScalar> ctx(n2 + 2);
        for (auto& cell : ctx)
            cell.second = 0.0;
        ctx[0].first = 0;
        ctx[1].first = 1;
        for (int i = 0; i < dim; ++i)
            ctx[2 + std::size_t(i) * (dim + 1)].second = scale;
        return ctx;
    }
    const fem::Array<int>& attr = coefficient->attr_mat;
    const fem::DenseTensor& mat = coefficient->mat_coeff;
    FEM_VERIFY(attr.Size() > 0, "Empty attributes for MaterialCoefficient!");
    const int maxEntry = *std::max_element(attr.begin(), attr.end());
    FEM_VERIFY(maxEntry < mat.SizeK(), "Invalid attribute material property for MaterialCoefficient ("
                                           << maxEntry << " vs. " << mat.SizeK() << ")!");
    FEM_VERIFY(mat.SizeI() == mat.SizeJ() && (mat.SizeI() == 1 || mat.SizeI() == dim),
               "Dimension mismatch for MaterialCoefficient and libCEED integrator!");
    const int A = attr.Size();
    const int K = mat.SizeK();
    std::vector<CeedIntScalar> ctx(std::size_t(A) + std::size_t(K + 1) * n2 + 2);
    for (auto& cell : ctx)
        cell.second = 0.0;
    ctx[0].first = A;
    for (int a = 0; a < A; ++a)
        ctx[1 + std::size_t(a)].first = attr[a] < 0 ? K : attr[a];
    ctx[std::size_t(A) + 1].first = K + 1;
    const std::size_t base = std::size_t(A) + 2;
    for (int b = 0; b < K; ++b) {
        CeedIntScalar* block = ctx.data() + base + std::size_t(b) * n2;
        if (mat.SizeI() == 1) {
            for (int i = 0; i < dim; ++i)
                block[std::size_t(i) * (dim + 1)].second = scale * mat(0, 0, b);
            continue;
        }
        for (int r = 0; r < dim; ++r)
            for (int c = 0; c < dim; ++c) {
                const std::size_t s =
                    transpose ? std::size_t(c) + std::size_t(dim) * r : std::size_t(r) + std::size_t(dim) * c;
                block[s].second = scale * mat(r, c, b);
            }
    }
    return ctx;
}

std::vector<CeedIntScalar> populateCoefficientContext(int dim1, const MaterialCoefficient* coefficient1,
                                                      int dim2, const MaterialCoefficient* coefficient2,
                                                      bool transpose1, bool transpose2, double scale1,
                                                      double scale2) {
    auto ctx = populateCoefficientContext(dim1, coefficient1, transpose1, scale1);
    const auto second = populateCoefficientContext(dim2, coefficient2, transpose2, scale2);
    ctx.insert(ctx.end(), second.begin(), second.end());
    return ctx;
}

} // namespace ceed

namespace {

void requireReentrant(const QpCoefficient& c) {
    if (c.matrix)
        ostrel::require_reentrant(*c.matrix, "CEED assembly");
    else if (c.vector)
        ostrel::require_reentrant(*c.vector, "CEED assembly");
    else if (c.scalar)
        ostrel::require_reentrant(*c.scalar, "CEED assembly");
}

// Per-thread scratch of the evaluation: the element's transformation, its points for engines that
// evaluate whole elements, and their values at the points. The points are mapped once for all the
// engines of an element that share its rule (the element and rule they were mapped for are kept; the
// mesh does not change during one evaluation, and each evaluation forgets them first).
struct EvalScratch {
    fem::IsoparametricTransformation T;
    fem::DenseMatrix K{3};
    fem::Vector V{3};
    ostrel::ElementPoints points;
    int pointsElement = -1;
    const fem::IntegrationRule* pointsRule = nullptr; // not owned
    std::vector<double> batch;

    void forgetPoints() {
        pointsElement = -1;
        pointsRule = nullptr;
    }
    void mapPoints(fem::Mesh& mesh, int e, const fem::IntegrationRule& ir) {
        if (pointsElement == e && pointsRule == &ir) return;
        pointsElement = -1; // nothing valid until mapped in full
        points.set(mesh, e);
        points.map(ir);
        pointsElement = e;
        pointsRule = &ir;
    }
};

// Evaluates one coefficient on the element at position pos of one group into its m × Q values at block
// (left as they are where the coefficient's marker skips the element). A matrix engine that evaluates
// whole elements gets the element at once (the same numbers as point by point); it falls back to the
// points one by one where it does not cover the element.
void evalElement(const QpCoefficient& c, fem::Mesh& mesh, const std::vector<int>& elements, int pos,
                 const fem::IntegrationRule& ir, double* block, EvalScratch& s) {
    const int Q = ir.GetNPoints();
    const int m = c.components();
    const bool useMarker = c.marker && c.marker->Size() > 0;
    auto* scalar = const_cast<fem::Coefficient*>(c.scalar);
    auto* vector = const_cast<fem::VectorCoefficient*>(c.vector);
    auto* matrix = const_cast<fem::MatrixCoefficient*>(c.matrix);
    const int e = elements[std::size_t(pos)];
    const int attr = mesh.GetAttribute(e);
    if (useMarker && (attr < 1 || attr > c.marker->Size() || (*c.marker)[attr - 1] == 0)) return;
    if (matrix && !c.constant && Q > 0) {
        if (const auto* batch = dynamic_cast<const ostrel::MatrixBatchEngine*>(matrix)) {
            s.mapPoints(mesh, e, ir);
            s.batch.resize(std::size_t(9) * std::size_t(Q));
            if (batch->evaluateAt(s.points, s.batch.data())) {
                for (int k = 0; k < Q; ++k)
                    for (int rc = 0; rc < 9; ++rc)
                        block[std::size_t(rc) * Q + k] = s.batch[std::size_t(9 * k + rc)];
                return;
            }
        }
    }
    fem::IsoparametricTransformation& T = s.T;
    mesh.GetElementTransformation(e, &T);
    const int evaluated = c.constant ? 1 : Q;
    for (int k = 0; k < evaluated; ++k) {
        const fem::IntegrationPoint& ip = ir.IntPoint(k);
        T.SetIntPoint(&ip);
        if (matrix) {
            matrix->Eval(s.K, T, ip);
            for (int col = 0; col < 3; ++col)
                for (int row = 0; row < 3; ++row)
                    block[std::size_t(row + 3 * col) * Q + k] = s.K(row, col);
        } else if (vector) {
            vector->Eval(s.V, T, ip);
            for (int comp = 0; comp < 3; ++comp)
                block[std::size_t(comp) * Q + k] = s.V(comp);
        } else {
            block[k] = scalar->Eval(T, ip);
        }
    }
    if (c.constant)
        for (int comp = 0; comp < m; ++comp)
            std::fill(block + std::size_t(comp) * Q + 1, block + std::size_t(comp + 1) * Q,
                      block[std::size_t(comp) * Q]);
}

} // namespace

std::vector<std::vector<std::vector<double>>> evalSumsAtQps(const HcurlAssemblyCache& cache, fem::Mesh& mesh,
                                                            const std::vector<QpCoefficient>& coefficients,
                                                            const std::vector<QpSum>& sums,
                                                            const std::vector<char>& onePerElement) {
    const int T = static_cast<int>(cache.chunks.size());
    const std::size_t G = cache.groupElements.size();
    std::vector<std::vector<const fem::IntegrationRule*>> rules(coefficients.size());
    for (std::size_t i = 0; i < coefficients.size(); ++i) {
        const QpCoefficient& c = coefficients[i];
        FEM_VERIFY(c.degrees.size() == G, "evalAtQps: coefficient " << i << " has " << c.degrees.size()
                                                                    << " degrees for " << G
                                                                    << " element groups");
        FEM_VERIFY(c.scalar || c.vector || c.matrix,
                   "evalAtQps: a coefficient without scalar, vector or matrix");
        rules[i].resize(G);
        for (std::size_t g = 0; g < G; ++g)
            rules[i][g] = &fem::IntRules.Get(cache.geoms[g], c.degrees[g]);
    }
    // Every coefficient of a sum has the components and the rules of the sum's first.
    FEM_VERIFY(onePerElement.empty() || onePerElement.size() == sums.size(),
               "evalAtQps: " << onePerElement.size() << " per-element flags for " << sums.size() << " sums");
    const auto single = [&](std::size_t o) { return !onePerElement.empty() && onePerElement[o] != 0; };
    std::vector<char> used(coefficients.size(), 0);
    std::vector<int> firstOf(sums.size(), -1);
    for (std::size_t o = 0; o < sums.size(); ++o) {
        FEM_VERIFY(!sums[o].empty(), "evalAtQps: sum " << o << " has no terms");
        for (const auto& term : sums[o]) {
            FEM_VERIFY(!term.empty(), "evalAtQps: sum " << o << " has a term without coefficients");
            for (const int i : term) {
                FEM_VERIFY(i >= 0 && std::size_t(i) < coefficients.size(),
                           "evalAtQps: sum " << o << " names coefficient " << i << " of "
                                             << coefficients.size());
                used[std::size_t(i)] = 1;
                if (firstOf[o] < 0) firstOf[o] = i;
                const QpCoefficient& a = coefficients[std::size_t(firstOf[o])];
                const QpCoefficient& b = coefficients[std::size_t(i)];
                FEM_VERIFY(a.components() == b.components() && a.degrees == b.degrees,
                           "evalAtQps: sum " << o << " adds coefficient " << i << " (" << b.components()
                                             << " components) to coefficient " << firstOf[o] << " ("
                                             << a.components() << " components) on other points");
                FEM_VERIFY(!single(o) || b.constant,
                           "evalAtQps: sum " << o << " keeps one value per element but "
                                             << "coefficient " << i << " is not constant on the elements");
            }
        }
    }
    for (std::size_t i = 0; i < coefficients.size(); ++i)
        if (used[i]) requireReentrant(coefficients[i]);
    std::vector<std::vector<std::vector<double>>> values(sums.size());
    // The arrays are tens of megabytes each on a large mesh: each is made fresh from huge pages mapped on all
    // threads (touching fresh 4 KiB pages one after the other cost more than evaluating the coefficients).
    // Forms that share a sum are added element by element, so only the sums are ever made.
    for (std::size_t o = 0; o < sums.size(); ++o) {
        const std::size_t i = std::size_t(firstOf[o]);
        values[o].resize(G);
        for (std::size_t g = 0; g < G; ++g)
            fem::AssignFresh(values[o][g],
                             cache.groupElements[g].size() * std::size_t(coefficients[i].components()) *
                                 (single(o) ? 1 : std::size_t(rules[i][g]->GetNPoints())),
                             0.0);
    }
    // Transformations of curved meshes read a cache built on first use: build it here, serially.
    if (mesh.GetNE() > 0) {
        fem::IsoparametricTransformation T;
        mesh.GetElementTransformation(0, &T);
    }
    // Element by element, every coefficient of an element after the other: engines that share work
    // between coefficients (one material law behind its secant and its tangent) find it still there.
    // Eight slices a thread, dealt out in turn: a region whose coefficients cost more (a coil's, a
    // conductor's) lies in the slices of several threads instead of in one thread's contiguous share.
    const int slices = T > 1 ? 8 * T : 1;
    // The slices of a small mesh run on one thread: the values do not depend on which thread runs them.
    ostrel::Threads::for_each_chunk_of_work(slices, cache.numElements, [&](int t) {
        thread_local EvalScratch scratch;
        scratch.forgetPoints();
        // Each coefficient's values on the element (zero where its marker skips it), then the sums, in
        // the order of their terms and coefficients, as whole arrays added one after the other would be.
        std::vector<std::vector<double>> own(coefficients.size());
        std::vector<double> term;
        for (std::size_t g = 0; g < G; ++g) {
            std::vector<std::size_t> sizes(coefficients.size());
            for (std::size_t i = 0; i < coefficients.size(); ++i) {
                sizes[i] = std::size_t(coefficients[i].components()) * std::size_t(rules[i][g]->GetNPoints());
                own[i].resize(sizes[i]);
            }
            const auto& elements = cache.groupElements[g];
            const auto n = static_cast<std::int64_t>(elements.size());
            const auto begin = static_cast<int>(std::int64_t(t) * n / slices);
            const auto end = static_cast<int>(std::int64_t(t + 1) * n / slices);
            for (int pos = begin; pos < end; ++pos) {
                for (std::size_t i = 0; i < coefficients.size(); ++i) {
                    if (!used[i]) continue;
                    std::fill(own[i].begin(), own[i].end(), 0.0);
                    evalElement(coefficients[i], mesh, elements, pos, *rules[i][g], own[i].data(), scratch);
                }
                for (std::size_t o = 0; o < sums.size(); ++o) {
                    // One value per component where the sum keeps one per element: each constant
                    // coefficient's first point (every point holds the same value).
                    const std::size_t points = std::size_t(rules[std::size_t(firstOf[o])][g]->GetNPoints());
                    const std::size_t step = single(o) ? points : 1;
                    const std::size_t size = sizes[std::size_t(firstOf[o])] / step;
                    double* const out = values[o][g].data() + std::size_t(pos) * size;
                    for (std::size_t k = 0; k < sums[o].size(); ++k) {
                        const std::vector<int>& members = sums[o][k];
                        double* const into = k == 0 ? out : (term.resize(size), term.data());
                        const double* const from = own[std::size_t(members[0])].data();
                        for (std::size_t v = 0; v < size; ++v)
                            into[v] = from[v * step];
                        for (std::size_t j = 1; j < members.size(); ++j) {
                            const double* const add = own[std::size_t(members[j])].data();
                            for (std::size_t v = 0; v < size; ++v)
                                into[v] += add[v * step];
                        }
                        if (k > 0)
                            for (std::size_t v = 0; v < size; ++v)
                                out[v] += into[v];
                    }
                }
            }
        }
    });
    return values;
}

std::vector<std::vector<std::vector<double>>> evalAtQps(const HcurlAssemblyCache& cache, fem::Mesh& mesh,
                                                        const std::vector<QpCoefficient>& coefficients) {
    std::vector<QpSum> alone(coefficients.size());
    for (std::size_t i = 0; i < coefficients.size(); ++i)
        alone[i] = {{static_cast<int>(i)}};
    return evalSumsAtQps(cache, mesh, coefficients, alone);
}

QpVector makeQpVector(Ceed ceed, const GeomPart& part, int Q, int m, const std::vector<double>& groupValues,
                      bool borrow) {
    const CeedSize length = CeedSize(part.count) * m * Q;
    const std::size_t first = std::size_t(part.offset) * std::size_t(m) * std::size_t(Q);
    FEM_VERIFY(first + std::size_t(length) <= groupValues.size(),
               "makeQpVector: the group array holds " << groupValues.size() << " values, the part needs "
                                                      << first + std::size_t(length));
    QpVector qp;
    OSTREL_CEED_CALL(ceed, CeedVectorCreate(ceed, length, qp.vector.out()));
    // Borrowed values are only read: the operators take them as a passive input.
    OSTREL_CEED_CALL(ceed, CeedVectorSetArray(qp.vector, CEED_MEM_HOST,
                                              borrow ? CEED_USE_POINTER : CEED_COPY_VALUES,
                                              const_cast<double*>(groupValues.data() + first)));
    const CeedInt strides[3] = {1, Q, m * Q};
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionCreateStrided(ceed, part.count, Q, m, length, strides,
                                                            qp.restriction.out()));
    return qp;
}

} // namespace ostrel::Core::WeakForms::FastIntegrators
