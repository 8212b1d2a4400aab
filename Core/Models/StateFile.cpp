/*
 * Turns model snapshots into the bytes of a part file and back, and refuses input that does not
 * match what the document recorded. On loading, readBytes fetches a file under a size limit,
 * decode checks it and rebuilds its snapshots, and join merges the decoded parts in order.
 * StateWriter and StateReader handle the primitive values and must stay mirror images: each field
 * is read in the order and width in which encode wrote it. Failures while loading are raised as
 * exceptions, so no partial result is returned.
 */
#include "Core/Models/StateFile.hpp"

#include "Core/Common/ApplicationException.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string_view>

// Numbers and arrays of doubles are copied as raw memory with no byte swapping, so the machine's
// order is the file's order.
static_assert(std::endian::native == std::endian::little, "state files are written little-endian");

namespace ostrel::state {

namespace {

constexpr std::string_view magic = "OSTREL-STATE\n";
// 13 bytes of magic text and 28 bytes of numbers make 41. This sum must follow any change to the
// header fields in encode and decode, as decode uses it to find the start of the payload.
constexpr std::size_t headerBytes = magic.size() + 4 + 4 + 4 + 8 + 8;

class StateWriter {
public:
    // The type T alone sets how many bytes are written, which is why callers cast to a fixed-width
    // type first. memcpy gives access to the bytes whatever the type's alignment.
    template <class T>
    void put(T value) {
        char bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        out.append(bytes, sizeof(T));
    }
    // The length goes first so that the reader knows where the text ends: "ab" takes 6 bytes, four
    // for the length 2 and two for the letters.
    void text(std::string_view value) {
        put(static_cast<std::uint32_t>(value.size()));
        out.append(value);
    }
    // The raw bits are stored, without passing through decimal text, so each value comes back
    // exactly. An empty list is just its 8-byte count.
    void doubles(std::vector<double> const& values) {
        put(static_cast<std::uint64_t>(values.size()));
        if (!values.empty())
            out.append(reinterpret_cast<char const*>(values.data()), values.size() * sizeof(double));
    }
    std::string out;
};

// A cursor over bytes it does not own: both the bytes and the path must outlive the reader. The
// position never passes the end, because each read checks the remaining length before it advances;
// the subtractions from the size depend on that. The `what` arguments name the field for the error
// message.
class StateReader {
public:
    StateReader(std::string_view bytes, std::filesystem::path const& path) : bytes(bytes), path(path) {}

