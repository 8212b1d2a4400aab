"""Opens the files written by the VTU tests with VTK's own XML readers and compares what VTK reads
with what the C++ side expects (expectations in the JSON file given as the only argument).

Exits non-zero with one line per mismatch. VTK (python3-vtk9) must be importable: a missing VTK
is a failure, never a skip.
"""
import json
import math
import os
import sys
import xml.etree.ElementTree as ET

import vtk

CORNERS = {68: 2, 69: 3, 70: 4, 71: 4, 72: 8, 73: 6}
LINEAR = {3, 5, 9, 10, 12, 13}

failures = []


def fail(case, msg):
    failures.append(f"{case}: {msg}")


def close(a, b, tol):
    return abs(a - b) <= tol * max(1.0, abs(a), abs(b))


class Errors:
    """Collects everything VTK prints as an error or warning while reading."""

    def __init__(self):
        self.window = None
        self.take()

    def take(self):
        text = self.window.GetOutput() if self.window else ""
        self.window = vtk.vtkStringOutputWindow()
        vtk.vtkOutputWindow.SetInstance(self.window)
        return text.strip()


errors = Errors()


def read(reader_class, path):
    reader = reader_class()
    reader.SetFileName(path)
    reader.Update()
    return reader.GetOutput()


def corner_map(ctype, corners, pc):
    """Image of parametric point pc under the affine or multilinear map of the corners."""
    r, s, t = pc
    if ctype in (68, 69, 71):
        w = [1 - r - s - t] + [r, s, t][: len(corners) - 1]
    elif ctype == 70:
        w = [(1 - r) * (1 - s), r * (1 - s), r * s, (1 - r) * s]
    elif ctype == 73:
        w = [(1 - r - s) * (1 - t), r * (1 - t), s * (1 - t), (1 - r - s) * t, r * t, s * t]
    else:
        w = [(1 - r) * (1 - s) * (1 - t), r * (1 - s) * (1 - t), r * s * (1 - t), (1 - r) * s * (1 - t),
             (1 - r) * (1 - s) * t, r * (1 - s) * t, r * s * t, (1 - r) * s * t]
    return [sum(w[k] * corners[k][c] for k in range(len(corners))) for c in range(3)]


def check_grid(case, grid, exp, what):
    tol = exp["tol"]
    if grid.GetNumberOfPoints() != exp["points"]:
        fail(case, f"{what}: {grid.GetNumberOfPoints()} points, expected {exp['points']}")
    if grid.GetNumberOfCells() != exp["cells"]:
        fail(case, f"{what}: {grid.GetNumberOfCells()} cells, expected {exp['cells']}")
        return
    types = sorted({grid.GetCellType(i) for i in range(grid.GetNumberOfCells())})
    if types != exp["types"]:
        fail(case, f"{what}: cell types {types}, expected {exp['types']}")
    bounds = grid.GetBounds()
    for c in range(6):
        if not close(bounds[c], exp["bounds"][c], tol):
            fail(case, f"{what}: bounds {bounds}, expected {exp['bounds']}")
            break
    for data, arrays in ((grid.GetPointData(), exp["point_data"]), (grid.GetCellData(), exp["cell_data"])):
        names = [data.GetArrayName(i) for i in range(data.GetNumberOfArrays())]
        if names != [a["name"] for a in arrays]:
            fail(case, f"{what}: arrays {names}, expected {[a['name'] for a in arrays]}")
            continue
        for a in arrays:
            arr = data.GetArray(a["name"])
            if arr.GetNumberOfComponents() != a["ncomp"]:
                fail(case, f"{what}: {a['name']} has {arr.GetNumberOfComponents()} components, expected {a['ncomp']}")
                continue
            for c in range(a["ncomp"]):
                lo, hi = arr.GetRange(c)
                if not (close(lo, a["min"][c], tol) and close(hi, a["max"][c], tol)):
                    fail(case, f"{what}: {a['name']}[{c}] range ({lo}, {hi}), expected ({a['min'][c]}, {a['max'][c]})")


def check_lagrange_order(case, grid, tol):
    """On straight elements every point of a Lagrange cell must sit at the image of VTK's own
    parametric coordinates of that point under the map of the cell's corners."""
    for i in range(grid.GetNumberOfCells()):
        cell = grid.GetCell(i)
        ctype = grid.GetCellType(i)
        n = cell.GetNumberOfPoints()
        pts = cell.GetPoints()
        corners = [pts.GetPoint(k) for k in range(CORNERS[ctype])]
        pc = cell.GetParametricCoords()
        for k in range(n):
            want = corner_map(ctype, corners, pc[3 * k:3 * k + 3])
            got = pts.GetPoint(k)
            if any(not close(got[c], want[c], tol) for c in range(3)):
                fail(case, f"cell {i} (type {ctype}, {n} points): point {k} at {got}, VTK's order puts it at {want}")
                return


def check_measure(case, grid, expected, dim, tol):
    f = vtk.vtkCellSizeFilter()
    f.SetInputData(grid)
    f.Update()
    name = {1: "Length", 2: "Area", 3: "Volume"}[dim]
    arr = f.GetOutput().GetCellData().GetArray(name)
    sizes = [arr.GetValue(i) for i in range(arr.GetNumberOfTuples())]
    if min(sizes) <= 0:
        fail(case, f"a linear sub-cell has {name.lower()} {min(sizes)}")
    if not close(sum(sizes), expected, tol):
        fail(case, f"linear sub-cells have total {name.lower()} {sum(sizes)}, expected {expected}")


def check_case(exp):
    case = exp["label"]
    grid = read(vtk.vtkXMLUnstructuredGridReader, exp["vtu"])
    msg = errors.take()
    if msg:
        fail(case, f"reading {exp['vtu']}: {msg}")
    check_grid(case, grid, exp, "vtu")
    if exp["straight"] and exp["lagrange"]:
        check_lagrange_order(case, grid, 1e-9 if exp["tol"] < 1e-9 else exp["tol"])
    if exp["straight"] and not exp["lagrange"]:
        check_measure(case, grid, exp["measure"], exp["dim"], max(1e-9, 10 * exp["tol"]))

    pgrid = read(vtk.vtkXMLPUnstructuredGridReader, exp["pvtu"])
    msg = errors.take()
    if msg:
        fail(case, f"reading {exp['pvtu']}: {msg}")
    check_grid(case, pgrid, exp, "pvtu")

    root = ET.parse(exp["pvd"]).getroot()
    if root.get("type") != "Collection":
        fail(case, f"pvd type {root.get('type')}")
    sets = root.findall("./Collection/DataSet")
    times = [float(s.get("timestep")) for s in sets]
    if times != exp["times"]:
        fail(case, f"pvd times {times}, expected {exp['times']}")
    for s in sets:
        path = os.path.join(os.path.dirname(exp["pvd"]), s.get("file"))
        g = read(vtk.vtkXMLPUnstructuredGridReader, path)
        msg = errors.take()
        if msg or g.GetNumberOfCells() != exp["cells"]:
            fail(case, f"pvd entry {s.get('file')}: {g.GetNumberOfCells()} cells {msg}")


def main():
    with open(sys.argv[1]) as f:
        expected = json.load(f)
    for exp in expected["cases"]:
        check_case(exp)
    for line in failures:
        print(line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
