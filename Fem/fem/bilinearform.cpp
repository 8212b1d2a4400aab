// Bilinear forms: assembly loops over elements, boundary elements and faces, elimination of
// essential dofs, and the system forms.
#include "Fem/fem/bilinearform.hpp"

#include "Fem/fem/staticcond.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Fem/mesh/mesh_threads.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace fem {

namespace {

// An integrator without a marker applies everywhere; attribute a is marked by entry a-1, and an
// attribute beyond the marker's length is unmarked.
bool IsMarked(const Array<int>* marker, int attr) {
    // With a marker {1, 0, 1}, attributes 1 and 3 pass and 2 does not; attribute 4 fails the
    // length test. The test attr >= 1 comes first because attribute 0 would otherwise read entry
    // -1.
    return !marker || (attr >= 1 && attr <= marker->Size() && (*marker)[attr - 1] != 0);
}

// Sums the matrices of the integrators that apply to one element or face: the first is copied (it
// sets the size), the others are added.
void Accumulate(DenseMatrix& sum, const DenseMatrix& part, bool& any) {
    // The caller declares any as false for each element or face. The first part therefore
    // overwrites what sum still holds from the previous one, and afterwards any tells the caller
    // whether there is something to scatter.
    if (!any) {
        sum = part;
        any = true;
    } else {
        sum += part;
    }
}

// A <- Trow^-T A Tcol^-1, where Trow = diag(r1, r2) with r1 on the first nr1 rows (r2 may be null or
// cover no rows) and likewise Tcol = diag(c1, c2) split at nc1. Null or identity blocks are skipped.
void TransformDualMixed(DenseMatrix& A, const DofTransformation* r1, const DofTransformation* r2, int nr1,
                        const DofTransformation* c1, const DofTransformation* c2, int nc1) {
    // Used for face matrices, whose rows and columns run over two elements, and for mixed
    // matrices, whose rows and columns belong to different spaces. The split points are the dof
    // counts of the first block, so callers must read them before appending the second element's
    // dofs.
    const int h = A.Height(), w = A.Width();
    const bool rows1 = r1 && !r1->IsIdentity(), rows2 = r2 && !r2->IsIdentity() && h > nr1;
    const bool cols1 = c1 && !c1->IsIdentity(), cols2 = c2 && !c2->IsIdentity() && w > nc1;
    // Multiplying by Trow^-T from the left acts on one column at a time. The data is addressed as
    // column after column of length h, so a column can be transformed in place.
    if (rows1 || rows2) {
        for (int j = 0; j < w; j++) {
            // The cast makes the offset a size_t product, so a large matrix does not overflow int.
            double* col = A.GetData() + static_cast<size_t>(j) * h;
            if (rows1) r1->TransformDual(col);
            if (rows2) r2->TransformDual(col + nr1);
        }
    }
    if (cols1 || cols2) {
        // The right factor is handled through the transpose: (A T^-1)^T = T^-T A^T, so the same
        // TransformDual applies to each row of A. A row is not contiguous in memory, hence the
        // copy into row and back.
        std::vector<double> row(w);
        for (int i = 0; i < h; i++) {
            for (int j = 0; j < w; j++)
                row[j] = A(i, j);
            if (cols1) c1->TransformDual(row.data());
            // The second block starts at column nc1. The flag cols2 already requires w > nc1, so
            // the pointer is not formed for an empty block.
            if (cols2) c2->TransformDual(row.data() + nc1);
            for (int j = 0; j < w; j++)
                A(i, j) = row[j];
        }
    }
}

// G <- Trange G Tdomain^-1 (the local matrix of an interpolator in the frames of both spaces).
void TransformInterpolation(DenseMatrix& G, const DofTransformation& ran, const DofTransformation& dom) {
    const int h = G.Height(), w = G.Width();
    // Columns of G hold range-space dof values, so they take the primal transformation, where the
    // matrices of a bilinear form take the dual one.
    if (!ran.IsIdentity()) {
        for (int j = 0; j < w; j++)
            ran.TransformPrimal(G.GetData() + static_cast<size_t>(j) * h);
    }
    if (!dom.IsIdentity()) {
        // G Tdomain^-1 is computed row by row as T^-T applied to the transposed row, which is why
        // a dual transformation appears here beside the primal one above.
        std::vector<double> row(w);
        for (int i = 0; i < h; i++) {
            for (int j = 0; j < w; j++)
                row[j] = G(i, j);
            dom.TransformDual(row.data());
            for (int j = 0; j < w; j++)
                G(i, j) = row[j];
        }
    }
}

// Checks the numeric value, so an enum made by casting an arbitrary integer is refused before it
// is stored.
void VerifyLevel(AssemblyLevel level, const char* cls) {
    const int v = static_cast<int>(level);
    FEM_VERIFY(v >= 0 && v <= 4, cls << "::SetAssemblyLevel: unknown assembly level " << v
                                     << ", expected LEGACY 0, FULL 1, ELEMENT 2, PARTIAL 3 or NONE 4");
}

// A marker over vdofs (1 on the listed dofs) after checking the list against the size.
void ListMarker(const Array<int>& list, int n, std::vector<char>& marker, const char* what) {
    // assign also clears what an earlier use left in the marker.
    marker.assign(n, 0);
    for (int i = 0; i < list.Size(); i++) {
        // List entries may be in encoded form, so they are decoded before they serve as an index.
        // A dof listed twice sets the same mark twice and has no further effect.
        const int k = FiniteElementSpace::DecodeDof(list[i]);
        FEM_VERIFY(k < n, what << ": essential dof " << list[i] << " outside [0, " << n << ")");
        marker[k] = 1;
    }
}

// Compares in order: {1, 2} and {2, 1} count as different, which costs a repeated elimination in
// FormSystemMatrix but does not change its result. The size test comes first so that std::equal
// cannot read past the end of b.
bool SameList(const Array<int>& a, const Array<int>& b) {
    return a.Size() == b.Size() && std::equal(a.begin(), a.end(), b.begin());
}

} // namespace

// ---- construction and integrators ------------------------------------------------------------------

BilinearForm::BilinearForm(FiniteElementSpace* f)
    : Matrix(f ? f->GetVSize() : 0), fes(f), sequence(f ? f->GetSequence() : 0) {
    // The initialisers above run before this check, which is why they test f themselves; a null
    // space reaches this line with height 0 and is refused here.
    FEM_VERIFY(f != nullptr, "BilinearForm: the space is null");
}

// The form owns its integrators, so a pointer may be added once and to one list. The markers are
// not deleted; they stay with the caller.
BilinearForm::~BilinearForm() {
    for (auto* list : {&domain_integs, &boundary_integs, &interior_face_integs, &boundary_face_integs,
                       &internal_boundary_face_integs})
        for (BilinearFormIntegrator* bfi : *list)
            delete bfi;
}

// The integrator list and the marker list grow together, and entry k of one belongs to entry k of
// the other. A null marker means the whole domain.
void BilinearForm::AddDomainIntegrator(BilinearFormIntegrator* bfi) {
    domain_integs.Append(bfi);
    domain_integs_marker.Append(nullptr);
}

// Stores the address of the marker, not a copy. The array must live as long as the form assembles
// or acts, and a later change to its entries affects the next assembly.
void BilinearForm::AddDomainIntegrator(BilinearFormIntegrator* bfi, Array<int>& elem_marker) {
    domain_integs.Append(bfi);
    domain_integs_marker.Append(&elem_marker);
}

// Takes ownership of bfi; the null entry keeps the marker list aligned and makes the integrator
// act on the whole boundary.
void BilinearForm::AddBoundaryIntegrator(BilinearFormIntegrator* bfi) {
    boundary_integs.Append(bfi);
    boundary_integs_marker.Append(nullptr);
}

// As for domain integrators, the marker is kept by address, here indexed by boundary attribute.
void BilinearForm::AddBoundaryIntegrator(BilinearFormIntegrator* bfi, Array<int>& bdr_marker) {
    boundary_integs.Append(bfi);
    boundary_integs_marker.Append(&bdr_marker);
}

// There is no marker list for these: they act on every face that has two elements, and
// AssembleFaces checks no attribute.
void BilinearForm::AddInteriorFaceIntegrator(BilinearFormIntegrator* bfi) {
    interior_face_integs.Append(bfi);
}

// For boundary faces seen from their one adjacent element. The matrix couples the dofs of that
// whole element, so it also serves spaces without boundary finite elements.
void BilinearForm::AddBdrFaceIntegrator(BilinearFormIntegrator* bfi) {
    boundary_face_integs.Append(bfi);
    boundary_face_integs_marker.Append(nullptr);
}

// The marker is read by the boundary element's attribute, not by that of the adjacent element.
void BilinearForm::AddBdrFaceIntegrator(BilinearFormIntegrator* bfi, Array<int>& bdr_marker) {
    boundary_face_integs.Append(bfi);
    boundary_face_integs_marker.Append(&bdr_marker);
}

// For boundary elements that lie between two elements. They go through
// AssembleInternalBoundaryFaces, while AssembleFaces passes them over for the ordinary boundary
// face integrators.
void BilinearForm::AddInternalBoundaryFaceIntegrator(BilinearFormIntegrator* bfi) {
    internal_boundary_face_integs.Append(bfi);
    internal_boundary_face_integs_marker.Append(nullptr);
}

// The marker is again held by address and indexed by the boundary element's attribute.
void BilinearForm::AddInternalBoundaryFaceIntegrator(BilinearFormIntegrator* bfi,
                                                     Array<int>& int_bdr_marker) {
    internal_boundary_face_integs.Append(bfi);
    internal_boundary_face_integs_marker.Append(&int_bdr_marker);
}

// ---- settings --------------------------------------------------------------------------------------

void BilinearForm::SetAssemblyLevel(AssemblyLevel assembly_level) {
    VerifyLevel(assembly_level, "BilinearForm");
    // The level decides how Assemble fills the matrix and which path Mult takes, so it must not
    // change while a matrix exists. Update() drops the matrix and makes the change possible again.
    FEM_VERIFY(!mat, "BilinearForm::SetAssemblyLevel: the form is already assembled; call Update() first");
    assembly = assembly_level;
}

void BilinearForm::EnableStaticCondensation() {
    // Condensation replaces the full matrix by a reduced one from the first element on, so it
    // cannot be switched on once a full matrix has been started.
    FEM_VERIFY(!mat, "BilinearForm::EnableStaticCondensation: the form is already assembled; call it before "
                     "Assemble()");
    // The level is tested at the time of this call, so SetAssemblyLevel has to come first.
    FEM_VERIFY(HasMatrixLevel(), "BilinearForm::EnableStaticCondensation: a form without a "
                                 "matrix (assembly level NONE or PARTIAL) cannot be condensed");
    // The object is tied to the current space; Update() builds a new one when the space changes.
    static_cond = std::make_unique<StaticCondensation>(fes);
}

// Null unless condensation is enabled. The space belongs to the StaticCondensation object, so
// Update() makes an earlier pointer stale.
FiniteElementSpace* BilinearForm::SCFESpace() const {
    return static_cond ? static_cond->GetTraceFESpace() : nullptr;
}

void BilinearForm::EnableHybridization(FiniteElementSpace*, BilinearFormIntegrator* constr_integ,
                                       const Array<int>&) {
    delete constr_integ;
    FEM_ABORT("BilinearForm::EnableHybridization is not available before R3");
}

