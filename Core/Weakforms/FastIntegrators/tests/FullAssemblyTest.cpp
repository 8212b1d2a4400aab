/*
 * Checks how finite element operators become sparse matrices, from the map that sorts coordinate
 * triplets into compressed rows up to whole operators assembled by several routes. The map and
 * pattern tests need no ceed context: they compare results with a plain stable sort for several
 * thread counts. The operator tests run in a fixture that opens and closes the ceed library around
 * each test, and build a small box problem whose matrix is compared with the one fem assembles
 * itself. Global state matters throughout, since the OpenMP thread count and the minimum work per
 * thread are changed to force threading on tiny inputs. Where summation order is fixed, results
 * are compared bit for bit; elsewhere a relative tolerance is used.
 */
#include "Core/Machine/Threads.hpp"
#include "Core/Weakforms/FastIntegrators/Assemble.hpp"
#include "Core/Weakforms/FastIntegrators/tests/CeedTestParts.hpp"

#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/fem/bilininteg_vecfe.hpp"
#include "Fem/general/error.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <span>
#include <stdexcept>
#include <string>

namespace {

using namespace ceed_test;

// Expands compressed rows into a row-major array, so entry (i, j) sits at i * Width + j. Matrices
// with different sparsity patterns or column orders can then be compared position by position.
std::vector<double> fullAssemblyDense(const fem::SparseMatrix& A) {
    // The cast comes before the product so that Height * Width is computed in std::size_t and
    // cannot overflow int.
    std::vector<double> D(std::size_t(A.Height()) * A.Width(), 0.0);
    for (int i = 0; i < A.Height(); ++i)
        for (int k = A.GetI()[i]; k < A.GetI()[i + 1]; ++k)
            D[std::size_t(i) * A.Width() + A.GetJ()[k]] += A.GetData()[k];
    return D;
}

// max |A - B| / max |B|.
double relativeDifference(const fem::SparseMatrix& A, const fem::SparseMatrix& B) {
    // Both matrices must have the same shape, because the loop below uses the length of a to index
    // b as well.
    const auto a = fullAssemblyDense(A), b = fullAssemblyDense(B);
    double diff = 0.0, scale = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        diff = std::max(diff, std::abs(a[k] - b[k]));
        scale = std::max(scale, std::abs(b[k]));
    }
    // B must have at least one nonzero entry. With two all-zero matrices this is 0 / 0, a NaN, and
    // an EXPECT_LE on it fails.
    return diff / scale;
}

// Random dofs in [0, top] for element blocks of the given (elements, dofs per element) shapes; the
// second element of block 2 lists dof 4 twice.
std::vector<std::vector<int>> randomBlockDofs(std::mt19937& random, int top,
                                              const std::vector<std::pair<int, int>>& shapes) {
    std::uniform_int_distribution<int> dof(0, top);
    std::vector<std::vector<int>> dofs;
    for (const auto& [elements, P] : shapes) {
        // A shape with zero elements still gets an empty vector, so the index into dofs stays
        // equal to the index into shapes.
        dofs.emplace_back(std::size_t(elements) * std::size_t(P));
        for (int& d : dofs.back())
            d = dof(random);
    }
    // Needs at least three shapes, the third with eight or more dofs in total, and top >= 4. With
    // the shape (3, 10) used by the callers, positions 3 and 7 both lie in element 0 (positions 0
    // to 9), so the local pairs (3,3), (3,7), (7,3) and (7,7) all land on matrix entry (4, 4).
    dofs[2][3] = dofs[2][7] = 4; // one dof twice in an element
    return dofs;
}

