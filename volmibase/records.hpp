#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <variant>
#include <vector>

#include "common/failures.hpp"
#include "volmibase/volmibase_api.h"

namespace trelk {

// A field's value in a walk over a record: bytes, or an integer.
using FieldValue = std::variant<std::vector<std::uint8_t>, std::uint64_t>;
struct Field {
    std::string_view name;
    FieldValue value;
};

// Writing a byte-array field of N bytes takes an array of exactly N bytes, a
// byte string of exactly N bytes, or at most N integers (low 8 bits each,
// zero bytes after them).
template <std::size_t N>
void write_bytes_field(std::uint8_t (&field)[N], const std::array<std::uint8_t, N>& bytes) {
    for (std::size_t i = 0; i < N; ++i) field[i] = bytes[i];
}

template <std::size_t N>
void write_bytes_field(std::uint8_t (&field)[N], std::string_view byte_string) {
    if (byte_string.size() != N)
        throw ValueFailure("a byte string for a field of " + std::to_string(N) + " bytes must have " +
                           std::to_string(N) + " bytes, not " + std::to_string(byte_string.size()));
    for (std::size_t i = 0; i < N; ++i) field[i] = static_cast<std::uint8_t>(byte_string[i]);
}

template <std::size_t N>
void write_bytes_field(std::uint8_t (&field)[N], const std::vector<std::int64_t>& integers) {
    if (integers.size() > N)
        throw ValueFailure("a field of " + std::to_string(N) + " bytes takes at most " + std::to_string(N) +
                           " entries, not " + std::to_string(integers.size()));
    for (std::size_t i = 0; i < N; ++i)
        field[i] = i < integers.size() ? static_cast<std::uint8_t>(integers[i] & 0xFF) : 0;
}

template <std::size_t N>
void write_bytes_field(std::uint8_t (&field)[N], std::initializer_list<std::int64_t> integers) {
    write_bytes_field(field, std::vector<std::int64_t>(integers));
}

// A numeric field keeps the low bits of the integer that fit its width.
template <class UInt>
void write_number_field(UInt& field, std::int64_t value) {
    field = static_cast<UInt>(static_cast<std::uint64_t>(value));
}

using ::CalibrationSettingsRequest;
using ::GetIdentityInformationResponse;
using CalibrationSettingsResponse = CalibrationSettingsRequest;

static_assert(sizeof(GetIdentityInformationResponse) == 72);
static_assert(offsetof(GetIdentityInformationResponse, manufacturer) == 0);
static_assert(offsetof(GetIdentityInformationResponse, product_name) == 16);
static_assert(offsetof(GetIdentityInformationResponse, controller_name) == 32);
static_assert(offsetof(GetIdentityInformationResponse, hardware_major) == 48);
static_assert(offsetof(GetIdentityInformationResponse, hardware_minor) == 49);
static_assert(offsetof(GetIdentityInformationResponse, hardware_bugfix) == 50);
static_assert(offsetof(GetIdentityInformationResponse, bootloader_major) == 52);
static_assert(offsetof(GetIdentityInformationResponse, bootloader_minor) == 53);
static_assert(offsetof(GetIdentityInformationResponse, bootloader_bugfix) == 54);
static_assert(offsetof(GetIdentityInformationResponse, firmware_major) == 56);
static_assert(offsetof(GetIdentityInformationResponse, firmware_minor) == 57);
static_assert(offsetof(GetIdentityInformationResponse, firmware_bugfix) == 58);
static_assert(offsetof(GetIdentityInformationResponse, serial_number) == 60);
static_assert(offsetof(GetIdentityInformationResponse, reserved) == 64);
static_assert(sizeof(CalibrationSettingsRequest) == 4);

// Every field in layout order.
std::vector<Field> fields(const GetIdentityInformationResponse& record);
std::vector<Field> fields(const CalibrationSettingsRequest& record);

}  // namespace trelk
