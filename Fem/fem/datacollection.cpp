#include "Fem/fem/datacollection.hpp"

#include "Fem/fem/fe_base.hpp"
#include "Fem/fem/geom_basis.hpp"
#include "Fem/fem/vtk_cells.hpp"
#include "Fem/general/base64.hpp"
#include "Fem/general/error.hpp"
#include "Fem/general/huge_pages.hpp"
#include "Fem/general/stage_times.hpp"
#include "Fem/general/zlib_blocks.hpp"

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <deque>
#include <map>
#include <sstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

namespace fem {

// ---------------------------------------------------------------------------------------------
// DataCollection
// ---------------------------------------------------------------------------------------------

DataCollection::DataCollection(const std::string& collection_name, Mesh* mesh)
    : name_(collection_name), mesh_(mesh) {}

void DataCollection::RegisterField(const std::string& field_name, GridFunction* gf) {
    FEM_VERIFY(gf != nullptr,
               "field '" << field_name << "' of collection '" << name_ << "' is a null grid function");
    for (auto& [name, field] : fields_)
        if (name == field_name) {
            field = gf;
            return;
        }
    fields_.emplace_back(field_name, gf);
}

void DataCollection::DeregisterField(const std::string& field_name) {
    std::erase_if(fields_, [&](const auto& f) { return f.first == field_name; });
}

bool DataCollection::HasField(const std::string& field_name) const {
    return GetField(field_name) != nullptr;
}

GridFunction* DataCollection::GetField(const std::string& field_name) const {
    for (const auto& [name, field] : fields_)
        if (name == field_name) return field;
    return nullptr;
}

std::string DataCollection::GetCollectionPath() const {
    return prefix_.empty() ? name_ : prefix_ + "/" + name_;
}

void DataCollection::Save() {
    FEM_ABORT("DataCollection::Save is not overloaded");
}

// ---------------------------------------------------------------------------------------------
// Writing VTK XML arrays
// ---------------------------------------------------------------------------------------------

namespace {

std::string XmlEscape(const std::string& s) {
    std::string out;
    for (const char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Shortest decimal text that reads back to the same double.
std::string Number(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof(buf), v);
    return std::string(buf, r.ptr);
}

using Hash128 = std::array<std::uint64_t, 2>;

// The threads for n tasks of a loop where each thread should have at least `least` of them: a parallel
// region on a busy machine can cost a time slice per thread, more than a few small tasks.
int TeamFor(std::size_t n, std::size_t least) {
    return int(std::clamp<std::size_t>(n / least, 1, std::size_t(std::max(1, omp_get_max_threads()))));
}

// The room of each piece of the kept text of a mesh array (see ArrayWriter::Pipeline::Flush).
constexpr std::size_t kKeptPiece = std::size_t(8) << 20;

// Fingerprints hash blocks of the zlib block size, so that a compression can hash each block as it
// compresses it.
constexpr std::size_t kHashBlock = 32768;

// The hash of one block: two multiply-and-rotate lanes, each run as four interleaved lanes over the block's
// 8-byte words (so that the multiplications of neighbouring words overlap).
Hash128 BlockHash(const unsigned char* p, std::size_t size) {
    const auto mix1 = [](std::uint64_t h, std::uint64_t w) {
        return std::rotl((h ^ w) * 0x9e3779b97f4a7c15ULL, 31);
    };
    const auto mix2 = [](std::uint64_t h, std::uint64_t w) {
        return std::rotl(h + w * 0xc2b2ae3d27d4eb4fULL, 27) * 0x165667b19e3779f9ULL;
    };
    std::uint64_t h1[4], h2[4];
    for (int k = 0; k < 4; k++) {
        h1[k] = 0x243f6a8885a308d3ULL + std::uint64_t(k) * 0x9e3779b97f4a7c15ULL;
        h2[k] = 0x13198a2e03707344ULL + std::uint64_t(k) * 0xc2b2ae3d27d4eb4fULL;
    }
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        std::uint64_t w[4];
        std::memcpy(w, p + i, 32);
        for (int k = 0; k < 4; k++) {
            h1[k] = mix1(h1[k], w[k]);
            h2[k] = mix2(h2[k], w[k]);
        }
    }
    for (; i + 8 <= size; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        h1[0] = mix1(h1[0], w);
        h2[0] = mix2(h2[0], w);
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, p + i, size - i);
    std::uint64_t a = mix1(h1[0], tail), c = mix2(h2[0], tail);
    for (int k = 1; k < 4; k++) {
        a = mix1(a, h1[k]);
        c = mix2(c, h2[k]);
    }
    return {a, c};
}

// The fingerprint of n bytes from the hashes of their blocks, folded in order with the length.
Hash128 FoldHashes(const std::vector<Hash128>& blocks, std::size_t n) {
    std::uint64_t h1 = n, h2 = ~std::uint64_t(n);
    for (const auto& [a, b] : blocks) {
        h1 = std::rotl((h1 ^ a) * 0xff51afd7ed558ccdULL, 33);
        h2 = std::rotl((h2 ^ b) * 0xc4ceb9fe1a85ec53ULL, 29);
    }
    return {h1 ^ (h2 >> 17), h2 ^ (h1 << 11)};
}

// A 128-bit fingerprint of n bytes: the blocks hashed on the OpenMP threads, then folded in order.
Hash128 Fingerprint(const void* data, std::size_t n) {
    const std::size_t nblocks = (n + kHashBlock - 1) / kHashBlock;
    std::vector<Hash128> blocks(nblocks);
    const auto* bytes = static_cast<const unsigned char*>(data);
#pragma omp parallel for schedule(dynamic, 16) num_threads(TeamFor(nblocks, 32))
    for (long b = 0; b < long(nblocks); b++) {
        const std::size_t begin = std::size_t(b) * kHashBlock;
        blocks[std::size_t(b)] = BlockHash(bytes + begin, std::min(kHashBlock, n - begin));
    }
    return FoldHashes(blocks, n);
}

// What one pass over the elements finds, on the OpenMP threads in chunks of a fixed number of elements:
// how many elements of each geometry every chunk holds, and, when asked, the mesh's ElementStamp.
struct ElementSurvey {
    static constexpr int kChunk = 2048;
    std::vector<std::array<int, Geometry::NumGeom>> counts; // per chunk, elements of each geometry
    std::optional<Hash128> stamp;
};

// One step of the stamp's hashes: one-to-one in h for each word.
inline std::uint64_t StampMix(std::uint64_t h, std::uint64_t w) {
    return std::rotl((h ^ w) * 0x9e3779b97f4a7c15ULL, 31);
}

// Where the hash of a chunk of elements starts.
constexpr std::uint64_t kChunkSeed = 0x452821e638d01377ULL;

// The words the stamp of ne elements folds: the mesh's dimensions, map order and the count, then one hash per
// chunk (left 0, for the pass over the elements to fill).
std::vector<std::uint64_t> StampWords(const Mesh& mesh, int ne) {
    std::vector<std::uint64_t> words{std::uint64_t(mesh.Dimension()), std::uint64_t(mesh.SpaceDimension()),
                                     std::uint64_t(mesh.GetCurvedOrder()), std::uint64_t(ne)};
    words.resize(words.size() + std::size_t((ne + ElementSurvey::kChunk - 1) / ElementSurvey::kChunk), 0);
    return words;
}
constexpr std::size_t kStampHead = 4; // the words before the chunks' hashes

// The hash of an element of geometry g for the stamp, from the nodes its transformation reads
// (GetElementNodes), folded into its chunk's hash in the chunk's order.
std::uint64_t ElementHash(const Element& element, Geometry::Type g, const DenseMatrix& nodes) {
    std::uint64_t h = StampMix(std::uint64_t(g), std::uint64_t(std::uint32_t(element.GetAttribute())));
    const int* v = element.GetVertices();
    for (int k = 0; k < element.GetNVertices(); k++)
        h = StampMix(h, std::uint64_t(std::uint32_t(v[k])));
    h = StampMix(h, std::uint64_t(nodes.Height()) << 32 | std::uint64_t(nodes.Width()));
    // The coordinates in four interleaved lanes, so that neighbouring multiplications overlap; each step is
    // one-to-one in its lane, so one changed coordinate always changes the element's hash, and each
    // element's step is one-to-one in the chunk's hash.
    std::uint64_t lanes[4] = {0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL, 0xa4093822299f31d0ULL,
                              0x082efa98ec4e6c89ULL};
    const double* x = nodes.GetData();
    const int n = nodes.Height() * nodes.Width();
    for (int k = 0; k < n; k++)
        lanes[k & 3] = StampMix(lanes[k & 3], std::bit_cast<std::uint64_t>(x[k]));
    for (const std::uint64_t lane : lanes)
        h = StampMix(h, lane);
    return h;
}

// visit(i, e, geometry) sees every element in the same pass, on the thread that reads it: the i-th of
// `elements` (mesh element e = elements[i]) or, without a list, every element of the mesh (e = i). The
// counts and the stamp are those of the elements in that order.
template <class Visit>
ElementSurvey SurveyElements(const Mesh& mesh, const std::vector<int>* elements, bool stamp,
                             const Visit& visit) {
    const int ne = elements != nullptr ? int(elements->size()) : mesh.GetNE();
    constexpr int kChunk = ElementSurvey::kChunk;
    const int nchunks = (ne + kChunk - 1) / kChunk;
    ElementSurvey survey;
    survey.counts.assign(std::size_t(nchunks), {});
    std::vector<std::uint64_t> words = stamp ? StampWords(mesh, ne) : std::vector<std::uint64_t>{};
    std::exception_ptr error;
#pragma omp parallel num_threads(TeamFor(std::size_t(nchunks), 4))
    {
        DenseMatrix nodes;
#pragma omp for schedule(dynamic, 1)
        for (int c = 0; c < nchunks; c++) {
            try {
                // Counted here and stored once: neighbouring chunks' counts share a cache line, and other
                // threads read the neighbouring chunks.
                std::array<int, Geometry::NumGeom> counts{};
                std::uint64_t chunk = kChunkSeed;
                const int last = std::min(ne, (c + 1) * kChunk);
                for (int i = c * kChunk; i < last; i++) {
                    const int e = elements != nullptr ? (*elements)[std::size_t(i)] : i;
                    const Geometry::Type g = mesh.GetElementGeometry(e);
                    counts[g]++;
                    visit(i, e, g);
                    if (!stamp) continue;
                    mesh.GetElementNodes(e, nodes);
                    chunk = StampMix(chunk, ElementHash(*mesh.GetElement(e), g, nodes));
                }
                survey.counts[std::size_t(c)] = counts;
                if (stamp) words[kStampHead + std::size_t(c)] = chunk;
            } catch (...) {
#pragma omp critical(fem_write_vtu_error)
                if (!error) error = std::current_exception();
            }
        }
    }
    if (error) std::rethrow_exception(error);
    if (stamp) survey.stamp = Fingerprint(words.data(), words.size() * sizeof(std::uint64_t));
    return survey;
}

ElementSurvey SurveyElements(const Mesh& mesh, bool stamp) {
    return SurveyElements(mesh, nullptr, stamp, [](int, int, Geometry::Type) {});
}

// Writes the DataArray elements of one file, and the text around them, in the chosen encoding. Binary
// arrays are inline base64: uncompressed, one stream of a UInt32 byte count followed by the data;
// compressed, the block header and the compressed blocks as two separately encoded streams. The values
// are read from where they are (little-endian hosts; others get a byte-swapped copy).
//
// ASCII and uncompressed arrays are written as they come. Compressed arrays are collected until Finish,
// which compresses the blocks of all of them in one pass on the OpenMP threads (no thread waits for a
// small array) and writes the file's text in order while they are compressed, each array's text made a
// run of blocks at a time by the thread that writes it (see Pipeline); the text of a mesh array the cache
// keeps is made into a string the cache then takes. The arrays' values must stay where they are until
// Finish.
class ArrayWriter {
public:
    ArrayWriter(std::ostream& os, VTKFormat format, int level, VTUArrayCache* cache, ZlibBlockMemo& memo)
        : os_(os), format_(format), level_(format == VTKFormat::ASCII ? 0 : level), cache_(cache),
          memo_(memo), deferred_(format != VTKFormat::ASCII && level_ > 0) {}

