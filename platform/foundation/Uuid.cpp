#include "platform/foundation/Uuid.h"

#include <array>
#include <cstdint>
#include <random>

std::string newUUID() {
    // Drawn afresh each time from the system's source: no state to share between threads.
    std::random_device device;
    std::array<uint8_t, 16> bytes;
    for (size_t i = 0; i < bytes.size(); i += 4) {
        const uint32_t r = uint32_t(device());
        for (size_t k = 0; k < 4; ++k) bytes[i + k] = uint8_t(r >> (8 * k));
    }
    bytes[6] = uint8_t((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}
