#include "Core/FieldExport/SubmeshProjection.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/ElementBatch.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Machine/Threads.hpp"
#include "Fem/fem/datacollection.hpp"
#include "Fem/fem/dof_last_element.hpp"
#include "Fem/fem/fe_base.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/general/stage_times.hpp"
#include "Fem/mesh/submesh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace ostrel::FieldExport {

namespace {

// Basis and ordering codes of the space wrappers.
constexpr int gaussLobatto = 1;
constexpr int byNodes = 0;
constexpr int spaceDimension = 3;

/// The parent element's transformation of the calling thread, shared by every sub-mesh engine that runs
/// on it. Filled for the parent element of the sub-mesh element being evaluated, at the same reference
/// point (a sub-mesh element keeps its parent's local vertex order).
fem::IsoparametricTransformation& parentTransformation(const fem::Mesh& parentMesh, int parentElement,
                                                       const fem::IntegrationPoint& ip) {
    thread_local fem::IsoparametricTransformation transformation;
    parentMesh.GetElementTransformation(parentElement, &transformation);
    transformation.SetIntPoint(&ip);
    transformation.Reset();
    return transformation;
}

} // namespace

/// The elements a projection runs over: a sub-mesh's, each evaluated on the parent element it came from,
/// or the whole mesh's own (no map).
struct ProjectionCells {
    const fem::Mesh* parent;          // not owned
    const fem::Array<int>* parentIds; // not owned; null: element e is parent element e
};

namespace {

/// What every sub-mesh engine holds: the wrapped engine of the function on the whole mesh and the cells
/// it is evaluated on.
template <class Wrapped>
struct ParentLink {
    ParentLink(std::shared_ptr<Wrapped const> engine, const ProjectionCells& cells)
        : parentEngine(std::move(engine)), cells(cells) {}

    Wrapped& engine() const { return const_cast<Wrapped&>(*parentEngine); }
    fem::IsoparametricTransformation& parent(const fem::ElementTransformation& T,
                                             const fem::IntegrationPoint& ip) const {
        return parentTransformation(*cells.parent,
                                    cells.parentIds ? (*cells.parentIds)[T.ElementNo] : T.ElementNo, ip);
    }

