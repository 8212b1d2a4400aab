// Data collections: a named set of grid functions on one mesh, saved together once per cycle.
//
// ParaViewDataCollection writes VTK XML unstructured grids that ParaView opens directly. For a
// collection path P (the name, or prefix + "/" + name), Save() writes
//   P/Cycle%06d/proc000000.vtu   the mesh and the registered fields,
//   P/Cycle%06d/data.pvtu        the parallel header that refers to it,
//   P/<last component of the name>.pvd   the time series of every cycle this object saved.
// Points are written per element (never shared), so discontinuous fields are drawn exactly. Each
// element becomes one Lagrange cell of order L (high-order output) or L^dim linear sub-cells; point
// values come from GridFunction::GetValue / GetVectorValue through the element, on curved meshes too.
// Each file is written beside its place and renamed over it, so a failed save never leaves a
// truncated file behind nor damages the one an earlier save wrote.
#pragma once

#include "Fem/fem/gridfunc.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Fem/general/zlib_blocks.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fem {

/// Encoding of the arrays of a VTK XML file.
enum class VTKFormat {
    ASCII = 0,   ///< text
    BINARY = 1,  ///< base64, Float64 reals
    BINARY32 = 2 ///< base64, Float32 reals
};

class DataCollection {
public:
    /// Registered fields in registration order (not owned).
    using FieldMapType = std::vector<std::pair<std::string, GridFunction*>>;

    explicit DataCollection(const std::string& collection_name, Mesh* mesh = nullptr);
    DataCollection(const DataCollection&) = delete;
    DataCollection& operator=(const DataCollection&) = delete;
    virtual ~DataCollection() = default;

    /// Registers gf (not owned) under name; a name registered before keeps its place and gets gf.
    virtual void RegisterField(const std::string& field_name, GridFunction* gf);
    /// Removes a field; an unknown name changes nothing.
    void DeregisterField(const std::string& field_name);
    bool HasField(const std::string& field_name) const;
    /// The field registered under name, or nullptr.
    GridFunction* GetField(const std::string& field_name) const;
    const FieldMapType& GetFieldMap() const { return fields_; }

    const std::string& GetCollectionName() const { return name_; }
    virtual void SetMesh(Mesh* new_mesh) { mesh_ = new_mesh; }
    Mesh* GetMesh() const { return mesh_; }
    void SetCycle(int c) { cycle_ = c; }
    int GetCycle() const { return cycle_; }
    void SetTime(double t) { time_ = t; }
    double GetTime() const { return time_; }
    void SetTimeStep(double ts) { time_step_ = ts; }
    double GetTimeStep() const { return time_step_; }
    /// Directory the collection path starts from; empty means the name alone.
    void SetPrefixPath(const std::string& prefix) { prefix_ = prefix; }
    const std::string& GetPrefixPath() const { return prefix_; }
    /// P: the name when the prefix is empty, else prefix + "/" + name.
    std::string GetCollectionPath() const;

    /// Writes the collection for the current cycle.
    virtual void Save();

protected:
    std::string name_;
    std::string prefix_;
    Mesh* mesh_ = nullptr; // not owned
    int cycle_ = 0;
    double time_ = 0.0;
    double time_step_ = 0.0;
    FieldMapType fields_;
};

/// A 128-bit stamp of the elements of a mesh: the dimensions, the map order and element by element its
/// geometry, attribute, vertex numbers and the geometry nodes its transformation reads (GetElementNodes),
/// hashed on the OpenMP threads in chunks of a fixed size folded in order (the same on every thread
/// count). Two meshes of one stamp have the same elements at the same places: a moved vertex or node, a
/// changed attribute, another element list or numbering changes it (barring a 128-bit collision). Data
/// derived from the elements alone (a file's mesh arrays, a sub-mesh cut by attribute) can be kept while
/// it stays the same.
std::array<std::uint64_t, 2> ElementStamp(const Mesh& mesh);

/// Writes text to path as the collections write their files: into path + ".tmp", then renamed over path,
/// so that a failed write never leaves a truncated file nor damages the earlier one; like the data sets,
/// not synced to the disk. Throws "cannot write '<path>'" (and leaves no ".tmp") when it cannot.
void WriteFileReplacing(const std::string& path, std::string_view text);

