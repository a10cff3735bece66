// The terminal QR code of a relay ceremony URL.
#include <gtest/gtest.h>

#include "support/webauthn_fixture.hpp"
#include "util/qr.hpp"
#include "webauthn/relay.hpp"

namespace qavix::testing {
namespace {

class QrTest : public WebauthnTest {};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (true) {
        auto nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            out.push_back(text.substr(pos));
            return out;
        }
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
}

// Characters counted as code points (each block character is one column).
std::size_t columns(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char ch : s)
        if ((ch & 0xC0) != 0x80) ++n;
    return n;
}

TEST_F(QrTest, VersionOneSymbolLayout) {
    const std::string url = "HELLO";
    auto grid = qr_encode(url);
    ASSERT_TRUE(grid);
    ASSERT_EQ(grid->width, 21);
    const std::string text = webauthn::render_qr(url);
    auto lines = lines_of(text);
    // leading empty line, 13 picture lines, trailing empty line, then the end of the text
    ASSERT_EQ(lines.size(), 16u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[14], "");
    EXPECT_EQ(lines[15], "");
    for (int i = 1; i <= 13; ++i) {
        EXPECT_EQ(columns(lines[i]), 27u) << "line " << i;
        EXPECT_EQ(lines[i].rfind("  ", 0), 0u);
    }
    EXPECT_EQ(lines[1], std::string(27, ' '));
    EXPECT_EQ(lines[13], std::string(27, ' '));
    // Row pair 2/3 starts the finder pattern: border, border, then modules (0,0) and (0,1), both dark.
    // Line 2 holds module rows 0 and 1 after the border: the finder's top
    // edge over its open middle.
    EXPECT_EQ(lines[2].substr(0, 4 + 7 * 3), "    \u2588\u2580\u2580\u2580\u2580\u2580\u2588");
}

TEST_F(QrTest, DrawingDecodesBackToTheUrl) {
    if (std::system("command -v zbarimg >/dev/null 2>&1") != 0 ||
        std::system("command -v convert >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "zbarimg or convert not installed";
    auto params = webauthn::make_setup_params();
    const std::string url = params->url;
    const std::string text = webauthn::render_qr(url);

    // Back from characters to modules: each character holds two stacked modules.
    auto lines = lines_of(text);
    std::vector<std::vector<bool>> rows;
    for (std::size_t i = 1; i + 2 < lines.size(); ++i) {
        std::vector<bool> upper, lower;
        const std::string& l = lines[i];
        for (std::size_t pos = 2; pos < l.size();) {
            if (l.compare(pos, 3, "\u2588") == 0) { upper.push_back(true); lower.push_back(true); pos += 3; }
            else if (l.compare(pos, 3, "\u2580") == 0) { upper.push_back(true); lower.push_back(false); pos += 3; }
            else if (l.compare(pos, 3, "\u2584") == 0) { upper.push_back(false); lower.push_back(true); pos += 3; }
            else { upper.push_back(false); lower.push_back(false); pos += 1; }
        }
        rows.push_back(upper);
        rows.push_back(lower);
    }
    const int n = static_cast<int>(rows.front().size());
    rows.resize(n);
    const int scale = 4;
    const fs::path pbm = fs::path(data_) / "qr.pbm";
    const fs::path png = fs::path(data_) / "qr.png";
    fs::create_directories(data_);
    {
        std::ofstream out(pbm);
        out << "P1\n" << n * scale << " " << n * scale << "\n";
        for (int y = 0; y < n * scale; ++y) {
            for (int x = 0; x < n * scale; ++x) out << (rows[y / scale][x / scale] ? "1 " : "0 ");
            out << "\n";
        }
    }
    const std::string convert = "convert " + pbm.string() + " " + png.string();
    ASSERT_EQ(std::system(convert.c_str()), 0);
    const std::string cmd = "zbarimg --raw -q " + png.string() + " 2>/dev/null";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string decoded;
    char buf[512];
    while (std::size_t got = std::fread(buf, 1, sizeof buf, pipe)) decoded.append(buf, got);
    ::pclose(pipe);
    while (!decoded.empty() && (decoded.back() == '\n' || decoded.back() == '\r')) decoded.pop_back();
    EXPECT_EQ(decoded, url);
}

// On a colour terminal the code carries its own colours, black on white, so a
// dark theme cannot invert it, and the standard four-module quiet zone.
TEST_F(QrTest, ColourDrawingSetsItsOwnColoursAndQuietZone) {
    auto grid = qr_encode("HELLO");
    ASSERT_TRUE(grid);
    const auto plain = lines_of(qr_draw(*grid));
    const auto colour = lines_of(qr_draw_colour(*grid));
    const std::string start = "  \x1b[30;47m", end = "\x1b[0m";
    ASSERT_EQ(colour.size(), 15u + 1);  // (21 + 8) / 2 rounded up, then the end of the text
    for (std::size_t i = 0; i + 1 < colour.size(); ++i) {
        ASSERT_EQ(colour[i].rfind(start, 0), 0u) << i;
        ASSERT_EQ(colour[i].substr(colour[i].size() - end.size()), end) << i;
        EXPECT_EQ(columns(colour[i].substr(start.size(), colour[i].size() - start.size() - end.size())), 29u);
    }
    // Two more blank modules each side: the plain picture's rows sit one line
    // lower and two columns further in.
    for (std::size_t i = 0; i + 1 < plain.size(); ++i) {
        const std::string inner = colour[i + 1].substr(start.size() + 2, plain[i].size() - 2);
        EXPECT_EQ(inner, plain[i].substr(2)) << i;
    }
}

TEST_F(QrTest, TooLongForAnySymbolFallsBackToTheUrl) {
    const std::string url = "https://relay.example.com/auth.html?x=" + std::string(4000, 'q');
    EXPECT_FALSE(qr_encode(url));
    EXPECT_EQ(webauthn::render_qr(url), "Open this URL on your phone:\n" + url + "\n");
}

}  // namespace
}  // namespace qavix::testing
