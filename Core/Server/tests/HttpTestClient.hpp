#pragma once
// A minimal HTTP/1.1 client over a plain loopback socket, so that tests choose every header
// (Host, Origin) and body byte themselves.
#include <cstddef>
#include <string>

namespace server_test {

struct HttpAnswer {
    int status = 0; // 0 when no answer could be read
    std::string contentType;
    std::string body;
};

/// Sends one request to 127.0.0.1:port with "Connection: close" and reads the whole answer.
/// `headers` are extra header lines, each ending in "\r\n"; the Host header is added unless
/// `host` is empty.
HttpAnswer request(int port, const std::string& method, const std::string& target, const std::string& host,
                   const std::string& headers = {}, const std::string& body = {});

/// Sends `text` as it stands (a whole request, however malformed) and reads the whole answer.
HttpAnswer sendRaw(int port, const std::string& text);

/// POSTs a chunked body to `target`: a chunk `head`, then `repeats` chunks `piece`, then the last
/// chunk. The answer is read while the body is being sent, so the body need not exist in memory.
HttpAnswer postChunked(int port, const std::string& target, const std::string& head, std::size_t repeats,
                       const std::string& piece);

/// GET or POST with the Host header "localhost:<port>".
HttpAnswer get(int port, const std::string& target);
HttpAnswer post(int port, const std::string& target, const std::string& body);

/// True when a TCP connection to 127.0.0.1:port is accepted.
bool accepts(int port);

} // namespace server_test
