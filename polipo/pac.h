// The proxy auto-configuration file polipo serves at /proxy.pac: a
// FindProxyForURL that makes the router's decisions by name (the user's
// rules, in bypass_cn also the domestic domains, names without a dot and
// local addresses), with no DNS lookups (no dnsResolve, no isInNet on names),
// and sends everything else to the proxy alone: never "; DIRECT" after it, so
// that a lost tunnel does not quietly send traffic outside it. The CN address
// table stays in the router (a literal CN address reaches the proxy, which
// sends it direct). Its data stays inside FindProxyForURL's own scope, and it
// is served with "X-Content-Type-Options: nosniff", so that a page of
// another origin that includes it as a script runs nothing and reads nothing.
#pragma once

#include <string>

#include "router.h"

namespace polipo {

// `proxy` is "host:port" of the proxy itself.
std::string BuildPac(ProxyMode mode, const RuleSet& rules, const DomainTable& domestic, const std::string& proxy);

// A strong validator of the text: a quoted hash.
std::string PacEtag(const std::string& text);

}  // namespace polipo