    std::shared_ptr<Wrapped const> parentEngine;
    ProjectionCells cells;
};

/// The values of an engine at all nodes of a projection element at once, evaluated on its parent element
/// (ElementPoints: the parent's map once, the wrapped engine's whole-element path where it has one).
class NodeValues {
public:
    virtual ~NodeValues() = default;
    /// Components per node.
    virtual int width() const = 0;
    /// out[width k + c] at node k of the nodes of projection element e.
    virtual void atNodes(int e, const fem::IntegrationRule& nodes, double* out) const = 0;
};

/// The parent element of projection element e, with the points mapped.
template <class Link>
ostrel::ElementPoints& parentPoints(const Link& link, int e, const fem::IntegrationRule& nodes) {
    thread_local ostrel::ElementPoints points;
    points.set(*link.cells.parent, link.cells.parentIds ? (*link.cells.parentIds)[e] : e);
    points.map(nodes);
    return points;
}

class SubmeshScalar : public ostrel::ScalarEngine<SubmeshScalar>, public NodeValues {
public:
    SubmeshScalar(std::shared_ptr<fem::Coefficient const> engine, const ProjectionCells& cells)
        : link(std::move(engine), cells), whole(*link.parentEngine) {}
    double evaluate(fem::ElementTransformation& T, const fem::IntegrationPoint& ip) const {
        fem::IsoparametricTransformation& parent = link.parent(T, ip);
        return link.engine().Eval(parent, ip);
    }
    int width() const override { return 1; }
    void atNodes(int e, const fem::IntegrationRule& nodes, double* out) const override {
        whole.evaluate(parentPoints(link, e, nodes), out);
    }

private:
    ParentLink<fem::Coefficient> link;
    ostrel::ScalarPoints whole;
};

class SubmeshVector : public ostrel::VectorEngine<SubmeshVector>, public NodeValues {
public:
    SubmeshVector(std::shared_ptr<fem::VectorCoefficient const> engine, const ProjectionCells& cells)
        : VectorEngine(3), link(std::move(engine), cells), whole(*link.parentEngine) {}
    void evaluate(fem::Vector& V, fem::ElementTransformation& T, const fem::IntegrationPoint& ip) const {
        fem::IsoparametricTransformation& parent = link.parent(T, ip);
        link.engine().Eval(V, parent, ip);
    }
    int width() const override { return 3; }
    void atNodes(int e, const fem::IntegrationRule& nodes, double* out) const override {
        whole.evaluate(parentPoints(link, e, nodes), out);
    }

private:
    ParentLink<fem::VectorCoefficient> link;
    ostrel::VectorPoints whole;
};

/// A matrix function as the six components xx, yy, zz, yz, xz, xy of its diagonal and upper triangle.
class SubmeshMatrix : public ostrel::VectorEngine<SubmeshMatrix> {
public:
    SubmeshMatrix(std::shared_ptr<fem::MatrixCoefficient const> engine, const ProjectionCells& cells)
        : VectorEngine(6), link(std::move(engine), cells) {
        const auto& wrapped = *link.parentEngine;
        if (wrapped.GetHeight() < 3 || wrapped.GetWidth() < 3)
            throw std::runtime_error(fmt::format(
                "FieldExporter: a matrix field of {} x {} entries cannot be written as a symmetric tensor; "
                "3 x 3 expected.",
                wrapped.GetHeight(), wrapped.GetWidth()));
    }
    void evaluate(fem::Vector& V, fem::ElementTransformation& T, const fem::IntegrationPoint& ip) const {
        fem::IsoparametricTransformation& parent = link.parent(T, ip);
        fem::DenseMatrix M(link.parentEngine->GetHeight(), link.parentEngine->GetWidth());
        link.engine().Eval(M, parent, ip);
        V.SetSize(6);
        V(0) = M(0, 0);
        V(1) = M(1, 1);
        V(2) = M(2, 2);
        V(3) = M(1, 2);
        V(4) = M(0, 2);
        V(5) = M(0, 1);
    }

private:
    ParentLink<fem::MatrixCoefficient> link;
};

/// The engine every worker thread gets, built one thread at a time.
template <class Engine>
using EngineFactory = std::function<std::shared_ptr<Engine>()>;

/// Whether the field is a scalar one of a space built like the projection space on the same 3-D mesh:
/// the same collection, size and dof count (the dofs themselves are compared element by element).
bool sameNodalSpace(const fem::FiniteElementSpace& space, const fem::GridFunction& field) {
    const fem::FiniteElementSpace* source = field.FESpace();
    if (source == nullptr || source->GetMesh() != space.GetMesh() || space.GetMesh() == nullptr) return false;
    const fem::Mesh& mesh = *space.GetMesh();
    return mesh.SpaceDimension() == 3 && source->GetVDim() == 1 && space.GetVDim() == 1 &&
           source->GetNDofs() == space.GetNDofs() && source->GetVSize() == space.GetVSize() &&
           field.Size() == source->GetVSize() && source->GetNURBSext() == nullptr &&
           std::strcmp(source->FEColl()->Name(), space.FEColl()->Name()) == 0;
}

/// Pairs of finite elements (the projection's, the field's) whose basis is exactly the identity at the
/// projection element's nodes, found once per pair.
class NodalPairs {
public:
    bool interpolating(const fem::FiniteElement& nodes, const fem::FiniteElement& basis) {
        if (&nodes == lastNodes && &basis == lastBasis) return lastResult;
        lastNodes = &nodes;
        lastBasis = &basis;
        for (const auto& [pair, result] : known)
            if (pair.first == &nodes && pair.second == &basis) return lastResult = result;
        lastResult = check(nodes, basis);
        known.push_back({{&nodes, &basis}, lastResult});
        return lastResult;
    }

private:
    static bool check(const fem::FiniteElement& nodes, const fem::FiniteElement& basis) {
        if (nodes.GetMapType() != fem::FiniteElement::VALUE ||
            basis.GetMapType() != fem::FiniteElement::VALUE ||
            basis.GetRangeType() != fem::FiniteElement::SCALAR ||
            dynamic_cast<const fem::NodalFiniteElement*>(&nodes) == nullptr)
            return false;
        const fem::IntegrationRule& points = nodes.GetNodes();
        const int dof = basis.GetDof();
        if (points.GetNPoints() != dof || nodes.GetDof() != dof) return false;
        fem::Vector shape(dof);
        for (int k = 0; k < dof; ++k) {
            basis.CalcShape(points.IntPoint(k), shape);
            for (int j = 0; j < dof; ++j)
                if (shape(j) != (j == k ? 1.0 : 0.0)) return false;
        }
        return true;
    }

