#include "statsstore/quarantine/QuarantineSupport.h"

#include "Common/HRX.h"

const std::vector<DBColumnDef>& CQuarantineSupport::QuarantineRow() {
    static const std::vector<DBColumnDef> row = {
        {0, VT_UINT}, {1, VT_BSTR}, {2, VT_BSTR}, {3, VT_BSTR}, {4, VT_R8}};
    return row;
}

void CQuarantineSupport::StoreToQuarantine(const DBConnectionPtr&, BSTR, BSTR, BSTR, const std::wstring&) {
    throw HRXEx(E_NOTIMPL);
}
void CQuarantineSupport::GetQuarantineItems(const DBConnectionPtr&, LONG, LONG, SAFEARRAY**, LONG*) {
    throw HRXEx(E_NOTIMPL);
}
void CQuarantineSupport::GetQuarantineItem(const DBConnectionPtr&, const std::wstring&, BSTR*) {
    throw HRXEx(E_NOTIMPL);
}
void CQuarantineSupport::DeleteQuarantineItems(const DBConnectionPtr&, SAFEARRAY*) {
    throw HRXEx(E_NOTIMPL);
}
void CQuarantineSupport::PurgeQuarantineItems(const DBConnectionPtr&, LONG) {
    throw HRXEx(E_NOTIMPL);
}
void CQuarantineSupport::ScaningQuarantineItems(const DBConnectionPtr&, SAFEARRAY*, CIncidentsSupport&) {
    throw HRXEx(E_NOTIMPL);
}
ULONG CQuarantineSupport::GetNextID(const DBConnectionPtr&) {
    throw HRXEx(E_NOTIMPL);
}
void CQuarantineSupport::GetAddInfo(const DBConnectionPtr&, const std::wstring&, BSTR*) {
    throw HRXEx(E_NOTIMPL);
}
void CQuarantineSupport::DeleteBodyFile(const DBConnectionPtr&, const std::wstring&) {
    throw HRXEx(E_NOTIMPL);
}
std::wstring CQuarantineSupport::Write(const char*, size_t, const std::wstring&) {
    throw HRXEx(E_NOTIMPL);
}
std::string CQuarantineSupport::Read(const std::wstring&) {
    throw HRXEx(E_NOTIMPL);
}
void CQuarantineSupport::ParseAddInfo(const wchar_t*, AddInfoMap&) {
    throw HRXEx(E_NOTIMPL);
}
void CQuarantineSupport::ParseAddInfo(const std::wstring&, AddInfoMap&) {
    throw HRXEx(E_NOTIMPL);
}
std::wstring CQuarantineSupport::FormatAddInfo(const AddInfoMap&) {
    throw HRXEx(E_NOTIMPL);
}
void CQuarantineSupport::MakeIncident(PropertyMap&, AddInfoMap&, const std::wstring&) {
    throw HRXEx(E_NOTIMPL);
}
void AddInfoReader::Load(std::wistream&) {
    throw HRXEx(E_NOTIMPL);
}
bool AddInfoReader::ReadEntry(std::wistream&, std::wstring&, std::wstring&, std::wstring&) {
    throw HRXEx(E_NOTIMPL);
}
void AddInfoReader::SkipSpaces(std::wistream&) {
    throw HRXEx(E_NOTIMPL);
}
std::vector<AddInfoReader::Entry> AddInfoReader::Entries() const {
    throw HRXEx(E_NOTIMPL);
}
