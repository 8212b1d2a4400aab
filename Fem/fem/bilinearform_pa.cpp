// Partial assembly of bilinear forms. Domain integrators with kernels act on the lexicographic
// element restriction, interior and boundary face integrators with kernels on the two-sided L2 face
// restrictions (faces that need normal derivatives also on the normal-derivative restriction); every
// other term (boundary-element and internal-boundary integrators, integrators without kernels for
// the space) is assembled into a sparse matrix exactly as LEGACY assembles it. Markers are honoured
// by zeroing the E-vector blocks of unmarked elements (boundary faces) before the kernels, which act
// element by element (face by face).
//
// The action runs batch by batch over consecutive elements (faces), threaded by forall: each batch
// reads its inputs from the L-vector through the restriction's index map, applies every kernel, and
// either adds its results straight into the L-vector (discontinuous spaces, whose elements share no
// dof) or leaves them in an E-vector that the restriction's transpose then sums dof by dof in a fixed
// order. No two threads write one entry and no sum depends on the batching, so the result has the
// same bits for any number of threads.
#include "Fem/fem/bilinearform.hpp"

#include "Fem/fem/restriction.hpp"
#include "Fem/general/device.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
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
    mutable Vector xe, ye, xm, xf, yf, xdn, ydn, xfm, xdnm, xcopy;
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

// Per-thread batch buffers (no allocation once grown): 0 the inputs, 1 masked inputs, 2 results.
double* BatchBuffer(int which, size_t n) {
    thread_local std::vector<double> buffers[3];
    std::vector<double>& b = buffers[which];
    if (b.size() < n) b.resize(n);
    return b.data();
}

// Copies the batch in (count blocks of blk) to out with the blocks of unmasked entities zeroed.
void MaskBatch(const double* in, const std::vector<char>& mask, int first, int count, int blk, double* out) {
    for (int k = 0; k < count; k++) {
        const bool on = mask[static_cast<size_t>(first) + k] != 0;
        for (int i = 0; i < blk; i++)
            out[static_cast<size_t>(blk) * k + i] = on ? in[static_cast<size_t>(blk) * k + i] : 0.0;
    }
}

bool AllSet(const std::vector<char>& mask) {
    for (char c : mask)
        if (!c) return false;
    return true;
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
    if (!pa->domain.empty())
        pa->elem = static_cast<const ElementRestriction*>(
            fes->GetElementRestriction(ElementDofOrdering::LEXICOGRAPHIC));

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
        if (!pa->faces[t].empty())
            pa->face[t] = static_cast<const L2FaceRestriction*>(fes->GetFaceRestriction(
                ElementDofOrdering::LEXICOGRAPHIC, t == 0 ? FaceType::Interior : FaceType::Boundary));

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
    // The batches read x while they write y.
    const Vector* xin = &x;
    if (x.GetData() == y.GetData() && x.Size() > 0) {
        pa.xcopy.SetSize(x.Size());
        pa.xcopy = x;
        xin = &pa.xcopy;
    }
    const double* xd = xin->GetData();
    double* yd = y.GetData();
    if (!pa.domain.empty()) {
        const ElementRestriction& R = *pa.elem;
        const int ne = R.GetNE();
        const int blk = R.GetDofsPerElement() * R.GetVDim();
        const int nb = BatchSize(blk);
        const bool direct = R.DisjointElements();
        if (!direct) pa.ye.SetSize(R.Height());
        double* yed = direct ? nullptr : pa.ye.GetData();
        pa_detail::ForEach((ne + nb - 1) / nb, R.Height(), [&](int b) {
            const int first = b * nb, count = std::min(nb, ne - first);
            const size_t n = static_cast<size_t>(blk) * count;
            double* bx = BatchBuffer(0, n);
            R.GatherElements(xd, first, count, bx);
            double* out = direct ? BatchBuffer(2, n) : yed + static_cast<size_t>(blk) * first;
            std::fill(out, out + n, 0.0);
            pa::BatchScope scope(first, count);
            Vector xv(bx, static_cast<int>(n)), yv(out, static_cast<int>(n)), mv;
            for (size_t i = 0; i < pa.domain.size(); i++) {
                const BilinearFormIntegrator* bfi = domain_integs[pa.domain[i]];
                const Vector* in = &xv;
                if (!pa.domain_mask[i].empty()) {
                    double* bm = BatchBuffer(1, n);
                    MaskBatch(bx, pa.domain_mask[i], first, count, blk, bm);
                    mv.SetDataAndSize(bm, static_cast<int>(n));
                    in = &mv;
                }
                if (transpose) {
                    bfi->AddMultTransposePA(*in, yv);
                } else {
                    bfi->AddMultPA(*in, yv);
                }
            }
            if (direct) R.AddElementsDisjoint(out, first, count, a, yd);
        });
        if (!direct) R.AddMultTranspose(pa.ye, y, a);
    }
    for (int t = 0; t < 2; t++) {
        if (pa.faces[t].empty()) continue;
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
                std::fill(out, out + n, 0.0);
                pa::BatchScope scope(first, count);
                Vector xv(bx, static_cast<int>(n)), yv(out, static_cast<int>(n)), mv;
                for (size_t i = 0; i < pa.faces[t].size(); i++) {
                    const BilinearFormIntegrator* bfi = list[pa.faces[t][i]];
                    const Vector* in = &xv;
                    if (!pa.face_mask[t][i].empty()) {
                        double* bm = BatchBuffer(1, n);
                        MaskBatch(bx, pa.face_mask[t][i], first, count, blk, bm);
                        mv.SetDataAndSize(bm, static_cast<int>(n));
                        in = &mv;
                    }
                    if (transpose) {
                        bfi->AddMultTransposePA(*in, yv);
                    } else {
                        bfi->AddMultPA(*in, yv);
                    }
                }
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