    std::vector<std::pair<std::pair<const void*, const void*>, bool>> known;
    const void* lastNodes = nullptr;
    const void* lastBasis = nullptr;
    bool lastResult = false;
};

/// The copy of a grid function of the parent mesh for a sub-mesh's space (see project): a scalar field of
/// a space of the projection space's collection on the parent, each sub-mesh element's dofs taking the
/// values of its parent element's dofs in the same local order (a sub-mesh element keeps its parent's
/// local vertex order), where every element's basis is exactly one at its own node and zero at the others
/// and every value read is finite. Writes each dof from the element `last` names for it, on the threads,
/// and returns false (leaving `target` to be written over) when any condition fails.
bool copyFromParent(const fem::FiniteElementSpace& space, const std::vector<int>& last,
                    const fem::Array<int>& parentIds, const fem::GridFunction& field, double* target) {
    const fem::FiniteElementSpace* source = field.FESpace();
    const fem::Mesh* mesh = space.GetMesh();
    if (source == nullptr || mesh == nullptr || source->GetMesh() == nullptr ||
        mesh->SpaceDimension() != spaceDimension || source->GetVDim() != 1 || space.GetVDim() != 1 ||
        source->GetNURBSext() != nullptr || field.Size() != source->GetVSize() ||
        parentIds.Size() != space.GetNE() ||
        std::strcmp(source->FEColl()->Name(), space.FEColl()->Name()) != 0)
        return false;
    const int parentElements = source->GetNE();
    const double* values = field.GetData();
    const std::size_t count = last.size();
    std::atomic<bool> copied{true};
    struct State {
        NodalPairs pairs;
        fem::Array<int> dofs, own;
        fem::DofTransformation transformation, ownTransformation;
    };
    Threads::for_each_block(
        static_cast<std::int64_t>(space.GetNE()), [] { return State{}; },
        [&](State& state, std::int64_t begin, std::int64_t end) {
            for (std::int64_t i = begin; i < end && copied.load(std::memory_order_relaxed); ++i) {
                const int e = static_cast<int>(i);
                const int parent = parentIds[e];
                if (parent < 0 || parent >= parentElements) {
                    copied.store(false, std::memory_order_relaxed);
                    return;
                }
                space.GetElementDofs(e, state.dofs, state.transformation);
                source->GetElementDofs(parent, state.own, state.ownTransformation);
                bool ok = state.dofs.Size() == state.own.Size() && state.transformation.IsIdentity() &&
                          state.ownTransformation.IsIdentity() &&
                          state.pairs.interpolating(*space.GetFE(e), *source->GetFE(parent));
                for (int k = 0; ok && k < state.dofs.Size(); ++k) {
                    const int d = state.dofs[k], from = state.own[k];
                    ok = d >= 0 && static_cast<std::size_t>(d) < count && from >= 0 && from < field.Size() &&
                         std::isfinite(values[from]);
                    if (ok && last[static_cast<std::size_t>(d)] == e) target[d] = values[from] + 0.0;
                }
                if (!ok) {
                    copied.store(false, std::memory_order_relaxed);
                    return;
                }
            }
        });
    return copied.load();
}

/// Interpolates the engine element by element on worker threads, straight into a new grid function.
/// A dof shared by several elements takes the value of the last (highest) element that lists it, as an
/// element-by-element write in element order would leave it: each dof is written only by that element,
/// so the threads never write the same entry, and an element that is last for none of its dofs is not
/// evaluated at all.
///
/// A scalar field of a space like the projection's (same collection, same mesh, the same dofs element by
/// element, a basis that is exactly one at its own node and zero at the others) is copied instead: the
/// interpolation Σ_j N_j(x_k) v_j at node k is then v_k + 0 for finite values, which is what is written.
/// So is, for a sub-mesh (`parentIds` given), such a field of the parent mesh, element by element through
/// the parent elements (copyFromParent).
template <class Engine>
std::unique_ptr<fem::GridFunction> project(const fem::FiniteElementSpace& space, const std::vector<int>& last,
                                           const EngineFactory<Engine>& makeEngine,
                                           const fem::GridFunction* nodal = nullptr,
                                           const fem::Array<int>* parentIds = nullptr) {
    auto field = std::make_unique<fem::GridFunction>(const_cast<fem::FiniteElementSpace*>(&space));
    *field = 0.0;
    const fem::Mesh& mesh = *space.GetMesh();
    const int elements = space.GetNE();
    const int vdim = space.GetVDim();
    if (nodal != nullptr && parentIds != nullptr &&
        copyFromParent(space, last, *parentIds, *nodal, field->GetData()))
        return field;
    bool copy = nodal != nullptr && parentIds == nullptr && sameNodalSpace(space, *nodal);
    if (copy) {
        fem::Array<int> dofs, own;
        fem::DofTransformation transformation, ownTransformation;
        const fem::FiniteElementSpace* source = nodal->FESpace();
        NodalPairs pairs;
        for (int e = 0; e < elements && copy; ++e) {
            space.GetElementDofs(e, dofs, transformation);
            source->GetElementDofs(e, own, ownTransformation);
            copy = own == dofs && transformation.IsIdentity() && ownTransformation.IsIdentity() &&
                   pairs.interpolating(*space.GetFE(e), *source->GetFE(e));
        }
    }
    double* target = field->GetData();
    if (copy) {
        const double* values = nodal->GetData();
        const std::size_t n = last.size();
        for (std::size_t d = 0; d < n && copy; ++d)
            copy = std::isfinite(values[d]);
        if (copy) {
            for (std::size_t d = 0; d < n; ++d)
                if (last[d] >= 0) target[d] = values[d] + 0.0;
            return field;
        }
    }
    struct State {
        std::shared_ptr<Engine> engine;
        const NodeValues* nodes; // the engine's values at all nodes of an element at once, or null
        fem::IsoparametricTransformation transformation;
        fem::DofTransformation dofTransformation;
        fem::Array<int> dofs, vdofs;
        fem::Vector local;
        std::vector<double> values;
    };
    Threads::blocked_for(
        static_cast<std::int64_t>(elements),
        [&] {
            std::shared_ptr<Engine> engine = makeEngine();
            const auto* nodes = dynamic_cast<const NodeValues*>(engine.get());
            return State{std::move(engine), nodes, {}, {}, {}, {}, {}, {}};
        },
        [&](State& state, std::int64_t i) {
            const int e = static_cast<int>(i);
            space.GetElementDofs(e, state.dofs, state.dofTransformation);
            bool writes = false;
            for (const int d : state.dofs)
                writes = writes || last[static_cast<std::size_t>(fem::FiniteElementSpace::DecodeDof(d))] == e;
            if (!writes) return;
            const int nd = state.dofs.Size();
            if (state.dofTransformation.IsIdentity()) {
                state.vdofs.SetSize(nd * vdim); // component blocks, as the space lists an element's
                for (int c = 0; c < vdim; ++c)
                    for (int j = 0; j < nd; ++j)
                        state.vdofs[j + nd * c] = space.DofToVDof(state.dofs[j], c);
            } else {
                space.GetElementVDofs(e, state.vdofs, state.dofTransformation);
            }
            state.local.SetSize(state.vdofs.Size());
            const fem::FiniteElement* fe = space.GetFE(e);
            // A Lagrange element of values takes the function at its nodes, as its Project does.
            if (state.nodes && state.nodes->width() == vdim &&
                fe->GetMapType() == fem::FiniteElement::VALUE &&
                dynamic_cast<const fem::NodalFiniteElement*>(fe) && state.local.Size() == nd * vdim) {
                state.values.resize(static_cast<std::size_t>(nd * vdim));
                state.nodes->atNodes(e, fe->GetNodes(), state.values.data());
                for (int k = 0; k < nd; ++k)
                    for (int c = 0; c < vdim; ++c)
                        state.local(k + nd * c) = state.values[static_cast<std::size_t>(vdim * k + c)];
            } else {
                mesh.GetElementTransformation(e, &state.transformation);
                fe->Project(*state.engine, state.transformation, state.local);
            }
            if (!state.dofTransformation.IsIdentity()) state.dofTransformation.TransformPrimal(state.local);
            // The element's vector dofs are its scalar dofs component by component.
            for (int k = 0; k < state.vdofs.Size(); ++k) {
                if (last[static_cast<std::size_t>(fem::FiniteElementSpace::DecodeDof(state.dofs[k % nd]))] !=
                    e)
                    continue;
                const int d = state.vdofs[k];
                target[fem::FiniteElementSpace::DecodeDof(d)] = d >= 0 ? state.local(k) : -state.local(k);
            }
        });
    return field;
}

template <class Coefficient>
std::shared_ptr<Coefficient const> checked(std::shared_ptr<Coefficient const> engine,
                                           const std::string& name) {
    if (!engine)
        throw std::runtime_error(fmt::format("FieldExporter: function \"{}\" gave no engine.", name));
    ostrel::require_reentrant(*engine, "FieldExporter");
    return engine;
}

enum class Shape { Scalar, Vector, Tensor };

/// The space of a function of this shape and field support, or the refusal of the table.
const fem::FiniteElementSpace& chooseSpace(const ProjectionSpaces& spaces, Shape shape, FieldSupport support,
                                           const std::string& name) {
    switch (support) {
    case FieldSupport::Global:
    case FieldSupport::Cell:
        if (shape != Shape::Scalar)
            throw std::runtime_error("Local function only supported for scalar values: " + name);
        return spaces.constantScalar();
    case FieldSupport::Continuous:
        return shape == Shape::Scalar ? static_cast<const fem::FiniteElementSpace&>(spaces.continuousScalar())
               : shape == Shape::Vector ? spaces.continuousVector()
                                        : spaces.continuousTensor();
    case FieldSupport::Discontinuous:
        return shape == Shape::Scalar
                   ? static_cast<const fem::FiniteElementSpace&>(spaces.discontinuousScalar())
               : shape == Shape::Vector ? spaces.discontinuousVector()
                                        : spaces.discontinuousTensor();
    }
    throw std::runtime_error("Unsupported spatial dependency for coefficient function: " + name);
}

void registerField(std::unique_ptr<fem::GridFunction> field, const std::string& name,
                   fem::DataCollection& collection, std::vector<std::unique_ptr<fem::GridFunction>>& fields) {
    collection.RegisterField(name, field.get());
    fields.push_back(std::move(field));
}

/// One half of a complex vector function, each thread with its own engine of that half.
EngineFactory<fem::VectorCoefficient> complexHalf(const CoefficientFunctionManager& functions,
                                                  const ProjectionCells& cells, const std::string& half) {
    return [&functions, cells, half]() -> std::shared_ptr<fem::VectorCoefficient> {
        return std::make_shared<SubmeshVector>(
            checked<fem::VectorCoefficient>(functions.resolveComplexVectorHalf(half), half), cells);
    };
}

} // namespace

