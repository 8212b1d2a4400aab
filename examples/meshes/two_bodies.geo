// Two unit cubes that do not touch: body "a" on [0, 1]³ (volume 1) and body "b" on [2, 3] × [0, 1]²
// (volume 2); boundary sets "a_end" (1, x = 0), "b_end" (2, x = 3), "a_rest" (3) and "b_rest" (4).
SetFactory("OpenCASCADE");
Box(1) = {0, 0, 0, 1, 1, 1};
Box(2) = {2, 0, 0, 1, 1, 1};
aEnd() = Surface In BoundingBox{-1e-6, -1e-6, -1e-6, 1e-6, 1 + 1e-6, 1 + 1e-6};
bEnd() = Surface In BoundingBox{3 - 1e-6, -1e-6, -1e-6, 3 + 1e-6, 1 + 1e-6, 1 + 1e-6};
aAll() = Surface In BoundingBox{-1e-6, -1e-6, -1e-6, 1 + 1e-6, 1 + 1e-6, 1 + 1e-6};
bAll() = Surface In BoundingBox{2 - 1e-6, -1e-6, -1e-6, 3 + 1e-6, 1 + 1e-6, 1 + 1e-6};
aAll() -= aEnd();
bAll() -= bEnd();
Physical Volume("a", 1) = {1};
Physical Volume("b", 2) = {2};
Physical Surface("a_end", 1) = {aEnd()};
Physical Surface("b_end", 2) = {bEnd()};
Physical Surface("a_rest", 3) = {aAll()};
Physical Surface("b_rest", 4) = {bAll()};
Mesh.MeshSizeMax = 0.5;
