// fake_proxy.h: an HTTP proxy of the test's own on 127.0.0.1, standing in
// for polipo and the distributor's server behind the tunnel: it takes
// absolute-form requests ("GET http://host/path HTTP/1.1"), keeps every
// request line it saw, and answers each address from a table the test fills
// in, as a hostile server might: a wrong length, a cut body, a slow one, no
// answer at all. The hosts in the addresses never resolve, so a download
// that arrives came through the proxy.
#pragma once

#include "platform.h"

#include <winsock2.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeProxy {
public:
    struct Answer {
        int status = 200;
        std::string body;
        // What Content-Length says; -1: the body's own length; -2: none
        // (the connection's end ends the body).
        long long declared = -1;
        size_t cutAfter = std::string::npos; // the connection closes after this many body bytes
    };

    FakeProxy();
    ~FakeProxy();
    FakeProxy(const FakeProxy&) = delete;
    FakeProxy& operator=(const FakeProxy&) = delete;

    // "127.0.0.1:PORT", as WinHTTP names a proxy.
    std::wstring Address() const;
    void Serve(const std::string& url, Answer answer);
    void Serve(const std::string& url, const std::string& body) { Serve(url, Answer{200, body, -1}); }
    std::vector<std::string> Requests() const;

private:
    void Run();
    void Handle(SOCKET client);

    SOCKET m_listener = INVALID_SOCKET;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_lock;
    std::map<std::string, Answer> m_answers;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};