ProjectionSpaces::ProjectionSpaces(fem::Mesh& subMesh, int p, unsigned geometries)
    : mesh(&subMesh), order(p), geometries(geometries) {}

ProjectionSpaces::~ProjectionSpaces() = default;

const FeSpaceLTwo& ProjectionSpaces::constantScalar() const {
    if (!constant) constant = std::make_unique<FeSpaceLTwo>(mesh, 0, spaceDimension, 1, byNodes);
    return *constant;
}

namespace {
constexpr int components[3] = {1, 3, 6};

const FeSpaceHOne& continuousOf(std::unique_ptr<FeSpaceHOne>& space, fem::Mesh* mesh, int order, int shape) {
    if (!space)
        space = std::make_unique<FeSpaceHOne>(mesh, order, spaceDimension, components[shape], gaussLobatto,
                                              byNodes);
    return *space;
}

const FeSpaceLTwo& discontinuousOf(std::unique_ptr<FeSpaceLTwo>& space, fem::Mesh* mesh, int order,
                                   int shape) {
    if (!space)
        space = std::make_unique<FeSpaceLTwo>(mesh, order, spaceDimension, components[shape], byNodes);
    return *space;
}
} // namespace

const FeSpaceHOne& ProjectionSpaces::continuousScalar() const {
    return continuousOf(continuous[0], mesh, order, 0);
}
const FeSpaceHOne& ProjectionSpaces::continuousVector() const {
    return continuousOf(continuous[1], mesh, order, 1);
}
const FeSpaceHOne& ProjectionSpaces::continuousTensor() const {
    return continuousOf(continuous[2], mesh, order, 2);
}
const FeSpaceLTwo& ProjectionSpaces::discontinuousScalar() const {
    return discontinuousOf(discontinuous[0], mesh, order, 0);
}
const FeSpaceLTwo& ProjectionSpaces::discontinuousVector() const {
    return discontinuousOf(discontinuous[1], mesh, order, 1);
}
const FeSpaceLTwo& ProjectionSpaces::discontinuousTensor() const {
    return discontinuousOf(discontinuous[2], mesh, order, 2);
}

