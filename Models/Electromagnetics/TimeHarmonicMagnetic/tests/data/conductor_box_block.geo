// A conductor [0.3, 0.7]² × [0.2, 0.4] (volume 1) inside an air box [0, 1]² × [0, 0.6] (volume 2), under a
// block [0, 1]² × [0.6, 1.2] (volume 3), meshed with size H. Boundary sets: the air box's outer faces
// air_skin (1), the block's outer faces block_skin (2), the face between air box and block, contact (3).
// With BOX_ONLY = 1 only the box's elements and faces are saved: the same box mesh, contact on its boundary.
SetFactory("OpenCASCADE");
DefineConstant[ H = 0.15, BOX_ONLY = 0 ];
Box(1) = {0.3, 0.3, 0.2, 0.4, 0.4, 0.2};
Box(2) = {0, 0, 0, 1, 1, 0.6};
Box(3) = {0, 0, 0.6, 1, 1, 0.6};
BooleanFragments{ Volume{2, 3}; Delete; }{ Volume{1}; Delete; }
e = 1e-6;
conductor() = Volume In BoundingBox{0.3 - e, 0.3 - e, 0.2 - e, 0.7 + e, 0.7 + e, 0.4 + e};
block() = Volume In BoundingBox{-e, -e, 0.6 - e, 1 + e, 1 + e, 1.2 + e};
all() = Volume{:};
air() = all();
air() -= conductor();
air() -= block();
Physical Volume("conductor", 1) = {conductor()};
Physical Volume("air", 2) = {air()};
If (BOX_ONLY == 0)
Physical Volume("block", 3) = {block()};
EndIf
contact() = Surface In BoundingBox{-e, -e, 0.6 - e, 1 + e, 1 + e, 0.6 + e};
skin() = Surface In BoundingBox{-e, -e, -e, 1 + e, 1 + e, 0.6 + e};
inner() = Abs(Boundary{ Volume{conductor()}; });
skin() -= inner();
skin() -= contact();
blockSkin() = Abs(Boundary{ Volume{block()}; });
blockSkin() -= contact();
Physical Surface("air_skin", 1) = {skin()};
If (BOX_ONLY == 0)
Physical Surface("block_skin", 2) = {blockSkin()};
EndIf
Physical Surface("contact", 3) = {contact()};
MeshSize{:} = H;
