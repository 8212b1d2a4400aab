"""Mesh, expressions, reports and field export.

Run it from the repository root after a build:

    PYTHONPATH=build/python /usr/bin/python3 examples/mesh_reports_export.py

The script meshes three unit cubes with Gmsh, loads the mesh into a simulation, registers an
expression, integrates it over a named volume and over a named boundary, and writes the expression
as a VTU field that ParaView (or VTK's reader) opens.  It checks its numbers against the exact
integrals and exits with a non-zero status if anything is off.
"""
import json
import os
import subprocess
import sys
import tempfile

import ostrel
from ostrel import Bnd, CffExpressionScalar, Simulation, Verbosity, Vol, VolumeIntegralReport, SurfaceIntegralReport

HERE = os.path.dirname(os.path.abspath(__file__))


def mesh(folder):
    """Meshes examples/meshes/three_boxes.geo with the gmsh command into `folder`."""
    path = os.path.join(folder, "three_boxes.msh")
    subprocess.run(["gmsh", os.path.join(HERE, "meshes", "three_boxes.geo"), "-3", "-format", "msh41", "-v", "1",
                    "-o", path], check=True)
    return path


def main():
    with tempfile.TemporaryDirectory() as folder:
        sim = Simulation.New("mesh, reports and export", mesh_path=mesh(folder), verbosity_level=Verbosity.WARNING)

        # f = x² + y: its integral over the cube "Coil2" ([1, 2] × [0, 1]²) is 7/3 + 1/2, over the
        # face "outlet" (x = 3) it is 9 + 1/2.
        sim.get_coefficient_manager().register_user("f", CffExpressionScalar("{Position}.X^2 + {Position}.Y"))
        reports = sim.get_report_manager()
        reports.add_reports([VolumeIntegralReport("f over Coil2", "Coil2" @ Vol, "f"),
                             SurfaceIntegralReport("f over outlet", "outlet" @ Bnd, "f")])
        volume = reports.get_report("f over Coil2").evaluate()
        surface = reports.get_report("f over outlet").evaluate()
        ostrel.print("f over Coil2:  ", volume, " (exact ", 7 / 3 + 0.5, ")")
        ostrel.print("f over outlet: ", surface, " (exact ", 9.5, ")")
        assert abs(volume - (7 / 3 + 0.5)) < 1e-9, volume
        assert abs(surface - 9.5) < 1e-9, surface

        # Write f as a second-order field into VisualizationOutput below the temporary folder.
        ostrel.SteadyRunner(total_iterations=1)
        sim.initialize()
        exporter = sim.get_field_exporter()
        exporter.set_output_directory(os.path.join(folder, "VisualizationOutput"))
        exporter.add_field_output("f")
        exporter.save(2)
        series = os.path.join(folder, "VisualizationOutput", "Output.vtpc.series")
        with open(series) as handle:
            entries = json.load(handle)["files"]
        ostrel.print("Written: ", series, " with ", len(entries), " cycle(s)")
        assert len(entries) == 1

        try:
            from vtkmodules.vtkIOXML import vtkXMLUnstructuredGridReader
        except ImportError:  # VTK is optional for the script itself
            return 0
        piece = os.path.join(folder, "VisualizationOutput", "field_1", "Cycle000000", "proc000000.vtu")
        reader = vtkXMLUnstructuredGridReader()
        reader.SetFileName(piece)
        reader.Update()
        grid = reader.GetOutput()
        values = grid.GetPointData().GetArray("f")
        assert grid.GetNumberOfCells() > 0 and values is not None
        ostrel.print("VTK reads ", grid.GetNumberOfCells(), " cells of body 1 with field f")
    return 0


if __name__ == "__main__":
    sys.exit(main())
