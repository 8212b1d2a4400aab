/*
 * Builds H(curl) operators from cached geometry chunks and turns them into local sparse matrices,
 * HYPRE matrices or true-dof diagonals. buildHcurlOperator makes one composite operator per
 * non-empty chunk and gathers them in a ParallelCeedOp; the assembly helpers recognise that type
 * by dynamic_cast, work on its chunks in parallel and merge the partial results in chunk order. A
 * plain CeedOp goes through the same helpers without the chunk loop. Where several local dofs
 * share a true dof, the diagonal of A is not enough, so selected off-diagonal couplings are
 * collected too and weighted with P.
 */
#include "Core/Weakforms/FastIntegrators/HCurlOperator.hpp"

#include "Core/Machine/Threads.hpp"
#include "Core/Weakforms/FastIntegrators/Assemble.hpp"
#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/Integrator.hpp"
#include "Core/Weakforms/FastIntegrators/Kernels.hpp"
#include "Core/Weakforms/FastIntegrators/Operator.hpp"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hcurl_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hdiv_33_qf.h"

#include "Fem/general/error.hpp"

#include <algorithm>
#include <tuple>

namespace ostrel::Core::WeakForms::FastIntegrators {

namespace {

/// The description of one term's kernel (no quadrature-point coefficient input).
ceed::CeedQFunctionInfo termInfo(bool curlCurl) {
    ceed::CeedQFunctionInfo info;
    if (curlCurl) {
        // The curl of an H(curl) field transforms like an H(div) field, by J / det J, so the
        // H(div) kernel serves the curl-curl term, with Curl evaluation on both sides.
        info.apply_qf = fastestKernel(f_apply_hdiv_33);
        info.apply_qf_path = "qfunctions/33/hdiv_33_qf.h:f_apply_hdiv_33";
        info.trial_ops = ceed::EvalMode::Curl;
        info.test_ops = ceed::EvalMode::Curl;
    } else {
        // Field values transform by the inverse transpose of J, hence the H(curl) kernel on
        // interpolated values.
        info.apply_qf = fastestKernel(f_apply_hcurl_33);
        info.apply_qf_path = "qfunctions/33/hcurl_33_qf.h:f_apply_hcurl_33";
        info.trial_ops = ceed::EvalMode::Interp;
        info.test_ops = ceed::EvalMode::Interp;
    }
    return info;
}

/// The matrix of a chunked or single ceed operator in local numbering. Chunk matrices are summed by
/// a fixed pairwise tree, ((M0 + M1) + (M2 + M3)) + …, whatever the thread count.
std::unique_ptr<fem::SparseMatrix> assembleLocal(const fem::Operator& op) {
    if (const auto* pop = dynamic_cast<const ceed::ParallelCeedOp*>(&op)) {
        const int n = static_cast<int>(pop->ops.size());
        std::vector<std::unique_ptr<fem::SparseMatrix>> M(static_cast<std::size_t>(n));
        // Maps and operators are matched by position, so the maps are used just when there is one
        // slot per operator. Chunk i then touches its own slot and its own M[i], which needs no
        // lock.
        const bool shareMaps = pop->coo_maps && static_cast<int>(pop->coo_maps->size()) == n;
        Threads::for_each_chunk(n, [&](int i) {
            const auto I = static_cast<std::size_t>(i);
            if (!pop->ops[I]) return;
            M[I] = shareMaps ? ceed::ceedOperatorFullAssemble(*pop->ops[I], (*pop->coo_maps)[I])
                             : ceed::ceedOperatorFullAssemble(*pop->ops[I], false, false);
        });
        // s is the distance between the two matrices of a pair. For n = 5, s = 1 adds (0,1) and
        // (2,3), s = 2 adds (0,2) and s = 4 adds (0,4); index 4 finds no partner before the last
        // round. The pairs of one round are disjoint, so they can run in parallel.
        for (int s = 1; s < n; s *= 2) {
            const int pairs = (n + 2 * s - 1) / (2 * s);
            Threads::for_each_chunk(pairs, [&](int k) {
                const auto i = static_cast<std::size_t>(2 * s * k), j = i + static_cast<std::size_t>(s);
                if (j >= static_cast<std::size_t>(n) || !M[j]) return;
                // A null matrix counts as zero: a null right side has already returned, and a null
                // left side takes over the right one.
                if (M[i])
                    M[i].reset(fem::Add(*M[i], *M[j]));
                else
                    M[i] = std::move(M[j]);
                // Drops the summed half at once, so the chunk matrices don't all stay in memory
                // until the end of the tree.
                M[j].reset();
            });
        }
        // With no chunk matrix at all the caller still gets a finalized matrix of the operator's
        // size, not a null pointer.
        if (n == 0 || !M[0]) {
            auto empty = std::make_unique<fem::SparseMatrix>(op.Height(), op.Width());
            empty->Finalize(1);
            return empty;
        }
        return std::move(M[0]);
    }
    const auto* cop = dynamic_cast<const ceed::CeedOp*>(&op);
    FEM_VERIFY(cop != nullptr, "assembleLocal: op must be a CeedOp or ParallelCeedOp.");
    return ceed::ceedOperatorFullAssemble(*cop, false, false);
}

/// d = the exact diagonal of A (of A's height); with a request and a list, A's requested couplings
/// are appended to the list (chunk by chunk, in chunk order).
void assembleLocalDiagonal(const fem::Operator& op, fem::Vector& d, const ceed::CouplingRequest* request,
                           std::vector<ceed::CoupledEntry>* list) {
    if (const auto* pop = dynamic_cast<const ceed::ParallelCeedOp*>(&op)) {
        const int n = static_cast<int>(pop->ops.size());
        // Chunks may contribute to the same dof, so each one fills its own vector and list and the
        // merge happens after the parallel loop. A null operator leaves its vector at size 0, by
        // which it is left out of the sum.
        std::vector<fem::Vector> partial(static_cast<std::size_t>(n));
        std::vector<std::vector<ceed::CoupledEntry>> partialLists(static_cast<std::size_t>(n));
        const bool wantList = request && list;
        Threads::for_each_chunk(n, [&](int i) {
            const auto I = static_cast<std::size_t>(i);
            if (!pop->ops[I]) return;
            partial[I].SetSize(d.Size());
            partial[I] = 0.0;
            ceed::ceedOperatorAddExactDiagonal(*pop->ops[I], partial[I], wantList ? request : nullptr,
                                               wantList ? &partialLists[I] : nullptr);
        });
        std::vector<const fem::Vector*> collected;
        for (const fem::Vector& p : partial)
            if (p.Size() == d.Size()) collected.push_back(&p);
        const int size = d.Size();
#pragma omp parallel for schedule(static) num_threads(Threads::threads_for(size, size))
        // Each entry is summed over the chunks in chunk order, so splitting the index range over
        // threads doesn't change the rounding. This branch overwrites d.
        for (int k = 0; k < size; ++k) {
            double s = 0.0;
            for (const fem::Vector* p : collected)
                s += (*p)(k);
            d(k) = s;
        }
        if (wantList)
            for (auto& l : partialLists)
                list->insert(list->end(), l.begin(), l.end());
        return;
    }
    const auto* ceed_op = dynamic_cast<const ceed::CeedOp*>(&op);
    FEM_VERIFY(ceed_op != nullptr, "assembleHcurlTrueDiagonal: op must be a CeedOp or ParallelCeedOp.");
    // The single operator works on d directly, so the caller has to pass it sized and zeroed.
    ceed::ceedOperatorAddExactDiagonal(*ceed_op, d, request, list);
}

} // namespace

std::unique_ptr<fem::Operator> buildHcurlOperator(fem::FiniteElementSpace& space, const TimeStamp& stamp,
                                                  const MaterialCoefficient* curl,
                                                  const MaterialCoefficient* mass, bool curlCurl) {
    requireInitialized("buildHcurlOperator");
    HcurlAssemblyCache& cache = getOrBuildCache(space, stamp);
    const int vsize = space.GetVSize();
    // The contexts depend only on the coefficients: packed once, copied into every kernel.
    const std::vector<ceed::CeedIntScalar> curlContext =
        ceed::populateCoefficientContext(cache.dim, curl, false, 1.0);
    // Null means different things for the two coefficients: a null mass drops the term, while a
    // null curl is passed on and stands for the identity.
    const std::vector<ceed::CeedIntScalar> massContext =
        mass ? ceed::populateCoefficientContext(cache.dim, mass, false, 1.0)
             : std::vector<ceed::CeedIntScalar>();
    const ceed::CeedQFunctionInfo curlInfo = termInfo(true), massInfo = termInfo(false);

    const int T = static_cast<int>(cache.chunks.size());
    // One slot per chunk lets the threads store their results without a lock and keeps the chunk
    // order.
    std::vector<std::unique_ptr<ceed::CeedOp>> slots(static_cast<std::size_t>(T));
    Threads::for_each_chunk_of_work(T, cache.numElements, [&](int t) {
        ThreadChunk& chunk = cache.chunks[static_cast<std::size_t>(t)];
        if (chunk.numElements < 1) return;
        auto op = std::make_unique<ceed::SymmetricCeedOp>(vsize, vsize, chunk.ceed);
        auto addTerm = [&](const ceed::CeedQFunctionInfo& info,
                           const std::vector<ceed::CeedIntScalar>& context, GeomPart& part) {
            CeedOperator sub = nullptr;
            // The const_cast merely fits the void* parameter: assembleCeedOperator copies the
            // context into the kernel, so the threads share the packed vectors read-only.
            ceed::assembleCeedOperator(info, const_cast<ceed::CeedIntScalar*>(context.data()),
                                       context.size() * sizeof(ceed::CeedIntScalar), chunk.ceed,
                                       part.spaceRestriction, part.spaceRestriction, part.spaceBasis,
                                       part.spaceBasis, part.qdata, part.qdataRestriction, &sub);
            op->addSubOperator(sub);
        };
        // One sub-operator is added per term and part: a chunk of 2 parts with both terms gets 4.
        // They have to be added before finalize().
        for (GeomPart& part : chunk.parts) {
            if (curlCurl) addTerm(curlInfo, curlContext, part);
            if (mass) addTerm(massInfo, massContext, part);
        }
        op->finalize();
        slots[static_cast<std::size_t>(t)] = std::move(op);
    });

    // Empty chunks left null slots, which are dropped here: 8 chunks of which 5 have elements give
    // 5 operators.
    auto result = std::make_unique<ceed::ParallelCeedOp>(vsize);
    for (auto& s : slots)
        if (s) result->ops.push_back(std::move(s));
    return result;
}

void hcurlMassApplyLocal(fem::FiniteElementSpace& space, const TimeStamp& stamp,
                         const MaterialCoefficient& mass, const fem::Vector& input, fem::Vector& output) {
    FEM_VERIFY(input.Size() == space.GetVSize(),
               "hcurlMassApplyLocal: input vector size mismatches FES::GetVSize()"
                   << " (input " << input.Size() << ", space " << space.GetVSize() << ")");
    // No curl-curl term is requested, so the null curl coefficient has no effect. The operator is
    // rebuilt on each call from the space's cache.
    std::unique_ptr<fem::Operator> op = buildHcurlOperator(space, stamp, nullptr, &mass, false);
    output.SetSize(op->Height());
    op->Mult(input, output);
}

std::unique_ptr<fem::SparseMatrix> hcurlFullAssembleLocal(fem::FiniteElementSpace& space,
                                                          const TimeStamp& stamp,
                                                          const MaterialCoefficient* curl,
                                                          const MaterialCoefficient* mass, bool curlCurl) {
    std::unique_ptr<fem::Operator> op = buildHcurlOperator(space, stamp, curl, mass, curlCurl);
    return assembleLocal(*op);
}

std::unique_ptr<fem::HypreParMatrix> assembleHcurlOperator(const fem::Operator& op,
                                                           const fem::FiniteElementSpace&) {
    requireInitialized("assembleHcurlOperator");
    std::unique_ptr<fem::SparseMatrix> local = assembleLocal(op);
    return std::make_unique<fem::HypreParMatrix>(*local);
}

void assembleHcurlTrueDiagonal(const fem::Operator& op, const fem::HypreParMatrix& prolongation,
                               fem::Vector& diagonal) {
    requireInitialized("assembleHcurlTrueDiagonal");
    FEM_VERIFY(op.Height() == prolongation.Height(),
               "assembleHcurlTrueDiagonal: op / prolongation size mismatch"
                   << " (operator " << op.Height() << ", prolongation " << prolongation.Height() << ")");
    // A copy of P (one block: the matrices of this build have no off-diagonal block); its values are
    // replaced by the weighted ones before the final Pcᵀ·1.
    std::unique_ptr<fem::SparseMatrix> Pc = toSparseMatrix(prolongation);
    // I, J and V point into Pc. The last loop overwrites V in place but keeps the sparsity
    // pattern, on which the column structure below depends.
    const int rows = Pc->Height(), cols = Pc->Width();
    const int* I = Pc->GetI();
    const int* J = Pc->GetJ();
    double* V = Pc->GetData();

    // Column-wise structure of P: rows of each column in ascending order.
    std::vector<int> colPtr(static_cast<std::size_t>(cols) + 1, 0);
    // Counts are stored one place further on, so the running sum turns them into column starts:
    // counts 2, 0, 1 give 0, 2, 2, 3.
    for (int k = 0; k < I[rows]; ++k)
        ++colPtr[static_cast<std::size_t>(J[k]) + 1];
    for (int c = 0; c < cols; ++c)
        colPtr[static_cast<std::size_t>(c) + 1] += colPtr[static_cast<std::size_t>(c)];
    std::vector<int> colRows(static_cast<std::size_t>(I[rows]));
    std::vector<double> colVals(static_cast<std::size_t>(I[rows]));
    {
        // fill holds the next free position of each column. Copying the values matters, as V is
        // later overwritten while the original entries are still needed.
        std::vector<int> fill(colPtr.begin(), colPtr.end() - 1);
        for (int r = 0; r < rows; ++r)
            for (int k = I[r]; k < I[r + 1]; ++k) {
                const int pos = fill[static_cast<std::size_t>(J[k])]++;
                colRows[static_cast<std::size_t>(pos)] = r;
                colVals[static_cast<std::size_t>(pos)] = V[k];
            }
    }
    auto shared = [&](int c) {
        return colPtr[static_cast<std::size_t>(c) + 1] - colPtr[static_cast<std::size_t>(c)] >= 2;
    };

    // A row is flagged when it touches a column with at least two entries; couplings of other rows
    // can't reach the diagonal.
    std::vector<bool> flagged(static_cast<std::size_t>(rows), false);
    bool any = false;
    for (int r = 0; r < rows; ++r)
        for (int k = I[r]; k < I[r + 1]; ++k)
            if (shared(J[k])) {
                flagged[static_cast<std::size_t>(r)] = true;
                any = true;
            }

    // (i, j) share a column of P: their coupling A_ij enters that true dof's diagonal entry.
    ceed::CouplingRequest request;
    // The request refers to flagged and to the local arrays, so these must outlive the assembly
    // call. Chunks use it concurrently, which works because accept just reads.
    request.mask = &flagged;
    request.accept = [&](int i, int j) {
        for (int k = I[i]; k < I[i + 1]; ++k) {
            const int c = J[k];
            if (!shared(c)) continue;
            for (int p = colPtr[static_cast<std::size_t>(c)]; p < colPtr[static_cast<std::size_t>(c) + 1];
                 ++p)
                if (colRows[static_cast<std::size_t>(p)] == j) return true;
        }
        return false;
    };

    fem::Vector d(op.Height());
    d = 0.0;
    std::vector<ceed::CoupledEntry> entries;
    assembleLocalDiagonal(op, d, any ? &request : nullptr, any ? &entries : nullptr);

    auto byPosition = [](const ceed::CoupledEntry& a, const ceed::CoupledEntry& b) {
        return std::tie(a.row, a.col) < std::tie(b.row, b.col);
    };
    if (!entries.empty()) {
        std::sort(entries.begin(), entries.end(), byPosition);
        // Sums duplicates in place; out never passes k, so no unread entry is lost. (0,3):1,
        // (0,3):2, (1,2):5 becomes (0,3):3, (1,2):5. The lookup below relies on sorted, unique
        // positions.
        std::size_t out = 0;
        for (std::size_t k = 0; k < entries.size(); ++k) {
            if (out > 0 && entries[out - 1].row == entries[k].row && entries[out - 1].col == entries[k].col)
                entries[out - 1].value += entries[k].value;
            else
                entries[out++] = entries[k];
        }
        entries.resize(out);
    }
    auto coupling = [&](int r, int c) {
        const ceed::CoupledEntry key{r, c, 0.0};
        auto it = std::lower_bound(entries.begin(), entries.end(), key, byPosition);
        return (it != entries.end() && it->row == r && it->col == c) ? it->value : 0.0;
    };

    // Replaces P_jc by P_jc · Σ_v A_jv P_vc, whose column sums are the wanted diagonal. With P =
    // 0.5 in rows 2 and 5, A_22 = 4, A_55 = 6 and A_25 = A_52 = 1, the entries become 1.25 and
    // 1.75, together 3.
    for (int j = 0; j < rows; ++j)
        for (int k = I[j]; k < I[j + 1]; ++k) {
            const int c = J[k];
            const double p = V[k];
            double q = p * d(j);
            if (flagged[static_cast<std::size_t>(j)] && shared(c))
                for (int s = colPtr[static_cast<std::size_t>(c)]; s < colPtr[static_cast<std::size_t>(c) + 1];
                     ++s) {
                    const int v = colRows[static_cast<std::size_t>(s)];
                    // Row j itself is left out because p * d(j) already covers it. The factor
                    // comes from colVals, since V may already hold a weighted value for row v.
                    if (v != j) q += coupling(j, v) * colVals[static_cast<std::size_t>(s)];
                }
            V[k] = p * q;
        }

    // Multiplying the transpose by ones adds up each column; a true dof without entries gets 0.
    fem::Vector ones(rows);
    ones = 1.0;
    diagonal.SetSize(cols);
    Pc->MultTranspose(ones, diagonal);
}

} // namespace ostrel::Core::WeakForms::FastIntegrators