    /// Whether the arrays that follow belong to the mesh (points, cells, attributes), which a cache may
    /// keep from one save to the next.
    void MeshArrays(bool mesh) { meshArray_ = mesh; }

    const char* RealType() const { return format_ == VTKFormat::BINARY32 ? "Float32" : "Float64"; }

    /// Text between the arrays.
    void Text(std::string_view text) {
        if (deferred_)
            xml_ += text;
        else
            os_ << text;
    }

    void Reals(const std::string& name, int ncomp, std::span<const double> v) {
        Open(RealType(), name, ncomp);
        if (format_ == VTKFormat::ASCII) {
            Ascii(v, ncomp, [](double x) { return Number(x); });
        } else if (format_ == VTKFormat::BINARY32) {
            std::vector<unsigned char> f(v.size() * sizeof(float));
#pragma omp parallel for schedule(static) if (v.size() > 65536)
            for (long i = 0; i < long(v.size()); i++) {
                const float x = float(v[std::size_t(i)]);
                std::memcpy(f.data() + std::size_t(i) * sizeof(float), &x, sizeof(float));
            }
            const std::size_t n = f.size();
            Binary(nullptr, n, sizeof(float), std::move(f));
        } else {
            Binary(v);
        }
        Close();
    }

    void Int32(const std::string& name, std::span<const std::int32_t> v) {
        Open("Int32", name, 1);
        if (format_ == VTKFormat::ASCII)
            Ascii(v, 8, [](std::int32_t x) { return std::to_string(x); });
        else
            Binary(v);
        Close();
    }

    void UInt8(const std::string& name, std::span<const std::uint8_t> v) {
        Open("UInt8", name, 1);
        if (format_ == VTKFormat::ASCII)
            Ascii(v, 8, [](std::uint8_t x) { return std::to_string(unsigned(x)); });
        else
            Binary(v);
        Close();
    }

    /// A mesh array written from the cache's text of the mesh it holds (see VTUArrayCache::HoldsMesh).
    void Kept(const char* type, const std::string& name, int ncomp) {
        Open(type, name, ncomp);
        const VTUArrayCache::Text* text = cache_ != nullptr ? cache_->Kept(name, format_, level_) : nullptr;
        FEM_VERIFY(text != nullptr, "the mesh array '" << name << "' is not kept");
        if (deferred_)
            Defer(Array{name, nullptr, 0, true, text});
        else
            for (const std::string& piece : *text)
                os_ << piece;
        Close();
    }

    /// Compresses, encodes and writes what was collected (see the class comment); then the writer is done.
    void Finish() {
        if (!deferred_) return;
        StageClock clock;
        // A mesh array of a name, size and encoding that the cache keeps is written from the kept text
        // when its bytes are those of last time.
        bool printed = false;
        for (Array& a : arrays_)
            if (Caches(a) && a.text == nullptr && cache_->Has(a.name, format_, level_, a.n)) {
                a.print = Fingerprint(a.data, a.n);
                a.text = cache_->Find(a.name, format_, level_, a.n, *a.print);
                printed = true;
            }
        if (printed) clock.Mark("vtu: fingerprint");

        // The blocks of every array still to be encoded, in one pass; those of a mesh array the cache will
        // keep are hashed for its fingerprint as they go through the compressor. The file is written while
        // the threads compress (see Pipeline).
        std::vector<std::size_t> pending; // indices into arrays_
        std::vector<ZlibInput> inputs;
        std::vector<std::vector<Hash128>> hashes;
        for (std::size_t i = 0; i < arrays_.size(); i++) {
            Array& a = arrays_[i];
            if (a.text != nullptr) continue;
            a.slot = pending.size();
            pending.push_back(i);
            inputs.push_back({a.data, a.n});
            hashes.emplace_back(Caches(a) && !a.print ? (a.n + kHashBlock - 1) / kHashBlock : 0);
        }
        Pipeline pipeline(*this, pending);
        std::vector<ZlibBlockPieces> blocks = CompressZlibBlocksThreaded(
            inputs, level_, kHashBlock,
            [&hashes](std::size_t input, std::size_t block, const unsigned char* bytes, std::size_t size) {
                if (!hashes[input].empty()) hashes[input][block] = BlockHash(bytes, size);
            },
            [&pipeline](std::size_t input, std::size_t run, std::string_view piece) {
                pipeline.Done(input, run, piece);
            },
            &memo_);
        clock.Mark("vtu: compress, base64 and write");
        pipeline.Finish(blocks);
        blocks.clear();
        for (std::size_t p = 0; p < pending.size(); p++) {
            Array& a = arrays_[pending[p]];
            if (!Caches(a)) continue;
            if (!a.print) a.print = FoldHashes(hashes[p], a.n);
            cache_->Store(a.name, format_, level_, a.n, *a.print, std::move(a.own));
        }
        clock.Mark("vtu: write");
        arrays_.clear();
        xml_.clear();
        deferred_ = false;
    }

private:
    // A compressed array waiting for Finish, with the text written before it.
    struct Array {
        Array(std::string name, const void* data, std::size_t n, bool mesh, const VTUArrayCache::Text* text)
            : name(std::move(name)), data(data), n(n), mesh(mesh), text(text) {}
        std::string name;
        const void* data;
        std::size_t n;
        bool mesh;
        const VTUArrayCache::Text* text;  // the line to write when it is kept by the cache, else null
        std::string before;               // the file's text before the array's line
        std::vector<unsigned char> bytes; // the array's bytes when they are a converted copy
        std::optional<Hash128> print;
        // The line of an array the cache will keep, in the pieces it is written in: the header's room, then
        // the text of each run of blocks, then the end (pieces of their own size, so that a long line is
        // neither copied as it grows nor mapped twice).
        VTUArrayCache::Text own;
        std::size_t slot = 0; // the array's index among those compressed
    };