TEST(CooToCsrMap, SortsOncePerPatternAndSumsDuplicatesInCooOrder) {
    // The entries in order are (0,1), (1,0), (0,1), (0,0). Sorted by row and column they become
    // entry 3, then the duplicates 0 and 2 in their original order, then entry 1, which gives the
    // permutation {3, 0, 2, 1}.
    const std::vector<int> rows{0, 1, 0, 0}, cols{1, 0, 1, 0};
    const auto map = ceed::CooToCsrMap::build(2, 2, rows, cols);
    EXPECT_EQ(map.permutation(), (std::vector<int>{3, 0, 2, 1}));
    // Nonzero j sums the permuted positions from offset j up to offset j + 1. Here nonzero 1
    // covers positions 1 and 2, the two entries at (0, 1).
    EXPECT_EQ(map.segmentOffsets(), (std::vector<int>{0, 1, 3, 4}));
    EXPECT_EQ(map.rowPointers(), (std::vector<int>{0, 2, 3}));
    EXPECT_EQ(map.columnIndices(), (std::vector<int>{0, 1, 0}));
    const double a = 0.1, b = 2.0, c = 0.2, d = -4.0;
    const std::vector<double> vals{a, b, c, d};
    const auto A = map.apply(vals);
    ASSERT_EQ(A->NumNonZeroElems(), 3);
    EXPECT_EQ(A->GetData()[0], d);
    // Compared exactly, with the sum written in the order it must be formed: start at 0.0, add
    // entry 0, then entry 2. Another order could round differently.
    EXPECT_EQ(A->GetData()[1], 0.0 + a + c);
    EXPECT_EQ(A->GetData()[2], b);

    // No entries: empty rows, an empty finalised matrix.
    const auto none = ceed::CooToCsrMap::build(3, 4, {}, {});
    // Row pointers have nrows + 1 elements even without entries, and the segment offsets keep
    // their closing 0.
    EXPECT_EQ(none.rowPointers(), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(none.segmentOffsets(), (std::vector<int>{0}));
    const auto E = none.apply({});
    EXPECT_EQ(E->Height(), 3);
    EXPECT_EQ(E->Width(), 4);
    EXPECT_TRUE(E->Finalized());

    const std::vector<double> shorter{a, b, c}, longer{a, b, c, d, a};
    // Each row pairs a call that must fail with a piece of the message it must give. The value
    // length is tried both one short and one long, so a check for only one direction would not
    // pass. The last row uses 2147483648, one more than the largest 32-bit int.
    const struct {
        std::function<void()> call;
        std::string expected;
    } rows_of_errors[] = {
        {[&] { map.apply(shorter); },
         "(vals.size() == perm_.size()) is false:\n --> CooToCsrMap::apply: vals length != COO length"},
        {[&] { map.apply(longer); }, "CooToCsrMap::apply: vals length != COO length"},
        {[&] {
             ceed::CooToCsrMap::build(2, 2, {0, 1}, {0});
         },
         "CooToCsrMap::build: rows / cols length mismatch."},
        {[&] {
             ceed::CooToCsrMap::build(2, 2, {0, 2}, {0, 0});
         },
         "entry 1 at (2, 0) lies outside the 2 x 2 matrix"},
        {[&] {
             ceed::CooToCsrMap::build(2, 2, {0, 1}, {-1, 0});
         },
         "entry 0 at (0, -1) lies outside"},
        {[] { ceed::internal::nnzToInt(CeedSize(2147483648LL)); }, "COO nnz 2147483648 overflows int"},
    };
    for (const auto& row : rows_of_errors) {
        const std::string msg = errorOf(row.call);
        EXPECT_NE(msg.find(row.expected), std::string::npos) << msg;
    }
}

// The map as a comparison sort gives it: positions stably sorted by row, then by column within a row.
struct SortedMap {
    // perm lists input positions in sorted order, and segOffsets cuts it into one run per nonzero
    // plus a closing total. rowPtr and colIdx are the usual compressed row arrays.
    std::vector<int> perm, segOffsets, rowPtr, colIdx;
};
// Reference result for the map tests, written without threads or counting passes so that it shares
// no method with the parallel build it is checked against. All row indices must lie in [0, nrows).
SortedMap sortedMap(int nrows, const std::vector<int>& rows, const std::vector<int>& cols) {
    SortedMap m;
    m.rowPtr.assign(std::size_t(nrows) + 1, 0);
    m.perm.resize(rows.size());
    std::iota(m.perm.begin(), m.perm.end(), 0);
    // The sort has to be stable: duplicates of one (row, column) pair must stay in input order,
    // since the expected permutation is compared element by element.
    std::stable_sort(m.perm.begin(), m.perm.end(),
                     [&](int a, int b) { return std::pair(rows[a], cols[a]) < std::pair(rows[b], cols[b]); });
    for (std::size_t j = 0; j < m.perm.size(); ++j) {
        const int p = m.perm[j];
        // A new nonzero starts at the first sorted entry and wherever the row or the column
        // differs from the entry before it. Duplicates fall through and only lengthen the current
        // run.
        if (j == 0 || rows[p] != rows[m.perm[j - 1]] || cols[p] != cols[m.perm[j - 1]]) {
            // Counts are stored one slot late, so that the running sum below turns them into start
            // offsets. Two nonzeros in row 0 and one in row 1 give {0, 2, 1}, then {0, 2, 3}.
            ++m.rowPtr[std::size_t(rows[p]) + 1];
            m.colIdx.push_back(cols[p]);
            m.segOffsets.push_back(static_cast<int>(j));
        }
    }
    // Closes the last run. For empty input it is the sole element, {0}.
    m.segOffsets.push_back(static_cast<int>(rows.size()));
    for (int r = 0; r < nrows; ++r)
        m.rowPtr[std::size_t(r) + 1] += m.rowPtr[std::size_t(r)];
    return m;
}

TEST(CooToCsrMap, EqualsTheSortedMapOnRandomPatterns) {
    // Dense patterns (many duplicates), sparse ones (empty rows and columns), a single row and a single
    // column, non-square shapes.
    const struct {
        int nrows, ncols, length;
    } cases[] = {{1, 1, 7},     {5, 3, 60},  {3, 9, 200}, {40, 40, 25},
                 {200, 7, 150}, {1, 50, 80}, {64, 1, 64}, {97, 113, 5000}};
    const int threadsBefore = omp_get_max_threads();
    // A fixed seed keeps the patterns the same from run to run, so a failure can be repeated.
    std::mt19937 random(20251214);
    for (const auto& c : cases) {
        std::uniform_int_distribution<int> row(0, c.nrows - 1), col(0, c.ncols - 1);
        std::vector<int> rows(static_cast<std::size_t>(c.length)), cols(rows.size());
        for (std::size_t k = 0; k < rows.size(); ++k) {
            rows[k] = row(random);
            cols[k] = col(random);
        }
        // Computed once per pattern, before the thread count changes, so all thread counts are
        // held to the same answer.
        const SortedMap expected = sortedMap(c.nrows, rows, cols);
        // Every thread takes part however few the entries: each counts and places its own range of
        // positions and orders its own range of rows.
        const std::int64_t minWork = ostrel::Threads::set_min_work_per_thread(1);
        for (const int threads : {1, 2, 3, 8}) {
            omp_set_num_threads(threads);
            const auto map = ceed::CooToCsrMap::build(c.nrows, c.ncols, rows, cols);
            const std::string name = std::to_string(c.nrows) + " x " + std::to_string(c.ncols) + ", " +
                                     std::to_string(c.length) + " entries, " + std::to_string(threads) +
                                     " threads";
            EXPECT_EQ(map.permutation(), expected.perm) << name;
            EXPECT_EQ(map.segmentOffsets(), expected.segOffsets) << name;
            EXPECT_EQ(map.rowPointers(), expected.rowPtr) << name;
            EXPECT_EQ(map.columnIndices(), expected.colIdx) << name;
        }
        // The setter hands back the previous value, which was kept in minWork, so the process-wide
        // setting is put back before the next pattern.
        ostrel::Threads::set_min_work_per_thread(minWork);
        omp_set_num_threads(threadsBefore);
    }
    // The first entry outside the matrix is named, whichever thread meets it and whatever others follow.
    std::vector<int> rows(4000, 1), cols(4000, 2);
    // All 4000 entries start as the valid (1, 2). Entry 2500 becomes (5, 2), with its row too
    // large, and entry 3900 becomes (1, -1). A thread that reaches 3900 first must not decide the
    // message.
    rows[2500] = 5;
    cols[3900] = -1;
    const std::int64_t minWork = ostrel::Threads::set_min_work_per_thread(1);
    for (const int threads : {1, 3, 8}) {
        omp_set_num_threads(threads);
        const std::string msg = errorOf([&] { ceed::CooToCsrMap::build(4, 4, rows, cols); });
        EXPECT_NE(msg.find("entry 2500 at (5, 2) lies outside the 4 x 4 matrix"), std::string::npos) << msg;
    }
    ostrel::Threads::set_min_work_per_thread(minWork);
    omp_set_num_threads(threadsBefore);
}

// Element blocks give the map of the pattern they stand for: blocks of several sizes one after the
// other, dofs repeated within an element and across elements, dofs no element lists (empty rows).
TEST(CooToCsrMap, ElementBlocksGiveTheMapOfTheirPattern) {
    std::mt19937 random(7);
    // Random dofs go up to n - 3 = 20, so rows 21 and 22 are never listed.
    const int n = 23;
    const std::vector<std::pair<int, int>> shapes{{5, 4}, {1, 1}, {3, 10}, {0, 3}, {7, 2}}; // (elements, P)
    const std::vector<std::vector<int>> dofs = randomBlockDofs(random, n - 3, shapes); // last two rows empty
    std::vector<ceed::CooElementBlock> blocks;
    std::vector<int> rows, cols;
    for (std::size_t b = 0; b < shapes.size(); ++b) {
        const auto [elements, P] = shapes[b];
        const std::vector<int>& d = dofs[b];
        blocks.push_back({d, P});
        // Writes out the triplets the blocks imply: block by block, element by element, then row
        // by row within the P x P matrix. The order is part of what is tested, because the
        // permutation refers to these positions. For block 2, element 1, r = 2, c = 3 the position
        // is 80 + 1 + 100 + 23 = 204.
        for (int e = 0; e < elements; ++e)
            for (int r = 0; r < P; ++r)
                for (int c = 0; c < P; ++c) {
                    rows.push_back(d[std::size_t(e * P + r)]);
                    cols.push_back(d[std::size_t(e * P + c)]);
                }
    }
    const SortedMap expected = sortedMap(n, rows, cols);
    // Parts of whole elements on every thread count, cut inside blocks and across them.
    const int threadsBefore = omp_get_max_threads();
    const std::int64_t minWork = ostrel::Threads::set_min_work_per_thread(1);
    for (const int threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(threads);
        omp_set_num_threads(threads);
        const auto map = ceed::CooToCsrMap::buildFromElementBlocks(n, n, blocks);
        // The length counts duplicates too: 5*16 + 1 + 3*100 + 0 + 7*4 = 409 triplets.
        EXPECT_EQ(map.cooLength(), rows.size());
        EXPECT_EQ(map.permutation(), expected.perm);
        EXPECT_EQ(map.segmentOffsets(), expected.segOffsets);
        EXPECT_EQ(map.rowPointers(), expected.rowPtr);
        EXPECT_EQ(map.columnIndices(), expected.colIdx);
    }
    ostrel::Threads::set_min_work_per_thread(minWork);
    omp_set_num_threads(threadsBefore);

    const std::vector<int> outside{0, 1, n}, ragged{0, 1, 2};
    // Each faulty block is passed alone, as a range of length 1 starting at bad or bad + 1, which
    // is why both messages speak of block 0. The first lists dof 23 where 22 is the largest
    // allowed; the second has 3 dofs for elements of 2.
    const ceed::CooElementBlock bad[] = {{outside, 3}, {ragged, 2}};
    EXPECT_NE(errorOf([&] {
                  ceed::CooToCsrMap::buildFromElementBlocks(n, n, {bad, 1});
              }).find("dof 23 at 2 of block 0 lies outside the 23 x 23 matrix"),
              std::string::npos);
    EXPECT_NE(errorOf([&] {
                  ceed::CooToCsrMap::buildFromElementBlocks(n, n, {bad + 1, 1});
              }).find("block 0 lists 3 dofs, not a multiple of its 2 dofs per element"),
              std::string::npos);
}

// The element-by-element pattern is the map's, whichever chunks the blocks fall in; a row belongs to a
// chunk exactly when no other chunk's elements reach it.
TEST(CsrElementPattern, IsTheMapsPatternWithTheRowsEachChunkAloneReaches) {
    std::mt19937 random(11);
    // The random dofs stop at n - 5 = 26. That leaves rows 27 and 28 for the last block and rows
    // 29 and 30 without any element.
    const int n = 31;
    // Rows n - 4 and n - 3 are the last chunk's alone; the last two rows stay empty.
    const std::vector<std::pair<int, int>> shapes{{5, 4}, {1, 1}, {3, 10}, {0, 3}, {7, 2}, {4, 4}};
    // Chunk of each block: 0 and 1 go to chunk 0, 2 and 3 to chunk 1, 4 to chunk 2 and 5 to chunk
    // 3. The blocks stay in ascending chunk order, so the flat list and the chunked list describe
    // the same elements.
    const std::vector<int> chunkOf{0, 0, 1, 1, 2, 3};
    std::vector<std::vector<int>> dofs = randomBlockDofs(random, n - 5, shapes);
    // Overwrites the random dofs of the last block with 28, 27, 28, 27 and so on, so that chunk 3
    // surely has rows of its own and each of its elements repeats both dofs.
    for (std::size_t k = 0; k < dofs[5].size(); ++k)
        dofs[5][k] = n - 3 - int(k % 2);
    std::vector<std::vector<ceed::CooElementBlock>> chunks(4);
    std::vector<ceed::CooElementBlock> all;
    // The set of chunks that touch each row, gathered independently of the pattern under test.
    // Being a set, it counts a chunk once however many of its elements share the row.
    std::vector<std::set<int>> reachedBy(static_cast<std::size_t>(n));
    std::size_t pairs = 0;
    for (std::size_t b = 0; b < shapes.size(); ++b) {
        chunks[std::size_t(chunkOf[b])].push_back({dofs[b], shapes[b].second});
        all.push_back({dofs[b], shapes[b].second});
        for (int d : dofs[b])
            reachedBy[std::size_t(d)].insert(chunkOf[b]);
        // An element with P dofs contributes P * P pairs, so a block adds its dof count times P.
        // Over all blocks that is 80 + 1 + 300 + 0 + 28 + 64 = 473.
        pairs += dofs[b].size() * std::size_t(shapes[b].second);
    }
    const auto map = ceed::CooToCsrMap::buildFromElementBlocks(n, n, all);
    // Every thread takes part however few the elements: each counts and places the uses of its own
    // range of elements.
    const std::int64_t minWork = ostrel::Threads::set_min_work_per_thread(1);
    for (const int threads : {1, 3, 8}) {
        SCOPED_TRACE(threads);
        omp_set_num_threads(threads);
        const auto pattern = ceed::CsrElementPattern::build(n, chunks);
        EXPECT_EQ(pattern.size(), n);
        EXPECT_EQ(pattern.pairs(), pairs);
        EXPECT_EQ(pattern.rowPointers(), map.rowPointers());
        EXPECT_EQ(pattern.columnIndices(), map.columnIndices());
        std::vector<int> owners;
        // A row has an owner if exactly one chunk reaches it. Rows reached by none and rows
        // reached by several both get -1.
        for (const auto& chunksReaching : reachedBy)
            owners.push_back(chunksReaching.size() == 1 ? *chunksReaching.begin() : -1);
        EXPECT_EQ(pattern.rowOwners(), owners);
        // The two empty rows already give two entries of -1, so any other count proves that some
        // row is shared between chunks. Without such rows the ownership check would say little.
        EXPECT_NE(std::count(owners.begin(), owners.end(), -1), 2); // shared rows besides the empty ones
        EXPECT_NE(std::count(owners.begin(), owners.end(), 3), 0);
        // The lookup must invert the compressed layout: for each stored (row, column) it returns
        // the index k into the whole value array, not an offset within the row.
        for (int r = 0; r < n; ++r)
            for (int k = map.rowPointers()[std::size_t(r)]; k < map.rowPointers()[std::size_t(r) + 1]; ++k)
                ASSERT_EQ(pattern.position(r, map.columnIndices()[std::size_t(k)]), k);
    }
    ostrel::Threads::set_min_work_per_thread(minWork);

    const std::vector<int> outside{0, 1, n}, ragged{0, 1, 2};
    // The bad block sits behind an empty first chunk, so the message must name chunk 1 and not the
    // first chunk that holds elements.
    const std::vector<std::vector<ceed::CooElementBlock>> bad{{}, {{outside, 3}}}, uneven{{{ragged, 2}}};
    EXPECT_NE(errorOf([&] { ceed::CsrElementPattern::build(n, bad); })
                  .find("dof 31 at 2 of a block of chunk 1 lies outside the 31 x 31 matrix"),
              std::string::npos);
    EXPECT_NE(errorOf([&] { ceed::CsrElementPattern::build(n, uneven); })
                  .find("a block of chunk 0 lists 3 dofs, not a multiple of its 2 dofs per element"),
              std::string::npos);
}

// Gives each operator test a fresh ceed context. The Problem and operator objects are locals of
// the test body, so they are destroyed before TearDown finalizes the library they were made with.
class CeedFullAssembly : public ::testing::Test {
protected:
    void SetUp() override {
        // Set again before each test, so a thread count left over from an earlier test does not
        // carry into this one.
        omp_set_num_threads(2);
        ceed::initialize("/cpu/self", nullptr);
        // Can be read only after initialize. The handle is borrowed from the library's list, is
        // not released here, and must not be used after finalize.
        c = ceed::internal::getCeedObjects()[0];
    }
    void TearDown() override { ceed::finalize(); }
    Ceed c = nullptr;
};

// One small box problem with everything its operators need. The space points at the mesh and the
// collection, and ir points into rules, so the declaration order matters: members are destroyed in
// reverse, dependents first. An object must also stay where it was built, because moving it would
// leave the space pointing at the old mesh.
struct Problem {
    fem::Mesh mesh;
    std::unique_ptr<fem::FiniteElementCollection> fec;
    std::unique_ptr<fem::FiniteElementSpace> fes;
    fem::IntegrationRules rules;
    const fem::IntegrationRule* ir;
    std::unique_ptr<Part> part;
    Problem(Ceed c, fem::Element::Type type, bool nd, int p)
        : mesh(fem::Mesh::MakeCartesian3D(2, 1, 2, type, 1.0, 0.7, 1.3)) {
        if (nd)
            fec = std::make_unique<fem::ND_FECollection>(p, 3);
        else
            fec = std::make_unique<fem::H1_FECollection>(p, 3);
        fes = std::make_unique<fem::FiniteElementSpace>(&mesh, fec.get());
        // The mesh has a single element type, so the geometry of element 0 fits them all. The same
        // rule goes to the ceed operator and to the fem integrators; with different rules their
        // matrices could differ by more than rounding.
        ir = &rules.Get(mesh.GetElementGeometry(0), 2 * p + 1);
        part = std::make_unique<Part>(c, *fes, *ir);
    }
    // Builds a square operator with one sub-operator, using the same restriction and basis for
    // both sides. The factor reaches the H1 operator as its coefficient data; for nd a null
    // pointer and size 0 are passed, so the factor has no effect there.
    std::unique_ptr<ceed::CeedOp> op(Ceed c, bool nd, double factor = 1.0) {
        const int n = fes->GetVSize();
        auto A = std::make_unique<ceed::CeedOp>(n, n, c);
        CeedOperator sub = nullptr;
        ceed::assembleCeedOperator(describe(nd, false), nd ? nullptr : &factor, nd ? 0 : sizeof factor, c,
                                   part->restr, part->restr, part->basis, part->basis, part->geom,
                                   part->geom_restr, &sub);
        // The sub-operator has to be added before finalize, and finalize must come before the
        // operator is applied or assembled.
        A->addSubOperator(sub);
        A->finalize();
        return A;
    }
    // Builds the reference matrix with fem's own integrators, without coefficients, so it matches
    // op only at factor 1.0. The form takes ownership of the integrators made with new.
    std::unique_ptr<fem::BilinearForm> legacy(bool nd) {
        auto a = std::make_unique<fem::BilinearForm>(fes.get());
        if (nd) {
            a->AddDomainIntegrator(new fem::VectorFEMassIntegrator(ir));
            a->AddDomainIntegrator(new fem::CurlCurlIntegrator(ir));
        } else {
            a->AddDomainIntegrator(new fem::MassIntegrator(ir));
            a->AddDomainIntegrator(new fem::DiffusionIntegrator(ir));
        }
        a->Assemble();
        // Turns the matrix into compressed rows, which the dense expansion reads directly.
        a->Finalize();
        return a;
    }
};

// The assembled matrix, through the one-shot and the cached path, equals fem's element-by-element
// matrix for H1 mass + diffusion (p = 1-4) and H(curl) mass + curl-curl (p = 1-3, tetrahedra with
// face transformations); the operator applies that matrix and its diagonal is the matrix's.
TEST_F(CeedFullAssembly, EqualsTheLegacyAssembly) {
    struct Case {
        fem::Element::Type type;
        bool nd;
        int p;
    };
    std::vector<Case> cases;
    for (int p = 1; p <= 4; ++p) {
        cases.push_back({fem::Element::TETRAHEDRON, false, p});
        cases.push_back({fem::Element::HEXAHEDRON, false, p});
    }
    for (int p = 1; p <= 3; ++p)
        cases.push_back({fem::Element::TETRAHEDRON, true, p});
    cases.push_back({fem::Element::HEXAHEDRON, true, 2});
    for (const Case& tc : cases) {
        SCOPED_TRACE(std::string(tc.nd ? "ND" : "H1") + " p" + std::to_string(tc.p) +
                     (tc.type == fem::Element::HEXAHEDRON ? " hex" : " tet"));
        Problem pb(c, tc.type, tc.nd, tc.p);
        // Order 1 H(curl) elements on tetrahedra have dofs on edges only, so face orientations
        // begin to matter at p = 2.
        if (tc.nd && tc.p >= 2 && tc.type == fem::Element::TETRAHEDRON) {
            // The case is only a test of the curl orientations if some face is seen rotated.
            bool rotated = false;
            for (int e = 0; e < pb.mesh.GetNE(); ++e) {
                fem::Array<int> dofs;
                fem::DofTransformation dt;
                pb.fes->GetElementDofs(e, dofs, dt);
                // Orientation 0 is the identity. One nonzero value anywhere in the mesh is enough
                // for the case to exercise the face transformation.
                const fem::Array<int>& fo = dt.GetFaceOrientations();
                for (int f = 0; f < fo.Size(); ++f)
                    rotated = rotated || fo[f] != 0;
            }
            EXPECT_TRUE(rotated) << "no element sees a face in a non-identity orientation";
        }
        auto op = pb.op(c, tc.nd);
        auto ref = pb.legacy(tc.nd);
        const auto once = ceed::ceedOperatorFullAssemble(*op);
        EXPECT_LE(relativeDifference(*once, ref->SpMat()), 1e-13);
        // Starts empty, so this call has to build the map, store it in the cache and still deliver
        // the right matrix.
        std::optional<ceed::CooToCsrMap> cache;
        const auto cached = ceed::ceedOperatorFullAssemble(*op, cache);
        ASSERT_TRUE(cache.has_value());
        EXPECT_LE(relativeDifference(*cached, ref->SpMat()), 1e-13);

        const int n = pb.fes->GetVSize();
        fem::Vector x(n), y(n), z(n), d(n), dref(n);
        x.Randomize(9);
        // Applies the operator without its matrix and compares with the assembled product on the
        // same random vector, with the largest entry of the operator's result as the scale.
        op->Mult(x, y);
        once->Mult(x, z);
        z -= y;
        EXPECT_LE(z.Normlinf(), 1e-13 * y.Normlinf());
        op->AssembleDiagonal(d);
        ref->SpMat().GetDiag(dref);
        dref -= d;
        EXPECT_LE(dref.Normlinf(), 1e-13 * d.Normlinf());
    }
}

// A second assembly through the cache reuses its map (no new pattern) and picks up new values;
// value-only re-assembly fills the portable pattern.
TEST_F(CeedFullAssembly, CachedMapServesReassemblyWithNewValues) {
    Problem pb(c, fem::Element::TETRAHEDRON, false, 2);
    // Both operators share one space and therefore one pattern. The factor scales the whole
    // matrix, so each value of the second must be 2.5 times that of the first.
    auto first = pb.op(c, false, 1.0), second = pb.op(c, false, 2.5);
    std::optional<ceed::CooToCsrMap> cache;
    const auto A1 = ceed::ceedOperatorFullAssemble(*first, cache);
    // The address of the permutation array stands for the identity of the map: it must be
    // unchanged after the second assembly.
    const int* perm_storage = cache->permutation().data();
    const auto A2 = ceed::ceedOperatorFullAssemble(*second, cache);
    EXPECT_EQ(cache->permutation().data(), perm_storage); // the map was not rebuilt
    ASSERT_EQ(A1->NumNonZeroElems(), A2->NumNonZeroElems());
    // The tolerance is scaled by the largest entry, not by each one, because small entries can be
    // left over from cancellation and carry a relatively large rounding error.
    double scale = 0.0;
    for (int k = 0; k < A1->NumNonZeroElems(); ++k)
        scale = std::max(scale, std::abs(A1->GetData()[k]));
    for (int k = 0; k < A1->NumNonZeroElems(); ++k) {
        ASSERT_EQ(A1->GetJ()[k], A2->GetJ()[k]);
        EXPECT_NEAR(A2->GetData()[k], 2.5 * A1->GetData()[k], 1e-14 * scale);
    }

    const auto coo = ceed::ceedOperatorAssembleCooPortable(*first);
    // Filled with -1.0 so that the fill has to overwrite what is there. The triplets come from
    // first and the values from second, which works because both list their entries in the same
    // order.
    std::vector<double> values(coo.vals.size(), -1.0);
    ceed::ceedOperatorAssembleCooValues(*second, values);
    for (std::size_t k = 0; k < values.size(); ++k)
        EXPECT_NEAR(values[k], 2.5 * coo.vals[k], 1e-14 * scale);
    const auto A3 = ceed::cooToSparseMatrix(first->Height(), first->Width(), coo.rows, coo.cols, coo.vals);
    EXPECT_LE(relativeDifference(*A3, *A1), 1e-15);

    // With the flag set, no triplet has a value of exactly 0.0. The matrix built from the
    // remaining ones must still equal A1.
    const auto kept = ceed::ceedOperatorAssembleCooPortable(*first, true);
    for (double v : kept.vals)
        EXPECT_NE(v, 0.0);
    const auto A4 = ceed::cooToSparseMatrix(first->Height(), first->Width(), kept.rows, kept.cols, kept.vals);
    EXPECT_LE(relativeDifference(*A4, *A1), 1e-15);

    // A value vector of a stale length is refused by the ceed layer, not filled.
    std::vector<double> stale(values.size() + 1);
    EXPECT_FALSE(errorOf([&] { ceed::ceedOperatorAssembleCooValues(*first, stale); }).empty());
    const std::string set_msg = errorOf([&] { ceed::ceedOperatorFullAssemble(*first, false, true); });
    EXPECT_NE(
        set_msg.find("(!set) is false:\n --> operatorCOOtoCSR: set (average duplicates) mode is unused and "
                     "unsupported."),
        std::string::npos)
        << set_msg;
}

// The kept pattern and the values written in place are the portable triplets, bit for bit, for scalar
// and H(curl) operators; a stale length is refused and leaves the values as they were.
TEST_F(CeedFullAssembly, PatternAndValuesInPlaceAreThePortableTriplets) {
    for (const bool nd : {false, true}) {
        Problem pb(c, fem::Element::TETRAHEDRON, nd, 2);
        const auto op = pb.op(c, nd, 1.5);
        const auto coo = ceed::ceedOperatorAssembleCooPortable(*op);
        const ceed::CooPatternArrays pattern = ceed::ceedOperatorAssembleCooPattern(*op);
        ASSERT_EQ(pattern.size(), coo.rows.size()) << (nd ? "H(curl)" : "H1");
        EXPECT_TRUE(std::equal(coo.rows.begin(), coo.rows.end(), pattern.rows().begin()));
        EXPECT_TRUE(std::equal(coo.cols.begin(), coo.cols.end(), pattern.cols().begin()));
        // The caller provides storage of exactly pattern.size() values, and the old -1.0 must be
        // replaced, not added to.
        std::vector<double> values(pattern.size(), -1.0);
        ceed::ceedOperatorAssembleCooValuesInto(*op, values);
        EXPECT_EQ(values, coo.vals) << (nd ? "H(curl)" : "H1");

        // One element too long and filled with 7.0, so a partial write before the refusal would
        // show in the comparison below.
        std::vector<double> stale(values.size() + 1, 7.0);
        EXPECT_FALSE(errorOf([&] { ceed::ceedOperatorAssembleCooValuesInto(*op, stale); }).empty());
        EXPECT_EQ(stale, std::vector<double>(values.size() + 1, 7.0));
    }
}

// The element matrices one after the other are the COO values, bit for bit, for scalar and H(curl)
// operators; an exception from the visitor stops the visit and reaches the caller.
TEST_F(CeedFullAssembly, ElementMatricesInTurnAreTheCooValues) {
    for (const bool nd : {false, true}) {
        SCOPED_TRACE(nd ? "H(curl)" : "H1");
        Problem pb(c, fem::Element::TETRAHEDRON, nd, 2);
        const auto op = pb.op(c, nd, 1.5);
        const auto coo = ceed::ceedOperatorAssembleCooPortable(*op);
        std::vector<double> visited;
        int next = 0;
        // The post-increment checks that elements arrive as 0, 1, 2 and so on without gaps, and
        // afterwards next holds the number visited. The sub-operator index stays 0 since op adds
        // just one.
        ceed::ceedOperatorForEachElementMatrix(*op, [&](int sub, int element, std::span<const double> m) {
            EXPECT_EQ(sub, 0);
            EXPECT_EQ(element, next++);
            visited.insert(visited.end(), m.begin(), m.end());
        });
        EXPECT_EQ(next, pb.mesh.GetNE());
        EXPECT_EQ(visited, coo.vals);

        int calls = 0;
        std::string error;
        try {
            ceed::ceedOperatorForEachElementMatrix(*op, [&](int, int element, std::span<const double>) {
                ++calls;
                if (element == 1) throw std::runtime_error("stop at element 1");
            });
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, "stop at element 1");
        // Elements 0 and 1 were visited and the throw came during the second call, so a count of 2
        // shows that no further element followed.
        EXPECT_EQ(calls, 2);
    }
}

TEST_F(CeedFullAssembly, OperatorWithoutSubOperatorsAssemblesToNothing) {
    // A 4 x 3 shape, so that swapped height and width would be noticed.
    ceed::CeedOp op(4, 3, c);
    op.finalize();
    const auto A = ceed::ceedOperatorFullAssemble(op);
    EXPECT_EQ(A->Height(), 4);
    EXPECT_EQ(A->Width(), 3);
    EXPECT_TRUE(A->Finalized());
    EXPECT_EQ(A->NumNonZeroElems(), 0);
    std::optional<ceed::CooToCsrMap> cache;
    EXPECT_EQ(ceed::ceedOperatorFullAssemble(op, cache)->NumNonZeroElems(), 0);
    // With no entries there is no pattern to keep, so the cache stays empty instead of holding an
    // empty map.
    EXPECT_FALSE(cache.has_value());
    EXPECT_TRUE(ceed::ceedOperatorAssembleCooPortable(op).rows.empty());
    // Without sub-operators the vector's length is not refused: all five values are set to zero,
    // which clears the old 3.0.
    std::vector<double> values(5, 3.0);
    ceed::ceedOperatorAssembleCooValues(op, values);
    EXPECT_EQ(values, std::vector<double>(5, 0.0));
}

// The sums do not depend on the OpenMP thread limit (every thread joins, however small the matrix).
TEST_F(CeedFullAssembly, ResultDoesNotDependOnTheThreadLimit) {
    Problem pb(c, fem::Element::HEXAHEDRON, false, 3);
    auto op = pb.op(c, false);
    const auto coo = ceed::ceedOperatorAssembleCooPortable(*op);
    const auto map = ceed::CooToCsrMap::build(op->Height(), op->Width(), coo.rows, coo.cols);
    // Restores the work limit from a destructor because a failing ASSERT_EQ returns from the test
    // at once and would skip a plain statement at the end.
    struct Restore {
        std::int64_t minWork;
        ~Restore() { ostrel::Threads::set_min_work_per_thread(minWork); }
    } const restore{ostrel::Threads::set_min_work_per_thread(1)};
    omp_set_num_threads(1);
    const auto serial = map.apply(coo.vals);
    for (int threads : {2, 3, 7}) {
        omp_set_num_threads(threads);
        const auto threaded = map.apply(coo.vals);
        // Exact equality is intended: duplicates must be added in the same order for any number of
        // threads, since a different grouping could change the last bits.
        for (int k = 0; k < serial->NumNonZeroElems(); ++k)
            ASSERT_EQ(threaded->GetData()[k], serial->GetData()[k]) << threads;
    }
}

} // namespace
