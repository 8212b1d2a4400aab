#include "Core/Mesh/Mesh.hpp"

#include "Core/Common/ApplicationException.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/CheckMesh.hpp"
#include "Core/Mesh/MergedInterfaceCondition.hpp"
#include "Core/Mesh/PeriodicityMapping.hpp"
#include "Core/Mesh/PointLocator.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/general/kdtree.hpp"
#include "Fem/general/stage_times.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Fem/mesh/mesh_reader.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace {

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

// A mesh path names a readable, non-empty regular file of sane size; anything else is refused before
// the reader could wait forever on a device or a pipe.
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
}

/// Reads a checked mesh file, its elements in the given order (none: the file's), with the marks
/// asked for; reader errors name the file.
std::unique_ptr<fem::Mesh> readMeshFile(const std::string& path,
                                        const fem::MeshReader::ElementOrdering& ordering = {},
                                        fem::MeshReader::Marks marks = fem::MeshReader::Marks::None) {
    checkMeshFile(path);
    try {
        return std::make_unique<fem::Mesh>(fem::MeshReader::ReadFile(path, true, ordering, marks));
    } catch (const std::exception& e) {
        throw ApplicationException("Domain: the mesh file '{}' cannot be read as a mesh: {}", path, e.what());
    }
}

/// Reorders the elements as asked; whether the mesh changed.
bool reorderElements(fem::Mesh& mesh, MeshOrdering ordering) {
    if (ordering == MeshOrdering::NONE || !mesh.Conforming()) return false;
    fem::Array<int> order;
    if (ordering == MeshOrdering::HILBERT) {
        mesh.GetHilbertElementOrdering(order);
    } else if (ordering == MeshOrdering::GECKO) {
        // The graph ordering library is not available; its place is taken by the bandwidth-reducing
        // reverse Cuthill-McKee ordering of the element face graph.
        Logger::log(
            Verbosity::DEBUG,
            "Mesh: GECKO ordering uses the reverse Cuthill-McKee (bandwidth-reducing) element ordering.");
        mesh.GetRCMElementOrdering(order);
    } else {
        return false;
    }
    mesh.ReorderElements(order, true);
    return true;
}

/// With the option set, the mesh gets its refinement tree, so later refinements leave hanging nodes
/// instead of bisecting; simplices stay conforming unless the option's simplex flag is set too.
void convertNonconforming(fem::Mesh& mesh, Mesh::NonConformingOption option) {
    if (!option.is_nonconforming) return;
    try {
        mesh.EnsureNCMesh(option.simplicies_nonconforming);
    } catch (const std::exception& e) {
        throw ApplicationException("Mesh: the mesh cannot be made non-conforming: {}", e.what());
    }
}

/// After merging, every side-0 vertex must have exactly one side-1 partner under the translation, and
/// no side-1 vertex may take two: otherwise the merge would glue nothing or the wrong vertices.
void verifyMerge(const fem::Mesh& mesh, const MergedInterfaceCondition& condition, const fem::Vector& t) {
    const auto V0 =
        ostrel::Core::Mesh::PeriodicityMapping::collect_bdr_vertices(mesh, condition.getMarker0());
    const auto V1 =
        ostrel::Core::Mesh::PeriodicityMapping::collect_bdr_vertices(mesh, condition.getMarker1());
    double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
    for (int v = 0; v < mesh.GetNV(); ++v)
        for (int c = 0; c < 3; ++c) {
            lo[c] = std::min(lo[c], mesh.GetVertex(v)[c]);
            hi[c] = std::max(hi[c], mesh.GetVertex(v)[c]);
        }
    const double diag = std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                                  (hi[2] - lo[2]) * (hi[2] - lo[2]));
    const double tol = 1e-3 * diag;
    fem::KDTree3D<int> tree;
    for (int b : V1)
        tree.AddPoint(mesh.GetVertex(b), b);
    tree.Sort();
    std::vector<int> taken(static_cast<size_t>(mesh.GetNV()), 0);
    int unmatched = 0, ambiguous = 0;
    std::vector<int> near;
    for (int a : V0) {
        const double* x = mesh.GetVertex(a);
        const double q[3] = {x[0] + t(0), x[1] + t(1), x[2] + t(2)};
        tree.FindNeighborPoints(q, tol, near);
        if (near.empty())
            ++unmatched;
        else if (near.size() > 1 || taken[near[0]]++ > 0)
            ++ambiguous;
    }
    if (unmatched > 0 || ambiguous > 0)
        throw std::runtime_error(fmt::format(
            "Mesh: merged interface condition '{}' cannot be merged: under the translation ({}, {}, {}) {} "
            "of {} "
            "side-0 vertices have no side-1 vertex and {} have no unique one (the two boundaries are not "
            "translates of each other).",
            condition.getName(), t(0), t(1), t(2), unmatched, V0.size(), ambiguous));
}

} // namespace