    // Writes the file in order while its arrays are compressed. A compressed array's line is ten spaces,
    // room for the header's text, the text of its blocks and a line end; the blocks' text is made and
    // written a run of blocks at a time as the runs come out of the compressor in order, and the header's
    // text, which needs every block's size, is written into its room at the end. After each run, the
    // thread that compressed it writes what the file's order lets out, unless another thread is writing:
    // that one goes on as far as it can, and the others go on compressing.
    class Pipeline {
    public:
        Pipeline(ArrayWriter& w, const std::vector<std::size_t>& pending)
            : w_(w), start_(w.os_.tellp()), runs_(pending.size()), nruns_(pending.size()),
              headerAt_(pending.size()) {
            for (std::size_t p = 0; p < pending.size(); p++) {
                const std::size_t nblocks = Blocks(w.arrays_[pending[p]]);
                nruns_[p] = (nblocks + kZlibRunBlocks - 1) / kZlibRunBlocks;
                runs_[p] = std::make_unique<Run[]>(nruns_[p]);
            }
        }

        /// Run `run` of compressed array `array` is done (on the thread that compressed it).
        void Done(std::size_t array, std::size_t run, std::string_view piece) {
            Run& r = runs_[array][run];
            r.piece = piece;
            r.done.store(true, std::memory_order_release);
            for (;;) {
                std::unique_lock lock(mutex_, std::try_to_lock);
                if (!lock.owns_lock()) return;
                const Run* awaited = Advance();
                lock.unlock();
                // A run that came out while the lock was held is written by this thread.
                if (awaited == nullptr || !awaited->done.load(std::memory_order_acquire)) return;
            }
        }

        /// Once every run is done: writes the rest of the file and the headers in their room.
        void Finish(std::vector<ZlibBlockPieces>& blocks) {
            const std::lock_guard lock(mutex_);
            FEM_VERIFY(Advance() == nullptr && item_ == w_.arrays_.size(), "the file was left unfinished");
            std::ostream& os = w_.os_;
            for (std::size_t p = 0; p < blocks.size(); p++) {
                std::vector<std::uint32_t>& header = blocks[p].header;
                if constexpr (std::endian::native == std::endian::big)
                    for (std::uint32_t& x : header) {
                        char* c = reinterpret_cast<char*>(&x);
                        std::reverse(c, c + sizeof(x));
                    }
                const std::string text = EncodeBase64(header.data(), header.size() * sizeof(std::uint32_t));
                os.seekp(start_ + std::streamoff(headerAt_[p]));
                os.write(text.data(), std::streamsize(text.size()));
                for (Array& a : w_.arrays_)
                    if (a.text == nullptr && a.slot == p && w_.Caches(a))
                        a.own.front().replace(10, text.size(), text);
            }
            os.seekp(0, std::ios::end);
            Check();
        }

    private:
        struct Run {
            std::string_view piece;
            std::atomic<bool> done{false};
        };

        ArrayWriter& w_;
        std::streampos start_; // where the writer's text starts in the stream
        std::mutex mutex_;     // held by the thread that writes
        std::vector<std::unique_ptr<Run[]>> runs_;
        std::vector<std::size_t> nruns_;
        std::vector<std::size_t> headerAt_; // where each compressed array's header text goes, from start_
        // What is written so far (under the lock): the arrays before item_, then item_'s text up to run_.
        std::size_t item_ = 0, run_ = 0, written_ = 0;
        bool started_ = false, tail_ = false, failed_ = false;
        unsigned char carry_[3] = {}; // the stream's bytes after the last whole triple written
        std::size_t ncarry_ = 0;
        std::string scratch_; // the text of the array being written, a run of blocks at a time

        static std::size_t Blocks(const Array& a) { return (a.n + kHashBlock - 1) / kHashBlock; }

        // Writes as far as the runs done allow; returns the run it waits for, or null when the file is
        // written (or a write failed).
        const Run* Advance() {
            if (failed_) return nullptr;
            auto& arrays = w_.arrays_;
            while (item_ < arrays.size()) {
                Array& a = arrays[item_];
                std::string& line = scratch_;
                if (!started_) {
                    Put(a.before);
                    if (a.text == nullptr) {
                        headerAt_[a.slot] = written_ + 10;
                        line.assign(10 + Base64Size((3 + Blocks(a)) * sizeof(std::uint32_t)), ' ');
                        Flush(a, line);
                    }
                    started_ = true;
                    run_ = ncarry_ = 0;
                }
                if (a.text != nullptr) {
                    for (const std::string& piece : *a.text)
                        Put(piece);
                } else {
                    for (; run_ < nruns_[a.slot]; run_++) {
                        const Run& r = runs_[a.slot][run_];
                        if (!r.done.load(std::memory_order_acquire)) return &r;
                        Encode(line, r.piece);
                        Flush(a, line);
                    }
                    AppendBase64(line, carry_, ncarry_); // the stream's end, padded
                    line += '\n';
                    Flush(a, line);
                }
                item_++;
                started_ = false;
            }
            if (!tail_) Put(w_.xml_);
            tail_ = true;
            return nullptr;
        }

        // Appends the text of the bytes after the carried ones, leaving the bytes after the last whole
        // triple carried.
        void Encode(std::string& line, std::string_view piece) {
            const auto* b = reinterpret_cast<const unsigned char*>(piece.data());
            std::size_t n = piece.size();
            for (; ncarry_ > 0 && ncarry_ < 3 && n > 0; n--)
                carry_[ncarry_++] = *b++;
            if (ncarry_ < 3 && ncarry_ > 0) return;
            if (ncarry_ == 3) AppendBase64(line, carry_, 3);
            const std::size_t whole = n - n % 3;
            AppendBase64(line, b, whole);
            for (ncarry_ = 0; whole + ncarry_ < n; ncarry_++)
                carry_[ncarry_] = b[whole + ncarry_];
        }

        // Writes what the line holds and empties it; the line of an array the cache will keep goes on to
        // its kept text: the header's room as a piece of its own, the runs' text one after the other in
        // pieces of kKeptPiece bytes of room, asked for from huge pages (a fresh piece per run was mapped
        // page by page, on this one thread, and a virtual machine makes each such fault costly).
        void Flush(Array& a, std::string& line) {
            Put(line);
            if (w_.Caches(a)) {
                if (a.own.empty() || a.own.size() == 1 ||
                    a.own.back().capacity() - a.own.back().size() < line.size()) {
                    std::string& piece = a.own.emplace_back();
                    if (a.own.size() > 1) {
                        // No more room than the array's text could take (a small array's piece stays small).
                        piece.reserve(
                            std::max(std::min(kKeptPiece, Base64Size(a.n + a.n / 8 + 4096)), line.size()));
                        AdviseHugePages(piece.data(), piece.capacity());
                    }
                }
                a.own.back() += line;
            }
            line.clear();
        }

        void Put(std::string_view text) {
            w_.os_.write(text.data(), std::streamsize(text.size()));
            written_ += text.size();
            Check();
        }

