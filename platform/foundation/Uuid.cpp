#include "platform/foundation/Uuid.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <random>

std::string newUUID() {
    static std::mutex mutex;
    static std::random_device device;
    static std::mt19937_64 engine((uint64_t(device()) << 32) ^ device() ^
                                  uint64_t(std::random_device{}()) << 16);
    std::array<uint8_t, 16> bytes;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = 0; i < bytes.size(); i += 8) {
            const uint64_t r = engine();
            for (size_t k = 0; k < 8; ++k) bytes[i + k] = uint8_t(r >> (8 * k));
        }
    }
    bytes[6] = uint8_t((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}
