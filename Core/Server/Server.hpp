#pragma once
// Server: the local HTTP server of server mode. Another program on the same machine reads the
// whole saved simulation ("/config"), the properties or the editing panel of any client-server
// object by its id ("/query"), and changes an object's properties ("/update").
//
// Only this machine is served: the server listens on the IPv4 loopback address (a port no other
// socket listens on), refuses requests whose Host header is not a loopback name (DNS rebinding)
// or that come from a web page of another origin, and limits request bodies however they are
// framed. Each connection carries one request. Client text quoted in an answer is escaped.
// Handlers take the StepLock, so they never touch objects while a runner is inside a step.
#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>

class Control;
class SerializationTrait;
namespace httplib {
class Server;
}

class Server {
public:
    /// Largest request body accepted; larger ones are answered with status 413.
    static constexpr std::size_t maximumBodySize = std::size_t{16} << 20;

    /// Registers the endpoints; nothing listens until start(). Port 0 lets the system choose a
    /// free port when the server starts (see getPort).
    Server(SerializationTrait& simulation, int port);
    /// The same; the control is not kept.
    Server(SerializationTrait& simulation, Control& control, int port);
    /// Stops serving (if it still does) and joins the listener thread.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// Binds 127.0.0.1 and the port on the calling thread, serves on a listener thread and
    /// prints "Server started on localhost:<port>". When the port cannot be bound an ERROR line
    /// is logged and false is returned; the script goes on without a server. A second start
    /// while serving throws std::logic_error.
    bool start();
    /// Serves on the calling thread until stop(), binding first when start() has not; returns at
    /// once when the port cannot be bound.
    void run();
    /// Closes the listening socket and joins the listener thread.
    void stop();

    /// The port being served (the one the system chose for port 0), else the port asked for.
    int getPort() const { return port_; }
    bool isListening() const;

private:
    void registerEndpoints();
    bool bind();

    int port_;
    std::unique_ptr<httplib::Server> http_;
    std::thread listener_;
    SerializationTrait& simulation_; // not owned
    std::atomic<bool> bound_ = false;
    std::atomic<bool> listenerDone_ = false;
};
