// The information store's virus-scanning interface as StoreScan and a store host meet
// it: the three entry points the store resolves by name in the module, and the two
// objects the store hands the module (its allocator and one item per scan). Both
// objects are plain structures whose first word points to a table of operations;
// every operation takes the object itself first. They are not COM objects: they have
// no reference counts and the store owns them.
//
// Item operations answer a 32-bit code: 0 success, a positive value a Win32 error,
// a negative value an HRESULT. Property values have the MAPI layout: a tag whose low
// 16 bits give the type, padding, then 8 bytes of value (the string pointer, the
// integer or the error code). A wide text is wchar_t here, on both sides.
//
// Content written by the module (ResetContent, then WriteContent) is the item's new
// content only when the scan answers S_OK with the status VsapiStatusReplaced; a
// store keeps the item as it was otherwise.
#pragma once

#include <cstdint>

typedef int32_t VsapiHresult;

enum VsapiPropType : uint32_t {
    VsapiPtLong = 0x0003,
    VsapiPtError = 0x000A,
    VsapiPtString8 = 0x001E,
    VsapiPtUnicode = 0x001F,
};

inline constexpr uint32_t VsapiPropTypeOf(uint32_t tag) {
    return tag & 0xFFFF;
}

// The store's error for a property the item does not have.
inline constexpr int32_t VsapiErrNotFound = int32_t(0x8004010F);

struct VsapiPropValue {
    uint32_t ulPropTag;
    uint32_t dwAlignPad;
    union {
        wchar_t* lpszW;
        char* lpszA;
        int32_t l;
        int32_t err;
        uint64_t raw;
    } Value;
};
static_assert(sizeof(VsapiPropValue) == 16, "MAPI property value layout");

// The status the module writes for an item.
enum VsapiStatus : uint32_t {
    VsapiStatusPass = 0,
    VsapiStatusBlock = 1,
    VsapiStatusReplaced = 2,
    VsapiStatusDelete = 3,
};

struct VsapiAllocator;
struct VsapiAllocatorVtbl {
    void* (*Alloc)(VsapiAllocator* self, uint32_t size);
    void* (*Realloc)(VsapiAllocator* self, void* block, uint32_t size); // never called by the module
    void (*Free)(VsapiAllocator* self, void* block);
    // Gives back the value array that VsapiItem::GetProps returned.
    void (*FreeProps)(VsapiAllocator* self, uint32_t count, VsapiPropValue* values);
};
struct VsapiAllocator {
    const VsapiAllocatorVtbl* vtbl;
};

struct VsapiItem;
struct VsapiItemVtbl {
    // Up to size bytes from offset; *read 0 means the end of the content.
    int32_t (*ReadContent)(VsapiItem* self, uint64_t offset, void* buffer, uint32_t size, uint32_t* read);
    int32_t (*WriteContent)(VsapiItem* self, uint64_t offset, const void* buffer, uint32_t size,
                            uint32_t* written);
    // Starts new, empty content for the item.
    int32_t (*ResetContent)(VsapiItem* self);
    // The values of count tags, in tag order; the array is the store's (FreeProps).
    int32_t (*GetProps)(VsapiItem* self, uint32_t count, const uint32_t* tags, VsapiPropValue** values);
    int32_t (*SetProp)(VsapiItem* self, const VsapiPropValue* value);
};
struct VsapiItem {
    const VsapiItemVtbl* vtbl;
};

// Opaque to the store: the module's context for one initialisation.
struct VsapiContext;

extern "C" {
typedef VsapiHresult (*VirusScanInit2Fn)(void* reserved1, void* reserved2, VsapiAllocator* allocator,
                                         uint32_t vendorSize, char* vendor, uint32_t* version,
                                         VsapiContext** context);
typedef VsapiHresult (*VirusScanAndClean2Fn)(VsapiContext* context, VsapiItem* item, uint32_t* status,
                                             uint32_t virusTextSize, char* virusText);
typedef void (*VirusScanTerm2Fn)(VsapiContext* context);
}
