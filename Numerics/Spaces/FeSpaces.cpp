/*
 * Constructs five kinds of finite-element space, each in two steps set by the order of the base
 * classes. The owning base first takes a freshly made collection, then the space base receives a
 * raw pointer to it. Reversing the bases would hand the space a pointer that is not yet set.
 */
#include "Numerics/Spaces/FeSpaces.hpp"

namespace {
// fem's scalar pyramid elements come in one kind.
constexpr int pyramidType = 0;

// The arguments are copied and passed on as they are, so their order must match the collection's
// constructor.
template <class Collection, class... Args>
std::unique_ptr<Collection> make(Args... args) {
    return std::make_unique<Collection>(args...);
}
} // namespace

// The caller chooses the basis here. If the collection rejects it, the exception leaves before the
// space base is built.
FeSpaceHOne::FeSpaceHOne(fem::Mesh* mesh, int order, int dim, int vdim, int basisType, int ordering)
    : OwnedCollection(make<fem::H1_FECollection>(order, dim, basisType, pyramidType)),
      fem::FiniteElementSpace(mesh, OwnedCollection::collection.get(), vdim, ordering) {}
FeSpaceHOne::~FeSpaceHOne() = default;

// The closed basis comes before the open one in the argument list.
FeSpaceHCurl::FeSpaceHCurl(fem::Mesh* mesh, int order, int dim, int vdim, int ordering)
    : OwnedCollection(make<fem::ND_FECollection>(order, dim, fem::BasisType::GaussLobatto,
                                                 fem::BasisType::GaussLegendre)),
      fem::FiniteElementSpace(mesh, OwnedCollection::collection.get(), vdim, ordering) {}
FeSpaceHCurl::~FeSpaceHCurl() = default;

FeSpaceHDiv::FeSpaceHDiv(fem::Mesh* mesh, int order, int dim, int vdim, int ordering)
    : OwnedCollection(make<fem::RT_FECollection>(order, dim, fem::BasisType::GaussLobatto,
                                                 fem::BasisType::GaussLegendre)),
      fem::FiniteElementSpace(mesh, OwnedCollection::collection.get(), vdim, ordering) {}
FeSpaceHDiv::~FeSpaceHDiv() = default;

FeSpaceLTwo::FeSpaceLTwo(fem::Mesh* mesh, int order, int dim, int vdim, int ordering)
    : OwnedCollection(make<fem::L2_FECollection>(order, dim, fem::BasisType::GaussLegendre,
                                                 static_cast<int>(fem::FiniteElement::VALUE), pyramidType)),
      fem::FiniteElementSpace(mesh, OwnedCollection::collection.get(), vdim, ordering) {}
FeSpaceLTwo::~FeSpaceLTwo() = default;

// Gauss-Lobatto points include the interval ends, so nodes lie on element faces, unlike the
// interior Gauss-Legendre points of FeSpaceLTwo.
FeSpaceDG::FeSpaceDG(fem::Mesh* mesh, int order, int dim, int vdim, int ordering)
    : OwnedCollection(make<fem::L2_FECollection>(order, dim, fem::BasisType::GaussLobatto,
                                                 static_cast<int>(fem::FiniteElement::VALUE), pyramidType)),
      fem::FiniteElementSpace(mesh, OwnedCollection::collection.get(), vdim, ordering) {}
FeSpaceDG::~FeSpaceDG() = default;
