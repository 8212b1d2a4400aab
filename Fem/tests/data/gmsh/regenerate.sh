#!/bin/sh
# Regenerates the Gmsh fixtures from the .geo scripts with the system gmsh (Debian's gmsh 4.8).
# Every script is written in MSH 2.2 and 4.1, ASCII and binary; the meshes used for curved
# geometry tests are also written in second order; prism_cube is the base of the prism convergence tests.
set -e
cd "$(dirname "$0")"
for geo in square2d quad2d box3d hex3d prism3d skin3d; do
    case $geo in square2d|quad2d) d=2 ;; *) d=3 ;; esac
    for fmt in msh22 msh41; do
        gmsh -$d $geo.geo -format $fmt -o ${geo}_${fmt}.msh > /dev/null
        gmsh -$d $geo.geo -format $fmt -bin -o ${geo}_${fmt}_bin.msh > /dev/null
    done
done
for geo in square2d box3d hex3d prism3d; do
    case $geo in square2d) d=2 ;; *) d=3 ;; esac
    gmsh -$d $geo.geo -order 2 -format msh41 -o ${geo}_o2_msh41.msh > /dev/null
    gmsh -$d $geo.geo -order 2 -format msh22 -bin -o ${geo}_o2_msh22_bin.msh > /dev/null
done
gmsh -2 disk2d.geo -format msh41 -o disk2d_o2_msh41.msh > /dev/null
gmsh -2 mixed2d.geo -format msh41 -bin -o mixed2d_msh41_bin.msh > /dev/null
gmsh -2 mixed2d.geo -format msh22 -o mixed2d_msh22.msh > /dev/null
gmsh -3 prism_cube.geo -format msh41 -o prism_cube_msh41.msh > /dev/null
gmsh -3 mixed3d.geo -format msh41 -o mixed3d_msh41.msh > /dev/null
