/*
 * Exercises a growable array that can own its storage or borrow it, a two-dimensional array, a
 * compressed row table and a table of unordered index pairs. The cases are small enough to work
 * out by hand, and they pin down return values as well as contents. The row table is built in two
 * passes: row sizes are counted, storage is made, connections are filled in, and ShiftUpI follows
 * the last connection before anything is read. The second way to build it pushes into fixed slots
 * and then compacts them.
 */
#include "Fem/general/array.hpp"
#include "Fem/general/table.hpp"

#include <gtest/gtest.h>

using namespace fem;

TEST(Array, GrowsAppendsAndKeepsValues) {
    Array<int> a;
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(a.Append(3 * i), i);
    EXPECT_EQ(a.Size(), 100);
    EXPECT_EQ(a[99], 297);
    Array<int> b{5, 6};
    // Appending a whole array returns the index where its first entry lands, here 100, not the new
    // size 102.
    EXPECT_EQ(a.Append(b), 100);
    EXPECT_EQ(a.Last(), 6);
    a.DeleteLast();
    EXPECT_EQ(a.Last(), 5);
    // Shrinking keeps the leading entries and ignores the fill value; growing from 3 to 5 below
    // gives -1 to the two new slots alone.
    a.SetSize(3, -1);
    EXPECT_EQ(a, (Array<int>{0, 3, 6}));
    a.SetSize(5, -1);
    EXPECT_EQ(a, (Array<int>{0, 3, 6, -1, -1}));
    a = 7;
    EXPECT_EQ(a.Sum(), 35);
    a.DeleteAll();
    EXPECT_EQ(a.Size(), 0);
}

TEST(Array, SortUniqueFindAndExtremes) {
    Array<int> a{4, 1, 4, 9, 1, 3};
    EXPECT_EQ(a.Find(9), 3);
    EXPECT_EQ(a.Find(8), -1);
    EXPECT_EQ(a.Max(), 9);
    EXPECT_EQ(a.Min(), 1);
    // Sorting first brings equal values together: {1, 1, 3, 4, 4, 9} becomes {1, 3, 4, 9}.
    a.Sort();
    a.Unique();
    EXPECT_EQ(a, (Array<int>{1, 3, 4, 9}));
    EXPECT_EQ(a.FindSorted(4), 2);
    EXPECT_EQ(a.FindSorted(5), -1);
    a.Sort([](int x, int y) { return x > y; });
    EXPECT_EQ(a, (Array<int>{9, 4, 3, 1}));
    EXPECT_THROW(Array<int>().Max(), ErrorException);
}

TEST(Array, ViewsWriteThroughAndCopiesAreDeep) {
    int raw[4] = {1, 2, 3, 4};
    Array<int> view(raw, 4);
    EXPECT_FALSE(view.OwnsData());
    view[2] = 30;
    EXPECT_EQ(raw[2], 30);
    // Copying a view allocates, so the write to the copy must not reach raw.
    Array<int> copy(view);
    copy[0] = 100;
    EXPECT_EQ(raw[0], 1);
    Array<int> ref;
    ref.MakeRef(raw, 4);
    ref[3] = 40;
    EXPECT_EQ(raw[3], 40);
    Array<int> deep;
    view.Copy(deep);
    EXPECT_TRUE(deep.OwnsData());
    EXPECT_EQ(deep, view);
}

TEST(Array, MoveAssignmentReleasesOldStorageOnceAndEmptiesTheSource) {
    // Owned into owned, a view into owned and owned into a view: every storage is freed exactly
    // once (the sanitizer run sees a double free), and the moved-from array is usable again.
    int raw[3] = {7, 8, 9};
    // Case 0 moves owned into owned, case 1 a view into owned, case 2 owned into a view.
    for (int c = 0; c < 3; c++) {
        Array<int> target = c == 2 ? Array<int>(raw, 3) : Array<int>{1, 2};
        Array<int> source = c == 1 ? Array<int>(raw, 3) : Array<int>{5, 6, 7, 8};
        // The expected values are copied before the move, because the source is empty afterwards.
        const Array<int> expected(source);
        target = std::move(source);
        EXPECT_EQ(target, expected) << "case " << c;
        EXPECT_EQ(source.Size(), 0) << "case " << c;
        source.Append(3);
        EXPECT_EQ(source[0], 3) << "case " << c;
    }
    // Case 2 must take over the source's storage. Writing its values through the old view would
    // leave 5 in raw[0].
    EXPECT_EQ(raw[0], 7);
}

