/*
 * Gives the cells of each coil the area of the conductor's cross-section at their place. A
 * potential running from 0 to 1 along the coil is solved first; its level surfaces, cut cell by
 * cell into polygons, are summed per group into a table of area against level, and a cell then
 * reads the table at the potential of its centre. Open coils share one solve between their
 * terminals, while a closed coil is solved twice with cuts in different places. Results go to the
 * mesh field VarCoilCrossSection, and group numbers come from VarCoilGroup, which must be filled
 * beforehand. Open coils are handled before closed ones, because writing their result zeroes the
 * whole field.
 */
#include "Models/Electromagnetics/ExcitationCoil/CoilCrossSection.hpp"

#include "Core/Mesh/DofExtraction.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshIteratorCell.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilFields.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilPreparation.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilDescription.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilTopology.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"

#include "Fem/fem/fespace.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/mesh/mesh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_set>

namespace ostrel::Electromagnetics::ExcitationCoil {

namespace {

using Diffusion =
    ostrel::Core::WeakForms::GeneralBilinearForm<ostrel::Core::WeakForms::detail::DiffusionIntegratorFA, 2,
                                                 false>;
using Flags = WeakFormManager::Flags;
using CrossSectionHelper::CrossSectionValuesMap;

// Steps of 0.01 from 0 to 1 with both ends included: indices 0 and 100 are the ends, 1 to 99 the
// interior levels.
constexpr int levelCount = 101;

// Each level is computed as k * 0.01 rather than by repeated addition, so rounding errors do not
// build up along the table.
std::vector<double> levels() {
    std::vector<double> t(levelCount);
    for (int k = 0; k < levelCount; ++k)
        t[static_cast<std::size_t>(k)] = k * 0.01;
    return t;
}

// Shared by the open coils' solve and both solves of a closed coil. With the absolute tolerance at
// zero, only the relative one can end the iteration before its limit of 500.
SolverAmg::Settings settings() {
    SolverAmg::Settings s;
    s.name = "ExcitationCoil::CrossSectionCalculation";
    s.relativeTolerance = 1e-10;
    s.absoluteTolerance = 0.0;
    s.maxIterations = 500;
    s.convergencePolicy = SolverNonConvergencePolicy::PRINT;
    s.lineSmoother = true;
    s.lineThreshold = 0.5;
    s.krylov = KrylovMethod::PCG;
    s.owner = "ExcitationCoilModel";
    return s;
}

// The order of an unordered_set is unspecified, so the entries are sorted to give the same list on
// each run. Entries already in the list are neither sorted again nor checked for duplicates.
void appendSet(fem::Array<int>& list, std::unordered_set<int> const& set) {
    std::vector<int> sorted(set.begin(), set.end());
    std::sort(sorted.begin(), sorted.end());
    for (int d : sorted)
        list.Append(d);
}

// A negative entry stands for a dof with reversed sign, stored as -1 - d: both 3 and -4 give index
// 3. The sign itself is dropped, as only the position in the vector is wanted.
int decode(int d) {
    return d >= 0 ? d : -1 - d;
}

/// The section of a cell at level t: the points where its edges cross the level (linear along each edge).
std::vector<Point> section(fem::Mesh const& mesh, int element, fem::GridFunction const& phi, double t) {
    // A plane cuts at most six edges of a hexahedron and four of a tetrahedron; a level passing
    // through vertices can yield more points, and the vector then simply grows.
    std::vector<Point> points;
    points.reserve(6);
    fem::Array<int> edges, orientation, ends;
    mesh.GetElementEdges(element, edges, orientation);
    for (int k = 0; k < edges.Size(); ++k) {
        mesh.GetEdgeVertices(edges[k], ends);
        int const s = ends[0], f = ends[1];
        // Vertex numbers serve directly as indices into phi, so its space must number one dof per
        // vertex first, in the mesh's vertex order.
        double const ps = phi(s), pf = phi(f);
        if (ps == pf) continue; // an edge lying in the level (or parallel to it) adds no crossing
        // Both ends of the range count. A level passing exactly through a vertex therefore gives
        // the same point once for each sloping edge meeting there; such repeats only add triangles
        // of zero area later.
        if (t < std::min(ps, pf) || t > std::max(ps, pf)) continue;
        // The fraction of the way from s to f; the divisor is nonzero because edges with equal
        // ends were skipped. With ps = 0.2, pf = 0.6 and t = 0.3, w = 0.25, a quarter of the way
        // along.
        double const w = (t - ps) / (pf - ps);
        double const* xs = mesh.GetVertex(s);
        double const* xf = mesh.GetVertex(f);
        points.emplace_back(xs[0] + w * (xf[0] - xs[0]), xs[1] + w * (xf[1] - xs[1]),
                            xs[2] + w * (xf[2] - xs[2]));
    }
    return points;
}

/// Adds to `areas`, over the coil's cells (cut cells left out when asked) whose group has an entry, the
/// level-surface areas at the interior levels.
void addLevelAreas(fem::Mesh const& mesh, std::vector<double> const& t, CoilSpecification const& coil,
                   fem::GridFunction const& phi, bool skipCut, CrossSectionValuesMap& areas) {
    std::size_t const n = t.size();
    // Fewer than three levels leave no interior one, so the areas stay as they were.
    if (n < 3) return;
    auto const groups = MeshFieldManager::get<VarCoilGroup>(const_cast<fem::Mesh*>(&mesh));
    auto const cut = MeshFieldManager::get<VarClosedCoilCutMarker>(const_cast<fem::Mesh*>(&mesh));
    for (int element : MeshIteratorCell(mesh, coil.getMarker())) {
        // The potential is continuous around a ring, so it has to fall back from its highest to
        // its lowest value across the cut. Counting those cells would add a second crossing of the
        // levels there.
        if (skipCut && cut.at(element) != 0.0) continue;
        auto found = areas.find(static_cast<int>(groups.at(element)));
        if (found == areas.end()) continue;
        // Entries up to index n - 2 are written below, so a shorter vector is refused. A longer
        // one is accepted and its tail left alone.
        if (found->second.size() < n)
            throw std::invalid_argument(
                fmt::format("CrossSectionHelper: the areas of coil '{}', group {}, hold "
                            "{} values for {} levels",
                            coil.getName(), found->first, found->second.size(), n));
        // Only the levels within the cell's range of values cross it: the others are not looked at.
        fem::Array<int> vertices;
        mesh.GetElementVertices(element, vertices);
        // The vertex values bound the crossings because section() interpolates linearly along
        // edges and looks at nothing else in the cell.
        double lowest = phi(vertices[0]), highest = lowest;
        for (int v : vertices) {
            lowest = std::min(lowest, phi(v));
            highest = std::max(highest, phi(v));
        }
        // The first and last level are left out: there the level surface is the end of the coil
        // itself, and the callers fill those two entries by other means.
        for (std::size_t k = 1; k + 1 < n; ++k) {
            if (t[k] < lowest || t[k] > highest) continue;
            std::vector<Point> points = section(mesh, element, phi, t[k]);
            // One or two points mean that the level only touches a vertex or an edge, which has no
            // area.
            if (points.size() < 3) continue;
            // section() returns points in the order of the cell's edges, not around the polygon,
            // so they are ordered before the triangle fan is summed.
            CrossSectionHelper::sortPointsByAngle(points);
            found->second[k] += CrossSectionHelper::calculate_area(points);
        }
    }
}

/// Σ over the coil's cells (cut cells left out when asked) of the level-surface areas, per group.
CrossSectionValuesMap levelAreas(fem::Mesh const& mesh, CoilSpecification const& coil,
                                 fem::GridFunction const& phi, bool skipCut) {
    // The zeroed entries made here also decide which groups are counted, since cells of groups
    // without an entry are skipped.
    CrossSectionValuesMap areas(levelCount, coil.getGroupIds());
    addLevelAreas(mesh, levels(), coil, phi, skipCut, areas);
    return areas;
}

// Sums the area of the marked boundary faces under the group of the cell behind each face. Groups
// without such a face get no entry, so callers must check before reading.
std::map<int, double> boundaryAreaByGroup(fem::Mesh& mesh, Marker const& marker, VarCoilGroup const& groups) {
    std::map<int, double> result;
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        if (!marker.contains(mesh.GetBdrAttribute(b))) continue;
        int e1 = -1, e2 = -1;
        mesh.GetFaceElements(mesh.GetBdrElementFace(b), &e1, &e2);
        // A boundary face has a cell on at least one side; the first is preferred and the second
        // is only the fallback. A negative group number is then skipped.
        int const e = e1 >= 0 ? e1 : e2;
        if (e < 0) continue;
        int const g = static_cast<int>(groups.at(e));
        if (g < 0) continue;
        fem::ElementTransformation* T = mesh.GetBdrElementTransformation(b);
        fem::IntegrationRule const& rule = fem::IntRules.Get(T->GetGeometryType(), T->OrderJ());
        double area = 0.0;
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            T->SetIntPoint(&ip);
            // Reference weight times surface Jacobian. For a flat triangle the weights add up to
            // 1/2 and the Jacobian is twice the area, which gives the area itself.
            area += ip.weight * T->Weight();
        }
        result[g] += area;
    }
    return result;
}

