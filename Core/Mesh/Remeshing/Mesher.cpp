// The only translation unit that sees netgen: its internal headers match the libraries only with the
// package's own compile definitions, which the build gives this file alone.
#include "Core/Mesh/Remeshing/Mesher.hpp"

#include "Core/Common/Logger.hpp"
#include "Fem/mesh/mesh.hpp"

// clang-format off
#include <meshing.hpp>
#include <geometry2d.hpp>
// clang-format on
namespace nglib {
#include <nglib.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace Mesher {

namespace {

/// Starts the library for one call and shuts it down on every way out. The library writes nothing of its
/// own: what it has to say (its warnings) goes to the log at DEBUG when the call ends.
class NetgenSession {
public:
    // The library's output streams are global pointers, so sessions on two threads would take each
    // other's streams. They are saved after Ng_Init, in the state it leaves them.
    NetgenSession() {
        nglib::Ng_Init();
        netgen::printmessage_importance = 0;
        savedOut_ = netgen::mycout;
        savedErr_ = netgen::myerr;
        netgen::mycout = &said_;
        netgen::myerr = &said_;
    }
    ~NetgenSession() {
        // The library shuts down while said_ still collects its messages. The old streams must be
        // back before said_ is destroyed, or the global pointers would dangle.
        nglib::Ng_Exit();
        netgen::mycout = savedOut_;
        netgen::myerr = savedErr_;
        std::string text = said_.str();
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        if (!text.empty()) Logger::log(Verbosity::DEBUG, "Mesher: netgen says: {}", text);
    }
    // A copy would shut the library down twice.
    NetgenSession(NetgenSession const&) = delete;
    NetgenSession& operator=(NetgenSession const&) = delete;

private:
    std::ostringstream said_;
    std::ostream* savedOut_ = nullptr;
    std::ostream* savedErr_ = nullptr;
};

[[noreturn]] void refuseSurface(std::string const& why) {
    throw std::runtime_error(fmt::format("Mesher: the surface is not closed and consistent ({}).", why));
}

/// Our own checks before the library sees the surface: indices, finite positions, every edge used
/// once in each direction, and a positive enclosed volume (triangles facing outward).
void checkSurface(PartialRemeshing::SurfaceMeshData const& surface) {
    auto const& vs = surface.vertices;
    auto const& ts = surface.triangles;
    if (ts.empty() || vs.size() < 4) refuseSurface("it has no triangles or fewer than 4 vertices");
    int const n = static_cast<int>(vs.size());
    for (std::size_t i = 0; i < vs.size(); ++i)
        if (!std::isfinite(vs[i].x) || !std::isfinite(vs[i].y) || !std::isfinite(vs[i].z))
            refuseSurface(fmt::format("vertex {} is not finite: ({}, {}, {})", i, vs[i].x, vs[i].y, vs[i].z));
    // Counts each edge by direction. The loop below allows one use per direction and the next one
    // demands the reverse, so each edge ends up with exactly two triangles that agree on their
    // orientation.
    std::map<std::pair<int, int>, int> directed;
    for (std::size_t t = 0; t < ts.size(); ++t) {
        auto const& ix = ts[t].indices;
        // The indices must pass before the volume sum below uses them to reach into vs.
        for (int k = 0; k < 3; ++k)
            if (ix[k] < 0 || ix[k] >= n)
                refuseSurface(fmt::format("triangle {} has vertex index {} outside [0, {})", t, ix[k], n));
        if (ix[0] == ix[1] || ix[1] == ix[2] || ix[0] == ix[2])
            refuseSurface(fmt::format("triangle {} repeats a vertex: ({}, {}, {})", t, ix[0], ix[1], ix[2]));
        for (int k = 0; k < 3; ++k)
            if (++directed[{ix[k], ix[(k + 1) % 3]}] > 1)
                refuseSurface(
                    fmt::format("edge ({}, {}) runs the same way in two triangles", ix[k], ix[(k + 1) % 3]));
    }
    for (auto const& [edge, count] : directed)
        if (!directed.count({edge.second, edge.first}))
            refuseSurface(fmt::format("edge ({}, {}) bounds only one triangle: the surface is open",
                                      edge.first, edge.second));
    // Adds up a · (b × c), six times the signed volume of the tetrahedron from the origin to each
    // triangle. For the corner tetrahedron with unit legs, the three faces through the origin give
    // 0 and the slanted one 1, hence the volume 1/6.
    double volume = 0.0;
    for (auto const& t : ts) {
        auto const& a = vs[t.indices[0]];
        auto const& b = vs[t.indices[1]];
        auto const& c = vs[t.indices[2]];
        volume +=
            a.x * (b.y * c.z - b.z * c.y) - a.y * (b.x * c.z - b.z * c.x) + a.z * (b.x * c.y - b.y * c.x);
    }
    // The negated test also refuses a NaN, which overflowing coordinates can produce. A closed
    // surface with its triangles facing inward gives a negative sum.
    if (!(volume > 0.0))
        refuseSurface(
            fmt::format("it encloses the volume {:.6e}; the triangles must face outward", volume / 6.0));
}

/// The conversion without nodes, so that the caller can still write the vertices.
fem::Mesh convertWithoutNodes(netgen::Mesh const& ng) {
    int const np = static_cast<int>(ng.GetNP());
    int const ne = static_cast<int>(ng.GetNE());
    int const nse = static_cast<int>(ng.GetNSE());
    // nse is an upper bound for the boundary elements, since triangles with a property below 1 are
    // skipped further down.
    fem::Mesh mesh(3, np, ne, nse, 3);
    for (int i = 1; i <= np; ++i) {
        netgen::MeshPoint const& p = ng.Point(netgen::PointIndex(i));
        mesh.AddVertex(p(0), p(1), p(2));
    }
    for (int i = 1; i <= ne; ++i) {
        netgen::Element const& el = ng.VolumeElement(i);
        if (el.GetNP() != 4)
            throw std::runtime_error(fmt::format(
                "Mesher: volume element {} of the netgen mesh has {} points; only tetrahedra are converted.",
                i, static_cast<int>(el.GetNP())));
        int v[4];
        // netgen counts points from 1 and the target mesh from 0. Vertices were added in netgen's
        // order, so subtracting 1 is enough.
        for (int k = 0; k < 4; ++k)
            v[k] = static_cast<int>(el.PNum(k + 1)) - 1;
        mesh.AddTet(v, el.GetIndex());
    }
    for (int i = 1; i <= nse; ++i) {
        netgen::Element2d const& se = ng.SurfaceElement(i);
        // A surface element refers to a face descriptor and not to the attribute itself;
        // GenerateVolumeMesh stored the caller's attribute there as the boundary property.
        int const property = ng.GetFaceDescriptor(se.GetIndex()).BCProperty();
        if (property < 1) continue;
        if (se.GetNP() != 3)
            throw std::runtime_error(fmt::format(
                "Mesher: surface element {} of the netgen mesh has {} points; only triangles are converted.",
                i, static_cast<int>(se.GetNP())));
        int v[3];
        for (int k = 0; k < 3; ++k)
            v[k] = static_cast<int>(se.PNum(k + 1)) - 1;
        mesh.AddBdrTriangle(v, property);
    }
    // No boundary element is invented for the faces of attribute-0 triangles (interfaces the caller
    // stitches back), so the topology is finalised without generating any.
    mesh.FinalizeTopology(false);
    mesh.Finalize(false, true);
    return mesh;
}

} // namespace

fem::Mesh NetgenToMfemMesh(netgen::Mesh const& mesh) {
    fem::Mesh converted = convertWithoutNodes(mesh);
    converted.EnsureNodes();
    return converted;
}

// Checks the surface, copies it into a netgen mesh, fills the volume and converts the result, with
// the surface vertices first and at their exact input positions. Failures are reported by
// exceptions: invalid_argument for the parameters, runtime_error for the surface or the meshing.
fem::Mesh GenerateVolumeMesh(PartialRemeshing::SurfaceMeshData const& surface, bool preserveSurface,
                             double grading, int volumeOptimizationSteps, Seconds* seconds) {
    using Clock = std::chrono::steady_clock;
    auto last = Clock::now();
    // Writes the time since the previous lap into the chosen member and restarts the clock, so the
    // parts do not overlap. After an exception the later parts keep the values the caller gave
    // them.
    auto lap = [&last](double Seconds::*part, Seconds* into) {
        auto const now = Clock::now();
        if (into) into->*part = std::chrono::duration<double>(now - last).count();
        last = now;
    };
    if (!std::isfinite(grading) || grading < 0.0 || grading > 1.0)
        throw std::invalid_argument(fmt::format("Mesher: the grading must be in [0, 1], got {}.", grading));
    if (volumeOptimizationSteps < 0)
        throw std::invalid_argument(
            fmt::format("Mesher: the number of volume optimisation passes must be at least 0, got {}.",
                        volumeOptimizationSteps));
    checkSurface(surface);

    // Declared before the netgen mesh so that it is destroyed after it: the library must still be
    // running when the mesh is released.
    NetgenSession const session;
    auto ng = std::make_unique<netgen::Mesh>();
    for (auto const& v : surface.vertices)
        ng->AddPoint(netgen::Point3d(v.x, v.y, v.z), 1);
    ng->ClearFaceDescriptors();
    std::unordered_map<int, int> descriptorOf;
    descriptorOf.max_load_factor(1.0F);
    for (auto const& t : surface.triangles) {
        // Each distinct attribute gets one descriptor, numbered from 1 in order of appearance:
        // attributes 7, 0, 7 use descriptors 1, 2, 1. convertWithoutNodes goes back from the
        // descriptor to the attribute.
        auto it = descriptorOf.find(t.attribute);
        if (it == descriptorOf.end()) {
            // Domain 1 on one side and 0, the outside, on the other: the whole interior is a
            // single region.
            netgen::FaceDescriptor fd(static_cast<int>(descriptorOf.size()) + 1, 1, 0, 0);
            fd.SetBCProperty(t.attribute);
            it = descriptorOf.emplace(t.attribute, ng->AddFaceDescriptor(fd)).first;
        }
        netgen::Element2d el(3);
        for (int k = 0; k < 3; ++k)
            el.PNum(k + 1) = t.indices[k] + 1;
        el.SetIndex(it->second);
        ng->AddSurfaceElement(el);
    }
    // The return values follow opposite conventions: nonzero is bad for the two boundary checks,
    // while zero is bad for CheckSurfaceMesh. The overlap check covers what checkSurface cannot
    // see, a surface with consistent edges that passes through itself.
    if (ng->CheckConsistentBoundary() != 0) refuseSurface("netgen finds its boundary inconsistent");
    if (netgen::CheckSurfaceMesh(*ng) == 0) refuseSurface("netgen's surface check fails");
    ng->SurfaceMeshOrientation();
    if (ng->CheckOverlappingBoundary() != 0) refuseSurface("triangles overlap or intersect");

    nglib::Ng_Meshing_Parameters mp;
    mp.Reset_Parameters();
    mp.grading = grading;
    mp.optvolmeshenable = 1;
    mp.optsteps_3d = volumeOptimizationSteps;
    // Surface optimisation could move or swap what the caller wants kept. The position check after
    // meshing runs whatever this flag says.
    if (preserveSurface) {
        mp.optsurfmeshenable = 0;
        mp.optsteps_2d = 0;
        mp.closeedgeenable = 0;
    }
    lap(&Seconds::check, seconds);
    int code = 0;
    try {
        // The C interface takes the netgen mesh as an opaque handle. ng remains the owner, so the
        // handle must not be passed to Ng_DeleteMesh.
        code = nglib::Ng_GenerateVolumeMesh(reinterpret_cast<nglib::Ng_Mesh*>(ng.get()), &mp);
    } catch (std::exception const& stop) {
        // The library also gives up by throwing (a region it cannot fill, say a sliver).
        throw std::runtime_error(fmt::format("Mesher: netgen stopped meshing the volume ({}).", stop.what()));
    }
    lap(&Seconds::library, seconds);
    if (code != 0)
        throw std::runtime_error("Failed to generate volume mesh failed with error code " +
                                 std::to_string(code));

    fem::Mesh mesh = convertWithoutNodes(*ng);
    // The mesher numbers the given points first, in order; check that it kept them (within a tiny part of
    // the surface's size) before putting back their exact positions, then give the mesh its nodes.
    int const n = static_cast<int>(surface.vertices.size());
    if (mesh.GetNV() < n)
        throw std::runtime_error(fmt::format(
            "Mesher: the volume mesh has {} vertices, fewer than the {} surface vertices.", mesh.GetNV(), n));
    double lo[3] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                    std::numeric_limits<double>::max()};
    // Starting from the reversed extremes, the first vertex sets both bounds.
    double hi[3] = {-lo[0], -lo[1], -lo[2]};
    for (auto const& v : surface.vertices) {
        double const p[3] = {v.x, v.y, v.z};
        for (int c = 0; c < 3; ++c) {
            lo[c] = std::min(lo[c], p[c]);
            hi[c] = std::max(hi[c], p[c]);
        }
    }
    // Relative to the diagonal of the bounding box, so the units do not matter: a diagonal of 100
    // allows 1e-6.
    double const tolerance = 1e-8 * std::hypot(hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]);
    for (int i = 0; i < n; ++i) {
        double const* p = mesh.GetVertex(i);
        auto const& v = surface.vertices[i];
        double const off = std::hypot(p[0] - v.x, p[1] - v.y, p[2] - v.z);
        // Written as a negated comparison so that a NaN distance is refused too.
        if (!(off <= tolerance))
            throw std::runtime_error(fmt::format("Mesher: the mesher moved surface vertex {} by {:.3e} (more "
                                                 "than {:.3e}); the surface was not kept.",
                                                 i, off, tolerance));
    }
    // Removes even the differences within the tolerance, so a caller can match surface vertices by
    // exact coordinates. It must come before EnsureNodes, as nodes made earlier would keep the old
    // positions.
    for (int i = 0; i < n; ++i) {
        double* p = mesh.GetVertex(i);
        p[0] = surface.vertices[i].x;
        p[1] = surface.vertices[i].y;
        p[2] = surface.vertices[i].z;
    }
    mesh.EnsureNodes();
    lap(&Seconds::convert, seconds);
    return mesh;
}

