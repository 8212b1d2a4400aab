/*
 * Works directly on mesh connectivity and geometry: labelling cell components, integrating
 * boundary areas, testing points and planes against cells, and sorting the faces under boundary
 * elements. The functions keep no state of their own, but the area functions take their mesh from
 * the current simulation, while the others are given theirs. Areas and the bounding box are
 * reduced over the processes; the remaining queries answer for the mesh object passed in.
 * Announcing a mesh change is the one operation here that acts on other parts of the program, and
 * its steps have a fixed order.
 */
#include "Core/Mesh/MeshUtilities.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshChange.hpp"
#include "Core/Mesh/Point.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/MeshField.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/general/table.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/mesh/mesh.hpp"

#include <cmath>
#include <stdexcept>

void signalMeshChange(MeshChangeEvent event, ModelManager& manager, const MeshChangeContext& context) {
    // Checked before anything is touched, so a context without a mesh leaves the manager and the
    // fields unnotified.
    if (!context.mesh) throw std::invalid_argument("signalMeshChange: the change context names no mesh.");
    context.mesh->markReshaped();
    manager.onMeshChange(event, context);
    MeshFieldManager::update(event, *context.mesh);
}

// Depth-first flood fill with an explicit stack, so large components cannot exhaust the call
// stack. The input flags and the output labels share one array, which is why a separate visited
// list is needed. For a row of four cells valued 1, 1, 0, 1 the result is 0, 0, -1, 1.
void assign_connected_components(fem::GridFunction& cells) {
    fem::Mesh& mesh = *cells.FESpace()->GetMesh();
    const int ne = mesh.GetNE();
    // One value per cell is required because the values are indexed directly by element number.
    if (cells.Size() != ne)
        throw std::invalid_argument("assign_connected_components: expected one value per cell (" +
                                    std::to_string(ne) + "), got " + std::to_string(cells.Size()) + ".");
    double* values = cells.HostReadWrite();
    const fem::Table& neighbours = mesh.ElementToElementTable();
    std::vector<char> visited(static_cast<size_t>(ne), 0);
    std::vector<int> stack;
    int component = 0;
    for (int i = 0; i < ne; ++i) {
        // This test must come before the value test: cells of component 0 now hold 0.0 and would
        // otherwise be taken for unselected and overwritten with -1.
        if (visited[i]) continue;
        // Written as a negation so that NaN also counts as unselected.
        if (!(values[i] > 0.0)) {
            values[i] = -1.0;
            continue;
        }
        stack.push_back(i);
        while (!stack.empty()) {
            const int c = stack.back();
            stack.pop_back();
            // A cell can be pushed by several neighbours before it is popped; the later copies are
            // dropped here.
            if (visited[c]) continue;
            visited[c] = 1;
            values[c] = component;
            const int* row = neighbours.GetRow(c);
            for (int k = 0; k < neighbours.RowSize(c); ++k) {
                const int n = row[k];
                // The range check keeps neighbour numbers that are not cells of this array from
                // indexing it. Unselected neighbours are left alone and get their -1 when the
                // outer loop reaches them.
                if (n >= 0 && n < ne && n != c && !visited[n] && values[n] > 0.0) stack.push_back(n);
            }
        }
        ++component;
    }
}

std::unordered_map<int, double> MeshProperties::calculateSurfaceArea() {
    const Simulation* simulation = Simulation::currentOrNull();
    if (!simulation || !simulation->getMesh()) throw std::runtime_error("MeshProperties: no mesh is loaded.");
    const fem::Mesh& mesh = *simulation->getMesh()->getParMesh();
    // Seeding with zeros gives each attribute the mesh lists an entry, even when no boundary
    // element held here carries it.
    std::unordered_map<int, double> areas;
    for (int a : mesh.bdr_attributes)
        areas[a] = 0.0;
    fem::IsoparametricTransformation T;
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        mesh.GetBdrElementTransformation(b, &T);
        // The quadrature order follows the element's own map, so curved boundary elements get more
        // points than flat ones where their Jacobian needs it.
        const fem::IntegrationRule& ir = fem::IntRules.Get(mesh.GetBdrElementGeometry(b), T.OrderJ());
        double area = 0.0;
        for (int q = 0; q < ir.GetNPoints(); ++q) {
            T.SetIntPoint(&ir.IntPoint(q));
            // EvalWeight is the local area scaling at the point set just before; times the
            // quadrature weight, it gives that point's share of the physical area.
            area += T.EvalWeight() * ir.IntPoint(q).weight;
        }
        areas[mesh.GetBdrAttribute(b)] += area;
    }
    Parallel::AllReduce(areas);
    return areas;
}

