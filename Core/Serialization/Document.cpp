/*
 * Reads, checks, prints, saves and copies JSON documents without letting nesting depth drive
 * recursion. Reading goes from readFile, which accepts regular files alone, to parse, which tests
 * length and depth before the library builds a tree. print first walks the tree with its own
 * stack, so the library's recursive dump runs on trees within the depth limit; writeFile takes
 * finished text and knows nothing of JSON. The only state kept between calls is the atomic counter
 * that numbers writeFile's temporary files, so threads saving at once pick different names.
 */
#include "Core/Serialization/Document.hpp"

#include "Core/Common/ApplicationException.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace ostrel::document {

namespace {

namespace fs = std::filesystem;

std::string open_error(const fs::path& path) {
    return "Unable to open file: " + path.string();
}

std::string system_error(const char* what, const fs::path& path, int error) {
    return fmt::format("{}: {} ({})", what, path.string(), std::strerror(error));
}

const char* file_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a pipe";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Closes the descriptor when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    // A descriptor that failed to open or was already closed is negative and is left alone.
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    /// Closes now; false (with errno set) when the system reports a failure.
    bool close() {
        // Forgotten before the call, so the destructor does not close the number again, even after
        // a failure, when another open may already have reused it.
        const int fd = std::exchange(fd_, -1);
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

void refuse_size(const fs::path& path, std::uintmax_t size) {
    throw ApplicationException("Unable to load file: {} holds {} bytes, more than the {} bytes (256 MiB) a "
                               "document may hold.",
                               path.string(), size, maximumSize);
}

// Brackets outside strings are exactly the parser's nesting, so counting them finds a document
// that is too deep before the parser builds anything from it.
void check_depth(std::string_view text) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (inString) {
            if (c == '\\') {
                // Skips the escaped character: in "a\"[" the inner quote does not end the string,
                // so the bracket is not counted.
                ++at;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // The 512th level still passes; the bracket that opens level 513 throws.
            if (++depth > maximumDepth)
                throw ApplicationException(
                    "The JSON document nests arrays and objects more than {} levels deep "
                    "(level {} opens at byte {}); a document may nest at most {} levels.",
                    maximumDepth, depth, at, maximumDepth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The guard above stops a stray closer from wrapping the unsigned count; whether
            // brackets match in kind is left to the parser.
            --depth;
        }
    }
}

// The place of a value in a document, as a JSON pointer ("/Runner/TotalTime"); long ones are cut.
std::string shortened(std::string path) {
    constexpr std::size_t longest = 200;
    if (path.size() > longest) path = path.substr(0, longest) + "...";
    return path.empty() ? std::string("the top level") : path;
}

} // namespace

nlohmann::json parse(std::string_view text) {
    if (text.size() > maximumSize)
        throw ApplicationException(
            "The JSON document holds {} bytes, more than the {} bytes (256 MiB) a document "
            "may hold.",
            text.size(), maximumSize);
    check_depth(text);
    // No callback, exceptions on, comments not skipped: a comment in the text throws like any
    // other syntax error.
    return nlohmann::json::parse(text, nullptr, true, false);
}

nlohmann::json readFile(const fs::path& path) {
    // Looked at before opening, so a device or a pipe is never opened; looked at again through the
    // descriptor, in case the path was replaced in between.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw std::runtime_error(open_error(path));
    const auto refuse_kind = [&path](mode_t mode) {
        throw ApplicationException("Unable to load file: {} is {}, not a regular file.", path.string(),
                                   file_kind(mode));
    };
    if (!S_ISREG(info.st_mode)) refuse_kind(info.st_mode);
    if (static_cast<std::uintmax_t>(info.st_size) > maximumSize) refuse_size(path, info.st_size);

    // O_NONBLOCK keeps the open from waiting for a writer should a pipe have taken the path's
    // place, and O_NOCTTY keeps a terminal from becoming the controlling one.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) throw std::runtime_error(open_error(path));
    if (::fstat(file.get(), &info) != 0)
        throw std::runtime_error(system_error("Unable to read file", path, errno));
    if (!S_ISREG(info.st_mode)) refuse_kind(info.st_mode);

    std::string text;
    // Only a starting capacity: the loop below reads until read returns 0, whatever size was
    // reported.
    text.reserve(static_cast<std::size_t>(info.st_size));
    std::vector<char> buffer(std::size_t{1} << 16);
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
        if (got < 0) {
            // A signal interrupted the call before any data came, so asking again loses nothing.
            if (errno == EINTR) continue;
            throw std::runtime_error(system_error("Unable to read file", path, errno));
        }
        if (got == 0) break;
        // The file may have grown since it was looked at.
        if (text.size() + static_cast<std::size_t>(got) > maximumSize) refuse_size(path, text.size() + got);
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    file.close();
    return parse(text);
}

std::string print(const nlohmann::json& document) {
    const auto check_number = [](const nlohmann::json& value, const std::string& path) {
        if (!value.is_number_float()) return;
        const double number = value.get<double>();
        if (!std::isfinite(number))
            throw ApplicationException(
                "Unable to save the document: the number at {} is {}; only finite numbers "
                "can be saved.",
                shortened(path), number);
    };
    // Covers a document that is a lone number; the walk below checks children only.
    check_number(document, "");
    struct Pending {
        const nlohmann::json* value;
        std::size_t depth;
        std::string path;
    };
    std::vector<Pending> pending;
    if (document.is_structured()) pending.push_back({&document, 1, ""});
    while (!pending.empty()) {
        // Taken out by value, since visit pushes onto the same vector and may move its storage.
        Pending current = std::move(pending.back());
        pending.pop_back();
        // The top level counts as 1, so in [[1]] the inner array has depth 2; a container at depth
        // 513 is refused even when empty.
        if (current.depth > maximumDepth)
            throw ApplicationException(
                "Unable to save the document: it nests arrays and objects more than {} "
                "levels deep at {}, and could not be loaded again.",
                maximumDepth, shortened(current.path));
        // Paths are formatted for containers and refused numbers alone, so other leaves cost no
        // string.
        const auto visit = [&](const nlohmann::json& child, const auto& name) {
            if (child.is_structured()) {
                pending.push_back({&child, current.depth + 1, fmt::format("{}/{}", current.path, name)});
            } else if (child.is_number_float() && !std::isfinite(child.template get<double>())) {
                check_number(child, fmt::format("{}/{}", current.path, name));
            }
        };
        if (current.value->is_object()) {
            for (auto item = current.value->begin(); item != current.value->end(); ++item)
                visit(item.value(), item.key());
        } else {
            std::size_t index = 0;
            for (const auto& element : *current.value)
                visit(element, index++);
        }
    }
    return document.dump(4, ' ', false, nlohmann::json::error_handler_t::strict);
}

void writeFile(const fs::path& requested, std::string_view text) {
    // Renaming over a symbolic link would replace the link: write where it points instead.
    std::error_code ignored;
    const fs::path path =
        fs::is_symlink(requested, ignored) ? fs::weakly_canonical(requested, ignored) : requested;
    struct stat existing {};
    // A failed stat counts as no existing file; a missing folder then shows when the temporary
    // file is opened.
    const bool exists = ::stat(path.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode))
        throw std::runtime_error(fmt::format("{} ({} is {}, not a regular file)", open_error(requested),
                                             path.string(), file_kind(existing.st_mode)));