bool ProjectionSpaces::holdsAsItIs(const fem::GridFunction& field) const {
    const fem::FiniteElementSpace* source = field.FESpace();
    if (source == nullptr || source->GetMesh() != mesh || mesh->SpaceDimension() != spaceDimension ||
        source->GetVDim() != 1 || source->IsVariableOrder() || source->GetNURBSext() != nullptr ||
        field.Size() != source->GetVSize())
        return false;
    // The collection the continuous spaces would be built from, on its own.
    const fem::H1_FECollection nodes(order, spaceDimension, gaussLobatto);
    if (std::strcmp(source->FEColl()->Name(), nodes.Name()) != 0) return false;
    // The geometries present (unless the caller read them) and the values' finiteness, read on the
    // threads in blocks handed out as the threads come free (a thread the system holds back on a busy
    // machine leaves its blocks to the others).
    unsigned present = geometries;
    bool finite = true;
    static_assert(fem::Geometry::NumGeom <= 32);
    constexpr int block = 1 << 14;
    if (geometries == 0) {
        const int ne = mesh->GetNE();
#pragma omp parallel for schedule(dynamic, block) reduction(| : present) if (ne > 4 * block)
        for (int e = 0; e < ne; ++e)
            present |= 1u << mesh->GetElementGeometry(e);
    }
    const double* values = field.GetData();
    const int size = field.Size();
#pragma omp parallel for schedule(dynamic, block) reduction(&& : finite) if (size > 4 * block)
    for (int d = 0; d < size; ++d)
        finite = finite && std::isfinite(values[d]);
    if (!finite) return false;
    NodalPairs pairs;
    for (int g = 0; g < fem::Geometry::NumGeom; ++g) {
        if ((present & (1u << g)) == 0) continue;
        const auto* own = nodes.FiniteElementForGeometry(fem::Geometry::Type(g));
        const auto* basis = source->FEColl()->FiniteElementForGeometry(fem::Geometry::Type(g));
        if (own == nullptr || basis == nullptr || !pairs.interpolating(*own, *basis)) return false;
    }
    return true;
}