        void Check() {
            if (w_.os_) return;
            failed_ = true;
            FEM_ABORT("the stream refused the file's text");
        }
    };

    std::ostream& os_;
    VTKFormat format_;
    int level_;
    VTUArrayCache* cache_; // not owned; null: nothing kept
    ZlibBlockMemo& memo_;  // compressed blocks of evenly stepped words, shared with other writes
    bool deferred_;
    bool meshArray_ = false;
    std::string xml_;           // deferred: the text since the last array
    std::vector<Array> arrays_; // deferred arrays, in file order

    bool Caches(const Array& a) const {
        return cache_ != nullptr && a.mesh;
    }

    void Defer(Array a) {
        a.before = std::move(xml_);
        xml_.clear();
        arrays_.push_back(std::move(a));
    }

    void Open(const char* type, const std::string& name, int ncomp) {
        name_ = name;
        std::ostringstream tag;
        tag << "        <DataArray type=\"" << type << "\" Name=\"" << XmlEscape(name)
            << "\" NumberOfComponents=\"" << ncomp << "\" format=\""
            << (format_ == VTKFormat::ASCII ? "ascii" : "binary") << "\">\n";
        Text(tag.str());
    }
    void Close() {
        Text("        </DataArray>\n");
    }

    template <class T, class F>
    void Ascii(std::span<const T> v, int per_line, F text) {
        for (std::size_t i = 0; i < v.size(); i++) {
            os_ << (i % per_line == 0 ? "          " : " ") << text(v[i]);
            if (i % per_line == std::size_t(per_line - 1) || i + 1 == v.size()) os_ << '\n';
        }
    }

    // The array's bytes, read from where they are (values of another type or a byte order to swap: from
    // a copy the writer keeps until Finish).
    template <class T>
    void Binary(std::span<const T> v) {
        const std::size_t n = v.size() * sizeof(T);
        std::vector<unsigned char> copy;
        if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
            copy.resize(n);
            std::memcpy(copy.data(), v.data(), n);
        }
        Binary(v.data(), n, sizeof(T), std::move(copy));
    }

    // n bytes at data, or in copy when that is not empty (then swapped to little-endian order on big-endian
    // hosts, values of width bytes each).
    void Binary(const void* data, std::size_t n, std::size_t width, std::vector<unsigned char> copy) {
        if (!copy.empty()) {
            if constexpr (std::endian::native == std::endian::big)
                for (std::size_t i = 0; i < n; i += width)
                    std::reverse(copy.data() + i, copy.data() + i + width);
            data = copy.data();
        }
        if (!deferred_) {
            Raw(data, n);
            return;
        }
        Defer(Array{name_, data, n, meshArray_, nullptr});
        arrays_.back().bytes = std::move(copy); // a vector's move keeps its data where it is
    }

    // The line of an uncompressed array's bytes: a UInt32 byte count and the bytes, encoded together.
    void Raw(const void* bytes, std::size_t n) {
        StageClock clock;
        FEM_VERIFY(n <= std::numeric_limits<std::uint32_t>::max(),
                   "an array of " << n << " bytes does not fit the UInt32 header of an "
                                  << "uncompressed VTK array (expected at most 4294967295; set a compression "
                                     "level)");
        std::uint32_t size = std::uint32_t(n);
        if constexpr (std::endian::native == std::endian::big) {
            char* p = reinterpret_cast<char*>(&size);
            std::reverse(p, p + sizeof(size));
        }
        os_ << "          ";
        WriteBase64(os_, {{&size, sizeof(size)}, {bytes, n}});
        os_ << '\n';
        clock.Mark("vtu: base64 and write");
    }

    std::string name_; // of the array being written
};

// Reference points and sub-cells of one geometry at the output resolution.
struct CellPattern {
    std::vector<IntegrationPoint> points;
    std::vector<int> cells; // sub-cell vertices (linear output) or 0..n-1 (one Lagrange cell)
    int nverts = 0;         // points per written cell
    int type = 0;           // VTK cell type
};

CellPattern MakePattern(Geometry::Type g, int L, bool high_order) {
    CellPattern p;
    if (high_order) {
        // Legacy hexahedron edge order with file version 1.0: read correctly by VTK before and after 9.1.
        p.points = vtk::LagrangePoints(g, L, vtk::HexEdgeOrder::Legacy);
        p.nverts = int(p.points.size());
        p.cells.resize(p.points.size());
        for (std::size_t i = 0; i < p.cells.size(); i++)
            p.cells[i] = int(i);
        p.type = vtk::LagrangeCellType(g);
    } else {
        p.points = vtk::LatticePoints(g, L);
        p.cells = vtk::LatticeCells(g, L);
        p.nverts = Geometry::NumVerts[g];
        p.type = vtk::LinearCellType(g);
    }
    return p;
}

// The column that each row of a table of n columns picks when every row is one 1 and zeros (the functions of
// a nodal basis at its own nodes, as the corners of an element written at one level of detail are); empty
// for any other table.
std::vector<int> PickedColumns(const std::vector<double>& table, int n) {
    std::vector<int> picks(table.size() / std::size_t(std::max(n, 1)), -1);
    for (std::size_t k = 0; k < picks.size(); k++)
        for (int j = 0; j < n; j++) {
            const double v = table[k * std::size_t(n) + std::size_t(j)];
            if (v == 1.0 && picks[k] < 0)
                picks[k] = j;
            else if (v != 0.0)
                return {};
        }
    if (std::find(picks.begin(), picks.end(), -1) != picks.end()) return {};
    return picks;
}

// Whether the n values are all finite.
bool AllFinite(const double* v, int n) {
    for (int i = 0; i < n; i++)
        if (!std::isfinite(v[i])) return false;
    return true;
}

// The shape functions at the points of a pattern, evaluated once per thread and kept for the elements
// that follow: those of the element map (per geometry and map order) and those of the scalar finite
// elements mapped by value (per element object and geometry). Row k holds the functions at point k. With
// each table, the column each row picks when its rows are one 1 and zeros: a sum of finite values over
// such a row, Σ_j N_j v_j from 0, is then v_picked + 0 (the sums of ±0 terms leave it; a -0 becomes +0).
class PointTables {
public:
    /// The map's functions, or null when the map of this order has another number of nodes than nn
    /// (the transformation then says what is wrong); picks (null: none) as the class comment says.
    const double* Map(Geometry::Type g, int order, int nn, const CellPattern& p, const int** picks) {
        if (map_ == nullptr || map_->geometry != g || map_->order != order || map_->nn != nn) {
            map_ = nullptr;
            for (MapTable& t : maps_)
                if (t.geometry == g && t.order == order && t.nn == nn) map_ = &t;
        }
        if (map_ == nullptr) {
            if (GeometryBasis::NumNodes(g, order) != nn) {
                *picks = nullptr;
                return nullptr;
            }
            MapTable& t = maps_.emplace_back(MapTable{g, order, nn, {}, {}});
            t.table.resize(p.points.size() * std::size_t(nn));
            for (std::size_t k = 0; k < p.points.size(); k++) {
                const double xi[3] = {p.points[k].x, p.points[k].y, p.points[k].z};
                GeometryBasis::Eval(g, order, xi, &t.table[k * std::size_t(nn)], nullptr);
            }
            t.picks = PickedColumns(t.table, nn);
            map_ = &t; // a deque keeps the addresses of its entries
        }
        *picks = map_->picks.empty() ? nullptr : map_->picks.data();
        return map_->table.data();
    }

