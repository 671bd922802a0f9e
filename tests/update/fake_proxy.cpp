// fake_proxy.cpp: see fake_proxy.h.
#include "fake_proxy.h"

#include <ws2tcpip.h>

FakeProxy::FakeProxy()
{
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    m_listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the system picks a free one and getsockname reads it back for
    // Address.
    bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int size = sizeof address;
    getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size);
    m_port = ntohs(address.sin_port);
    listen(m_listener, 16);
    // Started last, since Run needs the listening socket.
    m_thread = std::thread([this] { Run(); });
}

FakeProxy::~FakeProxy()
{
    // Run may be blocked in accept, where it does not look at the flag; closing the socket makes
    // accept fail and ends the loop. The join comes before WSACleanup so that no socket call is
    // still under way.
    m_stop = true;
    closesocket(m_listener);
    m_thread.join();
    WSACleanup();
}

std::wstring FakeProxy::Address() const
{
    return L"127.0.0.1:" + std::to_wstring(m_port);
}

void FakeProxy::Serve(const std::string& url, Answer answer)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_answers[url] = std::move(answer);
}

std::vector<std::string> FakeProxy::Requests() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_requests;
}

void FakeProxy::Run()
{
    while (!m_stop) {
        SOCKET client = accept(m_listener, nullptr, nullptr);
        if (client == INVALID_SOCKET)
            break;
        // One client at a time: the next waits in the listen queue until this answer is sent.
        Handle(client);
        closesocket(client);
    }
}

void FakeProxy::Handle(SOCKET client)
{
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        int n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        head.append(buffer, static_cast<size_t>(n));
    }
    std::string line = head.substr(0, head.find("\r\n"));
    // "GET http://host/path HTTP/1.1": the address between the blanks.
    size_t first = line.find(' '), last = line.rfind(' ');
    std::string url = first == std::string::npos ? "" : line.substr(first + 1, last - first - 1);
    // Wine's WinHTTP names the default port ("http://host:80/path").
    size_t port = url.find(":80/", 7);
    if (url.rfind("http://", 0) == 0 && port != std::string::npos && port < url.find('/', 7))
        url.erase(port, 3);
    Answer answer{404, "not here", -1};
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Noted before the lookup, so requests that end in 404 are kept too. The answer is copied
        // under the lock and sent without it.
        m_requests.push_back(line);
        auto it = m_answers.find(url);
        if (it != m_answers.end())
            answer = it->second;
    }
    std::string reply = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nConnection: close\r\n";
    if (answer.declared != -2)
        reply += "Content-Length: " +
                 std::to_string(answer.declared == -1 ? static_cast<long long>(answer.body.size()) : answer.declared) +
                 "\r\n";
    reply += "\r\n";
    // Cuts only the body; the declared length above stays as it was.
    reply += answer.body.substr(0, answer.cutAfter);
    for (size_t at = 0; at < reply.size();) {
        int n = send(client, reply.data() + at, static_cast<int>(reply.size() - at), 0);
        if (n <= 0)
            break;
        at += static_cast<size_t>(n);
    }
    shutdown(client, SD_SEND);
}
