#pragma once
// Perfect electric and magnetic conductors as corrections of the operator's face coupling. On the
// conductor's faces the upwind face terms (those of the absorbing flux, with the model's admittance and
// impedance) are added with face-coupling overrides whose weights turn the interior flux (1, −1) into
// that of a mirror state: tangential E reversed for an electric conductor, tangential H reversed for a
// magnetic one. Outer faces get own-side weight 1 + self (none when that is 0); interior faces (sheets)
// get the delta itself, so each side sees the conductor alone.
#include "Core/Mesh/Marker.hpp"
#include "Core/Weakforms/DGMaxwellCommon.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/FieldBlock.hpp"

#include <memory>

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

class TimeDomainMaxwellModel;

class PerfectConductorFluxes {
public:
    struct CouplingDelta {
        double electricSelf, electricNeighbour, magneticSelf, magneticNeighbour;
    };
    using FaceSet = ostrel::Core::WeakForms::dgmaxwell::FaceSet;

    static void attachFlux(CouplingDelta const& delta, Marker const& marker, BlockWeakFormManager& manager,
                           FieldBlock e, FieldBlock h, TimeDomainMaxwellModel const& model);
    static void attachFlux(CouplingDelta const& delta, std::shared_ptr<FaceSet const> interiorFaces,
                           std::shared_ptr<FaceSet const> boundaryFaces, BlockWeakFormManager& manager,
                           FieldBlock e, FieldBlock h, TimeDomainMaxwellModel const& model);
};

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
