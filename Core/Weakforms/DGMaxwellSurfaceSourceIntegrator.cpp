/*
 * Integrates surface currents on faces into the local right-hand side of the DG Maxwell system. At
 * each quadrature point a SurfaceCurrentModel returns J and M for a given outward normal, emitFlux
 * turns them into six flux components using the value from impedanceAt, and the face overloads of
 * AssembleRHSElementVect weight these with the shape functions. The two current models differ in
 * how J and M react to the sign of the normal, so an interior face asks the model once per side.
 */
#include "Core/Weakforms/DGMaxwellSurfaceSourceIntegrator.hpp"

#include "Core/Weakforms/DGMaxwellCommon.hpp"
#include "Fem/general/error.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ostrel::Core::WeakForms {

namespace {

constexpr const char* kSource = "DGMaxwellSurfaceSourceIntegrator";

Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Evaluates a three-component field at ip. The length is checked after Eval and before v is
// indexed, so a coefficient of another dimension stops with the names in who and what.
Vec3 evalVector(fem::VectorCoefficient& c, fem::ElementTransformation& T, const fem::IntegrationPoint& ip,
                const char* who, const char* what) {
    fem::Vector v(3);
    c.Eval(v, T, ip);
    FEM_VERIFY(v.Size() == 3, who << ": the " << what << " has " << v.Size() << " components, expected 3");
    for (int k = 0; k < 3; k++)
        dgmaxwell::CheckFinite(v(k), who, what, "face", T.ElementNo);
    return {v(0), v(1), v(2)};
}

} // namespace

PrescribedFieldCurrent::PrescribedFieldCurrent(std::shared_ptr<fem::VectorCoefficient> e,
                                               std::shared_ptr<fem::VectorCoefficient> h)
    : e_field(std::move(e)), h_field(std::move(h)) {
    if (!e_field || !h_field) FEM_ABORT("PrescribedFieldCurrent: both fields must be given.");
}

SurfaceCurrents PrescribedFieldCurrent::eval(const Vec3& n, fem::FaceElementTransformations& Tr,
                                             const fem::IntegrationPoint& ip) const {
    const Vec3 E = evalVector(*e_field, Tr, ip, "PrescribedFieldCurrent", "electric field");
    const Vec3 H = evalVector(*h_field, Tr, ip, "PrescribedFieldCurrent", "magnetic field");
    // Both products change sign with n, so the two sides of an interior face get opposite J and M,
    // while n × J and n × M stay the same.
    return {cross(H, n), cross(n, E)};
}

ResistiveCurrent::ResistiveCurrent(std::shared_ptr<fem::VectorCoefficient> e, double R)
    : e_field(std::move(e)), sheet_conductance(0.0) {
    if (!e_field) FEM_ABORT("ResistiveCurrent: the electric field must be given.");
    if (!(std::isfinite(R) && R > 0.0))
        FEM_ABORT("ResistiveCurrent: the sheet impedance is " << R << "; expected a positive finite value.");
    sheet_conductance = 1.0 / R;
}

SurfaceCurrents ResistiveCurrent::eval(const Vec3& n, fem::FaceElementTransformations& Tr,
                                       const fem::IntegrationPoint& ip) const {
    const Vec3 E = evalVector(*e_field, Tr, ip, "ResistiveCurrent", "electric field");
    // s is the normal part of E, which is taken out below; M keeps its zero default. With n = (0,
    // 0, 1), E = (3, 0, 4) and R = 100, s is 4 and J is (0.03, 0, 0).
    const double s = n[2] * E[2] + (n[0] * E[0] + n[1] * E[1]);
    SurfaceCurrents c;
    for (int k = 0; k < 3; k++)
        c.J[k] = sheet_conductance * (E[k] - s * n[k]);
    return c;
}

DGMaxwellSurfaceSourceIntegrator::DGMaxwellSurfaceSourceIntegrator(std::shared_ptr<SurfaceCurrentModel> model,
                                                                   std::shared_ptr<fem::Coefficient> Z,
                                                                   double a)
    : current_model(std::move(model)), impedance(std::move(Z)), alpha(a) {
    if (!current_model || !impedance)
        FEM_ABORT(kSource << ": the current model and the impedance must be given.");
    dgmaxwell::CheckFinite(alpha, kSource, "upwind weight", "the integrator", 0);
}

// The weight a scales only the cross-product terms, so a = 0 leaves -J/2 and -M/2. For n = (0, 0,
// 1), J = (1, 0, 0), M = 0, Z = 2 and a = 1, n × J is (0, 1, 0), which gives out[0] = -0.5 and
// out[4] = 1.
void DGMaxwellSurfaceSourceIntegrator::emitFlux(const Vec3& n, const SurfaceCurrents& c, double Z, double a,
                                                double out[6]) {
    const double h = a * 0.5;
    const Vec3 nM = cross(n, c.M), nJ = cross(n, c.J);
    for (int k = 0; k < 3; k++) {
        out[k] = std::fma(-0.5, c.J[k], -((1.0 / Z) * h) * nM[k]);
        out[3 + k] = std::fma(-0.5, c.M[k], (Z * h) * nJ[k]);
    }
}

