// A closed cylinder of radius A and height 2A about the z axis, z from 0 to 2A, meshed with
// hexahedra on an O-grid: a square core of N × N cells, four outer blocks of N arc cells by M radial
// cells, and L layers along z. Volume set cavity (1), boundary set walls (1, every outer face).
// Mesh it with "-order 2" for curved elements.
DefineConstant[ A = 0.0274, N = 4, M = 2, L = 6 ];
s = 0.45 * A;
c = A / Sqrt(2);
Point(1) = {0, 0, 0};
Point(2) = {s, s, 0};
Point(3) = {-s, s, 0};
Point(4) = {-s, -s, 0};
Point(5) = {s, -s, 0};
Point(6) = {c, c, 0};
Point(7) = {-c, c, 0};
Point(8) = {-c, -c, 0};
Point(9) = {c, -c, 0};
Line(1) = {2, 3};
Line(2) = {3, 4};
Line(3) = {4, 5};
Line(4) = {5, 2};
Circle(5) = {6, 1, 7};
Circle(6) = {7, 1, 8};
Circle(7) = {8, 1, 9};
Circle(8) = {9, 1, 6};
Line(9) = {2, 6};
Line(10) = {3, 7};
Line(11) = {4, 8};
Line(12) = {5, 9};
Curve Loop(1) = {1, 2, 3, 4};
Plane Surface(1) = {1};
Curve Loop(2) = {9, 5, -10, -1};
Plane Surface(2) = {2};
Curve Loop(3) = {10, 6, -11, -2};
Plane Surface(3) = {3};
Curve Loop(4) = {11, 7, -12, -3};
Plane Surface(4) = {4};
Curve Loop(5) = {12, 8, -9, -4};
Plane Surface(5) = {5};
Transfinite Curve{1:8} = N + 1;
Transfinite Curve{9:12} = M + 1;
Transfinite Surface{1:5};
Recombine Surface{1:5};
Extrude {0, 0, 2 * A} { Surface{1:5}; Layers{L}; Recombine; }
Coherence;
Physical Volume("cavity", 1) = Volume{:};
walls[] = CombinedBoundary{ Volume{:}; };
For i In {0:#walls[] - 1}
  walls[i] = Abs(walls[i]); // the bottom faces come back with a negative orientation
EndFor
Physical Surface("walls", 1) = {walls[]};