    /// The element's functions as CalcPhysShape gives them, or null for an element that is not scalar
    /// and mapped by value; picks (null: none) as the class comment says.
    const double* Shapes(const FiniteElement& fe, Geometry::Type g, const CellPattern& p, const int** picks) {
        if (last_ == nullptr || last_->fe != &fe || last_->geometry != g) {
            last_ = nullptr;
            for (ShapeTable& t : shapes_)
                if (t.fe == &fe && t.geometry == g) last_ = &t;
        }
        if (last_ == nullptr) {
            if (fe.GetMapType() != FiniteElement::VALUE ||
                dynamic_cast<const ScalarFiniteElement*>(&fe) == nullptr) {
                *picks = nullptr;
                return nullptr;
            }
            ShapeTable& t = shapes_.emplace_back(ShapeTable{&fe, g, {}, {}});
            const int nd = fe.GetDof();
            t.table.resize(p.points.size() * std::size_t(nd));
            Vector shape(nd);
            for (std::size_t k = 0; k < p.points.size(); k++) {
                fe.CalcShape(p.points[k], shape);
                std::copy(shape.GetData(), shape.GetData() + nd, &t.table[k * std::size_t(nd)]);
            }
            t.picks = PickedColumns(t.table, nd);
            last_ = &t;
        }
        *picks = last_->picks.empty() ? nullptr : last_->picks.data();
        return last_->table.data();
    }

private:
    struct MapTable {
        Geometry::Type geometry;
        int order, nn;
        std::vector<double> table;
        std::vector<int> picks;
    };
    struct ShapeTable {
        const FiniteElement* fe;
        Geometry::Type geometry;
        std::vector<double> table;
        std::vector<int> picks;
    };
    std::deque<MapTable> maps_; // a deque keeps the addresses of its entries
    std::deque<ShapeTable> shapes_;
    const MapTable* map_ = nullptr;
    const ShapeTable* last_ = nullptr;
};

// What a thread needs to evaluate fields on elements: the element's map (set up once per element, where
// something needs it), work vectors and the shape tables.
struct ElementWork {
    IsoparametricTransformation T;
    int mapped = -1; // the element T is set up for
    Vector x, v, shape;
    Array<int> vdofs;
    DofTransformation doftrans;
    std::vector<Vector> local; // per field
    PointTables tables;