double MeshProperties::getBoundaryArea(const Marker& marker) {
    // Integrates the whole boundary on each call, so a caller needing several markers does better
    // to keep the result of calculateSurfaceArea. It includes that function's reduction over the
    // processes, so all of them have to take part. Attributes unknown to the mesh add nothing.
    const auto areas = calculateSurfaceArea();
    double sum = 0.0;
    for (int a : marker.getAssociatedAttributes()) {
        const auto it = areas.find(a);
        if (it != areas.end()) sum += it->second;
    }
    return sum;
}

// The normal is not normalised here: for point (0,0,3), origin (0,0,1) and normal (0,0,2) the
// result is 4, twice the true distance.
double MeshQuery::distanceToPlane(const Point& point, const Point& origin, const Point& normal) {
    return (point.x - origin.x) * normal.x + (point.y - origin.y) * normal.y +
           (point.z - origin.z) * normal.z;
}

fem::Vector MeshQuery::calculateAverage(const fem::Vector& a, const fem::Vector& b, const fem::Vector& c) {
    // The result has three entries, so each input needs three as well.
    fem::Vector result(3);
    result = 0.0;
    result += a;
    result += b;
    result += c;
    result /= 3.0;
    return result;
}

bool MeshQuery::isPointInsideElement(fem::Mesh& mesh, int element, const Point& point) {
    if (mesh.GetNodes()) {
        // A curved cell is the image of its reference cell under its own map, not the polyhedron of its
        // vertices: map the point back and look where it lands.
        fem::IsoparametricTransformation T;
        mesh.GetElementTransformation(element, &T);
        double x[3] = {point.x, point.y, point.z};
        fem::Vector physical(x, mesh.SpaceDimension());
        fem::IntegrationPoint reference;
        // TransformBack inverts the cell's map and returns 0 when the point found lies inside the
        // reference cell.
        return T.TransformBack(physical, reference) == 0;
    }
    fem::Array<int> faces, ori;
    mesh.GetElementFaces(element, faces, ori);
    fem::IsoparametricTransformation T;
    mesh.GetElementTransformation(element, &T);
    // The cell's centre serves as a point known to be inside, which shows for each face which side
    // of its plane is the inner one. This relies on the cell being convex.
    const fem::IntegrationPoint& centre = fem::Geometries.GetCenter(mesh.GetElementGeometry(element));
    T.SetIntPoint(&centre);
    fem::Vector c;
    T.Transform(centre, c);
    const int sdim = mesh.SpaceDimension();
    fem::Vector n(sdim);
    fem::Array<int> fv;
    for (int f : faces) {
        fem::FaceElementTransformations* FT = mesh.GetFaceElementTransformations(f);
        const fem::IntegrationPoint& fc = fem::Geometries.GetCenter(mesh.GetFaceGeometry(f));
        FT->SetAllIntPoints(&fc);
        fem::CalcOrtho(FT->Jacobian(), n);
        n /= n.Norml2();
        mesh.GetFaceVertices(f, fv);
        // Any vertex of the face will do as the point its plane passes through.
        const double* v = mesh.GetVertex(fv[0]);
        const double p[3] = {point.x, point.y, point.z};
        double e = 0.0, s = 0.0;
        for (int k = 0; k < sdim; ++k) {
            e += (c(k) - v[k]) * n(k);
            s += (p[k] - v[k]) * n(k);
        }
        // The direction of the face normal is arbitrary, so the centre's offset e fixes the sign.
        // With e = 0.5 and s = -0.2 the point is on the other side from the centre: outward is 0.2
        // and the cell is rejected. A point on the plane has s = 0 and passes.
        const double outward = e > 0 ? -s : s;
        if (outward > 0) return false;
    }
    return true;
}

