// The one piece of Imath that FreeImage's TIFF plugin uses: a 16-bit IEEE 754
// half float read from its bits and widened to float.
#pragma once
#include <cstdint>
#include <cstring>

class half {
public:
    void setBits(uint16_t bits) { bits_ = bits; }
    uint16_t bits() const { return bits_; }
    operator float() const
    {
        const uint32_t sign = static_cast<uint32_t>(bits_ & 0x8000u) << 16;
        uint32_t exponent = (bits_ >> 10) & 0x1fu;
        uint32_t mantissa = bits_ & 0x3ffu;
        uint32_t out;
        if (exponent == 0x1f) {
            out = sign | 0x7f800000u | (mantissa << 13); // infinity, NaN
        } else if (exponent != 0) {
            out = sign | ((exponent + 112) << 23) | (mantissa << 13);
        } else if (mantissa == 0) {
            out = sign; // signed zero
        } else { // subnormal: normalise
            exponent = 113;
            while (!(mantissa & 0x400u)) {
                mantissa <<= 1;
                --exponent;
            }
            out = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
        }
        float value;
        std::memcpy(&value, &out, sizeof value);
        return value;
    }

private:
    uint16_t bits_ = 0;
};