const std::vector<int>& ProjectionSpaces::lastElements(const fem::FiniteElementSpace& space) const {
    for (const auto& [of, last] : lasts)
        if (of == &space) return last;
    // Each dof takes the highest element listing it.
    std::vector<int> last = fem::LastElementOfEachDof(space);
    lasts.emplace_back(&space, std::move(last));
    return lasts.back().second;
}

int ProjectionSpaces::built() const {
    int count = constant ? 1 : 0;
    for (int shape = 0; shape < 3; ++shape)
        count += (continuous[shape] ? 1 : 0) + (discontinuous[shape] ? 1 : 0);
    return count;
}

namespace {

void projectOn(const CoefficientFunctionManager& functions, const ProjectionCells& cells,
               const ProjectionSpaces& spaces, const std::string& name, fem::DataCollection& collection,
               std::vector<std::unique_ptr<fem::GridFunction>>& fields) {
    // A half of a complex vector function, asked for by its own name, comes first: it wins over a
    // function registered under the same name.
    if (functions.resolveComplexVectorHalf(name)) {
        const fem::FiniteElementSpace& space = spaces.continuousVector();
        registerField(project(space, spaces.lastElements(space), complexHalf(functions, cells, name)), name,
                      collection, fields);
        return;
    }

    fem::StageClock clock;
    const auto timed = [&](const fem::FiniteElementSpace& space, const std::string& field,
                           const auto& makeEngine, const fem::GridFunction* nodal = nullptr) {
        const PerformanceTracker scope("FieldExporter::project(" + field + ")");
        clock.Mark("export: spaces and engines");
        auto projected = project(space, spaces.lastElements(space), makeEngine, nodal, cells.parentIds);
        clock.Mark("export: field values");
        registerField(std::move(projected), field, collection, fields);
    };

    switch (functions.queryCffType(name)) {
    case CffEngineValueType::Scalar: {
        const auto function = functions.getCffScalar(name);
        const auto& space = chooseSpace(spaces, Shape::Scalar, function->getFieldSupport(), name);
        // A field that is a grid function of a space like the projection's, on the very mesh or on the
        // sub-mesh's parent, is copied.
        std::shared_ptr<fem::Coefficient const> const probe = function->getEngine();
        const auto* field = dynamic_cast<const ostrel::FastGridFunctionCoefficient*>(probe.get());
        const fem::GridFunction* grid =
            field != nullptr && field->getComponent() == 1 ? field->GetGridFunction() : nullptr;
        const fem::GridFunction* nodal =
            grid != nullptr && (cells.parentIds == nullptr ||
                                (grid->FESpace() != nullptr && grid->FESpace()->GetMesh() == cells.parent))
                ? grid
                : nullptr;
        timed(space, name, EngineFactory<fem::Coefficient>([&]() -> std::shared_ptr<fem::Coefficient> {
                  return std::make_shared<SubmeshScalar>(checked(function->getEngine(), name), cells);
              }),
              nodal);
        return;
    }
    case CffEngineValueType::Vector: {
        const auto function = functions.getCffVector(name);
        const auto& space = chooseSpace(spaces, Shape::Vector, function->getFieldSupport(), name);
        timed(space, name,
              EngineFactory<fem::VectorCoefficient>([&]() -> std::shared_ptr<fem::VectorCoefficient> {
                  return std::make_shared<SubmeshVector>(checked(function->getEngine(), name), cells);
              }));
        return;
    }
    case CffEngineValueType::Matrix: {
        const auto function = functions.getCffMatrix(name);
        const auto& space = chooseSpace(spaces, Shape::Tensor, function->getFieldSupport(), name);
        timed(space, name,
              EngineFactory<fem::VectorCoefficient>([&]() -> std::shared_ptr<fem::VectorCoefficient> {
                  return std::make_shared<SubmeshMatrix>(checked(function->getEngine(), name), cells);
              }));
        return;
    }
    case CffEngineValueType::ComplexVector: {
        const auto function = functions.getCffComplexVector(name);
        for (const char* suffix : {"-Real", "-Imag"}) {
            const std::string half = name + suffix;
            const FieldSupport support = function->getFieldSupport();
            if (support != FieldSupport::Continuous && support != FieldSupport::Discontinuous)
                throw std::runtime_error("ComplexVector field support not supported: " + name + "-Real");
            const auto& space = chooseSpace(spaces, Shape::Vector, support, half);
            timed(space, half, complexHalf(functions, cells, half));
        }
        return;
    }
    default:
        throw std::runtime_error("Unknown CffEngine");
    }
}

} // namespace