/// The encoded mesh arrays (points, cells and cell attributes) of the files a ParaViewDataCollection
/// wrote, kept for its next save of the same mesh: an array whose bytes are those of last time (same
/// size and 128-bit fingerprint) at the same encoding and compression level is written from the kept
/// text instead of being compressed and encoded again. Compressed arrays only (level 1 to 9); raw ones
/// are cheaper to encode than to keep. It also keeps the memory the fields' point values of the last save
/// were written into, for the next one. One cache serves one series of saves; not thread-safe.
class VTUArrayCache {
public:
    /// Whether an array of this name and size is kept at these settings (its bytes may differ).
    bool Has(const std::string& name, VTKFormat format, int level, std::size_t bytes) const;
    /// The text of an array, kept in the pieces it was written in (the line is their concatenation).
    using Text = std::vector<std::string>;
    /// The kept text of the array, or null when it is not kept at these settings or its bytes differ.
    const Text* Find(const std::string& name, VTKFormat format, int level, std::size_t bytes,
                     const std::array<std::uint64_t, 2>& fingerprint);
    /// Keeps the text of an array (replacing what was kept under the name) and returns it.
    const Text& Store(const std::string& name, VTKFormat format, int level, std::size_t bytes,
                      const std::array<std::uint64_t, 2>& fingerprint, Text text);
    /// How many arrays were written from kept text so far.
    long Hits() const { return hits_; }
    /// Bytes of text kept.
    std::size_t KeptBytes() const;
    /// Memory for the point values of the fields of a save, one buffer of sizes[i] doubles per field (of
    /// undefined contents), kept for the next save: a save of the same size writes its values into memory
    /// that is already mapped. Valid until the next call or Clear.
    std::vector<double*> ValueBuffers(const std::vector<std::size_t>& sizes);
    void Clear() {
        entries_.clear();
        mesh_.reset();
        values_.clear();
    }

    /// Records that the kept arrays are all those of the mesh whose stamp (a fingerprint of everything the
    /// mesh arrays are made of: nodes, element dofs, geometries, attributes and output resolution) is
    /// given, at these settings, and the geometry of all its elements (-1: several). Any later Store
    /// forgets it.
    void KeepMesh(const std::array<std::uint64_t, 2>& stamp, VTKFormat format, int level, int geometry = -1);
    /// Whether the kept arrays are all those of some mesh at these settings (KeepMesh).
    bool HoldsAMesh(VTKFormat format, int level) const {
        return mesh_ && mesh_->format == format && mesh_->level == level;
    }
    /// The geometry of all elements of the held mesh at these settings, if it has one.
    std::optional<int> HeldGeometry(VTKFormat format, int level) const;
    /// Whether the kept arrays are those of the mesh of this stamp at these settings: then the mesh
    /// arrays need not even be computed, Kept gives their text.
    bool HoldsMesh(const std::array<std::uint64_t, 2>& stamp, VTKFormat format, int level) const;
    /// The kept text of a mesh array of the held mesh (counted as a hit), or null when it is not kept.
    const Text* Kept(const std::string& name, VTKFormat format, int level);

private:
    struct Entry {
        VTKFormat format;
        int level;
        std::size_t bytes;
        std::array<std::uint64_t, 2> fingerprint;
        Text text;
    };
    struct MeshStamp {
        std::array<std::uint64_t, 2> stamp;
        VTKFormat format;
        int level;
        int geometry; // of all elements, -1: several
    };
    std::map<std::string, Entry> entries_;
    std::optional<MeshStamp> mesh_;
    std::vector<std::pair<std::unique_ptr<double[]>, std::size_t>> values_; // value buffers and their sizes
    long hits_ = 0;
};

