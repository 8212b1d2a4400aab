/*
 * Keeps a complex field as one real vector whose two halves are exposed as grid functions aliasing
 * that storage. Writing through either view changes the shared vector, so whatever resizes it must
 * call MakeViews again. The coefficient evaluates both parts separately and pairs them component
 * by component.
 */
#include "Fem/fem/complex_gridfunc.hpp"

#include "Fem/general/error.hpp"
#include "Fem/linalg/complex_vector.hpp"

namespace fem {

ComplexGridFunction::ComplexGridFunction(FiniteElementSpace* fes) : Vector(2 * fes->GetVSize()), fes_(fes) {
    Vector::operator=(0.0);
    MakeViews();
}

void ComplexGridFunction::MakeViews() {
    // The part objects keep their addresses (coefficients may point at them); only their views move.
    const int n = fes_->GetVSize();
    if (!re_) re_ = std::make_unique<GridFunction>();
    if (!im_) im_ = std::make_unique<GridFunction>();
    re_->MakeRef(fes_, GetData());
    // With n = 3, the real part covers entries 0 to 2 and the imaginary part 3 to 5.
    im_->MakeRef(fes_, GetData() + n);
}

ComplexGridFunction& ComplexGridFunction::operator=(const std::complex<double>& value) {
    *re_ = value.real();
    *im_ = value.imag();
    return *this;
}

ComplexGridFunction& ComplexGridFunction::operator=(double value) {
    *re_ = value;
    *im_ = 0.0;
    return *this;
}

void ComplexGridFunction::Update() {
    // Transfer each part through a temporary, then rebuild the contiguous storage and the views.
    GridFunction r(*re_), i(*im_);
    r.Update();
    i.Update();
    const int n = fes_->GetVSize();
    // Resizing can move the storage and leave re_ and im_ stale, so the loop reads only r and i.
    SetSize(2 * n);
    // A part whose size after the transfer is not n becomes all zeros.
    for (int k = 0; k < n; k++) {
        (*this)(k) = r.Size() == n ? r(k) : 0.0;
        (*this)(k + n) = i.Size() == n ? i(k) : 0.0;
    }
    MakeViews();
}

ComplexVectorGridFunctionCoefficient::ComplexVectorGridFunctionCoefficient(const ComplexGridFunction* gf)
    : ComplexVectorCoefficient(0), re_(&gf->real()), im_(&gf->imag()) {
    // The base is constructed before re_, hence its placeholder dimension 0 until here.
    vdim = re_.GetVDim();
}

void ComplexVectorGridFunctionCoefficient::Eval(ComplexVector& V, ElementTransformation& T,
                                                const IntegrationPoint& ip) {
    Vector vr, vi;
    re_.Eval(vr, T, ip);
    im_.Eval(vi, T, ip);
    V.SetSize(vr.Size());
    for (int c = 0; c < vr.Size(); c++)
        V[c] = std::complex<double>(vr(c), vi(c));
}

} // namespace fem