// ---- matrix state ----------------------------------------------------------------------------------

void BilinearForm::AllocateMatrix() {
    // An existing matrix is kept, so a second Assemble() adds to the values already there. Set the
    // form to 0.0 or call Update() first to start afresh. This also keeps the pattern given by
    // UseSparsity.
    if (mat) return;
    if (precompute_sparsity) {
        BuildPrecomputedPattern();
    } else {
        // Starts without a pattern; it is built as element matrices are added, and Finalize()
        // turns the result into the compressed form whose arrays the elimination walks.
        mat = std::make_unique<SparseMatrix>(height);
    }
}

// Gives the form a zero matrix with the pattern of A. The arrays are copied, so A may be changed
// or destroyed afterwards. The pattern should cover the couplings that the integrators will add.
void BilinearForm::UseSparsity(SparseMatrix& A) {
    FEM_VERIFY(A.Finalized(), "BilinearForm::UseSparsity: the pattern matrix must be finalised");
    FEM_VERIFY(A.Height() == height && A.Width() == width, "BilinearForm::UseSparsity: the pattern is "
                                                               << A.Height() << " x " << A.Width()
                                                               << ", expected " << height << " x " << width);
    const int nnz = A.NumNonZeroElems();
    int* I = new int[height + 1];
    int* J = new int[nnz];
    double* D = new double[nnz];
    // The row offsets have one entry more than there are rows; the last one is the number of
    // nonzeros.
    std::copy(A.GetI(), A.GetI() + height + 1, I);
    std::copy(A.GetJ(), A.GetJ() + nnz, J);
    std::fill(D, D + nnz, 0.0);
    // The two true flags pass ownership of the index and value arrays to the new matrix, which is
    // why they are not deleted here.
    mat = std::make_unique<SparseMatrix>(I, J, D, height, width, true, true, A.ColumnsAreSorted());
    // The eliminated part belonged to the matrix just replaced; adding it back to the new one
    // would be wrong.
    mat_e.reset();
    elim_list_valid = false;
}

// Builds the compressed pattern before any values exist: collect the coupled columns for each row,
// sort and deduplicate them, then lay them out as row offsets and columns with zero values.
void BilinearForm::BuildPrecomputedPattern() {
    // Couplings of every element's dofs, and of both elements of each interior face when face
    // integrators need them; boundary elements couple dofs of their adjacent element only.
    std::vector<std::vector<int>> rows(height);
    Array<int> vdofs, vdofs2;
    auto couple = [&](const Array<int>& d) {
        for (int i = 0; i < d.Size(); i++) {
            // The pattern needs plain indices, so row and column dofs are both decoded. Duplicates
            // pile up here, since neighbouring elements share dofs, and are removed after the
            // loops.
            auto& row = rows[FiniteElementSpace::DecodeDof(d[i])];
            for (int j = 0; j < d.Size(); j++)
                row.push_back(FiniteElementSpace::DecodeDof(d[j]));
        }
    };
    for (int e = 0; e < fes->GetNE(); e++) {
        fes->GetElementVDofs(e, vdofs);
        couple(vdofs);
    }
    Mesh* mesh = fes->GetMesh();
    // Face couplings are added just when an integrator needs them, because they widen the rows by
    // the neighbour's dofs. The integrators must therefore be added before the first Assemble().
    if (interior_face_integs.Size() > 0 || internal_boundary_face_integs.Size() > 0) {
        for (int f = 0; f < mesh->GetNumFaces(); f++) {
            int e1, e2;
            mesh->GetFaceElements(f, &e1, &e2);
            // A negative second element means a face on the outer boundary, whose couplings the
            // element loop has already entered.
            if (e2 < 0) continue;
            fes->GetElementVDofs(e1, vdofs);
            fes->GetElementVDofs(e2, vdofs2);
            // With both elements in one list, couple enters four blocks at once: each element with
            // itself and each with the other.
            vdofs.Append(vdofs2);
            couple(vdofs);
        }
    }
    int* I = new int[height + 1];
    I[0] = 0;
    for (int i = 0; i < height; i++) {
        // std::unique drops adjacent repeats alone, so the row must be sorted first: 3, 1, 3
        // becomes 1, 3, 3 and then 1, 3.
        std::sort(rows[i].begin(), rows[i].end());
        rows[i].erase(std::unique(rows[i].begin(), rows[i].end()), rows[i].end());
        // Running sum of the row lengths: rows with 2, 3 and 1 columns give the offsets 0, 2, 5,
        // 6. The last offset, I[height], sizes the arrays below.
        I[i + 1] = I[i] + static_cast<int>(rows[i].size());
    }
    int* J = new int[I[height]];
    double* D = new double[I[height]];
    for (int i = 0; i < height; i++)
        std::copy(rows[i].begin(), rows[i].end(), J + I[i]);
    std::fill(D, D + I[height], 0.0);
    // The last flag states that the columns are sorted, which holds because every row went through
    // std::sort. The flags before it hand the arrays over.
    mat = std::make_unique<SparseMatrix>(I, J, D, height, width, true, true, true);
}

// Guards the methods that need the full matrix. Condensation is tested first so that its user is
// sent to FormSystemMatrix and not told to call Assemble(), which would not help.
void BilinearForm::VerifyMatrix(const char* what) const {
    FEM_VERIFY(!static_cond, "BilinearForm::" << what
                                              << ": the form is statically condensed and has only "
                                                 "the reduced matrix (FormSystemMatrix)");
    FEM_VERIFY(mat != nullptr, "BilinearForm::" << what << ": the form has no matrix; call Assemble() first");
}

// The form stores the space's sequence number when it is built or updated. A different number
// means the dofs changed, so the form's sizes and matrix may no longer fit.
void BilinearForm::VerifySequence(const char* what) const {
    FEM_VERIFY(sequence == fes->GetSequence(), "BilinearForm::" << what << ": the space changed (sequence "
                                                                << fes->GetSequence() << ", the form has "
                                                                << sequence << "); call Update() first");
}

void BilinearForm::Finalize(int skip_zeros) {
    // A condensed form has no full matrix, so the call goes to the reduced one and skip_zeros is
    // not used.
    if (static_cond) {
        static_cond->Finalize();
        return;
    }
    // A matrix already finalised is left alone, which makes a repeated call harmless.
    if (mat && !mat->Finalized()) mat->Finalize(skip_zeros);
    if (mat_e && !mat_e->Finalized()) mat_e->Finalize(skip_zeros);
}

const SparseMatrix& BilinearForm::SpMat() const {
    VerifyMatrix("SpMat");
    return *mat;
}

SparseMatrix& BilinearForm::SpMat() {
    VerifyMatrix("SpMat");
    return *mat;
}

// The eliminated part holds what the elimination took out of the matrix. It exists after
// EliminateVDofs and disappears with Update() or RestoreEliminated().
const SparseMatrix& BilinearForm::SpMatElim() const {
    FEM_VERIFY(mat_e != nullptr, "BilinearForm::SpMatElim: nothing has been eliminated");
    return *mat_e;
}

SparseMatrix& BilinearForm::SpMatElim() {
    FEM_VERIFY(mat_e != nullptr, "BilinearForm::SpMatElim: nothing has been eliminated");
    return *mat_e;
}

// The caller becomes the owner of the matrix and must delete it. The form has none afterwards, so
// the next Assemble() allocates a new one.
SparseMatrix* BilinearForm::LoseMat() {
    elim_list_valid = false;
    return mat.release();
}

// The caller becomes the owner of the eliminated entries. Without them the form can no longer undo
// the elimination, and RestoreEliminated() does nothing.
SparseMatrix* BilinearForm::LoseMatElim() {
    elim_list_valid = false;
    return mat_e.release();
}

BilinearForm& BilinearForm::operator=(const double a) {
    if (mat) *mat = a;
    if (mat_e) *mat_e = a;
    return *this;
}

void BilinearForm::Update(FiniteElementSpace* nfes) {
    // A null argument keeps the present space and just follows its changes. The assignment comes
    // first because the condensation object and the sizes below are taken from fes.
    if (nfes) fes = nfes;
    // Everything computed for the old dofs is dropped: matrix, partial-assembly data and
    // eliminated part. The integrators and their markers stay, so Assemble() can be called again
    // at once.
    mat.reset();
    pa_.reset();
    mat_e.reset();
    if (static_cond) static_cond = std::make_unique<StaticCondensation>(fes);
    elim_list_valid = false;
    height = width = fes->GetVSize();
    // Recording the new number is what lets VerifySequence in Assemble() pass again.
    sequence = fes->GetSequence();
}

// ---- assembly --------------------------------------------------------------------------------------

void BilinearForm::Assemble(int skip_zeros) {
    // Checked before any work, since matrix rows sized for the old space would otherwise meet the
    // dof numbers of the new one.
    VerifySequence("Assemble");
    // Condensation takes precedence over the assembly level. Otherwise PARTIAL prepares its own
    // data, NONE prepares nothing and leaves the work to Mult, and the remaining levels fill a
    // matrix.
    if (static_cond) {
        AssembleCondensed();
    } else if (assembly == AssemblyLevel::PARTIAL) {
        AssemblePA(skip_zeros);
    } else if (assembly != AssemblyLevel::NONE) {
        AllocateMatrix();
        // LEGACY sums an element's integrators and scatters once; the other matrix levels scatter
        // integrator by integrator. Boundary and face terms are the same for both.
        if (assembly == AssemblyLevel::LEGACY) {
            AssembleLegacyDomain(skip_zeros);
        } else {
            AssembleFullDomain(skip_zeros);
        }
        AssembleBoundary(skip_zeros);
        AssembleFaces(skip_zeros);
        AssembleInternalBoundaryFaces(skip_zeros);
    }
    // Runs at all levels, also for NONE and for a condensed form, because the requested vectors do
    // not depend on the matrix.
    AssembleRequests();
}

void BilinearForm::AssembleCondensed() {
    // Each element's summed matrix is condensed as a whole (every assembly level gives the same
    // element matrices); boundary matrices touch exposed dofs only.
    FEM_VERIFY(interior_face_integs.Size() == 0 && boundary_face_integs.Size() == 0 &&
                   internal_boundary_face_integs.Size() == 0,
               "BilinearForm::Assemble: static condensation takes domain and boundary integrators only, not "
               "face integrators");
    // Must come before the first element matrix is handed over.
    static_cond->Init();
    DenseMatrix elmat;
    for (int e = 0; e < fes->GetNE(); e++) {
        // The element matrix is passed on in the element's local frame; ComputeElementMatrix
        // applies no dof transformation.
        ComputeElementMatrix(e, elmat);
        static_cond->AssembleMatrix(e, elmat);
    }
    if (boundary_integs.Size() > 0) {
        Mesh* mesh = fes->GetMesh();
        for (int b = 0; b < fes->GetNBE(); b++) {
            bool any = false;
            // Looks for one applicable integrator first. An unmarked boundary element is skipped
            // before ComputeBdrElementMatrix can insist on a finite element for it.
            for (int k = 0; k < boundary_integs.Size() && !any; k++)
                any = IsMarked(boundary_integs_marker[k], mesh->GetBdrAttribute(b));
            if (!any) continue;
            ComputeBdrElementMatrix(b, elmat);
            static_cond->AssembleBdrMatrix(b, elmat);
        }
    }
}

