/*
 * Warns about elements whose Jacobian determinant is not clearly positive, stops a load whose
 * geometry is not finite, and caches the order of each element's Jacobian weight. checkLoadedMesh
 * scans the elements in parts on the mesh threads, merges the parts' records, then combines the
 * results across processes, so all processes must call it together. The cached order is a separate
 * path: it is worked out for a whole mesh at the first request and served from memory until the
 * mesh changes.
 */
#include "Core/Mesh/CheckMesh.hpp"

#include "Core/Common/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fixed_point_weight.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/fem/geom_basis.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Fem/mesh/mesh_threads.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

/// What one pass over the elements finds: the Jacobian determinants at each element's nodes and centre,
/// and how many elements have a non-finite Jacobian weight at their centre.
struct ElementScan {
    // worst_cell stays -1 while no element is inverted, and is an index local to this process.
    int inverted = 0, slivers = 0, worst_cell = -1, non_finite = 0;
    // The infinities are the neutral start for min and max: the first finite determinant replaces
    // them, and a part without elements leaves the merged result unchanged.
    double worst = std::numeric_limits<double>::infinity();
    double min_det = std::numeric_limits<double>::infinity();
    double max_det = -std::numeric_limits<double>::infinity();
};

using fem::FixedPointWeight;

ElementScan scanElements(fem::Mesh& mesh) {
    const fem::FiniteElementSpace* nodal = mesh.GetNodalFESpace();
    const int order = mesh.GetCurvedOrder() > 0 ? mesh.GetCurvedOrder() : 1;
    // Parts of the elements are scanned on the mesh threads and put together in element order: the
    // counts add up, the extremes and the first worst element are those of one pass.
    const int parts = fem::mesh_threads::Parts(mesh.GetNE());
    std::vector<ElementScan> scans(static_cast<size_t>(parts));
    fem::mesh_threads::ForEachPart(parts, mesh.GetNE(), [&](int p, long first, long last) {
        // Each part writes to its own record and keeps its own matrices and point lists, so the
        // threads need no lock here.
        ElementScan& scan = scans[static_cast<size_t>(p)];
        // The points each kind of element is checked at, with the basis derivatives there: the
        // element's geometry nodes (none for a simplex with first-order nodes, which has one Jacobian:
        // the centre gives the same determinant as every node, bit for bit), then its centre, last.
        std::vector<std::pair<std::pair<const fem::FiniteElement*, int>, std::vector<FixedPointWeight>>>
            kinds;
        fem::DenseMatrix pm, J;
        for (long ei = first; ei < last; ++ei) {
            const int e = static_cast<int>(ei);
            const auto g = static_cast<fem::Geometry::Type>(mesh.GetElementGeometry(e));
            const fem::FiniteElement* fe = nodal ? nodal->GetFE(e) : nullptr;
            const std::vector<FixedPointWeight>* points = nullptr;
            // Points and basis derivatives are built once per pair of finite element and geometry,
            // then reused for the part's later elements. Without nodes fe is null and the geometry
            // alone tells the kinds apart.
            for (const auto& k : kinds)
                if (k.first.first == fe && k.first.second == g) points = &k.second;
            if (!points) {
                std::vector<FixedPointWeight> at;
                const bool affine = fe && fe->GetOrder() == 1 &&
                                    (g == fem::Geometry::SEGMENT || g == fem::Geometry::TRIANGLE ||
                                     g == fem::Geometry::TETRAHEDRON);
                if (fe && !affine) {
                    const fem::IntegrationRule& nodes = fe->GetNodes();
                    for (int i = 0; i < nodes.GetNPoints(); ++i)
                        at.emplace_back(g, order, nodes.IntPoint(i));
                }
                at.emplace_back(g, order, fem::Geometries.GetCenter(g));
                kinds.emplace_back(std::make_pair(fe, static_cast<int>(g)), std::move(at));
                // Taken after the insertion, since growing kinds may move its entries; points
                // starts as null for each element, so no pointer from before a move is used.
                points = &kinds.back().second;
            }
            mesh.GetElementNodes(e, pm);
            double element_min = std::numeric_limits<double>::infinity();
            double det = 0.0;
            for (const FixedPointWeight& weight : *points) {
                det = weight(pm, J);
                // std::min and std::max keep their first argument when the second is NaN, so a NaN
                // leaves the extremes untouched; at the centre it shows up only in the isfinite
                // test after the loop.
                scan.min_det = std::min(scan.min_det, det);
                scan.max_det = std::max(scan.max_det, det);
                element_min = std::min(element_min, det);
            }
            if (!std::isfinite(det)) ++scan.non_finite; // det is the centre's weight
            // Zero counts as inverted, and an element counts once however many of its points are
            // bad. Determinants 0.2, -0.1 and 0.3 give element_min -0.1 and one inverted element;
            // a smallest value of 1e-15 gives a sliver.
            if (element_min <= 0.0) {
                ++scan.inverted;
                if (element_min < scan.worst) {
                    scan.worst = element_min;
                    scan.worst_cell = e;
                }
            } else if (element_min < 1e-14) {
                ++scan.slivers;
            }
        }
    });
    ElementScan scan;
    for (const ElementScan& part : scans) {
        scan.inverted += part.inverted;
        scan.slivers += part.slivers;
        scan.non_finite += part.non_finite;
        scan.min_det = std::min(scan.min_det, part.min_det);
        scan.max_det = std::max(scan.max_det, part.max_det);
        // The strict comparison keeps the earlier part on a tie, as the one inside the scan keeps
        // the earlier element: if parts 0 and 1 both have a worst value of -0.1, the cell from
        // part 0 is reported.
        if (part.worst < scan.worst) {
            scan.worst = part.worst;
            scan.worst_cell = part.worst_cell;
        }
    }
    return scan;
}

