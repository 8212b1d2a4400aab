#include "Core/Server/Server.hpp"

#include "Core/ClientServer/ClientServerObject.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Serialization/Document.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Server/Control.hpp"
#include "Core/Server/StepLock.hpp"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kListenAddress = "127.0.0.1";
constexpr const char* kText = "text/plain";
constexpr const char* kJson = "application/json";

// Length of the well-formed UTF-8 sequence of two or more bytes at `at`; 0 when there is none.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;  // no overlong forms
        if (lead == 0xED) high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F; // nothing beyond U+10FFFF
    } else {
        return 0;
    }
    if (at + length > text.size() || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
    return length;
}

// Text that may hold client bytes, made safe to answer: control bytes, backslashes and bytes that
// are not UTF-8 are written as escapes (\x00, \\), so an answer never carries a raw NUL, a line
// break or a broken character of the client's making.
std::string printable(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c == '\\') {
            shown += "\\\\";
            ++at;
        } else if (c >= 0x20 && c < 0x7F) {
            shown += static_cast<char>(c);
            ++at;
        } else if (const std::size_t length = utf8SequenceLength(text, at); length > 0) {
            shown.append(text.substr(at, length));
            at += length;
        } else {
            static constexpr char digits[] = "0123456789ABCDEF";
            shown += "\\x";
            shown += digits[c >> 4];
            shown += digits[c & 0xF];
            ++at;
        }
    }
    return shown;
}

// Client-supplied text shown in an answer is cut short: a reason, not an echo service.
std::string shortened(std::string_view text) {
    constexpr std::size_t limit = 80;
    std::string shown = printable(text.substr(0, limit));
    if (text.size() > limit) shown += "...";
    return shown;
}

std::string excerpt(std::string_view text) {
    std::string quoted(1, '"');
    quoted += shortened(text);
    quoted += '"';
    return quoted;
}

void answer(httplib::Response& response, int status, const std::string& text) {
    response.status = status;
    response.set_content(text, kText);
}

std::string lowercase(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

bool isDecimal(std::string_view text, std::size_t maxDigits) {
    return !text.empty() && text.size() <= maxDigits &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

struct HostAndPort {
    std::string name; // lower case; an IPv6 address keeps its brackets
    std::string port; // empty when none is given
};

// "name", "name:port", "[v6]" or "[v6]:port"; nothing when the text has another shape.
std::optional<HostAndPort> splitHost(std::string_view text) {
    std::string_view name = text;
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        name = text.substr(0, close + 1);
        rest = text.substr(close + 1);
    } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
        name = text.substr(0, colon);
        rest = text.substr(colon);
    }
    if (name.empty()) return std::nullopt;
    if (!rest.empty()) {
        if (rest.front() != ':' || !isDecimal(rest.substr(1), 5)) return std::nullopt;
        rest.remove_prefix(1);
    }
    return HostAndPort{lowercase(name), std::string(rest)};
}

bool isLoopbackName(const std::string& name) {
    return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

// A browser names the server it talks to in Host; a page that rebinds its own domain name to
// 127.0.0.1 still sends that domain, so only loopback names (with this server's port) pass.
bool isAllowedHost(std::string_view value, int port) {
    const auto host = splitHost(value);
    return host && isLoopbackName(host->name) && (host->port.empty() || host->port == std::to_string(port));
}

// Browsers add Origin to cross-site and scripted requests; only pages served from this machine's
// loopback names may talk to the server.
bool isAllowedOrigin(std::string_view value) {
    std::string_view rest = value;
    if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    } else if (rest.starts_with("https://")) {
        rest.remove_prefix(8);
    } else {
        return false;
    }
    const auto host = splitHost(rest);
    return host && isLoopbackName(host->name);
}

// Every value of a header, in the order the client sent them, whole: the library's own accessor
// ends a value at a NUL byte (which it decodes from "%00").
std::vector<std::string> headerValues(const httplib::Request& request, const char* name) {
    std::vector<std::string> values;
    const auto [first, last] = request.headers.equal_range(name);
    for (auto it = first; it != last; ++it)
        values.push_back(it->second);
    return values;
}

std::string quotedList(const std::vector<std::string>& values) {
    std::string list;
    for (const auto& value : values)
        list += (list.empty() ? "" : ", ") + excerpt(value);
    return list;
}

