// A cube body of side 0.2 at the centre of a solid jacket of side 0.5, both inside the air box
// [-1, 1] × [-0.5, 0.5]² (volume 2). Volume attributes: body 1, jacket 2, air 3. Boundary attributes: the
// box's faces 1, the jacket's outer surface 2 (an internal interface). Mesh size h (hb inside the jacket).
SetFactory("OpenCASCADE");
If (!Exists(h))
  h = 0.25;
EndIf
If (!Exists(hb))
  hb = 0.1;
EndIf
Box(1) = {-1, -0.5, -0.5, 2, 1, 1};
Box(2) = {-0.25, -0.25, -0.25, 0.5, 0.5, 0.5};
Box(3) = {-0.1, -0.1, -0.1, 0.2, 0.2, 0.2};
v() = BooleanFragments{ Volume{1}; Delete; }{ Volume{2, 3}; Delete; };
e = 1e-6;
body() = Volume In BoundingBox{-0.1 - e, -0.1 - e, -0.1 - e, 0.1 + e, 0.1 + e, 0.1 + e};
inner() = Volume In BoundingBox{-0.25 - e, -0.25 - e, -0.25 - e, 0.25 + e, 0.25 + e, 0.25 + e};
jacket() = inner();
jacket() -= body();
air() = Volume{:};
air() -= inner();
Physical Volume("body", 1) = {body()};
Physical Volume("jacket", 2) = {jacket()};
Physical Volume("air", 3) = {air()};
Physical Surface("box", 1) = Abs(CombinedBoundary{ Volume{:}; });
Physical Surface("jacket_skin", 2) = Abs(CombinedBoundary{ Volume{inner()}; });
MeshSize{ PointsOf{ Volume{:}; } } = h;
MeshSize{ PointsOf{ Volume{inner()}; } } = hb;
