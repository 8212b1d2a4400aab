/*
 * Chooses a face matrix from where the face's elements lie. The region first turns a marker into a
 * table indexed by attribute; the integrator then looks up the attributes of both elements for
 * each face and either delegates to the wrapped integrator, places a one-sided block, or returns
 * zeros.
 */
#include "Core/Weakforms/RegionFaceIntegrator.hpp"

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_base.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>

namespace ostrel::Core::WeakForms {

AttributeRegion::AttributeRegion(Marker const& marker, fem::Mesh const& mesh) {
    if (marker.isEverywhere()) {
        everything = true;
        coversAll = true;
        return;
    }
    fem::Array<int> const& attributes = marker.getAssociatedAttributes();
    int largest = 0;
    for (int k = 0; k < attributes.Size(); ++k)
        largest = std::max(largest, attributes[k]);
    // Attribute numbers index the table directly, so attributes {2, 5} give six slots with 2 and 5
    // set. An empty list leaves one zero slot, and nothing is contained.
    inside.assign(static_cast<std::size_t>(largest) + 1, 0);
    for (int k = 0; k < attributes.Size(); ++k)
        if (attributes[k] >= 0) inside[static_cast<std::size_t>(attributes[k])] = 1;
    coversAll = true;
    for (int e = 0; e < mesh.GetNE() && coversAll; ++e)
        coversAll = contains(mesh.GetAttribute(e));
}

RegionFaceIntegrator::RegionFaceIntegrator(std::unique_ptr<fem::BilinearFormIntegrator> inner,
                                           AttributeRegion region,
                                           std::shared_ptr<OneSidedFaceTerm const> rim)
    : inner(std::move(inner)), region(std::move(region)), rim(std::move(rim)) {}

void RegionFaceIntegrator::AssembleFaceMatrix(fem::FiniteElement const& el1, fem::FiniteElement const& el2,
                                              fem::FaceElementTransformations& Trans,
                                              fem::DenseMatrix& elmat) {
    bool const interior = Trans.Elem2No >= 0;
    bool const in1 = Trans.Elem1 && region.contains(Trans.Elem1->Attribute);
    if (!interior) {
        if (in1) {
            // The wrapped integrator has its own rule pointer, so a rule set on this object must
            // be handed on; without one, the inner rule stays untouched.
            if (IntRule) inner->SetIntRule(IntRule);
            inner->AssembleFaceMatrix(el1, el2, Trans, elmat);
            return;
        }
        elmat.SetSize(el1.GetDof());
        elmat = 0.0;
        return;
    }
    bool const in2 = Trans.Elem2 && region.contains(Trans.Elem2->Attribute);
    if (in1 && in2) {
        if (IntRule) inner->SetIntRule(IntRule);
        inner->AssembleFaceMatrix(el1, el2, Trans, elmat);
        return;
    }
    int const nd1 = el1.GetDof(), nd2 = el2.GetDof();
    elmat.SetSize(nd1 + nd2);
    elmat = 0.0;
    // Both-inside faces have already returned, so equal flags here mean that both elements are
    // outside.
    if (!rim || in1 == in2) return;
    fem::DenseMatrix block;
    int const side = in1 ? 1 : 2;
    rim->assemble(in1 ? el1 : el2, Trans, side, block);
    // Rows and columns hold element 1's dofs first. With nd1 = 4, nd2 = 6 and element 2 inside,
    // block(0, 0) lands at elmat(4, 4) of a 10 by 10 matrix.
    int const offset = in1 ? 0 : nd1;
    for (int j = 0; j < block.Width(); ++j)
        for (int i = 0; i < block.Height(); ++i)
            elmat(offset + i, offset + j) = block(i, j);
}

} // namespace ostrel::Core::WeakForms