httplib::Server::HandlerResponse refuseForeignRequests(const httplib::Request& request,
                                                       httplib::Response& response, int port) {
    using Outcome = httplib::Server::HandlerResponse;
    const std::string expected = "localhost, 127.0.0.1 or [::1]";
    const auto hosts = headerValues(request, "Host");
    if (hosts.size() > 1) {
        answer(response, 403,
               "Forbidden: the request has " + std::to_string(hosts.size()) + " Host headers (" +
                   quotedList(hosts) + "); expected one, naming " + expected + " with port " +
                   std::to_string(port) + ".\n");
        return Outcome::Handled;
    }
    if (hosts.size() == 1 && !isAllowedHost(hosts.front(), port)) {
        answer(response, 403,
               "Forbidden: the Host header " + excerpt(hosts.front()) +
                   " does not name this server; expected " + expected + " with port " + std::to_string(port) +
                   ".\n");
        return Outcome::Handled;
    }
    const auto origins = headerValues(request, "Origin");
    if (origins.size() > 1) {
        answer(response, 403,
               "Forbidden: the request has " + std::to_string(origins.size()) + " Origin headers (" +
                   quotedList(origins) + "); a browser sends at most one.\n");
        return Outcome::Handled;
    }
    if (origins.size() == 1 && !isAllowedOrigin(origins.front())) {
        answer(response, 403,
               "Forbidden: requests from the web origin " + excerpt(origins.front()) +
                   " are refused; only pages served from " + expected +
                   " may send requests to this server.\n");
        return Outcome::Handled;
    }
    return Outcome::Unhandled;
}

// The "ID" of a query: a decimal number that fits 64 bits.
std::optional<UniqueObjectIdentifier> parseIdentifier(const std::string& text) {
    if (!isDecimal(text, 20)) return std::nullopt;
    try {
        return UniqueObjectIdentifier(text);
    } catch (const std::out_of_range&) {
        return std::nullopt;
    }
}

// Reads the body of a request through the library's content reader and refuses it with 413 as soon
// as it grows past the limit, whatever its framing: a declared length, chunks, or data until the
// connection closes. The library itself applies its limit to declared lengths only.
bool readBody(const httplib::Request& request, httplib::Response& response,
              const httplib::ContentReader& read, std::string& body) {
    // A request with neither a length nor a transfer coding has no body.
    if (!request.has_header("Content-Length") && !request.has_header("Transfer-Encoding")) return true;
    bool oversize = false;
    const bool complete = read([&](const char* data, std::size_t length) {
        if (length > Server::maximumBodySize - body.size()) {
            oversize = true;
            return false;
        }
        body.append(data, length);
        return true;
    });
    if (oversize || response.status == 413) {
        answer(response, 413,
               "Payload too large: request bodies are limited to " + std::to_string(Server::maximumBodySize) +
                   " bytes.\n");
        return false;
    }
    if (!complete) {
        answer(response, 400, "Bad request: the request body could not be read.\n");
        return false;
    }
    return true;
}

// The library reads the body of a request of these methods before it looks for a handler.
bool carriesBody(const std::string& method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" || method == "PRI";
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return std::string(text);
}

// The library drops header lines whose value is empty. An empty Host or Origin must not pass for an
// absent one, so those lines are put back from the request head, with their empty value.
void restoreEmptyHeaders(std::string_view head, httplib::Request& request) {
    std::size_t end = head.find('\n'); // the request line
    while (end != std::string_view::npos) {
        const std::size_t from = end + 1;
        end = head.find('\n', from);
        std::string_view line =
            head.substr(from, end == std::string_view::npos ? head.size() - from : end - from);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break; // the end of the head
        const std::size_t colon = line.find(':');
        const std::string name = lowercase(trimmed(line.substr(0, colon)));
        const bool empty = colon == std::string_view::npos || trimmed(line.substr(colon + 1)).empty();
        if (!empty) continue;
        if (name == "host") request.headers.emplace("Host", "");
        if (name == "origin") request.headers.emplace("Origin", "");
    }
}

void socketAddress(int socket, bool local, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    auto* any = reinterpret_cast<sockaddr*>(&address);
    ip.clear();
    port = 0;
    if ((local ? ::getsockname(socket, any, &length) : ::getpeername(socket, any, &length)) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    }
    ip = text;
}

// One connection's socket as the library's stream, reading through a small buffer and keeping a
// copy of the request head (the request line and header lines) as it is read.
class RequestStream final : public httplib::Stream {
public:
    explicit RequestStream(int socket) : socket_(socket) {}

    bool is_readable() const override { return begin_ < end_ || wait(POLLIN, kReadTimeout); }
    bool is_writable() const override { return wait(POLLOUT, kWriteTimeout); }

