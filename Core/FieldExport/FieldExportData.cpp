#include "Core/FieldExport/FieldExportData.hpp"

#include "Core/FieldExport/SubmeshProjection.hpp"
#include "Core/Machine/Threads.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Fem/fem/datacollection.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/general/array.hpp"
#include "Fem/general/stage_times.hpp"
#include "Fem/mesh/submesh.hpp"

#include <fmt/format.h>

#include <atomic>
#include <stdexcept>

namespace {
/// The body's elements cut from the mesh: for a save of this order, only what that save's spaces and file
/// need (no boundary, the topology its continuous spaces need); with order 0, the whole sub-mesh.
std::shared_ptr<fem::SubMesh> cutOut(const Mesh& mesh, std::int32_t attribute, int order) {
    const fem::Mesh* parent = mesh.getParMesh();
    if (parent == nullptr)
        throw std::runtime_error(
            fmt::format("FieldExporter: body {} has no mesh to be cut from.", attribute));
    if (parent->attributes.Find(attribute) < 0)
        throw std::runtime_error(fmt::format(
            "FieldExporter: the mesh has no elements of attribute {} any more; the exporter's bodies are "
            "those of the mesh it was created for.",
            attribute));
    fem::Array<int> attributes;
    attributes.Append(attribute);
    return std::make_shared<fem::SubMesh>(
        order > 0 ? fem::SubMesh::CreateFromDomainForOrder(*parent, attributes, order)
                  : fem::SubMesh::CreateFromDomain(*parent, attributes));
}
} // namespace

FieldExportData::Parent FieldExportData::parentOf(const Mesh& mesh) {
    const fem::Mesh* parent = mesh.getParMesh();
    if (parent == nullptr) return {};
    return {parent, fem::ElementStamp(*parent)};
}

FieldExportData::FieldExportData(std::int32_t attribute, const std::string& name)
    : attribute(attribute), name(name), meshArrays(std::make_shared<fem::VTUArrayCache>()) {}

FieldExportData::~FieldExportData() = default;

bool FieldExportData::mayBeWholeMesh(const Mesh& mesh) const {
    const fem::Mesh* parent = mesh.getParMesh();
    return parent != nullptr && parent->GetNE() > 0 && parent->Conforming() &&
           parent->attributes.Size() == 1 && parent->attributes[0] == attribute;
}

bool FieldExportData::isWholeMesh(const Mesh& mesh, unsigned* geometries) const {
    if (!mayBeWholeMesh(mesh)) return false;
    const fem::Mesh* parent = mesh.getParMesh();
    // The list of attributes is refreshed by the mesh's owner; the elements themselves decide (read on the
    // threads, a block at a time).
    std::atomic<bool> whole{true};
    std::atomic<unsigned> present{0};
    static_assert(fem::Geometry::NumGeom <= 32);
    ostrel::Threads::for_each_block(
        parent->GetNE(), [] { return 0; },
        [&](int, std::int64_t begin, std::int64_t end) {
            unsigned seen = 0;
            for (std::int64_t e = begin; e < end && whole.load(std::memory_order_relaxed); ++e) {
                const fem::Element& element = *parent->GetElement(static_cast<int>(e));
                if (element.GetAttribute() != attribute) whole.store(false, std::memory_order_relaxed);
                seen |= 1u << element.GetGeometryType();
            }
            present.fetch_or(seen, std::memory_order_relaxed);
        });
    if (geometries != nullptr) *geometries = present.load();
    return whole.load();
}

void FieldExportData::updateSubMesh(const Mesh& mesh) {
    keptSpaces.reset(); // before the mesh they are built on
    subMesh = cutOut(mesh, attribute, 0);
    recordCut({}, 0);
}

void FieldExportData::forget() {
    keptSpaces.reset(); // before the mesh they are built on
    subMesh.reset();
    meshArrays->Clear();
    wholeGeometries.reset();
    cutFrom = {};
    cutOrder = 0;
    preparedOrder = 0;
    keptSequence = -1;
    keptNodes = nullptr;
}

void FieldExportData::recordCut(const Parent& parent, int order) {
    cutFrom = parent;
    cutOrder = order;
    preparedOrder = 0;
    keptSequence = subMesh->GetSequence();
    keptNodes = nullptr; // the nodes are made for the order of the save that prepares the sub-mesh
}

bool FieldExportData::isAsKept() const {
    // A sub-mesh not yet prepared, or prepared for order 1 (no nodes made), has no nodes of its own to
    // compare: its sequence, which every change of its geometry advances, tells. Asking a first-order one
    // for its nodes would make them.
    return subMesh && subMesh->GetSequence() == keptSequence &&
           (preparedOrder < 2 || static_cast<const void*>(subMesh->GetNodes()) == keptNodes);
}

bool FieldExportData::needsCut(const Parent& parent, int order) const {
    const bool current = parent.mesh != nullptr && cutFrom == parent && isAsKept();
    return !current || (preparedOrder != 0 && preparedOrder != order) || (cutOrder != 0 && cutOrder != order);
}

void FieldExportData::cut(const Mesh& mesh, const Parent& parent, int order) {
    keptSpaces.reset(); // before the mesh they are built on
    subMesh = cutOut(mesh, attribute, order);
    recordCut(parent, order);
}

fem::SubMesh& FieldExportData::subMeshFor(const Mesh& mesh, const Parent& parent, int order) {
    fem::StageClock clock;
    if (needsCut(parent, order)) {
        cut(mesh, parent, order);
        clock.Mark("export: sub-mesh cut");
    }
    if (preparedOrder == 0) {
        // Nodes of the order of the save: curving reads the cut's geometry as it is, so first-order nodes
        // would only be made to be replaced. A first-order save reads the elements' vertices, which are
        // the parent's (the points and values a first-order nodes space would give), so no nodes, nor
        // their space, are made for it.
        if (order >= 2) {
            subMesh->SetCurvature(order, false, -1, 1, 1);
            clock.Mark("export: sub-mesh nodes");
        }
        preparedOrder = order;
        keptSequence = subMesh->GetSequence();
        keptNodes = order >= 2 ? subMesh->GetNodes() : nullptr;
    }
    return *subMesh;
}

ostrel::FieldExport::ProjectionSpaces& FieldExportData::spaces() {
    if (!keptSpaces)
        keptSpaces = std::make_unique<ostrel::FieldExport::ProjectionSpaces>(*subMesh, preparedOrder);
    return *keptSpaces;
}
