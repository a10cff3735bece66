/*
 * Turns text into a module grid with libqrencode and draws such a grid two rows at a time, qr_draw
 * and qr_draw_colour differing only in the border and colour codes they give to draw.
 */
#include "util/qr.hpp"

#include <qrencode.h>

namespace qavix {

std::optional<QrGrid> qr_encode(std::string_view text) {
    // The library reads a null-terminated string, which a string_view does not promise.
    std::string owned(text);
    QRcode* code = QRcode_encodeString(owned.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (code == nullptr) return std::nullopt;
    QrGrid grid;
    grid.width = code->width;
    grid.dark.resize(static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width));
    // Bit 0 of a libqrencode byte is the colour; the other bits are dropped.
    for (std::size_t i = 0; i < grid.dark.size(); ++i) grid.dark[i] = (code->data[i] & 1) != 0;
    QRcode_free(code);
    return grid;
}

namespace {

std::string draw(const QrGrid& grid, int border, std::string_view line_start, std::string_view line_end) {
    const int n = grid.width + 2 * border;
    auto dark = [&](int x, int y) { return grid.at(x - border, y - border); };
    std::string out;
    for (int y = 0; y < n; y += 2) {
        out += "  ";
        out += line_start;
        for (int x = 0; x < n; ++x) {
            const bool upper = dark(x, y);
            // An odd n leaves the last line without a lower row: width 21 with border 2 gives n =
            // 25, so y = 24 draws upper modules alone.
            const bool lower = y + 1 < n && dark(x, y + 1);
            if (upper && lower) out += "\u2588";
            else if (upper) out += "\u2580";
            else if (lower) out += "\u2584";
            else out += ' ';
        }
        out += line_end;
        out += '\n';
    }
    return out;
}

}  // namespace

std::string qr_draw(const QrGrid& grid) { return draw(grid, 2, "", ""); }

// Black foreground (30) on a white background (47).
std::string qr_draw_colour(const QrGrid& grid) { return draw(grid, 4, "\x1b[30;47m", "\x1b[0m"); }

}  // namespace qavix