    IsoparametricTransformation& Map(const Mesh& mesh, int e) {
        if (mapped != e) mesh.GetElementTransformation(e, &T);
        mapped = e;
        return T;
    }
};

std::string LastComponent(const std::string& name) {
    std::string s = name;
    while (!s.empty() && s.back() == '/')
        s.pop_back();
    const auto slash = s.find_last_of('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

// Writes a file through body(stream) into path + ".tmp" and renames it over path, so that a failed
// write (a full disk, a path in the way) never leaves a truncated file or destroys an earlier one.
template <class Body>
void WriteReplacing(const std::string& path, Body body) {
    const std::string tmp = path + ".tmp";
    std::error_code ec;
    std::ofstream os(tmp, std::ios::binary | std::ios::trunc);
    bool ok = bool(os);
    if (ok) {
        try {
            body(os);
        } catch (...) {
            // A write that failed half-way (a full disk, a size limit) is reported as the file's failure.
            const bool refused = !os;
            os.close();
            std::filesystem::remove(tmp, ec);
            if (refused) FEM_ABORT("cannot write '" << path << "'");
            throw;
        }
        os.flush();
        ok = bool(os);
        os.close();
        ok = ok && !os.fail();
    }
    if (ok) {
        std::filesystem::rename(tmp, path, ec);
        ok = !ec;
    }
    if (!ok) {
        std::filesystem::remove(tmp, ec);
        FEM_ABORT("cannot write '" << path << "'");
    }
}

// Components a field writes: the physical vector (sdim) of vector elements, vdim of scalar ones.
bool IsVectorElement(const GridFunction& gf, const Mesh& mesh) {
    return gf.FESpace()->FEColl()->GetRangeType(mesh.Dimension()) == FiniteElement::VECTOR;
}

int FieldComponents(const std::string& name, const GridFunction& gf, const Mesh& mesh) {
    const int vdim = gf.FESpace()->GetVDim();
    if (!IsVectorElement(gf, mesh)) return vdim;
    FEM_VERIFY(vdim == 1,
               "field '" << name << "': vector elements with vdim " << vdim << " cannot be written");
    return mesh.SpaceDimension();
}

constexpr const char* kFileVersion = "1.0";

} // namespace

// ---------------------------------------------------------------------------------------------
// ParaViewDataCollection
// ---------------------------------------------------------------------------------------------

std::array<std::uint64_t, 2> ElementStamp(const Mesh& mesh) {
    return *SurveyElements(mesh, true).stamp;
}

void WriteFileReplacing(const std::string& path, std::string_view text) {
    WriteReplacing(path, [text](std::ostream& os) { os.write(text.data(), std::streamsize(text.size())); });
}

bool VTUArrayCache::Has(const std::string& name, VTKFormat format, int level, std::size_t bytes) const {
    const auto found = entries_.find(name);
    return found != entries_.end() && found->second.format == format && found->second.level == level &&
           found->second.bytes == bytes;
}

const VTUArrayCache::Text* VTUArrayCache::Find(const std::string& name, VTKFormat format, int level,
                                               std::size_t bytes,
                                               const std::array<std::uint64_t, 2>& fingerprint) {
    const auto found = entries_.find(name);
    if (found == entries_.end()) return nullptr;
    const Entry& e = found->second;
    if (e.format != format || e.level != level || e.bytes != bytes || e.fingerprint != fingerprint)
        return nullptr;
    ++hits_;
    return &e.text;
}

const VTUArrayCache::Text& VTUArrayCache::Store(const std::string& name, VTKFormat format, int level,
                                                std::size_t bytes,
                                                const std::array<std::uint64_t, 2>& fingerprint, Text text) {
    mesh_.reset();
    Entry& e = entries_[name];
    e = Entry{format, level, bytes, fingerprint, std::move(text)};
    return e.text;
}

void VTUArrayCache::KeepMesh(const std::array<std::uint64_t, 2>& stamp, VTKFormat format, int level,
                             int geometry) {
    mesh_ = MeshStamp{stamp, format, level, geometry};
}

std::optional<int> VTUArrayCache::HeldGeometry(VTKFormat format, int level) const {
    if (!mesh_ || mesh_->format != format || mesh_->level != level || mesh_->geometry < 0)
        return std::nullopt;
    return mesh_->geometry;
}

bool VTUArrayCache::HoldsMesh(const std::array<std::uint64_t, 2>& stamp, VTKFormat format, int level) const {
    return mesh_ && mesh_->stamp == stamp && mesh_->format == format && mesh_->level == level;
}

const VTUArrayCache::Text* VTUArrayCache::Kept(const std::string& name, VTKFormat format, int level) {
    const auto found = entries_.find(name);
    if (!mesh_ || found == entries_.end() || found->second.format != format || found->second.level != level)
        return nullptr;
    ++hits_;
    return &found->second.text;
}

std::vector<double*> VTUArrayCache::ValueBuffers(const std::vector<std::size_t>& sizes) {
    values_.resize(sizes.size());
    std::vector<double*> buffers;
    for (std::size_t i = 0; i < sizes.size(); i++) {
        auto& [buffer, size] = values_[i];
        // Kept while it fits without holding more than twice what is asked.
        if (!buffer || size < sizes[i] || size / 2 > sizes[i]) {
            buffer.reset(); // before the new one is allocated
            buffer = std::make_unique_for_overwrite<double[]>(sizes[i]);
            AdviseHugePages(buffer.get(), sizes[i] * sizeof(double));
            size = sizes[i];
        }
        buffers.push_back(buffer.get());
    }
    return buffers;
}

void* VTUScratch::Buffer(std::size_t slot, std::size_t bytes) {
    if (buffers_.size() <= slot) buffers_.resize(slot + 1);
    auto& [memory, size] = buffers_[slot];
    if (!memory || size < bytes) {
        memory.reset(); // before the larger one is allocated
        const std::size_t words = (bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
        memory = std::make_unique_for_overwrite<std::max_align_t[]>(words);
        AdviseHugePages(memory.get(), bytes);
        size = words * sizeof(std::max_align_t);
    }
    return memory.get();
}

std::size_t VTUScratch::Bytes() const {
    std::size_t total = 0;
    for (const auto& [memory, size] : buffers_)
        total += size;
    return total;
}

std::size_t VTUArrayCache::KeptBytes() const {
    std::size_t total = 0;
    for (const auto& [name, e] : entries_)
        for (const std::string& piece : e.text)
            total += piece.size();
    return total;
}

ParaViewDataCollection::ParaViewDataCollection(const std::string& collection_name, Mesh* mesh)
    : DataCollection(collection_name, mesh) {}

void ParaViewDataCollection::SetDataFormat(VTKFormat fmt) {
    const int f = int(fmt);
    FEM_VERIFY(f >= 0 && f <= 2, "VTK data format " << f << " is not one of ASCII 0, BINARY 1, BINARY32 2");
    format_ = fmt;
}

void ParaViewDataCollection::SetCompressionLevel(int level) {
    FEM_VERIFY(level >= 0 && level <= 9, "compression level " << level << " is outside 0..9");
    compression_level_ = level;
}

void ParaViewDataCollection::SetCompression(bool compress) {
    if (!compress)
        compression_level_ = 0;
    else if (compression_level_ == 0)
        compression_level_ = 1;
}

void ParaViewDataCollection::SetLevelsOfDetail(int levels_of_detail) {
    FEM_VERIFY(levels_of_detail >= 1, "levels of detail must be at least 1, not " << levels_of_detail);
    levels_of_detail_ = levels_of_detail;
}

std::string ParaViewDataCollection::GetCycleDirectory() const {
    char dir[32];
    std::snprintf(dir, sizeof(dir), "Cycle%06d", cycle_);
    return GetCollectionPath() + "/" + dir;
}

std::string ParaViewDataCollection::GetPVDPath() const {
    return GetCollectionPath() + "/" + LastComponent(name_) + ".pvd";
}

void ParaViewDataCollection::Save() {
    SaveChecked(nullptr);
}

bool ParaViewDataCollection::SaveIfAllElements(int attribute, unsigned geometries) {
    const ElementCheck check{attribute, geometries};
    return SaveChecked(&check);
}

bool ParaViewDataCollection::SaveChecked(const ElementCheck* check) {
    FEM_VERIFY(!LastComponent(name_).empty(),
               "the collection name '" << name_ << "' has no last path component to name its .pvd file");
    FEM_VERIFY(mesh_ != nullptr, "collection '" << name_ << "' has no mesh to save");
    for (const auto& [name, gf] : fields_) {
        const FiniteElementSpace* fes = gf->FESpace();
        FEM_VERIFY(fes != nullptr, "field '" << name << "' of collection '" << name_ << "' has no space");
        FEM_VERIFY(fes->GetMesh() == mesh_, "field '" << name << "' of collection '" << name_
                                                      << "' lives on another mesh than the collection's");
        FEM_VERIFY(gf->Size() == fes->GetVSize(), "field '" << name << "' has " << gf->Size()
                                                            << " values, its space expects "
                                                            << fes->GetVSize());
        FieldComponents(name, *gf, *mesh_);
    }
    if (elements_) {
        const int ne = mesh_->GetNE();
        for (std::size_t i = 0; i < elements_->size(); i++)
            FEM_VERIFY((*elements_)[i] >= 0 && (*elements_)[i] < ne,
                       "collection '" << name_ << "': entry " << i << " of its element list, "
                                      << (*elements_)[i] << ", is not an element of its mesh of " << ne
                                      << " elements");
    }
    const std::string dir = GetCycleDirectory();
    std::error_code ec;
    const bool made = std::filesystem::create_directories(dir, ec);
    if (ec) FEM_ABORT("cannot create the directory '" << dir << "': " << ec.message());

    if (!WriteVTU(dir + "/proc000000.vtu", check)) {
        if (made) std::filesystem::remove(dir, ec); // only while empty
        return false;
    }
    StageClock clock;
    WritePVTU(dir + "/data.pvtu");

    auto it = std::find_if(saved_.begin(), saved_.end(), [&](const auto& s) { return s.first == cycle_; });
    if (it != saved_.end())
        it->second = time_;
    else
        saved_.emplace_back(cycle_, time_);
    // The series file is a convenience: a failure to write it must not lose the cycle just written.
    try {
        WritePVD();
    } catch (const ErrorException&) {
    }
    clock.Mark("vtu: pvtu and pvd");
    return true;
}

bool ParaViewDataCollection::WriteVTU(const std::string& path, const ElementCheck* check) const {
    StageClock clock;
    const Mesh& mesh = *mesh_;
    const int L = levels_of_detail_;

    std::map<int, CellPattern> patterns;
    auto pattern = [&](Geometry::Type g) -> const CellPattern& {
        auto found = patterns.find(int(g));
        if (found == patterns.end()) found = patterns.emplace(int(g), MakePattern(g, L, high_order_)).first;
        return found->second;
    };

    const int level = format_ == VTKFormat::ASCII ? 0 : compression_level_;
    const bool caching = array_cache_ && level > 0;
    // The elements written: the listed ones in their order, or all of the mesh's. Element i of the file is
    // mesh element elementOf(i).
    const std::vector<int>* const listed = elements_.get();
    const int ne = listed != nullptr ? int(listed->size()) : mesh.GetNE();
    const auto elementOf = [listed](int i) { return listed != nullptr ? (*listed)[std::size_t(i)] : i; };
    std::vector<int> ncomp;
    std::vector<char> vectorElements;
    for (const auto& [name, gf] : fields_) {
        ncomp.push_back(FieldComponents(name, *gf, mesh));
        vectorElements.push_back(IsVectorElement(*gf, mesh));
    }

    // The fields' values at the points of element e (of geometry g and pattern p), from point `base` on,
    // with a thread's state: a field of vector elements through GetVectorValue point by point, one of scalar
    // elements mapped by value from its element's values and the shape functions tabulated once per
    // geometry and finite element (the numbers of GridFunction::GetValue point by point).
    const auto writeValues = [&](ElementWork& w, int e, Geometry::Type g, const CellPattern& p,
                                 std::size_t base, const std::vector<double*>& values) {
        const std::size_t np = p.points.size();
        for (std::size_t f = 0; f < fields_.size(); f++) {
            const GridFunction& gf = *fields_[f].second;
            const int nf = ncomp[f];
            double* out = values[f];
            if (vectorElements[f]) {
                for (std::size_t k = 0; k < np; k++) {
                    w.Map(mesh, e).SetIntPoint(&p.points[k]);
                    gf.GetVectorValue(w.T, p.points[k], w.v);
                    FEM_VERIFY(w.v.Size() == nf, "field '" << fields_[f].first << "' gave " << w.v.Size()
                                                           << " components at a point, expected " << nf);
                    for (int c = 0; c < nf; c++)
                        out[nf * (base + k) + c] = w.v(c);
                }
                continue;
            }
            // GetElementDofValues, with this thread's lists.
            Vector& local = w.local[f];
            gf.FESpace()->GetElementVDofs(e, w.vdofs, w.doftrans);
            gf.GetSubVector(w.vdofs, local);
            w.doftrans.InvTransformPrimal(local);
            const FiniteElement& fe = *gf.FESpace()->GetFE(e);
            const int nd = fe.GetDof();
            FEM_VERIFY(local.Size() == nd * nf, "field '" << fields_[f].first << "' has " << local.Size()
                                                          << " values on element " << e << ", expected "
                                                          << nd * nf);
            const int* picks = nullptr;
            const double* table = w.tables.Shapes(fe, g, p, &picks);
            if (picks != nullptr && AllFinite(local.GetData(), nd * nf)) {
                for (std::size_t k = 0; k < np; k++)
                    for (int c = 0; c < nf; c++)
                        out[nf * (base + k) + c] = local(picks[k] + nd * c) + 0.0;
                continue;
            }
            for (std::size_t k = 0; k < np; k++) {
                const double* N = table;
                if (table != nullptr) {
                    N += k * std::size_t(nd);
                } else {
                    w.Map(mesh, e).SetIntPoint(&p.points[k]);
                    fe.CalcPhysShape(w.T, w.shape);
                    N = w.shape.GetData();
                }
                for (int c = 0; c < nf; c++) {
                    double sum = 0.0;
                    for (int j = 0; j < nd; j++)
                        sum += N[j] * local(j + nd * c);
                    out[nf * (base + k) + c] = sum;
                }
            }
        }
    };

    // A later save of a mesh of one geometry whose arrays the cache holds: the fields' values are written in
    // the pass that finds the mesh's stamp, as if the mesh were the one held. They stand when it is (the
    // same stamp); else the elements are read again below.
    const std::optional<int> heldGeometry =
        caching ? array_cache_->HeldGeometry(format_, level) : std::nullopt;
    std::optional<CellPattern> early;
    std::vector<double*> values;
    std::unique_ptr<ElementWork[]> works;
    if (heldGeometry) {
        early = MakePattern(Geometry::Type(*heldGeometry), L, high_order_);
        std::vector<std::size_t> sizes;
        for (std::size_t f = 0; f < fields_.size(); f++)
            sizes.push_back(std::size_t(ncomp[f]) * std::size_t(ne) * early->points.size());
        values = array_cache_->ValueBuffers(sizes);
        const int threads = std::max(1, omp_get_max_threads());
        works = std::make_unique<ElementWork[]>(std::size_t(threads));
        for (int t = 0; t < threads; t++)
            works[std::size_t(t)].local.resize(fields_.size());
    }

    // The elements of each geometry (and the mesh's stamp when a cache keeps the mesh arrays), in one pass;
    // the elements are checked in the same pass. A cache that holds no mesh at these settings cannot make the
    // arrays kept whatever the stamp: it is then found in the pass that makes them, from the nodes that pass
    // reads anyway.
    const bool laterStamp = caching && !array_cache_->HoldsAMesh(format_, level);
    std::atomic<bool> failed{false};
    const ElementSurvey survey =
        SurveyElements(mesh, listed, caching && !laterStamp, [&](int i, int e, Geometry::Type g) {
            if (check != nullptr && mesh.GetAttribute(e) != check->attribute)
                failed.store(true, std::memory_order_relaxed);
            if (!early || int(g) != *heldGeometry) return;
            writeValues(works[std::size_t(omp_get_thread_num())], e, g, *early,
                        std::size_t(i) * early->points.size(), values);
        });
    works.reset();
    clock.Mark("vtu: elements and mesh stamp");
    if (check != nullptr) {
        unsigned present = 0;
        for (const auto& counts : survey.counts)
            for (int g = 0; g < Geometry::NumGeom; g++)
                if (counts[std::size_t(g)] > 0) present |= 1u << g;
        if (failed.load() || present != check->geometries) return false;
    }
    // The mesh arrays are those of the elements at the output resolution.
    const auto stampOf = [&](const Hash128& elements) {
        const std::uint64_t words[] = {std::uint64_t(L), std::uint64_t(high_order_), elements[0],
                                       elements[1]};
        return Fingerprint(words, sizeof(words));
    };
    std::optional<Hash128> stamp;
    if (survey.stamp) stamp = stampOf(*survey.stamp);
    const bool meshKept = stamp && array_cache_->HoldsMesh(*stamp, format_, level);
    const bool valuesDone = early && meshKept;

    // Sizes, and a guard on the Int32 connectivity.
    std::array<std::int64_t, Geometry::NumGeom> perGeometry{};
    for (const auto& counts : survey.counts)
        for (int g = 0; g < Geometry::NumGeom; g++)
            perGeometry[std::size_t(g)] += counts[std::size_t(g)];
    std::size_t npoints = 0, ncells = 0, nconn = 0;
    for (int g = 0; g < Geometry::NumGeom; g++) {
        const std::size_t count = std::size_t(perGeometry[std::size_t(g)]);
        if (count == 0) continue;
        const CellPattern& p = pattern(Geometry::Type(g));
        npoints += count * p.points.size();
        ncells += count * (p.cells.size() / p.nverts);
        nconn += count * p.cells.size();
    }
    constexpr std::size_t kMaxInt = std::numeric_limits<std::int32_t>::max();
    FEM_VERIFY(npoints <= kMaxInt && nconn <= kMaxInt,
               "the output of '" << path << "' has " << npoints << " points and " << nconn
                                 << " connectivity entries; at most " << kMaxInt << " are possible");

    // Where each element's points, cells and connectivity start: a multiple of the element number when
    // all elements share one geometry, else running sums (each chunk's from the counts of the chunks
    // before it, on the threads).
    const bool uniform = patterns.size() <= 1;
    std::vector<std::int64_t> pointStart, cellStart, connStart;
    if (!uniform) {
        pointStart.resize(std::size_t(ne) + 1, 0);
        cellStart.resize(std::size_t(ne) + 1, 0);
        connStart.resize(std::size_t(ne) + 1, 0);
        const int nchunks = int(survey.counts.size());
        std::vector<std::array<std::int64_t, 3>> chunkStart(std::size_t(nchunks) + 1, {0, 0, 0});
        for (int c = 0; c < nchunks; c++) {
            chunkStart[std::size_t(c) + 1] = chunkStart[std::size_t(c)];
            for (const auto& [g, p] : patterns) {
                const std::int64_t count = survey.counts[std::size_t(c)][std::size_t(g)];
                chunkStart[std::size_t(c) + 1][0] += count * std::int64_t(p.points.size());
                chunkStart[std::size_t(c) + 1][1] += count * std::int64_t(p.cells.size() / p.nverts);
                chunkStart[std::size_t(c) + 1][2] += count * std::int64_t(p.cells.size());
            }
        }
#pragma omp parallel for schedule(dynamic, 4) num_threads(TeamFor(std::size_t(nchunks), 4))
        for (int c = 0; c < nchunks; c++) {
            const int first = c * ElementSurvey::kChunk, last = std::min(ne, first + ElementSurvey::kChunk);
            std::int64_t point = chunkStart[std::size_t(c)][0], cell = chunkStart[std::size_t(c)][1],
                         conn = chunkStart[std::size_t(c)][2];
            for (int e = first; e < last; e++) {
                pointStart[std::size_t(e)] = point;
                cellStart[std::size_t(e)] = cell;
                connStart[std::size_t(e)] = conn;
                const CellPattern& p = patterns.at(int(mesh.GetElementGeometry(elementOf(e))));
                point += std::int64_t(p.points.size());
                cell += std::int64_t(p.cells.size() / p.nverts);
                conn += std::int64_t(p.cells.size());
            }
        }
        pointStart[std::size_t(ne)] = chunkStart.back()[0];
        cellStart[std::size_t(ne)] = chunkStart.back()[1];
        connStart[std::size_t(ne)] = chunkStart.back()[2];
    }
    clock.Mark("vtu: sizes");

    // Left uninitialised here: every entry is written below, each page first by the thread that fills it (or
    // already mapped by an earlier write that shares the scratch memory).
    std::vector<std::unique_ptr<std::max_align_t[]>> ownArrays;
    std::size_t slot = 0;
    const auto arrayOf = [&](auto type, std::size_t n) {
        const std::size_t bytes = (meshKept ? 0 : n) * sizeof(type);
        void* memory = nullptr;
        if (scratch_) {
            memory = scratch_->Buffer(slot++, bytes);
        } else {
            memory = ownArrays
                         .emplace_back(std::make_unique_for_overwrite<std::max_align_t[]>(
                             (bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t)))
                         .get();
            AdviseHugePages(memory, bytes);
        }
        return static_cast<decltype(type)*>(memory);
    };
    const auto points = arrayOf(double(), 3 * npoints);
    // The fields' values go into the cache's buffers of the last save when there is a cache: a later save
    // of the same size writes into memory that is already mapped.
    std::vector<std::size_t> valueSizes;
    for (std::size_t f = 0; f < fields_.size(); f++)
        valueSizes.push_back(std::size_t(ncomp[f]) * npoints);
    std::vector<std::unique_ptr<double[]>> ownValues;
    if (!valuesDone && array_cache_) {
        values = array_cache_->ValueBuffers(valueSizes);
    } else if (!valuesDone) {
        values.clear();
        for (const std::size_t n : valueSizes) {
            values.push_back(ownValues.emplace_back(std::make_unique_for_overwrite<double[]>(n)).get());
            AdviseHugePages(values.back(), n * sizeof(double));
        }
    }
    const auto connectivity = arrayOf(std::int32_t(), nconn);
    const auto offsets = arrayOf(std::int32_t(), ncells);
    const auto attribute = arrayOf(std::int32_t(), ncells);
    const auto types = arrayOf(std::uint8_t(), ncells);

    // The elements on the OpenMP threads, each writing its own points, values and cells. A point is
    // the map's sum Σ_k x_k N_k, as the transformation's Transform sums it; a field of scalar elements
    // mapped by value takes its element's values once and the sums of GridFunction::GetValue. The shape
    // functions at the pattern's points are tabulated once per geometry and map order (and per finite
    // element), so the numbers are those of evaluating point by point.
    std::exception_ptr error;
    const int work = meshKept && valuesDone ? 0 : ne; // nothing left of an unchanged mesh
    // The stamp's words, when this pass finds them (a hash per chunk of the survey's size, in chunk order).
    std::vector<std::uint64_t> stampWords = laterStamp ? StampWords(mesh, ne) : std::vector<std::uint64_t>{};
    constexpr int kChunk = ElementSurvey::kChunk;
    const int nchunks = (work + kChunk - 1) / kChunk;
#pragma omp parallel if (work > 2048)
    {
        ElementWork w;
        w.local.resize(fields_.size());
#pragma omp for schedule(dynamic, 1)
        for (int chunk = 0; chunk < nchunks; chunk++) {
            std::uint64_t chunkHash = kChunkSeed;
            for (int i = chunk * kChunk, end = std::min(work, (chunk + 1) * kChunk); i < end; i++) {
                try {
                    const int e = elementOf(i);
                    const Geometry::Type g = mesh.GetElementGeometry(e);
                    const CellPattern& p = patterns.at(int(g));
                    const std::size_t np = p.points.size(), nc = p.cells.size() / p.nverts;
                    const std::size_t base = uniform ? std::size_t(i) * np : std::size_t(pointStart[i]);
                    const std::size_t cell = uniform ? std::size_t(i) * nc : std::size_t(cellStart[i]);
                    const std::size_t conn =
                        uniform ? std::size_t(i) * p.cells.size() : std::size_t(connStart[i]);
                    // The element's map is set up where something needs it: the points, a vector field, a
                    // field without tabulated shape functions.
                    const DenseMatrix* P = meshKept ? nullptr : &w.Map(mesh, e).GetPointMat();
                    // The transformation's point matrix holds the element's nodes (GetElementNodes).
                    if (laterStamp) chunkHash = StampMix(chunkHash, ElementHash(*mesh.GetElement(e), g, *P));
                    const int sd = P ? std::min(P->Height(), 3) : 0, nn = P ? P->Width() : 0;
                    const int* picks = nullptr;
                    const double* mapTable =
                        P ? w.tables.Map(g, w.T.GetGeometryOrder(), nn, p, &picks) : nullptr;
                    if (picks != nullptr && !AllFinite(P->GetData(), P->Height() * nn)) picks = nullptr;
                    for (std::size_t k = 0; k < np && P != nullptr; k++) {
                        const std::size_t n = base + k;
                        double* point = &points[3 * n];
                        if (picks != nullptr) {
                            for (int c = 0; c < sd; c++)
                                point[c] = (*P)(c, picks[k]) + 0.0;
                        } else if (mapTable != nullptr) {
                            const double* N = mapTable + k * std::size_t(nn);
                            for (int c = 0; c < sd; c++) {
                                double sum = 0.0;
                                for (int j = 0; j < nn; j++)
                                    sum += (*P)(c, j) * N[j];
                                point[c] = sum;
                            }
                        } else {
                            w.T.Transform(p.points[k], w.x); // throws what the map's evaluation finds wrong
                            for (int c = 0; c < sd; c++)
                                point[c] = w.x(c);
                        }
                        for (int c = sd; c < 3; c++)
                            point[c] = 0.0;
                    }
                    if (!valuesDone) writeValues(w, e, g, p, base, values);
                    if (meshKept) continue;
                    const std::int32_t attr = mesh.GetAttribute(e);
                    for (std::size_t c = 0; c < nc; c++) {
                        for (int j = 0; j < p.nverts; j++)
                            connectivity[conn + c * p.nverts + j] =
                                std::int32_t(base + p.cells[c * p.nverts + j]);
                        offsets[cell + c] = std::int32_t(conn + (c + 1) * p.nverts);
                        types[cell + c] = std::uint8_t(p.type);
                        attribute[cell + c] = attr;
                    }
                } catch (...) {
#pragma omp critical(fem_write_vtu_error)
                    if (!error) error = std::current_exception();
                }
            }
            if (laterStamp) stampWords[kStampHead + std::size_t(chunk)] = chunkHash;
        }
    }
    if (error) std::rethrow_exception(error);
    if (laterStamp)
        stamp = stampOf(Fingerprint(stampWords.data(), stampWords.size() * sizeof(std::uint64_t)));
    clock.Mark("vtu: points, values and cells");

    WriteReplacing(path, [&](std::ostream& os) {
        // The blocks of evenly stepped words (connectivity, offsets, types and attributes of cells of one
        // geometry) are compressed once for this file, or once for the writes that share the scratch.
        ZlibBlockMemo ownBlocks;
        ArrayWriter w(os, format_, level, array_cache_.get(), scratch_ ? scratch_->Blocks() : ownBlocks);
        std::ostringstream head;
        head << "<?xml version=\"1.0\"?>\n"
             << "<VTKFile type=\"UnstructuredGrid\" version=\"" << kFileVersion
             << "\" byte_order=\"LittleEndian\" header_type=\"UInt32\"";
        if (level > 0) head << " compressor=\"vtkZLibDataCompressor\"";
        head << ">\n  <UnstructuredGrid>\n"
             << "    <Piece NumberOfPoints=\"" << npoints << "\" NumberOfCells=\"" << ncells << "\">\n";
        w.Text(head.str());
        w.Text("      <PointData>\n");
        for (std::size_t f = 0; f < fields_.size(); f++)
            w.Reals(fields_[f].first, ncomp[f], {values[f], valueSizes[f]});
        w.Text("      </PointData>\n      <CellData Scalars=\"attribute\">\n");
        w.MeshArrays(true);
        if (meshKept) {
            w.Kept("Int32", "attribute", 1);
            w.Text("      </CellData>\n      <Points>\n");
            w.Kept(w.RealType(), "Points", 3);
            w.Text("      </Points>\n      <Cells>\n");
            w.Kept("Int32", "connectivity", 1);
            w.Kept("Int32", "offsets", 1);
            w.Kept("UInt8", "types", 1);
        } else {
            w.Int32("attribute", {attribute, ncells});
            w.Text("      </CellData>\n      <Points>\n");
            w.Reals("Points", 3, {points, 3 * npoints});
            w.Text("      </Points>\n      <Cells>\n");
            w.Int32("connectivity", {connectivity, nconn});
            w.Int32("offsets", {offsets, ncells});
            w.UInt8("types", {types, ncells});
        }
        w.Text("      </Cells>\n    </Piece>\n  </UnstructuredGrid>\n</VTKFile>\n");
        w.Finish();
        // The cache now holds every mesh array of this mesh (of one geometry, or several).
        if (stamp && !meshKept)
            array_cache_->KeepMesh(*stamp, format_, level,
                                   uniform && !patterns.empty() ? patterns.begin()->first : -1);
        clock.Restart();
    });
    clock.Mark("vtu: close and rename");
    return true;
}

void ParaViewDataCollection::WritePVTU(const std::string& path) const {
    const char* real = format_ == VTKFormat::BINARY32 ? "Float32" : "Float64";
    WriteReplacing(path, [&](std::ostream& os) {
        os << "<?xml version=\"1.0\"?>\n"
           << "<VTKFile type=\"PUnstructuredGrid\" version=\"" << kFileVersion
           << "\" byte_order=\"LittleEndian\" header_type=\"UInt32\">\n"
           << "  <PUnstructuredGrid GhostLevel=\"0\">\n    <PPointData>\n";
        for (const auto& [name, gf] : fields_)
            os << "      <PDataArray type=\"" << real << "\" Name=\"" << XmlEscape(name)
               << "\" NumberOfComponents=\"" << FieldComponents(name, *gf, *mesh_) << "\"/>\n";
        os << "    </PPointData>\n    <PCellData Scalars=\"attribute\">\n"
           << "      <PDataArray type=\"Int32\" Name=\"attribute\" NumberOfComponents=\"1\"/>\n"
           << "    </PCellData>\n    <PPoints>\n"
           << "      <PDataArray type=\"" << real << "\" Name=\"Points\" NumberOfComponents=\"3\"/>\n"
           << "    </PPoints>\n    <Piece Source=\"proc000000.vtu\"/>\n"
           << "  </PUnstructuredGrid>\n</VTKFile>\n";
    });
}

void ParaViewDataCollection::WritePVD() const {
    WriteReplacing(GetPVDPath(), [&](std::ostream& os) {
        os << "<?xml version=\"1.0\"?>\n"
           << "<VTKFile type=\"Collection\" version=\"" << kFileVersion
           << "\" byte_order=\"LittleEndian\" header_type=\"UInt32\">\n  <Collection>\n";
        for (const auto& [cycle, time] : saved_) {
            char dir[32];
            std::snprintf(dir, sizeof(dir), "Cycle%06d", cycle);
            os << "    <DataSet timestep=\"" << Number(time) << "\" group=\"\" part=\"0\" file=\"" << dir
               << "/data.pvtu\"/>\n";
        }
        os << "  </Collection>\n</VTKFile>\n";
    });
}

} // namespace fem
