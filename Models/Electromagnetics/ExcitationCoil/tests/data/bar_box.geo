// A straight bar of square section s × s along x from 0 to len, centred on the x axis, in a box of
// half-width w in y and z over the same length: the bar's end faces ("in" at x = 0, "out" at x = len)
// are on the box's boundary, the other box faces are "outer". With sides = 1 the bar's four side faces,
// inside the box, are the surface "sides" as well.
SetFactory("OpenCASCADE");
DefineConstant[ len = 0.1, s = 0.01, w = 0.02, h = 0.02, sides = 0 ];
Box(1) = {0, -s / 2, -s / 2, len, s, s};
Box(2) = {0, -w, -w, len, 2 * w, 2 * w};
BooleanFragments{ Volume{2}; Delete; }{ Volume{1}; Delete; }
e = 1e-6;
bar() = Volume In BoundingBox{-e, -s / 2 - e, -s / 2 - e, len + e, s / 2 + e, s / 2 + e};
all() = Volume{:};
air() = all();
air() -= bar();
Physical Volume("bar", 1) = {bar()};
Physical Volume("air", 2) = {air()};
in() = Surface In BoundingBox{-e, -s / 2 - e, -s / 2 - e, e, s / 2 + e, s / 2 + e};
out() = Surface In BoundingBox{len - e, -s / 2 - e, -s / 2 - e, len + e, s / 2 + e, s / 2 + e};
outer() = CombinedBoundary{ Volume{all()}; };
outer() -= in();
outer() -= out();
Physical Surface("in", 1) = {in()};
Physical Surface("out", 2) = {out()};
Physical Surface("outer", 3) = {outer()};
If (sides)
    lateral() = Boundary{ Volume{bar()}; };
    lateral() -= in();
    lateral() -= out();
    Physical Surface("sides", 4) = {lateral()};
EndIf
MeshSize{ PointsOf{ Volume{all()}; } } = h;
