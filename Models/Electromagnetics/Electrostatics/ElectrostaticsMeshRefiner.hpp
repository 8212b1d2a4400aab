#pragma once
// The adaptive-refinement settings of the electrostatics model and the two steps that use them:
// marking the elements whose estimated error is large (one of three a-posteriori estimators on the
// flux of the potential), and raising the polynomial order of marked elements.
//
// Marking rule: with η_K the estimator's local errors, element K is marked when
//     η_K > fraction · max_K' η_K'      (strictly: fraction 1 marks nothing).
#include "Core/Serialization/SerializableObject.hpp"
#include "Core/Serialization/SerializationTrait.hpp"
#include "Fem/general/array.hpp"
#include "Fem/mesh/mesh.hpp"

#include <cstdint>
#include <string_view>

namespace fem {
class BilinearFormIntegrator;
class FiniteElementSpace;
class GridFunction;
} // namespace fem
class GfVariable;
class Properties;
class WeakFormManager;

class ElectrostaticsMeshRefiner : public SerializableObject, public SerializationTrait {
public:
    static constexpr std::string_view className = "electromagnetics.electrostatics.ElectrostaticsMeshRefiner";

    /// Which estimator marks the elements.
    enum class RefinementStrategy : std::uint8_t {
        NoRefinement = 0,     ///< nothing is marked
        L2ZienkiewiczZhu = 1, ///< flux recovered by a global L2 projection onto a smooth space
        LSZienkiewiczZhu = 2, ///< flux recovered by local least-squares fits over face patches
        Kelly = 3             ///< jumps of the normal flux across faces
    };

    /// Throws std::runtime_error "Refinement fraction should be a positive number less than 1." when
    /// the fraction is outside [0, 1] (or not a number).
    ElectrostaticsMeshRefiner(RefinementStrategy strategy, double fraction, bool smoothRT);
    /// Reads "RefinementStrategy" (by name), "RefinementFraction" and "SmoothRT".
    explicit ElectrostaticsMeshRefiner(Properties const& properties);
    ~ElectrostaticsMeshRefiner() override;

    /// Restoring is done by the Properties constructor.
    void load(Properties const&) override {}
    /// Writes "ClassName" and the three keys the Properties constructor reads.
    void save(Properties& properties) const override;

    RefinementStrategy getRefinementStrategy() const { return strategy; }
    double getRefinementFraction() const { return fraction; }
    bool getSmoothRT() const { return smoothRT; }
    void setRefinementStrategy(RefinementStrategy value) { strategy = value; }
    /// Refused as the constructor refuses (outside [0, 1] or not a number); the Properties constructor
    /// checks the restored fraction the same way.
    void setRefinementFraction(double value);
    void setSmoothRT(bool value) { smoothRT = value; }

    /// Appends to `marks` the elements of `mesh` the rule above marks, largest error first. The
    /// integrator supplies the element fluxes (a diffusion integrator whose coefficient is the
    /// permittivity); `order` is the potential's order. The mesh is not changed.
    void markElements(fem::Array<fem::Refinement>& marks, fem::Mesh& mesh,
                      fem::BilinearFormIntegrator& integrator, fem::GridFunction& solution, int order) const;
    /// Raises the order of every marked element by one, then brings the variable and the forms of the
    /// manager's first field onto the updated space.
    void refineOrder(fem::Array<fem::Refinement> const& marks, fem::FiniteElementSpace& space,
                     GfVariable& variable, WeakFormManager& manager) const;

private:
    RefinementStrategy strategy = RefinementStrategy::L2ZienkiewiczZhu;
    double fraction = 0.8;
    bool smoothRT = true;
};