// The reference path: for each element, sum the marked integrators in list order, transform the
// sum once and add it to the matrix. The order of these additions fixes the rounding of the
// result.
void BilinearForm::AssembleLegacyDomain(int skip_zeros) {
    if (domain_integs.Size() == 0) return;
    Mesh* mesh = fes->GetMesh();
    IsoparametricTransformation T;
    DenseMatrix elmat, elemmat;
    Array<int> vdofs;
    DofTransformation doftrans;
    for (int e = 0; e < fes->GetNE(); e++) {
        const int attr = mesh->GetAttribute(e);
        bool any = false;
        const FiniteElement& fe = *fes->GetFE(e);
        for (int k = 0; k < domain_integs.Size(); k++) {
            if (!IsMarked(domain_integs_marker[k], attr)) continue;
            // The transformation is set up for the first integrator that applies and shared by the
            // others, so an element with no marked integrator costs just the marker tests.
            if (!any) mesh->GetElementTransformation(e, &T);
            domain_integs[k]->AssembleElementMatrix(fe, T, elmat);
            Accumulate(elemmat, elmat, any);
        }
        // For a skipped element elemmat still holds an earlier element's matrix, so it must not
        // reach the scatter below.
        if (!any) continue;
        fes->GetElementVDofs(e, vdofs, doftrans);
        // The transformation is linear, so transforming the sum once equals transforming each
        // integrator's part, up to rounding.
        doftrans.TransformDual(elemmat);
        mat->AddSubMatrix(vdofs, vdofs, elemmat, skip_zeros);
    }
}

// Lets an integrator compute the matrices of the whole mesh in one call and then scatters them.
// Additions run by integrator and then by element, so the last digits can differ from those of
// LEGACY.
void BilinearForm::AssembleFullDomain(int skip_zeros) {
    Mesh* mesh = fes->GetMesh();
    Vector ea;
    DenseMatrix elmat;
    Array<int> vdofs;
    DofTransformation doftrans;
    for (int k = 0; k < domain_integs.Size(); k++) {
        domain_integs[k]->AssembleEA(*fes, ea, false);
        const int ne = fes->GetNE();
        // Without elements the division for n below would be by zero.
        if (ne == 0) continue;
        // Recovers the matrix size from the buffer length: 160 entries for 10 elements give 16 per
        // element, so n = 4. Rounding absorbs a square root that falls just beside the integer.
        const int n = static_cast<int>(std::lround(std::sqrt(static_cast<double>(ea.Size()) / ne)));
        // Catches a length that is no square per element: 170 entries for 10 elements round to n =
        // 4, but 4 * 4 * 10 is 160. The product is formed in long to leave int behind early.
        FEM_VERIFY(static_cast<long>(n) * n * ne == ea.Size(),
                   "BilinearForm::Assemble (FULL): the element matrices hold "
                       << ea.Size() << " entries, expected n^2 * " << ne << " elements");
        for (int e = 0; e < ne; e++) {
            // The buffer covers the whole mesh, so the marker takes effect here, when the blocks
            // are scattered.
            if (!IsMarked(domain_integs_marker[k], mesh->GetAttribute(e))) continue;
            fes->GetElementVDofs(e, vdofs, doftrans);
            // A single n serves the whole mesh, so this path needs elements with equal dof counts.
            // An element that differs is reported here, before its block is used.
            FEM_VERIFY(vdofs.Size() == n, "BilinearForm::Assemble (FULL): element "
                                              << e << " has " << vdofs.Size()
                                              << " vdofs, the element matrices " << n);
            elmat.SetSize(n, n);
            const double* blk = ea.GetData() + static_cast<size_t>(n) * n * e;
            // The blocks are stored row by row: with n = 4, entry (1, 2) is blk[6]. Copying entry
            // by entry converts them to the layout of DenseMatrix.
            for (int i = 0; i < n; i++)
                for (int j = 0; j < n; j++)
                    elmat(i, j) = blk[i * n + j];
            doftrans.TransformDual(elmat);
            mat->AddSubMatrix(vdofs, vdofs, elmat, skip_zeros);
        }
    }
}

// Same pattern as the domain loop, but over boundary elements, with their own finite elements,
// dofs and attributes.
void BilinearForm::AssembleBoundary(int skip_zeros) {
    if (boundary_integs.Size() == 0) return;
    Mesh* mesh = fes->GetMesh();
    IsoparametricTransformation T;
    DenseMatrix elmat, elemmat;
    Array<int> vdofs;
    DofTransformation doftrans;
    for (int b = 0; b < fes->GetNBE(); b++) {
        const int attr = mesh->GetBdrAttribute(b);
        bool any = false;
        const FiniteElement* be = nullptr;
        for (int k = 0; k < boundary_integs.Size(); k++) {
            if (!IsMarked(boundary_integs_marker[k], attr)) continue;
            // The finite element is fetched once an integrator applies, so a space without
            // boundary elements passes as long as the markers leave those elements out.
            if (!any) {
                be = fes->GetBE(b);
                FEM_VERIFY(be != nullptr, "BilinearForm::Assemble: boundary element "
                                              << b << " has no finite element in a space of "
                                              << fes->FEColl()->Name()
                                              << "; discontinuous spaces take boundary terms through "
                                                 "AddBdrFaceIntegrator");
                mesh->GetBdrElementTransformation(b, &T);
            }
            boundary_integs[k]->AssembleElementMatrix(*be, T, elmat);
            Accumulate(elemmat, elmat, any);
        }
        if (!any) continue;
        fes->GetBdrElementVDofs(b, vdofs, doftrans);
        doftrans.TransformDual(elemmat);
        // Uses the boundary element's own dofs, which is why BuildPrecomputedPattern needs no
        // extra couplings for these terms.
        mat->AddSubMatrix(vdofs, vdofs, elemmat, skip_zeros);
    }
}

void BilinearForm::AssembleFaces(int skip_zeros) {
    Mesh* mesh = fes->GetMesh();
    DenseMatrix elmat, elemmat;
    Array<int> vdofs, vdofs2;
    DofTransformation dt1, dt2;
    if (interior_face_integs.Size() > 0) {
        for (int f = 0; f < mesh->GetNumFaces(); f++) {
            int e1, e2;
            mesh->GetFaceElements(f, &e1, &e2);
            // Outer boundary faces have one element and are handled by the boundary face
            // integrators below.
            if (e2 < 0) continue;
            FaceElementTransformations* tr = mesh->GetFaceElementTransformations(f);
            const FiniteElement& fe1 = *fes->GetFE(e1);
            const FiniteElement& fe2 = *fes->GetFE(e2);
            bool any = false;
            for (int k = 0; k < interior_face_integs.Size(); k++) {
                // The face matrix covers both elements: first the dofs of e1, then those of e2, in
                // rows and columns alike.
                interior_face_integs[k]->AssembleFaceMatrix(fe1, fe2, *tr, elmat);
                Accumulate(elemmat, elmat, any);
            }
            fes->GetElementVDofs(e1, vdofs, dt1);
            fes->GetElementVDofs(e2, vdofs2, dt2);
            // Must precede the Append below, while vdofs.Size() is still the size of the first
            // block. With 4 dofs in each element the matrix is 8 x 8 and splits at 4.
            TransformDualMixed(elemmat, &dt1, &dt2, vdofs.Size(), &dt1, &dt2, vdofs.Size());
            // The joined list follows the block order of the face matrix, e1 before e2.
            vdofs.Append(vdofs2);
            mat->AddSubMatrix(vdofs, vdofs, elemmat, skip_zeros);
        }
    }
    if (boundary_face_integs.Size() > 0) {
        for (int b = 0; b < fes->GetNBE(); b++) {
            const int attr = mesh->GetBdrAttribute(b);
            bool any = false;
            for (int k = 0; k < boundary_face_integs.Size(); k++) {
                if (!IsMarked(boundary_face_integs_marker[k], attr)) continue;
                FaceElementTransformations* tr = mesh->GetBdrFaceTransformations(b);
                if (!tr) break; // a boundary element on an interior face
                const FiniteElement& fe1 = *fes->GetFE(tr->Elem1No);
                // The face has one element, so its finite element fills both places; the matrix
                // here has just that element's dofs.
                boundary_face_integs[k]->AssembleFaceMatrix(fe1, fe1, *tr, elmat);
                // Relies on any still being false for the first integrator, so it has to stand
                // before Accumulate, which sets the flag.
                if (!any) fes->GetElementVDofs(tr->Elem1No, vdofs, dt1);
                Accumulate(elemmat, elmat, any);
            }
            if (!any) continue;
            // One element means one transformation for rows and columns, so the plain
            // TransformDual is enough.
            dt1.TransformDual(elemmat);
            mat->AddSubMatrix(vdofs, vdofs, elemmat, skip_zeros);
        }
    }
}

void BilinearForm::AssembleInternalBoundaryFaces(int skip_zeros) {
    // Boundary elements that lie on interior faces: the face matrix over both elements of the face.
    if (internal_boundary_face_integs.Size() == 0) return;
    Mesh* mesh = fes->GetMesh();
    DenseMatrix elmat, elemmat;
    Array<int> vdofs, vdofs2;
    DofTransformation dt1, dt2;
    for (int b = 0; b < mesh->GetNBE(); b++) {
        const int f = mesh->GetBdrElementFaceIndex(b);
        // A negative index means the boundary element has no face to work on.
        if (f < 0) continue;
        int e1, e2;
        mesh->GetFaceElements(f, &e1, &e2);
        // Keeps just the faces with two elements; a boundary element on the outer boundary belongs
        // to AssembleFaces.
        if (e2 < 0) continue;
        const int attr = mesh->GetBdrAttribute(b);
        bool any = false;
        FaceElementTransformations* tr = nullptr;
        for (int k = 0; k < internal_boundary_face_integs.Size(); k++) {
            if (!IsMarked(internal_boundary_face_integs_marker[k], attr)) continue;
            // Fetched for the first integrator that applies and reused by the later ones. The mesh
            // hands out a pointer that is not deleted here.
            if (!tr) tr = mesh->GetFaceElementTransformations(f);
            internal_boundary_face_integs[k]->AssembleFaceMatrix(*fes->GetFE(e1), *fes->GetFE(e2), *tr,
                                                                 elmat);
            Accumulate(elemmat, elmat, any);
        }
        if (!any) continue;
        fes->GetElementVDofs(e1, vdofs, dt1);
        fes->GetElementVDofs(e2, vdofs2, dt2);
        // As for interior faces, the split has to be read before the two dof lists are joined.
        TransformDualMixed(elemmat, &dt1, &dt2, vdofs.Size(), &dt1, &dt2, vdofs.Size());
        vdofs.Append(vdofs2);
        mat->AddSubMatrix(vdofs, vdofs, elemmat, skip_zeros);
    }
}