namespace {

/// Even-odd rule over the segments: whether (x, y) lies inside the domain.
bool insideSegments(std::vector<std::array<double, 2>> const& points,
                    std::vector<std::array<int, 2>> const& segments, double x, double y) {
    bool inside = false;
    for (auto const& s : segments) {
        auto const& a = points[s[0]];
        auto const& b = points[s[1]];
        // Counts the edges to the right of the point, so neither the order nor the direction of
        // the segments matters. A horizontal segment fails the test on y, which keeps the divisor
        // from being zero.
        if ((a[1] > y) != (b[1] > y) && x < a[0] + (y - a[1]) * (b[0] - a[0]) / (b[1] - a[1]))
            inside = !inside;
    }
    return inside;
}

/// The 2-D mesher reports its counts on std::cout whatever the message level: silenced for the call.
class QuietStandardOutput {
public:
    // Without a buffer each write to std::cout fails and prints nothing. This holds for the whole
    // process, so output from other threads is lost in the meantime.
    QuietStandardOutput() : saved_(std::cout.rdbuf(nullptr)) {}
    ~QuietStandardOutput() {
        std::cout.rdbuf(saved_);
        // The failed writes leave the stream in an error state, which would keep later output
        // silent.
        std::cout.clear();
    }
    QuietStandardOutput(QuietStandardOutput const&) = delete;
    QuietStandardOutput& operator=(QuietStandardOutput const&) = delete;

private:
    std::streambuf* saved_;
};

/// A private folder for the geometry file, removed when the call ends.
class ScratchFolder {
public:
    ScratchFolder() {
        std::random_device rd;
        std::filesystem::path const base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::filesystem::path p =
                base / fmt::format("ostrel-tri2d-{:016x}", (std::uint64_t(rd()) << 32) ^ rd());
            // create_directory returns false when the name is already taken, so a folder that
            // belongs to another call is not adopted; the next attempt draws a new name.
            if (std::filesystem::create_directory(p)) {
                path_ = p;
                return;
            }
        }
        throw std::runtime_error("Mesher::Triangulate2D: cannot create a scratch folder in " + base.string() +
                                 ".");
    }
    ~ScratchFolder() {
        std::error_code ec;
        // The overload with an error code does not throw for a file system error, which matters in
        // a destructor that may run during another exception.
        std::filesystem::remove_all(path_, ec);
    }
    ScratchFolder(ScratchFolder const&) = delete;
    ScratchFolder& operator=(ScratchFolder const&) = delete;
    std::filesystem::path const& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace

// Writes the outline to a scratch file, lets netgen load and mesh it, and returns
// counter-clockwise triangles with indices from 0. Too few points or no segments give an empty
// result before the target size is even looked at; bad values throw.
Triangulation2D Triangulate2D(std::vector<std::array<double, 2>> const& points,
                              std::vector<std::array<int, 2>> const& segments, double maxH) {
    Triangulation2D result;
    if (points.size() < 3 || segments.empty()) return result;
    if (!std::isfinite(maxH) || maxH <= 0.0)
        throw std::invalid_argument(
            fmt::format("Mesher::Triangulate2D: the target size must be positive and finite, got {}.", maxH));
    int const n = static_cast<int>(points.size());
    for (std::size_t i = 0; i < points.size(); ++i)
        if (!std::isfinite(points[i][0]) || !std::isfinite(points[i][1]))
            throw std::invalid_argument(fmt::format("Mesher::Triangulate2D: point {} is not finite.", i));
    // insideSegments uses these indices without a check, so all segments must pass before the
    // first is written.
    for (std::size_t s = 0; s < segments.size(); ++s) {
        auto const& seg = segments[s];
        if (seg[0] < 0 || seg[0] >= n || seg[1] < 0 || seg[1] >= n || seg[0] == seg[1])
            throw std::invalid_argument(fmt::format(
                "Mesher::Triangulate2D: segment {} = ({}, {}) must join two distinct points of [0, {}).", s,
                seg[0], seg[1], n));
    }

    // The library meshes a 2-D geometry read from its own file format: the points, and each segment as a
    // straight spline with the domain (1) on the side where the even-odd rule finds the inside.
    ScratchFolder const folder;
    std::filesystem::path const file = folder.path() / "domain.in2d";
    {
        // The inner block closes the file, and so flushes it, before the library opens it by name.
        // With 17 digits a double survives the trip through text unchanged.
        std::ofstream out(file);
        out.precision(17);
        out << "splinecurves2dv2\n1\n\npoints\n";
        for (int i = 0; i < n; ++i)
            out << i + 1 << ' ' << points[i][0] << ' ' << points[i][1] << '\n';
        out << "\nsegments\n";
        for (auto const& seg : segments) {
            auto const& a = points[seg[0]];
            auto const& b = points[seg[1]];
            double const dx = b[0] - a[0], dy = b[1] - a[1];
            double const len = std::hypot(dx, dy);
            double const eps = 1e-6 * len;
            double const mx = 0.5 * (a[0] + b[0]), my = 0.5 * (a[1] + b[1]);
            // Tests a point just left of the middle of the segment, a millionth of its length
            // away. From (0, 0) to (1, 0) that is (0.5, 1e-6), which is inside for a
            // counter-clockwise square.
            bool const leftInside =
                insideSegments(points, segments, mx - eps * dy / len, my + eps * dx / len);
            // Each line holds the domain on the left, the domain on the right, the number of
            // points and the two point numbers from 1. The example, as points 0 and 1, gives "1 0
            // 2 1 2".
            out << (leftInside ? 1 : 0) << ' ' << (leftInside ? 0 : 1) << " 2 " << seg[0] + 1 << ' '
                << seg[1] + 1 << '\n';
        }
        out << "\nmaterials\n1 domain1 -maxh=" << maxH << '\n';
        if (!out) throw std::runtime_error("Mesher::Triangulate2D: cannot write " + file.string() + ".");
    }

    // Destruction runs in reverse: the mesh and the geometry go while the library is still up, and
    // std::cout works again before the session logs its messages. The scratch folder goes last.
    NetgenSession const session;
    QuietStandardOutput const quiet;
    // The C call returns an opaque handle; casting it to the real type lets unique_ptr delete the
    // geometry.
    std::unique_ptr<netgen::SplineGeometry2d> geometry(
        reinterpret_cast<netgen::SplineGeometry2d*>(nglib::Ng_LoadGeometry_2D(file.string().c_str())));
    if (!geometry) throw std::runtime_error("Mesher::Triangulate2D: netgen could not read the 2-D geometry.");
    nglib::Ng_Meshing_Parameters mp;
    mp.Reset_Parameters();
    mp.maxh = maxH;
    mp.grading = 0.3;
    mp.optsteps_2d = 5;
    nglib::Ng_Mesh* ngMesh = nullptr;
    int const code =
        nglib::Ng_GenerateMesh_2D(reinterpret_cast<nglib::Ng_Geometry_2D*>(geometry.get()), &ngMesh, &mp);
    // Takes ownership before the error test, so that a mesh handed out along with an error code is
    // released as well.
    std::unique_ptr<nglib::Ng_Mesh, void (*)(nglib::Ng_Mesh*)> owned(ngMesh, [](nglib::Ng_Mesh* m) {
        if (m) nglib::Ng_DeleteMesh(m);
    });
    if (code != 0 || !ngMesh)
        throw std::runtime_error(
            fmt::format("Mesher::Triangulate2D: netgen failed to mesh the domain (error code {}).", code));
    int const np = nglib::Ng_GetNP_2D(ngMesh);
    int const ne = nglib::Ng_GetNE_2D(ngMesh);
    // A mesh without points or triangles is not treated as an error; the caller gets the empty
    // result and has to check for it.
    if (np <= 0 || ne <= 0) return result;
    result.points.reserve(static_cast<std::size_t>(np));
    result.triangles.reserve(static_cast<std::size_t>(ne));
    for (int i = 1; i <= np; ++i) {
        double x[2];
        nglib::Ng_GetPoint_2D(ngMesh, i, x);
        result.points.push_back({x[0], x[1]});
    }
    for (int i = 1; i <= ne; ++i) {
        int pi[8] = {0};
        nglib::Ng_GetElement_2D(ngMesh, i, pi);
        std::array<int, 3> t{pi[0] - 1, pi[1] - 1, pi[2] - 1};
        auto const& a = result.points[t[0]];
        auto const& b = result.points[t[1]];
        auto const& c = result.points[t[2]];
        // A negative cross product means clockwise, and swapping two corners turns the triangle
        // round. Corners (0, 0), (0, 1), (1, 0) give -1 and become (0, 0), (1, 0), (0, 1).
        if ((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]) < 0.0) std::swap(t[1], t[2]);
        result.triangles.push_back(t);
    }
    return result;
}

} // namespace Mesher
