#pragma once
// The two ways a physics model takes part in adaptive refinement, as the refinement model drives it:
// by marking the cells whose error it judges too large (h-refinement), and by raising the polynomial
// order of the cells it chooses (p-refinement).
#include "Fem/general/array.hpp"
#include "Fem/mesh/mesh.hpp"

/// A model that marks cells for mesh refinement.
class RefinementTrait {
public:
    virtual ~RefinementTrait() = default;
    /// Appends isotropic refinements of the local cells this model wants refined, best first (a cap
    /// keeps the first ones). The array is shared by all models in turn: earlier marks stay, and a
    /// cell may be marked more than once.
    virtual void meshRefinement(fem::Array<fem::Refinement>& marks) const = 0;
};

/// A model that raises the polynomial order of cells it chooses.
class OrderRefinementTrait {
public:
    virtual ~OrderRefinementTrait() = default;
    /// Raises the order of the chosen cells and rebuilds whatever depends on it.
    virtual void orderRefinement() const = 0;
};