// Returns the summed domain matrix of element i in its local frame, without the dof transformation
// and without touching the form's matrix. AssembleElementMatrix applies the transformation when
// such a matrix is added.
void BilinearForm::ComputeElementMatrix(int i, DenseMatrix& elmat) {
    FEM_VERIFY(i >= 0 && i < fes->GetNE(),
               "BilinearForm::ComputeElementMatrix: element " << i << " outside [0, " << fes->GetNE() << ")");
    Mesh* mesh = fes->GetMesh();
    const FiniteElement& fe = *fes->GetFE(i);
    // The size comes from the element and the space, not from an integrator, so an element that no
    // integrator marks yields a zero matrix of full size. Four dofs with two components give 8 x
    // 8.
    const int nd = fe.GetDof() * fes->GetVDim();
    elmat.SetSize(nd, nd);
    elmat = 0.0;
    IsoparametricTransformation T;
    mesh->GetElementTransformation(i, &T);
    DenseMatrix m;
    for (int k = 0; k < domain_integs.Size(); k++) {
        if (!IsMarked(domain_integs_marker[k], mesh->GetAttribute(i))) continue;
        domain_integs[k]->AssembleElementMatrix(fe, T, m);
        elmat += m;
    }
}

// The boundary counterpart of ComputeElementMatrix: local frame, zero matrix where no marker
// applies. It needs a boundary finite element whether or not an integrator applies.
void BilinearForm::ComputeBdrElementMatrix(int i, DenseMatrix& elmat) {
    FEM_VERIFY(i >= 0 && i < fes->GetNBE(), "BilinearForm::ComputeBdrElementMatrix: boundary element "
                                                << i << " outside [0, " << fes->GetNBE() << ")");
    const FiniteElement* be = fes->GetBE(i);
    FEM_VERIFY(be != nullptr, "BilinearForm::ComputeBdrElementMatrix: boundary element "
                                  << i << " has no finite element in a space of " << fes->FEColl()->Name());
    Mesh* mesh = fes->GetMesh();
    const int nd = be->GetDof() * fes->GetVDim();
    elmat.SetSize(nd, nd);
    elmat = 0.0;
    IsoparametricTransformation T;
    mesh->GetBdrElementTransformation(i, &T);
    DenseMatrix m;
    for (int k = 0; k < boundary_integs.Size(); k++) {
        if (!IsMarked(boundary_integs_marker[k], mesh->GetBdrAttribute(i))) continue;
        boundary_integs[k]->AssembleElementMatrix(*be, T, m);
        elmat += m;
    }
}

// For callers that do not need the dof list back.
void BilinearForm::AssembleElementMatrix(int i, const DenseMatrix& elmat, int skip_zeros) {
    Array<int> vdofs;
    AssembleElementMatrix(i, elmat, vdofs, skip_zeros);
}

// Adds a caller's element matrix, given in the local frame, to the form's matrix. On return vdofs
// holds the dofs used, so the caller can scatter a matching vector.
void BilinearForm::AssembleElementMatrix(int i, const DenseMatrix& elmat, Array<int>& vdofs, int skip_zeros) {
    // May be the first call on the form, without a previous Assemble().
    AllocateMatrix();
    DofTransformation doftrans;
    fes->GetElementVDofs(i, vdofs, doftrans);
    // The matrix is const, so a transformation needs a copy; the identity case skips both.
    if (doftrans.IsIdentity()) {
        mat->AddSubMatrix(vdofs, vdofs, elmat, skip_zeros);
    } else {
        DenseMatrix t(elmat);
        doftrans.TransformDual(t);
        mat->AddSubMatrix(vdofs, vdofs, t, skip_zeros);
    }
}

// Takes a local matrix as ComputeBdrElementMatrix returns it, and leaves the caller's matrix
// unchanged by transforming a copy.
void BilinearForm::AssembleBdrElementMatrix(int i, const DenseMatrix& elmat, int skip_zeros) {
    AllocateMatrix();
    Array<int> vdofs;
    DofTransformation doftrans;
    fes->GetBdrElementVDofs(i, vdofs, doftrans);
    DenseMatrix t(elmat);
    doftrans.TransformDual(t);
    mat->AddSubMatrix(vdofs, vdofs, t, skip_zeros);
}

// ---- requests --------------------------------------------------------------------------------------

void BilinearForm::SetNewtonResidual(bool on, const GridFunction* x, Vector* out) {
    // The form keeps the two addresses and reads them in Assemble(), so x and out must outlive the
    // assemblies made while the request is on.
    FEM_VERIFY(!on || (x && out),
               "BilinearForm::SetNewtonResidual: switching on needs the state x and the output");
    // Switching off clears both pointers, so the form does not hold on to vectors the caller may
    // destroy.
    newton = Request{on, on ? x : nullptr, on ? out : nullptr};
}

void BilinearForm::SetAuxSource(bool on, const GridFunction* x_old, Vector* out) {
    // Same rules as for the Newton residual; the two requests are independent and may be on
    // together.
    FEM_VERIFY(!on || (x_old && out),
               "BilinearForm::SetAuxSource: switching on needs the state x_old and the output");
    aux = Request{on, on ? x_old : nullptr, on ? out : nullptr};
}

void BilinearForm::AssembleRequests() {
    // The second argument is a pointer to a boolean member. It selects the integrators whose own
    // flag is set, so one routine serves both requests.
    if (newton.on) AssembleRequest(newton, &BilinearFormIntegrator::newtonResidual);
    if (aux.on) AssembleRequest(aux, &BilinearFormIntegrator::auxSource);
}

void BilinearForm::AssembleRequest(const Request& r, bool BilinearFormIntegrator::*which) {
    const int n = fes->GetVSize();
    // State and output are indexed by the space's vdofs, so their sizes are compared with the
    // space before the loops start.
    FEM_VERIFY(r.x->Size() == n && r.out->Size() == n, "BilinearForm::Assemble: the request's state has size "
                                                           << r.x->Size() << " and its output "
                                                           << r.out->Size() << ", expected " << n);
    Mesh* mesh = fes->GetMesh();
    IsoparametricTransformation T;
    Array<int> vdofs;
    DofTransformation doftrans;
    Vector xe, ve;
    for (int e = 0; e < fes->GetNE(); e++) {
        const int attr = mesh->GetAttribute(e);
        bool have = false;
        for (int k = 0; k < domain_integs.Size(); k++) {
            // An integrator takes part when its flag is set and its marker covers the element;
            // others add to the matrix alone.
            if (!(domain_integs[k]->*which) || !IsMarked(domain_integs_marker[k], attr)) continue;
            // Dofs, local state and transformation are prepared once per element, for the first
            // integrator that takes part, and shared by the rest.
            if (!have) {
                fes->GetElementVDofs(e, vdofs, doftrans);
                r.x->GetSubVector(vdofs, xe);
                // The state is brought from the global dofs into the element's local frame, where
                // the integrator works. The result ve is a dual vector and goes back with
                // TransformDual.
                doftrans.InvTransformPrimal(xe);
                mesh->GetElementTransformation(e, &T);
                have = true;
            }
            domain_integs[k]->AssembleElementVector(*fes->GetFE(e), T, xe, ve);
            doftrans.TransformDual(ve);
            // Adds to the output without clearing it first, so contributions pile up over
            // assemblies unless the caller zeroes the vector.
            r.out->AddElementVector(vdofs, ve);
        }
    }
    // The same steps for boundary integrators, with the state restricted to the boundary element's
    // dofs.
    for (int b = 0; b < fes->GetNBE(); b++) {
        const int attr = mesh->GetBdrAttribute(b);
        bool have = false;
        for (int k = 0; k < boundary_integs.Size(); k++) {
            if (!(boundary_integs[k]->*which) || !IsMarked(boundary_integs_marker[k], attr)) continue;
            if (!have) {
                FEM_VERIFY(fes->GetBE(b) != nullptr, "BilinearForm::Assemble: boundary element "
                                                         << b << " has no finite element in a space of "
                                                         << fes->FEColl()->Name());
                fes->GetBdrElementVDofs(b, vdofs, doftrans);
                r.x->GetSubVector(vdofs, xe);
                doftrans.InvTransformPrimal(xe);
                mesh->GetBdrElementTransformation(b, &T);
                have = true;
            }
            boundary_integs[k]->AssembleElementVector(*fes->GetBE(b), T, xe, ve);
            doftrans.TransformDual(ve);
            r.out->AddElementVector(vdofs, ve);
        }
    }
}

// ---- action ----------------------------------------------------------------------------------------

namespace {

// Sizes y and zeroes it on the calling thread before a PARTIAL action: the action opens its own
// parallel region, and a second one just to clear y would cost the threads another meeting.
void ZeroForAction(Vector& y, int n) {
    // SetSize comes first, so that y holds n entries when they are cleared.
    y.SetSize(n);
    std::fill(y.GetData(), y.GetData() + n, 0.0);
}

} // namespace

void BilinearForm::Mult(const Vector& x, Vector& y) const {
    if (assembly == AssemblyLevel::PARTIAL) {
        // Input and output are the same when their data pointers agree. The size test is there
        // because two empty vectors can share a null pointer.
        if (x.GetData() == y.GetData() && x.Size() > 0) {
            // y = A x in place: zeroing y would wipe x.
            const Vector xc(x);
            // Safe to clear y now: the input lives on in the copy xc.
            ZeroForAction(y, height);
            AddMultPA(xc, y, 1.0, false);
            return;
        }
        ZeroForAction(y, height);
        AddMultPA(x, y, 1.0, false);
        return;
    }
    if (assembly == AssemblyLevel::NONE) {
        y.SetSize(height);
        // AddMultElementwise adds to y, so a plain product has to start from zero.
        y = 0.0;
        AddMultElementwise(x, y, 1.0, false);
        return;
    }
    // Levels with a matrix end up here; a condensed or unassembled form is refused with a message.
    VerifyMatrix("Mult");
    mat->Mult(x, y);
}

void BilinearForm::MultTranspose(const Vector& x, Vector& y) const {
    if (assembly == AssemblyLevel::PARTIAL) {
        if (x.GetData() == y.GetData() && x.Size() > 0) {
            // y = A x in place: zeroing y would wipe x.
            const Vector xc(x);
            ZeroForAction(y, width);
            AddMultPA(xc, y, 1.0, true);
            return;
        }
        // The result of a transposed product has the size of the columns; for this form width
        // equals height.
        ZeroForAction(y, width);
        AddMultPA(x, y, 1.0, true);
        return;
    }
    if (assembly == AssemblyLevel::NONE) {
        y.SetSize(width);
        y = 0.0;
        AddMultElementwise(x, y, 1.0, true);
        return;
    }
    VerifyMatrix("MultTranspose");
    mat->MultTranspose(x, y);
}

void BilinearForm::AddMult(const Vector& x, Vector& y, const double a) const {
    // Unlike Mult, the Add variants keep what y holds, so y must already have its full size.
    if (assembly == AssemblyLevel::PARTIAL) {
        AddMultPA(x, y, a, false);
        return;
    }
    if (assembly == AssemblyLevel::NONE) {
        AddMultElementwise(x, y, a, false);
        return;
    }
    VerifyMatrix("AddMult");
    mat->AddMult(x, y, a);
}

void BilinearForm::AddMultTranspose(const Vector& x, Vector& y, const double a) const {
    if (assembly == AssemblyLevel::PARTIAL) {
        AddMultPA(x, y, a, true);
        return;
    }
    if (assembly == AssemblyLevel::NONE) {
        AddMultElementwise(x, y, a, true);
        return;
    }
    VerifyMatrix("AddMultTranspose");
    mat->AddMultTranspose(x, y, a);
}

