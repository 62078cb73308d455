#include "app_context/app_config.hpp"

namespace rudevezivi::app_context {

// A rounded teal square with a white "R"-like mark; drawn rather than decoded so the program
// needs no image file at run time.
RgbaImage application_icon() {
    RgbaImage image{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
    auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        auto* p = &image.pixels[static_cast<std::size_t>((y * 32 + x) * 4)];
        p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    };
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            int dx = x < 4 ? 4 - x : (x > 27 ? x - 27 : 0);
            int dy = y < 4 ? 4 - y : (y > 27 ? y - 27 : 0);
            if (dx * dx + dy * dy <= 16)
                put(x, y, 0x13, 0x8a, 0x8a);
        }
    for (int y = 8; y < 24; ++y) {
        put(10, y, 255, 255, 255), put(11, y, 255, 255, 255);
        if (y >= 16)
            put(12 + (y - 16), y, 255, 255, 255), put(13 + (y - 16), y, 255, 255, 255);
    }
    for (int x = 10; x < 20; ++x)
        put(x, 8, 255, 255, 255), put(x, 15, 255, 255, 255);
    for (int y = 8; y < 16; ++y)
        put(20, y, 255, 255, 255);
    return image;
}

}  // namespace rudevezivi::app_context
