// Partial assembly of bilinear forms. Domain integrators with kernels act on the lexicographic
// element restriction, interior and boundary face integrators with kernels on the two-sided L2 face
// restrictions (faces that need normal derivatives also on the normal-derivative restriction); every
// other term (boundary-element and internal-boundary integrators, integrators without kernels for
// the space) is assembled into a sparse matrix exactly as LEGACY assembles it. Markers are honoured
// by zeroing the E-vector blocks of unmarked elements (boundary faces) before the kernels, which act
// element by element (face by face).
//
// The action runs in one parallel region (OpenMP, under the "omp" device, with no more threads than
// leave each a useful share of the work). The threads take contiguous chunks of elements, and of
// interior and boundary faces, a few chunks per thread, and run each chunk batch by batch: a batch
// reads its inputs from the L-vector through the restriction's index map, applies every kernel and
// leaves its results in its slice of an E-vector. After a barrier the threads sum contiguous ranges
// of dofs from the E-vectors, each dof over its positions in ascending order (the transposes, kept
// by rows). No two threads write one entry and no sum depends on the chunks, so the result has the
// same bits for any number of threads. A lone thread adds each batch's element results to the dofs'
// sums as it goes, which is the same order, without the E-vector. Faces whose values interpolate
// along the normal (open bases) or that need normal derivatives run after the region through their
// restriction's own operators.
#include "Fem/fem/bilinearform.hpp"

#include "Fem/fem/restriction.hpp"
#include "Fem/general/device.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <vector>

