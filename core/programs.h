// programs.h: the two helper programs the client starts and the local
// addresses they serve. The tray's proxy balloon (IDS_PROXY_INFO) and pconfig
// name the same two ports.
#pragma once

// The SSH client; opens the SOCKS listener.
constexpr wchar_t TunnelProgramName[] = L"plinkex.exe";
// The HTTP proxy; forwards through the SOCKS listener.
constexpr wchar_t ProxyProgramName[] = L"polipo.exe";
// The HTTP proxy's configuration file, beside the program.
constexpr wchar_t ProxyConfigName[] = L"pconfig";

constexpr int SocksPort = 10060;
constexpr int HttpProxyPort = 8123;
// What the system proxy setting points at while Pelmar's proxy is on.
constexpr wchar_t HttpProxyAddress[] = L"127.0.0.1:8123";

// The HTTP proxy's exit code when it cannot listen because another program
// holds its address (any other failure to start exits 1).
constexpr int ProxyExitPortTaken = 2;
