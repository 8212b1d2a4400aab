// Defaults of the integrator bases: missing overloads abort with the name of the member, partial
// assembly falls back to element matrices, and the generic element-vector and element-assembly paths are built on
// AssembleElementMatrix.
#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/lininteg.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

namespace fem {

// Supplies the behaviour an integrator gets when it overrides nothing. Most members simply abort,
// while three groups do real work: rule lookup, which tries an explicitly set rule before the
// default; the element vector and element assembly, which both call AssembleElementMatrix and so
// abort too unless that one is overridden; and partial-assembly setup, which computes nothing and
// only raises pa_fallback_. The flag is the one piece of state written here. The null returned by
// the default lookup means no rule was chosen.
const IntegrationRule* BilinearFormIntegrator::GetDefaultIntegrationRule(const FiniteElement&,
                                                                         const FiniteElement&,
                                                                         const ElementTransformation&) const {
    return nullptr;
}

// A rule stored in IntRule wins regardless of the elements and the transformation. The result is
// null when neither IntRule nor the default supplies one, so a caller has to handle null before
// reading points from it.
const IntegrationRule* BilinearFormIntegrator::GetIntegrationRule(const FiniteElement& trial_fe,
                                                                  const FiniteElement& test_fe,
                                                                  const ElementTransformation& trans) const {
    if (IntRule) {
        return IntRule;
    }
    return GetDefaultIntegrationRule(trial_fe, test_fe, trans);
}

void BilinearFormIntegrator::AssembleElementMatrix(const FiniteElement&, ElementTransformation&,
                                                   DenseMatrix&) {
    FEM_ABORT("BilinearFormIntegrator::AssembleElementMatrix is not overloaded");
}

void BilinearFormIntegrator::AssembleElementMatrix2(const FiniteElement&, const FiniteElement&,
                                                    ElementTransformation&, DenseMatrix&) {
    FEM_ABORT("BilinearFormIntegrator::AssembleElementMatrix2 is not overloaded");
}

// Both AssembleFaceMatrix overloads abort with the same text, so the message alone does not tell
// whether the two-element or the three-element form was called.
void BilinearFormIntegrator::AssembleFaceMatrix(const FiniteElement&, const FiniteElement&,
                                                FaceElementTransformations&, DenseMatrix&) {
    FEM_ABORT("BilinearFormIntegrator::AssembleFaceMatrix is not overloaded");
}

void BilinearFormIntegrator::AssembleFaceMatrix(const FiniteElement&, const FiniteElement&,
                                                const FiniteElement&, FaceElementTransformations&,
                                                DenseMatrix&) {
    FEM_ABORT("BilinearFormIntegrator::AssembleFaceMatrix is not overloaded");
}

// Applies the operator by building the full element matrix on every call and multiplying it by
// elfun, whose length must match the matrix width. An integrator with a cheaper direct action
// gains by overriding this.
void BilinearFormIntegrator::AssembleElementVector(const FiniteElement& el, ElementTransformation& Tr,
                                                   const Vector& elfun, Vector& elvect) {
    DenseMatrix elmat;
    AssembleElementMatrix(el, Tr, elmat);
    elvect.SetSize(elmat.Height());
    elmat.Mult(elfun, elvect);
}

// Stores one dense n x n block per element, back to back in element order. With n = 4 and ne = 3,
// ea holds 48 values and the block of element 2 starts at 32. An empty space leaves ea empty, even
// when add is true.
void BilinearFormIntegrator::AssembleEA(const FiniteElementSpace& fes, Vector& ea, const bool add) {
    const int ne = fes.GetNE();
    if (ne == 0) {
        ea.SetSize(0);
        return;
    }
    // The block size is that of the element matrices, which for vector integrators on a space of
    // vdim components is vdim times the element's dof count.
    Mesh* mesh = fes.GetMesh();
    IsoparametricTransformation T;
    DenseMatrix elmat;
    // Element 0 is assembled ahead of the loop because ea cannot be sized until n is known.
    mesh->GetElementTransformation(0, &T);
    AssembleElementMatrix(*fes.GetFE(0), T, elmat);
    const int n = elmat.Height();
    const int size = n * n * ne;
    // Existing values survive only if add is set and the size already matches; otherwise ea starts
    // from zero. The loop can therefore accumulate with += in both modes.
    if (!add || ea.Size() != size) {
        ea.SetSize(size);
        ea = 0.0;
    }
    for (int e = 0; e < ne; e++) {
        // For e = 0, elmat still holds the matrix computed above for sizing, so it is not
        // assembled twice.
        if (e > 0) {
            mesh->GetElementTransformation(e, &T);
            AssembleElementMatrix(*fes.GetFE(e), T, elmat);
        }
        // Blocks are located by a single n, so a space mixing element sizes cannot be stored this
        // way. The check also covers element 0, where it rejects a matrix that is not square.
        FEM_VERIFY(elmat.Height() == n && elmat.Width() == n,
                   "element assembly needs one element-matrix size; element "
                       << e << " gives " << elmat.Height() << " x " << elmat.Width() << ", expected " << n
                       << " x " << n);
        // The cast makes the offset product size_t arithmetic instead of int.
        double* out = ea.GetData() + static_cast<size_t>(n) * n * e;
        for (int i = 0; i < n; i++) {
            for (int j = 0; j < n; j++) {
                // Blocks are written row by row: entry (i, j) goes to i * n + j, so for n = 4
                // entry (1, 2) lands at 6.
                out[i * n + j] += elmat(i, j);
            }
        }
    }
}

void BilinearFormIntegrator::ComputeElementFlux(const FiniteElement&, ElementTransformation&, Vector&,
                                                const FiniteElement&, Vector&, bool, const IntegrationRule*) {
    FEM_ABORT("BilinearFormIntegrator::ComputeElementFlux is not overloaded");
}

// There is no return statement after the abort, so this relies on FEM_ABORT never coming back.
double BilinearFormIntegrator::ComputeFluxEnergy(const FiniteElement&, ElementTransformation&, Vector&,
                                                 Vector*) {
    FEM_ABORT("BilinearFormIntegrator::ComputeFluxEnergy is not overloaded");
}

// The four setup defaults share one flag, so pa_fallback_ does not record which of them ran, and
// nothing here clears it again.
void BilinearFormIntegrator::AssemblePA(const FiniteElementSpace&) {
    pa_fallback_ = true;
}
void BilinearFormIntegrator::AssemblePA(const FiniteElementSpace&, const FiniteElementSpace&) {
    pa_fallback_ = true;
}
void BilinearFormIntegrator::AssemblePAInteriorFaces(const FiniteElementSpace&) {
    pa_fallback_ = true;
}
void BilinearFormIntegrator::AssemblePABoundaryFaces(const FiniteElementSpace&) {
    pa_fallback_ = true;
}
// The default setup stores no data to apply, so calling this after it aborts rather than leaving
// the output silently unchanged.
void BilinearFormIntegrator::AddMultPA(const Vector&, Vector&) const {
    FEM_ABORT("BilinearFormIntegrator::AddMultPA is not overloaded");
}
void BilinearFormIntegrator::AddMultTransposePA(const Vector&, Vector&) const {
    FEM_ABORT("BilinearFormIntegrator::AddMultTransposePA is not overloaded");
}
void BilinearFormIntegrator::AssembleDiagonalPA(Vector&) {
    FEM_ABORT("BilinearFormIntegrator::AssembleDiagonalPA is not overloaded");
}
void BilinearFormIntegrator::AddMultPAFaceNormalDerivatives(const Vector&, const Vector&, Vector&,
                                                            Vector&) const {
    FEM_ABORT("BilinearFormIntegrator::AddMultPAFaceNormalDerivatives is not overloaded");
}
void BilinearFormIntegrator::AddMultTransposePAFaceNormalDerivatives(const Vector&, const Vector&, Vector&,
                                                                     Vector&) const {
    FEM_ABORT("BilinearFormIntegrator::AddMultTransposePAFaceNormalDerivatives is not overloaded");
}

void LinearFormIntegrator::AssembleRHSElementVect(const FiniteElement&, FaceElementTransformations&,
                                                  Vector&) {
    FEM_ABORT("LinearFormIntegrator::AssembleRHSElementVect is not overloaded");
}

// Shares its abort text with the one-element overload above.
void LinearFormIntegrator::AssembleRHSElementVect(const FiniteElement&, const FiniteElement&,
                                                  FaceElementTransformations&, Vector&) {
    FEM_ABORT("LinearFormIntegrator::AssembleRHSElementVect is not overloaded");
}

const IntegrationRule* LinearFormIntegrator::GetDefaultIntegrationRule(const FiniteElement&,
                                                                       const FiniteElement&,
                                                                       const ElementTransformation&) const {
    return nullptr;
}

// The default lookup expects a trial and a test element; a linear form has just one, so el is
// passed as both.
const IntegrationRule* LinearFormIntegrator::GetIntegrationRule(const FiniteElement& el,
                                                                const ElementTransformation& trans) const {
    if (IntRule) {
        return IntRule;
    }
    return GetDefaultIntegrationRule(el, el, trans);
}

} // namespace fem
