#include "util/qr.hpp"

#include <qrencode.h>

namespace qavix {

std::optional<QrGrid> qr_encode(std::string_view text) {
    std::string owned(text);
    QRcode* code = QRcode_encodeString(owned.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (code == nullptr) return std::nullopt;
    QrGrid grid;
    grid.width = code->width;
    grid.dark.resize(static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width));
    for (std::size_t i = 0; i < grid.dark.size(); ++i) grid.dark[i] = (code->data[i] & 1) != 0;
    QRcode_free(code);
    return grid;
}

std::string qr_draw(const QrGrid& grid) {
    constexpr int kBorder = 2;
    const int n = grid.width + 2 * kBorder;
    auto dark = [&](int x, int y) { return grid.at(x - kBorder, y - kBorder); };
    std::string out;
    for (int y = 0; y < n; y += 2) {
        out += "  ";
        for (int x = 0; x < n; ++x) {
            const bool upper = dark(x, y);
            const bool lower = y + 1 < n && dark(x, y + 1);
            if (upper && lower) out += "\u2588";
            else if (upper) out += "\u2580";
            else if (lower) out += "\u2584";
            else out += ' ';
        }
        out += '\n';
    }
    return out;
}

}  // namespace qavix
