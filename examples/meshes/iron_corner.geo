// An L-shaped iron block in a box of air: the box [0, 4] × [0, 4] × [0, 1/2] holds the square [1, 3]²
// without its quarter [2, 3]², whose re-entrant edge runs along z through (2, 2). Volume sets air (1) and
// iron (2); boundary sets sides (1, the four faces x, y = const) and walls (2, the faces z = const);
// cell size h.
SetFactory("OpenCASCADE");
DefineConstant[ h = 0.5 ];
Box(1) = {0, 0, 0, 4, 4, 0.5};
Box(2) = {1, 1, 0, 2, 2, 0.5};
Box(3) = {2, 2, 0, 1, 1, 0.5};
BooleanDifference(4) = { Volume{2}; Delete; }{ Volume{3}; Delete; };
v() = BooleanFragments{ Volume{1}; Delete; }{ Volume{4}; Delete; };
e = 1e-6;
iron() = Volume In BoundingBox{1 - e, 1 - e, -e, 3 + e, 3 + e, 0.5 + e};
air() = v();
air() -= iron();
Physical Volume("air", 1) = air();
Physical Volume("iron", 2) = iron();
walls() = Surface In BoundingBox{-e, -e, -e, 4 + e, 4 + e, e};
walls() += Surface In BoundingBox{-e, -e, 0.5 - e, 4 + e, 4 + e, 0.5 + e};
sides() = Surface In BoundingBox{-e, -e, -e, e, 4 + e, 0.5 + e};
sides() += Surface In BoundingBox{4 - e, -e, -e, 4 + e, 4 + e, 0.5 + e};
sides() += Surface In BoundingBox{-e, -e, -e, 4 + e, e, 0.5 + e};
sides() += Surface In BoundingBox{-e, 4 - e, -e, 4 + e, 4 + e, 0.5 + e};
Physical Surface("sides", 1) = sides();
Physical Surface("walls", 2) = walls();
Mesh.CharacteristicLengthMax = h;
Mesh.CharacteristicLengthMin = h;
