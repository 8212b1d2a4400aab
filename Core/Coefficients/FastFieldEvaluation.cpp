#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Coefficients/CoefficientOrder.hpp"
#include "Core/Machine/Threads.hpp"

#include "Fem/fem/doftrans.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_base.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/fem/geom_basis.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <mutex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace ostrel {
namespace {

/// What a cached table holds at a reference point (column-major: one direction's dof entries together).
enum class Table : std::uint8_t {
    Values = 0,       // dof
    Gradients = 1,    // dof × dim
    VectorValues = 2, // dof × dim
    Curls = 3         // dof × cdim
};

struct Key {
    void const* element;
    std::size_t type;
    int geometry;
    int order;
    int dof;
    int mapType;
    int derivType;
    double node[3];
    Table kind;
    double point[3];

    bool operator==(Key const& o) const {
        return element == o.element && type == o.type && geometry == o.geometry && order == o.order &&
               dof == o.dof && mapType == o.mapType && derivType == o.derivType && node[0] == o.node[0] &&
               node[1] == o.node[1] && node[2] == o.node[2] && kind == o.kind && point[0] == o.point[0] &&
               point[1] == o.point[1] && point[2] == o.point[2];
    }
};

/// Combines the element address, the kind and the point's bit patterns.
struct KeyHash {
    std::size_t operator()(Key const& k) const {
        std::uint64_t h = std::hash<void const*>{}(k.element);
        auto combine = [&h](std::uint64_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
        combine(static_cast<std::uint64_t>(k.kind));
        for (double const x : k.point)
            combine(std::bit_cast<std::uint64_t>(x));
        return static_cast<std::size_t>(h);
    }
};

constexpr std::size_t cacheLimit = 16384;

struct RuleTable {
    Key key; // the element's, its point unused
    fem::IntegrationRule const* rule;
    std::vector<double> points; // the rule's coordinates, 3 per point
    std::vector<double> table;
    bool uniform = false; // every point's block holds the same bits (derivatives of a linear basis)
};

/// How a thread reads the values of one space's elements: straight from the space's element dof lists
/// (GetElementDofsInPlace, the values as GetElementVDofs and GetSubVector give them) where the space has
/// one order and an element list for every element of its mesh and the element's geometry carries no dof
/// transformation; else through the element's vdofs and its dof transformation. Nothing is built for it,
/// so the first pass over a field costs what every later one does. Kept for the space's identity and
/// sequence, which change whenever its numbering does; the finite element is kept for the geometry of
/// the element read last (a mesh of one geometry asks the space once).
struct ElementGather {
    std::uint64_t space = 0;
    long sequence = -1;
    bool known = false;
    bool inPlace = false; // fixed order, every element listed: dofs read in place
    fem::Geometry::Type geometry = fem::Geometry::INVALID; // of the element read last
    fem::FiniteElement const* element = nullptr;           // the space's finite element for it
    bool plain = false;                                    // whether it has no dof transformation
};

struct ThreadState {
    ThreadState() { tables.max_load_factor(1.0f); }
    ElementGather gathers[4]; // the spaces read last (an engine may read several fields per element)
    unsigned nextGather = 0;  // the slot a new space takes
    std::unordered_map<Key, std::vector<double>, KeyHash> tables;
    fem::Array<int> vdofs;
    fem::Vector values;
    fem::DofTransformation doftrans;
    fem::Vector shape;
    fem::DenseMatrix dshape;
    std::vector<RuleTable> ruleTables;
    std::size_t lastRuleTable = 0;
    unsigned long ruleTablesGeneration = 0; // advances whenever ruleTables is emptied
};

ThreadState& state() {
    thread_local ThreadState s;
    return s;
}

std::mutex fallback_mutex;

std::vector<double> const& insert(ThreadState& s, Key const& key, std::vector<double> table) {
    if (s.tables.size() >= cacheLimit) s.tables.clear();
    return s.tables.emplace(key, std::move(table)).first->second;
}

std::vector<double> const& basisTable(fem::FiniteElement const& fe, Table kind,
                                      fem::IntegrationPoint const& ip) {
    ThreadState& s = state();
    Key key{&fe,         typeid(fe).hash_code(), fe.GetGeomType(),  fe.GetOrder(),
            fe.GetDof(), fe.GetMapType(),        fe.GetDerivType(), {0.0, 0.0, 0.0},
            kind,        {ip.x, ip.y, ip.z}};
    if (fe.GetNodes().GetNPoints() > 0) {
        auto const& first = fe.GetNodes().IntPoint(0);
        key.node[0] = first.x;
        key.node[1] = first.y;
        key.node[2] = first.z;
    }
    if (auto const found = s.tables.find(key); found != s.tables.end()) return found->second;
    int const dof = fe.GetDof();
    std::vector<double> table;
    switch (kind) {
    case Table::Values:
        s.shape.SetSize(dof);
        fe.CalcShape(ip, s.shape);
        table.assign(s.shape.GetData(), s.shape.GetData() + dof);
        break;
    case Table::Gradients:
    case Table::VectorValues:
    case Table::Curls: {
        int const width = kind == Table::Curls ? fe.GetCurlDim() : fe.GetDim();
        s.dshape.SetSize(dof, width);
        if (kind == Table::Gradients)
            fe.CalcDShape(ip, s.dshape);
        else if (kind == Table::VectorValues)
            fe.CalcVShape(ip, s.dshape);
        else
            fe.CalcCurlShape(ip, s.dshape);
        table.assign(s.dshape.Data(),
                     s.dshape.Data() + static_cast<std::size_t>(dof) * static_cast<std::size_t>(width));
        break;
    }
    }
    return insert(s, key, std::move(table));
}

/// Derivatives of the geometry basis (nodes × 3, column-major) at the point.
std::vector<double> const& geometryTable(int g, int order, int nodes, fem::IntegrationPoint const& ip) {
    ThreadState& s = state();
    Key const key{nullptr, 0, g, order, nodes, -1, -1, {0.0, 0.0, 0.0}, Table::Gradients, {ip.x, ip.y, ip.z}};
    if (auto const found = s.tables.find(key); found != s.tables.end()) return found->second;
    std::vector<double> shape(static_cast<std::size_t>(nodes));
    std::vector<double> table(static_cast<std::size_t>(nodes) * 3);
    double const xi[3] = {ip.x, ip.y, ip.z};
    fem::GeometryBasis::Eval(static_cast<fem::Geometry::Type>(g), order, xi, shape.data(), table.data());
    return insert(s, key, std::move(table));
}

/// The tables of an element at every point of a rule, one block of dof × width entries per point (laid
/// out as basisTable's), kept per thread for the last few element and rule pairs. A rule is recognised
/// by its address and its points, so a rule built anew at a reused address is not mistaken for another.
double const* ruleTable(ThreadState& s, fem::FiniteElement const& fe, Table kind,
                        fem::IntegrationRule const& rule, bool* uniform = nullptr) {
    // The type's identity by the address of its type information, which needs no hashing of its name.
    Key key{&fe,
            reinterpret_cast<std::size_t>(&typeid(fe)),
            fe.GetGeomType(),
            fe.GetOrder(),
            fe.GetDof(),
            fe.GetMapType(),
            fe.GetDerivType(),
            {0.0, 0.0, 0.0},
            kind,
            {0.0, 0.0, 0.0}};
    if (fe.GetNodes().GetNPoints() > 0) {
        auto const& first = fe.GetNodes().IntPoint(0);
        key.node[0] = first.x;
        key.node[1] = first.y;
        key.node[2] = first.z;
    }
    int const points = rule.GetNPoints();
    auto const samePoints = [&](std::vector<double> const& coordinates) {
        if (coordinates.size() != static_cast<std::size_t>(3 * points)) return false;
        for (int q = 0; q < points; ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            if (coordinates[3 * q] != ip.x || coordinates[3 * q + 1] != ip.y ||
                coordinates[3 * q + 2] != ip.z)
                return false;
        }
        return true;
    };
    // The last table asked for first: an element loop asks for the same one element after element.
    if (s.lastRuleTable < s.ruleTables.size()) {
        RuleTable const& last = s.ruleTables[s.lastRuleTable];
        if (last.rule == &rule && last.key == key && samePoints(last.points)) {
            if (uniform) *uniform = last.uniform;
            return last.table.data();
        }
    }
    for (std::size_t k = 0; k < s.ruleTables.size(); ++k) {
        RuleTable const& entry = s.ruleTables[k];
        if (entry.rule == &rule && entry.key == key && samePoints(entry.points)) {
            s.lastRuleTable = k;
            if (uniform) *uniform = entry.uniform;
            return entry.table.data();
        }
    }
    if (s.ruleTables.size() >= 64) {
        s.ruleTables.clear();
        ++s.ruleTablesGeneration;
    }
    RuleTable entry{key, &rule, {}, {}};
    entry.points.reserve(static_cast<std::size_t>(3 * points));
    for (int q = 0; q < points; ++q) {
        fem::IntegrationPoint const& ip = rule.IntPoint(q);
        entry.points.insert(entry.points.end(), {ip.x, ip.y, ip.z});
        std::vector<double> const& table = basisTable(fe, kind, ip);
        entry.table.insert(entry.table.end(), table.begin(), table.end());
    }
    std::size_t const block = points > 0 ? entry.table.size() / static_cast<std::size_t>(points) : 0;
    entry.uniform = points > 0;
    for (std::size_t k = block; k < entry.table.size() && entry.uniform; ++k)
        entry.uniform = std::bit_cast<std::uint64_t>(entry.table[k]) ==
                        std::bit_cast<std::uint64_t>(entry.table[k % block]);
    if (uniform) *uniform = entry.uniform;
    s.ruleTables.push_back(std::move(entry));
    s.lastRuleTable = s.ruleTables.size() - 1;
    return s.ruleTables.back().table.data();
}

/// ruleTable for the element's rule, remembered on the points where their owner allows it: a table stays
/// where it is until its thread state empties its tables (its generation then advances).
double const* ruleTable(ThreadState& s, fem::FiniteElement const& fe, Table kind, ElementPoints const& points,
                        bool* uniform = nullptr) {
    ElementPoints::KeptTable* const kept = points.keptTables();
    fem::IntegrationRule const* const rule = &points.rule();
    int const k = static_cast<int>(kind);
    if (kept) {
        for (int slot = 0; slot < ElementPoints::keptTableSlots; ++slot) {
            ElementPoints::KeptTable const& t = kept[slot];
            if (t.table && t.element == &fe && t.kind == k && t.rule == rule && t.owner == &s &&
                t.generation == s.ruleTablesGeneration) {
                if (uniform) *uniform = t.uniform;
                return t.table;
            }
        }
    }
    bool isUniform = false;
    double const* table = ruleTable(s, fe, kind, *rule, &isUniform);
    if (uniform) *uniform = isUniform;
    if (kept) {
        // A free or stale slot, else the last one.
        int slot = 0;
        while (slot + 1 < ElementPoints::keptTableSlots && kept[slot].table &&
               kept[slot].generation == s.ruleTablesGeneration && kept[slot].owner == &s)
            ++slot;
        kept[slot] = {&fe, k, rule, &s, s.ruleTablesGeneration, table, isUniform};
    }
    return table;
}

/// The point a transformation is positioned at, or null, and whether its Jacobian there is evaluated.
struct IntPointStateAccess : fem::ElementTransformation {
    static fem::IntegrationPoint const* of(fem::ElementTransformation const& T) {
        return T.*(&IntPointStateAccess::IntPoint);
    }
    static bool jacobianEvaluated(fem::ElementTransformation const& T) {
        return (T.*(&IntPointStateAccess::EvalState) & JACOBIAN_MASK) != 0;
    }
};

using Jacobian = PointJacobian;

bool mapping(fem::ElementTransformation& T, fem::IntegrationPoint const& ip, Jacobian& J) {
    auto* iso = dynamic_cast<fem::IsoparametricTransformation*>(&T);
    if (!iso) return false;
    int const g = iso->GetGeometryType();
    if (g < 0 || g >= fem::Geometry::NumGeom || fem::Geometry::Dimension[g] != 3 ||
        g == fem::Geometry::PYRAMID)
        return false;
    fem::DenseMatrix const& P = static_cast<fem::IsoparametricTransformation const*>(iso)->GetPointMat();
    int const order = iso->GetGeometryOrder();
    int const n = fem::GeometryBasis::NumNodes(static_cast<fem::Geometry::Type>(g), order);
    if (P.Height() != 3 || P.Width() != n) return false;
    if (IntPointStateAccess::of(T) == &ip && IntPointStateAccess::jacobianEvaluated(T)) {
        // The caller evaluated the map's Jacobian at this very point already (an integration loop asks
        // for the weight first): the same sums over the same geometry basis, so the same numbers.
        fem::DenseMatrix const& dFdx = T.Jacobian();
        if (dFdx.Height() != 3 || dFdx.Width() != 3) return false;
        for (int i = 0; i < 3; ++i)
            for (int r = 0; r < 3; ++r)
                J.A[i][r] = dFdx(r, i);
    } else {
        std::vector<double> const& dN = geometryTable(g, order, n, ip);
        for (int i = 0; i < 3; ++i)
            for (int r = 0; r < 3; ++r) {
                double sum = 0.0;
                for (int k = 0; k < n; ++k)
                    sum += P(r, k) * dN[static_cast<std::size_t>(k + n * i)];
                J.A[i][r] = sum;
            }
    }
    return J.invert();
}

/// The thread's record of the space (its last four spaces).
ElementGather& elementGather(ThreadState& s, fem::FiniteElementSpace const& space) {
    for (ElementGather& kept : s.gathers)
        if (kept.known && kept.space == space.GetId() && kept.sequence == space.GetSequence()) return kept;
    ElementGather& gather = s.gathers[s.nextGather++ % std::size(s.gathers)];
    gather = ElementGather{space.GetId(), space.GetSequence(), true};
    fem::Mesh const* mesh = space.GetMesh();
    int const* dofs = nullptr;
    gather.inPlace = mesh && mesh->GetNE() >= 1 && !space.IsVariableOrder() &&
                     space.GetElementDofsInPlace(mesh->GetNE() - 1, dofs) > 0;
    return gather;
}

/// Element e's values read straight from the space's dof lists into the thread's buffer (component
/// blocks, signs applied, as GetElementVDofs and GetSubVector give them); its finite element, or null
/// when the element is not read this way.
fem::FiniteElement const* gatherInPlace(ThreadState& s, ElementGather& gather, fem::GridFunction const& gf,
                                        fem::FiniteElementSpace const& space, fem::Mesh const& mesh,
                                        int element) {
    fem::Geometry::Type const g = mesh.GetElementGeometry(element);
    if (g != gather.geometry) {
        gather.geometry = g;
        gather.element = space.GetFE(element);
        gather.plain = space.FEColl()->DofTransformationForGeometry(g) == nullptr;
    }
    int const* dofs = nullptr;
    int const n = space.GetElementDofsInPlace(element, dofs);
    if (!gather.plain || gather.element == nullptr || n != gather.element->GetDof() ||
        gf.Size() != space.GetVSize())
        return nullptr;
    int const vdim = space.GetVDim();
    s.values.SetSize(n * vdim);
    double const* x = gf.GetData();
    double* values = s.values.GetData();
    if (vdim == 1) {
        for (int j = 0; j < n; ++j) {
            int const d = dofs[j];
            values[j] = d >= 0 ? x[d] : -x[-1 - d];
        }
        return gather.element;
    }
    bool const byNodes = space.GetOrdering() == fem::Ordering::byNODES;
    int const ndofs = space.GetNDofs();
    for (int c = 0; c < vdim; ++c)
        for (int j = 0; j < n; ++j) {
            int const d = dofs[j];
            int const k = d >= 0 ? d : -1 - d;
            double const v = x[byNodes ? k + ndofs * c : c + vdim * k];
            values[j + n * c] = d >= 0 ? v : -v;
        }
    return gather.element;
}

/// Gathers the element's values into the thread's buffers; the element, or null when not covered.
fem::FiniteElement const* gatherElement(ThreadState& s, fem::GridFunction const& gf, fem::Mesh const* on,
                                        int element) {
    fem::FiniteElementSpace const* space = gf.FESpace();
    if (!space) return nullptr;
    fem::Mesh const* mesh = space->GetMesh();
    if (!mesh || on != mesh || element < 0 || element >= mesh->GetNE()) return nullptr;
    if (space->GetNURBSext() || mesh->SpaceDimension() != 3) return nullptr;
    ElementGather& gather = elementGather(s, *space);
    if (gather.inPlace)
        if (fem::FiniteElement const* fe = gatherInPlace(s, gather, gf, *space, *mesh, element)) return fe;
    if (space->FEColl()->DofTransformationForGeometry(mesh->GetElementGeometry(element)) == nullptr) {
        // No dof transformation for this geometry (H1, L2): the values as they are stored.
        space->GetElementVDofs(element, s.vdofs);
        gf.GetSubVector(s.vdofs, s.values);
        return space->GetFE(element);
    }
    space->GetElementVDofs(element, s.vdofs, s.doftrans);
    gf.GetSubVector(s.vdofs, s.values);
    s.doftrans.InvTransformPrimal(s.values);
    return space->GetFE(element);
}

fem::FiniteElement const* gatherElement(fem::GridFunction const& gf, fem::Mesh const* on, int element) {
    return gatherElement(state(), gf, on, element);
}

fem::FiniteElement const* gather(fem::GridFunction const& gf, fem::ElementTransformation& T) {
    if (T.ElementType != fem::ElementTransformation::ELEMENT) return nullptr;
    return gatherElement(gf, T.mesh, T.ElementNo);
}

bool scalarValued(fem::FiniteElement const& fe) {
    return fe.GetRangeType() == fem::FiniteElement::SCALAR && fe.GetMapType() == fem::FiniteElement::VALUE;
}

bool nedelec3D(fem::FiniteElement const& fe) {
    return fe.GetRangeType() == fem::FiniteElement::VECTOR && fe.GetMapType() == fem::FiniteElement::H_CURL &&
           fe.GetDim() == 3;
}

/// out[c] = Σ_j N_j · values[c·dof + j] for each of the vdim components.
bool contractScalar(fem::FiniteElement const& fe, int vdim, fem::IntegrationPoint const& ip,
                    fem::Vector& out) {
    ThreadState& s = state();
    int const dof = fe.GetDof();
    if (s.values.Size() != vdim * dof) return false;
    std::vector<double> const& N = basisTable(fe, Table::Values, ip);
    out.SetSize(vdim);
    for (int c = 0; c < vdim; ++c) {
        double sum = 0.0;
        for (int j = 0; j < dof; ++j)
            sum += N[static_cast<std::size_t>(j)] * s.values(c * dof + j);
        out(c) = sum;
    }
    return true;
}

/// r_c = Σ_j table_c(j) · values[j], c < 3.
bool contractReference(std::vector<double> const& table, int dof, double r[3]) {
    ThreadState& s = state();
    if (s.values.Size() != dof || table.size() < static_cast<std::size_t>(3 * dof)) return false;
    for (int c = 0; c < 3; ++c) {
        double sum = 0.0;
        for (int j = 0; j < dof; ++j)
            sum += table[static_cast<std::size_t>(j + dof * c)] * s.values(j);
        r[c] = sum;
    }
    return true;
}

} // namespace

bool FastFieldEvaluation::value(fem::GridFunction const& gf, fem::ElementTransformation& T,
                                fem::IntegrationPoint const& ip, fem::Vector& out) {
    fem::FiniteElementSpace const* space = gf.FESpace();
    if (!space) return false;
    if (T.ElementType == fem::ElementTransformation::BDR_ELEMENT) {
        fem::Mesh const* mesh = space->GetMesh();
        if (!mesh || T.mesh != mesh || T.ElementNo < 0 || T.ElementNo >= mesh->GetNBE() ||
            space->GetNURBSext())
            return false;
        if (space->FEColl()->GetContType() != fem::FiniteElementCollection::CONTINUOUS) return false;
        fem::FiniteElement const* be = space->GetBE(T.ElementNo);
        if (!be || !scalarValued(*be)) return false;
        ThreadState& s = state();
        space->GetBdrElementVDofs(T.ElementNo, s.vdofs);
        gf.GetSubVector(s.vdofs, s.values);
        return contractScalar(*be, space->GetVDim(), ip, out);
    }
    fem::FiniteElement const* fe = gather(gf, T);
    if (!fe) return false;
    if (scalarValued(*fe)) return contractScalar(*fe, space->GetVDim(), ip, out);
    if (!nedelec3D(*fe)) return false;
    Jacobian J;
    if (!mapping(T, ip, J)) return false;
    double u[3];
    if (!contractReference(basisTable(*fe, Table::VectorValues, ip), fe->GetDof(), u)) return false;
    out.SetSize(3);
    for (int r = 0; r < 3; ++r)
        out(r) = J.inv[r][0] * u[0] + J.inv[r][1] * u[1] + J.inv[r][2] * u[2];
    return true;
}

bool FastFieldEvaluation::curl(fem::GridFunction const& gf, fem::ElementTransformation& T,
                               fem::IntegrationPoint const& ip, fem::Vector& out) {
    fem::FiniteElement const* fe = gather(gf, T);
    if (!fe || !nedelec3D(*fe) || fe->GetCurlDim() != 3) return false;
    Jacobian J;
    if (!mapping(T, ip, J)) return false;
    double c[3];
    if (!contractReference(basisTable(*fe, Table::Curls, ip), fe->GetDof(), c)) return false;
    out.SetSize(3);
    for (int r = 0; r < 3; ++r)
        out(r) = (J.A[0][r] * c[0] + J.A[1][r] * c[1] + J.A[2][r] * c[2]) / J.det;
    return true;
}

bool FastFieldEvaluation::gradient(fem::GridFunction const& gf, fem::ElementTransformation& T,
                                   fem::IntegrationPoint const& ip, fem::Vector& out) {
    fem::FiniteElementSpace const* space = gf.FESpace();
    if (!space || space->GetVDim() != 1) return false;
    fem::FiniteElement const* fe = gather(gf, T);
    if (!fe || !scalarValued(*fe) || fe->GetDim() != 3) return false;
    Jacobian J;
    if (!mapping(T, ip, J)) return false;
    double g[3];
    if (!contractReference(basisTable(*fe, Table::Gradients, ip), fe->GetDof(), g)) return false;
    out.SetSize(3);
    for (int r = 0; r < 3; ++r)
        out(r) = J.inv[r][0] * g[0] + J.inv[r][1] * g[1] + J.inv[r][2] * g[2];
    return true;
}

namespace {

/// Σ_j table[j + dof c] · values[j] for c < 3 at every point: one block of dof × 3 per point.
void contractAtPoints(double const* values, double const* table, int dof, int points, double* out) {
    for (int q = 0; q < points; ++q) {
        double const* t0 = table + static_cast<std::size_t>(3 * dof) * static_cast<std::size_t>(q);
        double const* t1 = t0 + dof;
        double const* t2 = t1 + dof;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0; // each summed over j in order, as one component at a time
        for (int j = 0; j < dof; ++j) {
            double const v = values[j];
            s0 += t0[j] * v;
            s1 += t1[j] * v;
            s2 += t2[j] * v;
        }
        out[3 * q] = s0;
        out[3 * q + 1] = s1;
        out[3 * q + 2] = s2;
    }
}

} // namespace

bool FastFieldEvaluation::values(fem::GridFunction const& gf, ElementPoints const& points, int component,
                                 double* out) {
    fem::FiniteElement const* fe = gatherElement(gf, &points.mesh(), points.element());
    if (!fe) return false;
    int const n = points.size();
    if (scalarValued(*fe)) {
        int const dof = fe->GetDof();
        int const vdim = gf.FESpace()->GetVDim();
        fem::Vector const& values = state().values;
        if (component < 0 || component >= vdim || values.Size() != vdim * dof) return false;
        double const* N = ruleTable(state(), *fe, Table::Values, points);
        double const* v =
            values.GetData() + static_cast<std::size_t>(component) * static_cast<std::size_t>(dof);
        for (int q = 0; q < n; ++q) {
            double const* Nq = N + static_cast<std::size_t>(dof) * static_cast<std::size_t>(q);
            double sum = 0.0;
            for (int j = 0; j < dof; ++j)
                sum += Nq[j] * v[j];
            out[q] = sum;
        }
        return true;
    }
    if (component < 0 || component >= 3) return false;
    thread_local std::vector<double> vectors;
    vectors.resize(static_cast<std::size_t>(3 * n));
    if (!vectorValues(gf, points, vectors.data())) return false;
    for (int q = 0; q < n; ++q)
        out[q] = vectors[static_cast<std::size_t>(3 * q + component)];
    return true;
}

bool FastFieldEvaluation::vectorValues(fem::GridFunction const& gf, ElementPoints const& points,
                                       double* out) {
    fem::FiniteElement const* fe = gatherElement(gf, &points.mesh(), points.element());
    if (!fe) return false;
    int const n = points.size();
    int const dof = fe->GetDof();
    if (scalarValued(*fe)) {
        fem::Vector const& values = state().values;
        if (gf.FESpace()->GetVDim() != 3 || values.Size() != 3 * dof) return false;
        double const* N = ruleTable(state(), *fe, Table::Values, points);
        for (int q = 0; q < n; ++q) {
            double const* Nq = N + static_cast<std::size_t>(dof) * static_cast<std::size_t>(q);
            for (int c = 0; c < 3; ++c) {
                double sum = 0.0;
                for (int j = 0; j < dof; ++j)
                    sum += Nq[j] * values(c * dof + j);
                out[3 * q + c] = sum;
            }
        }
        return true;
    }
    if (!nedelec3D(*fe) || !points.mapped() || !points.invertible() || state().values.Size() != dof)
        return false;
    contractAtPoints(state().values.GetData(), ruleTable(state(), *fe, Table::VectorValues, points),
                     dof, n, out);
    for (int q = 0; q < n; ++q) {
        PointJacobian const& J = points.jacobian(q);
        double const u[3] = {out[3 * q], out[3 * q + 1], out[3 * q + 2]};
        for (int r = 0; r < 3; ++r)
            out[3 * q + r] = J.inv[r][0] * u[0] + J.inv[r][1] * u[1] + J.inv[r][2] * u[2];
    }
    return true;
}

bool FastFieldEvaluation::gradients(fem::GridFunction const& gf, ElementPoints const& points, double* out) {
    fem::FiniteElementSpace const* space = gf.FESpace();
    if (!space || space->GetVDim() != 1 || !points.mapped() || !points.invertible()) return false;
    ThreadState& s = state();
    fem::FiniteElement const* fe = gatherElement(s, gf, &points.mesh(), points.element());
    if (!fe || !scalarValued(*fe) || fe->GetDim() != 3 || s.values.Size() != fe->GetDof()) return false;
    int const n = points.size();
    bool uniform = false;
    double const* table = ruleTable(s, *fe, Table::Gradients, points, &uniform);
    // The derivatives of a linear basis on an affine element (one Jacobian record for all points): the
    // same numbers at every point, computed once.
    int const distinct = uniform && n > 0 && &points.jacobian(0) == &points.jacobian(n - 1) ? 1 : n;
    contractAtPoints(s.values.GetData(), table, fe->GetDof(), distinct, out);
    for (int q = 0; q < distinct; ++q) {
        PointJacobian const& J = points.jacobian(q);
        double const g[3] = {out[3 * q], out[3 * q + 1], out[3 * q + 2]};
        for (int r = 0; r < 3; ++r)
            out[3 * q + r] = J.inv[r][0] * g[0] + J.inv[r][1] * g[1] + J.inv[r][2] * g[2];
    }
    for (int q = distinct; q < n; ++q)
        for (int r = 0; r < 3; ++r)
            out[3 * q + r] = out[r];
    return true;
}

bool FastFieldEvaluation::curls(fem::GridFunction const& gf, ElementPoints const& points, double* out) {
    if (!points.mapped() || !points.invertible()) return false;
    fem::FiniteElement const* fe = gatherElement(gf, &points.mesh(), points.element());
    if (!fe || !nedelec3D(*fe) || fe->GetCurlDim() != 3 || state().values.Size() != fe->GetDof())
        return false;
    int const n = points.size();
    contractAtPoints(state().values.GetData(), ruleTable(state(), *fe, Table::Curls, points),
                     fe->GetDof(), n, out);
    for (int q = 0; q < n; ++q) {
        PointJacobian const& J = points.jacobian(q);
        double const c[3] = {out[3 * q], out[3 * q + 1], out[3 * q + 2]};
        for (int r = 0; r < 3; ++r)
            out[3 * q + r] = (J.A[0][r] * c[0] + J.A[1][r] * c[1] + J.A[2][r] * c[2]) / J.det;
    }
    return true;
}

void FastFieldEvaluation::curl_or_mfem(fem::GridFunction const& gf, fem::ElementTransformation& T,
                                       fem::Vector& out) {
    fem::IntegrationPoint const* ip = IntPointStateAccess::of(T);
    if (ip && curl(gf, T, *ip, out)) return;
    gf.GetCurl(T, out);
}

void FastFieldEvaluation::position(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) {
    if (IntPointStateAccess::of(T) != &ip) T.SetIntPoint(&ip);
}

std::size_t FastFieldEvaluation::cachedTables() {
    return state().tables.size();
}

double FastGridFunctionCoefficient::Eval(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) {
    thread_local fem::Vector scratch;
    fem::GridFunction const* gf = GetGridFunction();
    if (gf && FastFieldEvaluation::value(*gf, T, ip, scratch) && component >= 1 &&
        component <= scratch.Size())
        return scratch(component - 1);
    std::lock_guard const lock(fallback_mutex);
    return fem::GridFunctionCoefficient::Eval(T, ip);
}

void FastVectorGridFunctionCoefficient::Eval(fem::Vector& V, fem::ElementTransformation& T,
                                             fem::IntegrationPoint const& ip) {
    fem::GridFunction const* gf = GetGridFunction();
    if (gf && FastFieldEvaluation::value(*gf, T, ip, V)) return;
    std::lock_guard const lock(fallback_mutex);
    fem::VectorGridFunctionCoefficient::Eval(V, T, ip);
}

void FastCurlGridFunctionCoefficient::Eval(fem::Vector& V, fem::ElementTransformation& T,
                                           fem::IntegrationPoint const& ip) {
    fem::GridFunction const* gf = GetGridFunction();
    fem::IntegrationPoint const* current = IntPointStateAccess::of(T);
    if (gf && current && FastFieldEvaluation::curl(*gf, T, *current, V)) return;
    std::lock_guard const lock(fallback_mutex);
    fem::CurlGridFunctionCoefficient::Eval(V, T, ip);
}

void FastGradientGridFunctionCoefficient::Eval(fem::Vector& V, fem::ElementTransformation& T,
                                               fem::IntegrationPoint const& ip) {
    fem::GridFunction const* gf = GetGridFunction();
    fem::IntegrationPoint const* current = IntPointStateAccess::of(T);
    if (gf && current && FastFieldEvaluation::gradient(*gf, T, *current, V)) return;
    std::lock_guard const lock(fallback_mutex);
    fem::GradientGridFunctionCoefficient::Eval(V, T, ip);
}

namespace {
/// Whether every element is a triangle or a tetrahedron. Every engine asks when it is made (one per worker
/// and report), so the answer for the last mesh state asked about is kept: the same mesh object, change
/// counter, element, vertex and boundary counts and first element's geometry.
bool onlySimplices(fem::Mesh const& mesh) {
    struct State {
        fem::Mesh const* mesh = nullptr;
        long sequence = -1;
        int elements = -1, vertices = -1, boundary = -1;
        fem::Geometry::Type first = fem::Geometry::INVALID;
        bool simplices = false;
        bool operator==(State const&) const = default;
    };
    static std::mutex mutex;
    static State kept;
    State now{&mesh,         mesh.GetSequence(),
              mesh.GetNE(),  mesh.GetNV(),
              mesh.GetNBE(), mesh.GetNE() > 0 ? mesh.GetElementGeometry(0) : fem::Geometry::INVALID,
              false};
    std::lock_guard const lock(mutex);
    State key = kept;
    key.simplices = false;
    if (key == now) return kept.simplices;
    // Every element's geometry, read on the threads in blocks handed out as they come free (a thread the
    // system holds back on a busy machine leaves its blocks to the others): the first evaluation of a
    // report pays this pass.
    std::atomic<bool> other{false};
    int const ne = mesh.GetNE();
    constexpr int block = 1 << 14;
#pragma omp parallel for schedule(dynamic, 1) if (ne > 4 * block)
    for (int b = 0; b < (ne + block - 1) / block; ++b) {
        for (int e = b * block, last = std::min(ne, e + block);
             e < last && !other.load(std::memory_order_relaxed); ++e) {
            fem::Geometry::Type const g = mesh.GetElementGeometry(e);
            if (g != fem::Geometry::TRIANGLE && g != fem::Geometry::TETRAHEDRON)
                other.store(true, std::memory_order_relaxed);
        }
    }
    now.simplices = !other.load();
    kept = now;
    return now.simplices;
}
} // namespace

int fieldOrderOnAffineSimplices(fem::GridFunction const* gf, int derivatives) {
    fem::FiniteElementSpace const* space = gf ? gf->FESpace() : nullptr;
    fem::Mesh const* mesh = space ? space->GetMesh() : nullptr;
    if (!mesh || space->GetVDim() != 1) return -1;
    fem::FiniteElementCollection const* collection = space->FEColl();
    if (!dynamic_cast<fem::H1_FECollection const*>(collection) &&
        !dynamic_cast<fem::L2_FECollection const*>(collection))
        return -1;
    // Straight sides: vertices only, or nodes of first order.
    fem::GridFunction const* nodes = mesh->GetNodes();
    if (nodes && (!nodes->FESpace() || nodes->FESpace()->GetMaxElementOrder() > 1)) return -1;
    if (!onlySimplices(*mesh)) return -1;
    return std::max(0, space->GetMaxElementOrder() - derivatives);
}

} // namespace ostrel

namespace ostrel {

bool FastGridFunctionCoefficient::evaluateAt(ElementPoints const& points, double* values) const {
    fem::GridFunction const* gf = GetGridFunction();
    return gf && FastFieldEvaluation::values(*gf, points, component - 1, values);
}

bool FastVectorGridFunctionCoefficient::evaluateAt(ElementPoints const& points, double* values) const {
    fem::GridFunction const* gf = GetGridFunction();
    return gf && FastFieldEvaluation::vectorValues(*gf, points, values);
}

bool FastCurlGridFunctionCoefficient::evaluateAt(ElementPoints const& points, double* values) const {
    fem::GridFunction const* gf = GetGridFunction();
    return gf && FastFieldEvaluation::curls(*gf, points, values);
}

bool FastGradientGridFunctionCoefficient::evaluateAt(ElementPoints const& points, double* values) const {
    fem::GridFunction const* gf = GetGridFunction();
    return gf && FastFieldEvaluation::gradients(*gf, points, values);
}

} // namespace ostrel
