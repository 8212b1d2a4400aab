// LinearForm: the global load vector of l(v), a Vector over the space's vdofs, assembled from
// linear-form integrators. Element vectors (local order, unsigned) are transformed with the
// element's DofTransformation (T^-T f) and added through the signed vdofs. The form owns its
// integrators and keeps pointers to the caller's markers (entry a-1 stands for attribute a; an
// attribute beyond the marker's length is unmarked).
#pragma once

#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/lininteg.hpp"
#include "Fem/general/array.hpp"
#include "Fem/linalg/vector.hpp"

namespace fem {

class LinearForm : public Vector {
public:
    /// A zeroed vector of the space's size.
    explicit LinearForm(FiniteElementSpace* f);
    /// A form whose values live in data (a view of GetVSize() entries).
    LinearForm(FiniteElementSpace* f, double* data);
    LinearForm(const LinearForm&) = delete;
    LinearForm& operator=(const LinearForm&) = delete;
    ~LinearForm() override;

    FiniteElementSpace* FESpace() { return fes; }
    const FiniteElementSpace* FESpace() const { return fes; }

    // ---- integrators (owned by the form; markers are the caller's) --------------------------------
    void AddDomainIntegrator(LinearFormIntegrator* lfi);
    void AddDomainIntegrator(LinearFormIntegrator* lfi, Array<int>& elem_marker);
    void AddBoundaryIntegrator(LinearFormIntegrator* lfi);
    void AddBoundaryIntegrator(LinearFormIntegrator* lfi, Array<int>& bdr_marker);
    /// Boundary faces of all boundary elements, or of the marked ones (element 1 of each face).
    void AddBdrFaceIntegrator(LinearFormIntegrator* lfi);
    void AddBdrFaceIntegrator(LinearFormIntegrator* lfi, Array<int>& bdr_marker);
    /// Interior faces: the two-element form AssembleRHSElementVect(el1, el2, T, v), v over
    /// [element-1 dofs | element-2 dofs], added into both elements.
    void AddInteriorFaceIntegrator(LinearFormIntegrator* lfi);
    /// The same on the interior faces that carry boundary elements of the marked attributes.
    void AddInternalBoundaryFaceIntegrator(LinearFormIntegrator* lfi);
    void AddInternalBoundaryFaceIntegrator(LinearFormIntegrator* lfi, Array<int>& int_bdr_marker);

    Array<LinearFormIntegrator*>* GetDLFI() { return &domain_integs; }
    Array<Array<int>*>* GetDLFI_Marker() { return &domain_integs_marker; }
    Array<LinearFormIntegrator*>* GetBLFI() { return &boundary_integs; }
    Array<Array<int>*>* GetBLFI_Marker() { return &boundary_integs_marker; }
    Array<LinearFormIntegrator*>* GetFLFI() { return &boundary_face_integs; }
    Array<Array<int>*>* GetFLFI_Marker() { return &boundary_face_integs_marker; }
    Array<LinearFormIntegrator*>* GetIFLFI() { return &interior_face_integs; }
    Array<LinearFormIntegrator*>* GetIntBFLFI() { return &internal_boundary_face_integs; }
    Array<Array<int>*>* GetIntBFLFI_Marker() { return &internal_boundary_face_integs_marker; }

    /// Zeroes the vector, then adds every integrator's contribution.
    void Assemble();
    /// Resizes to the space's (new) size; the values are then zero.
    void Update();
    /// Works on f from now on (resized and zeroed).
    void Update(FiniteElementSpace* f);
    /// Works on f with its values in v from offset on (a view).
    void Update(FiniteElementSpace* f, Vector& v, int v_offset);

    LinearForm& operator=(double value);
    LinearForm& operator=(const Vector& v);
    /// l(gf): the dot product with the grid function's values.
    double operator()(const GridFunction& gf) const;

private:
    FiniteElementSpace* fes;
    Array<LinearFormIntegrator*> domain_integs, boundary_integs, boundary_face_integs, interior_face_integs,
        internal_boundary_face_integs;
    Array<Array<int>*> domain_integs_marker, boundary_integs_marker, boundary_face_integs_marker,
        internal_boundary_face_integs_marker;

    void AssembleFaces();
    /// Adds the two-element vector of face f (element 1 then element 2) into the form.
    void AddTwoElementFace(LinearFormIntegrator& lfi, int f);
};

} // namespace fem
