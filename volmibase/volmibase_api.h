/* The C functions of the native device library, as the binding calls them. */
#ifndef TRELK_VOLMIBASE_API_H
#define TRELK_VOLMIBASE_API_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef _WIN32
/* Spelled out so that a build with another default convention still matches the library, in calls
   and callbacks alike. */
#define VOLMI_CALL __cdecl
#else
#define VOLMI_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Natural alignment leaves no filler bytes; multi-byte fields in host order. */
typedef struct GetIdentityInformationResponse {
    uint8_t manufacturer[16];
    uint8_t product_name[16];
    uint8_t controller_name[16];
    /* The three texts take 48 bytes and each version 1+1+2, so serial_number falls at 60, a
       multiple of 4, and the record ends at 72 without padding. Reordering fields could break
       this. */
    uint8_t hardware_major;
    uint8_t hardware_minor;
    uint16_t hardware_bugfix;
    uint8_t bootloader_major;
    uint8_t bootloader_minor;
    uint16_t bootloader_bugfix;
    uint8_t firmware_major;
    uint8_t firmware_minor;
    uint16_t firmware_bugfix;
    uint32_t serial_number;
    uint8_t reserved[8];
} GetIdentityInformationResponse;

typedef struct CalibrationSettingsRequest {
    uint8_t reserved0[4];
} CalibrationSettingsRequest;

typedef void(VOLMI_CALL* volmibase_log_fn)(int level, const wchar_t* message, void* user_data);
typedef void*(VOLMI_CALL* volmibase_alloc_fn)(size_t size);

/* The result is a handle or -1, not a status: 0 and other negatives are open devices. */
typedef int(VOLMI_CALL* volmibase_open_device_fn)(const char* uri);
typedef int(VOLMI_CALL* volmibase_close_device_fn)(int* handle);
/* No size is passed, so the buffer must already hold the longest text the library writes. */
typedef int(VOLMI_CALL* volmibase_libversion_fn)(char* buffer);
typedef int(VOLMI_CALL* volmibase_get_identity_information_fn)(int handle,
                                                               GetIdentityInformationResponse* out);
typedef int(VOLMI_CALL* volmibase_handle_fn)(int handle);
/* One type serves reading and writing, hence the non-const pointer even when settings are only
   sent. */
typedef int(VOLMI_CALL* volmibase_calibration_fn)(int handle, CalibrationSettingsRequest* settings);
typedef int(VOLMI_CALL* volmibase_get_profile_fn)(int handle, char** text, volmibase_alloc_fn alloc);
/* The length is an int, so a longer size_t must be ruled out before narrowing. */
typedef int(VOLMI_CALL* volmibase_set_profile_fn)(int handle, const char* text, int length);
typedef int(VOLMI_CALL* volmibase_set_logging_callback_fn)(volmibase_log_fn callback);
typedef int(VOLMI_CALL* volmibase_no_args_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