// Takes the scan by value because the reductions overwrite its fields. They run before any test,
// so every process takes part whatever its own elements look like; worst_cell is not reduced and
// remains this process's own index.
void reportJacobians(ElementScan scan) {
    Parallel::GlobalMax(scan.inverted);
    Parallel::GlobalMax(scan.slivers);
    Parallel::GlobalMin(scan.min_det);
    Parallel::GlobalMax(scan.max_det);
    if (scan.inverted > 0) {
        const std::string bar(60, '=');
        Logger::log(
            Verbosity::WARNING,
            "\n{0}\n!!  INVERTED MESH ELEMENTS DETECTED  !!\n{0}\n  Inverted element count : {1}\n  min "
            "det(J)             : {2:.3e}\n  max det(J)             : {3:.3e}\n  worst local cell       : "
            "{4}\n  Such elements will cause solver instability or incorrect results.\n  Fix the mesh "
            "before trusting the solution -- typically by refining\n  near curved surfaces.\n{0}",
            bar, scan.inverted, scan.min_det, scan.max_det, scan.worst_cell);
    }
    if (scan.slivers > 0)
        Logger::log(Verbosity::WARNING,
                    "Mesh contains {} nearly-degenerate (sliver) element(s) -- may slow solver convergence; "
                    "improving mesh quality is recommended.",
                    scan.slivers);
}