/// Memory that files written one after another (the bodies of one export) share for the mesh arrays each
/// builds before encoding it (points, connectivity, offsets, attributes, types): a write fills what an
/// earlier one left mapped instead of fresh pages, which the system would first have to clear. Holds the
/// largest buffer of each array until it goes; not thread-safe (one write at a time). The writes also
/// share their compressed blocks of evenly stepped words (ZlibBlockMemo): the connectivity and offsets
/// of a body are compressed only where an earlier body's did not already hold them.
class VTUScratch {
public:
    /// At least `bytes` bytes (of undefined contents, aligned for any type) for array `slot` of a write,
    /// valid until the next call for that slot.
    void* Buffer(std::size_t slot, std::size_t bytes);
    /// Bytes held in buffers.
    std::size_t Bytes() const;
    /// The compressed blocks the writes share.
    ZlibBlockMemo& Blocks() { return blocks_; }

private:
    std::vector<std::pair<std::unique_ptr<std::max_align_t[]>, std::size_t>> buffers_; // memory, bytes
    ZlibBlockMemo blocks_;
};

class ParaViewDataCollection : public DataCollection {
public:
    explicit ParaViewDataCollection(const std::string& collection_name, Mesh* mesh = nullptr);

    void SetDataFormat(VTKFormat fmt);
    VTKFormat GetDataFormat() const { return format_; }
    /// zlib level of binary arrays, 0 (uncompressed) to 9.
    void SetCompressionLevel(int level);
    int GetCompressionLevel() const { return compression_level_; }
    /// true: compress (at the default level 1 unless a level is set); false: level 0.
    void SetCompression(bool compress);
    bool IsCompressed() const { return compression_level_ > 0; }
    /// One Lagrange cell of order L per element instead of L^dim linear sub-cells.
    void SetHighOrderOutput(bool high_order) { high_order_ = high_order; }
    bool GetHighOrderOutput() const { return high_order_; }
    /// L ≥ 1: the number of intervals per element edge at which points are sampled.
    void SetLevelsOfDetail(int levels_of_detail);
    int GetLevelsOfDetail() const { return levels_of_detail_; }

    /// Keeps the encoded mesh arrays of each save in the cache for the next one (shared with whoever
    /// saves the same series; null: none).
    void SetArrayCache(std::shared_ptr<VTUArrayCache> cache) { array_cache_ = std::move(cache); }

    /// Builds the mesh arrays of a save in this scratch memory (shared with the writes that follow; null,
    /// the default: memory of the save's own).
    void SetScratch(std::shared_ptr<VTUScratch> scratch) { scratch_ = std::move(scratch); }

    /// Writes only these elements of the mesh, in this order, as the file's cells (null, the default: every
    /// element in mesh order). The file is the one a sub-mesh of these elements, in this order and with
    /// their geometry, would give with the same fields. The list is shared, not copied: it must not change
    /// while a save runs. A save refuses an entry that is not an element of the mesh, naming it.
    void SetElements(std::shared_ptr<const std::vector<int>> elements) { elements_ = std::move(elements); }

    /// Writes the cycle's .vtu and .pvtu (throws, naming the path, when they cannot be written) and
    /// rewrites the .pvd (skipped when it cannot be written).
    void Save() override;
    /// Saves as Save does when every element of the mesh has this attribute and the elements' geometries
    /// are these (bit g for geometry g), which the save checks in its own pass over the elements; otherwise
    /// writes nothing (no file of the cycle, no entry in the .pvd) and returns false.
    bool SaveIfAllElements(int attribute, unsigned geometries);

    /// Paths of the files of the current cycle.
    std::string GetCycleDirectory() const;
    std::string GetPVDPath() const;

private:
    VTKFormat format_ = VTKFormat::BINARY;
    int compression_level_ = 0;
    bool high_order_ = false;
    int levels_of_detail_ = 1;
    std::vector<std::pair<int, double>> saved_; // (cycle, time) of every cycle this object saved
    std::shared_ptr<VTUArrayCache> array_cache_;
    std::shared_ptr<const std::vector<int>> elements_; // the elements written, null: all
    std::shared_ptr<VTUScratch> scratch_;

    /// Every element's attribute and the geometries of the elements (bit g for geometry g).
    struct ElementCheck {
        int attribute;
        unsigned geometries;
    };
    /// Writes the file unless check is given and an element fails it (then returns false).
    bool WriteVTU(const std::string& path, const ElementCheck* check) const;
    bool SaveChecked(const ElementCheck* check);
    void WritePVTU(const std::string& path) const;
    void WritePVD() const;
};

} // namespace fem
