// A magnet cylinder of radius a about the z axis (volume "magnet", 1) in a rotor sleeve of air out to
// the sliding radius R (volume "sleeve", 2), inside a box of air [-W, W]² (volume "air", 3), all of
// height L. The sliding cylinder is carried twice, as the sleeve's boundary "rotor_side" (3) and the
// air's boundary "stator_side" (4): coincident but made of distinct vertices (each side has its own copy
// of the circles, nothing is merged). Each of their rims has n vertices at the angles 2πk/n; the
// magnet's circles have m. Boundaries: "ends" (1, z = 0 and z = L) and "sides" (2, the box's sides).
Geometry.AutoCoherence = 0;
If (!Exists(n))
  n = 24;
EndIf
If (!Exists(m))
  m = 32;
EndIf
a = 0.03;
R = 0.04;
W = 0.3;
L = 0.06;
// Element sizes inside the magnet, in the sleeve and in the box (the rims keep their m and n vertices).
hm = 0.008;
hr = 0.012;
hb = 0.12;
Point(1) = {0, 0, 0};
Point(2) = {0, 0, L};

// A circle of radius rho at z = 0 and z = L, its vertical lines and its four wall patches; entity
// numbers from o on.
Macro Wall
  For k In {0:3}
    Point(o + k) = {rho * Cos(k * Pi / 2), rho * Sin(k * Pi / 2), 0, hc};
    Point(o + 10 + k) = {rho * Cos(k * Pi / 2), rho * Sin(k * Pi / 2), L, hc};
  EndFor
  For k In {0:3}
    Circle(o + k) = {o + k, 1, o + (k + 1) % 4};
    Circle(o + 10 + k) = {o + 10 + k, 2, o + 10 + (k + 1) % 4};
    Line(o + 20 + k) = {o + k, o + 10 + k};
  EndFor
  For k In {0:3}
    Curve Loop(o + 30 + k) = {o + k, o + 20 + (k + 1) % 4, -(o + 10 + k), -(o + 20 + k)};
    Surface(o + 30 + k) = {o + 30 + k};
  EndFor
  Curve Loop(o + 40) = {o + 0, o + 1, o + 2, o + 3};
  Curve Loop(o + 41) = {o + 10, o + 11, o + 12, o + 13};
  Transfinite Curve {o + 0 : o + 3, o + 10 : o + 13} = segments / 4 + 1;
Return

o = 100; rho = a; hc = hm; segments = m;
Call Wall;
o = 200; rho = R; hc = hr; segments = n;
Call Wall;
o = 300; rho = R; hc = hr; segments = n;
Call Wall;

// The magnet, and the sleeve between the magnet's wall and its own copy of the sliding wall.
Plane Surface(150) = {140};
Plane Surface(151) = {141};
Surface Loop(160) = {150, 151, 130, 131, 132, 133};
Volume(1) = {160};
Plane Surface(250) = {240, 140};
Plane Surface(251) = {241, 141};
Surface Loop(260) = {250, 251, 230, 231, 232, 233, 130, 131, 132, 133};
Volume(2) = {260};

// The box of air around the other copy of the sliding wall.
Point(400) = {-W, -W, 0, hb};
Point(401) = {W, -W, 0, hb};
Point(402) = {W, W, 0, hb};
Point(403) = {-W, W, 0, hb};
Point(410) = {-W, -W, L, hb};
Point(411) = {W, -W, L, hb};
Point(412) = {W, W, L, hb};
Point(413) = {-W, W, L, hb};
For k In {0:3}
  Line(400 + k) = {400 + k, 400 + (k + 1) % 4};
  Line(410 + k) = {410 + k, 410 + (k + 1) % 4};
  Line(420 + k) = {400 + k, 410 + k};
EndFor
For k In {0:3}
  Curve Loop(430 + k) = {400 + k, 420 + (k + 1) % 4, -(410 + k), -(420 + k)};
  Plane Surface(430 + k) = {430 + k};
EndFor
Curve Loop(440) = {400, 401, 402, 403};
Curve Loop(441) = {410, 411, 412, 413};
Plane Surface(450) = {440, 340};
Plane Surface(451) = {441, 341};
Surface Loop(460) = {450, 451, 430, 431, 432, 433, 330, 331, 332, 333};
Volume(3) = {460};

Physical Volume("magnet", 1) = {1};
Physical Volume("sleeve", 2) = {2};
Physical Volume("air", 3) = {3};
Physical Surface("ends", 1) = {150, 151, 250, 251, 450, 451};
Physical Surface("sides", 2) = {430, 431, 432, 433};
Physical Surface("rotor_side", 3) = {230, 231, 232, 233};
Physical Surface("stator_side", 4) = {330, 331, 332, 333};
