#pragma once
// Finite-element spaces that own their collection: continuous H1, Nedelec H(curl), Raviart-Thomas
// H(div), discontinuous L2 on Gauss-Legendre points and the discontinuous Galerkin space on
// Gauss-Lobatto points. Each is a fem::FiniteElementSpace and adds no operation of its own. The
// collection is held by a base that is built before the space and destroyed after it, so the space
// never outlives the collection it uses.
#include "Core/Common/NonCopyableTrait.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"

#include <memory>

namespace detail {
/// Owns a space's collection; a base placed before the space.
template <class Collection>
struct OwnedCollection {
    explicit OwnedCollection(std::unique_ptr<Collection> c) : collection(std::move(c)) {}
    std::unique_ptr<Collection> collection;
};
} // namespace detail

/// Continuous H1 space; basis 0 Gauss-Legendre, 1 Gauss-Lobatto.
class FeSpaceHOne : private detail::OwnedCollection<fem::FiniteElementCollection>,
                    public fem::FiniteElementSpace,
                    public NonCopyableTrait {
public:
    FeSpaceHOne(fem::Mesh* mesh, int order, int dim, int vdim, int basisType, int ordering);
    ~FeSpaceHOne() override;
};

/// Nedelec H(curl) space (closed Gauss-Lobatto, open Gauss-Legendre points).
class FeSpaceHCurl : private detail::OwnedCollection<fem::FiniteElementCollection>,
                     public fem::FiniteElementSpace,
                     public NonCopyableTrait {
public:
    FeSpaceHCurl(fem::Mesh* mesh, int order, int dim, int vdim, int ordering);
    ~FeSpaceHCurl() override;
};

/// Raviart-Thomas H(div) space (closed Gauss-Lobatto, open Gauss-Legendre points).
class FeSpaceHDiv : private detail::OwnedCollection<fem::FiniteElementCollection>,
                    public fem::FiniteElementSpace,
                    public NonCopyableTrait {
public:
    FeSpaceHDiv(fem::Mesh* mesh, int order, int dim, int vdim, int ordering);
    ~FeSpaceHDiv() override;
};

/// Discontinuous L2 space on Gauss-Legendre points, value mapping.
class FeSpaceLTwo : private detail::OwnedCollection<fem::FiniteElementCollection>,
                    public fem::FiniteElementSpace,
                    public NonCopyableTrait {
public:
    FeSpaceLTwo(fem::Mesh* mesh, int order, int dim, int vdim, int ordering);
    ~FeSpaceLTwo() override;
};

/// Discontinuous L2 space on Gauss-Lobatto points, value mapping: the space of the discontinuous
/// Galerkin models.
class FeSpaceDG : private detail::OwnedCollection<fem::L2_FECollection>,
                  public fem::FiniteElementSpace,
                  public NonCopyableTrait {
public:
    FeSpaceDG(fem::Mesh* mesh, int order, int dim, int vdim, int ordering);
    ~FeSpaceDG() override;
    const fem::L2_FECollection& collection() const { return *OwnedCollection::collection; }
};
