/*
 * Moves a field between its dof vector and coefficients, sample points and error norms, element by
 * element. Domain projections ask the finite element for local dof values, transform them and
 * scatter them, while boundary projections first collect sums and counts in an Averager so that
 * shared dofs receive a mean. Evaluation maps the caller's transformation to a point inside an
 * element through ResolveElement, then combines gathered element values with shape functions; the
 * error norms repeat this at quadrature points. fes_sequence records which state of the space the
 * values belong to, so Update has to run after the space changes and before the values are read.
 */
#include "Fem/fem/gridfunc.hpp"

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <cmath>
#include <vector>

namespace fem {

GridFunction::GridFunction(FiniteElementSpace* f)
    : Vector(f->GetVSize()), fes(f), fes_sequence(f->GetSequence()) {} // zeros

// Wraps the caller's array without clearing it, so the existing entries become the dof values. The
// array must hold at least GetVSize() entries and outlive this object.
GridFunction::GridFunction(FiniteElementSpace* f, double* data)
    : Vector(data, f->GetVSize()), fes(f), fes_sequence(f->GetSequence()) {}

// Assigns the Vector part only: the space and sequence number of the left side stay as they were,
// unlike copy construction, which takes them over too.
GridFunction& GridFunction::operator=(const GridFunction& rhs) {
    Vector::operator=(rhs);
    return *this;
}

GridFunction& GridFunction::operator=(double value) {
    Vector::operator=(value);
    return *this;
}

GridFunction& GridFunction::operator=(const Vector& v) {
    // With a space attached the size must match its vdof count, so an assignment cannot silently
    // change the length of the field. Without a space any size is accepted.
    FEM_VERIFY(fes == nullptr || v.Size() == fes->GetVSize(),
               "vector of size " << v.Size() << " assigned to a grid function of size " << fes->GetVSize());
    Vector::operator=(v);
    return *this;
}

// Stamping the current sequence makes the next Update a no-op until the space changes again. When
// the size differs, the old values have no meaning in the new space.
void GridFunction::SetSpace(FiniteElementSpace* f) {
    fes = f;
    if (Size() != f->GetVSize()) SetSize(f->GetVSize());
    fes_sequence = f->GetSequence();
}

// The length of a raw pointer cannot be checked here, so the caller guarantees GetVSize() entries
// at v.
void GridFunction::MakeRef(FiniteElementSpace* f, double* v) {
    fes = f;
    SetDataAndSize(v, f->GetVSize());
    fes_sequence = f->GetSequence();
}

void GridFunction::MakeRef(FiniteElementSpace* f, Vector& v, int v_offset) {
    // The whole view has to lie inside v: with 20 vdofs and offset 10, v needs at least 30
    // entries.
    FEM_VERIFY(v_offset >= 0 && v_offset + f->GetVSize() <= v.Size(),
               "view of size " << f->GetVSize() << " at offset " << v_offset
                               << " does not fit a vector of size " << v.Size());
    fes = f;
    // The view points into v's storage, so v must stay alive and must not be reallocated while
    // this field is in use.
    SetDataAndSize(v.GetData() + v_offset, f->GetVSize());
    fes_sequence = f->GetSequence();
}

void GridFunction::Update() {
    FEM_VERIFY(fes, "GridFunction::Update needs a space");
    // Equal sequence numbers mean the values already match the space, so repeated calls change
    // nothing and the operator is not applied twice.
    if (fes_sequence == fes->GetSequence()) return;
    // The operator maps the space of the previous update only: a field that missed an update is
    // resized instead of being fed to an operator of another step.
    const Operator* T = fes->GetUpdateOperator();
    // All three conditions are needed: an operator exists, its input size fits, and exactly one
    // update was missed. A field stamped 4 is mapped when the space is at 5, but only resized when
    // the space is at 6.
    if (T && T->Width() == Size() && fes_sequence == fes->GetSequence() - 1) {
        // The old values are copied first because SetSize changes the very storage that T would
        // read, and Mult needs separate input and output.
        Vector old(*this);
        SetSize(T->Height());
        T->Mult(old, *this);
    } else {
        SetSize(fes->GetVSize());
    }
    // Stamped last, since the test above still needs the old number.
    fes_sequence = fes->GetSequence();
}

void GridFunction::GetTrueDofs(Vector& tv) const {
    // A null restriction, or no space at all, means that the field's dofs are taken as the true
    // dofs and copied one to one. Otherwise R picks them out, one row per true dof.
    if (const SparseMatrix* R = fes ? fes->GetConformingRestriction() : nullptr) {
        FEM_VERIFY(Size() == R->Width(),
                   "GridFunction::GetTrueDofs: the field has size " << Size() << ", expected " << R->Width());
        tv.SetSize(R->Height());
        R->Mult(*this, tv);
        return;
    }
    tv.SetSize(Size());
    tv = *this;
}

void GridFunction::SetFromTrueDofs(const Vector& tv) {
    // The prolongation also computes the dofs that depend on others, so the field comes back
    // conforming. It sets the size itself, whereas the branch without P requires the field to be
    // sized already.
    if (const SparseMatrix* P = fes ? fes->GetConformingProlongation() : nullptr) {
        FEM_VERIFY(tv.Size() == P->Width(),
                   "true-dof vector of size " << tv.Size() << ", expected " << P->Width());
        SetSize(P->Height());
        P->Mult(tv, *this);
        return;
    }
    FEM_VERIFY(tv.Size() == Size(), "true-dof vector of size " << tv.Size() << ", expected " << Size());
    Vector::operator=(tv);
}

void GridFunction::GetElementDofValues(int e, Vector& dof_vals) const {
    Array<int> vdofs;
    DofTransformation dt;
    // Fills both the signed vdof list and the transformation for this element; the two belong
    // together and have to come from the same call.
    fes->GetElementVDofs(e, vdofs, dt);
    GetSubVector(vdofs, dof_vals);
    // Undoes the TransformPrimal that the projections apply before scattering. Without it, values
    // written by a projection would not read back as the element's own values where dt is not the
    // identity.
    dt.InvTransformPrimal(dof_vals);
}

void GridFunction::ElementValues(int e, Vector& vals) const {
    GetElementDofValues(e, vals);
}

// ---------------------------------------------------------------------------------------------
// Projection
// ---------------------------------------------------------------------------------------------

void GridFunction::ProjectCoefficient(Coefficient& coeff, int) {
    // Each element writes its own interpolated values straight into the field. A dof shared by
    // several elements is overwritten by each of them and keeps the value of the last one visited;
    // no averaging takes place.
    Mesh* mesh = fes->GetMesh();
    Array<int> vdofs;
    DofTransformation dt;
    Vector vals;
    for (int e = 0; e < fes->GetNE(); e++) {
        fes->GetElementVDofs(e, vdofs, dt);
        ElementTransformation* T = mesh->GetElementTransformation(e);
        fes->GetFE(e)->Project(coeff, *T, vals);
        // The vdofs of an element come in component blocks, so cutting the list to the length of
        // vals leaves the first block. With 4 dofs and vector dimension 3, 12 entries shrink to 4,
        // and the other components of the field keep their values.
        if (fes->GetVDim() > 1) {
            // A scalar coefficient fills component 0.
            vdofs.SetSize(vals.Size());
        }
        // Goes from element values to the stored dofs, and has to happen before the scatter, which
        // handles only the signs.
        dt.TransformPrimal(vals);
        SetSubVector(vdofs, vals);
    }
}

void GridFunction::ProjectCoefficient(VectorCoefficient& vcoeff, int) {
    Mesh* mesh = fes->GetMesh();
    Array<int> vdofs;
    DofTransformation dt;
    Vector vals;
    for (int e = 0; e < fes->GetNE(); e++) {
        fes->GetElementVDofs(e, vdofs, dt);
        ElementTransformation* T = mesh->GetElementTransformation(e);
        fes->GetFE(e)->Project(vcoeff, *T, vals);
        // The finite element decides the length of vals from the coefficient, so a mismatch with
        // the space shows up here, before the scatter would pair values with wrong dofs.
        FEM_VERIFY(vals.Size() == vdofs.Size(),
                   "vector coefficient of dimension "
                       << vcoeff.GetVDim() << " does not fit a space of vector dimension " << fes->GetVDim());
        dt.TransformPrimal(vals);
        SetSubVector(vdofs, vals);
    }
}

void GridFunction::ProjectCoefficient(Coefficient& coeff, Array<int>& dofs, int vd) {
    // Only the listed scalar dofs (component vd) change; element-wise as above.
    Array<int> marker(fes->GetNDofs());
    // Indexed by scalar dof, not vdof. Decoding removes the sign, so signed entries and duplicates
    // in dofs are both accepted.
    marker = 0;
    for (int i = 0; i < dofs.Size(); i++)
        marker[FiniteElementSpace::DecodeDof(dofs[i])] = 1;
    Mesh* mesh = fes->GetMesh();
    Array<int> edofs;
    DofTransformation dt;
    Vector vals;
    for (int e = 0; e < fes->GetNE(); e++) {
        // Scalar dofs are fetched, because the marker counts those; the component vd comes in only
        // at the write, through DofToVDof.
        fes->GetElementDofs(e, edofs, dt);
        bool any = false;
        for (int i = 0; i < edofs.Size() && !any; i++)
            any = marker[FiniteElementSpace::DecodeDof(edofs[i])];
        // Elements without a listed dof are skipped, so the coefficient is not evaluated there.
        if (!any) continue;
        fes->GetFE(e)->Project(coeff, *mesh->GetElementTransformation(e), vals);
        // The whole element vector is transformed even if one dof is listed, since the
        // transformation may mix several entries.
        dt.TransformPrimal(vals);
        for (int i = 0; i < edofs.Size(); i++) {
            double s;
            const int d = FiniteElementSpace::DecodeDof(edofs[i], s);
            // The sign s turns the element's orientation into that of the stored dof. SetSubVector
            // is not used here because it would also write the unlisted dofs.
            if (marker[d]) (*this)(fes->DofToVDof(d, vd)) = s * vals(i);
        }
    }
}

void GridFunction::ProjectCoefficient(VectorCoefficient& vcoeff, Array<int>& dofs) {
    // Here the list holds vdofs, so the marker spans the full vector size and the writes below
    // need no component conversion.
    Array<int> marker(fes->GetVSize());
    marker = 0;
    for (int i = 0; i < dofs.Size(); i++)
        marker[FiniteElementSpace::DecodeDof(dofs[i])] = 1;
    Mesh* mesh = fes->GetMesh();
    Array<int> vdofs;
    DofTransformation dt;
    Vector vals;
    for (int e = 0; e < fes->GetNE(); e++) {
        fes->GetElementVDofs(e, vdofs, dt);
        bool any = false;
        for (int i = 0; i < vdofs.Size() && !any; i++)
            any = marker[FiniteElementSpace::DecodeDof(vdofs[i])];
        if (!any) continue;
        fes->GetFE(e)->Project(vcoeff, *mesh->GetElementTransformation(e), vals);
        dt.TransformPrimal(vals);
        for (int i = 0; i < vdofs.Size(); i++) {
            double s;
            const int d = FiniteElementSpace::DecodeDof(vdofs[i], s);
            if (marker[d]) (*this)(d) = s * vals(i);
        }
    }
}

namespace {

// Attributes count from 1, so attribute 2 reads attr[1]. An attribute beyond the array counts as
// unmarked: with 3 entries, attribute 5 gives false.
bool Marked(const Array<int>& attr, int a) {
    return a >= 1 && a <= attr.Size() && attr[a - 1];
}

// Accumulates element-wise values into sums and counts, then averages where counted.
struct Averager {
    // Sums in the orientation of the stored dofs, with signs already applied.
    Vector sum;
    // Number of contributions per vdof; zero also tells Write and FillVariableOrderBoundary that
    // the boundary elements did not reach it.
    Array<int> count;
    explicit Averager(int n) : sum(n), count(n) {
        sum = 0.0;
        count = 0;
    }
    void Add(const Array<int>& vdofs, const Vector& vals) {
        for (int i = 0; i < vdofs.Size(); i++) {
            double s;
            const int d = FiniteElementSpace::DecodeDof(vdofs[i], s);
            // The sign has to go in before summing. If two elements see one dof with opposite
            // orientation and give 3 and -3, the sum is 6 and the mean 3; without the sign they
            // would cancel to 0.
            sum(d) += s * vals(i);
            count[d]++;
        }
    }
    // Entries without a contribution keep what x already holds, so a boundary projection leaves
    // interior values alone. x must have the size given to the constructor.
    void Write(Vector& x) const {
        for (int i = 0; i < x.Size(); i++)
            if (count[i] > 0) x(i) = sum(i) / count[i];
    }
};

// On a variable-order space an edge of a marked boundary face also carries the dofs of the orders of
// elements that touch the boundary along that edge only, and its true dofs may be among them. Those
// dofs, never reached through boundary elements, take the interpolation of the coefficient by such
// an element; project(e, vals) gives element e's values (component blocks of its vdofs).
template <class Project>
void FillVariableOrderBoundary(const FiniteElementSpace& fes, const Array<int>& attr, const Averager& avg,
                               Project project, Vector& x) {
    // On other spaces this returns at once, so callers can invoke it unconditionally after Write.
    if (!fes.IsVariableOrder() || fes.FEColl()->GetContType() != FiniteElementCollection::CONTINUOUS) return;
    Array<int> ess, vdofs;
    // ess is indexed by vdof and is nonzero for the dofs on the marked boundary, including those
    // that belong to edges of higher or lower order than the boundary element's own.
    fes.GetEssentialVDofs(attr, ess);
    // Starts with the dofs that already have an average, so that the boundary elements take
    // precedence over the volume elements below.
    std::vector<char> set(x.Size(), 0);
    for (int i = 0; i < x.Size(); i++)
        set[i] = avg.count[i] > 0;
    Vector vals;
    for (int e = 0; e < fes.GetNE(); e++) {
        fes.GetElementVDofs(e, vdofs);
        bool needed = false;
        for (int i = 0; i < vdofs.Size() && !needed; i++) {
            const int d = FiniteElementSpace::DecodeDof(vdofs[i]);
            // The search stops at the first essential dof still without a value, which spares the
            // projection on elements that have nothing to add.
            needed = ess[d] && !set[d];
        }
        if (!needed) continue;
        project(e, vals);
        for (int i = 0; i < vdofs.Size(); i++) {
            double s;
            const int d = FiniteElementSpace::DecodeDof(vdofs[i], s);
            if (!ess[d] || set[d]) continue;
            x(d) = s * vals(i);
            // Marks the dof as done, so the first element that reaches it decides its value and
            // later ones skip it.
            set[d] = 1;
        }
    }
}

} // namespace

void GridFunction::ProjectBdrCoefficient(Coefficient& coeff, const Array<int>& attr) {
    // Wraps the coefficient in an array of one to reuse the general overload. That overload reads
    // one pointer per component, hence the requirement of vector dimension 1.
    Coefficient* c[1] = {&coeff};
    FEM_VERIFY(fes->GetVDim() == 1, "one coefficient for a space of vector dimension " << fes->GetVDim());
    ProjectBdrCoefficient(c, attr);
}

void GridFunction::ProjectBdrCoefficient(Coefficient* coeff[], const Array<int>& attr) {
    Mesh* mesh = fes->GetMesh();
    // Sized by the whole field, since the averages are addressed by global vdof.
    Averager avg(Size());
    Array<int> dofs, vd;
    Vector vals;
    for (int b = 0; b < fes->GetNBE(); b++) {
        if (!Marked(attr, mesh->GetBdrAttribute(b))) continue;
        const FiniteElement* fe = fes->GetBE(b);
        // A boundary element for which the space has no finite element carries no dofs to set.
        if (!fe) continue;
        ElementTransformation* T = mesh->GetBdrElementTransformation(b);
        fes->GetBdrElementDofs(b, dofs);
        for (int c = 0; c < fes->GetVDim(); c++) {
            // A null entry adds nothing to the sums or counts of component c.
            if (!coeff[c]) continue;
            fe->Project(*coeff[c], *T, vals);
            // DofsToVDofs rewrites its argument in place, so every component has to start from a
            // fresh copy of the scalar dofs.
            vd = dofs;
            fes->DofsToVDofs(c, vd);
            avg.Add(vd, vals);
        }
    }
    avg.Write(*this);
    FillVariableOrderBoundary(
        *fes, attr, avg,
        [&](int e, Vector& v) {
            const FiniteElement& fe = *fes->GetFE(e);
            const int nd = fe.GetDof();
            v.SetSize(nd * fes->GetVDim());
            v = 0.0;
            Vector one;
            for (int c = 0; c < fes->GetVDim(); c++) {
                if (!coeff[c]) continue;
                fe.Project(*coeff[c], *mesh->GetElementTransformation(e), one);
                // Places component c in its own block to match the order of the element's vdofs:
                // with nd = 4, entry i = 2 of component 1 lands at position 6.
                for (int i = 0; i < nd; i++)
                    v(c * nd + i) = one(i);
            }
        },
        *this);
}

void GridFunction::ProjectBdrCoefficient(VectorCoefficient& vcoeff, const Array<int>& attr) {
    Mesh* mesh = fes->GetMesh();
    Averager avg(Size());
    Array<int> vdofs;
    Vector vals;
    for (int b = 0; b < fes->GetNBE(); b++) {
        if (!Marked(attr, mesh->GetBdrAttribute(b))) continue;
        const FiniteElement* fe = fes->GetBE(b);
        if (!fe) continue;
        // One call yields the values of all components, in the same order as the vdof list, so no
        // loop over components is needed.
        fe->Project(vcoeff, *mesh->GetBdrElementTransformation(b), vals);
        fes->GetBdrElementVDofs(b, vdofs);
        avg.Add(vdofs, vals);
    }
    avg.Write(*this);
    FillVariableOrderBoundary(
        *fes, attr, avg,
        [&](int e, Vector& v) { fes->GetFE(e)->Project(vcoeff, *mesh->GetElementTransformation(e), v); },
        *this);
}

void GridFunction::ProjectBdrCoefficientTangent(VectorCoefficient& vcoeff, const Array<int>& bdr_attr) {
    // The check comes first because the boundary elements of other collections do not carry
    // tangential dofs, and the projected numbers would mean something else.
    FEM_VERIFY(fes->FEColl()->GetContType() == FiniteElementCollection::TANGENTIAL,
               "ProjectBdrCoefficientTangent needs an H(curl) space, got " << fes->FEColl()->Name());
    Mesh* mesh = fes->GetMesh();
    Averager avg(Size());
    Array<int> vdofs;
    DofTransformation dt;
    Vector vals;
    for (int b = 0; b < fes->GetNBE(); b++) {
        if (!Marked(bdr_attr, mesh->GetBdrAttribute(b))) continue;
        const FiniteElement* fe = fes->GetBE(b);
        fe->Project(vcoeff, *mesh->GetBdrElementTransformation(b), vals);
        fes->GetBdrElementVDofs(b, vdofs, dt);
        // Applied per boundary element, before averaging: an edge or face dof is only comparable
        // between elements once it is in the stored form.
        dt.TransformPrimal(vals);
        avg.Add(vdofs, vals);
    }
    avg.Write(*this);
}

void GridFunction::ProjectBdrCoefficientNormal(VectorCoefficient& vcoeff, const Array<int>& bdr_attr) {
    FEM_VERIFY(fes->FEColl()->GetContType() == FiniteElementCollection::NORMAL,
               "ProjectBdrCoefficientNormal needs an H(div) space, got " << fes->FEColl()->Name());
    // Face dofs are u·n at the face element's nodes, n the area-scaled normal of the boundary
    // element's own vertex list (halved on triangles, whose reference area is 1/2).
    Mesh* mesh = fes->GetMesh();
    Averager avg(Size());
    Array<int> vdofs;
    Vector vals, u, n;
    for (int b = 0; b < fes->GetNBE(); b++) {
        if (!Marked(bdr_attr, mesh->GetBdrAttribute(b))) continue;
        const FiniteElement* fe = fes->GetBE(b);
        ElementTransformation* T = mesh->GetBdrElementTransformation(b);
        // With this factor the normal's length is the true face area. A right triangle with legs
        // of length 1 has a cross product of length 1, so n counts as 0.5 and a unit normal flux
        // gives the dof value 0.5.
        const double scale = fe->GetGeomType() == Geometry::TRIANGLE ? 0.5 : 1.0;
        vals.SetSize(fe->GetDof());
        for (int k = 0; k < fe->GetDof(); k++) {
            const IntegrationPoint& ip = fe->GetNodes().IntPoint(k);
            // The point must be set before the coefficient and the Jacobian are evaluated, since
            // both depend on the current point of T.
            T->SetIntPoint(&ip);
            vcoeff.Eval(u, *T, ip);
            n.SetSize(u.Size());
            // CalcOrtho yields a normal that is not normalised, and its direction follows the
            // vertex order of the boundary element. The signs of the vdofs, applied in
            // Averager::Add, bring it to the stored orientation.
            CalcOrtho(T->Jacobian(), n);
            vals(k) = scale * (u * n);
        }
        fes->GetBdrElementVDofs(b, vdofs);
        avg.Add(vdofs, vals);
    }
    avg.Write(*this);
}

void GridFunction::ProjectGridFunction(const GridFunction& src) {
    // Element e of this space is paired with element e of the source space, so both must be built
    // on the same element numbering.
    const FiniteElementSpace* sfes = src.FESpace();
    Mesh* mesh = fes->GetMesh();
    Array<int> vdofs;
    DofTransformation dt;
    Vector svals, vals;
    DenseMatrix I;
    for (int e = 0; e < fes->GetNE(); e++) {
        ElementTransformation* T = mesh->GetElementTransformation(e);
        fes->GetFE(e)->Project(*sfes->GetFE(e), *T, I);
        // The source values are taken back to element form with the source's own transformation,
        // and the result is transformed with that of this space below.
        src.GetElementDofValues(e, svals);
        vals.SetSize(I.Height());
        I.Mult(svals, vals);
        fes->GetElementVDofs(e, vdofs, dt);
        dt.TransformPrimal(vals);
        SetSubVector(vdofs, vals);
    }
}

// ---------------------------------------------------------------------------------------------
// Point evaluation
// ---------------------------------------------------------------------------------------------

int GridFunction::ResolveElement(ElementTransformation& T, const IntegrationPoint& ip,
                                 IsoparametricTransformation& Tel, IntegrationPoint& eip) const {
    // Returns the number of the element used, and leaves Tel set at the matching reference point
    // eip. The field's shape functions live on elements, so points on boundaries and faces have to
    // be carried into a neighbour first.
    const Mesh* mesh = fes->GetMesh();
    int e = -1;
    switch (T.ElementType) {
    case ElementTransformation::ELEMENT:
        e = T.ElementNo;
        eip = ip;
        break;
    case ElementTransformation::BDR_ELEMENT: {
        const int b = T.ElementNo;
        int info = 0;
        mesh->GetBdrElementAdjacentElement(b, e, info);
        const Geometry::Type bg = mesh->GetBdrElementGeometry(b);
        IsoparametricTransformation loc;
        // info packs the local face number and the orientation as 64 * face + orientation: 130
        // means face 2, orientation 2. The face number is kept while the orientation is replaced
        // by its inverse; the face branch below passes its info on unchanged.
        const int inv = 64 * (info / 64) + Geometry::GetInverseOrientation(bg, info % 64);
        mesh->GetLocalFaceTransformation(bg, mesh->GetElementGeometry(e), loc, inv);
        Vector x(3);
        loc.Transform(ip, x);
        eip.Set(x.GetData(), x.Size());
        break;
    }
    case ElementTransformation::FACE:
    case ElementTransformation::BDR_FACE: {
        // Face transformations number faces; boundary-face ones number boundary elements.
        const int f = T.ElementType == ElementTransformation::FACE
                          ? T.ElementNo
                          : mesh->GetBdrElementFaceIndex(T.ElementNo);
        int e2 = -1, inf1 = 0, inf2 = 0;
        // Only the first element is used further on. For a field that jumps across an interior
        // face, the result is therefore the value from the first element's side.
        mesh->GetFaceElements(f, &e, &e2);
        mesh->GetFaceInfos(f, &inf1, &inf2);
        IsoparametricTransformation loc;
        mesh->GetLocalFaceTransformation(mesh->GetFaceGeometry(f), mesh->GetElementGeometry(e), loc, inf1);
        Vector x(3);
        loc.Transform(ip, x);
        eip.Set(x.GetData(), x.Size());
        break;
    }
    default:
        FEM_ABORT("point evaluation needs an element, boundary-element or face transformation, got type "
                  << T.ElementType);
    }
    mesh->GetElementTransformation(e, &Tel);
    // Tel receives the address of the caller's eip, which is why both are passed in by the caller
    // and must live until the evaluation is done.
    Tel.SetIntPoint(&eip);
    return e;
}

double GridFunction::GetValue(ElementTransformation& T, const IntegrationPoint& ip, int comp, Vector*) const {
    IsoparametricTransformation Tel;
    IntegrationPoint eip;
    const int e = ResolveElement(T, ip, Tel, eip);
    const FiniteElement* fe = fes->GetFE(e);
    Vector vals, shape;
    GetElementDofValues(e, vals);
    // For vector-valued elements the components come from the shape functions, not from vdof
    // blocks, so the full vector is computed and one entry taken. comp counts from 1 here as well.
    if (fe->GetRangeType() == FiniteElement::VECTOR) {
        Vector v;
        GetVectorValue(Tel, eip, v);
        return v(comp - 1);
    }
    FEM_VERIFY(comp >= 1 && comp <= fes->GetVDim(),
               "component " << comp << " is outside 1.." << fes->GetVDim());
    fe->CalcPhysShape(Tel, shape);
    const int n = fe->GetDof();
    double s = 0.0;
    for (int k = 0; k < n; k++)
        s += shape(k) * vals(k + n * (comp - 1));
    return s;
}

double GridFunction::GetValue(int e, const IntegrationPoint& ip, int vdim) const {
    // A local transformation is filled instead of using one owned by the mesh, so concurrent calls
    // do not overwrite each other's point.
    IsoparametricTransformation T;
    fes->GetMesh()->GetElementTransformation(e, &T);
    T.SetIntPoint(&ip);
    return GetValue(T, ip, vdim);
}

void GridFunction::GetVectorValue(ElementTransformation& T, const IntegrationPoint& ip, Vector& val,
                                  Vector*) const {
    IsoparametricTransformation Tel;
    IntegrationPoint eip;
    const int e = ResolveElement(T, ip, Tel, eip);
    const FiniteElement* fe = fes->GetFE(e);
    Vector vals;
    GetElementDofValues(e, vals);
    const int n = fe->GetDof();
    // Scalar elements use the same shape values for each component and yield vdim entries.
    // Vector-valued elements fall through to the code below, where a single set of dofs gives all
    // components.
    if (fe->GetRangeType() == FiniteElement::SCALAR) {
        Vector shape;
        fe->CalcPhysShape(Tel, shape);
        const int vd = fes->GetVDim();
        val.SetSize(vd);
        for (int c = 0; c < vd; c++) {
            double s = 0.0;
            for (int k = 0; k < n; k++)
                s += shape(k) * vals(k + n * c);
            val(c) = s;
        }
        return;
    }
    DenseMatrix vshape;
    fe->CalcVShape(Tel, vshape);
    // The width of vshape sets the number of components, so the result has the length of the
    // physical vectors, whatever vdim is.
    val.SetSize(vshape.Width());
    for (int c = 0; c < vshape.Width(); c++) {
        double s = 0.0;
        for (int k = 0; k < n; k++)
            s += vshape(k, c) * vals(k);
        val(c) = s;
    }
}

void GridFunction::GetVectorValue(int e, const IntegrationPoint& ip, Vector& val) const {
    IsoparametricTransformation T;
    fes->GetMesh()->GetElementTransformation(e, &T);
    T.SetIntPoint(&ip);
    GetVectorValue(T, ip, val);
}

void GridFunction::GetVectorValues(ElementTransformation& T, const IntegrationRule& ir, DenseMatrix& vals,
                                   DenseMatrix*) const {
    Vector v;
    for (int q = 0; q < ir.GetNPoints(); q++) {
        const IntegrationPoint& ip = ir.IntPoint(q);
        T.SetIntPoint(&ip);
        GetVectorValue(T, ip, v);
        // The number of components is known only after the first evaluation, so the matrix is
        // sized then, with one column per point. A rule without points leaves vals as it was.
        if (q == 0) vals.SetSize(v.Size(), ir.GetNPoints());
        for (int c = 0; c < v.Size(); c++)
            vals(c, q) = v(c);
    }
}

void GridFunction::GetGradient(ElementTransformation& T, Vector& grad) const {
    IsoparametricTransformation Tel;
    IntegrationPoint eip;
    // No point is passed in, so the caller must have set one on T beforehand; the same holds for
    // the vector gradient, curl and divergence.
    const int e = ResolveElement(T, T.GetIntPoint(), Tel, eip);
    const FiniteElement* fe = fes->GetFE(e);
    FEM_VERIFY(fe->GetRangeType() == FiniteElement::SCALAR, "GetGradient needs a scalar space");
    Vector vals;
    GetElementDofValues(e, vals);
    DenseMatrix dshape;
    fe->CalcPhysDShape(Tel, dshape);
    grad.SetSize(dshape.Width());
    for (int c = 0; c < dshape.Width(); c++) {
        double s = 0.0;
        // Reads the first GetDof() values only, so for a space with several components this is the
        // gradient of the first one.
        for (int k = 0; k < fe->GetDof(); k++)
            s += dshape(k, c) * vals(k);
        grad(c) = s;
    }
}

void GridFunction::GetVectorGradient(ElementTransformation& T, DenseMatrix& grad) const {
    IsoparametricTransformation Tel;
    IntegrationPoint eip;
    const int e = ResolveElement(T, T.GetIntPoint(), Tel, eip);
    const FiniteElement* fe = fes->GetFE(e);
    FEM_VERIFY(fe->GetRangeType() == FiniteElement::SCALAR, "GetVectorGradient needs a vector H1 space");
    Vector vals;
    GetElementDofValues(e, vals);
    DenseMatrix dshape;
    fe->CalcPhysDShape(Tel, dshape);
    const int n = fe->GetDof(), vd = fes->GetVDim();
    // Row i belongs to a component and column j to a space direction, so grad(i, j) is the
    // derivative of component i along axis j. The curl and divergence rely on this layout.
    grad.SetSize(vd, dshape.Width());
    for (int i = 0; i < vd; i++)
        for (int j = 0; j < dshape.Width(); j++) {
            double s = 0.0;
            for (int k = 0; k < n; k++)
                s += vals(k + n * i) * dshape(k, j);
            grad(i, j) = s;
        }
}

void GridFunction::GetCurl(ElementTransformation& T, Vector& curl) const {
    IsoparametricTransformation Tel;
    IntegrationPoint eip;
    const int e = ResolveElement(T, T.GetIntPoint(), Tel, eip);
    const FiniteElement* fe = fes->GetFE(e);
    if (fe->GetRangeType() == FiniteElement::SCALAR) {
        DenseMatrix G;
        // Tel already is an element transformation set at the right point, so the nested call
        // resolves it to the same element and point.
        GetVectorGradient(Tel, G);
        if (G.Height() == 3 && G.Width() == 3) {
            curl.SetSize(3);
            curl(0) = G(2, 1) - G(1, 2);
            curl(1) = G(0, 2) - G(2, 0);
            curl(2) = G(1, 0) - G(0, 1);
        } else {
            FEM_VERIFY(G.Height() == 2 && G.Width() == 2,
                       "GetCurl of a vector H1 field needs vdim = dim = 2 or 3");
            curl.SetSize(1);
            // In two dimensions the curl is a single number, still returned as a vector. For the
            // field (-y, x), G(1, 0) = 1 and G(0, 1) = -1, which gives 2.
            curl(0) = G(1, 0) - G(0, 1);
        }
        return;
    }
    FEM_VERIFY(fe->GetDerivType() == FiniteElement::CURL, "GetCurl needs an H(curl) or vector H1 space");
    Vector vals;
    GetElementDofValues(e, vals);
    DenseMatrix cs;
    fe->CalcPhysCurlShape(Tel, cs);
    // The curl shapes determine the number of entries, so the same loop serves planar and spatial
    // elements.
    curl.SetSize(cs.Width());
    for (int c = 0; c < cs.Width(); c++) {
        double s = 0.0;
        for (int k = 0; k < fe->GetDof(); k++)
            s += cs(k, c) * vals(k);
        curl(c) = s;
    }
}

double GridFunction::GetDivergence(ElementTransformation& T) const {
    IsoparametricTransformation Tel;
    IntegrationPoint eip;
    const int e = ResolveElement(T, T.GetIntPoint(), Tel, eip);
    const FiniteElement* fe = fes->GetFE(e);
    if (fe->GetRangeType() == FiniteElement::SCALAR) {
        DenseMatrix G;
        GetVectorGradient(Tel, G);
        double s = 0.0;
        // The divergence is the trace of the gradient. The smaller of both sizes bounds the loop,
        // so a gradient that is not square is not read out of range.
        for (int i = 0; i < std::min(G.Height(), G.Width()); i++)
            s += G(i, i);
        return s;
    }
    FEM_VERIFY(fe->GetDerivType() == FiniteElement::DIV, "GetDivergence needs an H(div) or vector H1 space");
    Vector vals, ds;
    GetElementDofValues(e, vals);
    fe->CalcPhysDivShape(Tel, ds);
    // Dot product of the shape divergences with the element values.
    return ds * vals;
}

// ---------------------------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------------------------

namespace {

// The rule of the error norms: the caller's rule for the geometry, else order 2p + 3 + OrderW.
const IntegrationRule& ErrorRule(const FiniteElement* fe, ElementTransformation& T,
                                 const IntegrationRule* irs[]) {
    const Geometry::Type g = fe->GetGeomType();
    // irs is indexed by geometry type; a null array or a null entry for this geometry selects the
    // default rule.
    if (irs && irs[g]) return *irs[g];
    // Twice the order fits the square of the error's polynomial part, and the extra 3 helps with
    // exact solutions that are not polynomial. For p = 2 and OrderW 0 the order is 7.
    return IntRules.Get(g, 2 * fe->GetOrder() + 3 + T.OrderW());
}

// Sums f(T, ip) * w * |det J| over the elements (or the listed ones).
template <class F>
double Integrate(const FiniteElementSpace* fes, const Array<int>* elems, const IntegrationRule* irs[],
                 F&& f) {
    // Returns the plain integral, so the norms take the root themselves. An empty element list
    // gives 0, and an element listed twice counts twice.
    double sum = 0.0;
    IsoparametricTransformation T;
    const int n = elems ? elems->Size() : fes->GetNE();
    for (int i = 0; i < n; i++) {
        const int e = elems ? (*elems)[i] : i;
        fes->GetMesh()->GetElementTransformation(e, &T);
        const IntegrationRule& ir = ErrorRule(fes->GetFE(e), T, irs);
        for (int q = 0; q < ir.GetNPoints(); q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            // Has to precede f: the gradient, curl and divergence integrands read the point from T
            // instead of taking it as an argument.
            T.SetIntPoint(&ip);
            // The absolute value keeps an element with negative determinant from subtracting from
            // the norm.
            sum += ip.weight * std::abs(T.Weight()) * f(T, ip);
        }
    }
    return sum;
}

/// |a - b|² over the entries of two vectors of one size.
double SquaredDistance(const Vector& a, const Vector& b) {
    // The loop runs over the size of a, so b must have at least as many entries.
    double s = 0.0;
    for (int i = 0; i < a.Size(); i++)
        s += (a(i) - b(i)) * (a(i) - b(i));
    return s;
}
} // namespace

double GridFunction::ComputeL2Error(Coefficient& exsol, const IntegrationRule* irs[],
                                    const Array<int>* elems) const {
    return std::sqrt(Integrate(fes, elems, irs, [&](ElementTransformation& T, const IntegrationPoint& ip) {
        // Compares the first component only, the default of GetValue.
        const double d = GetValue(T, ip) - exsol.Eval(T, ip);
        return d * d;
    }));
}

double GridFunction::ComputeL2Error(VectorCoefficient& exsol, const IntegrationRule* irs[],
                                    const Array<int>* elems) const {
    // Declared outside the lambda so that their storage is reused from point to point.
    Vector u, ex;
    return std::sqrt(Integrate(fes, elems, irs, [&](ElementTransformation& T, const IntegrationPoint& ip) {
        GetVectorValue(T, ip, u);
        exsol.Eval(ex, T, ip);
        return SquaredDistance(u, ex);
    }));
}

double GridFunction::ComputeGradError(VectorCoefficient* exgrad, const IntegrationRule* irs[]) const {
    Vector g, ex;
    // exgrad is dereferenced at each point, so it must not be null; likewise for the exact curl
    // and divergence.
    return std::sqrt(Integrate(fes, nullptr, irs, [&](ElementTransformation& T, const IntegrationPoint&) {
        GetGradient(T, g);
        exgrad->Eval(ex, T, T.GetIntPoint());
        return SquaredDistance(g, ex);
    }));
}

double GridFunction::ComputeCurlError(VectorCoefficient* excurl, const IntegrationRule* irs[]) const {
    Vector c, ex;
    return std::sqrt(Integrate(fes, nullptr, irs, [&](ElementTransformation& T, const IntegrationPoint&) {
        GetCurl(T, c);
        excurl->Eval(ex, T, T.GetIntPoint());
        return SquaredDistance(c, ex);
    }));
}

double GridFunction::ComputeDivError(Coefficient* exdiv, const IntegrationRule* irs[]) const {
    return std::sqrt(Integrate(fes, nullptr, irs, [&](ElementTransformation& T, const IntegrationPoint& ip) {
        const double d = GetDivergence(T) - exdiv->Eval(T, ip);
        return d * d;
    }));
}

double GridFunction::ComputeMaxError(Coefficient& exsol, const IntegrationRule* irs[]) const {
    // The maximum is taken over the quadrature points, so the error may be larger in between. A
    // finer rule passed through irs tightens it.
    double m = 0.0;
    IsoparametricTransformation T;
    for (int e = 0; e < fes->GetNE(); e++) {
        fes->GetMesh()->GetElementTransformation(e, &T);
        const IntegrationRule& ir = ErrorRule(fes->GetFE(e), T, irs);
        for (int q = 0; q < ir.GetNPoints(); q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            T.SetIntPoint(&ip);
            m = std::max(m, std::abs(GetValue(T, ip) - exsol.Eval(T, ip)));
        }
    }
    return m;
}

double GridFunction::ComputeMaxError(VectorCoefficient& exsol, const IntegrationRule* irs[]) const {
    double m = 0.0;
    IsoparametricTransformation T;
    Vector u, ex;
    for (int e = 0; e < fes->GetNE(); e++) {
        fes->GetMesh()->GetElementTransformation(e, &T);
        const IntegrationRule& ir = ErrorRule(fes->GetFE(e), T, irs);
        for (int q = 0; q < ir.GetNPoints(); q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            T.SetIntPoint(&ip);
            GetVectorValue(T, ip, u);
            exsol.Eval(ex, T, ip);
            // Components are compared one by one, so the result is the largest single component
            // error, not the largest Euclidean length: a difference of (3, 4) counts as 4.
            for (int c = 0; c < u.Size(); c++)
                m = std::max(m, std::abs(u(c) - ex(c)));
        }
    }
    return m;
}

double ComputeElementLpDistance(double p, int e, GridFunction& a, GridFunction& b) {
    const FiniteElementSpace* fa = a.FESpace();
    const FiniteElementSpace* fb = b.FESpace();
    FEM_VERIFY(fa && fb, "ComputeElementLpDistance: a grid function has no space");
    FEM_VERIFY(fa->GetMesh() == fb->GetMesh(), "ComputeElementLpDistance: the grid functions live on "
                                               "different meshes");
    FEM_VERIFY(e >= 0 && e < fa->GetNE(),
               "ComputeElementLpDistance: element " << e << " outside [0, " << fa->GetNE() << ")");
    // Infinity passes this test and selects the maximum norm further down.
    FEM_VERIFY(p > 0.0 && !std::isnan(p),
               "ComputeElementLpDistance: the exponent p = " << p << " must be positive");
    const FiniteElement& ea = *fa->GetFE(e);
    const FiniteElement& eb = *fb->GetFE(e);
    // Scalar fields compare values, vector fields (vector FE or vdim > 1) their Euclidean distance.
    auto is_vector = [](const FiniteElementSpace* f, const FiniteElement& fe) {
        return fe.GetRangeType() == FiniteElement::VECTOR || f->GetVDim() > 1;
    };
    // Both fields must be of the same kind, since a number and a vector have no common distance;
    // the component counts are compared later, at the points.
    const bool vec = is_vector(fa, ea);
    FEM_VERIFY(vec == is_vector(fb, eb), "ComputeElementLpDistance: one field is scalar, the other a vector");
    IsoparametricTransformation T;
    fa->GetMesh()->GetElementTransformation(e, &T);
    // The higher of both orders is used so that neither field is undersampled: orders 1 and 3 with
    // OrderW 0 give a rule of order 6.
    const IntegrationRule& ir =
        IntRules.Get(T.GetGeometryType(), 2 * std::max(ea.GetOrder(), eb.GetOrder()) + T.OrderW());
    const bool inf = std::isinf(p);
    double sum = 0.0;
    Vector va, vb;
    for (int q = 0; q < ir.GetNPoints(); q++) {
        const IntegrationPoint& ip = ir.IntPoint(q);
        T.SetIntPoint(&ip);
        double d;
        if (vec) {
            a.GetVectorValue(T, ip, va);
            b.GetVectorValue(T, ip, vb);
            FEM_VERIFY(va.Size() == vb.Size(), "ComputeElementLpDistance: the fields have "
                                                   << va.Size() << " and " << vb.Size() << " components");
            d = std::sqrt(SquaredDistance(va, vb));
        } else {
            d = std::fabs(a.GetValue(T, ip) - b.GetValue(T, ip));
        }
        // For p = ∞ the variable holds the running maximum instead of a sum, and neither weights
        // nor the determinant enter.
        if (inf) {
            sum = std::max(sum, d);
        } else {
            sum += ip.weight * std::fabs(T.Weight()) * std::pow(d, p);
        }
    }
    // The maximum is returned as it is; otherwise the root restores the scale of the field, so an
    // integral of 9 with p = 2 gives 3.
    return inf ? sum : std::pow(sum, 1.0 / p);
}

} // namespace fem