    static std::atomic<unsigned> counter{0};
    // The temporary file lies in the target's own folder because rename cannot cross file systems.
    // A bare name such as run.json has no parent and uses the current folder.
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    fs::path temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        // For run.json in process 42 the first name is .run.json.saving-42-0; the process number
        // separates programs, the counter threads and attempts.
        temporary = folder / fmt::format(".{}.saving-{}-{}", path.filename().string(), ::getpid(), counter++);
        // O_EXCL fails on a name that exists, so a leftover or another writer's file is not
        // overwritten; the umask trims 0666.
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a taken name is worth another try; a denied permission would fail the same way
        // again.
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) throw std::runtime_error(open_error(requested));
    Descriptor file(fd);

    // The error arrives by value because close and unlink may change errno.
    const auto fail = [&](int error) {
        file.close();
        ::unlink(temporary.c_str());
        throw std::runtime_error(system_error("Unable to write file", requested, error));
    };
    // The new file keeps the permissions of the one it replaces.
    if (exists && ::fchmod(file.get(), existing.st_mode & 07777) != 0) fail(errno);
    std::size_t written = 0;
    while (written < text.size()) {
        // write may take fewer bytes than offered: if 4 of 10 go out, the next call starts at
        // offset 4 with 6 left.
        const ssize_t put = ::write(file.get(), text.data() + written, text.size() - written);
        if (put < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        written += static_cast<std::size_t>(put);
    }
    // Must come before the rename; otherwise a crash could leave the target's name on a file whose
    // data never reached the disk.
    if (::fsync(file.get()) != 0) fail(errno);
    // Some file systems report a failed write only at close, so it is checked while the old file
    // is still in place.
    if (!file.close()) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw std::runtime_error(system_error("Unable to write file", requested, error));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw std::runtime_error(system_error("Unable to write file", requested, error));
    }
    // The rename itself reaches the disk with the folder.
    Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0) ::fsync(directory.get());
}

nlohmann::json copy(const nlohmann::json& value) {
    // A scalar has nothing nested, so the library's own copy does not recurse here.
    if (!value.is_structured()) return value;
    nlohmann::json result;
    // Each entry is a source node and the node of the copy it goes into. A map keeps its nodes in
    // place as members are added, and each array is sized once before its elements are taken.
    std::vector<std::pair<const nlohmann::json*, nlohmann::json*>> pending{{&value, &result}};
    while (!pending.empty()) {
        // Copied out before the pop, as place may reallocate the vector.
        const auto [from, to] = pending.back();
        pending.pop_back();
        // Scalars are copied at once and containers wait on the stack, so {"a":[1,2]} takes two
        // rounds: the object, then the array.
        const auto place = [&pending](const nlohmann::json& source, nlohmann::json& target) {
            if (source.is_structured()) {
                pending.emplace_back(&source, &target);
            } else {
                target = source;
            }
        };
        if (from->is_object()) {
            *to = nlohmann::json::object();
            for (auto item = from->begin(); item != from->end(); ++item)
                place(item.value(), (*to)[item.key()]);
        } else {
            *to = nlohmann::json::array();
            auto& elements = to->get_ref<nlohmann::json::array_t&>();
            elements.resize(from->size());
            std::size_t index = 0;
            for (const auto& element : *from)
                place(element, elements[index++]);
        }
    }
    return result;
}

} // namespace ostrel::document
