SetFactory("OpenCASCADE");
Box(1) = {0, 0, 0, 1.0, 0.1, 0.1};
Physical Volume("body", 1) = {1};
Physical Surface("root", 11) = Surface In BoundingBox{-1e-3, -1e-3, -1e-3, 1e-3, 0.101, 0.101};
Physical Surface("tip", 12) = Surface In BoundingBox{0.999, -1e-3, -1e-3, 1.001, 0.101, 0.101};
Mesh.CharacteristicLengthMax = 0.025;

