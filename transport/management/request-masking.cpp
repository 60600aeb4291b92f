// The secret masking of logged management requests. One pass over the text with an explicit
// nesting count, so a body of any size and depth costs linear time and constant stack.
#include <array>
#include <string>
#include <string_view>

#include "platform/hex.h"
#include "transport/management/management-session.h"

namespace vyr {

namespace {

constexpr std::string_view kHidden = "<hidden>";

// Members whose values are secrets (a node's certificate with its private key, and the
// certificate of the next node), in any encoding.
constexpr std::array<std::string_view, 2> kSecretKeys = {"thisNodeCertificateWithKey",
                                                          "nextNodeCertificate"};

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsBase64(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
           c == '/' || c == '=';
}

std::size_t SkipSpace(std::string_view text, std::size_t at) {
    while (at < text.size() && IsSpace(text[at])) {
        ++at;
    }
    return at;
}

// The end (one past the closing quote) of the string that opens at `at`; the text's end when it
// is not closed.
std::size_t StringEnd(std::string_view text, std::size_t at) {
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return text.size();
}

// The text of a string token (quotes excluded) with its escapes resolved as far as a key name
// needs: \uXXXX below 0x80 and the one-letter escapes; anything else makes it no secret key.
std::string KeyText(std::string_view token) {
    std::string key;
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] != '\\') {
            key += token[i];
            continue;
        }
        if (++i >= token.size()) {
            break;
        }
        if (token[i] == 'u' && i + 4 < token.size()) {
            int value = 0;
            for (std::size_t k = 1; k <= 4; ++k) {
                const int digit = platform::HexDigitValue(token[i + k]);
                if (digit < 0) {
                    return {};
                }
                value = value * 16 + digit;
            }
            if (value >= 0x80) {
                return {};
            }
            key += static_cast<char>(value);
            i += 4;
        } else {
            key += token[i];
        }
    }
    return key;
}

bool IsSecretKey(std::string_view token) {
    const std::string key = KeyText(token);
    for (std::string_view secret : kSecretKeys) {
        if (key == secret) {
            return true;
        }
    }
    return false;
}

// The end of the JSON value that begins at `at`: a string, or an object or array followed to its
// matching close (strings inside skipped), or a scalar up to the next delimiter.
std::size_t ValueEnd(std::string_view text, std::size_t at) {
    if (at >= text.size()) {
        return at;
    }
    if (text[at] == '"') {
        return StringEnd(text, at);
    }
    if (text[at] == '{' || text[at] == '[') {
        std::size_t depth = 0;
        for (std::size_t i = at; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '"') {
                i = StringEnd(text, i) - 1;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0) {
                    return i + 1;
                }
            }
        }
        return text.size();
    }
    std::size_t i = at;
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
           !IsSpace(text[i])) {
        ++i;
    }
    return i;
}

// `text` with every base64 run that begins with "RUdJ" replaced.
std::string MaskPemBase64(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, 4, "RUdJ") == 0) {
            out += kHidden;
            i += 4;
            while (i < text.size() && IsBase64(text[i])) {
                ++i;
            }
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace

std::string ManagementSession::MaskSecrets(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    std::size_t i = 0;
    while (i < body.size()) {
        if (body[i] != '"') {
            out += body[i++];
            continue;
        }
        const std::size_t end = StringEnd(body, i);
        const std::string_view token = body.substr(i, end - i);
        out += token;
        i = end;
        const std::size_t colon = SkipSpace(body, i);
        if (colon >= body.size() || body[colon] != ':' || token.size() < 2 ||
            !IsSecretKey(token.substr(1, token.size() - 2))) {
            continue;
        }
        const std::size_t value = SkipSpace(body, colon + 1);
        out.append(body.substr(i, value - i));
        const std::size_t valueEnd = ValueEnd(body, value);
        if (valueEnd > value) {
            out += '"';
            out += kHidden;
            out += '"';
        }
        i = valueEnd;
    }
    return MaskPemBase64(out);
}

std::string ManagementSession::MaskParseError(std::string_view text) {
    constexpr std::string_view kExcerpt = "last read: '";
    const std::size_t at = text.find(kExcerpt);
    if (at == std::string_view::npos) {
        return std::string(text);
    }
    const std::size_t begin = at + kExcerpt.size();
    // The excerpt ends at a quote, before "; expected ..." when the parser adds it. Searching from
    // the back hides the whole excerpt, whatever quotes it holds itself.
    std::size_t end = text.rfind("'; expected ");
    if (end == std::string_view::npos || end < begin) {
        end = text.rfind('\'');
    }
    if (end == std::string_view::npos || end < begin || begin >= text.size() || text[begin] != '"') {
        return std::string(text);
    }
    return std::string(text.substr(0, begin)) + "\"" + std::string(kHidden) + std::string(text.substr(end));
}

}  // namespace vyr
