#pragma once
// The hat function φ of a body: the continuous piecewise-linear field that is 1 at every mesh vertex of
// the body's cells and 0 at every other vertex. ∇φ vanishes inside the body and away from it, so
//
//     F = −∫ T ∇φ dV      (T the Maxwell stress, over the cells outside the body)
//
// reduces to the one layer of outside cells that touch the body: the virtual-work form of the force on
// the body. Across a matching interface (a sliding air gap) the body's side carries φ to the vertices
// it is paired with on the other side, so that the layer of cells there contributes too.
#include "Base/Types/RigidTransform.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Weakforms/GfVariable.hpp"

#include <memory>
#include <vector>

class FeSpaceHOne;
class Mesh;

class BodyHatFunction {
public:
    /// φ on the first-order nodal space of the whole mesh.
    class GfPotential : public GfVariable {
    public:
        using GfVariable::GfVariable;
        ~GfPotential() override;
    };

    /// Two boundaries that face each other: the second side, moved by the transform, lies on the first.
    struct MatchingInterface {
        Marker first;
        Marker second;
        ostrel::Types::RigidTransform transform;
    };

    class CffGrad {
    public:
        /// ∇φ at T's current integration point; bound to the hat function's field, which must outlive it.
        class CffEngine : public ostrel::FastGradientGridFunctionCoefficient {
        public:
            explicit CffEngine(fem::GridFunction const& potential)
                : ostrel::FastGradientGridFunctionCoefficient(&potential) {}
        };
    };

    /// φ = 1 on the vertices of the body's cells, carried once across each interface in the order
    /// given (a vertex paired with a vertex of value 1 gets 1). The body must be a volume marker
    /// ("MeshIteratorCell: Marker must be defined on volume elements.") that selects at least one cell
    /// of the mesh; a body that selects none is refused naming its attributes.
    BodyHatFunction(Marker const& body, Mesh const& mesh, std::vector<MatchingInterface> const& interfaces);
    virtual ~BodyHatFunction();
    BodyHatFunction(BodyHatFunction const&) = delete;
    BodyHatFunction& operator=(BodyHatFunction const&) = delete;

    /// A new engine of ∇φ at each call; it must not outlive this object.
    std::shared_ptr<CffGrad::CffEngine const> getGrad() const;
    fem::GridFunction const& getPotential() const { return potential->getGridFunction(); }
    fem::FiniteElementSpace const& getSpace() const;

private:
    std::shared_ptr<FeSpaceHOne> space;
    std::unique_ptr<GfPotential> potential;
};