namespace fem {

struct BilinearForm::PAData {
    const ElementRestriction* elem = nullptr;    // not owned (kept by the space)
    const L2FaceRestriction* face[2] = {};       // interior, boundary; not owned
    std::vector<int> domain;                     // domain integrators with kernels
    std::vector<std::vector<char>> domain_mask;  // per entry of domain: element mask (empty: all)
    std::vector<int> faces[2];                   // face integrators with kernels, per face type
    std::vector<std::vector<char>> face_mask[2]; // per entry: face mask (empty: all)
    bool normal_derivatives[2] = {false, false};
    std::unique_ptr<SparseMatrix> fallback;    // the terms without kernels
    mutable std::unique_ptr<Vector> face_diag; // diagonal of the face terms with kernels (lazy)
    mutable Vector xe, ye, xm, xf, yf, yfb, xdn, ydn, xfm, xdnm, xcopy;
    // The transposes of the element and the (value, closed-basis) face restrictions by rows, for the
    // fused action: offsets empty when the action uses the restriction's own transpose.
    struct Transpose {
        std::vector<int> offsets, index;
    };
    Transpose elem_t, face_t[2];
    // The element restriction itself, position k -> v (or −1−v, sign flipped), and the sums of the
    // one-thread action (see AddMultPA).
    std::vector<int> elem_dof;
    mutable Vector ysum;
};

namespace {

bool Marked(const Array<int>* marker, int attr) {
    return !marker || (attr >= 1 && attr <= marker->Size() && (*marker)[attr - 1] != 0);
}

// Copies x into out with the blocks of unmasked entries (size blk each) zeroed.
void Mask(const Vector& x, const std::vector<char>& mask, int blk, Vector& out) {
    out.SetSize(x.Size());
    for (size_t k = 0; k < mask.size(); k++)
        for (int i = 0; i < blk; i++)
            out(static_cast<int>(k) * blk + i) = mask[k] ? x(static_cast<int>(k) * blk + i) : 0.0;
}

// Entities (elements or faces) per batch: a few thousand E-vector values, so that a batch's inputs
// and results stay in the first cache levels.
int BatchSize(int per_entity) {
    return std::max(1, 2048 / std::max(1, per_entity));
}

// Per-thread batch buffers (no allocation once grown): 0 the inputs, 1 the results.
double* BatchBuffer(int which, size_t n) {
    thread_local std::vector<double> buffers[2];
    std::vector<double>& b = buffers[which];
    if (b.size() < n) b.resize(n);
    return b.data();
}

// Applies bfi to the batch (count blocks of blk from entity first) in x, adding to y.
void ApplyOne(const BilinearFormIntegrator* bfi, double* x, double* y, int first, int count, int blk,
              bool transpose) {
    const size_t n = static_cast<size_t>(blk) * count;
    pa::BatchScope scope(first, count);
    Vector xv(x, static_cast<int>(n)), yv(y, static_cast<int>(n));
    if (transpose) {
        bfi->AddMultTransposePA(xv, yv);
    } else {
        bfi->AddMultPA(xv, yv);
    }
}

// Applies the integrators `which` of `list` (each with its mask; empty: every entity) to a gathered
// batch of `count` entities from `first`, blk values each, in bx; overwrites the blk·count values of out.
// A masked integrator runs on the runs of consecutive marked entities only: the kernels are local to
// their entity, so an unmarked one would add nothing but zeros (a boundary term on a few of many
// faces costs those faces alone).
void ApplyBatch(const Array<BilinearFormIntegrator*>& list, const std::vector<int>& which,
                const std::vector<std::vector<char>>& masks, double* bx, double* out, int first, int count,
                int blk, bool transpose) {
    std::fill(out, out + static_cast<size_t>(blk) * count, 0.0);
    for (size_t i = 0; i < which.size(); i++) {
        const BilinearFormIntegrator* bfi = list[which[i]];
        if (masks[i].empty()) {
            ApplyOne(bfi, bx, out, first, count, blk, transpose);
            continue;
        }
        const char* marked = masks[i].data() + first;
        for (int k = 0; k < count;) {
            if (!marked[k]) {
                k++;
                continue;
            }
            int end = k + 1;
            while (end < count && marked[end])
                end++;
            const size_t at = static_cast<size_t>(blk) * k;
            ApplyOne(bfi, bx + at, out + at, first + k, end - k, blk, transpose);
            k = end;
        }
    }
}

bool AllSet(const std::vector<char>& mask) {
    for (char c : mask)
        if (!c) return false;
    return true;
}

// The first exception thrown inside the action's parallel region, rethrown on the calling thread.
class ErrorSlot {
public:
    template <class F>
    void Run(F&& f) noexcept {
        try {
            f();
        } catch (...) {
            bool expected = false;
            if (failed_.compare_exchange_strong(expected, true)) error_ = std::current_exception();
        }
    }
    bool Failed() const { return failed_.load(); }
    void Rethrow() {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::atomic<bool> failed_{false};
    std::exception_ptr error_;
};

// E-vector entries a thread of the action handles at least: below, starting and joining a thread
// costs more than its share of the work.
constexpr long kEntriesPerThread = 16384;
// Entries of the smallest chunk of work a thread takes at a time.
constexpr long kChunkEntries = 4096;

// Threads for an action over `entries` E-vector entries: OpenMP's, whatever the device backend (the
// result has the same bits on any number of them); one inside a parallel region and under the debug
// device.
int ActionThreads(long entries) {
    if (omp_in_parallel() || Device::Allows(Backend::DEBUG_DEVICE)) return 1;
    const long most = std::max(1L, entries / kEntriesPerThread);
    return static_cast<int>(std::min<long>(omp_get_max_threads(), most));
}

// Rows of a transpose: dof[k] is the dof of E-vector position k (−1: none) and flip[k] whether it
// enters with its sign flipped; row v lists its positions ascending, flipped ones as −1−k.
void BuildRows(const std::vector<int>& dof, const std::vector<char>& flip, int width,
               std::vector<int>& offsets, std::vector<int>& index) {
    offsets.assign(static_cast<size_t>(width) + 1, 0);
    for (int v : dof)
        if (v >= 0) offsets[static_cast<size_t>(v) + 1]++;
    for (int v = 0; v < width; v++)
        offsets[static_cast<size_t>(v) + 1] += offsets[v];
    index.resize(static_cast<size_t>(offsets.back()));
    std::vector<int> fill(offsets.begin(), offsets.end() - 1);
    for (size_t k = 0; k < dof.size(); k++) {
        const int v = dof[k];
        if (v < 0) continue;
        index[static_cast<size_t>(fill[v]++)] = flip[k] ? -1 - static_cast<int>(k) : static_cast<int>(k);
    }
}

// The element restriction's transpose, read off its own gather of the code vector x[v] = v + 1
// (exact in doubles): position k holds ±(v + 1).
void ElementTranspose(const ElementRestriction& R, int width, std::vector<int>& offsets,
                      std::vector<int>& index, std::vector<int>& forward) {
    std::vector<double> code(static_cast<size_t>(width)), e(static_cast<size_t>(R.Height()));
    for (int v = 0; v < width; v++)
        code[v] = v + 1.0;
    if (R.GetNE() > 0) R.GatherElements(code.data(), 0, R.GetNE(), e.data());
    std::vector<int> dof(e.size());
    std::vector<char> flip(e.size());
    for (size_t k = 0; k < e.size(); k++) {
        const double c = std::fabs(e[k]);
        FEM_VERIFY(c >= 1.0 && c <= width && c == std::floor(c),
                   "partial assembly: element position " << k << " does not gather one dof");
        dof[k] = static_cast<int>(c) - 1;
        flip[k] = e[k] < 0.0;
    }
    BuildRows(dof, flip, width, offsets, index);
    forward.resize(dof.size());
    for (size_t k = 0; k < dof.size(); k++)
        forward[k] = flip[k] ? -1 - dof[k] : dof[k];
}

// The value transpose of a face restriction whose every face slot is one dof's value or zero (closed
// bases), read off its gathers of x[v] = v + 1 and of x[v] = (v + 1)²: a slot that interpolates
// several dofs shows up as a value that is not an integer or whose square is not the second gather.
// Leaves offsets empty when some slot interpolates (or the dofs are too many to code exactly).
void FaceTranspose(const L2FaceRestriction& F, int width, std::vector<int>& offsets,
                   std::vector<int>& index) {
    offsets.clear();
    index.clear();
    if (width > (1 << 26)) return;
    const size_t n = static_cast<size_t>(F.Height());
    std::vector<double> c1(static_cast<size_t>(width)), c2(c1.size()), f1(n), f2(n);
    for (int v = 0; v < width; v++) {
        c1[v] = v + 1.0;
        c2[v] = (v + 1.0) * (v + 1.0);
    }
    if (F.GetNumFaces() > 0) {
        F.GatherFaces(c1.data(), 0, F.GetNumFaces(), f1.data());
        F.GatherFaces(c2.data(), 0, F.GetNumFaces(), f2.data());
    }
    std::vector<int> dof(n);
    std::vector<char> flip(n, 0);
    for (size_t k = 0; k < n; k++) {
        const double c = f1[k];
        if (!(c >= 0.0 && c <= width && c == std::floor(c) && f2[k] == c * c)) return;
        dof[k] = static_cast<int>(c) - 1;
    }
    BuildRows(dof, flip, width, offsets, index);
}

} // namespace

void BilinearForm::AssemblePA(int skip_zeros) {
    auto pa = std::make_shared<PAData>();
    Mesh* mesh = fes->GetMesh();
    Array<BilinearFormIntegrator*> fb_domain, fb_iface, fb_bface;
    Array<Array<int>*> fb_domain_marker, fb_bface_marker;

    // Domain integrators.
    for (int k = 0; k < domain_integs.Size(); k++) {
        BilinearFormIntegrator* bfi = domain_integs[k];
        bfi->AssemblePA(*fes);
        if (bfi->UsesPAFallback()) {
            fb_domain.Append(bfi);
            fb_domain_marker.Append(domain_integs_marker[k]);
            continue;
        }
        pa->domain.push_back(k);
        std::vector<char> mask;
        if (domain_integs_marker[k]) {
            mask.resize(fes->GetNE());
            for (int e = 0; e < fes->GetNE(); e++)
                mask[e] = Marked(domain_integs_marker[k], mesh->GetAttribute(e)) ? 1 : 0;
            if (AllSet(mask)) mask.clear();
        }
        pa->domain_mask.push_back(std::move(mask));
    }
    if (!pa->domain.empty()) {
        pa->elem = static_cast<const ElementRestriction*>(
            fes->GetElementRestriction(ElementDofOrdering::LEXICOGRAPHIC));
        ElementTranspose(*pa->elem, fes->GetVSize(), pa->elem_t.offsets, pa->elem_t.index, pa->elem_dof);
    }

    // Interior faces.
    for (int k = 0; k < interior_face_integs.Size(); k++) {
        BilinearFormIntegrator* bfi = interior_face_integs[k];
        bfi->AssemblePAInteriorFaces(*fes);
        if (bfi->UsesPAFallback()) {
            fb_iface.Append(bfi);
            continue;
        }
        pa->faces[0].push_back(k);
        pa->face_mask[0].emplace_back();
        pa->normal_derivatives[0] = pa->normal_derivatives[0] || bfi->RequiresFaceNormalDerivatives();
    }
    // Boundary faces: the faces of (marked) boundary elements.
    std::vector<int> face_bdr; // boundary face position -> boundary element (−1: none)
    for (int k = 0; k < boundary_face_integs.Size(); k++) {
        BilinearFormIntegrator* bfi = boundary_face_integs[k];
        bfi->AssemblePABoundaryFaces(*fes);
        if (bfi->UsesPAFallback()) {
            fb_bface.Append(bfi);
            fb_bface_marker.Append(boundary_face_integs_marker[k]);
            continue;
        }
        if (face_bdr.empty()) {
            const std::vector<int> faces = pa_detail::FacesOfType(*mesh, FaceType::Boundary);
            std::vector<int> pos(mesh->GetNumFaces(), -1);
            for (size_t i = 0; i < faces.size(); i++)
                pos[faces[i]] = static_cast<int>(i);
            face_bdr.assign(faces.size(), -1);
            for (int b = 0; b < mesh->GetNBE(); b++) {
                const int f = mesh->GetBdrElementFaceIndex(b);
                if (f >= 0 && pos[f] >= 0) face_bdr[pos[f]] = b;
            }
        }
        std::vector<char> mask(face_bdr.size());
        for (size_t i = 0; i < face_bdr.size(); i++)
            mask[i] = face_bdr[i] >= 0 &&
                      Marked(boundary_face_integs_marker[k], mesh->GetBdrAttribute(face_bdr[i]));
        if (AllSet(mask)) mask.clear();
        pa->faces[1].push_back(k);
        pa->face_mask[1].push_back(std::move(mask));
        pa->normal_derivatives[1] = pa->normal_derivatives[1] || bfi->RequiresFaceNormalDerivatives();
    }
    for (int t = 0; t < 2; t++)
        if (!pa->faces[t].empty()) {
            pa->face[t] = static_cast<const L2FaceRestriction*>(fes->GetFaceRestriction(
                ElementDofOrdering::LEXICOGRAPHIC, t == 0 ? FaceType::Interior : FaceType::Boundary));
            if (!pa->normal_derivatives[t])
                FaceTranspose(*pa->face[t], fes->GetVSize(), pa->face_t[t].offsets, pa->face_t[t].index);
        }

    // Everything else, as LEGACY assembles it.
    if (fb_domain.Size() || fb_iface.Size() || fb_bface.Size() || boundary_integs.Size() ||
        internal_boundary_face_integs.Size()) {
        Array<BilinearFormIntegrator*> keep_domain, keep_iface, keep_bface;
        Array<Array<int>*> keep_domain_marker, keep_bface_marker;
        domain_integs.Swap(fb_domain);
        domain_integs_marker.Swap(fb_domain_marker);
        interior_face_integs.Swap(fb_iface);
        boundary_face_integs.Swap(fb_bface);
        boundary_face_integs_marker.Swap(fb_bface_marker);
        auto restore = [&] {
            domain_integs.Swap(fb_domain);
            domain_integs_marker.Swap(fb_domain_marker);
            interior_face_integs.Swap(fb_iface);
            boundary_face_integs.Swap(fb_bface);
            boundary_face_integs_marker.Swap(fb_bface_marker);
        };
        try {
            mat = std::make_unique<SparseMatrix>(height);
            AssembleLegacyDomain(skip_zeros);
            AssembleBoundary(skip_zeros);
            AssembleFaces(skip_zeros);
            AssembleInternalBoundaryFaces(skip_zeros);
            mat->Finalize(skip_zeros);
        } catch (...) {
            restore();
            mat.reset();
            throw;
        }
        restore();
        pa->fallback = std::move(mat);
    }
    pa_ = pa;
}

void BilinearForm::AddMultPA(const Vector& x, Vector& y, double a, bool transpose) const {
    FEM_VERIFY(pa_ != nullptr,
               "BilinearForm::Mult: the form has no partial-assembly data; call Assemble() first");
    VerifySequence("Mult");
    FEM_VERIFY(x.Size() == width && y.Size() == height, "BilinearForm::Mult: x has size "
                                                            << x.Size() << " and y " << y.Size()
                                                            << ", expected " << width << " and " << height);
    PAData& pa = *pa_;
    // The blocks read x while the sums write y.
    const Vector* xin = &x;
    if (x.GetData() == y.GetData() && x.Size() > 0) {
        pa.xcopy.SetSize(x.Size());
        pa.xcopy = x;
        xin = &pa.xcopy;
    }
    const double* xd = xin->GetData();
    double* yd = y.GetData();

    // One parallel region for the element terms and the value-only face terms: each thread applies
    // the kernels to its own contiguous block of elements (faces) into the E-vectors, then, after a
    // barrier, sums its own contiguous range of dofs from them.
    const ElementRestriction* ER = pa.domain.empty() ? nullptr : pa.elem;
    const int ne = ER ? ER->GetNE() : 0;
    const int eblk = ER ? ER->GetDofsPerElement() * ER->GetVDim() : 0;
    bool fused[2] = {false, false};
    int nfaces[2] = {0, 0}, fblk[2] = {0, 0};
    long entries = static_cast<long>(eblk) * ne;
    for (int t = 0; t < 2; t++) {
        fused[t] = !pa.faces[t].empty() && !pa.normal_derivatives[t] && !pa.face_t[t].offsets.empty();
        if (!fused[t]) continue;
        nfaces[t] = pa.face[t]->GetNumFaces();
        fblk[t] = 2 * pa.face[t]->GetFaceDofs() * fes->GetVDim();
        (t == 0 ? pa.yf : pa.yfb).SetSize(fblk[t] * nfaces[t]);
        entries += static_cast<long>(fblk[t]) * nfaces[t];
    }
    if (ER || fused[0] || fused[1]) {
        const int nthreads = ActionThreads(entries);
        ErrorSlot error;
        const int nv = height;
        // On one thread the element results are summed into ysum batch by batch, in the order of
        // their E-vector positions, which is the order of the sums from the E-vector: the same bits
        // without the E-vector's trip through memory.
        const bool direct = ER && nthreads == 1;
        if (direct) {
            pa.ysum.SetSize(nv);
            pa.ysum = 0.0;
        } else if (ER) {
            pa.ye.SetSize(eblk * ne);
        }
        auto element_block = [&](int lo, int hi) {
            const int nb = BatchSize(eblk);
            for (int first = lo; first < hi; first += nb) {
                const int count = std::min(nb, hi - first);
                const size_t n = static_cast<size_t>(eblk) * count;
                double* bx = BatchBuffer(0, n);
                ER->GatherElements(xd, first, count, bx);
                double* out =
                    direct ? BatchBuffer(1, n) : pa.ye.GetData() + static_cast<size_t>(eblk) * first;
                ApplyBatch(domain_integs, pa.domain, pa.domain_mask, bx, out, first, count, eblk, transpose);
                if (direct) {
                    const int* dof = pa.elem_dof.data() + static_cast<size_t>(eblk) * first;
                    double* ys = pa.ysum.GetData();
                    for (size_t k = 0; k < n; k++) {
                        const int v = dof[k];
                        if (v >= 0) {
                            ys[v] += out[k];
                        } else {
                            ys[-1 - v] += -out[k];
                        }
                    }
                }
            }
        };
        auto face_block = [&](int t, int lo, int hi) {
            const L2FaceRestriction& F = *pa.face[t];
            const Array<BilinearFormIntegrator*>& list = t == 0 ? interior_face_integs : boundary_face_integs;
            const int blk = fblk[t];
            const int nb = BatchSize(blk);
            for (int first = lo; first < hi; first += nb) {
                const int count = std::min(nb, hi - first);
                const size_t n = static_cast<size_t>(blk) * count;
                double* bx = BatchBuffer(0, n);
                F.GatherFaces(xd, first, count, bx);
                double* out = (t == 0 ? pa.yf : pa.yfb).GetData() + static_cast<size_t>(blk) * first;
                ApplyBatch(list, pa.faces[t], pa.face_mask[t], bx, out, first, count, blk, transpose);
            }
        };
        // Each dof's sums run over its E-vector positions in ascending order, whatever the threads.
        auto sum_block = [&](int lo, int hi) {
            if (direct) {
                const double* ys = pa.ysum.GetData();
                for (int v = lo; v < hi; v++)
                    yd[v] += a * ys[v];
            } else if (ER) {
                const int* off = pa.elem_t.offsets.data();
                const int* idx = pa.elem_t.index.data();
                const double* e = pa.ye.GetData();
                for (int v = lo; v < hi; v++) {
                    double s = 0.0;
                    for (int k = off[v]; k < off[v + 1]; k++) {
                        const int p = idx[k];
                        s += p >= 0 ? e[p] : -e[-1 - p];
                    }
                    yd[v] += a * s;
                }
            }
            for (int t = 0; t < 2; t++) {
                if (!fused[t]) continue;
                const int* off = pa.face_t[t].offsets.data();
                const int* idx = pa.face_t[t].index.data();
                const double* f = (t == 0 ? pa.yf : pa.yfb).GetData();
                for (int v = lo; v < hi; v++) {
                    if (off[v] == off[v + 1]) continue;
                    double s = 0.0;
                    for (int k = off[v]; k < off[v + 1]; k++)
                        s += f[idx[k]];
                    yd[v] += a * s;
                }
            }
        };
        // Work is handed out in contiguous chunks, a few per thread, taken in turn by whichever
        // thread is free: a thread that starts late (a loaded machine) leaves its share to the
        // others. Which thread runs a chunk changes no bit of the result.
        auto chunk = [](long n, long per, int nt) {
            return std::max<long>(1, std::max<long>(per, (n + 4L * nt - 1) / (4L * nt)));
        };
#pragma omp parallel num_threads(nthreads) if (nthreads > 1)
        {
            const int nt = omp_get_num_threads();
            const long ce = ER ? chunk(ne, kChunkEntries / std::max(1, eblk), nt) : 1;
            const long cf0 = fused[0] ? chunk(nfaces[0], kChunkEntries / std::max(1, fblk[0]), nt) : 1;
            const long cf1 = fused[1] ? chunk(nfaces[1], kChunkEntries / std::max(1, fblk[1]), nt) : 1;
            const long n_e = ER ? (ne + ce - 1) / ce : 0;
            const long n_f0 = fused[0] ? (nfaces[0] + cf0 - 1) / cf0 : 0;
            const long n_f1 = fused[1] ? (nfaces[1] + cf1 - 1) / cf1 : 0;
#pragma omp for schedule(dynamic, 1) nowait
            for (long c = 0; c < n_e + n_f0 + n_f1; c++) {
                if (c < n_e) {
                    const int lo = static_cast<int>(c * ce);
                    error.Run([&] { element_block(lo, static_cast<int>(std::min<long>(ne, lo + ce))); });
                } else if (c < n_e + n_f0) {
                    const int lo = static_cast<int>((c - n_e) * cf0);
                    error.Run(
                        [&] { face_block(0, lo, static_cast<int>(std::min<long>(nfaces[0], lo + cf0))); });
                } else {
                    const int lo = static_cast<int>((c - n_e - n_f0) * cf1);
                    error.Run(
                        [&] { face_block(1, lo, static_cast<int>(std::min<long>(nfaces[1], lo + cf1))); });
                }
            }
#pragma omp barrier
            const long cv = chunk(nv, kChunkEntries, nt);
            if (!error.Failed()) {
#pragma omp for schedule(dynamic, 1) nowait
                for (long c = 0; c < (nv + cv - 1) / cv; c++) {
                    const int lo = static_cast<int>(c * cv);
                    error.Run([&] { sum_block(lo, static_cast<int>(std::min<long>(nv, lo + cv))); });
                }
            }
        }
        error.Rethrow();
    }
    for (int t = 0; t < 2; t++) {
        if (pa.faces[t].empty() || fused[t]) continue;
        const L2FaceRestriction& R = *pa.face[t];
        const Array<BilinearFormIntegrator*>& list = t == 0 ? interior_face_integs : boundary_face_integs;
        if (!pa.normal_derivatives[t]) {
            // Value-only face terms: batches of faces gathered from x, results summed back by the
            // transpose.
            const int nf = R.GetNumFaces();
            const int blk = 2 * R.GetFaceDofs() * fes->GetVDim();
            const int nb = BatchSize(blk);
            pa.yf.SetSize(blk * nf);
            double* yfd = pa.yf.GetData();
            pa_detail::ForEach((nf + nb - 1) / nb, pa.yf.Size(), [&](int b) {
                const int first = b * nb, count = std::min(nb, nf - first);
                const size_t n = static_cast<size_t>(blk) * count;
                double* bx = BatchBuffer(0, n);
                R.GatherFaces(xd, first, count, bx);
                double* out = yfd + static_cast<size_t>(blk) * first;
                ApplyBatch(list, pa.faces[t], pa.face_mask[t], bx, out, first, count, blk, transpose);
            });
            R.AddMultTranspose(pa.yf, y, a);
            continue;
        }
        R.Mult(*xin, pa.xf);
        pa.yf.SetSize(pa.xf.Size());
        pa.yf = 0.0;
        if (pa.normal_derivatives[t]) {
            R.NormalDerivativeMult(*xin, pa.xdn);
            pa.ydn.SetSize(pa.xdn.Size());
            pa.ydn = 0.0;
        }
        const int blk = 2 * R.GetFaceDofs() * fes->GetVDim();
        for (size_t i = 0; i < pa.faces[t].size(); i++) {
            const BilinearFormIntegrator* bfi = list[pa.faces[t][i]];
            const Vector* in = &pa.xf;
            const Vector* dn = &pa.xdn;
            if (!pa.face_mask[t][i].empty()) {
                Mask(pa.xf, pa.face_mask[t][i], blk, pa.xfm);
                in = &pa.xfm;
                if (pa.normal_derivatives[t]) {
                    Mask(pa.xdn, pa.face_mask[t][i], blk, pa.xdnm);
                    dn = &pa.xdnm;
                }
            }
            if (bfi->RequiresFaceNormalDerivatives()) {
                if (transpose) {
                    bfi->AddMultTransposePAFaceNormalDerivatives(*in, *dn, pa.yf, pa.ydn);
                } else {
                    bfi->AddMultPAFaceNormalDerivatives(*in, *dn, pa.yf, pa.ydn);
                }
            } else if (transpose) {
                bfi->AddMultTransposePA(*in, pa.yf);
            } else {
                bfi->AddMultPA(*in, pa.yf);
            }
        }
        R.AddMultTranspose(pa.yf, y, a);
        if (pa.normal_derivatives[t]) {
            if (a != 1.0) pa.ydn *= a;
            R.NormalDerivativeAddMultTranspose(pa.ydn, y);
        }
    }
    if (pa.fallback) {
        if (transpose) {
            pa.fallback->AddMultTranspose(*xin, y, a);
        } else {
            pa.fallback->AddMult(*xin, y, a);
        }
    }
}

void BilinearForm::AssembleDiagonalPA(Vector& diag) const {
    FEM_VERIFY(
        pa_ != nullptr,
        "BilinearForm::AssembleDiagonal: the form has no partial-assembly data; call Assemble() first");
    PAData& pa = *pa_;
    diag.SetSize(height);
    diag = 0.0;
    if (!pa.domain.empty()) {
        Vector ed(pa.elem->Height()), part, d;
        ed = 0.0;
        const int blk = pa.elem->GetDofsPerElement() * pa.elem->GetVDim();
        for (size_t i = 0; i < pa.domain.size(); i++) {
            part.SetSize(ed.Size());
            part = 0.0;
            domain_integs[pa.domain[i]]->AssembleDiagonalPA(part);
            if (!pa.domain_mask[i].empty()) {
                Vector masked;
                Mask(part, pa.domain_mask[i], blk, masked);
                part = masked;
            }
            ed += part;
        }
        pa.elem->MultTransposeUnsigned(ed, d);
        diag += d;
    }
    if ((!pa.faces[0].empty() || !pa.faces[1].empty()) && !pa.face_diag) {
        // Face terms: the diagonal of their face matrices, assembled once.
        auto* self = const_cast<BilinearForm*>(this);
        Array<BilinearFormIntegrator*> no_domain, no_bdr, iface, bface, no_int;
        Array<Array<int>*> no_domain_marker, no_bdr_marker, bface_marker, no_int_marker;
        for (int k : pa.faces[0])
            iface.Append(interior_face_integs[k]);
        for (int k : pa.faces[1]) {
            bface.Append(boundary_face_integs[k]);
            bface_marker.Append(boundary_face_integs_marker[k]);
        }
        auto swap_all = [&] {
            self->domain_integs.Swap(no_domain);
            self->domain_integs_marker.Swap(no_domain_marker);
            self->boundary_integs.Swap(no_bdr);
            self->boundary_integs_marker.Swap(no_bdr_marker);
            self->interior_face_integs.Swap(iface);
            self->boundary_face_integs.Swap(bface);
            self->boundary_face_integs_marker.Swap(bface_marker);
            self->internal_boundary_face_integs.Swap(no_int);
            self->internal_boundary_face_integs_marker.Swap(no_int_marker);
        };
        swap_all();
        try {
            self->mat = std::make_unique<SparseMatrix>(height);
            self->AssembleFaces(1);
            self->mat->Finalize();
        } catch (...) {
            swap_all();
            self->mat.reset();
            throw;
        }
        swap_all();
        pa.face_diag = std::make_unique<Vector>();
        self->mat->GetDiag(*pa.face_diag);
        self->mat.reset();
    }
    if (pa.face_diag) diag += *pa.face_diag;
    if (pa.fallback) {
        Vector d;
        pa.fallback->GetDiag(d);
        diag += d;
    }
}

} // namespace fem