void BilinearForm::FullMult(const Vector& x, Vector& y) const {
    // Mult uses the matrix after elimination; this product adds the eliminated part and so applies
    // the matrix as it was before. With a diagonal entry 4 under DIAG_ONE, 1 stays in one part and
    // 3 is in the other, and together they give 4.
    VerifyMatrix("FullMult");
    mat->Mult(x, y);
    if (mat_e) mat_e->AddMult(x, y);
}

void BilinearForm::FullAddMult(const Vector& x, Vector& y) const {
    // As FullMult, but added to y. If nothing has been eliminated it equals AddMult with factor 1.
    VerifyMatrix("FullAddMult");
    mat->AddMult(x, y);
    if (mat_e) mat_e->AddMult(x, y);
}

double BilinearForm::InnerProduct(const Vector& x, const Vector& y) const {
    VerifyMatrix("InnerProduct");
    return mat->InnerProduct(x, y);
}

void BilinearForm::AssembleDiagonal(Vector& diag) const {
    if (assembly == AssemblyLevel::PARTIAL) {
        // Partial assembly computes the diagonal from its own data, without a matrix.
        AssembleDiagonalPA(diag);
        return;
    }
    if (assembly != AssemblyLevel::NONE) {
        VerifyMatrix("AssembleDiagonal");
        // After an elimination this is the diagonal of the changed matrix, with the value the
        // policy left in essential rows.
        mat->GetDiag(diag);
        return;
    }
    // Without a matrix: the diagonal of each transformed element matrix, summed (signs square to 1).
    diag.SetSize(height);
    diag = 0.0;
    Mesh* mesh = fes->GetMesh();
    IsoparametricTransformation T;
    DenseMatrix elmat;
    Array<int> vdofs;
    DofTransformation doftrans;
    for (int e = 0; e < fes->GetNE(); e++) {
        for (int k = 0; k < domain_integs.Size(); k++) {
            if (!IsMarked(domain_integs_marker[k], mesh->GetAttribute(e))) continue;
            mesh->GetElementTransformation(e, &T);
            domain_integs[k]->AssembleElementMatrix(*fes->GetFE(e), T, elmat);
            fes->GetElementVDofs(e, vdofs, doftrans);
            // The transformation mixes the dofs of an element, so it must be applied to the whole
            // matrix before its diagonal is read.
            doftrans.TransformDual(elmat);
            for (int i = 0; i < vdofs.Size(); i++)
                diag(FiniteElementSpace::DecodeDof(vdofs[i])) += elmat(i, i);
        }
    }
}

// Applies the form without storing it: each element matrix is recomputed, transformed and
// multiplied with the local part of x. Each product therefore costs about as much as an assembly,
// in exchange for almost no memory.
void BilinearForm::AddMultElementwise(const Vector& x, Vector& y, double a, bool transpose) const {
    FEM_VERIFY(x.Size() == width && y.Size() == height, "BilinearForm::Mult: x has size "
                                                            << x.Size() << " and y " << y.Size()
                                                            << ", expected " << width << " and " << height);
    // Boundary and face terms would be left out of the product silently, so a form that has them
    // is refused.
    FEM_VERIFY(boundary_integs.Size() == 0 && interior_face_integs.Size() == 0 &&
                   boundary_face_integs.Size() == 0 && internal_boundary_face_integs.Size() == 0,
               "BilinearForm::Mult: assembly level NONE applies domain integrators only");
    Mesh* mesh = fes->GetMesh();
    IsoparametricTransformation T;
    DenseMatrix elmat;
    Array<int> vdofs;
    DofTransformation doftrans;
    Vector xe, ye;
    for (int e = 0; e < fes->GetNE(); e++) {
        for (int k = 0; k < domain_integs.Size(); k++) {
            if (!IsMarked(domain_integs_marker[k], mesh->GetAttribute(e))) continue;
            mesh->GetElementTransformation(e, &T);
            domain_integs[k]->AssembleElementMatrix(*fes->GetFE(e), T, elmat);
            fes->GetElementVDofs(e, vdofs, doftrans);
            doftrans.TransformDual(elmat);
            x.GetSubVector(vdofs, xe);
            ye.SetSize(vdofs.Size());
            // Transposing each element matrix transposes the sum, since rows and columns use the
            // same dof list.
            if (transpose) {
                elmat.MultTranspose(xe, ye);
            } else {
                elmat.Mult(xe, ye);
            }
            // The factor a is applied while scattering, so y receives a times the element's part.
            y.AddElementVector(vdofs, a, ye);
        }
    }
}

double& BilinearForm::Elem(int i, int j) {
    VerifyMatrix("Elem");
    return mat->Elem(i, j);
}

const double& BilinearForm::Elem(int i, int j) const {
    VerifyMatrix("Elem");
    // A const unique_ptr still gives a non-const matrix, so the cast is needed to pick the const
    // overload of Elem.
    return static_cast<const SparseMatrix&>(*mat).Elem(i, j);
}

MatrixInverse* BilinearForm::Inverse() const {
    FEM_ABORT("BilinearForm::Inverse is not overloaded");
}

// ---- elimination -----------------------------------------------------------------------------------

void BilinearForm::EliminateVDofs(const Array<int>& vdofs, DiagonalPolicy dpolicy) {
    // Splits the matrix in two parts whose sum is the old matrix. For [[4, 1], [1, 3]] with dof 0
    // essential and DIAG_ONE, mat becomes [[1, 0], [0, 3]] and mat_e becomes [[3, 1], [1, 0]].
    VerifyMatrix("EliminateVDofs");
    // The passes below walk the compressed arrays directly.
    if (!mat->Finalized()) mat->Finalize();
    std::vector<char> ess;
    ListMarker(vdofs, height, ess, "BilinearForm::EliminateVDofs");
    // Kept if it exists, so several eliminations in a row collect their entries in the same part
    // until it is finalised.
    if (!mat_e) mat_e = std::make_unique<SparseMatrix>(height);
    FEM_VERIFY(!mat_e->Finalized(), "BilinearForm::EliminateVDofs: the eliminated part is already finalised; "
                                    "call Update() or LoseMatElim() before eliminating again");
    // One pass over the rows: entries in an essential row or column move into mat_e; the diagonal
    // of an essential row follows the policy. This needs no symmetric pattern. The rows are cut into
    // contiguous parts, one per thread: each part zeroes the entries its other rows lose to an
    // essential column and lists them (and its essential rows, marked by column -1); the lists then go
    // into mat_e part after part, in the order of the single pass, which also eliminates the essential
    // rows. mat_e so receives the same additions in the same order on any number of threads.
    int* I = mat->GetI();
    int* J = mat->GetJ();
    double* A = mat->GetData();
    // A row without a diagonal entry is refused before anything changes.
    if (dpolicy == DIAG_ONE)
        for (int i = 0; i < height; i++)
            if (ess[i])
                FEM_VERIFY(std::find(J + I[i], J + I[i + 1], i) != J + I[i + 1],
                           "BilinearForm::EliminateVDofs: row " << i << " has no diagonal entry");
    struct Moved {
        int row, col;
        double value;
    };
    // The number of parts is derived from the number of nonzeros, which is what the pass over the
    // rows costs.
    const int parts = mesh_threads::Parts(I[height]);
    std::vector<std::vector<Moved>> moved(static_cast<size_t>(parts));
    // A part writes to its own rows of A and to its own list, and reads the marker, which no part
    // changes. That is why no lock is needed.
    mesh_threads::ForEachPart(parts, height, [&](int part, long begin, long end) {
        std::vector<Moved>& mine = moved[static_cast<size_t>(part)];
        for (int i = static_cast<int>(begin); i < end; i++) {
            if (ess[i]) {
                // Essential rows are just noted here, in row order; their entries are moved in the
                // serial loop below, which adds to mat_e.
                mine.push_back({i, -1, 0.0});
                continue;
            }
            for (int p = I[i]; p < I[i + 1]; p++) {
                if (ess[J[p]]) {
                    // A stored zero needs no move, but its place in the pattern stays like that of
                    // the others.
                    if (A[p] != 0.0) mine.push_back({i, J[p], A[p]});
                    A[p] = 0.0;
                }
            }
        }
    });
    for (const std::vector<Moved>& part : moved)
        for (const Moved& m : part) {
            if (m.col >= 0) {
                mat_e->Add(m.row, m.col, m.value);
                continue;
            }
            const int i = m.row;
            double aii = 0.0;
            int diag = -1;
            for (int p = I[i]; p < I[i + 1]; p++) {
                if (J[p] == i) {
                    // Repeated diagonal entries are summed into aii, and the first position is
                    // remembered as the place for the new value.
                    aii += A[p];
                    if (diag < 0) diag = p;
                } else if (A[p] != 0.0) {
                    mat_e->Add(i, J[p], A[p]);
                }
                // Clears the diagonal as well; the policy below then writes back what should stay.
                A[p] = 0.0;
            }
            switch (dpolicy) {
            case DIAG_ONE:
                FEM_VERIFY(diag >= 0, "BilinearForm::EliminateVDofs: row " << i << " has no diagonal entry");
                A[diag] = 1.0;
                // The difference goes to the eliminated part so that both add up to the old
                // diagonal: 4 splits into 1 and 3. An old value of 1 leaves nothing to store.
                if (aii != 1.0) mat_e->Add(i, i, aii - 1.0);
                break;
            case DIAG_KEEP:
                // The summed value returns to one position and nothing is moved, so the diagonal
                // is unchanged. A row without a diagonal entry stays entirely zero.
                if (diag >= 0) A[diag] = aii;
                break;
            case DIAG_ZERO:
                // The whole diagonal moves out, so the row ends up empty in mat.
                if (aii != 0.0) mat_e->Add(i, i, aii);
                break;
            }
        }
    // The matrix may no longer match the list FormSystemMatrix remembers. That method sets the
    // flag again after its own call.
    elim_list_valid = false;
}

void BilinearForm::EliminateVDofsInRHS(const Array<int>& vdofs, const Vector& x, Vector& b) {
    // Works with the entries EliminateVDofs moved out, so it must follow that call with the same
    // dofs. The values of x at these dofs are the prescribed ones.
    VerifyMatrix("EliminateVDofsInRHS");
    FEM_VERIFY(mat_e != nullptr, "BilinearForm::EliminateVDofsInRHS: nothing has been eliminated");
    FEM_VERIFY(x.Size() == height && b.Size() == height, "BilinearForm::EliminateVDofsInRHS: x has size "
                                                             << x.Size() << " and b " << b.Size()
                                                             << ", expected " << height);
    if (!mat_e->Finalized()) mat_e->Finalize();
    // Moves the known columns to the right-hand side. In the example [[4, 1], [1, 3]] with x = (2,
    // 0) and b = (5, 7), the product with mat_e is (6, 2) and b becomes (-1, 5).
    mat_e->AddMult(x, b, -1.0);
    for (int i = 0; i < vdofs.Size(); i++) {
        const int k = FiniteElementSpace::DecodeDof(vdofs[i]);
        double akk = 0.0;
        // Sums repeated diagonal entries, in step with the elimination.
        for (int p = mat->GetI()[k]; p < mat->GetI()[k + 1]; p++)
            if (mat->GetJ()[p] == k) akk += mat->GetData()[p];
        // Overwrites whatever the product left in the essential rows, so that solving gives x(k)
        // back. In the example b ends as (2, 5), that is x0 = 2 and 3 x1 = 5. A diagonal emptied
        // by DIAG_ZERO gives 0 here.
        b(k) = akk * x(k);
    }
}

