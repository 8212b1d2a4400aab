// The absorbing-boundary face terms and the perfect-conductor couplings of the block path.
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshUtilities.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/FaceForms.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/PerfectConductorFluxes.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/TimeDomainMaxwellConditionTrait.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/fields/MaxwellCoefficientFunctions.hpp"

#include <stdexcept>

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

namespace dgm = ostrel::Core::WeakForms::dgmaxwell;

// Adds two face groups to the manager, one that updates e from h with curl sign -1 and the
// admittance as penalty, and one that updates h from e with sign +1 and the impedance. Neither
// group carries a coupling override.
void AbsorbingBoundaryTrait::attachAbsorbingFlux(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                                                 Marker const& marker,
                                                 AbsorbingCoefficients const& coefficients) {
    // Both are tested before the first group is added, so a throw leaves the manager unchanged
    // instead of holding only the e half.
    if (!coefficients.first || !coefficients.second)
        throw std::invalid_argument(
            "AbsorbingBoundaryTrait::attachAbsorbingFlux: the admittance and the impedance "
            "of an absorbing face must both be given.");
    addFaceGroup(manager, e, h, -1.0, marker, coefficients.first, nullptr);
    addFaceGroup(manager, h, e, +1.0, marker, coefficients.second, nullptr);
}

namespace {

// Returns a reference to the mesh held by the marker's domain, not a copy. The marker must already
// be bound to a domain with a mesh.
fem::Mesh const& meshOf(Marker const& marker) {
    Domain* domain = marker.getDomain();
    if (!domain || !domain->getMesh() || !domain->getMesh()->getParMesh())
        throw std::runtime_error("PerfectConductorFluxes: the marker's domain holds no mesh.");
    return *domain->getMesh()->getParMesh();
}

// A null override means that field gets no group at all, so the caller can switch the electric and
// magnetic halves off independently.
void attach_coupling(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h, Marker const& marker,
                     TimeDomainMaxwellModel const& model, CouplingOverride const& electric,
                     CouplingOverride const& magnetic) {
    if (electric)
        addFaceGroup(manager, e, h, -1.0, marker, std::make_shared<CffAdmittance::CffEngine const>(model),
                     electric);
    if (magnetic)
        addFaceGroup(manager, h, e, +1.0, marker, std::make_shared<CffImpedance::CffEngine const>(model),
                     magnetic);
}

CouplingOverride makeOverride(double self, double neighbour,
                              std::shared_ptr<PerfectConductorFluxes::FaceSet const> faces) {
    return std::make_shared<dgm::FaceCouplingOverride const>(
        dgm::FaceCouplingOverride{self, neighbour, std::move(faces)});
}

} // namespace

// The marker only selects faces here: it is split into interior and boundary sets, and the
// overload below adds the forms on markers of its own.
void PerfectConductorFluxes::attachFlux(CouplingDelta const& delta, Marker const& marker,
                                        BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                                        TimeDomainMaxwellModel const& model) {
    auto [interior, boundary] = ostrel::split_boundary_faces(meshOf(marker), marker);
    attachFlux(delta, std::make_shared<FaceSet const>(std::move(interior)),
               std::make_shared<FaceSet const>(std::move(boundary)), manager, e, h, model);
}

// Either set may be null or empty and is then skipped. The electric and magnetic overrides share
// ownership of the same face set.
void PerfectConductorFluxes::attachFlux(CouplingDelta const& delta,
                                        std::shared_ptr<FaceSet const> interiorFaces,
                                        std::shared_ptr<FaceSet const> boundaryFaces,
                                        BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                                        TimeDomainMaxwellModel const& model) {
    // Interior faces take the self and neighbour deltas unchanged. The forms go on the model's own
    // marker, and the override carries the face set.
    if (interiorFaces && !interiorFaces->empty())
        attach_coupling(manager, e, h, model.getMarker(), model,
                        makeOverride(delta.electricSelf, delta.electricNeighbour, interiorFaces),
                        makeOverride(delta.magneticSelf, delta.magneticNeighbour, interiorFaces));
    if (boundaryFaces && !boundaryFaces->empty()) {
        // Boundary faces use the full weight 1 + self and ignore the neighbour deltas. With
        // electricSelf = 1, wE = 2 and the override is (2, -2); with electricSelf = -1, wE is
        // exactly 0 and the electric group is left out.
        double const wE = 1.0 + delta.electricSelf, wH = 1.0 + delta.magneticSelf;
        attach_coupling(manager, e, h, Marker(Where::Boundary, true), model,
                        wE != 0.0 ? makeOverride(wE, -wE, boundaryFaces) : nullptr,
                        wH != 0.0 ? makeOverride(wH, -wH, boundaryFaces) : nullptr);
    }
}

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
