#pragma once
// The linear-elastic structural model: the static displacement u of elastic bodies,
//     −div σ(u) = 0,  σ = λ tr(ε) I + 2μ ε,  ε = ½(∇u + ∇uᵀ),
// with u = 0 on clamped boundaries and σ·n = t on loaded ones, on a three-component H1 space of the
// model's order over a three-dimensional mesh. Materials add the stiffness, conditions the loads and
// the fixed dofs; each solve assembles and solves the one linear system with AMG-preconditioned
// conjugate gradients (the AMG told the space, for its elasticity treatment) and reports the relative
// change of the displacement. "Displacement" and "Von Mises Stress" are published by name.
#include "Base/Traits/OutsideRegionDofs.hpp"
#include "Base/Traits/MaterialTraits.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Structural/StructuralTraits.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

class FeSpaceHOne;
class WeakFormManager;

namespace ostrel::Models::Structural {

class StructuralModel : public ModelTrait,
                        public SerializableObject,
                        public MarkerTrait,
                        public AddMaterialsTrait<StructuralMaterialTrait>,
                        public AddConditionsTrait<StructuralConditionTrait> {
public:
    static constexpr std::string_view className = "Structural.StructuralModel";
    /// The orders accepted for the displacement space.
    static constexpr int minimumOrder = 1;
    static constexpr int maximumOrder = 8;

    /// The marker names the computational domain; the order is that of the displacement space.
    StructuralModel(Marker const& marker, int order);
    /// Reads "Order", "Marker", "Materials" and "Conditions".
    explicit StructuralModel(Properties const& properties);
    ~StructuralModel() override;

    std::string_view getName() const override { return className; }
    std::string_view getModelName() const override { return "Structural"; }
    Marker const& getMarker() const override { return marker; }
    int getOrder() const { return order; }

    void load(Properties const&) override {}
    /// "ClassName", "Order", "Marker", "Materials", "Conditions" (each saving itself), the object number.
    void save(Properties& properties) const override;

    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;
    /// Refuses a mesh that is not three-dimensional.
    bool initialize(Domain const& domain) override;
    void registerForms(ModelManager const&, bool) override;
    /// Drops the registered forms, so that a second registerForms does not add them twice.
    void clearForms() override;
    /// One linear solve; returns ‖u_new − u_old‖ / ‖u_new‖ (0 for a zero displacement). A solve that
    /// does not converge is reported by the solver's policy ("'Structural Solver' solver failed to
    /// converge.").
    std::optional<double> solve() override;
    /// Space, displacement and forms follow the mesh; the next solve recomputes the displacement.
    void meshChange(MeshChangeEvent event, MeshChangeContext const& context) override;
    void describeState(ostrel::ModelState& state) override;
    /// Errors when the model has no material, or when no fixed-displacement condition selects a boundary
    /// of the mesh (the stiffness would be singular).
    Validation validate(ValidationContext const& context) const override;

    /// Empty before initialize. Shares ownership of the field and its space.
    std::shared_ptr<GfDisplacement const> getDisplacement() const { return displacement; }
    /// The model's weak-form manager; null before initialize.
    WeakFormManager* getWeakFormManager() const { return manager.get(); }

    /// How the last solve went: the conjugate-gradient iterations of its first attempt (the AMG treating
    /// the three components as one system) and whether that attempt failed and the scalar AMG solved.
    struct SolveRecord {
        std::int32_t iterations = 0;
        bool retried = false;
    };
    SolveRecord const& lastSolve() const { return solveRecord; }

private:
    Marker marker;
    int order = 1;
    Domain const* domain = nullptr; // not owned; the domain the model was initialised on
    std::unique_ptr<WeakFormManager> manager;
    std::shared_ptr<FeSpaceHOne> space;
    std::shared_ptr<GfDisplacement> displacement;
    /// The nodes of the mesh outside the model's region: held at their value by the solve.
    OutsideRegionDofs outsideRegion;
    SolveRecord solveRecord;
};

/// The field and the space it lives on, owned together: the returned pointer to the field keeps both.
template <class Field, class Space>
std::shared_ptr<Field> makeFieldOwningSpace(std::shared_ptr<Space> space) {
    struct Holder {
        explicit Holder(std::shared_ptr<Space> s) : space(std::move(s)), field(*space) {}
        std::shared_ptr<Space> space;
        Field field;
    };
    auto holder = std::make_shared<Holder>(std::move(space));
    return std::shared_ptr<Field>(holder, &holder->field);
}

} // namespace ostrel::Models::Structural
