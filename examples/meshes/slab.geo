// A thin slice of a plate: L along x (the plate's thickness), W along y and z, meshed with size H.
// Volume set plate (1); boundary sets left (1, x = 0), right (4, x = L), walls (2, y = 0 and y = W)
// and ends (3, z = 0 and z = W).
SetFactory("OpenCASCADE");
DefineConstant[ L = 0.02, W = 0.002, H = 0.001 ];
Box(1) = {0, 0, 0, L, W, W};
Physical Volume("plate", 1) = {1};
e = H / 100;
Physical Surface("left", 1) = Surface In BoundingBox{-e, -e, -e, e, W + e, W + e};
Physical Surface("right", 4) = Surface In BoundingBox{L - e, -e, -e, L + e, W + e, W + e};
Physical Surface("walls", 2) = Surface In BoundingBox{-e, -e, -e, L + e, e, W + e};
Physical Surface("walls", 2) += Surface In BoundingBox{-e, W - e, -e, L + e, W + e, W + e};
Physical Surface("ends", 3) = Surface In BoundingBox{-e, -e, -e, L + e, W + e, e};
Physical Surface("ends", 3) += Surface In BoundingBox{-e, -e, W - e, L + e, W + e, W + e};
MeshSize{:} = H;
