#include "Core/FieldExport/FieldExportData.hpp"

#include "Core/Machine/Threads.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Fem/fem/datacollection.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/general/array.hpp"
#include "Fem/mesh/submesh.hpp"

#include <fmt/format.h>

#include <atomic>
#include <stdexcept>

namespace {
std::shared_ptr<fem::SubMesh> cut(const Mesh& mesh, std::int32_t attribute) {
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
    return std::make_shared<fem::SubMesh>(fem::SubMesh::CreateFromDomain(*parent, attributes));
}
} // namespace

FieldExportData::FieldExportData(const Mesh& mesh, std::int32_t attribute, const std::string& name)
    : attribute(attribute), name(name), meshArrays(std::make_shared<fem::VTUArrayCache>()) {
    if (isWholeMesh(mesh)) return;
    subMesh = cut(mesh, attribute);
    recordCut();
}

bool FieldExportData::isWholeMesh(const Mesh& mesh) const {
    const fem::Mesh* parent = mesh.getParMesh();
    if (parent == nullptr || parent->GetNE() == 0 || !parent->Conforming() ||
        parent->attributes.Size() != 1 || parent->attributes[0] != attribute)
        return false;
    // The list of attributes is refreshed by the mesh's owner; the elements themselves decide (read on the
    // threads, a block at a time).
    std::atomic<bool> whole{true};
    ostrel::Threads::for_each_block(
        parent->GetNE(), [] { return 0; },
        [&](int, std::int64_t begin, std::int64_t end) {
            for (std::int64_t e = begin; e < end && whole.load(std::memory_order_relaxed); ++e)
                if (parent->GetAttribute(static_cast<int>(e)) != attribute)
                    whole.store(false, std::memory_order_relaxed);
        });
    return whole.load();
}

void FieldExportData::updateSubMesh(const Mesh& mesh) {
    subMesh = cut(mesh, attribute);
    recordCut();
}

void FieldExportData::recordCut() {
    asCut = true;
    cutSequence = subMesh->GetSequence();
    cutNodes = subMesh->GetNodes();
}

bool FieldExportData::isAsCut() const {
    return asCut && subMesh && subMesh->GetSequence() == cutSequence &&
           static_cast<const void*>(subMesh->GetNodes()) == cutNodes;
}
