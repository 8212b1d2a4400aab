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

// A buffer that grows when asked for more and never initialises (every entry used is written first).
template <class T>
class Scratch {
public:
    T* Get(long n) {
        if (n > cap_) {
            data_.reset(new T[n]);
            cap_ = n;
        }
        return data_.get();
    }

private:
    std::unique_ptr<T[]> data_;
    long cap_ = 0;
};

struct Use {
    int e, li; // element and local index of one use of a dof
};

} // namespace

struct ThreadedAssemblyWorkspace::Buffers {
    Scratch<long> voff, moff, doff, fill;
    Scratch<int> cols, rowsize;
    Scratch<double> mats;
    Scratch<Use> uses;
    // Per thread: the row scratch and the rows of its block.
    std::vector<std::vector<int>> pos, bcols;
    std::vector<std::vector<double>> bvals;
};

ThreadedAssemblyWorkspace::ThreadedAssemblyWorkspace() : buf_(std::make_unique<Buffers>()) {}
ThreadedAssemblyWorkspace::~ThreadedAssemblyWorkspace() = default;
void ThreadedAssemblyWorkspace::Clear() {
    buf_ = std::make_unique<Buffers>();
}

std::unique_ptr<SparseMatrix> ThreadedAssembly::AssembleDomain(BilinearForm& a,
                                                               const std::vector<IntegratorCopy>& copies,
                                                               int skip_zeros, int num_threads,
                                                               ThreadedAssemblyTimes* times,
                                                               ThreadedAssemblyWorkspace* workspace) {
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
    ThreadedAssemblyWorkspace local;
    ThreadedAssemblyWorkspace::Buffers& b = *(workspace ? workspace : &local)->buf_;
    long* voff = b.voff.Get(ne + 1);
    long* moff = b.moff.Get(ne + 1);
    voff[0] = moff[0] = 0;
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
    // vdofs_all holds decoded dofs; the signs go into the stored entries.
    int* vdofs_all = b.cols.Get(voff[ne]);
    double* mats = b.mats.Get(moff[ne]);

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
                // Decoded columns, and the signed entries row by row, so that the fill reads each
                // (element, row) pair from one contiguous run. Signs are exact (±1).
                int* cols = vdofs_all + voff[e];
                double* m = mats + moff[e];
                for (int i = 0; i < nd; i++)
                    cols[i] = FiniteElementSpace::DecodeDof(vdofs[i]);
                for (int i = 0; i < nd; i++) {
                    const double si = vdofs[i] < 0 ? -1.0 : 1.0;
                    for (int j = 0; j < nd; j++)
                        m[static_cast<long>(i) * nd + j] = (vdofs[j] < 0 ? -si : si) * elemmat(i, j);
                }
            });
        }
    }
    error.Rethrow();
    const double t1 = Seconds();

    // Dof -> (element, local index) lists in element order (a counting sort).
    long* doff = b.doff.Get(n + 1);
    std::fill(doff, doff + n + 1, 0L);
    for (long p = 0; p < voff[ne]; p++)
        doff[vdofs_all[p] + 1]++;
    std::partial_sum(doff, doff + n + 1, doff);
    Use* uses = b.uses.Get(voff[ne]);
    {
        long* fill = b.fill.Get(n);
        std::copy(doff, doff + n, fill);
        for (int e = 0; e < ne; e++)
            for (long p = voff[e]; p < voff[e + 1]; p++)
                uses[fill[vdofs_all[p]]++] = Use{e, static_cast<int>(p - voff[e])};
    }

    // Rows in contiguous blocks, one per thread: each row's entries are summed in element order,
    // columns sorted, zeros dropped as Finalize(skip_zeros) drops them.
    int* rowsize = b.rowsize.Get(n);
    b.pos.resize(std::max<size_t>(b.pos.size(), nthreads));
    b.bcols.resize(std::max<size_t>(b.bcols.size(), nthreads));
    b.bvals.resize(std::max<size_t>(b.bvals.size(), nthreads));
    std::vector<int> rbegin(nthreads + 1);
    for (int t = 0; t <= nthreads; t++)
        rbegin[t] = static_cast<int>(static_cast<long>(n) * t / nthreads);
#pragma omp parallel num_threads(nthreads)
    {
        const int t = omp_get_thread_num();
        // The block's rows can hold at most the sum of their uses' element sizes: reserved (not
        // touched) up front, so that the row lists never move.
        long bound = 0;
        for (long q = doff[rbegin[t]]; q < doff[rbegin[t + 1]]; q++)
            bound += voff[uses[q].e + 1] - voff[uses[q].e];
        std::vector<int>& pos = b.pos[t];
        std::vector<int>& bcols = b.bcols[t];
        std::vector<double>& bvals = b.bvals[t];
        pos.assign(n, -1);
        bcols.clear();
        bvals.clear();
        bcols.reserve(bound);
        bvals.reserve(bound);
        std::vector<int> cols, order;
        std::vector<double> vals;
        for (int r = rbegin[t]; r < rbegin[t + 1]; r++) {
            cols.clear();
            vals.clear();
            for (long q = doff[r]; q < doff[r + 1]; q++) {
                const int e = uses[q].e;
                const int nd = static_cast<int>(voff[e + 1] - voff[e]);
                const double* m = mats + moff[e] + static_cast<long>(uses[q].li) * nd; // row li
                const int* ecols = vdofs_all + voff[e];
                for (int lj = 0; lj < nd; lj++) {
                    const int c = ecols[lj];
                    const double v = m[lj];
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
                bcols.push_back(cols[k]);
                bvals.push_back(v);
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
        std::copy(b.bcols[t].begin(), b.bcols[t].end(), J + I[rbegin[t]]);
        std::copy(b.bvals[t].begin(), b.bvals[t].end(), D + I[rbegin[t]]);
    }
    auto A = std::make_unique<SparseMatrix>(I, J, D, n, n, true, true, true);
    if (times) {
        times->element_matrices = t1 - t0;
        times->fill = Seconds() - t1;
    }
    return A;
}

void ThreadedAssembly::Assemble(BilinearForm& a, const std::vector<IntegratorCopy>& copies, int skip_zeros,
                                int num_threads, ThreadedAssemblyTimes* times,
                                ThreadedAssemblyWorkspace* workspace) {
    FEM_VERIFY(a.assembly == AssemblyLevel::LEGACY,
               "ThreadedAssembly::Assemble: the form's assembly level is " << static_cast<int>(a.assembly)
                                                                           << ", expected LEGACY");
    FEM_VERIFY(!a.mat, "ThreadedAssembly::Assemble: the form already holds a matrix; call Update() first");
    FEM_VERIFY(
        a.boundary_integs.Size() == 0 && a.interior_face_integs.Size() == 0 &&
            a.boundary_face_integs.Size() == 0,
        "ThreadedAssembly::Assemble: the form has boundary or face integrators; assemble those serially");
    a.VerifySequence("Assemble");
    a.mat = AssembleDomain(a, copies, skip_zeros, num_threads, times, workspace);
}

} // namespace fem
