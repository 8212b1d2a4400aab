#include "Core/Server/Server.hpp"

#include "Core/ClientServer/ClientServerObject.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Server/Control.hpp"
#include "Core/Server/StepLock.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

constexpr const char* kListenAddress = "127.0.0.1";
constexpr const char* kText = "text/plain";
constexpr const char* kJson = "application/json";

// Client-supplied text quoted in an answer is cut short: a reason, not an echo service.
std::string excerpt(std::string_view text) {
    constexpr std::size_t limit = 80;
    std::string shown(text.substr(0, limit));
    if (text.size() > limit) shown += "...";
    return "\"" + shown + "\"";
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

httplib::Server::HandlerResponse refuseForeignRequests(const httplib::Request& request,
                                                       httplib::Response& response, int port) {
    using Outcome = httplib::Server::HandlerResponse;
    const std::size_t hosts = request.get_header_value_count("Host");
    if (hosts > 1 || (hosts == 1 && !isAllowedHost(request.get_header_value("Host"), port))) {
        answer(response, 403,
               "Forbidden: the Host header " + excerpt(request.get_header_value("Host")) +
                   " does not name this server; expected localhost, 127.0.0.1 or [::1] with port " +
                   std::to_string(port) + ".\n");
        return Outcome::Handled;
    }
    const std::size_t origins = request.get_header_value_count("Origin");
    if (origins > 1 || (origins == 1 && !isAllowedOrigin(request.get_header_value("Origin")))) {
        answer(response, 403,
               "Forbidden: requests from the web origin " + excerpt(request.get_header_value("Origin")) +
                   " are refused; only pages served from localhost, 127.0.0.1 or [::1] may send "
                   "requests to this server.\n");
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

} // namespace

Server::Server(SerializationTrait& simulation, int port)
    : port_(port), http_(std::make_unique<httplib::Server>()), simulation_(simulation) {
    registerEndpoints();
}

Server::Server(SerializationTrait& simulation, Control& /*control*/, int port) : Server(simulation, port) {}

Server::~Server() {
    stop();
}

void Server::registerEndpoints() {
    http_->set_payload_max_length(maximumBodySize);
    http_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        return refuseForeignRequests(request, response, port_);
    });
    // Whatever escapes a handler becomes a plain-text 500 rather than an empty answer.
    http_->set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                answer(response, 500, std::string("Exception caught: ") + e.what());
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

    http_->Post("/update", [](const httplib::Request& request, httplib::Response& response) {
        try {
            const auto body = nlohmann::json::parse(request.body);
            const auto id = body.at("ID").get<std::uint64_t>();
            const Properties properties(body);
            std::lock_guard step(StepLock::instance());
            ClientServerObjectRegistry::getObject(UniqueObjectIdentifier(id)).load(properties);
        } catch (const std::exception& e) {
            answer(response, 500, std::string("Exception caught: ") + e.what());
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
