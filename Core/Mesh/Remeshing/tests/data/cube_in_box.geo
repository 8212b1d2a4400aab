// A cube body of side s centred at (cx, 0, 0) inside the air box [xmin, L] × [-L, L]² (xmin = -L
// unless given), meshed with tetrahedra of size h (hb on the body). Volume attributes: body 1, air 2.
// Boundary attributes: the box faces x = xmin 1, x = L 2, y = -L 3, y = L 4, z = -L 5, z = L 6, and
// the body's surface 7 (an internal interface; a body face on x = xmin belongs to 1).
SetFactory("OpenCASCADE");
If (!Exists(L))
  L = 1.0;
EndIf
If (!Exists(xmin))
  xmin = -L;
EndIf
If (!Exists(s))
  s = 0.2;
EndIf
If (!Exists(cx))
  cx = 0.0;
EndIf
If (!Exists(h))
  h = 0.5;
EndIf
If (!Exists(hb))
  hb = 0.1;
EndIf
Box(1) = {xmin, -L, -L, L - xmin, 2 * L, 2 * L};
Box(2) = {cx - s / 2, -s / 2, -s / 2, s, s, s};
v() = BooleanFragments{ Volume{1}; Delete; }{ Volume{2}; Delete; };
e = 1e-6;
body() = Volume In BoundingBox{cx - s / 2 - e, -s / 2 - e, -s / 2 - e, cx + s / 2 + e, s / 2 + e, s / 2 + e};
all() = Volume{:};
air() = all();
air() -= body();
Physical Volume("body", 1) = {body()};
Physical Volume("air", 2) = {air()};
left() = Surface In BoundingBox{xmin - e, -L - e, -L - e, xmin + e, L + e, L + e};
Physical Surface("xmin", 1) = {left()};
Physical Surface("xmax", 2) = Surface In BoundingBox{L - e, -L - e, -L - e, L + e, L + e, L + e};
Physical Surface("ymin", 3) = Surface In BoundingBox{xmin - e, -L - e, -L - e, L + e, -L + e, L + e};
Physical Surface("ymax", 4) = Surface In BoundingBox{xmin - e, L - e, -L - e, L + e, L + e, L + e};
Physical Surface("zmin", 5) = Surface In BoundingBox{xmin - e, -L - e, -L - e, L + e, L + e, -L + e};
Physical Surface("zmax", 6) = Surface In BoundingBox{xmin - e, -L - e, L - e, L + e, L + e, L + e};
skin() = Abs(Boundary{ Volume{body()}; });
skin() -= left();
Physical Surface("body", 7) = {skin()};
MeshSize{ PointsOf{ Volume{:}; } } = h;
MeshSize{ PointsOf{ Volume{body()}; } } = hb;