void BilinearForm::RestoreEliminated() {
    // Nothing eliminated means nothing to restore, so FormSystemMatrix can call this without
    // asking.
    if (!mat_e) return;
    if (!mat_e->Finalized()) mat_e->Finalize();
    // The elimination set entries to zero but kept their places in the pattern, so the removed
    // values have somewhere to return to.
    mat->Add(1.0, *mat_e);
    // Once added back the part must go, or FullMult would count it twice.
    mat_e.reset();
    elim_list_valid = false;
}

void BilinearForm::FormSystemMatrix(const Array<int>& ess_tdof_list, OperatorHandle& A) {
    if (static_cond) {
        // The reduced matrix on the trace space with the essential dofs eliminated (again when the
        // list changed).
        SparseMatrix& S = static_cond->GetMatrix();
        // Must be finalised before the essential dofs are eliminated from it.
        if (!S.Finalized()) static_cond->Finalize();
        // The work is repeated when nothing has been eliminated yet, when the remembered list is
        // no longer valid, or when the caller passes another list.
        if (!static_cond->HasEliminatedBC() || !elim_list_valid || !SameList(ess_tdof_list, elim_list)) {
            static_cond->SetEssentialTrueDofs(ess_tdof_list);
            static_cond->EliminateReducedTrueDofs(diag_policy);
            ess_tdof_list.Copy(elim_list);
            elim_list_valid = true;
        }
        // The handle does not own the matrix; it points into the condensation object and must not
        // outlive it.
        A.Reset(&static_cond->GetMatrix(), false);
        return;
    }
    if (const SparseMatrix* P = fes->GetConformingProlongation()) {
        FEM_VERIFY(HasMatrixLevel(),
                   "BilinearForm::FormSystemMatrix: a space on a non-conforming mesh needs an "
                   "assembled matrix (assembly level LEGACY or FULL)");
        VerifyMatrix("FormSystemMatrix");
        if (!mat->Finalized()) mat->Finalize();
        // Builds P^T A P anew at each call, so the full matrix is not altered and a different list
        // needs no restoring. The reset deletes the previous product, which leaves handles from an
        // earlier call stale.
        mat_p_.reset(RAP(*P, *mat, *P));
        for (int i = 0; i < ess_tdof_list.Size(); i++) {
            // On such a mesh the list numbers true dofs, so it is checked against the reduced size
            // and not against height.
            FEM_VERIFY(ess_tdof_list[i] >= 0 && ess_tdof_list[i] < mat_p_->Height(),
                       "BilinearForm::FormSystemMatrix: essential true dof "
                           << ess_tdof_list[i] << " outside [0, " << mat_p_->Height() << ")");
            mat_p_->EliminateRowCol(ess_tdof_list[i], diag_policy);
        }
        A.Reset(mat_p_.get(), false);
        return;
    }
    if (!HasMatrixLevel()) {
        // No matrix: the form's action (element-wise or partial) with the essential dofs constrained.
        for (int i = 0; i < ess_tdof_list.Size(); i++)
            FEM_VERIFY(ess_tdof_list[i] >= 0 && ess_tdof_list[i] < height,
                       "BilinearForm::FormSystemMatrix: essential dof " << ess_tdof_list[i] << " outside [0, "
                                                                        << height << ")");
        // The handle owns the operator, but the operator refers back to this form, so the form has
        // to outlive it.
        A.Reset(new ConstrainedOperator(this, ess_tdof_list, false, diag_policy), true);
        return;
    }
    VerifyMatrix("FormSystemMatrix");
    if (!mat->Finalized()) mat->Finalize();
    // A repeated call with the same list skips the elimination and returns the matrix as it
    // stands, which is the usual case in time stepping with a fixed matrix.
    if (!mat_e || !elim_list_valid || !SameList(ess_tdof_list, elim_list)) {
        // A first elimination, or another list: undo what an earlier call removed, then eliminate.
        RestoreEliminated();
        // Creates mat_e even for an empty list, so the Finalize below has something to work on.
        EliminateVDofs(ess_tdof_list, diag_policy);
        mat_e->Finalize();
        // The list is copied, so the caller may change his own afterwards and the comparison still
        // notices it.
        ess_tdof_list.Copy(elim_list);
        elim_list_valid = true;
    }
    // The matrix stays with the form, so the handle becomes stale when Update() drops it.
    A.Reset(mat.get(), false);
}

void BilinearForm::FormSystemMatrix(const Array<int>& ess_tdof_list, SparseMatrix& A) {
    FEM_VERIFY(HasMatrixLevel(), "BilinearForm::FormSystemMatrix: a form without a matrix "
                                 "(assembly level NONE or PARTIAL) needs the OperatorHandle overload");
    OperatorHandle h;
    // The handle is a detour: the call brings the form's matrix into its final state, and the
    // matrix is then picked directly in the same order of cases, condensed, true-dof, plain.
    FormSystemMatrix(ess_tdof_list, h);
    // A becomes a view of the form's (or the reduced, or the true-dof) matrix (it does not own the arrays).
    SparseMatrix& M = static_cond                        ? static_cond->GetMatrix()
                      : fes->GetConformingProlongation() ? *mat_p_
                                                         : *mat;
    // Both ownership flags are false, so the arrays are shared. A change made through A changes
    // the form's matrix, and A must not be used once the form has dropped that matrix.
    SparseMatrix view(M.GetI(), M.GetJ(), M.GetData(), M.Height(), M.Width(), false, false,
                      M.ColumnsAreSorted());
    // The former contents of A pass to the local object and are released with it.
    A.Swap(view);
}

void BilinearForm::FormLinearSystem(const Array<int>& ess_tdof_list, Vector& x, Vector& b, OperatorHandle& A,
                                    Vector& X, Vector& B, int copy_interior) {
    // Both vectors are indexed by the form's full set of dofs, also when the solved system is
    // smaller.
    FEM_VERIFY(x.Size() == height && b.Size() == height, "BilinearForm::FormLinearSystem: x has size "
                                                             << x.Size() << " and b " << b.Size()
                                                             << ", expected " << height);
    if (const SparseMatrix* P = fes->GetConformingProlongation(); P && !static_cond) {
        // Non-conforming: A = P^T A P, B = P^T b, X = R x, then the essential true dofs eliminated.
        FEM_VERIFY(HasMatrixLevel(),
                   "BilinearForm::FormLinearSystem: a space on a non-conforming mesh needs an "
                   "assembled matrix (assembly level LEGACY or FULL)");
        VerifyMatrix("FormLinearSystem");
        if (!mat->Finalized()) mat->Finalize();
        // Rebuilt from the full matrix, because the elimination below works on the product and
        // needs its original columns to correct Bt.
        mat_p_.reset(RAP(*P, *mat, *P));
        Vector Xt(P->Width()), Bt(P->Width());
        // The restriction picks the true-dof values from x, while a right-hand side goes through
        // P^T, which gathers the contributions of constrained dofs.
        fes->GetConformingRestriction()->Mult(x, Xt);
        P->MultTranspose(b, Bt);
        for (int i = 0; i < ess_tdof_list.Size(); i++) {
            const int k = ess_tdof_list[i];
            FEM_VERIFY(k >= 0 && k < P->Width(), "BilinearForm::FormLinearSystem: essential true dof "
                                                     << k << " outside [0, " << P->Width() << ")");
            // Eliminates one dof at a time with its prescribed value, correcting Bt in the same
            // step. This is why the branch does not go through FormSystemMatrix, which has no
            // right-hand side.
            mat_p_->EliminateRowCol(k, Xt(k), Bt, diag_policy);
        }
        // Leaves the prescribed values as the initial guess and clears the rest; with
        // copy_interior the values of x serve as the guess.
        if (!copy_interior) Xt.SetSubVectorComplement(ess_tdof_list, 0.0);
        // X and B receive copies here, so x and b remain as the caller passed them.
        X.SetSize(Xt.Size());
        X = Xt;
        B.SetSize(Bt.Size());
        B = Bt;
        A.Reset(mat_p_.get(), false);
        return;
    }
    // Has to come first: the right-hand side below needs the entries that the elimination set
    // aside.
    FormSystemMatrix(ess_tdof_list, A);
    if (static_cond) {
        // X and B live on the trace space; x and b are kept for the recovery of the interiors.
        static_cond->ReduceSystem(x, b, X, B, copy_interior);
        return;
    }
    if (!HasMatrixLevel()) {
        // The handle holds the constrained operator that FormSystemMatrix has just created, so it
        // can be asked for by type.
        A.As<ConstrainedOperator>()->EliminateRHS(x, b);
    } else {
        // Changes b in place. Passing the same b again would subtract the known columns a second
        // time, so each call needs a freshly assembled right-hand side.
        EliminateVDofsInRHS(ess_tdof_list, x, b);
    }
    // X and B are views of x and b, not copies. Solving into X therefore fills x directly, and x
    // and b must outlive the views.
    X.MakeRef(x, 0, x.Size());
    B.MakeRef(b, 0, b.Size());
    // X shares the data of x, so this also clears the non-essential entries of x.
    if (!copy_interior) X.SetSubVectorComplement(ess_tdof_list, 0.0);
}

void BilinearForm::FormLinearSystem(const Array<int>& ess_tdof_list, Vector& x, Vector& b, SparseMatrix& A,
                                    Vector& X, Vector& B, int copy_interior) {
    FEM_VERIFY(HasMatrixLevel(), "BilinearForm::FormLinearSystem: a form without a matrix "
                                 "(assembly level NONE or PARTIAL) needs the OperatorHandle overload");
    OperatorHandle h;
    FormLinearSystem(ess_tdof_list, x, b, h, X, B, copy_interior);
    // The same choice of matrix as in the SparseMatrix overload of FormSystemMatrix.
    SparseMatrix& M = static_cond                        ? static_cond->GetMatrix()
                      : fes->GetConformingProlongation() ? *mat_p_
                                                         : *mat;
    SparseMatrix view(M.GetI(), M.GetJ(), M.GetData(), M.Height(), M.Width(), false, false,
                      M.ColumnsAreSorted());
    A.Swap(view);
}

void BilinearForm::RecoverFEMSolution(const Vector& X, const Vector& b, Vector& x) {
    if (static_cond) {
        // Needs the full right-hand side b, because the interior dofs are recovered from it and
        // from the trace solution X.
        static_cond->ComputeSolution(b, X, x);
        return;
    }
    if (const SparseMatrix* P = fes->GetConformingProlongation()) {
        FEM_VERIFY(X.Size() == P->Width(), "BilinearForm::RecoverFEMSolution: X has size "
                                               << X.Size() << ", expected " << P->Width() << " true dofs");
        x.SetSize(height);
        // The prolongation also gives the constrained dofs their values, so x is complete on the
        // non-conforming mesh.
        P->Mult(X, x);
        return;
    }
    FEM_VERIFY(X.Size() == height,
               "BilinearForm::RecoverFEMSolution: X has size " << X.Size() << ", expected " << height);
    // After FormLinearSystem X usually is a view of x, and the solution is already in place.
    if (X.GetData() == x.GetData() && x.Size() == X.Size()) return; // X is a view of x
    x.SetSize(height);
    x = X;
}