/// Throws when elements (counted by the caller) or boundary elements have a non-finite Jacobian.
void requireFiniteGeometry(fem::Mesh& mesh, int bad_elements) {
    // Parts of the boundary elements on the mesh threads: their counts and first offenders in order.
    const int parts = fem::mesh_threads::Parts(mesh.GetNBE());
    std::vector<std::pair<int, int>> found(static_cast<size_t>(parts), {0, -1}); // count, first
    fem::mesh_threads::ForEachPart(parts, mesh.GetNBE(), [&](int p, long first, long last) {
        fem::IsoparametricTransformation T;
        for (long bi = first; bi < last; ++bi) {
            const int b = static_cast<int>(bi);
            mesh.GetBdrElementTransformation(b, &T);
            // The weight is evaluated at the point set here, so this has to come after the
            // transformation is filled for the element and before Weight().
            T.SetIntPoint(&fem::Geometries.GetCenter(mesh.GetBdrElementGeometry(b)));
            if (!std::isfinite(T.Weight())) {
                auto& [count, offender] = found[static_cast<size_t>(p)];
                // The post-increment yields zero just for the part's first offender; later ones
                // raise the count and leave the index alone.
                if (count++ == 0) offender = b;
            }
        }
    });
    int bad_boundary = 0, first_index = -1, first_attribute = -1;
    for (const auto& [count, offender] : found) {
        // Parts are visited in ascending order, so the first one with a count holds the lowest
        // offending index. Counts 0, 2, 1 with offenders -1, 40, 71 give index 40 and a total of
        // 3.
        if (count > 0 && first_index < 0) {
            first_index = offender;
            first_attribute = mesh.GetBdrAttribute(offender);
        }
        bad_boundary += count;
    }
    // Summed before the test so that all processes decide alike: one bad face on any of them makes
    // every one throw. The index and attribute are not exchanged and stay -1 on a process whose
    // own boundary elements are finite.
    bad_elements = Parallel::GetSum(bad_elements);
    bad_boundary = Parallel::GetSum(bad_boundary);
    if (bad_elements == 0 && bad_boundary == 0) return;
    throw std::runtime_error(fmt::format("Mesh validation failed: {} element(s) and {} boundary face(s) have "
                                         "non-finite (NaN/Inf) Jacobians after "
                                         "load (first offending boundary face: index {}, attribute {}). The "
                                         "mesh geometry is corrupt -- check the "
                                         "mesh file and any interface (matching/merging) conditions.",
                                         bad_elements, bad_boundary, first_index, first_attribute));
}

} // namespace

void CheckMesh::checkCurvedElementJacobians(fem::Mesh& mesh) {
    reportJacobians(scanElements(mesh));
}

void CheckMesh::validateFiniteGeometry(fem::Mesh& mesh) {
    // Counts in a serial loop through the element transformation and gives no warnings; the
    // boundary elements and the sum over processes are left to requireFiniteGeometry.
    fem::IsoparametricTransformation T;
    int bad_elements = 0;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        mesh.GetElementTransformation(e, &T);
        T.SetIntPoint(&fem::Geometries.GetCenter(mesh.GetElementGeometry(e)));
        if (!std::isfinite(T.Weight())) ++bad_elements;
    }
    requireFiniteGeometry(mesh, bad_elements);
}

void CheckMesh::checkLoadedMesh(fem::Mesh& mesh) {
    const ElementScan scan = scanElements(mesh);
    reportJacobians(scan);
    requireFiniteGeometry(mesh, scan.non_finite);
}

// The returned reference is to the member array, so a later call for another mesh changes what the
// caller sees through it. The pointer tells mesh objects apart, and the sequence number tells
// states of the same object apart.
template <class T>
const fem::Array<T>& CachedMeshField<T>::get(const fem::Mesh& m) {
    if (mesh != &m || sequence != m.GetSequence() || values.Size() != m.GetNE()) {
        values.SetSize(m.GetNE());
        populate(m, values);
        // The key is stored after the fill, so if the very first populate throws, the cache still
        // counts as empty.
        mesh = &m;
        sequence = m.GetSequence();
    }
    return values;
}

// The body of get is in this source file, so a value type used from other files needs its explicit
// instantiation here.
template class CachedMeshField<int>;

