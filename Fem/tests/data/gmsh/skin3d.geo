// Unit cube extruded from a square whose normal points into the cube: its whole boundary is one
// physical surface taken as the volume's combined boundary, so Gmsh lists the bottom face with a
// negative (orientation-flipped) tag in the group.
lc = 0.5;
Point(1) = {0, 0, 0, lc};
Point(2) = {1, 0, 0, lc};
Point(3) = {1, 1, 0, lc};
Point(4) = {0, 1, 0, lc};
Line(1) = {1, 2};
Line(2) = {2, 3};
Line(3) = {3, 4};
Line(4) = {4, 1};
Curve Loop(1) = {1, 2, 3, 4};
Plane Surface(1) = {1};
out[] = Extrude {0, 0, 1} { Surface{1}; };
Physical Volume("solid", 7) = {out[1]};
Physical Surface("skin", 3) = CombinedBoundary{ Volume{out[1]}; };
