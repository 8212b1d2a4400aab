/*
 * Assembles mass matrices and load vectors over the marked boundary elements. First the mesh,
 * space and coefficient are reduced to plain arrays, one group per element geometry and order,
 * with the quadrature weight, surface measure and coefficient folded into one number per point.
 * Then every group is split over the ceed contexts, and each context builds small operators from
 * its slices and accumulates into a matrix or vector of its own. Finally these partial results are
 * summed. The contexts must exist before either entry point is called, and coefficients are
 * evaluated only in the first stage.
 */
#include "Core/Weakforms/FastIntegrators/BoundaryFaceAssembly.hpp"

#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Machine/Threads.hpp"
#include "Core/Weakforms/FastIntegrators/Assemble.hpp"
#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/Operator.hpp"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/dgface_qf.h"

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <omp.h>

#include <map>

namespace ostrel::Core::WeakForms::FastIntegrators {

namespace detail {

namespace {
// Scratch space for the gather loop. The coefficient pointers stay fixed, while the
// transformation, dofs and vectors are overwritten for each element, so two threads must not share
// one state.
struct GatherState {
    fem::Coefficient* coefficient = nullptr;
    fem::VectorCoefficient* vectorCoefficient = nullptr;
    fem::IsoparametricTransformation transformation;
    fem::Array<int> dofs;
    fem::Vector normal;
    fem::Vector value;
};
} // namespace

// Returns one BdrData per (geometry, order) pair, or an empty list if no element is marked. A mass
// coefficient takes precedence over both load coefficients, and a vector load coefficient over a
// scalar one; with none given the call fails.
std::vector<BdrData> buildBdrData(fem::FiniteElementSpace& space, const fem::Array<int>& marker,
                                  fem::Coefficient* mass_coeff, fem::Coefficient* load_coeff,
                                  fem::VectorCoefficient* load_vector_coeff) {
    const fem::Mesh& mesh = *space.GetMesh();
    // Elements under one key share a basis and a quadrature rule, so one shape table serves the
    // group: order 2 triangles and order 2 quadrilaterals give two groups. The map also fixes the
    // group order, and the indices in a group stay ascending.
    std::map<std::pair<int, int>, std::vector<int>> keyed;
    for (int i = 0; i < mesh.GetNBE(); ++i) {
        const int a = mesh.GetBdrAttribute(i);
        // A marker that misses an attribute would be read past its end.
        FEM_VERIFY(a >= 1 && a <= marker.Size(),
                   "boundary element " << i << " has attribute " << a
                                       << " but the marker covers attributes 1 .. " << marker.Size());
        // Attributes count from 1 and the marker from 0: attribute 3 is switched by marker[2].
        if (!marker[a - 1]) continue;
        const fem::FiniteElement* fe = space.GetBE(i);
        FEM_VERIFY(fe != nullptr, "boundary element " << i << " has no finite element in the space");
        keyed[{mesh.GetBdrElementGeometry(i), fe->GetOrder()}].push_back(i);
    }
    fem::Coefficient* scalar = mass_coeff ? mass_coeff : load_coeff;
    fem::VectorCoefficient* vector = mass_coeff ? nullptr : load_vector_coeff;
    // The gather below may evaluate the coefficient from several threads at once, so this
    // requirement is checked before any of them starts.
    if (vector)
        ostrel::require_reentrant(*vector, "CEED boundary assembly");
    else {
        FEM_VERIFY(scalar != nullptr, "CEED boundary assembly needs a coefficient, got none");
        ostrel::require_reentrant(*scalar, "CEED boundary assembly");
    }
    const int threads = omp_get_max_threads();
    const int sdim = mesh.SpaceDimension();

    std::vector<BdrData> groups;
    for (const auto& [key, elements] : keyed) {
        BdrData g;
        g.geometry = key.first;
        g.elementCount = static_cast<int>(elements.size());
        // The first element stands for the whole group; gather checks that the others have the
        // same number of dofs.
        const fem::FiniteElement& fe = *space.GetBE(elements.front());
        g.dofsPerElement = fe.GetDof();
        // The mass integrand multiplies two shape functions, hence twice the order, while the load
        // has only one. For order 2 the rule is requested with order 4 for mass and 3 for load.
        const int order = mass_coeff ? 2 * key.second : key.second + 1;
        const fem::IntegrationRule& ir = fem::IntRules.Get(key.first, order);
        g.pointsPerElement = ir.GetNPoints();
        const int P = g.dofsPerElement, Q = g.pointsPerElement, E = g.elementCount;
        g.shapeValues.resize(std::size_t(Q) * P);
        fem::Vector shape(P);
        for (int q = 0; q < Q; ++q) {
            fe.CalcShape(ir.IntPoint(q), shape);
            // Row-major by point, with dof j at point q in entry q * P + j, the layout
            // makeValueBasis passes on to ceed.
            for (int j = 0; j < P; ++j)
                g.shapeValues[std::size_t(q) * P + j] = shape(j);
        }
        // Both arrays get their full size before the loop. Element k then writes only its own
        // ranges, for P = 3 and k = 2 the dofs 6 to 8, so threads need no lock.
        g.quadratureData.assign(std::size_t(E) * Q, 0.0);
        g.elementDofs.assign(std::size_t(E) * P, 0);
        // Here k is the position within the group and decides where results go, while e is the
        // boundary element's index in the mesh.
        const auto gather = [&](GatherState& s, std::int64_t k) {
            const int e = elements[static_cast<std::size_t>(k)];
            mesh.GetBdrElementTransformation(e, &s.transformation);
            space.GetBdrElementDofs(e, s.dofs);
            FEM_VERIFY(s.dofs.Size() == P,
                       "boundary element " << e << " has " << s.dofs.Size() << " dofs, expected " << P);
            std::copy(s.dofs.begin(), s.dofs.end(), g.elementDofs.begin() + k * P);
            for (int q = 0; q < Q; ++q) {
                const fem::IntegrationPoint& ip = ir.IntPoint(q);
                // Must come before the Jacobian, the weight and the coefficient are evaluated, as
                // they refer to the transformation's current point.
                s.transformation.SetIntPoint(&ip);
                double folded;
                if (s.vectorCoefficient) {
                    s.normal.SetSize(sdim);
                    // This normal is not of unit length: its length is the surface measure, so the
                    // vector branch has no Weight() factor. In 2-D, a segment with Jacobian (2, 0)
                    // gives a normal of length 2.
                    fem::CalcOrtho(s.transformation.Jacobian(), s.normal);
                    s.vectorCoefficient->Eval(s.value, s.transformation, ip);
                    folded = ip.weight * (s.value * s.normal);
                } else {
                    folded =
                        ip.weight * s.transformation.Weight() * s.coefficient->Eval(s.transformation, ip);
                }
                g.quadratureData[std::size_t(k) * Q + q] = folded;
            }
        };
        const auto makeState = [&] {
            GatherState s;
            s.coefficient = scalar;
            s.vectorCoefficient = vector;
            return s;
        };
        if (threads < 2) {
            GatherState s = makeState();
            for (int k = 0; k < E; ++k)
                gather(s, k);
        } else {
            ostrel::Threads::blocked_for(E, makeState, gather);
        }
        groups.push_back(std::move(g));
    }
    return groups;
}

} // namespace detail

namespace {

using detail::BdrData;
namespace ceedns = ostrel::Core::WeakForms::FastIntegrators::ceed;

// The operators here only interpolate, and the weights are already in quadratureData, so
// gradients, points and weights are passed as zeros. The caller destroys the basis.
CeedBasis makeValueBasis(Ceed ceed, int geometry, int P, int Q, const std::vector<double>& shape) {
    const int d = fem::Geometry::Dimension[geometry];
    const std::vector<double> grad(std::size_t(Q) * d * P, 0.0), qref(std::size_t(Q) * d, 0.0), qw(Q, 0.0);
    CeedBasis basis = nullptr;
    OSTREL_CEED_CALL(ceed,
                     CeedBasisCreateH1(ceed, ceedns::getCeedTopology(fem::Geometry::Type(geometry)), 1, P, Q,
                                       shape.data(), grad.data(), qref.data(), qw.data(), &basis));
    return basis;
}

// Assembles elements first to last - 1 of one group on one ceed context, adding to `mat` in matrix
// mode and to `vec` otherwise. An empty range leaves both untouched. `mat` must still be open for
// new entries, because successive groups add different ones.
void assembleChunk(Ceed ceed, int vsize, const BdrData& g, int first, int last, bool matrix_mode,
                   fem::SparseMatrix& mat, fem::Vector& vec) {
    const int n = last - first;
    if (n < 1) return;
    const int P = g.dofsPerElement, Q = g.pointsPerElement;
    CeedBasis basis = makeValueBasis(ceed, g.geometry, P, Q, g.shapeValues);
    CeedElemRestriction restr = nullptr, strided = nullptr;
    // Maps each element's P dofs to entries of a vector of length vsize. The dof array is offset
    // by whole elements, so ceed's element 0 is the group's element `first`.
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionCreate(ceed, n, P, 1, 1, vsize, CEED_MEM_HOST, CEED_COPY_VALUES,
                                                     g.elementDofs.data() + std::size_t(first) * P, &restr));
    CeedVector folded = nullptr;
    OSTREL_CEED_CALL(ceed, CeedVectorCreate(ceed, CeedSize(n) * Q, &folded));
    // The slice starts at first * Q, for first = 4 and Q = 3 at entry 12. The const_cast only
    // satisfies the signature: with CEED_COPY_VALUES the group's array is read and not changed.
    OSTREL_CEED_CALL(
        ceed, CeedVectorSetArray(folded, CEED_MEM_HOST, CEED_COPY_VALUES,
                                 const_cast<double*>(g.quadratureData.data()) + std::size_t(first) * Q));
    // Strides between points, components and elements: point q of element e lies at e * Q + q, so
    // with Q = 3, point 1 of element 2 is entry 7, as gather stored it.
    const CeedInt strides[3] = {1, Q, Q};
    OSTREL_CEED_CALL(ceed,
                     CeedElemRestrictionCreateStrided(ceed, n, Q, 1, CeedSize(n) * Q, strides, &strided));
    CeedQFunction qf = nullptr;
    CeedOperator op = nullptr;
    // The folded values are a passive field here, with u and v both active on the same basis and
    // restriction, which gives a square operator on the dofs.
    if (matrix_mode) {
        OSTREL_CEED_CALL(ceed, CeedQFunctionCreateInterior(ceed, 1, f_apply_dgpen,
                                                           "qfunctions/33/dgface_qf.h:f_apply_dgpen", &qf));
        OSTREL_CEED_CALL(ceed, CeedQFunctionAddInput(qf, "coeff", 1, CEED_EVAL_NONE));
        OSTREL_CEED_CALL(ceed, CeedQFunctionAddInput(qf, "u", 1, CEED_EVAL_INTERP));
        OSTREL_CEED_CALL(ceed, CeedQFunctionAddOutput(qf, "v", 1, CEED_EVAL_INTERP));
        OSTREL_CEED_CALL(ceed, CeedOperatorCreate(ceed, qf, CEED_QFUNCTION_NONE, CEED_QFUNCTION_NONE, &op));
        // The operator holds its own reference to the qfunction, so this handle can be released at
        // once.
        OSTREL_CEED_CALL(ceed, CeedQFunctionDestroy(&qf));
        OSTREL_CEED_CALL(ceed, CeedOperatorSetField(op, "coeff", strided, CEED_BASIS_NONE, folded));
        OSTREL_CEED_CALL(ceed, CeedOperatorSetField(op, "u", restr, basis, CEED_VECTOR_ACTIVE));
        OSTREL_CEED_CALL(ceed, CeedOperatorSetField(op, "v", restr, basis, CEED_VECTOR_ACTIVE));
        OSTREL_CEED_CALL(ceed, CeedOperatorCheckReady(op));
        ceedns::CeedOp wrapper(vsize, vsize, ceed);
        wrapper.addSubOperator(op);
        wrapper.finalize();
        const ceedns::CooTriplets coo = ceedns::ceedOperatorAssembleCooPortable(wrapper, false);
        const auto tmp = ceedns::cooToSparseMatrix(vsize, vsize, coo.rows, coo.cols, coo.vals);
        // The chunk's matrix already has global size, so its entries are added at their own row
        // and column, on top of those from earlier groups.
        for (int i = 0; i < tmp->Height(); ++i)
            for (int k = tmp->GetI()[i]; k < tmp->GetI()[i + 1]; ++k)
                mat.Add(i, tmp->GetJ()[k], tmp->GetData()[k]);
    } else {
        OSTREL_CEED_CALL(ceed, CeedQFunctionCreateInterior(ceed, 1, f_apply_bdrload,
                                                           "qfunctions/33/dgface_qf.h:f_apply_bdrload", &qf));
        // In load mode the folded values are the active input instead, so applying the operator
        // once takes point values straight to dof values.
        OSTREL_CEED_CALL(ceed, CeedQFunctionAddInput(qf, "wf", 1, CEED_EVAL_NONE));
        OSTREL_CEED_CALL(ceed, CeedQFunctionAddOutput(qf, "v", 1, CEED_EVAL_INTERP));
        OSTREL_CEED_CALL(ceed, CeedOperatorCreate(ceed, qf, CEED_QFUNCTION_NONE, CEED_QFUNCTION_NONE, &op));
        OSTREL_CEED_CALL(ceed, CeedQFunctionDestroy(&qf));
        OSTREL_CEED_CALL(ceed, CeedOperatorSetField(op, "wf", strided, CEED_BASIS_NONE, CEED_VECTOR_ACTIVE));
        OSTREL_CEED_CALL(ceed, CeedOperatorSetField(op, "v", restr, basis, CEED_VECTOR_ACTIVE));
        OSTREL_CEED_CALL(ceed, CeedOperatorCheckReady(op));
        fem::Vector y(vsize);
        // The operator adds to its output, so y must start at zero.
        y = 0.0;
        CeedVector view = nullptr;
        OSTREL_CEED_CALL(ceed, CeedVectorCreate(ceed, vsize, &view));
        // The ceed vector works directly on y's memory, so y must outlive it or have its array
        // taken back first.
        OSTREL_CEED_CALL(ceed, CeedVectorSetArray(view, CEED_MEM_HOST, CEED_USE_POINTER, y.GetData()));
        // The error code is kept and checked only after the array is taken back and the handles
        // are destroyed. Taking the array back also makes the result visible in y before it is
        // added to `vec`.
        const int ierr = CeedOperatorApplyAdd(op, folded, view, CEED_REQUEST_IMMEDIATE);
        CeedVectorTakeArray(view, CEED_MEM_HOST, nullptr);
        CeedVectorDestroy(&view);
        CeedOperatorDestroy(&op);
        OSTREL_CEED_CALL(ceed, ierr);
        vec += y;
    }
    CeedBasisDestroy(&basis);
    CeedElemRestrictionDestroy(&restr);
    CeedVectorDestroy(&folded);
    CeedElemRestrictionDestroy(&strided);
}

// Runs one chunk per ceed context and calls store(h, matrix, vector) at most once for each h,
// possibly from several threads. A `store` that writes only to slot h needs no lock. In matrix
// mode the vector is empty; in vector mode the matrix is null.
template <class Store>
void assembleThreaded(int vsize, const std::vector<BdrData>& groups, bool matrix_mode, Store&& store) {
    auto& ceeds = ceedns::internal::getCeedObjects();
    const int N = static_cast<int>(ceeds.size());
    ostrel::Threads::for_each_chunk(N, [&](int h) {
        // The context, matrix and vector belong to this chunk alone, so assembly shares only the
        // read-only groups.
        Ceed ceed = ceeds[static_cast<std::size_t>(h)];
        fem::SparseMatrix mat(vsize, vsize);
        fem::Vector vec(vsize);
        vec = 0.0;
        bool any = false;
        for (const BdrData& g : groups) {
            const int E = g.elementCount;
            // The ranges cover each group without gaps or overlap: 10 elements over 4 contexts
            // split at 0, 2, 5, 7 and 10. With 2 elements the splits are 0, 0, 1, 1 and 2, leaving
            // two contexts without work. The product is taken in 64 bits so that it cannot
            // overflow an int.
            const int first = static_cast<int>(std::int64_t(h) * E / N);
            const int last = static_cast<int>(std::int64_t(h + 1) * E / N);
            if (last <= first) continue;
            assembleChunk(ceed, vsize, g, first, last, matrix_mode, mat, vec);
            any = true;
        }
        // Without elements `store` is not called, and the caller's slot keeps its initial empty
        // value.
        if (!any) return;
        if (matrix_mode) {
            // Adding two sparse matrices later needs their compressed rows, so each partial matrix
            // is finalized before it is handed over.
            mat.Finalize(1, false);
            store(h, std::make_unique<fem::SparseMatrix>(mat), fem::Vector());
        } else {
            store(h, nullptr, vec);
        }
    });
}

// Both entry points call this first, so a missing backend is reported before any coefficient is
// evaluated.
void requireContexts() {
    FEM_VERIFY(!ceedns::internal::getCeedObjects().empty(),
               "CEED boundary assembly: the matrix-free backend is not initialized (ceed::initialize)");
}

} // namespace

