/*
 * Turns the device library's records into lists of named values that can be walked without knowing
 * the record's type. Numbers are widened to 64 bits and byte arrays copied, so a list stays usable
 * after its record is gone.
 */
#include "volmibase/records.hpp"

namespace trelk {
namespace {

template <std::size_t N>
FieldValue bytes_of(const std::uint8_t (&field)[N]) {
    // All N bytes are kept, zeros included: no field is cut at its first zero as text would be.
    return std::vector<std::uint8_t>(field, field + N);
}

}  // namespace

// The order is written by hand and must follow the record's layout.
std::vector<Field> fields(const GetIdentityInformationResponse& r) {
    return {
        {"manufacturer", bytes_of(r.manufacturer)},
        {"product_name", bytes_of(r.product_name)},
        {"controller_name", bytes_of(r.controller_name)},
        {"hardware_major", std::uint64_t{r.hardware_major}},
        {"hardware_minor", std::uint64_t{r.hardware_minor}},
        {"hardware_bugfix", std::uint64_t{r.hardware_bugfix}},
        {"bootloader_major", std::uint64_t{r.bootloader_major}},
        {"bootloader_minor", std::uint64_t{r.bootloader_minor}},
        {"bootloader_bugfix", std::uint64_t{r.bootloader_bugfix}},
        {"firmware_major", std::uint64_t{r.firmware_major}},
        {"firmware_minor", std::uint64_t{r.firmware_minor}},
        {"firmware_bugfix", std::uint64_t{r.firmware_bugfix}},
        {"serial_number", std::uint64_t{r.serial_number}},
        {"reserved", bytes_of(r.reserved)},
    };
}

std::vector<Field> fields(const CalibrationSettingsRequest& r) {
    return {{"reserved0", bytes_of(r.reserved0)}};
}

}  // namespace trelk
