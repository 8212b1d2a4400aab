#pragma once
// The material of a perfectly matched layer: vacuum that damps outgoing waves. Its stretch profile,
// built from the layer's geometry when the model initialises, gives planar and curved directions. A
// planar direction (normal n) carries six auxiliary fields a (driven by E) and b (driven by H):
//   M da/dt = −(κ a, w) + ((v·∇)E, w) + upwind face terms,  likewise b from H,
// coupled back as E rows +(n × b) and H rows −(n × a), κ the decay rate and v the drive velocity. A
// curved direction adds the damping tensor D directly: dE/dt = … − D E, dH/dt = … − D H.
// A planar direction's auxiliary fields are kept only on its support: the layer elements where its depth
// is positive somewhere (PmlDirectionSupport); each of its six blocks holds those elements' dofs.
// The layer must reach the domain boundary, and its outer faces must all carry a PEC or PMC condition.
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/materials/TimeDomainMaxwellMaterialTrait.hpp"

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fem {
class Mesh;
class Operator;
class VectorCoefficient;
} // namespace fem

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

class PmlDirectionSupport;
class PmlStretchProfile;

class TimeDomainMaxwellPmlMaterial : public TimeDomainMaxwellMaterialTrait, public SerializableObject {
public:
    static constexpr std::string_view className = "TimeDomainMaxwellPmlMaterial";

    /// The data from which the operator's fused path builds one planar direction's kernels.
    struct FusedVolumeDirection {
        std::array<double, 3> normal;
        std::shared_ptr<fem::Coefficient> decayRate;
        std::shared_ptr<fem::VectorCoefficient> driveVelocity;
        int firstBlock;
        /// The elements the direction's auxiliary blocks cover, with their spaces.
        PmlDirectionSupport const* support;
    };

    /// A marker that is not a volume marker is refused.
    TimeDomainMaxwellPmlMaterial(std::string const& name, Marker const& marker);
    /// Reads "Name" and "Marker".
    explicit TimeDomainMaxwellPmlMaterial(Properties const& properties);
    ~TimeDomainMaxwellPmlMaterial() override;

    std::string_view getName() const override { return name.getName(); }
    Marker const& getMarker() const override { return marker; }
    fem::Array<int> const& getAttributes() const override { return marker.getAssociatedAttributes(); }

    /// Vacuum: ε0, μ0 and no conductivity.
    std::shared_ptr<fem::Coefficient const> getElectricPermittivity() const override;
    std::shared_ptr<fem::Coefficient const> getMagneticPermeability() const override;
    std::shared_ptr<fem::Coefficient const> getElectricConductivity() const override;

    /// Checks that the layer is an outer layer backed by conductors, builds the profile and the planar
    /// directions' supports and sets the damping scales; a failure leaves the material as it was.
    void initialize(TimeDomainMaxwellModel const& model) override;
    /// 6 per planar direction; 0 before initialize.
    int getAuxiliaryStateSize() const override;
    /// The support of the block's planar direction.
    std::vector<int> const* getAuxiliaryBlockElements(int block) const override;
    /// Views of the blocks on their direction's support component space.
    void bindAuxiliaryState(TimeDomainMaxwellModel const& model, fem::BlockVector& state, int first) override;
    /// The block path: every term as block forms.
    void attachForms(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                     TimeDomainMaxwellModel const& model) const override;
    /// The fused path: the curved directions' damping only (the operator applies the planar directions
    /// and their inverse masses on their supports).
    void attachFusedResidual(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                             TimeDomainMaxwellModel const& model) const;
    std::vector<FusedVolumeDirection> getFusedVolumeDirections() const;

    double getGradedDampingScale() const { return gradedDampingScale; }
    double getConstantDampingScale() const { return constantDampingScale; }
    int getFirstAuxiliaryBlock() const { return firstAuxiliaryBlock; }
    /// Null before initialize.
    PmlStretchProfile const* getProfile() const { return profile.get(); }
    /// One per planar direction, in direction order; empty before initialize.
    std::vector<std::unique_ptr<PmlDirectionSupport>> const& getSupports() const { return supports; }
    std::vector<fem::GridFunction> const& getAuxiliaryFields() const { return auxiliaryFields; }

    void load(Properties const&) override {}
    /// "ClassName", "Name" and "Marker".
    void save(Properties& properties) const override;

private:
    void deriveLayerStrength(PmlStretchProfile const& built);
    void attachFormsImpl(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                         TimeDomainMaxwellModel const& model, bool fused) const;
    void attachConformalEquations(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                                  int direction) const;
    void attachAuxiliaryEquations(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h, int direction,
                                  int electricFirst, int magneticFirst,
                                  std::shared_ptr<fem::Operator> const& inverseMass) const;
    void check() const;

    Name name;
    Marker marker;
    int firstAuxiliaryBlock = 0;
    std::vector<fem::GridFunction> auxiliaryFields;
    double gradedDampingScale = 0.0;
    double constantDampingScale = 0.0;
    std::unique_ptr<PmlStretchProfile> profile;
    /// The copy of the mesh the supports are cut from (it outlives them).
    std::unique_ptr<fem::Mesh> supportParent;
    std::vector<std::unique_ptr<PmlDirectionSupport>> supports;
};

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
