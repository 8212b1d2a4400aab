"""Reads what the field exporter wrote, twice: with VTK's own XML readers (python3-vtk9) and with a
decoder of the inline base64 + zlib arrays written here, and compares both with the analytic fields
evaluated at the written points. The expectations (folder, cycles, bodies) come as a JSON file, the
only argument. Exits non-zero with one line per mismatch; a missing VTK is a failure, not a skip.
"""
import base64
import json
import math
import os
import struct
import sys
import xml.etree.ElementTree as ET
import zlib

import vtk
from vtk.util.numpy_support import vtk_to_numpy

failures = []


def fail(where, message):
    failures.append(f"{where}: {message}")


# The analytic fields of the C++ test, by name.
def linear(x, y, z):
    return [x + 2 * y + 3 * z]


def quadratic(x, y, z):
    return [x * x - y * z + 0.5]


FIELDS = {
    "Linear": (linear, 1),
    "Quadratic": (quadratic, 2),  # exact from order 2 on
    "Field": (lambda x, y, z: [y, z, x], 1),
    "Tensor": (lambda x, y, z: [x, y, z, 4.0, 2.0, 1.0], 1),
    "E-Real": (lambda x, y, z: [x, y, z], 1),
    "E-Imag": (lambda x, y, z: [z, -x, 1.0], 1),
}


def decode(text, compressed):
    """The values of one inline binary array (VTK's UInt32 header layout)."""
    text = "".join(text.split())
    if not compressed:
        raw = base64.b64decode(text)
        (n,) = struct.unpack("<I", raw[:4])
        return raw[4:4 + n]
    (blocks,) = struct.unpack("<I", base64.b64decode(text[:8])[:4])
    header_bytes = 4 * (3 + blocks)
    header_chars = 4 * ((header_bytes + 2) // 3)
    header = struct.unpack(f"<{3 + blocks}I", base64.b64decode(text[:header_chars])[:header_bytes])
    data = base64.b64decode(text[header_chars:])
    out, offset = b"", 0
    for size in header[3:]:
        out += zlib.decompress(data[offset:offset + size])
        offset += size
    return out


def raw_arrays(path):
    """Name -> flat list of values of every point-data array, decoded from the file itself."""
    root = ET.parse(path).getroot()
    compressed = root.get("compressor") is not None
    arrays = {}
    for array in root.iter("DataArray"):
        name = array.get("Name")
        kind = {"Float64": "d", "Float32": "f", "Int32": "i", "UInt8": "B"}[array.get("type")]
        data = decode(array.text or "", compressed)
        arrays[name] = list(struct.unpack(f"<{len(data) // struct.calcsize(kind)}{kind}", data))
    return arrays


def check_data_set(where, path, order, cells, fields):
    reader = vtk.vtkXMLUnstructuredGridReader()
    reader.SetFileName(path)
    reader.Update()
    grid = reader.GetOutput()
    if grid.GetNumberOfCells() != cells:
        fail(where, f"{grid.GetNumberOfCells()} cells, expected {cells}")
    lagrange = 71 if order >= 2 else 10
    types = {grid.GetCellType(c) for c in range(grid.GetNumberOfCells())}
    if types != {lagrange}:
        fail(where, f"cell types {sorted(types)}, expected {lagrange}")
    points = vtk_to_numpy(grid.GetPoints().GetData())
    raw = raw_arrays(path)
    data = grid.GetPointData()
    for name in fields + ["Cell"]:
        array = data.GetArray(name)
        if array is None:
            fail(where, f"no point array {name}")
            continue
        values = vtk_to_numpy(array).reshape(len(points), -1)
        decoded = raw.get(name)
        if decoded is None or list(values.flatten()) != decoded:
            fail(where, f"{name}: VTK's values differ from the decoded file")
        if name == "Cell":
            for c in range(grid.GetNumberOfCells()):
                ids = grid.GetCell(c).GetPointIds()
                seen = {values[ids.GetId(k)][0] for k in range(ids.GetNumberOfIds())}
                if len(seen) != 1 or not float(next(iter(seen))).is_integer():
                    fail(where, f"Cell is not one element number on cell {c}: {sorted(seen)}")
            continue
        formula, exact_from = FIELDS[name]
        if order < exact_from:
            continue
        worst = 0.0
        for p, value in zip(points, values):
            expected = formula(*p)
            if len(value) != len(expected):
                fail(where, f"{name}: {len(value)} components, expected {len(expected)}")
                break
            worst = max(worst, max(abs(a - b) for a, b in zip(value, expected)))
        if worst > 1e-12:
            fail(where, f"{name}: differs from the function by {worst}")


def main():
    with open(sys.argv[1]) as f:
        expected = json.load(f)
    folder = expected["directory"]

    series_path = os.path.join(folder, "Output.vtpc.series")
    with open(series_path, "rb") as f:
        text = f.read().decode("utf-8")
    if text.endswith("\n"):
        fail("series", "ends with a line end")
    series = json.loads(text)
    wanted = {
        "file-series-version": "1.0",
        "files": [{"name": f"Output_{c['cycle']}.vtpc", "time": c["time"]} for c in expected["cycles"]],
    }
    if series != wanted:
        fail("series", f"{series} != {wanted}")
    if text != json.dumps(wanted, indent=2, sort_keys=True):
        fail("series", "not two-space indented with sorted keys")

    for cycle in expected["cycles"]:
        c = cycle["cycle"]
        collection = os.path.join(folder, f"Output_{c}.vtpc")
        root = ET.parse(collection).getroot()
        partitions = root.find("vtkPartitionedDataSetCollection").findall("Partitions")
        names = [(p.get("index"), p.get("name")) for p in partitions]
        if names != [(str(i), b["name"]) for i, b in enumerate(expected["bodies"])]:
            fail(collection, f"partitions {names}")
        reader = vtk.vtkXMLPartitionedDataSetCollectionReader()
        reader.SetFileName(collection)
        reader.Update()
        read = reader.GetOutput()
        if read.GetNumberOfPartitionedDataSets() != len(expected["bodies"]):
            fail(collection, f"VTK reads {read.GetNumberOfPartitionedDataSets()} partitioned data sets")
        for i, body in enumerate(expected["bodies"]):
            files = [d.get("file") for d in partitions[i].findall("DataSet")]
            data_set = f"field_{body['attribute']}/Cycle{c:06d}/proc000000.vtu"
            if files != [data_set]:
                fail(collection, f"body {body['name']} lists {files}")
            if i < read.GetNumberOfPartitionedDataSets():
                part = read.GetPartition(i, 0)
                if part is None or part.GetNumberOfCells() != body["cells"]:
                    fail(collection, f"VTK reads body {body['name']} with the wrong cells")
            check_data_set(f"cycle {c} body {body['name']}", os.path.join(folder, data_set), cycle["order"],
                           body["cells"], expected["fields"])

    for line in failures:
        print(line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
