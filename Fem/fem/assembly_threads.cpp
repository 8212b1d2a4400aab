// Threaded assembly of domain integrators: element matrices in parallel into per-element slots, then
// a parallel row-by-row CSR fill in element order (see the header).
#include "Fem/fem/assembly_threads.hpp"

#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <numeric>

namespace fem {

namespace {

bool IsMarked(const Array<int>* marker, int attr) {
    return !marker || (attr >= 1 && attr <= marker->Size() && (*marker)[attr - 1] != 0);
}

double Seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The first exception thrown inside a parallel region, rethrown on the calling thread afterwards.
class ErrorSlot {
public:
    template <class F>
    void Run(F&& f) noexcept {
        if (failed_.load(std::memory_order_relaxed)) return;
        try {
            f();
        } catch (...) {
            bool expected = false;
            if (failed_.compare_exchange_strong(expected, true)) error_ = std::current_exception();
        }
    }
    void Rethrow() {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::atomic<bool> failed_{false};
    std::exception_ptr error_;
};

} // namespace

std::unique_ptr<SparseMatrix> ThreadedAssembly::AssembleDomain(BilinearForm& a,
                                                               const std::vector<IntegratorCopy>& copies,
                                                               int skip_zeros, int num_threads,
                                                               ThreadedAssemblyTimes* times) {
    const FiniteElementSpace& fes = *a.fes;
    const Mesh& mesh = *fes.GetMesh();
    const int nint = a.domain_integs.Size();
    FEM_VERIFY(static_cast<int>(copies.size()) == nint, "ThreadedAssembly: " << copies.size()
                                                                             << " copy callbacks for " << nint
                                                                             << " domain integrators");
    for (int k = 0; k < nint; k++)
        FEM_VERIFY(copies[k], "ThreadedAssembly: no copy callback for domain integrator " << k);
    FEM_VERIFY(skip_zeros >= 0 && skip_zeros <= 2,
               "ThreadedAssembly: skip_zeros " << skip_zeros << ", expected 0, 1 or 2");
    const int nthreads = num_threads > 0 ? num_threads : omp_get_max_threads();
    const int ne = fes.GetNE();
    const int n = fes.GetVSize();

    // Slots: element e owns vdofs [voff[e], voff[e+1]) and matrix entries [moff[e], moff[e+1]);
    // elements that no integrator marks own nothing.
    const double t0 = Seconds();
    std::vector<long> voff(ne + 1, 0), moff(ne + 1, 0);
    for (int e = 0; e < ne; e++) {
        const int attr = mesh.GetAttribute(e);
        bool any = false;
        for (int k = 0; k < nint && !any; k++)
            any = IsMarked(a.domain_integs_marker[k], attr);
        const long nd = any ? static_cast<long>(fes.GetFE(e)->GetDof()) * fes.GetVDim() : 0;
        voff[e + 1] = voff[e] + nd;
        moff[e + 1] = moff[e] + nd * nd;
    }
    // Left uninitialised: every slot is written by the thread that owns its element (first touch).
    std::unique_ptr<int[]> vdofs_all(new int[voff[ne]]);
    std::unique_ptr<double[]> mats(new double[moff[ne]]);

    ErrorSlot error;
#pragma omp parallel num_threads(nthreads)
    {
        // Thread-owned copies of the integrators, transformation and scratch.
        std::vector<std::unique_ptr<BilinearFormIntegrator>> integs(nint);
        error.Run([&] {
            for (int k = 0; k < nint; k++)
                integs[k].reset(copies[k](*a.domain_integs[k]));
        });
        IsoparametricTransformation T;
        DenseMatrix elmat, elemmat;
        Array<int> vdofs;
        DofTransformation doftrans;
#pragma omp for schedule(dynamic, 256)
        for (int e = 0; e < ne; e++) {
            if (voff[e + 1] == voff[e]) continue;
            error.Run([&] {
                const int attr = mesh.GetAttribute(e);
                const FiniteElement& fe = *fes.GetFE(e);
                mesh.GetElementTransformation(e, &T);
                bool any = false;
                for (int k = 0; k < nint; k++) {
                    if (!IsMarked(a.domain_integs_marker[k], attr)) continue;
                    integs[k]->AssembleElementMatrix(fe, T, any ? elmat : elemmat);
                    if (any) elemmat += elmat;
                    any = true;
                }
                fes.GetElementVDofs(e, vdofs, doftrans);
                doftrans.TransformDual(elemmat);
                const int nd = vdofs.Size();
                FEM_VERIFY(nd == voff[e + 1] - voff[e] && elemmat.Height() == nd && elemmat.Width() == nd,
                           "ThreadedAssembly: element " << e << " has " << nd << " vdofs and a "
                                                        << elemmat.Height() << " x " << elemmat.Width()
                                                        << " element matrix");
                std::copy(vdofs.begin(), vdofs.end(), vdofs_all.get() + voff[e]);
                std::memcpy(mats.get() + moff[e], elemmat.GetData(), sizeof(double) * nd * nd);
            });
        }
    }
    error.Rethrow();
    const double t1 = Seconds();

    // Dof -> (element, local index) lists in element order (a counting sort).
    std::vector<long> doff(n + 1, 0);
    for (long p = 0; p < voff[ne]; p++)
        doff[FiniteElementSpace::DecodeDof(vdofs_all[p]) + 1]++;
    std::partial_sum(doff.begin(), doff.end(), doff.begin());
    std::vector<long> dlist(voff[ne]); // entries: position p of the dof in vdofs_all
    {
        std::vector<long> fill(doff.begin(), doff.end() - 1);
        for (long p = 0; p < voff[ne]; p++)
            dlist[fill[FiniteElementSpace::DecodeDof(vdofs_all[p])]++] = p;
    }
    std::unique_ptr<int[]> elem_of(new int[voff[ne]]);
#pragma omp parallel for num_threads(nthreads) schedule(static)
    for (int e = 0; e < ne; e++)
        for (long p = voff[e]; p < voff[e + 1]; p++)
            elem_of[p] = e;

    // Rows in contiguous blocks, one per thread: each row's entries are summed in element order,
    // columns sorted, zeros dropped as Finalize(skip_zeros) drops them.
    std::vector<int> rowsize(n, 0);
    std::vector<std::vector<int>> bcols(nthreads);
    std::vector<std::vector<double>> bvals(nthreads);
    std::vector<int> rbegin(nthreads + 1);
    for (int t = 0; t <= nthreads; t++)
        rbegin[t] = static_cast<int>(static_cast<long>(n) * t / nthreads);
#pragma omp parallel num_threads(nthreads)
    {
        const int t = omp_get_thread_num();
        std::vector<int> pos(n, -1), cols;
        std::vector<double> vals;
        std::vector<int> order;
        for (int r = rbegin[t]; r < rbegin[t + 1]; r++) {
            cols.clear();
            vals.clear();
            for (long q = doff[r]; q < doff[r + 1]; q++) {
                const long p = dlist[q];
                const int e = elem_of[p];
                const int nd = static_cast<int>(voff[e + 1] - voff[e]);
                const int li = static_cast<int>(p - voff[e]);
                const double si = vdofs_all[p] < 0 ? -1.0 : 1.0;
                const double* m = mats.get() + moff[e]; // column-major nd x nd
                for (int lj = 0; lj < nd; lj++) {
                    const int dj = vdofs_all[voff[e] + lj];
                    const int c = FiniteElementSpace::DecodeDof(dj);
                    const double v = (dj < 0 ? -si : si) * m[li + static_cast<long>(nd) * lj];
                    int& slot = pos[c];
                    if (slot < 0) {
                        // An exact zero creates no entry (AddSubMatrix with skip_zeros), except on
                        // the diagonal; with skip_zeros 0 every coupling is an entry.
                        if (skip_zeros && v == 0.0 && c != r) continue;
                        slot = static_cast<int>(cols.size());
                        cols.push_back(c);
                        vals.push_back(v);
                    } else {
                        vals[slot] += v;
                    }
                }
            }
            order.resize(cols.size());
            std::iota(order.begin(), order.end(), 0);
            std::sort(order.begin(), order.end(), [&](int x, int y) { return cols[x] < cols[y]; });
            int kept = 0;
            for (int k : order) {
                pos[cols[k]] = -1;
                const double v = vals[k];
                if ((skip_zeros == 1 && v == 0.0 && cols[k] != r) || (skip_zeros == 2 && v == 0.0)) continue;
                bcols[t].push_back(cols[k]);
                bvals[t].push_back(v);
                kept++;
            }
            rowsize[r] = kept;
        }
    }
    int* I = new int[n + 1];
    I[0] = 0;
    for (int r = 0; r < n; r++)
        I[r + 1] = I[r] + rowsize[r];
    int* J = new int[I[n]];
    double* D = new double[I[n]];
#pragma omp parallel num_threads(nthreads)
    {
        const int t = omp_get_thread_num();
        std::copy(bcols[t].begin(), bcols[t].end(), J + I[rbegin[t]]);
        std::copy(bvals[t].begin(), bvals[t].end(), D + I[rbegin[t]]);
    }
    auto A = std::make_unique<SparseMatrix>(I, J, D, n, n, true, true, true);
    if (times) {
        times->element_matrices = t1 - t0;
        times->fill = Seconds() - t1;
    }
    return A;
}

void ThreadedAssembly::Assemble(BilinearForm& a, const std::vector<IntegratorCopy>& copies, int skip_zeros,
                                int num_threads, ThreadedAssemblyTimes* times) {
    FEM_VERIFY(a.assembly == AssemblyLevel::LEGACY,
               "ThreadedAssembly::Assemble: the form's assembly level is " << static_cast<int>(a.assembly)
                                                                           << ", expected LEGACY");
    FEM_VERIFY(!a.mat, "ThreadedAssembly::Assemble: the form already holds a matrix; call Update() first");
    FEM_VERIFY(
        a.boundary_integs.Size() == 0 && a.interior_face_integs.Size() == 0 &&
            a.boundary_face_integs.Size() == 0,
        "ThreadedAssembly::Assemble: the form has boundary or face integrators; assemble those serially");
    a.VerifySequence("Assemble");
    a.mat = AssembleDomain(a, copies, skip_zeros, num_threads, times);
}

} // namespace fem