Mesh::Mesh(const std::string& mesh_path, const MatchingConditions& matching, const MergedConditions& merging,
           NonConformingOption nonconforming, MeshOrdering ordering, Partitioning /*partitioning*/)
    : time_stamp_(TimeStamp::next()) {
    // The reader leaves the topology built (boundary elements generated) and the elements oriented; it is
    // rebuilt only when merging or reordering changed the elements. Building it again from the same
    // elements gives the same numbering, and the nodes follow the elements, so a second build after
    // EnsureNodes would change nothing.
    //
    // The Hilbert ordering of a mesh that is neither merged nor made non-conforming is the reader's:
    // it orders the elements before it builds the topology, so that it is built once.
    //
    // The reader also makes the bisection marks when the elements stay as it leaves them (it has just
    // oriented them, so Finalize would only add the marks).
    const bool merged = !merging.empty();
    const bool ordered_by_reader =
        ordering == MeshOrdering::HILBERT && !merged && !nonconforming.is_nonconforming;
    const bool final_from_reader =
        !merged && !nonconforming.is_nonconforming && (ordered_by_reader || ordering == MeshOrdering::NONE);
    auto mesh = readMeshFile(
        mesh_path,
        ordered_by_reader ? fem::MeshReader::ElementOrdering([](fem::Mesh& m, fem::Array<int>& order) {
            m.GetHilbertElementOrdering(order);
        })
                          : fem::MeshReader::ElementOrdering(),
        final_from_reader ? fem::MeshReader::Marks::Bisection : fem::MeshReader::Marks::None);
    fem::StageClock clock;
    applyMerging(*mesh, merging);
    convertNonconforming(*mesh, nonconforming);
    if (!ordered_by_reader) reorderElements(*mesh, ordering); // rebuilds the topology itself
    clock.Mark("merging and ordering");
    if (merged) mesh->FinalizeTopology(true);
    clock.Mark("topology after merging");
    if (!final_from_reader) mesh->Finalize(true, true);
    clock.Mark("orientation and bisection marks");
    par_mesh_ = std::move(mesh);
    par_mesh_->EnsureNodes();
    clock.Mark("nodes");
    canonicalizeMatchingFaces(*par_mesh_, matching);
    if (Logger::getLogLevel() == Verbosity::DEBUG) { // the checks only feed these lines
        int n = par_mesh_->CheckElementOrientation(false);
        if (n != 0) Logger::log(Verbosity::DEBUG, "Mesh has wrong element orientation in {} elements.", n);
        n = par_mesh_->CheckBdrElementOrientation(false);
        if (n != 0)
            Logger::log(Verbosity::DEBUG, "Mesh has wrong boundary element orientation in {} elements.", n);
    }
    clock.Mark("matching faces");
    CheckMesh::checkLoadedMesh(*par_mesh_);
    clock.Mark("mesh checks");
    printMeshInformation(*par_mesh_);
}

Mesh::~Mesh() {
    point_locator_.reset();
    par_mesh_.reset();
}

ostrel::PointLocator* Mesh::getPointLocator() const {
    if (!point_locator_) point_locator_ = std::make_unique<ostrel::PointLocator>();
    return point_locator_.get();
}

int Mesh::GetNumberVertices() const {
    return par_mesh_->GetNV();
}
int Mesh::GetNumberCells() const {
    return par_mesh_->GetNE();
}
int Mesh::GetTotalNumberCells() const {
    return Parallel::GetSum(par_mesh_->GetNE());
}
int Mesh::GetNumberBoundaryFaces() const {
    return par_mesh_->GetNBE();
}
int Mesh::GetNumberEdges() const {
    return par_mesh_->GetNEdges();
}
int Mesh::GetNumberFaces() const {
    return par_mesh_->GetNumFaces();
}

void Mesh::scale(double scale_factor) {
    // A factor of 0 collapses every element and a negative one mirrors it inside out.
    if (!std::isfinite(scale_factor) || !(scale_factor > 0.0))
        throw std::invalid_argument(
            fmt::format("Mesh::scale: the scale factor must be a finite number > 0, got {}.", scale_factor));
    par_mesh_->Scale(scale_factor);
    time_stamp_ = TimeStamp::next();
}

