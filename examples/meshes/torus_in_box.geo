// A solid torus (mean radius a, wire radius r, axis z, centred at the origin) in a box of half-width L;
// with d > 0 a second, equal torus on the same axis at height d. Cells of size h at the tori growing at
// the rate g up to H. Volumes: 1 the tori, 2 air. Boundary: 1 the box.
SetFactory("OpenCASCADE");
If (!Exists(a)) a = 0.05; EndIf
If (!Exists(r)) r = 0.005; EndIf
If (!Exists(L)) L = 0.1; EndIf
If (!Exists(h)) h = 0.004; EndIf
If (!Exists(H)) H = 0.03; EndIf
If (!Exists(g)) g = 0.4; EndIf
If (!Exists(d)) d = 0; EndIf
Box(1) = {-L, -L, -L, 2 * L, 2 * L, 2 * L};
Torus(2) = {0, 0, 0, a, r};
If (d > 0)
  Torus(3) = {0, 0, d, a, r};
  BooleanFragments{ Volume{1}; Delete; }{ Volume{2, 3}; Delete; }
Else
  BooleanFragments{ Volume{1}; Delete; }{ Volume{2}; Delete; }
EndIf
e = 1e-6;
q = 0.3 * (a + r);
ring() = Volume In BoundingBox{-a - r - q, -a - r - q, -2 * r, a + r + q, a + r + q, d + 2 * r};
all() = Volume{:};
air() = all();
air() -= ring();
Physical Volume(1) = {ring()};
Physical Volume(2) = {air()};
// Only the outer faces of the box: a bounding box around the whole box would take in the surfaces of
// the inner volumes too, and a condition on boundary 1 would then act on them as well.
Physical Surface(1) = CombinedBoundary{ Volume{:}; };

Mesh.CharacteristicLengthFromPoints = 0;
Mesh.CharacteristicLengthExtendFromBoundary = 0;
Field[1] = MathEval;
Field[1].F = Sprintf("Min(%g + %g * Min(Abs(Sqrt((Sqrt(x*x + y*y) - %g)^2 + z*z) - %g), Abs(Sqrt((Sqrt(x*x + y*y) - %g)^2 + (z - %g)^2) - %g)), %g)", h, g, a, r, a, d, r, H);
Background Field = 1;