// Evaluates phi at the cell's reference centre and, for non-null pointers, also returns that point
// in space and the gradient there. The integration point is set on the transformation first,
// because the gradient is taken at that point.
double valueAtCentre(fem::Mesh& mesh, int element, fem::GridFunction const& phi, Point* where = nullptr,
                     fem::Vector* gradient = nullptr) {
    fem::ElementTransformation* T = mesh.GetElementTransformation(element);
    fem::IntegrationPoint const& ip = fem::Geometries.GetCenter(mesh.GetElementGeometry(element));
    T->SetIntPoint(&ip);
    if (where) {
        fem::Vector x;
        T->Transform(ip, x);
        *where = Point(x(0), x(1), x(2));
    }
    if (gradient) phi.GetGradient(*T, *gradient);
    return phi.GetValue(*T, ip);
}

/// The loop potential of a closed coil from the cut of `topology`, scaled to [0, 1] on the coil's dofs.
void solveClosedPotential(ExcitationCoilModel const& model, fem::FiniteElementSpace& space,
                          CoilSpecification const& coil, CoilTopologyClosed const& topology,
                          std::unordered_set<int> const& dofs, GfVariable& phi) {
    // Clears earlier values, so the dofs held outside the coil are held at zero.
    phi.getGridFunction() = 0.0;
    auto manager = CoilHelper::newCoilFormManager(space);
    CoilHelper::attachFormsClosedCoil(model, *manager, coil, topology);
    fem::Array<int> essential;
    // Every dof outside the coil is held (its row is empty), and one inside removes the constant.
    appendSet(essential, DofExtraction::localDofsToTrueDofs(
                             space, DofExtraction::getVolumeDofsComplement(space, coil.getMarker())));
    essential.Append(DofExtraction::fixSingleDof(space, coil.getMarker()));
    manager->getField(0).assembleAndFinalize();
    CoilHelper::solveOnRegion(*manager, phi, essential, settings());
    fem::GridFunction& gf = phi.getGridFunction();
    // The extremes are taken over the coil's dofs only, as the zeros held outside would distort
    // the range. Which dof was fixed, and at what value, drops out in the scaling: for a range of
    // -0.2 to 0.6, a value of 0.2 becomes 0.5.
    double lowest = std::numeric_limits<double>::infinity(), highest = -lowest;
    for (int d : dofs) {
        lowest = std::min(lowest, gf(decode(d)));
        highest = std::max(highest, gf(decode(d)));
    }
    // A constant potential has no range to divide by and is left unscaled.
    if (highest - lowest > 0.0)
        for (int d : dofs)
            gf(decode(d)) = (gf(decode(d)) - lowest) / (highest - lowest);
}

