#include "serve/guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "arguments.h"

namespace usbdaq::tool::serve {

namespace {

std::string withPort(const std::string& host, unsigned port) {
    return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// "192.0.2.7" or "[2001:db8::7]": an address by number, which no name server can point elsewhere.
bool addressByNumber(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1;
    return inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

}  // namespace

Guard::Guard(const std::string& host, unsigned port, std::string token)
    : anyAddress_(host == "0.0.0.0" || host == "::"), port_(port), token_(std::move(token)),
      authority_(withPort(host, port)) {
    hosts_.push_back(authority_);
    // A loopback server answers to the loopback names of its port: the browser
    // sends what the user typed. Another address only to itself.
    if (isLoopbackHost(host) || anyAddress_)
        for (const char* name : {"localhost", "127.0.0.1", "::1"}) {
            const std::string h = withPort(name, port);
            if (h != authority_) hosts_.push_back(h);
        }
}

GuardVerdict Guard::check(const std::string& hostHeader, const std::optional<std::string>& origin,
                          const std::string& queryToken, const std::string& cookieHeader, bool changes) const {
    GuardVerdict v;
    bool known = false;
    for (const auto& h : hosts_) known = known || h == hostHeader;
    // On every address of the machine: any of them by number, at this port.
    const std::string suffix = fmt::format(":{}", port_);
    if (!known && anyAddress_ && hostHeader.size() > suffix.size() &&
        hostHeader.compare(hostHeader.size() - suffix.size(), suffix.size(), suffix) == 0)
        known = addressByNumber(hostHeader.substr(0, hostHeader.size() - suffix.size()));
    if (!known) {
        v.why = fmt::format("Host '{}' is not this server ({})", hostHeader, authority_);
        return v;
    }
    if (origin) {
        // The page's own origin is the Host it was loaded from.
        if (*origin != "http://" + hostHeader) {
            v.why = fmt::format("Origin '{}' is not this server's page", *origin);
            return v;
        }
    } else if (changes) {
        // A browser sends Origin with every POST; a request that changes the
        // module without one came from elsewhere.
        v.why = "a request that changes the module must carry the page's Origin";
        return v;
    }
    if (!token_.empty()) {
        const bool inUrl = sameSecret(token_, queryToken);
        if (!inUrl && !sameSecret(token_, cookieValue(cookieHeader, kCookie))) {
            v.why = "this server needs the token printed with its URL";
            return v;
        }
        v.setCookie = inUrl;
    }
    v.allowed = true;
    return v;
}

bool sameSecret(const std::string& expected, const std::string& given) {
    // Every byte of the expected secret is looked at whatever the given one holds.
    unsigned char diff = expected.size() == given.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : 0));
    return diff == 0 && !expected.empty();
}

std::string randomToken() {
    std::ifstream random("/dev/urandom", std::ios::binary);
    unsigned char bytes[16];
    if (!random.read(reinterpret_cast<char*>(bytes), sizeof bytes))
        throw std::runtime_error("cannot read /dev/urandom for the token");
    std::string out;
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

std::string cookieValue(const std::string& header, const std::string& name) {
    std::size_t at = 0;
    while (at < header.size()) {
        while (at < header.size() && (header[at] == ' ' || header[at] == ';')) ++at;
        const std::size_t end = std::min(header.find(';', at), header.size());
        const std::string item = header.substr(at, end - at);
        if (item.size() > name.size() && item.compare(0, name.size(), name) == 0 && item[name.size()] == '=')
            return item.substr(name.size() + 1);
        at = end;
    }
    return "";
}

}  // namespace usbdaq::tool::serve
