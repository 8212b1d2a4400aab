#pragma once
// The elements on which one planar direction of a perfectly matched layer acts. Its drive velocity
// vanishes wherever its depth is zero, so on a layer element whose depth is zero everywhere neither the
// volume nor the face terms of the direction's auxiliary equations are driven, and its auxiliary fields
// stay zero there. The direction's auxiliary unknowns are therefore kept only on the elements where the
// depth is positive somewhere: the support. It is a sub-mesh of its own (element k is parent element
// elements[k], with the same reference map), carrying the scalar space of one auxiliary block and the
// six-component space (ordered by nodes) of the direction's six blocks; both use the model's DG
// element, so element k's dofs are those of parent element elements[k] in the same order.
#include "Fem/fem/fespace.hpp"
#include "Fem/mesh/submesh.hpp"

#include <memory>
#include <vector>

class FeSpaceDG;

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

/// Element-blocked copies between a whole-mesh layout (`components` blocks of parentBlockSize values,
/// element e's dofs at e·dofs) and a compact one (`components` blocks of elements.size()·dofs values,
/// the k-th listed element's dofs at k·dofs). gather: compact = parent's listed elements; scatter:
/// parent's listed elements = compact (the others are left as they are); scatterAdd adds instead.
void gatherElements(std::vector<int> const& elements, int dofs, double const* parent, int parentBlockSize,
                    double* compact, int components);
void scatterElements(std::vector<int> const& elements, int dofs, double const* compact, double* parent,
                     int parentBlockSize, int components);
void scatterAddElements(std::vector<int> const& elements, int dofs, double const* compact, double* parent,
                        int parentBlockSize, int components);

class PmlDirectionSupport {
public:
    /// The sub-mesh of the listed elements (ascending, distinct, not empty), cut from `cutMesh`, a copy of
    /// the model's mesh that outlives this support and whose attributes are rewritten here.
    PmlDirectionSupport(fem::Mesh& cutMesh, std::vector<int> elements, int order);
    ~PmlDirectionSupport();
    PmlDirectionSupport(PmlDirectionSupport const&) = delete;
    PmlDirectionSupport& operator=(PmlDirectionSupport const&) = delete;

    std::vector<int> const& getElements() const { return elements; }
    fem::FiniteElementSpace& getComponentSpace() const;
    fem::FiniteElementSpace& getFieldSpace() const;
    /// The scalar dofs of one element.
    int getElementDofs() const { return elementDofs; }
    /// The size of one auxiliary block: elements × element dofs.
    int getBlockSize() const { return static_cast<int>(elements.size()) * elementDofs; }

    /// The field part of a state (six blocks of parentBlockSize values) on the support, and back.
    void gather(double const* parent, int parentBlockSize, double* sub, int components) const {
        gatherElements(elements, elementDofs, parent, parentBlockSize, sub, components);
    }
    void scatterAdd(double const* sub, double* parent, int parentBlockSize, int components) const {
        scatterAddElements(elements, elementDofs, sub, parent, parentBlockSize, components);
    }

private:
    std::vector<int> elements;
    int elementDofs = 0;
    std::unique_ptr<fem::SubMesh> mesh;
    std::unique_ptr<FeSpaceDG> component, field;
};

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
