#pragma once
// Face terms of a model that lives on part of the mesh. The library's interior-face integrators act
// on every interior face and its boundary-face integrators on every face of their boundary
// attributes; a RegionFaceIntegrator restricts a wrapped face integrator to the faces whose elements
// lie in a region of element attributes:
//   - interior face, both elements inside: the wrapped integrator's matrix,
//   - interior face, one element inside: the one-sided rim term (when given) on that element, else 0,
//   - boundary face of an element inside: the wrapped integrator's matrix,
//   - every other face: 0.
// The zero blocks keep the matrix's pattern but couple nothing, so the dofs of elements outside the
// region receive no face term. The region is read by attribute, so it survives refinement.
#include "Core/Mesh/Marker.hpp"
#include "Fem/fem/bilininteg.hpp"

#include <memory>
#include <vector>

namespace fem {
class Mesh;
}

namespace ostrel::Core::WeakForms {

/// The element attributes of a volume marker, looked up by number.
class AttributeRegion {
public:
    /// The marker's attributes on the mesh (every attribute for a marker covering everything).
    AttributeRegion(Marker const& marker, fem::Mesh const& mesh);
    bool contains(int attribute) const {
        if (everything) return true;
        return attribute >= 0 && static_cast<std::size_t>(attribute) < inside.size() &&
               inside[static_cast<std::size_t>(attribute)] != 0;
    }
    /// True when every element of the mesh it was built on lies inside.
    bool coversMesh() const { return coversAll; }

private:
    bool everything = false;
    bool coversAll = false;
    std::vector<char> inside;
};

/// A term on the faces where a region ends inside the mesh: one element of the face is in the region,
/// the other is not. `side` is 1 or 2, the inside element of the face transformation; the block covers
/// that element's dofs and must be sized by the term.
class OneSidedFaceTerm {
public:
    virtual ~OneSidedFaceTerm() = default;
    virtual void assemble(fem::FiniteElement const& el, fem::FaceElementTransformations& Tr, int side,
                          fem::DenseMatrix& block) const = 0;
};

class RegionFaceIntegrator : public fem::BilinearFormIntegrator {
public:
    /// `inner` acts on the faces inside the region; `rim` (may be null) on its ends inside the mesh.
    RegionFaceIntegrator(std::unique_ptr<fem::BilinearFormIntegrator> inner, AttributeRegion region,
                         std::shared_ptr<OneSidedFaceTerm const> rim = nullptr);

    void AssembleFaceMatrix(fem::FiniteElement const& el1, fem::FiniteElement const& el2,
                            fem::FaceElementTransformations& Trans, fem::DenseMatrix& elmat) override;
    using fem::BilinearFormIntegrator::AssembleFaceMatrix;

private:
    std::unique_ptr<fem::BilinearFormIntegrator> inner;
    AttributeRegion region;
    std::shared_ptr<OneSidedFaceTerm const> rim;
};

} // namespace ostrel::Core::WeakForms
