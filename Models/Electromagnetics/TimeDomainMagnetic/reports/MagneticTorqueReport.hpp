#pragma once
// The magnetic torque about the origin on a body of the transient magnetic model:
//
//     τ = ∫ x × f dV = −∫ x × (T ∇φ) dV   over the cells outside the body,
//
// with the force density and hat function of MagneticForceReport. Unlike the force report, the hat
// function is carried across the model's matching interfaces, so a rotor behind a sliding air gap gets
// the layer of cells on both sides. Saved as "ClassName", "Name", "Marker".
#include "Models/Electromagnetics/TimeDomainMagnetic/reports/MagneticForceReport.hpp"

class MagneticTorqueReport : public ReportTrait, public SerializableObject {
public:
    using StressFactory = MagneticForceReport::StressFactory;

    MagneticTorqueReport(std::string name, Marker const& marker);
    /// Reads "Marker", then "Name".
    explicit MagneticTorqueReport(Properties const& properties);
    ~MagneticTorqueReport() override;

    std::string_view getName() const override { return name; }
    Marker const& getMarker() const { return marker; }
    /// (τx, τy, τz) about (0, 0, 0) from the first transient magnetic model of the simulation, its
    /// matching interfaces collected afresh; quadrature order 2 × the model's order + 1 above the
    /// cells' weight order.
    Value evaluate() const override;
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    static Value integrate(Mesh const& mesh, Marker const& body,
                           std::vector<BodyHatFunction::MatchingInterface> const& interfaces,
                           StressFactory const& makeStress, int orderIncrement);

private:
    Marker marker;
    std::string name;
};
