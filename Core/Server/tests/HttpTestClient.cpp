/*
 * Writes HTTP requests by hand to a loopback socket and cuts the answer into status, content type
 * and body. get and post fill in request, which builds the text for sendRaw; postChunked has its
 * own path because it sends and receives at once. An answer counts as complete when the server
 * closes the connection, so requests must ask for that.
 */
#include "Core/Server/tests/HttpTestClient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <thread>

namespace server_test {

namespace {
// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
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

// Anything without the HTTP/1.1 prefix or the blank line after the headers gives status 0. The
// prefix is nine characters long, so the three digits at offset 9 are the status: "HTTP/1.1 413
// ..." gives 413.
HttpAnswer parseAnswer(const std::string& received) {
    HttpAnswer answer;
    const auto headerEnd = received.find("\r\n\r\n");
    if (received.rfind("HTTP/1.1 ", 0) != 0 || headerEnd == std::string::npos) return answer;
    answer.status = std::stoi(received.substr(9, 3));
    answer.body = received.substr(headerEnd + 4);
    // Header names match in any case this way; the content type returned is lowercased too.
    const std::string head = lower(received.substr(0, headerEnd));
    if (const auto at = head.find("\r\ncontent-type: "); at != std::string::npos) {
        // 16 is the length of the searched text, line break included. When this is the last
        // header, the inner find returns npos and substr stops at the end of head.
        const auto from = at + 16;
        answer.contentType = head.substr(from, head.find("\r\n", from) - from);
    }
    return answer;
}

std::string receiveAll(int fd) {
    std::string received;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        received.append(buffer, static_cast<std::size_t>(n));
    return received;
}
} // namespace

HttpAnswer sendRaw(int port, const std::string& text) {
    const int fd = connectTo(port);
    if (fd < 0) return {};
    // The server may answer and close before it has read a refused body: stop sending then.
    for (std::size_t sent = 0; sent < text.size();) {
        // MSG_NOSIGNAL turns a send to a closed connection into an error return; without it
        // SIGPIPE would end the test process.
        const auto n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    const std::string received = receiveAll(fd);
    ::close(fd);
    return parseAnswer(received);
}

HttpAnswer request(int port, const std::string& method, const std::string& target, const std::string& host,
                   const std::string& headers, const std::string& body) {
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    if (!host.empty()) text += "Host: " + host + "\r\n";
    text += "Connection: close\r\n" + headers;
    if (method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    return sendRaw(port, text);
}

HttpAnswer postChunked(int port, const std::string& target, const std::string& head, std::size_t repeats,
                       const std::string& piece) {
    const int fd = connectTo(port);
    if (fd < 0) return {};
    std::string start = "POST " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                        "\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The size is in hexadecimal and leaves out the closing line break: 26 bytes give "1a". Empty
    // data would produce the chunk that ends the body, so head and piece must not be empty.
    auto chunk = [](const std::string& data) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return size + data + "\r\n";
    };
    start += chunk(head);
    const std::string repeated = chunk(piece);
    // The answer is read while the body is still being sent: a server that refuses the body answers
    // and stops reading long before the sender is done.
    std::thread sender([&] {
        auto sendAll = [&](const std::string& data) {
            for (std::size_t sent = 0; sent < data.size();) {
                const auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) return false;
                sent += static_cast<std::size_t>(n);
            }
            return true;
        };
        bool open = sendAll(start);
        for (std::size_t k = 0; open && k < repeats; ++k)
            open = sendAll(repeated);
        if (open) sendAll("0\r\n\r\n");
    });
    const std::string received = receiveAll(fd);
    ::shutdown(fd, SHUT_RDWR); // ends a sender still blocked in send
    // Joined before the close, since the sender uses fd and a closed number can be handed to
    // another socket.
    sender.join();
    ::close(fd);
    return parseAnswer(received);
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