// Returns a finalized matrix of size GetVSize() squared, owned by the caller. The partial matrices
// are merged pairwise.
std::unique_ptr<fem::SparseMatrix> assembleBoundaryMass(fem::FiniteElementSpace& space, fem::Coefficient& c,
                                                        const fem::Array<int>& marker) {
    requireContexts();
    const int vsize = space.GetVSize();
    const auto groups = detail::buildBdrData(space, marker, &c, nullptr, nullptr);
    const int N = ceedns::internal::numCeeds();
    std::vector<std::unique_ptr<fem::SparseMatrix>> slots(N);
    assembleThreaded(vsize, groups, true,
                     [&](int h, std::unique_ptr<fem::SparseMatrix> m, const fem::Vector&) {
                         slots[static_cast<std::size_t>(h)] = std::move(m);
                     });
    auto result =
        ostrel::Threads::tree_reduce(std::move(slots), [](std::unique_ptr<fem::SparseMatrix>& left,
                                                          std::unique_ptr<fem::SparseMatrix>& right) {
            // A null slot comes from a context without elements: a null right side changes
            // nothing, and a null left side takes over the right matrix without copying.
            if (!right) return;
            if (!left) {
                left = std::move(right);
                return;
            }
            // The sum is a new matrix that replaces the left one; the right one is freed at once
            // to limit the memory held during the merge.
            left.reset(fem::Add(*left, *right));
            right.reset();
        });
    // With no marked elements every slot is null, and the caller still gets a valid zero matrix,
    // which the next line finalizes.
    if (!result) result = std::make_unique<fem::SparseMatrix>(vsize, vsize);
    if (!result->Finalized()) result->Finalize(1);
    return result;
}

// Returns a vector of length GetVSize(), owned by the caller and zero if nothing is marked. `c` is
// used only when `F` is null.
std::unique_ptr<fem::Vector> assembleBoundaryLoad(fem::FiniteElementSpace& space, fem::Coefficient* c,
                                                  fem::VectorCoefficient* F, const fem::Array<int>& marker) {
    requireContexts();
    const int vsize = space.GetVSize();
    const auto groups = detail::buildBdrData(space, marker, nullptr, c, F);
    const int N = ceedns::internal::numCeeds();
    std::vector<fem::Vector> slots(N);
    assembleThreaded(vsize, groups, false,
                     [&](int h, std::unique_ptr<fem::SparseMatrix>, const fem::Vector& v) {
                         slots[static_cast<std::size_t>(h)] = v;
                     });
    auto result = std::make_unique<fem::Vector>(vsize);
    *result = 0.0;
    // Slots are added in context order, not in the order the threads finish. A slot that was never
    // filled still has size 0 and is skipped.
    for (const fem::Vector& v : slots)
        if (v.Size() == vsize) *result += v;
    return result;
}

} // namespace ostrel::Core::WeakForms::FastIntegrators
