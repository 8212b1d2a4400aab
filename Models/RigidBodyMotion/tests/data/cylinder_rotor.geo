// A cylinder of radius R = 0.1 about the z axis, height H, as an O-grid: an inner square and four
// blocks out to the circle. hex = 1: transfinite quadrilaterals extruded into hexahedra; hex = 0: the
// same geometry filled with tetrahedra, with a node embedded on the axis. Volume attribute 1.
R = 0.1;
H = 0.05;
a = 0.04;
If (!Exists(n))
  n = 4;
EndIf
If (!Exists(hex))
  hex = 1;
EndIf
c = R / Sqrt(2);
Point(1) = {0, 0, 0};
Point(2) = {a, a, 0};
Point(3) = {-a, a, 0};
Point(4) = {-a, -a, 0};
Point(5) = {a, -a, 0};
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
Transfinite Curve {1:12} = n + 1;
Transfinite Surface {1:5};
If (hex)
  Recombine Surface {1:5};
  out[] = Extrude {0, 0, H} { Surface {1:5}; Layers {2}; Recombine; };
Else
  out[] = Extrude {0, 0, H} { Surface {1:5}; };
  Point(100) = {0, 0, H / 2};
  Point {100} In Volume {out[1]};
EndIf
Physical Volume("rotor", 1) = {out[1], out[7], out[13], out[19], out[25]};
Physical Surface("bottom", 1) = {1:5};