TEST(Array2D, RowMajorAndPointerEntriesStartNull) {
    Array2D<double> a(2, 3);
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 3; j++)
            a(i, j) = 10 * i + j;
    EXPECT_EQ(a.NumRows(), 2);
    EXPECT_EQ(a.NumCols(), 3);
    EXPECT_EQ(a[1][0], 10.0);
    EXPECT_EQ(a.GetRow(0)[2], 2.0);
    Array2D<int*> p(3, 2);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 2; j++)
            EXPECT_EQ(p(i, j), nullptr);
}

TEST(Table, TwoPassBuildTransposeAndProduct) {
    // Elements of a 3-segment strip: 0-(0,1), 1-(1,2), 2-(2,3).
    Table el_to_v;
    el_to_v.MakeI(3);
    // First pass: reserve two connections per row, so that MakeJ knows the total of 6.
    for (int e = 0; e < 3; e++)
        el_to_v.AddColumnsInRow(e, 2);
    el_to_v.MakeJ();
    for (int e = 0; e < 3; e++) {
        el_to_v.AddConnection(e, e);
        el_to_v.AddConnection(e, e + 1);
    }
    el_to_v.ShiftUpI();
    EXPECT_EQ(el_to_v.Size(), 3);
    // The width is the largest vertex number plus one, 3 + 1.
    EXPECT_EQ(el_to_v.Width(), 4);
    EXPECT_EQ(el_to_v.Size_of_connections(), 6);
    Array<int> row;
    el_to_v.GetRow(1, row);
    EXPECT_EQ(row, (Array<int>{1, 2}));

    Table v_to_el;
    Transpose(el_to_v, v_to_el);
    ASSERT_EQ(v_to_el.Size(), 4);
    v_to_el.GetRow(0, row);
    EXPECT_EQ(row, (Array<int>{0}));
    v_to_el.GetRow(2, row);
    EXPECT_EQ(row, (Array<int>{1, 2}));

    // Element-to-element through shared vertices.
    Table el_to_el;
    // Element 1 has vertices 1 and 2, which touch elements {0, 1} and {1, 2}. The product row is
    // their union, with element 1 listed once.
    Mult(el_to_v, v_to_el, el_to_el);
    el_to_el.GetRow(1, row);
    // Sorted so that the check does not depend on the order within a product row.
    row.Sort();
    EXPECT_EQ(row, (Array<int>{0, 1, 2}));
    el_to_el.GetRow(0, row);
    row.Sort();
    EXPECT_EQ(row, (Array<int>{0, 1}));
}

TEST(Table, PushAndFinalizeDropUnusedSlots) {
    Table t(3, 2);
    EXPECT_EQ(t.Push(0, 5), 0);
    // Pushing a pair that is already there returns its old index and uses no second slot.
    EXPECT_EQ(t.Push(0, 5), 0);
    t.Push(2, 7);
    t.Push(2, 8);
    EXPECT_THROW(t.Push(2, 9), ErrorException);
    // Row 0 keeps one of its two slots, row 1 none and row 2 both, so the entries of row 2 move to
    // indices 1 and 2.
    t.Finalize();
    EXPECT_EQ(t.RowSize(0), 1);
    EXPECT_EQ(t.RowSize(1), 0);
    EXPECT_EQ(t.RowSize(2), 2);
    EXPECT_EQ(t(2, 8), 2);
    EXPECT_EQ(t(2, 9), -1);
}

TEST(DSTable, PairsAreUnorderedAndNumberedByFirstPush) {
    DSTable t(5);
    EXPECT_EQ(t.Push(3, 1), 0);
    EXPECT_EQ(t.Push(0, 4), 1);
    EXPECT_EQ(t.Push(1, 3), 0);
    EXPECT_EQ(t.Push(1, 2), 2);
    EXPECT_EQ(t.NumberOfEntries(), 3);
    EXPECT_EQ(t.NumberOfRows(), 5);
    EXPECT_EQ(t(4, 0), 1);
    EXPECT_EQ(t(2, 4), -1);
    // Looking up a row beyond the table gives -1, whereas Push with such a row throws.
    EXPECT_EQ(t(7, 1), -1);
    std::vector<std::pair<int, int>> row1;
    for (DSTable::RowIterator it(t, 1); !it; ++it)
        row1.push_back({it.Column(), it.Index()});
    // A pair is filed under its smaller number: (3, 1) and (1, 2) appear in row 1, (0, 4) does
    // not.
    EXPECT_EQ(row1, (std::vector<std::pair<int, int>>{{3, 0}, {2, 2}}));
    EXPECT_THROW(t.Push(5, 0), ErrorException);
}
