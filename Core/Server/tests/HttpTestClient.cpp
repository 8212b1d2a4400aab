#include "Core/Server/tests/HttpTestClient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

namespace server_test {

namespace {
int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string lower(std::string text) {
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}
} // namespace

HttpAnswer request(int port, const std::string& method, const std::string& target, const std::string& host,
                   const std::string& headers, const std::string& body) {
    HttpAnswer answer;
    const int fd = connectTo(port);
    if (fd < 0) return answer;
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    if (!host.empty()) text += "Host: " + host + "\r\n";
    text += "Connection: close\r\n" + headers;
    if (method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    // The server may answer and close before it has read a refused body: stop sending then.
    for (std::size_t sent = 0; sent < text.size();) {
        const auto n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string received;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        received.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);

    const auto headerEnd = received.find("\r\n\r\n");
    if (received.rfind("HTTP/1.1 ", 0) != 0 || headerEnd == std::string::npos) return answer;
    answer.status = std::stoi(received.substr(9, 3));
    answer.body = received.substr(headerEnd + 4);
    const std::string head = lower(received.substr(0, headerEnd));
    if (const auto at = head.find("\r\ncontent-type: "); at != std::string::npos) {
        const auto from = at + 16;
        answer.contentType = head.substr(from, head.find("\r\n", from) - from);
    }
    return answer;
}

HttpAnswer get(int port, const std::string& target) {
    return request(port, "GET", target, "localhost:" + std::to_string(port));
}

HttpAnswer post(int port, const std::string& target, const std::string& body) {
    return request(port, "POST", target, "localhost:" + std::to_string(port),
                   "Content-Type: application/json\r\n", body);
}

bool accepts(int port) {
    const int fd = connectTo(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

} // namespace server_test