void BilinearForm::EliminateEssentialBC(const Array<int>& bdr_attr_is_ess, const Vector& sol, Vector& rhs,
                                        DiagonalPolicy dpolicy) {
    Array<int> ess_dofs;
    // Returns a marker with one entry per dof, not a list; the size check in the called method
    // relies on that.
    fes->GetEssentialVDofs(bdr_attr_is_ess, ess_dofs);
    EliminateEssentialBCFromDofs(ess_dofs, sol, rhs, dpolicy);
}

void BilinearForm::EliminateEssentialBC(const Array<int>& bdr_attr_is_ess, DiagonalPolicy dpolicy) {
    Array<int> ess_dofs;
    // Without a solution and right-hand side, the removed entries stay in mat_e for a later
    // EliminateVDofsInRHS.
    fes->GetEssentialVDofs(bdr_attr_is_ess, ess_dofs);
    EliminateEssentialBCFromDofs(ess_dofs, dpolicy);
}

void BilinearForm::EliminateEssentialBCDiag(const Array<int>& bdr_attr_is_ess, double value) {
    Array<int> ess_dofs;
    // Same conversion from boundary attributes to a dof marker, for the variant that writes a
    // given diagonal value.
    fes->GetEssentialVDofs(bdr_attr_is_ess, ess_dofs);
    EliminateEssentialBCFromDofsDiag(ess_dofs, value);
}

void BilinearForm::EliminateEssentialBCFromDofs(const Array<int>& ess_dofs, const Vector& sol, Vector& rhs,
                                                DiagonalPolicy dpolicy) {
    VerifyMatrix("EliminateEssentialBC");
    FEM_VERIFY(ess_dofs.Size() == height, "BilinearForm::EliminateEssentialBC: the dof marker has size "
                                              << ess_dofs.Size() << ", expected " << height);
    FEM_VERIFY(sol.Size() == height && rhs.Size() == height,
               "BilinearForm::EliminateEssentialBC: sol has size " << sol.Size() << " and rhs " << rhs.Size()
                                                                   << ", expected " << height);
    // Turns the marker into a list: {0, 1, 0, 1} becomes {1, 3}. The elimination methods take
    // lists.
    Array<int> list;
    for (int i = 0; i < ess_dofs.Size(); i++)
        if (ess_dofs[i]) list.Append(i);
    // Eliminate into a scratch part, apply it to the right-hand side and put the original kept part back.
    std::unique_ptr<SparseMatrix> kept = std::move(mat_e);
    const bool kept_valid = elim_list_valid;
    EliminateVDofs(list, dpolicy);
    EliminateVDofsInRHS(list, sol, rhs);
    // Drops the scratch part: the entries removed in this call are gone, and RestoreEliminated()
    // cannot bring them back.
    mat_e = std::move(kept);
    // The remembered list stays valid just when no dof was eliminated, since the matrix then has
    // not changed.
    elim_list_valid = kept_valid && !list.Size();
}

void BilinearForm::EliminateEssentialBCFromDofs(const Array<int>& ess_dofs, DiagonalPolicy dpolicy) {
    // A marker is expected, not a list; a list of dofs would normally fail this size test.
    FEM_VERIFY(ess_dofs.Size() == height, "BilinearForm::EliminateEssentialBC: the dof marker has size "
                                              << ess_dofs.Size() << ", expected " << height);
    Array<int> list;
    for (int i = 0; i < ess_dofs.Size(); i++)
        if (ess_dofs[i]) list.Append(i);
    // Here the removed entries are kept in mat_e, so FullMult still applies the original matrix.
    EliminateVDofs(list, dpolicy);
}

void BilinearForm::EliminateEssentialBCFromDofsDiag(const Array<int>& ess_dofs, double value) {
    VerifyMatrix("EliminateEssentialBCDiag");
    FEM_VERIFY(ess_dofs.Size() == height, "BilinearForm::EliminateEssentialBCDiag: the dof marker has size "
                                              << ess_dofs.Size() << ", expected " << height);
    // Rows are walked through the compressed arrays, as in EliminateVDofs.
    if (!mat->Finalized()) mat->Finalize();
    int* I = mat->GetI();
    int* J = mat->GetJ();
    double* A = mat->GetData();
    for (int i = 0; i < height; i++) {
        int diag = -1;
        for (int p = I[i]; p < I[i + 1]; p++) {
            // An entry goes when its row or its column is essential. The values are discarded, not
            // moved to mat_e. For [[4, 1], [1, 3]] with dof 0 and value 5 the result is [[5, 0],
            // [0, 3]].
            if (ess_dofs[i] || ess_dofs[J[p]]) {
                A[p] = 0.0;
                if (J[p] == i && diag < 0) diag = p;
            }
        }
        if (ess_dofs[i]) {
            FEM_VERIFY(diag >= 0,
                       "BilinearForm::EliminateEssentialBCDiag: row " << i << " has no diagonal entry");
            // Written after the row has been cleared; repeated diagonal entries stay zero, so the
            // diagonal sums to value.
            A[diag] = value;
        }
    }
    // Makes the next FormSystemMatrix eliminate its list again.
    elim_list_valid = false;
}

// ---- mixed forms -----------------------------------------------------------------------------------

MixedBilinearForm::MixedBilinearForm(FiniteElementSpace* tr_fes, FiniteElementSpace* te_fes)
    : Matrix(te_fes ? te_fes->GetVSize() : 0, tr_fes ? tr_fes->GetVSize() : 0), trial_fes(tr_fes),
      test_fes(te_fes) {
    // Rows belong to the test space and columns to the trial space, so the matrix is test size by
    // trial size.
    FEM_VERIFY(tr_fes && te_fes, "MixedBilinearForm: a space is null");
    // The assembly loops use one element number for both spaces, which has a meaning on a common
    // mesh alone.
    FEM_VERIFY(tr_fes->GetMesh() == te_fes->GetMesh(), "MixedBilinearForm: the trial and test spaces live on "
                                                       "different meshes");
}

// Owns the integrators of its three lists; spaces and markers stay with the caller.
MixedBilinearForm::~MixedBilinearForm() {
    for (auto* list : {&domain_integs, &boundary_integs, &trace_face_integs})
        for (BilinearFormIntegrator* bfi : *list)
            delete bfi;
}

// As in BilinearForm, entry k of the marker list belongs to integrator k, and null means
// everywhere.
void MixedBilinearForm::AddDomainIntegrator(BilinearFormIntegrator* bfi) {
    domain_integs.Append(bfi);
    domain_integs_marker.Append(nullptr);
}

// The marker is kept by address and must outlive the assemblies that read it.
void MixedBilinearForm::AddDomainIntegrator(BilinearFormIntegrator* bfi, Array<int>& elem_marker) {
    domain_integs.Append(bfi);
    domain_integs_marker.Append(&elem_marker);
}

void MixedBilinearForm::AddBoundaryIntegrator(BilinearFormIntegrator* bfi) {
    boundary_integs.Append(bfi);
    boundary_integs_marker.Append(nullptr);
}

// Indexed by boundary attribute; the address is kept here too.
void MixedBilinearForm::AddBoundaryIntegrator(BilinearFormIntegrator* bfi, Array<int>& bdr_marker) {
    boundary_integs.Append(bfi);
    boundary_integs_marker.Append(&bdr_marker);
}

// Trace integrators have no marker and act on every face of the mesh, inner and outer.
void MixedBilinearForm::AddTraceFaceIntegrator(BilinearFormIntegrator* bfi) {
    trace_face_integs.Append(bfi);
}

void MixedBilinearForm::SetAssemblyLevel(AssemblyLevel assembly_level) {
    // PARTIAL assembles the matrix as LEGACY does: mixed forms have no partial-assembly kernels.
    VerifyLevel(assembly_level, "MixedBilinearForm");
    // Mult here works through the matrix alone, so a level without one could not be applied.
    FEM_VERIFY(assembly_level != AssemblyLevel::NONE,
               "MixedBilinearForm::SetAssemblyLevel: NONE is not offered "
               "for mixed forms; use LEGACY or FULL");
    assembly = assembly_level;
}

void MixedBilinearForm::Scatter(SparseMatrix& m, const Array<int>& rows, const Array<int>& cols,
                                const DenseMatrix& A, int skip_zeros, bool set) {
    if (set) {
        m.SetSubMatrix(rows, cols, A, skip_zeros);
    } else {
        m.AddSubMatrix(rows, cols, A, skip_zeros);
    }
}