double DGMaxwellSurfaceSourceIntegrator::impedanceAt(fem::ElementTransformation& T,
                                                     const fem::IntegrationPoint& ip, int face) const {
    const double Z = impedance->Eval(T, ip);
    // emitFlux divides by Z, so zero is refused here along with negative and non-finite values.
    if (!(std::isfinite(Z) && Z > 0.0))
        FEM_ABORT(kSource << ": the impedance is " << Z << " at a quadrature point of face " << face
                          << "; expected a positive finite value.");
    return Z;
}

void DGMaxwellSurfaceSourceIntegrator::AssembleRHSElementVect(const fem::FiniteElement&,
                                                              fem::ElementTransformation&, fem::Vector&) {}

void DGMaxwellSurfaceSourceIntegrator::AssembleRHSElementVect(const fem::FiniteElement& el,
                                                              fem::FaceElementTransformations& Tr,
                                                              fem::Vector& elvect) {
    const int nd = el.GetDof();
    elvect.SetSize(6 * nd);
    // The quadrature loop only adds, so the vector has to start from zero.
    elvect = 0.0;
    const int face = dgmaxwell::FaceNumber(Tr);
    FEM_VERIFY(Tr.Elem1 != nullptr,
               kSource << ": face " << face << " comes without its element transformation");
    int order = Tr.Elem1->OrderW() + 2 * el.GetOrder();
    if (el.Space() == fem::FunctionSpace::Pk) order++;
    const fem::IntegrationRule& ir = IntRule ? *IntRule : fem::IntRules.Get(Tr.GetGeometryType(), order);
    fem::Vector shape(nd);
    for (int p = 0; p < ir.GetNPoints(); p++) {
        const fem::IntegrationPoint& ip = ir.IntPoint(p);
        // Moves the face and its element to this point; the shapes, normal, impedance and weight
        // below depend on it.
        Tr.SetAllIntPoints(&ip);
        el.CalcShape(Tr.GetElement1IntPoint(), shape);
        Vec3 n;
        dgmaxwell::UnitNormal(Tr, n.data());
        const double Z = impedanceAt(*Tr.Elem1, Tr.GetElement1IntPoint(), face);
        double out[6];
        emitFlux(n, current_model->eval(n, Tr, ip), Z, alpha, out);
        const double a = ip.weight * Tr.Weight();
        // Component c fills entries c * nd to c * nd + nd - 1: with nd = 4, shape 1 of component 2
        // lands in entry 9.
        for (int c = 0; c < 6; c++)
            for (int k = 0; k < nd; k++)
                elvect(c * nd + k) += (a * out[c]) * shape(k);
    }
}

void DGMaxwellSurfaceSourceIntegrator::AssembleRHSElementVect(const fem::FiniteElement& el1,
                                                              const fem::FiniteElement& el2,
                                                              fem::FaceElementTransformations& Tr,
                                                              fem::Vector& elvect) {
    // A face without a second element goes to the boundary overload, so el2 and Elem2 are not
    // touched for it.
    if (Tr.Elem2No < 0) return AssembleRHSElementVect(el1, Tr, elvect);
    const int nd0 = el1.GetDof(), nd1 = el2.GetDof();
    elvect.SetSize(6 * (nd0 + nd1));
    elvect = 0.0;
    const int face = dgmaxwell::FaceNumber(Tr);
    FEM_VERIFY(Tr.Elem1 != nullptr && Tr.Elem2 != nullptr,
               kSource << ": face " << face << " comes without its element transformations");
    int order = Tr.Elem1->OrderW() + 2 * std::max(el1.GetOrder(), el2.GetOrder());
    if (el1.Space() == fem::FunctionSpace::Pk) order++;
    const fem::IntegrationRule& ir = IntRule ? *IntRule : fem::IntRules.Get(Tr.GetGeometryType(), order);
    fem::Vector shape1(nd0), shape2(nd1);
    for (int p = 0; p < ir.GetNPoints(); p++) {
        const fem::IntegrationPoint& ip = ir.IntPoint(p);
        Tr.SetAllIntPoints(&ip);
        el1.CalcShape(Tr.GetElement1IntPoint(), shape1);
        el2.CalcShape(Tr.GetElement2IntPoint(), shape2);
        Vec3 n;
        dgmaxwell::UnitNormal(Tr, n.data());
        const Vec3 m{-n[0], -n[1], -n[2]};
        // Each side with the impedance of its own element (the face may lie on a material interface).
        const double Z0 = impedanceAt(*Tr.Elem1, Tr.GetElement1IntPoint(), face);
        const double Z1 = impedanceAt(*Tr.Elem2, Tr.GetElement2IntPoint(), face);
        double out0[6], out1[6];
        emitFlux(n, current_model->eval(n, Tr, ip), Z0, alpha, out0);
        // The model is called again with m because its currents may depend on the normal:
        // PrescribedFieldCurrent negates both, ResistiveCurrent returns the same J.
        emitFlux(m, current_model->eval(m, Tr, ip), Z1, alpha, out1);
        const double a = ip.weight * Tr.Weight();
        for (int c = 0; c < 6; c++) {
            for (int k = 0; k < nd0; k++)
                elvect(c * nd0 + k) += (a * out0[c]) * shape1(k);
            // Side 1 starts after the 6 * nd0 entries of side 0: with nd0 = 4, nd1 = 8, c = 1 and
            // k = 2 the entry is 34.
            for (int k = 0; k < nd1; k++)
                elvect(6 * nd0 + c * nd1 + k) += (a * out1[c]) * shape2(k);
        }
    }
}

} // namespace ostrel::Core::WeakForms