    ssize_t read(char* data, std::size_t size) override {
        if (begin_ == end_) {
            if (!wait(POLLIN, kReadTimeout)) return -1;
            ssize_t received;
            do {
                received = ::recv(socket_, buffer_, sizeof buffer_, 0);
            } while (received < 0 && errno == EINTR);
            if (received <= 0) return received;
            begin_ = 0;
            end_ = static_cast<std::size_t>(received);
        }
        const std::size_t n = std::min(size, end_ - begin_);
        std::memcpy(data, buffer_ + begin_, n);
        begin_ += n;
        keepHead(data, n);
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* data, std::size_t size) override {
        if (!wait(POLLOUT, kWriteTimeout)) return -1;
        ssize_t sent;
        do {
            sent = ::send(socket_, data, size, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        return sent;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        socketAddress(socket_, false, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        socketAddress(socket_, true, ip, port);
    }
    socket_t socket() const override { return socket_; }

    const std::string& head() const { return head_; }

    // Ends the answer, then reads (and drops) what the client still sends for a short while before
    // closing: closing with unread data would reset the connection and could destroy the answer
    // before the client has read it (a refused body is left unread).
    void close() {
        ::shutdown(socket_, SHUT_WR);
        const auto until = std::chrono::steady_clock::now() + kLinger;
        char sink[16384];
        for (auto now = std::chrono::steady_clock::now(); now < until;
             now = std::chrono::steady_clock::now()) {
            if (!wait(POLLIN, std::chrono::duration_cast<std::chrono::milliseconds>(until - now))) break;
            const ssize_t received = ::recv(socket_, sink, sizeof sink, 0);
            if (received == 0 || (received < 0 && errno != EINTR)) break;
        }
        ::close(socket_);
    }

private:
    static constexpr std::chrono::milliseconds kReadTimeout{CPPHTTPLIB_READ_TIMEOUT_SECOND * 1000};
    static constexpr std::chrono::milliseconds kWriteTimeout{CPPHTTPLIB_WRITE_TIMEOUT_SECOND * 1000};
    static constexpr std::chrono::milliseconds kLinger{1000};
    static constexpr std::size_t kHeadLimit = 64 * 1024; // the library refuses longer heads anyway

    bool wait(short events, std::chrono::milliseconds timeout) const {
        pollfd watched{socket_, events, 0};
        int ready;
        do {
            ready = ::poll(&watched, 1, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        return ready > 0;
    }

    void keepHead(const char* data, std::size_t n) {
        if (headDone_) return;
        const std::size_t before = head_.size();
        head_.append(data, std::min(n, kHeadLimit - head_.size()));
        const std::size_t from = before < 3 ? 0 : before - 3;
        headDone_ = head_.size() >= kHeadLimit || head_.find("\r\n\r\n", from) != std::string::npos ||
                    head_.find("\n\n", from) != std::string::npos;
    }

    int socket_;
    char buffer_[4096];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::string head_;
    bool headDone_ = false;
};

// The HTTP server of server mode. Each connection carries one request, read through a
// RequestStream so that the Host and Origin checks also see header lines the library drops; the
// answer closes the connection, so bytes a refused request leaves unread never parse as a request.
class LoopbackHttpServer final : public httplib::Server {
private:
    bool process_and_close_socket(socket_t socket) override {
        RequestStream stream(socket);
        bool closedByClient = false;
        const bool served = process_request(
            stream, /*close_connection=*/true, closedByClient,
            [&stream](httplib::Request& request) { restoreEmptyHeaders(stream.head(), request); });
        stream.close();
        return served;
    }
};

} // namespace

Server::Server(SerializationTrait& simulation, int port)
    : port_(port), http_(std::make_unique<LoopbackHttpServer>()), simulation_(simulation) {
    registerEndpoints();
}

Server::Server(SerializationTrait& simulation, Control& /*control*/, int port) : Server(simulation, port) {}

Server::~Server() {
    stop();
}

void Server::registerEndpoints() {
    // The library's default options add SO_REUSEPORT, with which a second server binds the same port
    // and silently takes part of the requests. SO_REUSEADDR alone lets a restarted server bind while
    // old connections linger, and still refuses a port another socket listens on.
    http_->set_socket_options([](socket_t socket) {
        const int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    http_->set_payload_max_length(maximumBodySize);
    http_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        using Outcome = httplib::Server::HandlerResponse;
        if (refuseForeignRequests(request, response, port_) == Outcome::Handled) return Outcome::Handled;
        // Only "/update" takes a body, and it counts what it reads; any other request that would
        // have one is answered before the library reads it whole.
        if (carriesBody(request.method) && !(request.method == "POST" && request.path == "/update")) {
            answer(response, 404,
                   "Not found: only POST \"/update\" takes a request body, got " + request.method + " " +
                       excerpt(request.path) + ".\n");
            return Outcome::Handled;
        }
        return Outcome::Unhandled;
    });
    // Whatever escapes a handler becomes a plain-text 500 rather than an empty answer.
    http_->set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                answer(response, 500, "Exception caught: " + printable(e.what()));
            } catch (...) {
                answer(response, 500, "Exception caught: unknown exception");
            }
        });

    http_->Get("/config", [this](const httplib::Request&, httplib::Response& response) {
        Properties properties;
        {
            std::lock_guard step(StepLock::instance());
            simulation_.save(properties);
        }
        response.set_content(properties.getJson().dump(), kJson);
    });

    http_->Get("/query", [](const httplib::Request& request, httplib::Response& response) {
        const std::string idText = request.get_param_value("ID");
        const bool data = request.get_param_value("data") == "true";
        const auto id = parseIdentifier(idText);
        if (!id) {
            answer(response, 400,
                   "Bad request: \"ID\" must be a decimal object id, got " + excerpt(idText) + ".\n");
            return;
        }
        Properties properties;
        {
            std::lock_guard step(StepLock::instance());
            const ClientServerObject* object = nullptr;
            try {
                object = &ClientServerObjectRegistry::getObject(*id);
            } catch (const std::out_of_range&) {
                answer(response, 404,
                       "Not found: no object has the \"ID\" " + std::to_string(id->getUniqueId()) + ".\n");
                return;
            }
            if (data) {
                object->save(properties);
            } else {
                properties = object->getPropertiesPanel().getProperties();
            }
        }
        response.set_content(properties.getJson().dump(), kJson);
    });

    http_->Post("/update", [](const httplib::Request& request, httplib::Response& response,
                              const httplib::ContentReader& reader) {
        std::string text;
        if (!readBody(request, response, reader, text)) return;
        try {
            // Parsed under the document limits: a body nested too deep is refused before it is built.
            auto body = ostrel::document::parse(text);
            const auto& idValue = body.at("ID");
            if (!idValue.is_number_unsigned())
                throw std::invalid_argument(
                    "\"ID\" must be an object id, a whole number from 0 to 2^64-1, got " +
                    shortened(idValue.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
            const auto id = idValue.get<std::uint64_t>();
            const Properties properties(std::move(body));
            std::lock_guard step(StepLock::instance());
            ClientServerObjectRegistry::getObject(UniqueObjectIdentifier(id)).update(properties);
        } catch (const std::exception& e) {
            answer(response, 500, "Exception caught: " + printable(e.what()));
            return;
        }
        response.set_content("OK", kText);
    });

    http_->Get("/create",
               [](const httplib::Request&, httplib::Response& response) { response.status = 200; });
}

bool Server::bind() {
    if (port_ == 0) {
        const int chosen = http_->bind_to_any_port(kListenAddress);
        if (chosen <= 0) return false;
        port_ = chosen;
    } else if (!http_->bind_to_port(kListenAddress, port_)) {
        return false;
    }
    bound_ = true;
    return true;
}

bool Server::start() {
    if (listener_.joinable())
        throw std::logic_error("Server::start: the server on localhost:" + std::to_string(port_) +
                               " is already started; stop it before starting it again.");
    if (!bound_ && !bind()) {
        Logger::log(Verbosity::ERROR,
                    "Server could not listen on localhost:{}: the port is in use or not "
                    "available. The simulation goes on without a server.",
                    port_);
        return false;
    }
    listenerDone_ = false;
    listener_ = std::thread([this] {
        http_->listen_after_bind();
        listenerDone_ = true;
    });
    // stop() only closes a socket that is being listened on: wait until it is.
    while (!http_->is_running() && !listenerDone_)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::cout << "Server started on localhost:" << port_ << '\n';
    std::cout.flush();
    return true;
}

void Server::run() {
    if (listener_.joinable())
        throw std::logic_error("Server::run: the server on localhost:" + std::to_string(port_) +
                               " already serves on its listener thread.");
    if (!bound_ && !bind()) return;
    http_->listen_after_bind();
}

void Server::stop() {
    http_->stop();
    if (listener_.joinable()) listener_.join();
    bound_ = false;
}

bool Server::isListening() const {
    return http_->is_running();
}
