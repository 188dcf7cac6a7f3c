#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// An absolute URL as the platform parses it (RFC 3986). Relative references and text
// that is not a URL do not parse. Parts are as written, except the path, which is
// percent-decoded. The Linux backend parses with GLib's GUri.
class Url {
public:
    static std::optional<Url> parse(std::string_view text);
    // Text as a person writes it where a URL is asked for: an absolute URL, or a
    // relative reference (RFC 3986), which has no scheme and mostly no host
    // ("exams.example.org" is a relative path). Text that is neither does not parse.
    static std::optional<Url> parseReference(std::string_view text);

    const std::string& absoluteString() const { return absoluteString_; }
    const std::string& scheme() const { return scheme_; }
    // The host as written (no brackets around an IPv6 literal); absent when there is none.
    const std::optional<std::string>& host() const { return host_; }
    // The port written after the host; absent when the URL names none.
    const std::optional<std::int64_t>& port() const { return port_; }
    // The percent-decoded path ("" when the URL has none).
    const std::string& path() const { return path_; }

    bool operator==(const Url&) const = default;

private:
    Url() = default;
    std::string absoluteString_;
    std::string scheme_;
    std::optional<std::string> host_;
    std::optional<std::int64_t> port_;
    std::string path_;
    friend struct UrlParts;
};

// How a backend builds a Url from the parts it parsed.
struct UrlParts {
    std::string absoluteString;
    std::string scheme;
    std::optional<std::string> host;
    std::optional<std::int64_t> port;
    std::string path;
    Url make() const {
        Url url;
        url.absoluteString_ = absoluteString;
        url.scheme_ = scheme;
        url.host_ = host;
        url.port_ = port;
        url.path_ = path;
        return url;
    }
};

}  // namespace platform
