#include "Core/Mesh/Domain.hpp"

#include "Core/Common/ApplicationException.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"

#include "Fem/mesh/mesh.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>

namespace {
[[maybe_unused]] const bool registered = Serialization::registerClass<Domain>("Domain");

// The reader holds a whole file in memory; anything larger is no mesh this machine can use.
constexpr std::uintmax_t largestMeshFile = std::uintmax_t{2} << 30;

const char* kindOf(std::filesystem::file_type type) {
    using std::filesystem::file_type;
    switch (type) {
    case file_type::directory:
        return "a directory";
    case file_type::character:
        return "a character device";
    case file_type::block:
        return "a block device";
    case file_type::fifo:
        return "a pipe";
    case file_type::socket:
        return "a socket";
    default:
        return "not a regular file";
    }
}

// A mesh path is checked when it is given, not when a model first needs the mesh: a readable,
// non-empty regular file of sane size that the mesh reader accepts.
void checkMeshFile(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (!fs::exists(status))
        throw ApplicationException("Domain: the mesh file '{}' does not exist{}", path,
                                   error && error != std::errc::no_such_file_or_directory
                                       ? " (" + error.message() + ")"
                                       : std::string());
    if (!fs::is_regular_file(status))
        throw ApplicationException("Domain: the mesh path '{}' is {}; expected a mesh file", path,
                                   kindOf(status.type()));
    const std::uintmax_t size = fs::file_size(path, error);
    if (error)
        throw ApplicationException("Domain: the size of the mesh file '{}' cannot be read: {}", path,
                                   error.message());
    if (size == 0) throw ApplicationException("Domain: the mesh file '{}' is empty", path);
    if (size > largestMeshFile)
        throw ApplicationException(
            "Domain: the mesh file '{}' holds {} bytes; a mesh file may hold at most {}", path, size,
            largestMeshFile);
    if (!std::ifstream(path, std::ios::binary))
        throw ApplicationException("Domain: the mesh file '{}' cannot be opened for reading", path);
    try {
        (void)fem::Mesh::LoadFromFile(path);
    } catch (const std::exception& e) {
        throw ApplicationException("Domain: the mesh file '{}' cannot be read as a mesh: {}", path, e.what());
    }
}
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
    checkMeshFile(path);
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
