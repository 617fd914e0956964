// The module's contact with the store item: its 18 properties read into a PropertyMap,
// its content read whole, the text of a virus list, the texts written into the store's
// char buffers, and the write-back of a verdict (ProceedResults). A failing item
// operation is thrown as HRXEx (a positive code c as 0x80070000 | (c & 0xFFFF)).
#pragma once

#include "exchange/StoreScan/Vsapi.h"

#include "Common/Helpers/ServiceUtils.h"
#include "settings/ConfStore/ConfStore.h"

#include <string>

namespace helpers {

// The engine failed as a whole: the store should try the item again later.
class CEngineException {};

// Throws HRXEx for a failing item code.
void CheckItemCode(int32_t code);
VARIANT SafeGetValue(const VsapiPropValue& value, bool emptyOnError);
// The whole content; a null out value is never returned (an empty item gives an empty
// byte string).
void ReadStream(VsapiItem* item, CComBSTR& bytes);
void MakeVirusesStr(SAFEARRAY* viruses, std::wstring& text);
// Writes text in the ANSI code page into a char buffer of size bytes: at most
// size - 1 bytes, never half a character, then a zero; size 0 writes nothing.
void WriteText(const std::wstring& text, uint32_t size, char* buffer);

} // namespace helpers

namespace vsapihelpers {

// The 18 properties read from every item, in the order asked.
struct PropertyKey {
    const wchar_t* name;
    uint32_t tag;
};
const PropertyKey* PropertyKeys(size_t* count);

inline constexpr uint32_t kTagAttachFileName = 0x3707001F;

void LoadProps(VsapiItem* item, VsapiAllocator* allocator, PropertyMap& map);
// The status for a registered result; writes cured or replacement content and a new
// attachment name into the item as the rules say. data may be null (nothing cured).
uint32_t ProceedResults(const std::wstring& profileKey, LONG type, VsapiItem* item, SAFEARRAY* updated,
                        BSTR data, bool haveData, IConfStore* settings);

} // namespace vsapihelpers