    template <class T>
    T get(char const* what) {
        need(sizeof(T), what);
        T value;
        std::memcpy(&value, bytes.data() + at, sizeof(T));
        at += sizeof(T);
        return value;
    }
    std::string text(char const* what) {
        auto const length = get<std::uint32_t>(what);
        need(length, what);
        std::string value(bytes.substr(at, length));
        at += length;
        return value;
    }
    std::vector<double> doubles(char const* what) {
        auto const count = get<std::uint64_t>(what);
        // Checked by division because count * sizeof(double) could wrap round: a count of 2^61
        // would give 0 bytes and pass. With 20 bytes left, 20 / 8 allows two values and a count of
        // 3 is refused. The check also comes before the allocation, so a corrupt count cannot
        // request a huge vector.
        if (count > (bytes.size() - at) / sizeof(double)) truncated(what);
        std::vector<double> values(count);
        // An empty list has no storage to copy into.
        if (count > 0) std::memcpy(values.data(), bytes.data() + at, count * sizeof(double));
        at += count * sizeof(double);
        return values;
    }
    bool atEnd() const { return at == bytes.size(); }
    std::size_t remaining() const { return bytes.size() - at; }
    [[noreturn]] void truncated(char const* what) const {
        throw ApplicationException(
            "Unable to load the saved state: {} ends inside {} (byte {} of {}); the file "
            "is truncated or corrupt",
            path.string(), what, at, bytes.size());
    }

private:
    void need(std::size_t count, char const* what) const {
        // Compares with what is left instead of testing at + count, which could overflow for a
        // large count.
        if (count > bytes.size() - at) truncated(what);
    }
    std::string_view bytes;
    std::filesystem::path const& path;
    std::size_t at = 0;
};

} // namespace

std::uint64_t checksum(std::string_view bytes) {
    std::uint64_t hash = 14695981039346656037ULL;
    // The byte must be unsigned: a negative char would be sign-extended and change the upper bits
    // of the hash too. FNV-1a takes the XOR before the multiplication, and the product wraps
    // modulo 2^64 by design. Changing any of this would make existing files fail their check.
    for (unsigned char const c : bytes) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return hash;
}

std::string encode(std::vector<StateSnapshot> const& snapshots, std::uint32_t part, std::uint32_t parts) {
    // The payload is built first because the header in front of it needs its size and checksum.
    // With no snapshots the payload is only the 4-byte model count, and the file has 41 + 4 = 45
    // bytes.
    StateWriter payload;
    payload.put(static_cast<std::uint32_t>(snapshots.size()));
    for (auto const& snapshot : snapshots) {
        payload.text(snapshot.model);
        payload.put(static_cast<std::uint8_t>(snapshot.solved ? 1 : 0));
        payload.put(static_cast<std::uint32_t>(snapshot.entries.size()));
        for (auto const& entry : snapshot.entries) {
            payload.text(entry.name);
            payload.put(static_cast<std::uint8_t>(entry.resizable ? 1 : 0));
            payload.doubles(entry.values);
        }
    }
    StateWriter file;
    file.out.append(magic);
    file.put(formatVersion);
    file.put(part);
    file.put(parts);
    file.put(static_cast<std::uint64_t>(payload.out.size()));
    file.put(checksum(payload.out));
    file.out += payload.out;
    return file.out;
}

std::vector<StateSnapshot> decode(std::string const& bytes, std::filesystem::path const& path,
                                  PartFile const& expected, std::uint32_t part, std::uint32_t parts) {
    // Throws on each call, so every check below can rely on the ones before it having passed.
    auto const refuse = [&path](std::string const& what) {
        throw ApplicationException("Unable to load the saved state: {} {}", path.string(), what);
    };
    if (bytes.size() != expected.bytes)
        refuse(fmt::format("holds {} bytes where the document names {}; the file is truncated or was "
                           "replaced",
                           bytes.size(), expected.bytes));
    // The length test must come first: it guarantees that the header can be cut out and read in
    // full below.
    if (bytes.size() < headerBytes || std::string_view(bytes).substr(0, magic.size()) != magic)
        refuse("is not a state file of this program");
    StateReader header(std::string_view(bytes).substr(magic.size(), headerBytes - magic.size()), path);
    auto const version = header.get<std::uint32_t>("the format version");
    // Tested before the remaining fields, since their layout is only known for this version.
    if (version != formatVersion)
        refuse(fmt::format("has format version {}; this version reads format {}", version, formatVersion));
    auto const filePart = header.get<std::uint32_t>("the part index");
    auto const fileParts = header.get<std::uint32_t>("the part count");
    if (filePart != part || fileParts != parts)
        refuse(fmt::format("is part {} of {}, where part {} of {} is expected", filePart, fileParts, part,
                           parts));
    auto const size = header.get<std::uint64_t>("the payload size");
    auto const sum = header.get<std::uint64_t>("the checksum");
    std::string_view const payload = std::string_view(bytes).substr(headerBytes);
    if (size != payload.size())
        refuse(fmt::format("says it holds {} bytes of values but holds {}; the file is truncated or corrupt",
                           size, payload.size()));
    // The first checksum compares the payload with the file's own header. The second covers the
    // whole file, header included, and ties it to the document, so an intact file from another
    // save is refused as well.
    if (checksum(payload) != sum || checksum(bytes) != expected.checksum)
        refuse("does not match its checksum; the file is corrupt or belongs to another save");

    StateReader reader(payload, path);
    auto const models = reader.get<std::uint32_t>("the model count");
    // Each model takes at least 9 bytes (name length, flag and entry count), so a count above the
    // number of bytes left cannot be true. Refusing it here limits the allocation on the next
    // line.
    if (models > reader.remaining()) reader.truncated("the model list");
    std::vector<StateSnapshot> snapshots(models);
    for (auto& snapshot : snapshots) {
        snapshot.model = reader.text("a model's name");
        snapshot.solved = reader.get<std::uint8_t>("a model's flags") != 0;
        auto const entries = reader.get<std::uint32_t>("a model's entry count");
        // The same bound for entries, which take at least 13 bytes each: name length, flag and
        // value count.
        if (entries > reader.remaining()) reader.truncated("a model's entries");
        snapshot.entries.resize(entries);
        for (auto& entry : snapshot.entries) {
            entry.name = reader.text("an entry's name");
            entry.resizable = reader.get<std::uint8_t>("an entry's flags") != 0;
            entry.values = reader.doubles("an entry's values");
        }
    }
    // Bytes left over mean that the counts and the payload disagree, so they are refused as well.
    if (!reader.atEnd()) reader.truncated("the end of the values");
    return snapshots;
}

std::vector<StateSnapshot> join(std::vector<std::vector<StateSnapshot>> const& parts,
                                std::vector<std::filesystem::path> const& paths) {
    // A mismatch here is a mistake in the calling code and not in a file, hence the different
    // exception type.
    if (parts.size() != paths.size())
        throw std::logic_error(fmt::format("state::join: {} parts but {} paths", parts.size(), paths.size()));
    if (parts.empty()) return {};
    // Part 0 serves both as the reference for the comparisons and as the start of the result. A
    // single part is returned as it is.
    std::vector<StateSnapshot> whole = parts[0];
    for (std::size_t p = 1; p < parts.size(); ++p) {
        // What part p holds against what part 0 holds.
        auto const refuse = [&](std::string const& here, std::string const& first) {
            throw ApplicationException("Unable to load the saved state: {} (part {} of {}) {} where part 0 "
                                       "({}) {}; the parts belong to different saves",
                                       paths[p].string(), p, parts.size(), here, paths[0].string(), first);
        };
        auto const& piece = parts[p];
        if (piece.size() != whole.size())
            refuse(fmt::format("holds the state of {} model(s)", piece.size()),
                   fmt::format("holds {}", whole.size()));
        for (std::size_t m = 0; m < whole.size(); ++m) {
            StateSnapshot& model = whole[m];
            StateSnapshot const& other = piece[m];
            if (other.model != model.model)
                refuse(fmt::format("lists the model {} in place {}", other.model, m), "lists " + model.model);
            if (other.solved != model.solved)
                refuse(fmt::format("says the model {} was {}", model.model,
                                   other.solved ? "solved" : "not solved"),
                       model.solved ? "says solved" : "says not solved");
            if (other.entries.size() != model.entries.size())
                refuse(fmt::format("holds {} entries of the model {}", other.entries.size(), model.model),
                       fmt::format("holds {}", model.entries.size()));
            for (std::size_t e = 0; e < model.entries.size(); ++e) {
                auto& entry = model.entries[e];
                auto const& part = other.entries[e];
                // Name, flag and position must agree, but the number of values may differ, as each
                // part holds its own piece. The comparison comes before the append so that values
                // never join a different entry.
                if (part.name != entry.name || part.resizable != entry.resizable)
                    refuse(fmt::format("holds the entry {}{} of the model {} in place {}", part.name,
                                       part.resizable ? " (a list)" : "", model.model, e),
                           fmt::format("holds {}{}", entry.name, entry.resizable ? " (a list)" : ""));
                // Appending in part order gives the global numbering: pieces [1, 2] and [3] become
                // [1, 2, 3], and an empty piece changes nothing.
                entry.values.insert(entry.values.end(), part.values.begin(), part.values.end());
            }
        }
    }
    return whole;
}

std::string readBytes(std::filesystem::path const& path, std::uint64_t limit) {
    std::error_code error;
    // The error_code overloads keep the file system calls from throwing their own exceptions, so a
    // missing file gets the message below with its path.
    if (!std::filesystem::is_regular_file(path, error))
        throw ApplicationException("Unable to load the saved state: {} is missing or not a regular file",
                                   path.string());
    auto const size = std::filesystem::file_size(path, error);
    // The limit is tested before the buffer is allocated. When file_size fails its return value is
    // no real size, so the message shows 0 instead. A file shorter than the limit passes here;
    // decode compares the exact size.
    if (error || size > limit)
        throw ApplicationException(
            "Unable to load the saved state: {} holds {} bytes where the document names {}", path.string(),
            error ? 0 : size, limit);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ApplicationException("Unable to load the saved state: {} cannot be opened", path.string());
    std::string bytes(size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    // Catches a read that ends early, for example because the file shrank after its size was
    // taken; the rest of the buffer would still be zero bytes.
    if (static_cast<std::uint64_t>(in.gcount()) != size)
        throw ApplicationException("Unable to load the saved state: {} could not be read whole",
                                   path.string());
    return bytes;
}

} // namespace ostrel::state
