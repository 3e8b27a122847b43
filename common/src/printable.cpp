/*
 * Escapes control characters and stray bytes in a text, copies the rest, and cuts it at a number
 * of characters. Both loops step by utf8_sequence_length, so a character is never split.
 */
#include "printable.hpp"

#include <fmt/format.h>

#include "texts.hpp"
#include "utf8.hpp"

namespace quenmar {

std::string printable(std::string_view text, std::size_t max_chars) {
    std::string out;
    std::size_t chars = 0;
    std::size_t at = 0;
    for (; at < text.size() && chars < max_chars; ++chars) {
        const std::size_t length = utf8_sequence_length(text.substr(at));
        const auto b0 = static_cast<unsigned char>(text[at]);
        if (length == 0) {
            out += fmt::format("\\x{:02x}", b0);
            at += 1;
        } else if ((b0 < 0x20 && b0 != '\t') || b0 == 0x7F) {
            out += fmt::format("\\u{:04x}", b0);
            at += 1;
        } else if (length == 2 && b0 == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) {
            // U+0080..U+009F: the C1 controls, CSI among them.
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[at + 1]));
            at += 2;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    // Counts what is left by the same rule, a stray byte as one.
    if (at < text.size()) {
        std::size_t left = 0;
        for (; at < text.size(); ++left) {
            const std::size_t length = utf8_sequence_length(text.substr(at));
            at += length == 0 ? 1 : length;
        }
        out += fmt::format(texts::cut_text, left);
    }
    return out;
}

}  // namespace quenmar