namespace {

// Order of the determinant when the corners alone define the map: constant on simplices, linear
// for a bilinear square, up to 2 in each direction for a trilinear cube.
int affineOrder(fem::Geometry::Type g) {
    switch (g) {
    case fem::Geometry::SQUARE:
        return 1;
    case fem::Geometry::CUBE:
        return 2;
    default:
        return 0;
    }
}

// Gates the straightness test: on a mesh with nodes, a geometry not listed here keeps the
// transformation's own order.
bool knownGeometry(fem::Geometry::Type g) {
    return g == fem::Geometry::SEGMENT || g == fem::Geometry::TRIANGLE || g == fem::Geometry::SQUARE ||
           g == fem::Geometry::TETRAHEDRON || g == fem::Geometry::CUBE;
}

// Decides whether a curved element may be treated as straight. It compares each geometry node with
// the position that the linear element through the same corners gives, and picks the affine order
// when the largest gap is small against the element size.
class EffectiveOrderWCache : public CachedMeshField<int> {
public:
    void populate(const fem::Mesh& mesh, fem::Array<int>& out) override {
        const fem::FiniteElementSpace* nodes = mesh.GetNodalFESpace();
        fem::IsoparametricTransformation T;
        if (!nodes) {
            // A straight-sided mesh: every element has its geometry's affine order.
            for (int e = 0; e < mesh.GetNE(); ++e)
                out[e] = affineOrder(mesh.GetElementGeometry(e));
            return;
        }
        const fem::H1_FECollection linear(1, mesh.Dimension(), 1);
        fem::Vector X, shape, x;
        for (int e = 0; e < mesh.GetNE(); ++e) {
            mesh.GetElementTransformation(e, &T);
            const fem::FiniteElement* fe = nodes->GetFE(e);
            const int w = T.OrderW();
            const fem::Geometry::Type g = mesh.GetElementGeometry(e);
            if (!knownGeometry(g)) {
                out[e] = w;
                continue;
            }
            const int a = affineOrder(g);
            if (fe->GetOrder() <= 1) {
                out[e] = a;
                continue;
            }
            const fem::FiniteElement* lin = linear.FiniteElementForGeometry(g);
            const fem::IntegrationRule& verts = lin->GetNodes();
            const int n = verts.GetNPoints();
            const int sdim = mesh.SpaceDimension();
            std::vector<fem::Vector> Xj(static_cast<size_t>(n));
            for (int j = 0; j < n; ++j) {
                // The corners' actual positions, taken through the curved map; the straight
                // comparison element is built from them.
                T.SetIntPoint(&verts.IntPoint(j));
                T.Transform(verts.IntPoint(j), Xj[j]);
            }
            T.SetIntPoint(&fem::Geometries.GetCenter(g));
            const double h = mesh.GetElementSize(&T, 0);
            // Guards the division by h below: without a positive size there is no scale to measure
            // the gap against.
            if (h <= 0.0) {
                out[e] = a;
                continue;
            }
            double B = 0.0;
            const fem::IntegrationRule& pts = fe->GetNodes();
            shape.SetSize(n);
            for (int k = 0; k < pts.GetNPoints(); ++k) {
                const fem::IntegrationPoint& ip = pts.IntPoint(k);
                T.SetIntPoint(&ip);
                T.Transform(ip, x);
                lin->CalcShape(ip, shape);
                // Squared distances are compared and the root is taken once at the end. With
                // corners at 0 and 2 and a middle node at 1.1, shape values of 0.5 each give
                // straight = 1 and d2 = 0.01.
                double d2 = 0.0;
                for (int c = 0; c < sdim; ++c) {
                    double straight = 0.0;
                    for (int j = 0; j < n; ++j)
                        straight += Xj[j](c) * shape(j);
                    d2 += (x(c) - straight) * (x(c) - straight);
                }
                B = std::max(B, d2);
            }
            // The gap is judged relative to the element size: a largest gap of 0.1 at h = 2 gives
            // 0.05 and keeps w, while 0.001 gives 0.0005 and takes a.
            out[e] = std::sqrt(B) / h < 0.001 ? a : w;
        }
    }
};

} // namespace

// One cache serves all callers, so asking about two meshes in turn recomputes every element at
// each switch. element must lie in 0..GetNE()-1, as it indexes the array directly.
int ostrel::cachedEffectiveOrderW(const fem::Mesh& mesh, int element) {
    static EffectiveOrderWCache cache;
    return cache.get(mesh)[element];
}