void MixedBilinearForm::Assemble(int skip_zeros) {
    // An existing matrix is added to, as in BilinearForm::Assemble().
    if (!mat) mat = std::make_unique<SparseMatrix>(height, width);
    Mesh* mesh = test_fes->GetMesh();
    IsoparametricTransformation T;
    DenseMatrix elmat, elemmat;
    Array<int> tr_vdofs, te_vdofs, te_vdofs2;
    DofTransformation tr_dt, te_dt, te_dt2;
    // The second condition ends the loop at once when there is no domain integrator; the loops
    // below use the same test.
    for (int e = 0; e < test_fes->GetNE() && domain_integs.Size() > 0; e++) {
        const int attr = mesh->GetAttribute(e);
        bool any = false;
        for (int k = 0; k < domain_integs.Size(); k++) {
            if (!IsMarked(domain_integs_marker[k], attr)) continue;
            if (!any) mesh->GetElementTransformation(e, &T);
            // The trial element comes before the test element in the call, though the result has
            // test dofs as rows and trial dofs as columns.
            domain_integs[k]->AssembleElementMatrix2(*trial_fes->GetFE(e), *test_fes->GetFE(e), T, elmat);
            Accumulate(elemmat, elmat, any);
        }
        if (!any) continue;
        trial_fes->GetElementVDofs(e, tr_vdofs, tr_dt);
        test_fes->GetElementVDofs(e, te_vdofs, te_dt);
        // Rows take the test space's transformation and columns the trial space's. There is one
        // element on either side, so the second blocks are null and the splits are the full sizes.
        TransformDualMixed(elemmat, &te_dt, nullptr, te_vdofs.Size(), &tr_dt, nullptr, tr_vdofs.Size());
        mat->AddSubMatrix(te_vdofs, tr_vdofs, elemmat, skip_zeros);
    }
    for (int b = 0; b < test_fes->GetNBE() && boundary_integs.Size() > 0; b++) {
        const int attr = mesh->GetBdrAttribute(b);
        bool any = false;
        for (int k = 0; k < boundary_integs.Size(); k++) {
            if (!IsMarked(boundary_integs_marker[k], attr)) continue;
            const FiniteElement* tr_fe = trial_fes->GetBE(b);
            const FiniteElement* te_fe = test_fes->GetBE(b);
            // Tested once an integrator applies, so a space without boundary elements is refused
            // just where a boundary term would need them.
            FEM_VERIFY(tr_fe && te_fe, "MixedBilinearForm::Assemble: boundary element "
                                           << b << " has no finite element in the "
                                           << (tr_fe ? "test" : "trial")
                                           << " space; discontinuous spaces have no boundary elements");
            if (!any) mesh->GetBdrElementTransformation(b, &T);
            boundary_integs[k]->AssembleElementMatrix2(*tr_fe, *te_fe, T, elmat);
            Accumulate(elemmat, elmat, any);
        }
        if (!any) continue;
        trial_fes->GetBdrElementVDofs(b, tr_vdofs, tr_dt);
        test_fes->GetBdrElementVDofs(b, te_vdofs, te_dt);
        TransformDualMixed(elemmat, &te_dt, nullptr, te_vdofs.Size(), &tr_dt, nullptr, tr_vdofs.Size());
        mat->AddSubMatrix(te_vdofs, tr_vdofs, elemmat, skip_zeros);
    }
    for (int f = 0; f < mesh->GetNumFaces() && trace_face_integs.Size() > 0; f++) {
        FaceElementTransformations* ftr = mesh->GetFaceElementTransformations(f);
        const FiniteElement* trace_fe = trial_fes->GetFaceElement(f);
        FEM_VERIFY(trace_fe != nullptr,
                   "MixedBilinearForm::Assemble: the trial space has no element on face " << f);
        // The trial dofs live on the face itself and come without a transformation, which is why
        // the columns are left alone further down.
        trial_fes->GetFaceVDofs(f, tr_vdofs);
        test_fes->GetElementVDofs(ftr->Elem1No, te_vdofs, te_dt);
        const FiniteElement& te_fe1 = *test_fes->GetFE(ftr->Elem1No);
        // On an outer face the first element stands in for the second, so the integrator still
        // gets a valid reference.
        const FiniteElement* te_fe2 = &te_fe1;
        // Remembered before the second element's dofs are appended; this is where the rows split.
        const int n1 = te_vdofs.Size();
        const bool two = ftr->Elem2No >= 0;
        if (two) {
            test_fes->GetElementVDofs(ftr->Elem2No, te_vdofs2, te_dt2);
            te_fe2 = test_fes->GetFE(ftr->Elem2No);
        }
        bool any = false;
        for (int k = 0; k < trace_face_integs.Size(); k++) {
            trace_face_integs[k]->AssembleFaceMatrix(*trace_fe, te_fe1, *te_fe2, *ftr, elmat);
            Accumulate(elemmat, elmat, any);
        }
        // No test of any is needed before this: the loop runs when there is at least one trace
        // integrator, and none of them is filtered.
        TransformDualMixed(elemmat, &te_dt, two ? &te_dt2 : nullptr, n1, nullptr, nullptr, tr_vdofs.Size());
        // Joined after the transformation, in the order of the matrix rows: first element, then
        // second.
        if (two) te_vdofs.Append(te_vdofs2);
        mat->AddSubMatrix(te_vdofs, tr_vdofs, elemmat, skip_zeros);
    }
}

void DiscreteLinearOperator::Assemble(int skip_zeros) {
    // Local matrices G of the interpolators become T_range G T_domain^-1 and are set, never summed:
    // a dof shared by several elements takes the same value from each.
    if (!mat) mat = std::make_unique<SparseMatrix>(height, width);
    Mesh* mesh = test_fes->GetMesh();
    IsoparametricTransformation T;
    DenseMatrix elmat;
    Array<int> dom_vdofs, ran_vdofs;
    DofTransformation dom_dt, ran_dt;
    for (int e = 0; e < test_fes->GetNE() && domain_integs.Size() > 0; e++) {
        const int attr = mesh->GetAttribute(e);
        bool have = false;
        // Each integrator's matrix is transformed and set on its own. Where two of them write the
        // same entry the later one replaces the earlier, in contrast to the sums of a bilinear
        // form.
        for (int k = 0; k < domain_integs.Size(); k++) {
            if (!IsMarked(domain_integs_marker[k], attr)) continue;
            if (!have) {
                mesh->GetElementTransformation(e, &T);
                trial_fes->GetElementVDofs(e, dom_vdofs, dom_dt);
                test_fes->GetElementVDofs(e, ran_vdofs, ran_dt);
                have = true;
            }
            domain_integs[k]->AssembleElementMatrix2(*trial_fes->GetFE(e), *test_fes->GetFE(e), T, elmat);
            // Needs both transformations of this element, which the block above fetched for the
            // first integrator.
            TransformInterpolation(elmat, ran_dt, dom_dt);
            mat->SetSubMatrix(ran_vdofs, dom_vdofs, elmat, skip_zeros);
        }
    }
    Array<int> face_vdofs;
    for (int f = 0; f < mesh->GetNumFaces() && trace_face_integs.Size() > 0; f++) {
        const FiniteElement* dom_fe = trial_fes->GetFaceElement(f);
        const FiniteElement* ran_fe = test_fes->GetFaceElement(f);
        FEM_VERIFY(dom_fe && ran_fe,
                   "DiscreteLinearOperator::Assemble: a space has no element on face " << f);
        // Face dofs come without transformations in both spaces, so the local matrices are set as
        // they are.
        trial_fes->GetFaceVDofs(f, dom_vdofs);
        test_fes->GetFaceVDofs(f, face_vdofs);
        FaceElementTransformations* ftr = mesh->GetFaceElementTransformations(f);
        for (int k = 0; k < trace_face_integs.Size(); k++) {
            trace_face_integs[k]->AssembleElementMatrix2(*dom_fe, *ran_fe, *ftr, elmat);
            mat->SetSubMatrix(face_vdofs, dom_vdofs, elmat, skip_zeros);
        }
    }
}

void MixedBilinearForm::VerifyMatrix(const char* what) const {
    FEM_VERIFY(mat != nullptr,
               "MixedBilinearForm::" << what << ": the form has no matrix; call Assemble() first");
}

// Does nothing without a matrix or when it is already finalised, so the call can be repeated.
void MixedBilinearForm::Finalize(int skip_zeros) {
    if (mat && !mat->Finalized()) mat->Finalize(skip_zeros);
}

const SparseMatrix& MixedBilinearForm::SpMat() const {
    VerifyMatrix("SpMat");
    return *mat;
}

SparseMatrix& MixedBilinearForm::SpMat() {
    VerifyMatrix("SpMat");
    return *mat;
}

// The caller becomes the owner and must delete the matrix; the next Assemble() starts a new one.
SparseMatrix* MixedBilinearForm::LoseMat() {
    return mat.release();
}

// Sets the stored values and keeps the matrix; with 0.0 the next Assemble() starts its sums
// afresh.
MixedBilinearForm& MixedBilinearForm::operator=(const double a) {
    if (mat) *mat = a;
    return *this;
}

// Follows changes inside the two spaces, which stay the same objects. The sizes are read again
// after the old matrix is dropped.
void MixedBilinearForm::Update() {
    mat.reset();
    height = test_fes->GetVSize();
    width = trial_fes->GetVSize();
}

// x has trial size and y test size; MultTranspose swaps the two.
void MixedBilinearForm::Mult(const Vector& x, Vector& y) const {
    VerifyMatrix("Mult");
    mat->Mult(x, y);
}

void MixedBilinearForm::AddMult(const Vector& x, Vector& y, const double a) const {
    VerifyMatrix("AddMult");
    mat->AddMult(x, y, a);
}

void MixedBilinearForm::MultTranspose(const Vector& x, Vector& y) const {
    VerifyMatrix("MultTranspose");
    mat->MultTranspose(x, y);
}

void MixedBilinearForm::AddMultTranspose(const Vector& x, Vector& y, const double a) const {
    VerifyMatrix("AddMultTranspose");
    mat->AddMultTranspose(x, y, a);
}

double& MixedBilinearForm::Elem(int i, int j) {
    VerifyMatrix("Elem");
    return mat->Elem(i, j);
}

const double& MixedBilinearForm::Elem(int i, int j) const {
    VerifyMatrix("Elem");
    // The cast selects the const overload, which a const unique_ptr would not do by itself.
    return static_cast<const SparseMatrix&>(*mat).Elem(i, j);
}

MatrixInverse* MixedBilinearForm::Inverse() const {
    FEM_ABORT("MixedBilinearForm::Inverse is not overloaded");
}

void MixedBilinearForm::FormRectangularSystemMatrix(const Array<int>& trial_tdof_list,
                                                    const Array<int>& test_tdof_list, OperatorHandle& A) {
    VerifyMatrix("FormRectangularSystemMatrix");
    if (!mat->Finalized()) mat->Finalize();
    std::vector<char> tr_ess, te_ess;
    // Trial dofs are columns and checked against width; test dofs are rows and checked against
    // height.
    ListMarker(trial_tdof_list, width, tr_ess, "MixedBilinearForm::FormRectangularSystemMatrix (trial)");
    ListMarker(test_tdof_list, height, te_ess, "MixedBilinearForm::FormRectangularSystemMatrix (test)");
    const int* I = mat->GetI();
    const int* J = mat->GetJ();
    double* D = mat->GetData();
    // Clears the essential rows and columns in place and keeps the pattern. The values are not
    // saved, so a right-hand side that needs the trial columns has to be corrected first, as
    // EliminateTrialDofs does.
    for (int i = 0; i < height; i++)
        for (int p = I[i]; p < I[i + 1]; p++)
            if (te_ess[i] || tr_ess[J[p]]) D[p] = 0.0;
    // The handle does not own the matrix, so it must not be used after Update().
    A.Reset(mat.get(), false);
}

void MixedBilinearForm::EliminateTrialDofs(const Array<int>& bdr_attr_is_ess, const Vector& sol,
                                           Vector& rhs) {
    VerifyMatrix("EliminateTrialDofs");
    // The prescribed values are indexed by trial dofs and the right-hand side by test dofs, hence
    // two different sizes.
    FEM_VERIFY(sol.Size() == width && rhs.Size() == height,
               "MixedBilinearForm::EliminateTrialDofs: sol has size "
                   << sol.Size() << " and rhs " << rhs.Size() << ", expected " << width << " and " << height);
    if (!mat->Finalized()) mat->Finalize();
    Array<int> ess;
    trial_fes->GetEssentialVDofs(bdr_attr_is_ess, ess);
    const int* I = mat->GetI();
    const int* J = mat->GetJ();
    double* D = mat->GetData();
    for (int i = 0; i < height; i++)
        for (int p = I[i]; p < I[i + 1]; p++)
            if (ess[J[p]]) {
                // Must come before the entry is cleared. An entry 3 with a prescribed value 2
                // takes 6 from rhs(i). A second call finds zeros and changes nothing.
                rhs(i) -= D[p] * sol(J[p]);
                D[p] = 0.0;
            }
}

void MixedBilinearForm::EliminateTestDofs(const Array<int>& bdr_attr_is_ess) {
    VerifyMatrix("EliminateTestDofs");
    // The row arrays below exist in compressed form once the matrix is finalised.
    if (!mat->Finalized()) mat->Finalize();
    Array<int> ess;
    test_fes->GetEssentialVDofs(bdr_attr_is_ess, ess);
    const int* I = mat->GetI();
    double* D = mat->GetData();
    // Empties the rows of essential test dofs. There is no diagonal to set in a rectangular
    // matrix, and the matching right-hand side entries are left to the caller.
    for (int i = 0; i < height; i++)
        if (ess[i])
            for (int p = I[i]; p < I[i + 1]; p++)
                D[p] = 0.0;
}

} // namespace fem
