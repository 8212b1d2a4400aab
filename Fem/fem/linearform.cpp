// LinearForm: element, boundary-element and boundary-face loops of the load vector.
#include "Fem/fem/linearform.hpp"

#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

namespace fem {

namespace {

// Attributes count from 1 and marker entries from 0. With the marker {0, 1}, attribute 2 is marked
// and attribute 1 is not; attribute 3 lies beyond the array and counts as unmarked. A null marker
// accepts every attribute.
bool IsMarked(const Array<int>* marker, int attr) {
    return !marker || (attr >= 1 && attr <= marker->Size() && (*marker)[attr - 1] != 0);
}

} // namespace

// The base is initialised before the body runs, so the size expression has to tolerate a null
// space itself; the check then reports it.
LinearForm::LinearForm(FiniteElementSpace* f) : Vector(f ? f->GetVSize() : 0), fes(f) {
    FEM_VERIFY(f != nullptr, "LinearForm: the space is null");
    Vector::operator=(0.0);
}

// Unlike the constructor above, this one writes no zeros: the entries are first cleared by
// Assemble or Update.
LinearForm::LinearForm(FiniteElementSpace* f, double* data) : Vector(data, f ? f->GetVSize() : 0), fes(f) {
    FEM_VERIFY(f != nullptr, "LinearForm: the space is null");
}

// The form owns its integrators, so one integrator must not be added twice or given to two forms,
// or it would be deleted twice. Markers are not deleted; they stay with the caller.
LinearForm::~LinearForm() {
    for (auto* list : {&domain_integs, &boundary_integs, &boundary_face_integs, &interior_face_integs,
                       &internal_boundary_face_integs})
        for (LinearFormIntegrator* lfi : *list)
            delete lfi;
}

// The integrator list and its marker list grow together, since Assemble pairs them by index k. The
// null entry keeps them aligned and stands for all attributes.
void LinearForm::AddDomainIntegrator(LinearFormIntegrator* lfi) {
    domain_integs.Append(lfi);
    domain_integs_marker.Append(nullptr);
}

void LinearForm::AddDomainIntegrator(LinearFormIntegrator* lfi, Array<int>& elem_marker) {
    domain_integs.Append(lfi);
    // Stores the address, not a copy: the marker must outlive the last Assemble, and changes made
    // to it take effect at the next one.
    domain_integs_marker.Append(&elem_marker);
}

void LinearForm::AddBoundaryIntegrator(LinearFormIntegrator* lfi) {
    boundary_integs.Append(lfi);
    boundary_integs_marker.Append(nullptr);
}

void LinearForm::AddBoundaryIntegrator(LinearFormIntegrator* lfi, Array<int>& bdr_marker) {
    boundary_integs.Append(lfi);
    boundary_integs_marker.Append(&bdr_marker);
}

// These integrators work with the dofs of the volume element behind the boundary face rather than
// with those of a boundary element, which is why they also serve spaces whose boundary elements
// have no finite element.
void LinearForm::AddBdrFaceIntegrator(LinearFormIntegrator* lfi) {
    boundary_face_integs.Append(lfi);
    boundary_face_integs_marker.Append(nullptr);
}

void LinearForm::AddBdrFaceIntegrator(LinearFormIntegrator* lfi, Array<int>& bdr_marker) {
    boundary_face_integs.Append(lfi);
    boundary_face_integs_marker.Append(&bdr_marker);
}

// Interior faces have no attribute filter, so there is no marker list to keep in step.
void LinearForm::AddInteriorFaceIntegrator(LinearFormIntegrator* lfi) {
    interior_face_integs.Append(lfi);
}

// Meant for boundary elements that lie on a face between two elements; the marker, if given, is
// matched against the attribute of the boundary element.
void LinearForm::AddInternalBoundaryFaceIntegrator(LinearFormIntegrator* lfi) {
    internal_boundary_face_integs.Append(lfi);
    internal_boundary_face_integs_marker.Append(nullptr);
}

void LinearForm::AddInternalBoundaryFaceIntegrator(LinearFormIntegrator* lfi, Array<int>& int_bdr_marker) {
    internal_boundary_face_integs.Append(lfi);
    internal_boundary_face_integs_marker.Append(&int_bdr_marker);
}

// Adds the contribution of one integrator on a face with two neighbours. The integrator returns
// one vector with the entries of element 1 followed by those of element 2. Callers must have
// checked that the second element exists, as its number is used without a test.
void LinearForm::AddTwoElementFace(LinearFormIntegrator& lfi, int f) {
    Mesh* mesh = fes->GetMesh();
    FaceElementTransformations* tr = mesh->GetFaceElementTransformations(f);
    Array<int> vdofs, vdofs2;
    DofTransformation dt1, dt2;
    Vector elemvect;
    fes->GetElementVDofs(tr->Elem1No, vdofs, dt1);
    fes->GetElementVDofs(tr->Elem2No, vdofs2, dt2);
    lfi.AssembleRHSElementVect(*fes->GetFE(tr->Elem1No), *fes->GetFE(tr->Elem2No), *tr, elemvect);
    // Taken before vdofs grows, because n1 also marks where the second block starts: with 4 dofs
    // on either side the vector has 8 entries and element 2 begins at entry 4.
    const int n1 = vdofs.Size();
    FEM_VERIFY(elemvect.Size() == n1 + vdofs2.Size(), "LinearForm::Assemble: the face vector of face "
                                                          << f << " has " << elemvect.Size() << " entries, expected "
                                                          << n1 + vdofs2.Size());
    // Each block is transformed by its own element's transformation, and with the dual variant,
    // since load entries are values of a functional on the basis functions and not coefficients.
    // The dofs are then joined in the same order as the blocks.
    if (!dt1.IsIdentity()) dt1.TransformDual(elemvect.GetData());
    if (!dt2.IsIdentity()) dt2.TransformDual(elemvect.GetData() + n1);
    vdofs.Append(vdofs2);
    AddElementVector(vdofs, elemvect);
}

void LinearForm::Assemble() {
    // The dof numbers below come from the current space, so a vector still sized for an earlier
    // one could be indexed out of range.
    FEM_VERIFY(Size() == fes->GetVSize(), "LinearForm::Assemble: the form has size "
                                              << Size() << " but its space " << fes->GetVSize()
                                              << "; call Update() after changing the space");
    // Clearing first makes repeated calls give the same result instead of summing up; everything
    // after this line adds to the vector.
    Vector::operator=(0.0);
    Mesh* mesh = fes->GetMesh();
    IsoparametricTransformation T;
    Array<int> vdofs;
    DofTransformation doftrans;
    Vector elemvect;
    for (int e = 0; e < fes->GetNE() && domain_integs.Size() > 0; e++) {
        const int attr = mesh->GetAttribute(e);
        bool have = false;
        for (int k = 0; k < domain_integs.Size(); k++) {
            if (!IsMarked(domain_integs_marker[k], attr)) continue;
            // Dofs and transformation are fetched for the first integrator that applies and shared
            // by the later ones, so an element no marker selects costs no more than the attribute
            // tests.
            if (!have) {
                fes->GetElementVDofs(e, vdofs, doftrans);
                mesh->GetElementTransformation(e, &T);
                have = true;
            }
            domain_integs[k]->AssembleRHSElementVect(*fes->GetFE(e), T, elemvect);
            // Must come before the entries are added, while elemvect still belongs to this element
            // alone; the next integrator fills it anew.
            doftrans.TransformDual(elemvect);
            AddElementVector(vdofs, elemvect);
        }
    }
    // Works on the boundary elements themselves, with their own finite element, dofs and
    // transformation, whereas the next loop uses the neighbouring volume element.
    for (int b = 0; b < fes->GetNBE() && boundary_integs.Size() > 0; b++) {
        const int attr = mesh->GetBdrAttribute(b);
        bool have = false;
        for (int k = 0; k < boundary_integs.Size(); k++) {
            if (!IsMarked(boundary_integs_marker[k], attr)) continue;
            if (!have) {
                FEM_VERIFY(fes->GetBE(b) != nullptr, "LinearForm::Assemble: boundary element "
                                                         << b << " has no finite element in a space of "
                                                         << fes->FEColl()->Name()
                                                         << "; discontinuous spaces take boundary terms "
                                                            "through AddBdrFaceIntegrator");
                fes->GetBdrElementVDofs(b, vdofs, doftrans);
                mesh->GetBdrElementTransformation(b, &T);
                have = true;
            }
            boundary_integs[k]->AssembleRHSElementVect(*fes->GetBE(b), T, elemvect);
            doftrans.TransformDual(elemvect);
            AddElementVector(vdofs, elemvect);
        }
    }
    for (int b = 0; b < fes->GetNBE() && boundary_face_integs.Size() > 0; b++) {
        const int attr = mesh->GetBdrAttribute(b);
        for (int k = 0; k < boundary_face_integs.Size(); k++) {
            if (!IsMarked(boundary_face_integs_marker[k], attr)) continue;
            FaceElementTransformations* tr = mesh->GetBdrFaceTransformations(b);
            // Leaving the integrator loop is enough, because the missing transformation depends on
            // b and not on k. Such faces are left to the internal boundary face integrators.
            if (!tr) break; // a boundary element on an interior face
            fes->GetElementVDofs(tr->Elem1No, vdofs, doftrans);
            boundary_face_integs[k]->AssembleRHSElementVect(*fes->GetFE(tr->Elem1No), *tr, elemvect);
            doftrans.TransformDual(elemvect);
            AddElementVector(vdofs, elemvect);
        }
    }
    AssembleFaces();
}

// Expects a vector already cleared and adds to it, so Assemble calls it last. Both loops skip
// faces without a second element, which is what AddTwoElementFace relies on.
void LinearForm::AssembleFaces() {
    Mesh* mesh = fes->GetMesh();
    for (int f = 0; f < mesh->GetNumFaces() && interior_face_integs.Size() > 0; f++) {
        int e1, e2;
        mesh->GetFaceElements(f, &e1, &e2);
        // A negative second element number means a face with one neighbour, such as one on the
        // outer boundary.
        if (e2 < 0) continue;
        for (int k = 0; k < interior_face_integs.Size(); k++)
            AddTwoElementFace(*interior_face_integs[k], f);
    }
    // Runs over boundary elements instead of faces because the attribute belongs to the boundary
    // element. Those without a face index or with a single neighbour are passed over.
    for (int b = 0; b < mesh->GetNBE() && internal_boundary_face_integs.Size() > 0; b++) {
        const int f = mesh->GetBdrElementFaceIndex(b);
        if (f < 0) continue;
        int e1, e2;
        mesh->GetFaceElements(f, &e1, &e2);
        if (e2 < 0) continue;
        for (int k = 0; k < internal_boundary_face_integs.Size(); k++)
            if (IsMarked(internal_boundary_face_integs_marker[k], mesh->GetBdrAttribute(b)))
                AddTwoElementFace(*internal_boundary_face_integs[k], f);
    }
}

// To be called after the space has changed size. Integrators and markers are kept, but the values
// are zero until Assemble runs again.
void LinearForm::Update() {
    SetSize(fes->GetVSize());
    Vector::operator=(0.0);
}

void LinearForm::Update(FiniteElementSpace* f) {
    FEM_VERIFY(f != nullptr, "LinearForm::Update: the space is null");
    fes = f;
    Update();
}

void LinearForm::Update(FiniteElementSpace* f, Vector& v, int v_offset) {
    FEM_VERIFY(f != nullptr, "LinearForm::Update: the space is null");
    // The range must lie wholly within v: 10 dofs at offset 5 need a v of at least 15 entries.
    // Unlike the other two overloads, this one does not zero the values.
    FEM_VERIFY(v_offset >= 0 && v_offset + f->GetVSize() <= v.Size(),
               "LinearForm::Update: " << f->GetVSize() << " values from offset " << v_offset
                                      << " do not fit in " << v.Size());
    fes = f;
    MakeRef(v, v_offset, f->GetVSize());
}

LinearForm& LinearForm::operator=(double value) {
    Vector::operator=(value);
    return *this;
}

LinearForm& LinearForm::operator=(const Vector& v) {
    // The size check comes before the base assignment, so the form keeps the size of its space.
    // Just the values are taken over; integrators and markers stay as they were.
    FEM_VERIFY(v.Size() == Size(),
               "LinearForm: assigning " << v.Size() << " values to a form of size " << Size());
    Vector::operator=(v);
    return *this;
}

// Applies the functional to a discrete function as the dot product of load vector and dof values:
// (1, 2) with (3, 4) gives 11. Only sizes are compared, so gf must come from the same space, and
// Assemble must have run before.
double LinearForm::operator()(const GridFunction& gf) const {
    FEM_VERIFY(gf.Size() == Size(),
               "LinearForm: a grid function of size " << gf.Size() << " for a form of size " << Size());
    return (*this) * gf;
}

} // namespace fem
