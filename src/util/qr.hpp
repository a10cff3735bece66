// QR codes drawn as terminal text with half-block characters.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qavix {

// The module grid of `text` at error-correction level M (smallest version,
// automatic segment modes); row-major, true = dark. Empty when the text does
// not fit any version.
struct QrGrid {
    int width = 0;
    std::vector<bool> dark;
    bool at(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < width && dark[y * width + x]; }
};
std::optional<QrGrid> qr_encode(std::string_view text);

// The drawing: a two-module light border, two module rows per line, each
// line "  " followed by one of "█", "▀", "▄", " " per column and a line feed.
// Neither the leading nor the trailing empty line is included.
std::string qr_draw(const QrGrid& grid);

// The same for a colour terminal, readable whatever its own colours: black
// modules on white, with the standard four-module quiet zone, each line's
// colours set explicitly and reset at its end.
std::string qr_draw_colour(const QrGrid& grid);

}  // namespace qavix
