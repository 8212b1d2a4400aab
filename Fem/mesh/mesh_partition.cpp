// Element partitioning with METIS on the element dual graph (elements joined by a shared face).
#include "Fem/mesh/mesh.hpp"

#include "Fem/general/error.hpp"

#include <metis.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace fem {

namespace {

static_assert(sizeof(idx_t) == sizeof(int), "fem partitions with 32-bit METIS indices");

bool IsConnected(const Table& el_to_el) {
    const int ne = el_to_el.Size();
    std::vector<char> seen(ne, 0);
    std::vector<int> queue{0};
    seen[0] = 1;
    for (size_t q = 0; q < queue.size(); ++q)
        for (int k = 0; k < el_to_el.RowSize(queue[q]); ++k) {
            const int n = el_to_el.GetRow(queue[q])[k];
            if (!seen[n]) seen[n] = 1, queue.push_back(n);
        }
    return static_cast<int>(queue.size()) == ne;
}

// A part that METIS left empty takes one element of the largest part: the element reached last by a
// breadth-first search of that part from its first element. Every other element of the part reaches
// the search root through elements strictly nearer to it, so the part stays connected if it was.
void FillEmptyParts(const Table& el_to_el, int nparts, int* part) {
    const int ne = el_to_el.Size();
    std::vector<int> count(nparts, 0);
    for (int e = 0; e < ne; ++e)
        ++count[part[e]];
    std::vector<char> seen(ne, 0);
    for (int p = 0; p < nparts; ++p) {
        if (count[p] > 0) continue;
        const int big = static_cast<int>(std::max_element(count.begin(), count.end()) - count.begin());
        const int root = static_cast<int>(std::find(part, part + ne, big) - part);
        std::fill(seen.begin(), seen.end(), 0);
        std::vector<int> queue{root};
        seen[root] = 1;
        for (size_t q = 0; q < queue.size(); ++q) {
            const int e = queue[q];
            for (int k = 0; k < el_to_el.RowSize(e); ++k) {
                const int n = el_to_el.GetRow(e)[k];
                if (part[n] == big && !seen[n]) seen[n] = 1, queue.push_back(n);
            }
        }
        // A disconnected part: its elements outside the root's component are as good a choice.
        int last = queue.back();
        for (int e = ne - 1; e >= 0; --e)
            if (part[e] == big && !seen[e]) {
                last = e;
                break;
            }
        part[last] = p;
        --count[big];
        ++count[p];
    }
}

} // namespace

int* Mesh::GeneratePartitioning(int nparts, int part_method) {
    FEM_VERIFY(nparts >= 1, "cannot partition a mesh into " << nparts << " parts (expected at least 1)");
    FEM_VERIFY(part_method >= 0 && part_method <= 2,
               "unknown partitioning method " << part_method
                                              << " (expected 0 or 2 for k-way, 1 for recursive bisection)");
    const int ne = NumOfElements;
    std::unique_ptr<int[]> part(new int[std::max(ne, 1)]);
    if (nparts == 1 || ne < nparts) {
        // One part holds everything, or each element is a part of its own.
        for (int e = 0; e < ne; ++e)
            part[e] = nparts == 1 ? 0 : e;
        return part.release();
    }

    const Table& el_to_el = ElementToElementTable();
    // METIS reads the adjacency without writing it, but its interface takes non-const pointers.
    std::vector<idx_t> xadj(el_to_el.GetI(), el_to_el.GetI() + ne + 1);
    std::vector<idx_t> adjncy(el_to_el.GetJ(), el_to_el.GetJ() + xadj[ne]);
    idx_t nvtxs = ne, ncon = 1, np = nparts, edgecut = 0;
    idx_t options[METIS_NOPTIONS];
    METIS_SetDefaultOptions(options);
    options[METIS_OPTION_NUMBERING] = 0;
    options[METIS_OPTION_SEED] = 0; // a fixed seed: the same mesh always gets the same partition
    int status;
    if (part_method == 1) {
        status = METIS_PartGraphRecursive(&nvtxs, &ncon, xadj.data(), adjncy.data(), nullptr, nullptr,
                                          nullptr, &np, nullptr, nullptr, options, &edgecut, part.get());
    } else {
        // Connected parts on a connected mesh; METIS refuses the request on a disconnected one.
        options[METIS_OPTION_CONTIG] = IsConnected(el_to_el) ? 1 : 0;
        status = METIS_PartGraphKway(&nvtxs, &ncon, xadj.data(), adjncy.data(), nullptr, nullptr, nullptr,
                                     &np, nullptr, nullptr, options, &edgecut, part.get());
    }
    if (status != METIS_OK) {
        const char* what = status == METIS_ERROR_INPUT    ? "invalid input"
                           : status == METIS_ERROR_MEMORY ? "out of memory"
                                                          : "internal error";
        FEM_ABORT("METIS failed to partition " << ne << " elements into " << nparts << " parts (" << what
                                               << ", status " << status << ")");
    }
    FillEmptyParts(el_to_el, nparts, part.get());
    return part.release();
}

} // namespace fem
