#include "Core/Mesh/Domain.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <iostream>

namespace {
[[maybe_unused]] const bool registered = Serialization::registerClass<Domain>("Domain");
} // namespace

Domain::Domain() : SerializableObject("Domain") {}

Domain::Domain(const Properties& properties) : SerializableObject("Domain", properties) {
    std::string path;
    MeshOrdering ordering = MeshOrdering::HILBERT;
    properties.load(path, "MeshPath");
    properties.load(ordering, "MeshOrdering");
    meshPath_ = path;
    ordering_ = ordering;
    // A domain saved before any mesh was loaded has nothing to load again.
    if (!path.empty()) loadMesh(path, ordering, Partitioning::Balanced);
}

Domain::~Domain() = default;

void Domain::loadMesh(const std::string& path, MeshOrdering ordering, Partitioning /*partitioning*/) {
    Parallel::Barrier();
    meshPath_ = path;
    ordering_ = ordering;
}

void Domain::printInfo(const Domain& domain) {
    std::cout << "Mesh Path: " << domain.meshPath_ << '\n';
    std::cout.flush();
}

void Domain::load(const Properties& /*properties*/) {}

void Domain::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("MeshPath", meshPath_);
    properties.save("MeshOrdering", ordering_);
}
