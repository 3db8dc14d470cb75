// Who may talk to the page's server. A page of another site open in the same
// browser can send requests to a loopback address, and a name it controls can
// be pointed at one (DNS rebinding): requests whose Host or Origin is not this
// server are refused, and on an address other than loopback every request
// must carry a random token, in the URL or the cookie the page gets for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace usbdaq::tool::serve {

struct GuardVerdict {
    bool allowed = false;
    std::string why;            // for the 403's body when refused
    bool setCookie = false;     // the token came in the URL: hand it over as a cookie
};

class Guard {
public:
    // host and port as the server is bound; token empty: none asked for.
    Guard(const std::string& host, unsigned port, std::string token);

    // hostHeader and origin as the request has them (origin unset: absent);
    // the token from the URL's query and from the Cookie header.
    GuardVerdict check(const std::string& hostHeader, const std::optional<std::string>& origin,
                       const std::string& queryToken, const std::string& cookieHeader, bool changes) const;

    const std::string& token() const { return token_; }
    // "host:port" as a URL has it (IPv6 in brackets).
    const std::string& authority() const { return authority_; }
    static constexpr const char* kCookie = "usbdaq_token";

private:
    std::vector<std::string> hosts_;  // the Host values this server answers to
    bool anyAddress_ = false;         // bound to 0.0.0.0 or ::: any address of the machine, by number
    unsigned port_ = 0;
    std::string token_;
    std::string authority_;
};

// Equal without a time that depends on where they differ.
bool sameSecret(const std::string& expected, const std::string& given);
// 32 hex digits from the system's random source.
std::string randomToken();
// The value of `name` in a Cookie header ("" if absent).
std::string cookieValue(const std::string& header, const std::string& name);

}  // namespace usbdaq::tool::serve