bool MeshQuery::isElementCutByPlane(const fem::Mesh& mesh, int element, const Point& origin,
                                    const Point& normal) {
    const fem::Element* el = mesh.GetElement(element);
    if (!el)
        throw std::out_of_range("MeshQuery::isElementCutByPlane: no element " + std::to_string(element) +
                                ".");
    const int* v = el->GetVertices();
    auto side = [&](int vertex) {
        const double* x = mesh.GetVertex(vertex);
        return (x[0] - origin.x) * normal.x + (x[1] - origin.y) * normal.y + (x[2] - origin.z) * normal.z;
    };
    for (int ed = 0; ed < el->GetNEdges(); ++ed) {
        const int* ends = el->GetEdgeVertices(ed);
        // Ends at offsets 0.5 and -0.25 give a negative product, so the cell is cut. An end
        // exactly on the plane gives 0, so a cell that merely touches the plane is not.
        if (side(v[ends[0]]) * side(v[ends[1]]) < 0) return true;
    }
    return false;
}

std::unordered_set<int> MeshQuery::boundaryEdgesWithAttributes(const fem::Mesh& mesh,
                                                               const fem::Array<int>& attributes) {
    // Copied into a set so that each boundary element costs one lookup, whatever the length of the
    // list.
    const std::set<int> wanted(attributes.begin(), attributes.end());
    std::unordered_set<int> result;
    fem::Array<int> edges, cor;
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        if (!wanted.count(mesh.GetBdrAttribute(b))) continue;
        mesh.GetBdrElementEdges(b, edges, cor);
        result.insert(edges.begin(), edges.end());
    }
    return result;
}

std::pair<fem::Vector, fem::Vector> MeshQuery::boundingBox(const fem::Mesh& mesh) {
    fem::Vector lo, hi;
    // The cast is there because GetBoundingBox is not a const method. The corners are then reduced
    // componentwise, so each process receives the box of the whole mesh.
    const_cast<fem::Mesh&>(mesh).GetBoundingBox(lo, hi, 2);
    Parallel::AllReduceMin(lo.GetData(), lo.Size());
    Parallel::AllReduceMax(hi.GetData(), hi.Size());
    return {lo, hi};
}

namespace ostrel {

std::vector<int> compute_outer_faces(const fem::Mesh& mesh, const std::function<bool(int)>& predicate) {
    std::vector<int> result;
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        const int f = mesh.GetBdrElementFaceIndex(b);
        if (f < 0) continue;
        const auto info = mesh.GetFaceInformation(f);
        // Boundary elements may also sit on faces between two cells; those are dropped here, which
        // leaves element[0] as the face's only cell.
        if (info.topology != fem::Mesh::FaceTopology::Boundary) continue;
        if (predicate(mesh.GetAttribute(info.element[0].index))) result.push_back(f);
    }
    return result;
}

bool does_every_face_have_attribute(const fem::Mesh& mesh, const std::vector<int>& faces,
                                    const std::set<int>& attributes) {
    std::unordered_set<int> under;
    for (int b = 0; b < mesh.GetNBE(); ++b)
        if (attributes.count(mesh.GetBdrAttribute(b))) under.insert(mesh.GetBdrElementFaceIndex(b));
    // An empty face list is satisfied trivially, so this must precede the next test, which would
    // answer false.
    if (faces.empty()) return true;
    if (under.empty()) return false;
    for (int f : faces)
        if (!under.count(f)) return false;
    return true;
}

std::pair<std::unordered_set<int>, std::unordered_set<int>> split_boundary_faces(const fem::Mesh& mesh,
                                                                                 const Marker& marker) {
    const fem::Array<int>& array = marker.getMarker();
    std::unordered_set<int> interior, exterior;
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        const int a = mesh.GetBdrAttribute(b);
        // Attributes start at 1 and the marker array at 0, so attribute 3 is read from array[2].
        // The range check must come first, because the array may be shorter than the largest
        // attribute in the mesh.
        if (a < 1 || a > array.Size() || array[a - 1] != 1) continue;
        const int f = mesh.GetBdrElementFaceIndex(b);
        if (f < 0) continue;
        // The choice depends on the face alone, so no face can land in both sets, and two boundary
        // elements on one face yield a single entry.
        if (mesh.GetFaceInformation(f).topology == fem::Mesh::FaceTopology::Boundary)
            exterior.insert(f);
        else
            interior.insert(f);
    }
    return {interior, exterior};
}

} // namespace ostrel
