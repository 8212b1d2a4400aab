// A rotor cylinder of radius r about the z axis (volume "rotor", 1) inside a square box [-L, L]²
// (volume "stator", 2), both of height H. The cylinder wall is carried twice, as the rotor's boundary
// "rotor_side" (7) and the stator's boundary "stator_side" (8): coincident but made of distinct
// vertices (each volume has its own copy of the circles, and nothing is merged). Each rim has n
// vertices at the angles 2πk/n. Tetrahedra of size about h.
Geometry.AutoCoherence = 0;
If (!Exists(n))
  n = 24;
EndIf
If (!Exists(h))
  h = 0.25;
EndIf
r = 0.4;
L = 1.0;
H = 0.3;
Point(1) = {0, 0, 0, h};
Point(2) = {0, 0, H, h};

// The wall of one side (copy c = 0: rotor, 1: stator): rim points, circles, vertical lines and the four
// wall patches. Entity numbers start at 100·(c + 1).
For c In {0:1}
  o = 100 * (c + 1);
  For k In {0:3}
    Point(o + k) = {r * Cos(k * Pi / 2), r * Sin(k * Pi / 2), 0, h};
    Point(o + 10 + k) = {r * Cos(k * Pi / 2), r * Sin(k * Pi / 2), H, h};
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
  Transfinite Curve {o + 0 : o + 3, o + 10 : o + 13} = n / 4 + 1;
EndFor

// The rotor: two discs and its wall.
Plane Surface(150) = {140};
Plane Surface(151) = {141};
Surface Loop(160) = {150, 151, 130, 131, 132, 133};
Volume(1) = {160};

// The box: corners, edges, sides, and the two end faces with the stator's circles as holes.
Point(300) = {-L, -L, 0, h};
Point(301) = {L, -L, 0, h};
Point(302) = {L, L, 0, h};
Point(303) = {-L, L, 0, h};
Point(310) = {-L, -L, H, h};
Point(311) = {L, -L, H, h};
Point(312) = {L, L, H, h};
Point(313) = {-L, L, H, h};
For k In {0:3}
  Line(300 + k) = {300 + k, 300 + (k + 1) % 4};
  Line(310 + k) = {310 + k, 310 + (k + 1) % 4};
  Line(320 + k) = {300 + k, 310 + k};
EndFor
For k In {0:3}
  Curve Loop(330 + k) = {300 + k, 320 + (k + 1) % 4, -(310 + k), -(320 + k)};
  Plane Surface(330 + k) = {330 + k};
EndFor
Curve Loop(340) = {300, 301, 302, 303};
Curve Loop(341) = {310, 311, 312, 313};
Plane Surface(350) = {340, 240};
Plane Surface(351) = {341, 241};
Surface Loop(360) = {350, 351, 330, 331, 332, 333, 230, 231, 232, 233};
Volume(2) = {360};

Physical Volume("rotor", 1) = {1};
Physical Volume("stator", 2) = {2};
Physical Surface("bottom", 1) = {150, 350};
Physical Surface("top", 2) = {151, 351};
Physical Surface("ymin", 3) = {330};
Physical Surface("xmax", 4) = {331};
Physical Surface("ymax", 5) = {332};
Physical Surface("xmin", 6) = {333};
Physical Surface("rotor_side", 7) = {130, 131, 132, 133};
Physical Surface("stator_side", 8) = {230, 231, 232, 233};
