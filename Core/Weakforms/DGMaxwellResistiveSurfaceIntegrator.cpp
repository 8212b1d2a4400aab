/*
 * Builds the local matrix of a thin resistive sheet on one face by quadrature. At each point the
 * unit normal and the impedance go into sensitivity, which gives a 6 x 3 block of coefficients,
 * and scatterSide multiplies that block by products of shape functions and adds it to elmat. An
 * interior face repeats this for its second element with the reversed normal, so elmat ends up
 * block diagonal by side.
 */
#include "Core/Weakforms/DGMaxwellResistiveSurfaceIntegrator.hpp"

#include "Core/Weakforms/DGMaxwellCommon.hpp"
#include "Fem/general/error.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ostrel::Core::WeakForms {

namespace {

constexpr const char* kSheetR = "DGMaxwellResistiveSurfaceIntegrator";

// The sheet coefficients of the side with outward normal n: S[i][k] (rows: E then H; columns: E).
void sensitivity(const double n[3], double Z, double sigma, double c, double S[6][3]) {
    // I - n nᵀ removes the normal part of E. With n = (0, 0, 1) and sigma = 0.01 the diagonal
    // becomes -0.005, -0.005, 0.
    for (int i = 0; i < 3; i++)
        for (int k = 0; k < 3; k++)
            S[i][k] = -(sigma / 2.0) * ((i == k ? 1.0 : 0.0) - n[i] * n[k]);
    // C applied to E gives n × E, which already drops the normal part of E, so no projection is
    // needed here.
    const double C[3][3] = {{0.0, -n[2], n[1]}, {n[2], 0.0, -n[0]}, {-n[1], n[0], 0.0}};
    for (int i = 0; i < 3; i++)
        for (int k = 0; k < 3; k++)
            S[3 + i][k] = (Z * sigma * c / 2.0) * C[i][k];
}

// Dofs are component-major from offset; k stops at 3, so the H columns stay zero.
void scatterSide(const fem::Vector& shape, double x, const double S[6][3], int offset, int nd,
                 fem::DenseMatrix& elmat) {
    for (int i = 0; i < 6; i++)
        for (int k = 0; k < 3; k++) {
            const double v = x * S[i][k];
            // A normal along an axis leaves few terms: n = (0, 0, 1) keeps 4 of the 18
            // coefficients, and the others skip the nd x nd loop.
            if (v == 0.0 || nd == 0) continue;
            for (int b = 0; b < nd; b++)
                for (int a = 0; a < nd; a++)
                    elmat(offset + nd * i + a, offset + nd * k + b) += v * shape(a) * shape(b);
        }
}

} // namespace

DGMaxwellResistiveSurfaceIntegrator::DGMaxwellResistiveSurfaceIntegrator(std::shared_ptr<fem::Coefficient> Z,
                                                                         double R, double c)
    : impedance_(std::move(Z)), sheet_conductance_(0.0), scale_(c) {
    if (!impedance_) FEM_ABORT(kSheetR << ": the impedance must be given.");
    if (!(std::isfinite(R) && R > 0.0))
        FEM_ABORT(kSheetR << ": the sheet resistance is " << R << "; expected a positive finite value.");
    dgmaxwell::CheckFinite(c, kSheetR, "scale", "the integrator", 0);
    sheet_conductance_ = 1.0 / R;
}

void DGMaxwellResistiveSurfaceIntegrator::AssembleFaceMatrix(const fem::FiniteElement& el1,
                                                             const fem::FiniteElement& el2,
                                                             fem::FaceElementTransformations& Trans,
                                                             fem::DenseMatrix& elmat) {
    const bool two = Trans.Elem2No >= 0;
    const int nd1 = el1.GetDof(), nd2 = two ? el2.GetDof() : 0;
    elmat.SetSize(6 * (nd1 + nd2), 6 * (nd1 + nd2));
    elmat = 0.0;
    const int face = dgmaxwell::FaceNumber(Trans);
    FEM_VERIFY(Trans.Elem1 != nullptr && (!two || Trans.Elem2 != nullptr),
               kSheetR << ": face " << face << " comes without its element transformations");
    // The integrand holds a product of two shape functions, hence twice the degree, plus the order
    // of the geometric weight.
    int order = Trans.Elem1->OrderW() + 2 * (two ? std::max(el1.GetOrder(), el2.GetOrder()) : el1.GetOrder());
    if (el1.Space() == fem::FunctionSpace::Pk) order++;
    const fem::IntegrationRule& ir = IntRule ? *IntRule : fem::IntRules.Get(Trans.GetGeometryType(), order);
    fem::Vector shape1(nd1), shape2(nd2);
    double S[6][3];
    for (int p = 0; p < ir.GetNPoints(); p++) {
        const fem::IntegrationPoint& ip = ir.IntPoint(p);
        Trans.SetAllIntPoints(&ip);
        double n[3];
        dgmaxwell::UnitNormal(Trans, n);
        const double Z = impedance_->Eval(*Trans.Elem1, Trans.GetElement1IntPoint());
        if (!(std::isfinite(Z) && Z > 0.0))
            FEM_ABORT(kSheetR << ": the impedance is " << Z << " at a quadrature point of face " << face
                              << "; expected a positive finite value.");
        const double x = ip.weight * Trans.Weight();
        el1.CalcShape(Trans.GetElement1IntPoint(), shape1);
        sensitivity(n, Z, sheet_conductance_, scale_, S);
        scatterSide(shape1, x, S, 0, nd1, elmat);
        if (two) {
            // Reversing the normal flips only the H rows; the E rows are quadratic in n and stay
            // the same.
            const double m[3] = {-n[0], -n[1], -n[2]};
            el2.CalcShape(Trans.GetElement2IntPoint(), shape2);
            sensitivity(m, Z, sheet_conductance_, scale_, S);
            scatterSide(shape2, x, S, 6 * nd1, nd2, elmat);
        }
    }
}

} // namespace ostrel::Core::WeakForms