/// Per group, the areas of levels 1 … 99 with the ends extended (a closed coil has no terminal faces).
std::map<int, EquidistantGridInterpolation<std::vector<double>>> tableOf(CrossSectionValuesMap areas) {
    // Without the extension the end entries would still be zero, and a cell at potential 0.005
    // would read only half the area of level 0.01. The map is taken by value because its ends are
    // overwritten.
    std::map<int, EquidistantGridInterpolation<std::vector<double>>> table;
    for (auto& [group, values] : areas) {
        values.front() = values[1];
        values.back() = values[levelCount - 2];
        table.emplace(group, EquidistantGridInterpolation<std::vector<double>>(levels(), values));
    }
    return table;
}

} // namespace

namespace CrossSectionHelper {

// Creates one vector of count zeros per group; a group listed twice still has a single entry.
CrossSectionValuesMap::CrossSectionValuesMap(std::size_t count, std::vector<int> const& groups) {
    for (int g : groups)
        (*this)[g].assign(count, 0.0);
}

// maps[i] belongs to coils[i]. Areas are added to what the maps already hold, so they should start
// at zero, and a second call with the same maps would double them. Cut cells are counted here,
// unlike in the closed-coil path.
void calculateCrossSection(Mesh const& mesh, std::vector<double> const& levels,
                           std::vector<CrossSectionValuesMap>& maps, fem::GridFunction const& potential,
                           std::vector<std::shared_ptr<CoilSpecification>> const& coils) {
    if (maps.size() != coils.size())
        throw std::invalid_argument(
            fmt::format("CrossSectionHelper::calculateCrossSection: {} value maps for {} coils", maps.size(),
                        coils.size()));
    if (levels.size() < 2) return;
    fem::Mesh const& fmesh = *mesh.getParMesh();
    for (std::size_t i = 0; i < coils.size(); ++i)
        addLevelAreas(fmesh, levels, *coils[i], potential, false, maps[i]);
}

// Clears the field over the whole mesh, then interpolates each coil's table at the cell centres.
// The maps must be complete, end levels included, since centres below the second level or above
// the last but one interpolate towards them.
void setCrossSectionVar(Mesh const& mesh, std::vector<double> const& levels,
                        std::vector<CrossSectionValuesMap> const& maps, fem::GridFunction const& potential,
                        std::vector<std::shared_ptr<CoilSpecification>> const& coils) {
    if (maps.size() != coils.size())
        throw std::invalid_argument(fmt::format(
            "CrossSectionHelper::setCrossSectionVar: {} value maps for {} coils", maps.size(), coils.size()));
    fem::Mesh& fmesh = *mesh.getParMesh();
    auto section = MeshFieldManager::get<VarCoilCrossSection>(&fmesh);
    auto const groups = MeshFieldManager::get<VarCoilGroup>(&fmesh);
    *section.gridFunction = 0.0;
    for (std::size_t i = 0; i < coils.size(); ++i) {
        std::map<int, EquidistantGridInterpolation<std::vector<double>>> table;
        for (auto const& [group, values] : maps[i])
            table.emplace(group, EquidistantGridInterpolation<std::vector<double>>(levels, values));
        for (int element : MeshIteratorCell(fmesh, coils[i]->getMarker())) {
            // Cells whose group has no table keep zero; a cell lying in the markers of several
            // coils collects the sum of their values.
            auto const found = table.find(static_cast<int>(groups.at(element)));
            if (found == table.end()) continue;
            (*section.gridFunction)(element) += found->second(valueAtCentre(fmesh, element, potential));
        }
    }
}

// Orders the points of a plane polygon by their angle around their mean, in place. Degenerate
// sets, with the first point on the mean or all points on one line, keep their order.
void sortPointsByAngle(std::vector<Point>& points) {
    std::size_t const m = points.size();
    if (m < 3) return;
    Point c(0, 0, 0);
    for (Point const& p : points) {
        c.x += p.x / static_cast<double>(m);
        c.y += p.y / static_cast<double>(m);
        c.z += p.z / static_cast<double>(m);
    }
    auto sub = [](Point const& a, Point const& b) { return Point(a.x - b.x, a.y - b.y, a.z - b.z); };
    auto cross = [](Point const& a, Point const& b) {
        return Point(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
    };
    auto dot = [](Point const& a, Point const& b) { return a.x * b.x + a.y * b.y + a.z * b.z; };
    Point u = sub(points[0], c);
    double const lu = std::sqrt(dot(u, u));
    if (lu < 1e-30) return;
    u = Point(u.x / lu, u.y / lu, u.z / lu);
    Point w(0, 0, 0);
    double best = 0.0;
    // The longest cross product fixes the normal, so a point nearly in line with u, whose product
    // is tiny and poorly directed, does not decide it.
    for (std::size_t i = 1; i < m; ++i) {
        Point const wi = cross(u, sub(points[i], c));
        double const l2 = dot(wi, wi);
        if (l2 > best) {
            best = l2;
            w = wi;
        }
    }
    // best is a squared length, so 1e-60 matches the 1e-30 used for lengths above.
    if (best < 1e-60) return;
    double const lw = std::sqrt(best);
    Point const normal(w.x / lw, w.y / lw, w.z / lw);
    Point const v = cross(normal, u);
    // Angles run from -π to π with points[0] at 0, so it need not stay first. A square's corners
    // at 0, 90, 180 and -90 degrees come out as -90, 0, 90, 180: still one turn around the
    // polygon.
    std::sort(points.begin(), points.end(), [&](Point const& a, Point const& b) {
        Point const da = sub(a, c), db = sub(b, c);
        return std::atan2(dot(da, v), dot(da, u)) < std::atan2(dot(db, v), dot(db, u));
    });
}

// Sums a fan of triangles from the first point, which suits convex polygons with ordered points. A
// unit square gives two triangles of 0.5. Lengths of cross products are added, so the sense of
// rotation does not matter.
double calculate_area(std::vector<Point> const& points) {
    if (points.size() < 3) return 0.0;
    double area = 0.0;
    Point const& p0 = points[0];
    for (std::size_t i = 1; i + 1 < points.size(); ++i) {
        double const ax = points[i].x - p0.x, ay = points[i].y - p0.y, az = points[i].z - p0.z;
        double const bx = points[i + 1].x - p0.x, by = points[i + 1].y - p0.y, bz = points[i + 1].z - p0.z;
        double const cx = ay * bz - az * by, cy = az * bx - ax * bz, cz = ax * by - ay * bx;
        area += 0.5 * std::sqrt(cx * cx + cy * cy + cz * cz);
    }
    return area;
}

// The same area from a fan around the mean of the points, closed by the modulo from the last point
// back to the first. A unit square gives four triangles of 0.25. For points not in one plane the
// result can differ from calculate_area.
double calculate_area2(std::vector<Point> const& points) {
    std::size_t const m = points.size();
    if (m < 3) return 0.0;
    Point c(0, 0, 0);
    for (Point const& p : points) {
        c.x += p.x / static_cast<double>(m);
        c.y += p.y / static_cast<double>(m);
        c.z += p.z / static_cast<double>(m);
    }
    double area = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        Point const& p = points[i];
        Point const& q = points[(i + 1) % m];
        double const ax = p.x - c.x, ay = p.y - c.y, az = p.z - c.z;
        double const bx = q.x - c.x, by = q.y - c.y, bz = q.z - c.z;
        double const cx = ay * bz - az * by, cy = az * bx - ax * bz, cz = ax * by - ay * bx;
        area += 0.5 * std::sqrt(cx * cx + cy * cy + cz * cz);
    }
    return area;
}

// Afterwards, potential holds the solution for the open coils; it stays untouched when there are
// none, as closed coils use potentials of their own.
void solveCoilCrossSection(ExcitationCoilModel const& model, Mesh const& mesh,
                           GfCrossSectionPotential& potential,
                           std::vector<std::shared_ptr<CoilSpecification>> const& coils) {
    fem::Mesh& fmesh = *mesh.getParMesh();
    fem::FiniteElementSpace& space = potential.getSpace();
    auto section = MeshFieldManager::get<VarCoilCrossSection>(&fmesh);
    auto const groups = MeshFieldManager::get<VarCoilGroup>(&fmesh);
    *section.gridFunction = 0.0;

    // Open coils: one terminal-to-terminal potential, 0 on In and 1 on Out; every dof outside the open
    // coils is held (its row would be empty).
    std::vector<std::shared_ptr<CoilSpecification>> open;
    for (auto const& coil : coils)
        if (dynamic_cast<CoilTopologyOpen const*>(coil->getTopology().get())) open.push_back(coil);
    if (!open.empty()) {
        auto manager = CoilHelper::newCoilFormManager(space);
        fem::Array<int> essential;
        fem::GridFunction& phi = potential.getGridFunction();
        phi = 0.0;
        std::vector<int> volumes;
        for (auto const& coil : open) {
            // The unit coefficient makes the potential depend on the coil's shape alone, not on
            // its material.
            manager->addForm<Diffusion>(
                "CrossSectionHelper::GradGammaGrad", coil->getMarker(), Flags::None,
                std::shared_ptr<fem::Coefficient const>(std::make_shared<fem::ConstantCoefficient>(1.0)));
            auto const& topology = dynamic_cast<CoilTopologyOpen const&>(*coil->getTopology());
            for (auto const& [terminal, value] :
                 {std::pair<Marker const*, double>{&topology.getInMarker(), 0.0},
                  {&topology.getOutMarker(), 1.0}}) {
                // The terminal values are written into phi before the solve, and their dofs join
                // the held ones, so they act as the boundary values of this coil.
                fem::ConstantCoefficient constant(value);
                fem::Array<int> list;
                space.GetEssentialTrueDofs(terminal->getMarker(), list);
                phi.ProjectBdrCoefficient(constant, terminal->getMarker());
                essential.Append(list);
            }
            // The volumes of all open coils are gathered before the complement is taken.
            // Complements taken coil by coil would hold the dofs of every other open coil.
            fem::Array<int> const& attributes = coil->getMarker().getAssociatedAttributes();
            volumes.insert(volumes.end(), attributes.begin(), attributes.end());
        }
        appendSet(essential,
                  DofExtraction::localDofsToTrueDofs(
                      space, DofExtraction::getVolumeDofsComplement(space, Marker(Where::Volume, volumes))));
        manager->getField(0).assembleAndFinalize();
        CoilHelper::solveOnRegion(*manager, potential, essential, settings());
        // The interior levels from the potential's level surfaces, the end levels from the terminal faces.
        std::vector<double> const t = levels();
        std::vector<CrossSectionValuesMap> maps;
        for (auto const& coil : open)
            maps.emplace_back(t.size(), coil->getGroupIds());
        calculateCrossSection(mesh, t, maps, phi, open);
        for (std::size_t i = 0; i < open.size(); ++i) {
            auto const& topology = dynamic_cast<CoilTopologyOpen const&>(*open[i]->getTopology());
            auto const in = boundaryAreaByGroup(fmesh, topology.getInMarker(), groups);
            auto const out = boundaryAreaByGroup(fmesh, topology.getOutMarker(), groups);
            // A group that has no face on a terminal gets zero there. This has to happen before
            // setCrossSectionVar, which interpolates up to the end levels.
            for (auto& [group, values] : maps[i]) {
                values.front() = in.count(group) ? in.at(group) : 0.0;
                values.back() = out.count(group) ? out.at(group) : 0.0;
            }
        }
        setCrossSectionVar(mesh, t, maps, phi, open);
    }

    // Closed coils: two loop potentials, the second cut where the first potential is one half; each cell
    // reads the potential whose cut is far from it.
    for (auto const& coil : coils) {
        auto const* closed = dynamic_cast<CoilTopologyClosed const*>(coil->getTopology().get());
        if (!closed) continue;
        std::unordered_set<int> const dofs = DofExtraction::getVolumeDofs(space, coil->getMarker());
        GfCrossSectionPotential first(space);
        solveClosedPotential(model, space, *coil, *closed, dofs, first);
        auto const firstTable = tableOf(levelAreas(fmesh, *coil, first.getGridFunction(), true));
        auto const cut = MeshFieldManager::get<VarClosedCoilCutMarker>(&fmesh);
        // Looks for the uncut cell whose centre value is nearest one half, roughly opposite the
        // first cut. Its centre and the unit gradient, which points along the coil, define the
        // plane of the second cut.
        double best = std::numeric_limits<double>::infinity();
        Point centre(0, 0, 0);
        Point direction(0, 0, 0);
        for (int element : MeshIteratorCell(fmesh, coil->getMarker())) {
            if (cut.at(element) != 0.0) continue;
            Point x(0, 0, 0);
            fem::Vector g(3);
            double const d = std::abs(valueAtCentre(fmesh, element, first.getGridFunction(), &x, &g) - 0.5);
            if (d < best) {
                best = d;
                centre = x;
                // A zero gradient is kept as it is instead of being divided by its norm.
                double const norm = g.Norml2();
                direction =
                    norm > 0.0 ? Point(g(0) / norm, g(1) / norm, g(2) / norm) : Point(g(0), g(1), g(2));
            }
        }
        CoilTopologyClosed const opposite(centre.x, centre.y, centre.z, direction.x, direction.y,
                                          direction.z);
        GfCrossSectionPotential second(space);
        solveClosedPotential(model, space, *coil, opposite, dofs, second);
        auto const secondTable = tableOf(levelAreas(fmesh, *coil, second.getGridFunction(), true));
        for (int element : MeshIteratorCell(fmesh, coil->getMarker())) {
            int const group = static_cast<int>(groups.at(element));
            double const a = valueAtCentre(fmesh, element, first.getGridFunction());
            double const b = valueAtCentre(fmesh, element, second.getGridFunction());
            // Near its own cut a potential is close to 0 or 1 and its table is least reliable. A
            // cell with a = 0.02 lies beside the first cut and reads the second potential, which
            // is near one half there; one with a = 0.4 keeps the first.
            bool const useFirst = a >= 0.25 && a <= 0.75;
            auto const& table = useFirst ? firstTable : secondTable;
            // Each potential is looked up in its own table, as the same cell has different levels
            // in the two. The value is assigned, not added, and a group without a table gives
            // zero.
            auto const found = table.find(group);
            (*section.gridFunction)(element) = found == table.end() ? 0.0 : found->second(useFirst ? a : b);
        }
    }
}

} // namespace CrossSectionHelper

} // namespace ostrel::Electromagnetics::ExcitationCoil
