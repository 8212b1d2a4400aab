// Surface currents injected on faces into the right-hand side of the DG Maxwell system. A surface-
// current model gives the electric and magnetic surface currents (J, M) at a face point for the
// normal of the side being assembled; the integrator turns them into the six-component upwind flux
//   E part: −½·J − (α/2Z)·n × M,   H part: −½·M + (αZ/2)·n × J
// and integrates it against each side's test functions (boundary faces: element 1; interior faces:
// both sides, each with its own normal and its own impedance).
#pragma once

#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/lininteg.hpp"

#include <array>
#include <memory>

namespace ostrel::Core::WeakForms {

using Vec3 = std::array<double, 3>;

struct SurfaceCurrents {
    Vec3 J{0.0, 0.0, 0.0};
    Vec3 M{0.0, 0.0, 0.0};
};

/// The currents on a face at Tr's current point, for the side whose outward unit normal is n.
class SurfaceCurrentModel {
public:
    virtual ~SurfaceCurrentModel() = default;
    virtual SurfaceCurrents eval(const Vec3& n, fem::FaceElementTransformations& Tr,
                                 const fem::IntegrationPoint& ip) const = 0;
};

/// The equivalent currents of a prescribed field pair: J = H × n, M = n × E.
class PrescribedFieldCurrent : public SurfaceCurrentModel {
public:
    PrescribedFieldCurrent(std::shared_ptr<fem::VectorCoefficient> e,
                           std::shared_ptr<fem::VectorCoefficient> h);
    SurfaceCurrents eval(const Vec3& n, fem::FaceElementTransformations& Tr,
                         const fem::IntegrationPoint& ip) const override;

private:
    std::shared_ptr<fem::VectorCoefficient> e_field, h_field;
};

/// The conduction current of a resistive sheet: J = Eₜ / R, M = 0. R must be positive and finite.
class ResistiveCurrent : public SurfaceCurrentModel {
public:
    ResistiveCurrent(std::shared_ptr<fem::VectorCoefficient> e, double impedance);
    SurfaceCurrents eval(const Vec3& n, fem::FaceElementTransformations& Tr,
                         const fem::IntegrationPoint& ip) const override;

private:
    std::shared_ptr<fem::VectorCoefficient> e_field;
    double sheet_conductance;
};

class DGMaxwellSurfaceSourceIntegrator : public fem::LinearFormIntegrator {
public:
    DGMaxwellSurfaceSourceIntegrator(std::shared_ptr<SurfaceCurrentModel> model,
                                     std::shared_ptr<fem::Coefficient> impedance, double alpha);

    /// Element vectors: nothing (elvect is left as it is).
    void AssembleRHSElementVect(const fem::FiniteElement& el, fem::ElementTransformation& Tr,
                                fem::Vector& elvect) override;
    /// Boundary faces: 6·nd entries, component-major.
    void AssembleRHSElementVect(const fem::FiniteElement& el, fem::FaceElementTransformations& Tr,
                                fem::Vector& elvect) override;
    /// Interior faces: side 0 then side 1, component-major.
    void AssembleRHSElementVect(const fem::FiniteElement& el1, const fem::FiniteElement& el2,
                                fem::FaceElementTransformations& Tr, fem::Vector& elvect) override;

    /// The flux of the currents for the side with outward normal n.
    static void emitFlux(const Vec3& n, const SurfaceCurrents& currents, double Z, double alpha,
                         double out[6]);

private:
    double impedanceAt(fem::ElementTransformation& T, const fem::IntegrationPoint& ip, int face) const;

    std::shared_ptr<SurfaceCurrentModel> current_model;
    std::shared_ptr<fem::Coefficient> impedance;
    double alpha;
};

} // namespace ostrel::Core::WeakForms
