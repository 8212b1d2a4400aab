/*
 * Turns an element-wise error estimate of the potential's flux into refinement marks, and raises
 * the element order where such marks point. markElements builds the estimator that the strategy
 * selects, lets a threshold refiner pick elements while the mesh stays as it is, and appends the
 * picks sorted by error. refineOrder takes marks of that kind, changes the space in place and then
 * updates what was built on it. The fraction goes through one range check, whether it comes from a
 * constructor, the setter or stored properties.
 */
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsMeshRefiner.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Fem/fem/estimators.hpp"
#include "Fem/mesh/mesh_operators.hpp"
#include "Models/Electromagnetics/Electrostatics/L2ZienkiewiczZhuEstimator.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<ElectrostaticsMeshRefiner>(ElectrostaticsMeshRefiner::className);
}

namespace {
double checkedFraction(double fraction) {
    // The negated form also refuses NaN, for which both comparisons are false; 0 and 1 themselves
    // pass.
    if (!(fraction >= 0.0 && fraction <= 1.0))
        throw std::runtime_error("Refinement fraction should be a positive number less than 1.");
    return fraction;
}
} // namespace

ElectrostaticsMeshRefiner::ElectrostaticsMeshRefiner(RefinementStrategy strategy_, double fraction_,
                                                     bool smoothRT_)
    : SerializableObject(className), strategy(strategy_), fraction(checkedFraction(fraction_)),
      smoothRT(smoothRT_) {}

void ElectrostaticsMeshRefiner::setRefinementFraction(double value) {
    fraction = checkedFraction(value);
}

ElectrostaticsMeshRefiner::ElectrostaticsMeshRefiner(Properties const& properties)
    : SerializableObject(className, properties) {
    properties.load(strategy, "RefinementStrategy");
    // Loaded into a local first, so that the member receives a checked value only: a stored 1.5
    // throws here and no object is made.
    double restored = 0.0;
    properties.load(restored, "RefinementFraction");
    fraction = checkedFraction(restored);
    properties.load(smoothRT, "SmoothRT");
}

ElectrostaticsMeshRefiner::~ElectrostaticsMeshRefiner() = default;

void ElectrostaticsMeshRefiner::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("RefinementStrategy", strategy);
    properties.save("RefinementFraction", fraction);
    properties.save("SmoothRT", smoothRT);
}

void ElectrostaticsMeshRefiner::markElements(fem::Array<fem::Refinement>& marks, fem::Mesh& mesh,
                                             fem::BilinearFormIntegrator& integrator,
                                             fem::GridFunction& solution, int order) const {
    // Leaves the caller's marks untouched. The switch below has no case for this strategy, so
    // without the early return it would end in the default branch and throw.
    if (strategy == RefinementStrategy::NoRefinement) return;
    int const dim = mesh.Dimension();
    int const sdim = mesh.SpaceDimension();
    FeSpaceLTwo fluxSpace(&mesh, order, sdim, dim, 0);

    // Declared before the estimator, as fluxSpace is, so both spaces are destroyed after it; the
    // estimator is handed references to them and is still used after the switch.
    std::unique_ptr<fem::FiniteElementSpace> smoothFluxSpace;
    std::unique_ptr<fem::ErrorEstimator> estimator;
    switch (strategy) {
    case RefinementStrategy::Kelly:
        estimator = std::make_unique<fem::KellyErrorEstimator>(integrator, solution, fluxSpace);
        break;
    case RefinementStrategy::LSZienkiewiczZhu:
        estimator = std::make_unique<fem::LSZienkiewiczZhuEstimator>(integrator, solution);
        break;
    case RefinementStrategy::L2ZienkiewiczZhu:
        // For order 2 in 3-D with smoothRT set, the recovered flux lives in an H(div) space built
        // with order 1; with smoothRT off it lives in an H1 space of order 2. A 1-D mesh takes H1
        // whatever the flag says.
        if (dim > 1 && smoothRT)
            smoothFluxSpace = std::make_unique<FeSpaceHDiv>(&mesh, order - 1, sdim, 1, 0);
        else
            smoothFluxSpace = std::make_unique<FeSpaceHOne>(&mesh, order, dim, dim, 1, 0);
        estimator = std::make_unique<ostrel::Refinement::L2ZienkiewiczZhuEstimator>(
            integrator, solution, fluxSpace, *smoothFluxSpace);
        break;
    default:
        throw std::runtime_error("Unknown error estimator type");
    }

    fem::ThresholdRefiner refiner(*estimator);
    // With fraction 0.8 and a largest local error of 0.5 the threshold is 0.4: an element at 0.45
    // is marked, one at exactly 0.4 is not.
    refiner.SetTotalErrorFraction(fraction);
    // The library's marking starts its array afresh; the caller's array may already hold the marks of
    // other models, so this model's marks are collected apart and appended.
    fem::Array<fem::Refinement> own;
    refiner.MarkWithoutRefining(mesh, own);

    // Largest error first, so that a cap on the number of refined cells keeps the worst ones.
    fem::Vector const& errors = estimator->GetLocalErrors();
    std::vector<fem::Refinement> ordered(own.begin(), own.end());
    // Errors are looked up by element index, not by position in the list: marks for elements 3 and
    // 7 with errors 0.2 and 0.5 come out as 7, 3. Being stable, the sort leaves equal errors in
    // the refiner's order.
    std::stable_sort(ordered.begin(), ordered.end(), [&](fem::Refinement const& a, fem::Refinement const& b) {
        return errors(a.index) > errors(b.index);
    });
    for (fem::Refinement const& mark : ordered)
        marks.Append(mark);
}

void ElectrostaticsMeshRefiner::refineOrder(fem::Array<fem::Refinement> const& marks,
                                            fem::FiniteElementSpace& space, GfVariable& variable,
                                            WeakFormManager& manager) const {
    fem::Array<fem::pRefinement> entries;
    for (int i = 0; i < marks.Size(); ++i)
        entries.Append(fem::pRefinement(marks[i].index, 1));
    // The space has to change first, since the variable and the forms below follow it. Passing
    // true asks for the transfer from the old space to the new one.
    space.PRefineAndUpdate(entries, true);
    variable.Update();
    manager.getField(0).update();
}