std::unique_ptr<fem::Mesh> Mesh::swap(const std::string& mesh_path, const MatchingConditions& matching,
                                      const MergedConditions& merging, NonConformingOption nonconforming,
                                      std::vector<int>* partition, MeshOrdering ordering) {
    const std::unique_ptr<fem::Mesh> mesh = readMeshFile(mesh_path);
    return swap(*mesh, matching, merging, nonconforming, partition, ordering);
}

std::unique_ptr<fem::Mesh> Mesh::swap(fem::Mesh& mesh, const MatchingConditions& matching,
                                      const MergedConditions& merging, NonConformingOption nonconforming,
                                      std::vector<int>* partition, MeshOrdering ordering) {
    applyMerging(mesh, merging);
    if (par_mesh_ && mesh.bdr_attribute_sets.Empty()) {
        for (const auto& [name, attributes] : par_mesh_->bdr_attribute_sets.GetSets()) {
            mesh.bdr_attribute_sets.CreateAttributeSet(name);
            mesh.bdr_attribute_sets.SetAttributeSet(name, attributes);
        }
    }
    convertNonconforming(mesh, nonconforming);
    reorderElements(mesh, ordering);
    mesh.FinalizeTopology(true);
    mesh.Finalize(true, true);
    int n = mesh.CheckElementOrientation(true);
    if (n != 0) {
        Logger::log(Verbosity::ERROR, "Mesh has {} elements with wrong orientation.", n);
        return nullptr;
    }
    n = mesh.CheckBdrElementOrientation(true);
    if (n != 0) {
        Logger::log(Verbosity::ERROR, "Mesh has {} boundary elements with wrong orientation.", n);
        return nullptr;
    }
    auto copy = std::make_unique<fem::Mesh>(mesh, true);
    if (partition) partition->assign(static_cast<size_t>(copy->GetNE()), 0);
    copy->FinalizeTopology(true);
    copy->Finalize(false, true);
    canonicalizeMatchingFaces(*copy, matching);
    CheckMesh::checkLoadedMesh(*copy);
    printMeshInformation(*copy);
    par_mesh_->Swap(*copy, false);
    // The new geometry keeps its own nodes: curved (second-order) meshes stay curved and merged meshes
    // keep the discontinuous nodes that carry their geometry. Straight meshes get order-1 nodes.
    par_mesh_->EnsureNodes();
    point_locator_.reset();
    time_stamp_ = TimeStamp::next();
    return copy;
}

void Mesh::applyMerging(fem::Mesh& mesh, const MergedConditions& merging) {
    if (merging.empty()) return;
    std::vector<fem::Vector> translations;
    ostrel::Core::Mesh::PeriodicityMapping::Options options;
    options.tolerance = 1e-10;
    options.min_points = 3;
    for (const auto& condition : merging) {
        if (!condition)
            throw std::invalid_argument("Mesh: a merged interface condition in the list is null.");
        fem::Vector t = ostrel::Core::Mesh::PeriodicityMapping::compute_translation_from_bdr_attrs(
            mesh, condition->getMarker0(), condition->getMarker1(), options);
        verifyMerge(mesh, *condition, t);
        translations.push_back(std::move(t));
    }
    const std::vector<int> v2v = mesh.CreatePeriodicVertexMapping(translations, 1e-3);
    mesh = fem::Mesh::MakePeriodic(mesh, v2v);
}

void Mesh::printMeshInformation(const fem::Mesh& mesh) {
    int counts[4] = {mesh.GetNE(), mesh.GetNV(), mesh.GetNEdges(), mesh.GetNumFaces()};
    Parallel::AllReduce(counts, 4);
    int order = 1;
    if (const fem::FiniteElementSpace* nodes = mesh.GetNodalFESpace()) {
        if (nodes->IsVariableOrder())
            throw std::runtime_error("Mesh: variable-order geometry is not supported");
        order = nodes->GetMaxElementOrder();
    }
    Parallel::GlobalMax(order);
    Logger::log(Verbosity::DEFAULT, "Mesh: Elements({}) Vertices({}) Edges({}) Faces({}) Order({}) {}",
                counts[0], counts[1], counts[2], counts[3], order,
                mesh.Conforming() ? "Conforming" : "Nonconforming");
}