void projectField(const CoefficientFunctionManager& functions, const fem::SubMesh& subMesh,
                  const ProjectionSpaces& spaces, const std::string& name, fem::DataCollection& collection,
                  std::vector<std::unique_ptr<fem::GridFunction>>& fields) {
    projectOn(functions, ProjectionCells{subMesh.GetParent(), &subMesh.GetParentElementIDMap()}, spaces, name,
              collection, fields);
}

const fem::GridFunction* fieldAsItIs(const CoefficientFunctionManager& functions,
                                     const ProjectionSpaces& spaces, const std::string& name) {
    // The checks of projectOn, in its order: a half of a complex function first, then the kind and the
    // support of a scalar function, then its engine.
    if (functions.resolveComplexVectorHalf(name) || !functions.hasCffScalar(name)) return nullptr;
    const auto function = functions.getCffScalar(name);
    if (function->getFieldSupport() != FieldSupport::Continuous) return nullptr;
    const std::shared_ptr<fem::Coefficient const> engine = function->getEngine();
    const auto* grid = dynamic_cast<const ostrel::FastGridFunctionCoefficient*>(engine.get());
    const fem::GridFunction* field =
        grid != nullptr && grid->getComponent() == 1 ? grid->GetGridFunction() : nullptr;
    return field != nullptr && spaces.holdsAsItIs(*field) ? field : nullptr;
}

void addFieldOnMesh(const CoefficientFunctionManager& functions, const fem::Mesh& mesh,
                    const ProjectionSpaces& spaces, const std::string& name, fem::DataCollection& collection,
                    std::vector<std::unique_ptr<fem::GridFunction>>& fields) {
    if (const fem::GridFunction* field = fieldAsItIs(functions, spaces, name)) {
        // The collection only reads the field, while the save that registers it runs.
        collection.RegisterField(name, const_cast<fem::GridFunction*>(field));
        return;
    }
    projectFieldOnMesh(functions, mesh, spaces, name, collection, fields);
}

void projectFieldOnMesh(const CoefficientFunctionManager& functions, const fem::Mesh& mesh,
                        const ProjectionSpaces& spaces, const std::string& name,
                        fem::DataCollection& collection,
                        std::vector<std::unique_ptr<fem::GridFunction>>& fields) {
    projectOn(functions, ProjectionCells{&mesh, nullptr}, spaces, name, collection, fields);
}

} // namespace ostrel::FieldExport
